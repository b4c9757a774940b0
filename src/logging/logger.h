// The console logger: every message becomes one line of elapsed-time stamp, level tag and
// message on standard output, in the level's colour where standard output is a console.
//
// While RateLimitEnabled is set, each message must first be admitted by the process's one
// MessageLimiter; a refused message costs nothing further: the parts are only joined into a
// line once the message is admitted. Lines from many threads are serialised by consoleLock.
//
// On a terminal (a console handle on Windows) the values in a message (names, paths, arguments:
// every part but a fixed text) are shown with their control characters, bidirectional controls
// and line separators as '?' (platform::console::AppendForTerminal), so a name can neither forge
// a line nor disguise itself; the fixed texts, line breaks in them included, stay as written.
// Anywhere else every part is written byte for byte.
//
// An output failure (a write error other than a closed pipe) is remembered and all later
// output dropped, so the walk and its counts go on; the run then ends with status 1.
//
// Ctrl+C on a Windows console (Interrupt) waits for the line being written and gives the
// console its colours back, then lets the process end as the key ends it: no summary.
//
// Inside a Batch (the list after the walk), lines bound for anything but a terminal are handed
// to the output in blocks of many lines, one write each, instead of one write per line.
//
// The lines go to a Sink: the console's unless SetSink gives another (a test's capture, or none
// at all for a benchmark's baseline).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/native.h"

namespace trovik {

class Logger {
 public:
  enum class Level { Trace, Info, Warn, Error };

  // A part whose text is made only once its message is admitted (a full path built from a
  // directory chain, say), so a refused message costs nothing for it.
  class DeferredText {
   public:
    virtual void AppendTo(NativeString& line) const = 0;

   protected:
    ~DeferredText() = default;
  };

  // One part of a message: a fixed text (a string literal), a value (anything else that views
  // as native text: names, paths, arguments), or deferred text, which is a value too.
  class Part {
   public:
    template <std::size_t N>
    Part(const NativeChar (&fixedText)[N])  // NOLINT: parts are written as they come
        : text_(fixedText, N - 1), fixed_(true) {}
    template <class Text, class = std::enable_if_t<!std::is_array_v<Text> &&
                                                   std::is_convertible_v<const Text&, NativeView>>>
    Part(const Text& text) : text_(text) {}                       // NOLINT
    Part(const DeferredText& deferred) : deferred_(&deferred) {}  // NOLINT

    bool Fixed() const { return fixed_; }
    std::size_t KnownSize() const { return text_.size(); }
    void AppendTo(NativeString& line) const {
      if (deferred_ != nullptr) {
        deferred_->AppendTo(line);
      } else {
        line.append(text_);
      }
    }

   private:
    NativeView text_;
    const DeferredText* deferred_ = nullptr;
    bool fixed_ = false;
  };

  // Where the finished lines go. Called under the logger's lock, one line at a time.
  class Sink {
   public:
    // Writes one line, its line end included, in the colour of level where the sink has
    // colours. Throws platform::SystemError when the output fails.
    virtual void WriteLine(Level level, NativeView line) = 0;
    // Writes text as it stands: no stamp, tag or colour (the usage text, and a Batch's block of
    // finished lines). Throws platform::SystemError when the output fails.
    virtual void Write(NativeView text) = 0;
    // Whether values are shown as on a terminal (controls as '?').
    virtual bool IsTerminal() const = 0;
    // The run is over: leave the output as it was found (the console's colours).
    virtual void EndRun() {}

   protected:
    ~Sink() = default;
  };

  // While one is open, lines for a sink that is not a terminal are gathered into blocks of
  // about kBatchBlockUnits and each block is handed to Sink::Write in one piece (no colour: such
  // a sink shows none), the last one when the batch ends or before a WriteDirect; on a terminal
  // every line is still written on its own. The bytes, their order and the output-failure rule
  // stay as without a batch. Opened and ended by one thread while no other thread logs.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
  };
  // 64 KiB of text on POSIX (the size of a pipe's buffer), twice that in UTF-16.
  static constexpr std::size_t kBatchBlockUnits = 64 * 1024;

  // Sends every later line to sink and returns the sink used until now (at first, the
  // console's); null drops every message at once, before admission, as if nothing were logged.
  // Set while no other thread logs; the sink must outlive its use.
  static Sink* SetSink(Sink* sink);

  // A message is its parts joined with nothing between them. Safe from any thread.
  template <class... Parts>
  static void Trace(const Parts&... parts) {
    Log(Level::Trace, {Part(parts)...});
  }
  template <class... Parts>
  static void Info(const Parts&... parts) {
    Log(Level::Info, {Part(parts)...});
  }
  template <class... Parts>
  static void Warn(const Parts&... parts) {
    Log(Level::Warn, {Part(parts)...});
  }
  template <class... Parts>
  static void Error(const Parts&... parts) {
    Log(Level::Error, {Part(parts)...});
  }

  // The time elapsed since the logger's first use.
  static NativeString FormatTimestamp();

  // Set by the run sequence just before the roots are selected, cleared once the walk has
  // returned; only the main thread writes it, while no other thread logs.
  static void SetRateLimitEnabled(bool enabled);
  static bool RateLimitEnabled();

  // Writes text straight to standard output: no stamp, tag, colour or lock (the usage text).
  static void WriteDirect(NativeView text);

  // Whether a write to standard output has failed (other than by a closed pipe).
  static bool OutputFailed();

  // The console colour of each level's line (Windows attribute bits: blue 1, green 2, red 4,
  // intensity 8): TRACE 8, INFO 9, WARN 6, ERROR 12.
  static std::uint8_t ColorOf(Level level);

  // Ends the run's output: the console is given back as the run found it (on Windows the
  // attributes it had before the first line; between lines during the run it is bright white).
  // Called once, last, while no other thread logs.
  static void EndRun();

  // What Ctrl+C and Ctrl+Break run on a Windows console, on a thread of their own, before the
  // process ends as those keys end it (installed at the logger's first use): the line being
  // written is finished, no other line starts, and the output is given back as the run found it
  // (Sink::EndRun). A thread that logs after it waits for the end of the process. The line
  // being written is waited for a second at most: an output that takes nothing (a paused
  // console, a pipe nobody reads) must not keep the keys from ending the run.
  static void Interrupt();

 private:
  static void Log(Level level, std::initializer_list<Part> parts);
};

}  // namespace trovik
