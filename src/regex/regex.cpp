// PCRE2 behind Pattern. The build sets PCRE2_CODE_UNIT_WIDTH to the width of NativeChar, so
// names are matched in the code units the listing gave them, without any conversion.
#include "regex/regex.h"

#include <pcre2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

static_assert(sizeof(PCRE2_UCHAR) == sizeof(trovik::NativeChar),
              "PCRE2_CODE_UNIT_WIDTH must match the native character width");

namespace trovik::regex {
namespace {

// The largest value each limit takes: a match is never cut short by a step, depth or heap
// budget, so it runs to its end as on an engine without a time-out.
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr std::size_t kJitStackStart = 32 * 1024;
// Every thread that matches reserves this much address space up front: 8 MiB made 512 threads
// reserve 4 GiB. A name is at most 255 units long, and a match that needs more goes to the
// interpreter with the same result.
constexpr std::size_t kJitStackMax = 512 * 1024;

PCRE2_SPTR Units(NativeView text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

std::atomic<std::uint64_t> nextGeneration{1};

}  // namespace

PatternError::PatternError(NativeString message, std::size_t offset)
    : std::runtime_error("pattern does not compile"),
      message_(std::move(message)),
      offset_(offset) {}

MatchError::MatchError(int code)
    : std::runtime_error("match undecided (error " + std::to_string(code) + ")") {}

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
  std::uint64_t generation = 0;
  ~Compiled() { pcre2_code_free(code); }
};

namespace {

// What one thread needs to match one pattern: sharing any of it between threads is a data race
// (a shared JIT stack crashes).
struct ThreadMatcher {
  std::uint64_t generation = 0;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadMatcher* next = nullptr;

  ~ThreadMatcher() { Reset(); }
  void Reset() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    data = nullptr;
    context = nullptr;
    stack = nullptr;
    generation = 0;
  }
  void Prepare(const pcre2_code* code, std::uint64_t forGeneration, bool jit) {
    Reset();
    data = pcre2_match_data_create_from_pattern(code, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (data == nullptr || context == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(context, kNoLimit);
    pcre2_set_depth_limit(context, kNoLimit);
    pcre2_set_heap_limit(context, kNoLimit);
    if (jit) {
      stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
      if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    generation = forGeneration;
  }
};

// Where the JIT is refused (no executable memory, say) or declines a pattern that asks for no
// JIT ((*NO_JIT), for which the compile still reports success but makes no code, and the JIT
// entry then fails every match), the interpreter gives the same results.
bool CompiledToMachineCode(pcre2_code* code) {
  if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) return false;
  std::size_t machineCodeSize = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &machineCodeSize) == 0 && machineCodeSize > 0;
}

}  // namespace

Pattern::Pattern(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Pattern Pattern::Compile(NativeView text) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // Invalid UTF in a name (an unpaired surrogate, a stray byte) must not fail the match:
  // MATCH_INVALID_UTF lets such sequences simply match nothing.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  pcre2_code* code =
      pcre2_compile(Units(text), text.size(), options, &errorCode, &errorOffset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(errorCode, buffer, sizeof(buffer) / sizeof(buffer[0]));
    NativeString message;
    if (length > 0) message.assign(reinterpret_cast<const NativeChar*>(buffer), length);
    throw PatternError(std::move(message), errorOffset);
  }
  auto compiled = std::make_unique<Compiled>();
  compiled->code = code;
  compiled->jit = CompiledToMachineCode(code);
  compiled->generation = nextGeneration.fetch_add(1, std::memory_order_relaxed);
  return Pattern(std::move(compiled));
}

namespace {

// A thread's matcher, made at its first match and never freed, only listed (so it stays
// reachable): under mingw's emulated TLS a thread_local with a destructor is destroyed after
// its storage has been freed when a thread ends; the pool's threads live to the process's end.
std::atomic<ThreadMatcher*> allMatchers{nullptr};

ThreadMatcher& OwnMatcher() {
  thread_local ThreadMatcher* own = nullptr;
  if (own == nullptr) {
    own = new ThreadMatcher();
    own->next = allMatchers.load(std::memory_order_relaxed);
    while (!allMatchers.compare_exchange_weak(own->next, own, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
  }
  return *own;
}

}  // namespace

bool Pattern::Matches(NativeView subject) const {
  ThreadMatcher& matcher = OwnMatcher();
  if (matcher.generation != compiled_->generation) {
    matcher.Prepare(compiled_->code, compiled_->generation, compiled_->jit);
  }
  // The JIT entry skips the interpreter's argument checks; with MATCH_INVALID_UTF it needs no
  // validity check of the subject either.
  int rc = compiled_->jit ? pcre2_jit_match(compiled_->code, Units(subject), subject.size(), 0, 0,
                                            matcher.data, matcher.context)
                          : pcre2_match(compiled_->code, Units(subject), subject.size(), 0, 0,
                                        matcher.data, matcher.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter keeps its backtracking frames on the heap, with no limit set.
    rc = pcre2_match(compiled_->code, Units(subject), subject.size(), 0, PCRE2_NO_JIT, matcher.data,
                     matcher.context);
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw MatchError(rc);
}

}  // namespace trovik::regex
