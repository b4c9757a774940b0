#include "logging/logger.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "logging/message_limiter.h"
#include "logging/timestamp.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/system_error.h"

namespace trovik {

namespace {

struct LevelStyle {
  NativeView tag;
  std::uint8_t color;
};

LevelStyle StyleOf(Logger::Level level) {
  switch (level) {
    case Logger::Level::Trace: return {TROVIK_NATIVE(" [TRACE] "), 8};
    case Logger::Level::Info: return {TROVIK_NATIVE(" [INFO] "), 9};
    case Logger::Level::Warn: return {TROVIK_NATIVE(" [WARN] "), 6};
    case Logger::Level::Error: break;
  }
  return {TROVIK_NATIVE(" [ERROR] "), 12};
}

// The logger's process-wide state, made at its first use and never destroyed (worker threads
// may still log while the process ends).
struct State {
  // The steps of initialisation, in order: flag clear, limiter (its timer starts now), clock,
  // lock.
  std::atomic<bool> rateLimitEnabled{false};
  MessageLimiter limiter{MessageLimiter::Settings{}};
  std::int64_t clock = platform::clock::Now();
  double tickFactor = 10'000'000.0 / static_cast<double>(platform::clock::TicksPerSecond());
  // Timed only for Interrupt, which must not wait for ever.
  std::timed_mutex consoleLock;
  std::atomic<bool> outputFailed{false};
  // Set once by Interrupt, never cleared: the process is ending.
  std::atomic<bool> interrupted{false};
  // The open Batch's lines not yet written; under consoleLock.
  bool batching = false;
  NativeString block;
  // Known before any line is built: values are shown differently on a terminal.
  bool terminal = platform::console::IsTerminal();
};

State& Initialised() {
  static State* state = [] {
    State* made = new State();
    platform::console::OnInterrupt(&Logger::Interrupt);
    return made;
  }();
  return *state;
}

// Once Interrupt has begun no line may start: this thread waits, without the lock, until the
// process has ended.
[[noreturn]] void WaitForTheEnd(State& state) {
  for (;;) state.interrupted.wait(true);
}

// The default sink: standard output, with colours on a console.
class ConsoleSink final : public Logger::Sink {
 public:
  void WriteLine(Logger::Level level, NativeView line) override {
    platform::console::SetForegroundColor(StyleOf(level).color);
    platform::console::Write(line);
    platform::console::ResetForegroundColor();
  }
  void Write(NativeView text) override { platform::console::Write(text); }
  bool IsTerminal() const override { return Initialised().terminal; }
  void EndRun() override { platform::console::RestoreStartingColors(); }
};

// Constant-initialised, so a sink set before main (a benchmark's) is never overwritten.
constinit ConsoleSink consoleSink;
constinit std::atomic<Logger::Sink*> currentSink{&consoleSink};

// Hands the batch's gathered lines to sink in one write; under consoleLock.
void WriteBlock(State& state, Logger::Sink* sink) {
  if (state.block.empty()) return;
  if (sink != nullptr && !state.outputFailed.load(std::memory_order_relaxed)) {
    try {
      sink->Write(state.block);
    } catch (const platform::SystemError&) {
      state.outputFailed.store(true, std::memory_order_relaxed);
    }
  }
  state.block.clear();
}

}  // namespace

Logger::Batch::Batch() {
  State& state = Initialised();
  std::lock_guard guard(state.consoleLock);
  state.batching = true;
}

Logger::Batch::~Batch() {
  State& state = Initialised();
  std::lock_guard guard(state.consoleLock);
  WriteBlock(state, currentSink.load(std::memory_order_relaxed));
  state.batching = false;
  // A block's worth of memory is kept no longer than the batch.
  NativeString().swap(state.block);
}

Logger::Sink* Logger::SetSink(Sink* sink) {
  return currentSink.exchange(sink, std::memory_order_relaxed);
}

NativeString Logger::FormatTimestamp() {
  State& state = Initialised();
  std::int64_t elapsed = platform::clock::Now() - state.clock;
  return trovik::FormatTimestamp(CounterToTicks(elapsed, state.tickFactor));
}

void Logger::SetRateLimitEnabled(bool enabled) {
  Initialised().rateLimitEnabled.store(enabled, std::memory_order_relaxed);
}

bool Logger::RateLimitEnabled() {
  return Initialised().rateLimitEnabled.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::initializer_list<Part> parts) {
  Sink* sink = currentSink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  State& state = Initialised();
  // Admission comes first: a refused message takes no stamp, builds nothing, locks nothing.
  if (state.rateLimitEnabled.load(std::memory_order_relaxed) && !state.limiter.TryTakeToken()) {
    return;
  }
  LevelStyle style = StyleOf(level);
  NativeString line = FormatTimestamp();
  std::size_t size = line.size() + style.tag.size() + kLineEnd.size();
  for (const Part& part : parts) size += part.KnownSize();  // '?' never adds a unit
  line.reserve(size);
  line.append(style.tag);
  NativeString value;
  bool terminal = sink->IsTerminal();
  for (const Part& part : parts) {
    if (part.Fixed() || !terminal) {
      part.AppendTo(line);
    } else {
      value.clear();
      part.AppendTo(value);
      platform::console::AppendForTerminal(value, line);
    }
  }
  line.append(kLineEnd);

  if (state.interrupted.load(std::memory_order_relaxed)) WaitForTheEnd(state);
  std::lock_guard guard(state.consoleLock);
  if (state.outputFailed.load(std::memory_order_relaxed)) return;
  if (state.batching && !terminal) {
    state.block.append(line);
    if (state.block.size() >= kBatchBlockUnits) WriteBlock(state, sink);
    return;
  }
  try {
    sink->WriteLine(level, line);
  } catch (const platform::SystemError&) {
    state.outputFailed.store(true, std::memory_order_relaxed);
  }
}

void Logger::WriteDirect(NativeView text) {
  Sink* sink = currentSink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  State& state = Initialised();
  if (state.batching) {
    std::lock_guard guard(state.consoleLock);
    WriteBlock(state, sink);  // what was logged before it comes first
  }
  if (state.outputFailed.load(std::memory_order_relaxed)) return;
  try {
    sink->Write(text);
  } catch (const platform::SystemError&) {
    state.outputFailed.store(true, std::memory_order_relaxed);
  }
}

std::uint8_t Logger::ColorOf(Level level) { return StyleOf(level).color; }

void Logger::EndRun() {
  Sink* sink = currentSink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  State& state = Initialised();
  std::lock_guard guard(state.consoleLock);
  sink->EndRun();
}

void Logger::Interrupt() {
  State& state = Initialised();
  state.interrupted.store(true);
  // Only a thread that was already past the check in Log can still take the lock first, for
  // one line; after a second the output is taken to be held and the colours come back anyway.
  // When taken, the lock is never released: the process ends holding it, so no line that
  // waited for it starts after the colours are back.
  [[maybe_unused]] bool locked = state.consoleLock.try_lock_for(std::chrono::seconds(1));
  Sink* sink = currentSink.load(std::memory_order_relaxed);
  if (sink != nullptr) sink->EndRun();
}

bool Logger::OutputFailed() { return Initialised().outputFailed.load(std::memory_order_relaxed); }

}  // namespace trovik
