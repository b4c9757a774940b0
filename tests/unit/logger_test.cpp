// The logger through its sink: how each kind of message part reaches a terminal and anything
// else, every level's tag and colour, the output-failure latch, the list's blocks of lines and
// what Ctrl+C leaves.
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "utf8_text.h"

namespace trovik {
namespace {

// Every call the logger makes of its sink, in order; the write numbered failAt (from 0) throws,
// as the console's does when standard output fails.
class RecordingSink final : public Logger::Sink {
 public:
  struct Call {
    enum Kind { Line, Text, End } kind;
    Logger::Level level;
    NativeString text;
  };

  explicit RecordingSink(bool terminal, int failAt = -1)
      : terminal_(terminal), failAt_(failAt), previous_(Logger::SetSink(this)) {}
  ~RecordingSink() { Logger::SetSink(previous_); }

  void WriteLine(Logger::Level level, NativeView line) override {
    Record({Call::Line, level, NativeString(line)});
  }
  void Write(NativeView text) override {
    Record({Call::Text, Logger::Level::Info, NativeString(text)});
  }
  bool IsTerminal() const override { return terminal_; }
  void EndRun() override { calls.push_back({Call::End, Logger::Level::Info, {}}); }

  std::vector<Call> calls;

 private:
  void Record(Call call) {
    if (writes_++ == failAt_) throw platform::SystemError(28, "no space left");
    calls.push_back(std::move(call));
  }

  bool terminal_;
  int failAt_;
  int writes_ = 0;
  Logger::Sink* previous_;
};

// Whether text has the elapsed-time form [d.]hh:mm:ss[.fffffff].
bool IsStamp(const std::string& text) {
  std::string shape;
  for (char c : text) shape.push_back(c >= '0' && c <= '9' ? '9' : c);
  std::size_t days = shape.find('.');
  if (days != std::string::npos && days < shape.find(':')) {
    if (days == 0 || shape.find_first_not_of('9') != days) return false;
    shape.erase(0, days + 1);
  }
  return shape == "99:99:99" || shape == "99:99:99.9999999";
}

// What follows the stamp of a line, after checking that the stamp has the elapsed-time form.
std::string AfterStamp(const NativeString& line) {
  std::string text(line.begin(), line.end());  // the tests' texts are ASCII where it matters
  std::size_t space = text.find(' ');
  EXPECT_TRUE(IsStamp(text.substr(0, space))) << text;
  return text.substr(space == std::string::npos ? 0 : space);
}

std::string Narrow(NativeView text) { return std::string(text.begin(), text.end()); }

// ---- What each kind of part looks like on a terminal and elsewhere ----

// Controls, a line break, an escape sequence and a right-to-left override: what a name must not
// bring to a terminal. The tool's own texts bring them as written.
constexpr NativeChar kAwkward[] = TROVIK_NATIVE("a\nb\x1b[2J\t\u202e.");
const std::string kAwkwardRaw = "a\nb\x1b[2J\t\xe2\x80\xae.";
const std::string kAwkwardShown = "a?b?[2J\t?.";

class AwkwardDeferred final : public Logger::DeferredText {
 public:
  void AppendTo(NativeString& line) const override { line.append(kAwkward); }
};

enum class PartKind { Fixed, Value, Deferred };

struct PartCase {
  const char* label;
  PartKind kind;
  bool terminal;
  std::string bytes;  // between the fixed "<" and ">" around the part, in UTF-8
};

void PrintTo(const PartCase& row, std::ostream* out) { *out << row.label; }

class MessagePart : public ::testing::TestWithParam<PartCase> {};

TEST_P(MessagePart, ReachesTheSinkAsItsKindAndTheOutputWant) {
  Logger::SetRateLimitEnabled(false);
  RecordingSink sink(GetParam().terminal);
  const NativeString value(kAwkward);
  const AwkwardDeferred deferred;
  switch (GetParam().kind) {
    case PartKind::Fixed: Logger::Info(TROVIK_NATIVE("<"), kAwkward, TROVIK_NATIVE(">")); break;
    case PartKind::Value: Logger::Info(TROVIK_NATIVE("<"), value, TROVIK_NATIVE(">")); break;
    case PartKind::Deferred: Logger::Info(TROVIK_NATIVE("<"), deferred, TROVIK_NATIVE(">")); break;
  }
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].kind, RecordingSink::Call::Line);
  const NativeString expected = N(" [INFO] <" + GetParam().bytes + ">") + NativeString(kLineEnd);
  const NativeString& line = sink.calls[0].text;
  AfterStamp(line);
  EXPECT_EQ(line.substr(line.find(TROVIK_NATIVE(' '))), expected);
}

