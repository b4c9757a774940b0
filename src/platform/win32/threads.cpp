#include "platform/threads.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/win32/windows.h"

namespace trovik::platform {

namespace {

// The lowest pages of a stack's reservation hold the guard region that turns an overflow into
// an exception (and the room to raise it); the stack is usable only above it.
constexpr std::uintptr_t kGuardMargin = 8 * 4096;

DWORD WINAPI ThreadStart(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

// The one thread-exit callback, called through a fiber-local slot's clean-up.
void (*exitCallback)(void*) = nullptr;

void WINAPI RunExitCallback(void* argument) {
  if (argument != nullptr) exitCallback(argument);
}

}  // namespace

std::uintptr_t StackLow() {
  thread_local std::uintptr_t low = [] {
    ULONG_PTR lowLimit = 0;
    ULONG_PTR highLimit = 0;
    GetCurrentThreadStackLimits(&lowLimit, &highLimit);
    return static_cast<std::uintptr_t>(lowLimit) + kGuardMargin;
  }();
  return low;
}

void AtThreadExit(void (*callback)(void*), void* argument) {
  static const DWORD slot = [callback] {
    exitCallback = callback;
    DWORD made = FlsAlloc(RunExitCallback);
    if (made == FLS_OUT_OF_INDEXES) Fatal("no slot for the thread-exit callback");
    return made;
  }();
  if (!FlsSetValue(slot, argument)) Fatal("cannot set the thread-exit callback");
}

bool StartDetachedThread(std::size_t stackBytes, std::function<void()> body) {
  std::unique_ptr<std::function<void()>> argument(new (std::nothrow)
                                                      std::function<void()>(std::move(body)));
  if (argument == nullptr) return false;
  // The size reserves address space only; pages are committed as the stack grows.
  HANDLE thread = CreateThread(nullptr, stackBytes, ThreadStart, argument.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  argument.release();   // the thread owns it now
  CloseHandle(thread);  // detached: nobody waits for it
  return true;
}

void SleepMicroseconds(unsigned microseconds) {
  Sleep(microseconds < 1000 ? 1 : microseconds / 1000);
}

std::uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

// Windows tells a thread's wait state only through a query of every process's threads, far too
// dear for the monitor's tick: every long section counts as a wait, as it always has.
bool OnProcessor(std::uint64_t) { return false; }

void PrepareThreadStates() {}

unsigned AvailableProcessorCount() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int count = std::popcount(static_cast<std::uint64_t>(processMask));
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace trovik::platform
