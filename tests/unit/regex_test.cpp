#include "regex/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utf8_text.h"

namespace trovik::regex {
namespace {


bool Match(const char* pattern, const char* name) {
  return Pattern::Compile(N(pattern)).Matches(N(name));
}

TEST(Pattern, MatchesNamesAsTheDialectSays) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"", "anything", true},
      {"^readme", "README.md", false},  // case-sensitive
      {"(?i)^readme", "README.md", true},
      {"^archive\\.tar\\.gz$", "archive.tar.gz", true},
      {"^file\\.ext$", "file.ext.bak", false},
      {"tar", "archive.tar.gz", true},  // anywhere in the name
      {"\\\\", "no backslash", false},
      {"(?i)^\xc3\xa9t\xc3\xa9$", "\xc3\x89T\xc3\x89", true},  // (?i) folds beyond ASCII
      {"(?i)stra\xc3\x9f"
       "e",
       "STRASSE", false},  // but not to several letters
      {"^\\w+$",
       "\xc3\xbc"
       "ber",
       true},                             // \w covers letters beyond ASCII
      {"^.$", "\xf0\x9f\x98\x80", true},  // one code point, not two units
      {"^a.c$", "a\nc", false},           // no single-line mode from outside
      {"(?s)^a.c$", "a\nc", true},
      {"^b$", "a\nb", false},  // no multi-line mode from outside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
  }
}

TEST(Pattern, InvalidUtfInANameNeverFailsTheMatch) {
#ifdef _WIN32
  const std::wstring loneHigh = std::wstring(L"ab") + wchar_t(0xD800) + L"cd.txt";
  const std::wstring loneLow = std::wstring(L"x") + wchar_t(0xDC00);
  EXPECT_TRUE(Pattern::Compile(L"\\.txt$").Matches(loneHigh));
  EXPECT_TRUE(Pattern::Compile(L"^ab").Matches(loneHigh));
  EXPECT_FALSE(Pattern::Compile(L"^abcd").Matches(loneHigh));
  EXPECT_TRUE(Pattern::Compile(L"^x").Matches(loneLow));
#else
  EXPECT_TRUE(
      Pattern::Compile("\\.txt$").Matches("ab\xff"
                                          "cd.txt"));
  EXPECT_TRUE(Pattern::Compile("^ab").Matches("ab\xc3"));
  EXPECT_FALSE(
      Pattern::Compile("^abcd").Matches("ab\xff"
                                        "cd"));
  EXPECT_TRUE(Pattern::Compile("").Matches("\xfe\xff"));
#endif
}

TEST(Pattern, CompileErrorsGiveMessageAndOffset) {
  struct Case {
    const char* pattern;
    std::size_t offset;
  };
  const Case cases[] = {{"a(b", 3}, {"[", 1}, {"(?<=a+)b", 0}, {"*a", 0}};
  for (const Case& c : cases) {
    try {
      Pattern::Compile(N(c.pattern));
      ADD_FAILURE() << c.pattern << " compiled";
    } catch (const PatternError& error) {
      EXPECT_EQ(error.Offset(), c.offset) << c.pattern;
      EXPECT_FALSE(error.Message().empty()) << c.pattern;
    }
  }
#ifndef _WIN32
  EXPECT_THROW(Pattern::Compile("a\xff"), PatternError);  // a pattern must itself be valid UTF-8
#else
  EXPECT_THROW(Pattern::Compile(std::wstring(L"a") + wchar_t(0xD800)), PatternError);
#endif
}

TEST(Pattern, CatastrophicBacktrackingRunsToItsEnd) {
  // No step limit short of the engine's largest: the match is decided, not cut off.
  Pattern pattern = Pattern::Compile(N("(a+)+$"));
  EXPECT_FALSE(pattern.Matches(NativeString(22, TROVIK_NATIVE('a')) + TROVIK_NATIVE("!")));
  EXPECT_TRUE(pattern.Matches(NativeString(22, TROVIK_NATIVE('a'))));
}

TEST(Pattern, DeepRecursionFallsBackFromTheJitStack) {
  // Each character nests one more recursion, which exhausts the bounded JIT stack on a subject
  // this long; the interpreter, whose frames live on the heap, then decides the match.
  Pattern pattern = Pattern::Compile(N("^(.(?1)?)$"));
  EXPECT_TRUE(pattern.Matches(NativeString(1'000'000, TROVIK_NATIVE('a'))));
}

TEST(Pattern, PatternsTheJitDoesNotCompileAreRunByTheInterpreter) {
  // (*NO_JIT) lets the JIT compile "succeed" without making code; such a pattern must match
  // exactly as the same pattern without the verb does, never fail.
  struct Case {
    const char* pattern;
    const char* name;
  };
  const Case cases[] = {
      {"\\.txt$", "notes.txt"},
      {"\\.txt$", "notes.txt.bak"},
      {"(?i)^readme", "README.md"},
      {"^(a+)+$", "aaaaaaaaaaaaaaaaaaaa!"},
      {"", "anything"},
  };
  for (const Case& c : cases) {
    Pattern plain = Pattern::Compile(N(c.pattern));
    Pattern noJit = Pattern::Compile(N((std::string("(*NO_JIT)") + c.pattern).c_str()));
    bool expected = plain.Matches(N(c.name));
    try {
      EXPECT_EQ(noJit.Matches(N(c.name)), expected) << c.pattern << " on " << c.name;
    } catch (const MatchError& error) {
      ADD_FAILURE() << c.pattern << " on " << c.name << " failed: " << error.what();
    }
  }
}

TEST(Pattern, ThreadsMatchAtOnce) {
  Pattern pattern = Pattern::Compile(N("^f(o+)\\d{2,}\\.txt$"));
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (pattern.Matches(N("foooo42.txt"))) matched.fetch_add(1);
        if (pattern.Matches(N("fo4.txt"))) matched.fetch_add(1000000);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), 8 * 20000);
}

}  // namespace
}  // namespace trovik::regex