INSTANTIATE_TEST_SUITE_P(
    KindTimesOutput, MessagePart,
    ::testing::Values(PartCase{"FixedOnTerminal", PartKind::Fixed, true, kAwkwardRaw},
                      PartCase{"FixedRedirected", PartKind::Fixed, false, kAwkwardRaw},
                      PartCase{"ValueOnTerminal", PartKind::Value, true, kAwkwardShown},
                      PartCase{"ValueRedirected", PartKind::Value, false, kAwkwardRaw},
                      PartCase{"DeferredOnTerminal", PartKind::Deferred, true, kAwkwardShown},
                      PartCase{"DeferredRedirected", PartKind::Deferred, false, kAwkwardRaw}),
    [](const auto& row) { return std::string(row.param.label); });

// ---- Levels ----

TEST(LoggerLevels, EachLevelHasItsTagAndColour) {
  struct Case {
    Logger::Level level;
    std::function<void()> log;
    const char* tag;
    int color;
  };
  const Case cases[] = {
      {Logger::Level::Trace, [] { Logger::Trace(TROVIK_NATIVE("m")); }, " [TRACE] m", 8},
      {Logger::Level::Info, [] { Logger::Info(TROVIK_NATIVE("m")); }, " [INFO] m", 9},
      {Logger::Level::Warn, [] { Logger::Warn(TROVIK_NATIVE("m")); }, " [WARN] m", 6},
      {Logger::Level::Error, [] { Logger::Error(TROVIK_NATIVE("m")); }, " [ERROR] m", 12},
  };
  Logger::SetRateLimitEnabled(false);
  for (const Case& c : cases) {
    RecordingSink sink(true);
    c.log();
    ASSERT_EQ(sink.calls.size(), 1u) << c.tag;
    EXPECT_EQ(sink.calls[0].level, c.level) << c.tag;
    EXPECT_EQ(AfterStamp(sink.calls[0].text), c.tag + Narrow(kLineEnd));
    EXPECT_EQ(Logger::ColorOf(c.level), c.color) << c.tag;
  }
}

TEST(LoggerLevels, AnEmptyMessageIsStampTagAndLineEnd) {
  Logger::SetRateLimitEnabled(false);
  RecordingSink sink(false);
  Logger::Error();
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(AfterStamp(sink.calls[0].text), " [ERROR] " + Narrow(kLineEnd));
}

TEST(LoggerLevels, TheEndOfTheRunReachesTheSink) {
  RecordingSink sink(true);
  Logger::EndRun();
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].kind, RecordingSink::Call::End);
}

// ---- The list after the walk, in blocks ----

// The lines the sink was given, without their stamps, and how many calls gave them.
struct Received {
  std::vector<std::string> lines;
  std::size_t lineCalls = 0;
  std::size_t textCalls = 0;
};

Received Receive(const RecordingSink& sink) {
  Received received;
  for (const RecordingSink::Call& call : sink.calls) {
    ++(call.kind == RecordingSink::Call::Line ? received.lineCalls : received.textCalls);
    NativeView rest = call.text;
    while (!rest.empty()) {
      std::size_t end = rest.find(kLineEnd);
      NativeString line(rest.substr(0, end));
      received.lines.push_back(
          line.find(TROVIK_NATIVE(" [")) == NativeString::npos ? Narrow(line) : AfterStamp(line));
      rest.remove_prefix(end == NativeView::npos ? rest.size() : end + kLineEnd.size());
    }
  }
  return received;
}

constexpr int kListLines = 10'000;  // some 400 KiB: several blocks

void LogTheList(bool withUsageText) {
  Logger::Info(TROVIK_NATIVE("before"));
  {
    Logger::Batch batch;
    for (int i = 0; i < kListLines; ++i) {
      Logger::Info(TROVIK_NATIVE("Found file '"), ToNativeDecimal(i), TROVIK_NATIVE("'"));
    }
    if (withUsageText) Logger::WriteDirect(TROVIK_NATIVE("usage"));
  }
  Logger::Info(TROVIK_NATIVE("after"));
}

