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

// The handle is opened at the first ask and kept: under Wine every open is a round trip to its
// server, and so is every ask.
bool OnProcessor(std::uint64_t threadId, ThreadAsk& ask) {
  constexpr std::uint64_t kCoarseStepMs = 32;  // above the 10-16 ms steps of thread times
  if (ask.handle == 0) {
    HANDLE thread =
        OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(threadId));
    if (thread == nullptr) return false;
    ask.handle = reinterpret_cast<std::uintptr_t>(thread);
  }
  HANDLE thread = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(ask.handle));
  std::uint64_t now = GetTickCount64();
  ULONG64 cycles = 0;
  bool precise = QueryThreadCycleTime(thread, &cycles) && cycles != 0;
  std::uint64_t time = cycles;
  if (!precise) {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(thread, &created, &ended, &kernel, &user)) return false;
    auto ticks = [](const FILETIME& t) {
      return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    time = ticks(kernel) + ticks(user);
  }
  if (ask.changedAt == 0 || time != ask.processorTime) {
    ask.processorTime = time;
    ask.changedAt = now;
    return true;
  }
  return !precise && now - ask.changedAt < kCoarseStepMs;
}

void PrepareThreadStates() {}

unsigned AvailableProcessorCount() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int count = std::popcount(static_cast<std::uint64_t>(processMask));
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace trovik::platform
