/*
 * Carries one search from the argument list to an exit status: arguments and pattern are checked
 * before the drives are read, then the roots are gathered, walked in parallel and reported. One
 * ScanState, local to Main, links the stages: the walk gets the pattern through it, and the
 * summary reads its counts and matches once the parallel loop is over. Log lines are rate limited
 * only from root selection to the end of the walk, so argument errors and the summary are never
 * refused.
 */
#include "app/program.h"

#include <deque>
#include <exception>

#include "logging/logger.h"
#include "platform/directory.h"
#include "platform/drives.h"
#include "platform/system_error.h"
#include "walk/scan_state.h"
#include "walk/walk.h"

namespace trovik {

namespace {

constexpr int kExitOutputFailed = 1;
constexpr int kExitCannotStart = 2;

// Only text is folded, so lowerCaseExpected must hold no capitals: an 'N' there could never match.
// In "-N", 'N' (78) becomes 78 - 65 + 97 = 110, 'n', while '-' is compared as it stands.
bool EqualIgnoringAsciiCase(NativeView text, NativeView lowerCaseExpected) {
  if (text.size() != lowerCaseExpected.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    NativeChar c = text[i];
    if (c >= TROVIK_NATIVE('A') && c <= TROVIK_NATIVE('Z')) {
      c = static_cast<NativeChar>(c - TROVIK_NATIVE('A') + TROVIK_NATIVE('a'));
    }
    if (c != lowerCaseExpected[i]) return false;
  }
  return true;
}

void WriteUsage() {
  NativeString text(UsageText());
  text.append(kLineEnd);
  Logger::WriteDirect(text);
}

// Text of the platform's narrow messages, byte for byte widened where needed (they are ASCII).
NativeString Native(const std::string& text) { return NativeString(text.begin(), text.end()); }

// An output failure outranks the given status, even kExitCannotStart. It is known only after the
// write that fails, so call this after the last line is logged.
int Finish(int status) { return Logger::OutputFailed() ? kExitOutputFailed : status; }

void CountFailedRoot(NativeView root, ScanState& state) {
  // One failed listing, counted before its line.
  state.errorCount.fetch_add(1, std::memory_order_relaxed);
  // The limiter may refuse this line during the walk; the count above still reaches the summary.
  Logger::Error(TROVIK_NATIVE("ProcessDirectory: ERR_NO_ACCESS "), root);
}

// A drive whose check answers late is detected, and walked, once it answers: beside the walk of
// the others, which it never delays.
void WalkLate(platform::LateDrive& drive, ScanState& state) {
  // Null has two meanings: a failed check, which is counted below, or a drive that is left out
  // without a line or a count.
  if (platform::DirectoryNode* root = drive.Await()) {
    Logger::Info(TROVIK_NATIVE("Detected root directory '"), root->Name(), TROVIK_NATIVE("'"));
    WalkRoot(*root, state);
  } else if (drive.Failed()) {
    CountFailedRoot(drive.Path(), state);
  }
}

void WalkRoots(platform::DriveRoots& drives, ScanState& state) {
  std::size_t atOnce = drives.roots.size();
  // One index range covers both lists: with 3 roots and 2 late drives it runs over 5 items, 0 to 2
  // taking roots and 3 and 4 taking late[0] and late[1].
  parallel::ParallelForEach(state.parallelism, atOnce + drives.late.size(), 1, [&](std::size_t i) {
    if (i < atOnce) {
      WalkRoot(drives.roots[i], state);
    } else {
      WalkLate(*drives.late[i - atOnce], state);
    }
  });
}

void WriteSummary(ScanState& state) {
  Logger::Info(TROVIK_NATIVE("Processed '"), ToNativeDecimal(state.filesProcessed.Load()),
               TROVIK_NATIVE("' files"));
  Logger::Error(TROVIK_NATIVE("Encountered '"), ToNativeDecimal(state.errorCount.load()),
                TROVIK_NATIVE("' errors!"));
  NativeString path;
  // Needs the walk's threads to be done logging. Its destructor writes the last block when this
  // function returns, so that write comes before "Done!" and its failure is still seen by Finish.
  Logger::Batch batch;  // the list in large writes where no terminal shows it line by line
  state.matches.ForEach([&path](const FileEntry& match) {
    path.clear();
    match.AppendFullPath(path);
    Logger::Info(TROVIK_NATIVE("Found file '"), path, TROVIK_NATIVE("'"));
  });
}

}  // namespace

NativeView UsageText() {
  static constexpr NativeChar text[] = TROVIK_NATIVE(
      "Usage: Trovik.exe [regex] [--network|-n]\n"
      "    regex: Required regex pattern to match against the file name\n"
      "    --network|-n: Optional Include network drives in the search (default: no)\n"
      "        Note: scanning network drives can produce excessive network traffic\n"
      "        and overload servers. Use with caution.\n"
      "\n"
      "    Example: Trovik.exe ^file\\.ext$ --network\n"
      "        Matches filenames that are exactly 'file.ext' (^ - beginning, \\. - escaped '.', "
      "$ - end)\n"
      "        and including network drives.");
  // The array is static, so the view stays valid after the return. The size is counted in
  // characters, not bytes, less the terminating null.
  return NativeView(text, sizeof(text) / sizeof(text[0]) - 1);
}

bool IsNetworkSwitch(NativeView argument) {
  return EqualIgnoringAsciiCase(argument, TROVIK_NATIVE("--network")) ||
         EqualIgnoringAsciiCase(argument, TROVIK_NATIVE("-n"));
}

int Program::Main(const std::vector<NativeString>& arguments,
                  std::chrono::milliseconds fileSystemBound) {
  // First, while this is the only thread: the pool, and the limiter's timer, start later.
  platform::PrepareListings();
  ScanState state;
  if (arguments.empty()) {
    Logger::Error(TROVIK_NATIVE("Please provide a regex pattern to match filenames against"));
    WriteUsage();
    return Finish(0);
  }
  try {
    state.pattern = regex::Pattern::Compile(arguments[0]);
  } catch (const regex::PatternError& error) {
    Logger::Error(TROVIK_NATIVE("Invalid regex pattern '"), arguments[0], TROVIK_NATIVE("': "),
                  error.Message(), TROVIK_NATIVE(" at offset "), ToNativeDecimal(error.Offset()));
    WriteUsage();
    return Finish(kExitCannotStart);
  }
  bool includeNetwork = false;
  if (arguments.size() >= 2) {
    if (!IsNetworkSwitch(arguments[1])) {
      Logger::Error(TROVIK_NATIVE("Unknown argument '"), arguments[1], TROVIK_NATIVE("'"));
      WriteUsage();
      return Finish(0);
    }
    includeNetwork = true;
    Logger::Warn(
        TROVIK_NATIVE("Including network drives!\n"
                      "Note: scanning network drives can produce excessive network "
                      "traffic\n"
                      "and overload servers. Use with caution."));
  }

  // Messages logged until now took no tokens, so the bucket still holds its full burst of 10; the
  // "Detected" lines below draw on it too.
  Logger::SetRateLimitEnabled(true);
  platform::DriveRoots drives;
  try {
    drives = platform::QualifyingDriveRoots(includeNetwork, fileSystemBound);
    for (const platform::DirectoryNode& root : drives.roots) {
      Logger::Info(TROVIK_NATIVE("Detected root directory '"), root.Name(), TROVIK_NATIVE("'"));
    }
  } catch (const platform::SystemError& error) {
    // Switched off first, or the limiter could refuse the one line that explains the exit status.
    Logger::SetRateLimitEnabled(false);
    Logger::Error(TROVIK_NATIVE("Unable to read the drives of this machine: "),
                  Native(error.what()));
    return Finish(kExitCannotStart);
  }
  // A drive whose check failed is one failed listing.
  for (const NativeString& root : drives.failed) CountFailedRoot(root, state);
  WalkRoots(drives, state);
  // Must come before the summary: with the limiter still on, a list of 500 matches would lose
  // nearly all lines past the burst.
  Logger::SetRateLimitEnabled(false);

  WriteSummary(state);
  Logger::Info(TROVIK_NATIVE("Done!"));
  return Finish(0);
}

}  // namespace trovik