std::vector<std::string> ExpectedList(bool withUsageText) {
  std::vector<std::string> lines{" [INFO] before"};
  for (int i = 0; i < kListLines; ++i) {
    lines.push_back(" [INFO] Found file '" + std::to_string(i) + "'");
  }
  if (withUsageText) lines.push_back("usage");
  lines.push_back(" [INFO] after");
  return lines;
}

TEST(LoggerBatch, RedirectedTheListComesInBlocksOfManyLines) {
  Logger::SetRateLimitEnabled(false);
  // The last block is written when the batch ends, or before text written directly inside it.
  for (bool withUsageText : {false, true}) {
    RecordingSink sink(false);
    LogTheList(withUsageText);
    Received received = Receive(sink);
    EXPECT_EQ(received.lines, ExpectedList(withUsageText)) << withUsageText;
    EXPECT_EQ(received.lineCalls, 2u);  // before and after the batch
    std::vector<std::size_t> blocks;
    for (const RecordingSink::Call& call : sink.calls) {
      if (call.kind == RecordingSink::Call::Text) blocks.push_back(call.text.size());
    }
    if (withUsageText) blocks.pop_back();
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_LE(blocks.size(), 10u);
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
      EXPECT_GE(blocks[i], Logger::kBatchBlockUnits) << "block " << i;
    }
  }
}

TEST(LoggerBatch, OnATerminalEveryLineIsStillWrittenAlone) {
  Logger::SetRateLimitEnabled(false);
  RecordingSink sink(true);
  LogTheList(false);
  Received received = Receive(sink);
  EXPECT_EQ(received.lines, ExpectedList(false));
  EXPECT_EQ(received.lineCalls, kListLines + 2u);
  EXPECT_EQ(received.textCalls, 0u);
}

// ---- The output-failure latch ----
// The latch lasts for the life of the process, so each case runs in a process of its own (a
// death test runs its statement in a fresh run of this binary, under Wine too).

[[noreturn]] void ExitWith(const std::string& fault) {
  std::fprintf(stderr, "%s\n", fault.c_str());
  std::fflush(stderr);
  std::exit(fault.empty() ? 0 : 1);
}

void InFreshProcess(void (*check)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// The second write fails: nothing after it reaches the sink, lines and direct text alike.
[[noreturn]] void LatchAfterAFailedLine() {
  RecordingSink sink(false, 1);
  Logger::Info(TROVIK_NATIVE("one"));
  bool failedEarly = Logger::OutputFailed();
  Logger::Info(TROVIK_NATIVE("two"));
  Logger::Warn(TROVIK_NATIVE("three"));
  Logger::WriteDirect(TROVIK_NATIVE("usage"));
  Received received = Receive(sink);
  if (failedEarly) ExitWith("failed before any write failed");
  if (!Logger::OutputFailed()) ExitWith("the failed write was not remembered");
  if (received.lines != std::vector<std::string>{" [INFO] one"}) {
    ExitWith(std::to_string(received.lines.size()) + " lines reached the sink, not 1");
  }
  ExitWith("");
}

// A block of the list fails: the rest of the list, and what follows it, is dropped.
[[noreturn]] void LatchAfterAFailedBlock() {
  RecordingSink sink(false, 2);  // before, the first block, then the second block fails
  LogTheList(false);
  Received received = Receive(sink);
  if (!Logger::OutputFailed()) ExitWith("the failed block was not remembered");
  if (sink.calls.size() != 2 || received.lines.back().find("Found file") == std::string::npos) {
    ExitWith(std::to_string(sink.calls.size()) + " writes reached the sink, not 2");
  }
  ExitWith("");
}

TEST(LoggerOutputFailure, AFailedLineStopsAllLaterOutput) { InFreshProcess(LatchAfterAFailedLine); }

TEST(LoggerOutputFailure, AFailedBlockStopsAllLaterOutput) {
  InFreshProcess(LatchAfterAFailedBlock);
}

// ---- Ctrl+C ----
// Interrupt holds the lock until the process ends: each case runs in a process of its own.

// A sink that holds its first line until the test lets it go, as a console slow to take it,
// and records each line once written and the end of the run. The key's thread calls it too,
// without the logger's lock if the logger has given up waiting, so it keeps a lock of its own.
class HeldSink final : public Logger::Sink {
 public:
  HeldSink() { Logger::SetSink(this); }  // for the rest of the process

  void WriteLine(Logger::Level, NativeView line) override {
    std::unique_lock lock(mutex_);
    if (hold_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    }
    std::string text = AfterStamp(NativeString(line));
    events_.push_back(text.substr(0, text.size() - kLineEnd.size()));
  }
  void Write(NativeView text) override { Record(Narrow(text)); }
  bool IsTerminal() const override { return true; }
  void EndRun() override { Record("(end of the run)"); }

  void HoldTheFirstLine() { hold_ = true; }
  void WaitUntilHolding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  void LetGo() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  std::string Events() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& event : events_) all += event + ";";
    return all;
  }

 private:
  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool holding_ = false;
  std::vector<std::string> events_;
};

