// The file-name pattern: PCRE2 in the platform's code units (16-bit on Windows, 8-bit on POSIX),
// compiled once with UTF and Unicode properties and, where the engine allows, to machine code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/native.h"

namespace trovik::regex {

// A pattern text that does not compile: the engine's message and the offset it points at.
class PatternError : public std::runtime_error {
 public:
  PatternError(NativeString message, std::size_t offset);
  const NativeString& Message() const noexcept { return message_; }
  std::size_t Offset() const noexcept { return offset_; }

 private:
  NativeString message_;
  std::size_t offset_;
};

// A match the engine could not decide (a resource limit it still hit); what() names the
// engine's error code.
class MatchError : public std::runtime_error {
 public:
  explicit MatchError(int code);
};

class Pattern {
 public:
  // Compiles text. Matching is case-sensitive unless the pattern says otherwise; subjects that
  // are not valid UTF are matched too (invalid sequences match nothing). Throws PatternError.
  static Pattern Compile(NativeView text);

  // Whether the pattern matches anywhere in subject. Safe from many threads at once: each
  // thread uses match data, context and JIT stack of its own. There is no time or step limit
  // short of the engine's largest; a match that runs out of JIT stack is run again by the
  // interpreter. Throws MatchError when the engine still cannot decide.
  bool Matches(NativeView subject) const;

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

 private:
  struct Compiled;
  explicit Pattern(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace trovik::regex