// Enough for a key that did not wait, or a line that should not come, to have reached the sink.
constexpr std::chrono::milliseconds kSettle{300};

// The key comes while a line is being written: that line ends, the colours come back after it,
// and a line logged later never starts.
[[noreturn]] void KeyWhileALineIsWritten() {
  Logger::SetRateLimitEnabled(false);
  HeldSink sink;
  sink.HoldTheFirstLine();
  std::thread writer([] {
    Logger::Info(TROVIK_NATIVE("being written"));
    Logger::Info(TROVIK_NATIVE("after the key"));
  });
  sink.WaitUntilHolding();
  std::thread key(Logger::Interrupt);
  std::this_thread::sleep_for(kSettle);
  sink.LetGo();
  key.join();
  std::this_thread::sleep_for(kSettle);
  writer.detach();  // waits for the end of the process
  std::string events = sink.Events();
  ExitWith(events == " [INFO] being written;(end of the run);" ? "" : events);
}

// Threads that log without pause, one line after another, some of them waiting for the lock
// when the key takes it: none of them writes after the end of the run.
[[noreturn]] void KeyWhileLinesKeepComing() {
  Logger::SetRateLimitEnabled(false);
  HeldSink sink;
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      for (;;) Logger::Info(TROVIK_NATIVE("busy"));
    }).detach();
  }
  std::this_thread::sleep_for(kSettle);
  Logger::Interrupt();
  std::this_thread::sleep_for(kSettle);
  std::string events = sink.Events();
  const std::string end = "(end of the run);";
  std::size_t at = events.find(end);
  ExitWith(at != std::string::npos && at + end.size() == events.size()
               ? ""
               : "after the end: " + events.substr(at == std::string::npos ? 0 : at, 200));
}

// The key comes while the output takes nothing at all (a paused console): the colours come back
// all the same, and the process can end.
[[noreturn]] void KeyWhileTheOutputTakesNothing() {
  Logger::SetRateLimitEnabled(false);
  HeldSink sink;
  sink.HoldTheFirstLine();
  std::thread([] { Logger::Info(TROVIK_NATIVE("never taken")); }).detach();
  sink.WaitUntilHolding();
  std::atomic<bool> returned{false};
  std::string atReturn;
  std::thread([&] {
    Logger::Interrupt();
    atReturn = sink.Events();
    returned.store(true);
  }).detach();
  // Far beyond the second the key waits, and far short of for ever.
  for (int i = 0; i < 100 && !returned.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!returned.load()) ExitWith("the key still waits for the line after ten seconds");
  ExitWith(atReturn == "(end of the run);" ? "" : atReturn);
}

TEST(LoggerInterrupt, TheLineBeingWrittenEndsAndNoOtherStarts) {
  InFreshProcess(KeyWhileALineIsWritten);
}

TEST(LoggerInterrupt, NoLineFollowsTheEndOfTheRun) { InFreshProcess(KeyWhileLinesKeepComing); }

TEST(LoggerInterrupt, AnOutputThatTakesNothingDoesNotKeepTheKeyWaiting) {
  InFreshProcess(KeyWhileTheOutputTakesNothing);
}

}  // namespace
}  // namespace trovik
