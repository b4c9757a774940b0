// The Windows platform layer: what the shared listing suite cannot say about Windows names,
// paths, links, console text and thread stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory.h"
#include "platform/io_queue.h"
#include "platform/system_error.h"
#include "platform/threads.h"
#include "platform/win32/drive_calls.h"
#include "platform/win32/entries.h"
#include "platform/win32/utf8.h"
#include "platform/win32/windows.h"
#include "rules/long_path.h"
#include "temp_tree.h"

// The records of a directory read (FILE_FULL_DIR_INFORMATION).
#include <winternl.h>

namespace trovik::platform {
namespace {

// ---- Text for the console ----

struct Utf8Case {
  const char* label;
  std::wstring text;
  std::string bytes;
};

class Utf8Encoding : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Encoding, EncodesEveryCodeUnit) {
  EXPECT_EQ(win32::ToUtf8(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Win32, Utf8Encoding,
    ::testing::Values(
        Utf8Case{"Empty", L"", ""}, Utf8Case{"Ascii", L"C:\\a.txt\r\n", "C:\\a.txt\r\n"},
        Utf8Case{"TwoBytes", L"caf\u00e9", "caf\xc3\xa9"},
        Utf8Case{"ThreeBytes", L"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"},
        Utf8Case{"LastTwoByteAndFirstThreeByte", L"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
        Utf8Case{"SurrogatePair", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        Utf8Case{"HighestPair", L"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},
        Utf8Case{"LoneHighAtEnd", L"a\xd800", "a\xef\xbf\xbd"},
        Utf8Case{"LoneHighBeforeText", L"\xd800z", "\xef\xbf\xbdz"},
        Utf8Case{"LoneLow", L"\xdc00z", "\xef\xbf\xbdz"},
        Utf8Case{"LowThenHighAreTwoLoneHalves", L"\xdc00\xd800", "\xef\xbf\xbd\xef\xbf\xbd"},
        Utf8Case{"HighHighLowKeepsThePair", L"\xd800\xd83d\xde00", "\xef\xbf\xbd\xf0\x9f\x98\x80"}),
    [](const auto& row) { return std::string(row.param.label); });

// ---- The path a directory is opened by ----

struct OpenPathCase {
  const char* label;
  std::wstring fullPath;
  std::wstring opened;
};

class PathForOpen : public ::testing::TestWithParam<OpenPathCase> {};

TEST_P(PathForOpen, ExtendedLengthFormForEveryAbsolutePath) {
  EXPECT_EQ(rules::PathForOpen(GetParam().fullPath), GetParam().opened);
}

std::wstring DrivePathOfLength(std::size_t length) {
  std::wstring path = L"C:\\";
  while (path.size() < length) path.push_back(path.size() % 50 == 0 ? L'\\' : L'x');
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Win32, PathForOpen,
    ::testing::Values(
        OpenPathCase{"Root", L"C:\\", L"\\\\?\\C:\\"},
        OpenPathCase{"LowerCaseDrive", L"d:\\x", L"\\\\?\\d:\\x"},
        OpenPathCase{"Ordinary", L"C:\\Windows\\System32", L"\\\\?\\C:\\Windows\\System32"},
        OpenPathCase{"DeviceNames", L"D:\\NUL\\com1\\CONIN$\\nul.d\\Con.Txt",
                     L"\\\\?\\D:\\NUL\\com1\\CONIN$\\nul.d\\Con.Txt"},
        OpenPathCase{"InnerComponentEndsInPeriod", L"C:\\a.\\b", L"\\\\?\\C:\\a.\\b"},
        OpenPathCase{"EndsInSpace", L"D:\\dir ", L"\\\\?\\D:\\dir "},
        OpenPathCase{"Length260", DrivePathOfLength(260), L"\\\\?\\" + DrivePathOfLength(260)},
        OpenPathCase{"ForwardSlashes", L"C:/a/b", L"\\\\?\\C:\\a\\b"},
        OpenPathCase{"Unc", L"\\\\server\\share\\x.", L"\\\\?\\UNC\\server\\share\\x."},
        OpenPathCase{"UncForwardSlashes", L"//server/share/AUX", L"\\\\?\\UNC\\server\\share\\AUX"},
        OpenPathCase{"AlreadyExtended", L"\\\\?\\C:\\dir.", L"\\\\?\\C:\\dir."},
        OpenPathCase{"DeviceNamespace", L"\\\\.\\COM1", L"\\\\.\\COM1"},
        // Only the usual rules resolve these; the walk never forms them.
        OpenPathCase{"DotComponent", L"C:\\a\\.\\b", L"C:\\a\\.\\b"},
        OpenPathCase{"DotDotAtEnd", L"C:\\a\\..", L"C:\\a\\.."},
        OpenPathCase{"DoubledSeparator", L"C:\\a\\\\b", L"C:\\a\\\\b"},
        OpenPathCase{"DriveRelative", L"C:a\\b", L"C:a\\b"},
        OpenPathCase{"Relative", L"NUL", L"NUL"}),
    [](const auto& row) { return std::string(row.param.label); });

// ---- Listing what only extended-length paths reach ----

// A temporary tree whose entries are made through extended-length paths, so names ending in a
// period or a space and paths beyond 260 characters exist as given; removed in reverse order.
class ExtendedTree {
 public:
  ExtendedTree() {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::random_device random;
    root_ = std::wstring(temp, length) + L"trovik-win32-" + std::to_wstring(random());
    Directory(L"");
  }
  ~ExtendedTree() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::wstring path = L"\\\\?\\" + it->first;
      if (it->second) {
        RemoveDirectoryW(path.c_str());
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    }
  }
  ExtendedTree(const ExtendedTree&) = delete;
  ExtendedTree& operator=(const ExtendedTree&) = delete;

  const std::wstring& Root() const { return root_; }

  std::wstring Directory(const std::wstring& relative) {
    std::wstring path = Path(relative);
    EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr)) << GetLastError();
    made_.emplace_back(path, true);
    return path;
  }

  std::wstring File(const std::wstring& relative, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    std::wstring path = Path(relative);
    ScopedHandle file(CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, attributes, nullptr));
    EXPECT_NE(file.Get(), INVALID_HANDLE_VALUE) << GetLastError();
    made_.emplace_back(path, false);
    return path;
  }

  std::wstring Path(const std::wstring& relative) const {
    return relative.empty() ? root_ : root_ + L"\\" + relative;
  }

 private:
  std::wstring root_;
  std::vector<std::pair<std::wstring, bool>> made_;  // path, is a directory
};

std::vector<std::wstring> Names(DirectoryNode& node, EntryKind kind) {
  return testing::List(node, kind);
}

std::vector<std::wstring> Names(const std::wstring& path, EntryKind kind) {
  DirectoryNode node(path);
  return Names(node, kind);
}

TEST(Win32ListDirectory, NamesEndingInPeriodOrSpaceAreListedAndOpened) {
  ExtendedTree tree;
  tree.File(L"file.");
  tree.File(L"file ");
  std::wstring period = tree.Directory(L"dir.");
  std::wstring space = tree.Directory(L"dir ");
  tree.Directory(L"dir");  // what the usual rules would open in their place
  tree.File(L"dir.\\in-period.txt");
  tree.File(L"dir \\in-space.txt");

  EXPECT_EQ(Names(tree.Root(), EntryKind::Files), (std::vector<std::wstring>{L"file ", L"file."}));
  EXPECT_EQ(Names(tree.Root(), EntryKind::Subdirectories),
            (std::vector<std::wstring>{L"dir", L"dir ", L"dir."}));
  EXPECT_EQ(Names(period, EntryKind::Files), std::vector<std::wstring>{L"in-period.txt"});
  EXPECT_EQ(Names(space, EntryKind::Files), std::vector<std::wstring>{L"in-space.txt"});
}

// A listing takes its drive from its own node, which its parent's listing gave the root's drive,
// so no listing walks up a chain to its root: the children of a root carry the root's drive, and a
// node whose drive is stuck fails at once though its parent has none.
TEST(Win32ListDirectory, EveryNodeCarriesItsRootsDrive) {
  ExtendedTree tree;
  tree.Directory(L"sub");
  auto drive = std::make_shared<DriveHealth>(std::chrono::seconds(30), true);
  DirectoryNode root(tree.Root(), drive);
  DirectoryContents contents = ListDirectory(root);
  ASSERT_EQ(contents.subdirectories.Size(), 1u);
  EXPECT_EQ(contents.subdirectories[0].State().rootDrive, drive.get());

  DriveHealth stuck(std::chrono::seconds(30), true);
  stuck.MarkStuck();
  DirectoryNode plain(tree.Root());
  DirectoryNode sub(plain, L"sub", false, &stuck);
  EXPECT_THROW(ListDirectory(sub), SystemError);
  DirectoryNode healthy(plain, L"sub", false, nullptr);
  EXPECT_NO_THROW(ListDirectory(healthy));
}

TEST(Win32ListDirectory, PathsOfTwoHundredSixtyCharactersAndMoreAreListed) {
  ExtendedTree tree;
  std::wstring relative;
  std::wstring deep;
  while (tree.Path(relative).size() < 300) {
    relative += (relative.empty() ? L"" : L"\\") + std::wstring(40, L'd');
    deep = tree.Directory(relative);
  }
  tree.File(relative + L"\\deep.txt");
  tree.Directory(relative + L"\\deeper");
  ASSERT_GE(deep.size(), 300u);
  EXPECT_EQ(Names(deep, EntryKind::Files), std::vector<std::wstring>{L"deep.txt"});
  EXPECT_EQ(Names(deep, EntryKind::Subdirectories), std::vector<std::wstring>{L"deeper"});
}

TEST(Win32ListDirectory, HiddenSystemAndReadOnlyEntriesAreListed) {
  ExtendedTree tree;
  tree.File(L"hidden", FILE_ATTRIBUTE_HIDDEN);
  tree.File(L"system", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
  tree.File(L"readonly", FILE_ATTRIBUTE_READONLY);
  std::wstring directory = tree.Directory(L"hidden-dir");
  ASSERT_TRUE(SetFileAttributesW(directory.c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Names(tree.Root(), EntryKind::Files),
            (std::vector<std::wstring>{L"hidden", L"readonly", L"system"}));
  EXPECT_EQ(Names(tree.Root(), EntryKind::Subdirectories),
            std::vector<std::wstring>{L"hidden-dir"});
}

TEST(Win32ListDirectory, FailuresCarryTheWin32Code) {
  ExtendedTree tree;
  DirectoryNode missing(tree.Path(L"missing"));
  try {
    ListDirectory(missing);
    FAIL() << "a missing directory was listed";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_EQ(missing.State().identity.Get(), nullptr);
}

// Names the usual path rules turn into devices, in several letter cases and with extensions.
// COM and LPT names are left to the end-to-end tests, whose Wine prefixes have no serial or
// printer port behind them; here the old rules would reach this machine's ports.
TEST(Win32ListDirectory, FoldersNamedLikeDevicesAreFolders) {
  ExtendedTree tree;
  const std::vector<std::wstring> names = {L"CON",     L"CONIN$", L"Con.Txt",   L"NUL",
                                           L"conout$", L"nul.d",  L"Nul.tar.gz"};
  for (const std::wstring& name : names) {
    tree.Directory(name);
    tree.File(name + L"\\inside.txt");
    tree.Directory(name + L"\\below");
  }
  EXPECT_EQ(Names(tree.Root(), EntryKind::Subdirectories).size(), names.size());
  for (const std::wstring& name : names) {
    SCOPED_TRACE(win32::ToUtf8(name));
    EXPECT_EQ(Names(tree.Path(name), EntryKind::Files), std::vector<std::wstring>{L"inside.txt"});
    EXPECT_EQ(Names(tree.Path(name), EntryKind::Subdirectories),
              std::vector<std::wstring>{L"below"});
  }
}

// ---- The entries of one read, below the listing ----

// The records one NtQueryDirectoryFile read gives, as the system lays them out: each
// FILE_FULL_DIR_INFORMATION at an 8-byte boundary, linked by NextEntryOffset.
class Records {
 public:
  struct Entry {
    std::wstring name;
    DWORD attributes;
  };
  explicit Records(const std::vector<Entry>& entries) {
    std::vector<std::size_t> offsets;
    std::size_t size = 0;
    for (const Entry& entry : entries) {
      offsets.push_back(size);
      size += offsetof(FILE_FULL_DIR_INFORMATION, FileName) + entry.name.size() * sizeof(WCHAR);
      size = (size + 7) / 8 * 8;
    }
    words_.assign(size / 8 + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& record = *reinterpret_cast<FILE_FULL_DIR_INFORMATION*>(Data() + offsets[i]);
      record.NextEntryOffset =
          i + 1 < entries.size() ? static_cast<ULONG>(offsets[i + 1] - offsets[i]) : 0;
      record.FileAttributes = entries[i].attributes;
      record.FileNameLength = static_cast<ULONG>(entries[i].name.size() * sizeof(WCHAR));
      std::memcpy(record.FileName, entries[i].name.data(), record.FileNameLength);
    }
  }
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(words_.data()); }

 private:
  std::vector<std::uint64_t> words_;
};

// Files and subdirectories by their attributes, a link's reparse attribute kept, . and .. left
// out, names whole.
TEST(Win32Entries, EachRecordGoesToItsKind) {
  Records read({{L"a.txt", FILE_ATTRIBUTE_NORMAL},
                {L".", FILE_ATTRIBUTE_DIRECTORY},
                {L"sub", FILE_ATTRIBUTE_DIRECTORY},
                {L"..", FILE_ATTRIBUTE_DIRECTORY},
                {L"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
                {L"file link", FILE_ATTRIBUTE_REPARSE_POINT},
                {std::wstring(255, L'n'), FILE_ATTRIBUTE_HIDDEN}});
  DirectoryListing files;
  DirectoryListing subdirectories;
  ASSERT_TRUE(AddEntries(read.Data(), files, subdirectories));
  ASSERT_EQ(files.Size(), 3u);
  EXPECT_EQ(files.Name(0), L"a.txt");
  EXPECT_EQ(files.Name(1), L"file link");
  EXPECT_EQ(files.Name(2), std::wstring(255, L'n'));
  ASSERT_EQ(subdirectories.Size(), 2u);
  EXPECT_EQ(subdirectories.Name(0), L"sub");
  EXPECT_FALSE(subdirectories.ThroughLink(0));
  EXPECT_EQ(subdirectories.Name(1), L"link");
  EXPECT_TRUE(subdirectories.ThroughLink(1));
}

// A listing holds at most kMostEntries (16,777,216) entries: the record beyond fails it, so a
// file system that lies, or a folder no one could use, costs one failed listing instead of memory
// without end. A real listing of that size under Wine would take hours, so the listing is filled
// here.
TEST(Win32Entries, AListingStopsAtTheEntryCap) {
  DirectoryListing files;
  DirectoryListing subdirectories;
  for (std::size_t i = 0; i + 1 < kMostEntries; ++i) files.Add(L"f", false);
  Records last({{L".", FILE_ATTRIBUTE_DIRECTORY},
                {L"..", FILE_ATTRIBUTE_DIRECTORY},
                {L"sub", FILE_ATTRIBUTE_DIRECTORY}});
  ASSERT_TRUE(AddEntries(last.Data(), files, subdirectories));
  EXPECT_EQ(files.Size() + subdirectories.Size(), kMostEntries);
  Records beyond({{L"g", FILE_ATTRIBUTE_NORMAL}});
  EXPECT_FALSE(AddEntries(beyond.Data(), files, subdirectories));
  EXPECT_EQ(files.Size(), kMostEntries - 1);
  EXPECT_EQ(kMostEntries, std::size_t{16777216});
}

// ---- Link cycles: a directory reached through a link that is one of its own ancestors ----

// root and root\sub as the walk makes them, listed as the walk lists them.
struct Chain {
  explicit Chain(const std::wstring& rootPath) : root(rootPath), sub(root, L"sub") {}
  DirectoryNode root;
  DirectoryNode sub;
};

// The tree holds sub already.
void MakeChain(ExtendedTree&, Chain& chain) {
  for (EntryKind kind : {EntryKind::Files, EntryKind::Subdirectories}) {
    Names(chain.root, kind);
    Names(chain.sub, kind);
  }
}

TEST(Win32LinkCycles, IdentityIsLearntOnlyBelowALink) {
  ExtendedTree tree;
  tree.Directory(L"sub");
  Chain chain(tree.Root());
  MakeChain(tree, chain);
  // No link yet: no directory's identity was asked for.
  EXPECT_EQ(chain.root.State().identity.Get(), nullptr);
  EXPECT_EQ(chain.sub.State().identity.Get(), nullptr);

  tree.Directory(L"sub\\linked");
  DirectoryNode linked(chain.sub, L"linked", true);
  Names(linked, EntryKind::Files);
  // The link's directory and every ancestor it was compared with.
  std::vector<DirectoryIdentity> learnt;
  for (const DirectoryNode* node : {&linked, &chain.sub, &chain.root}) {
    const DirectoryIdentity* identity = node->State().identity.Get();
    ASSERT_NE(identity, nullptr) << learnt.size();
    EXPECT_TRUE(identity->known) << learnt.size();
    for (const DirectoryIdentity& other : learnt) EXPECT_NE(identity->fileId, other.fileId);
    learnt.push_back(*identity);
  }
}

// The identity that a listing through a link learns for sub\inner, made in the tree.
DirectoryIdentity InnerIdentity(ExtendedTree& tree) {
  tree.Directory(L"sub");
  DirectoryNode probe(tree.Directory(L"sub\\inner"), true);
  Names(probe, EntryKind::Files);
  const DirectoryIdentity* identity = probe.State().identity.Get();
  EXPECT_TRUE(identity != nullptr && identity->known);
  return identity != nullptr ? *identity : DirectoryIdentity{};
}

TEST(Win32LinkCycles, ALinkToAnAncestorFailsBothListings) {
  ExtendedTree tree;
  DirectoryIdentity inner = InnerIdentity(tree);
  for (bool atRoot : {true, false}) {
    // A link sub\inner that leads to the root or to sub: what it opens has that identity.
    Chain chain(tree.Root());
    MakeChain(tree, chain);
    (atRoot ? chain.root : chain.sub).State().identity.Publish(inner);
    DirectoryNode loop(chain.sub, L"inner", true);
    EXPECT_THROW(ListDirectory(loop), SystemError);
  }
}

TEST(Win32LinkCycles, NoCycleWithoutALinkOrWithoutARepeat) {
  ExtendedTree tree;
  DirectoryIdentity inner = InnerIdentity(tree);
  tree.File(L"sub\\inner\\i.txt");
  Chain chain(tree.Root());
  MakeChain(tree, chain);

  // Through a link, but to a directory that is no ancestor.
  DirectoryNode linked(chain.sub, L"inner", true);
  EXPECT_EQ(Names(linked, EntryKind::Files), std::vector<std::wstring>{L"i.txt"});
  EXPECT_TRUE(Names(linked, EntryKind::Subdirectories).empty());

  // An ancestor's identity again, not through a link: the walk's own paths never repeat, and
  // identity is only compared for link entries.
  Chain repeated(tree.Root());
  MakeChain(tree, repeated);
  repeated.sub.State().identity.Publish(inner);
  DirectoryNode plain(repeated.sub, L"inner");
  EXPECT_EQ(Names(plain, EntryKind::Files), std::vector<std::wstring>{L"i.txt"});
}

TEST(Win32LinkCycles, DirectorySymbolicLinksAreSubdirectoriesMarkedAsLinks) {
  ExtendedTree tree;
  std::wstring target = tree.Directory(L"target");
  std::wstring link = tree.Path(L"link");
  if (!CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "directory symbolic links cannot be made here (error " << GetLastError() << ")";
  }
  DirectoryNode root(tree.Root());
  Subdirectories listing = ListDirectory(root).subdirectories;
  RemoveDirectoryW(link.c_str());
  ASSERT_EQ(listing.Size(), 2u);
  for (std::size_t i = 0; i < listing.Size(); ++i) {
    EXPECT_EQ(listing[i].State().throughLink, listing[i].Name() == L"link") << i;
  }
}

// ---- Drive roots ----

// Drives that answer as a test tells them, each call logged: C: and D: fixed, N: remote. An
// attributes query waits, for 5 s at most, until two have come, so checks made one
// after another show as one query at a time.
struct FakeDrives {
  static inline std::mutex lock;
  static inline std::condition_variable arrived;
  static inline std::vector<std::wstring> log;
  static inline int attributesAsked = 0;
  static inline int mostAtOnce = 0;
  static inline int inQuery = 0;

  static std::uint32_t Letters() { return (1u << 2) | (1u << 3) | (1u << ('N' - 'A')); }
  static unsigned Type(const wchar_t* root) {
    std::lock_guard<std::mutex> hold(lock);
    log.push_back(std::wstring(L"type ") + root[0]);
    return root[0] == L'N' ? DRIVE_REMOTE : DRIVE_FIXED;
  }
  static std::uint32_t Attributes(const wchar_t* root, std::uint32_t* attributes) {
    std::unique_lock<std::mutex> hold(lock);
    log.push_back(std::wstring(L"attributes ") + root[0]);
    ++attributesAsked;
    mostAtOnce = std::max(mostAtOnce, ++inQuery);
    arrived.notify_all();
    arrived.wait_for(hold, std::chrono::seconds(5), [] { return attributesAsked >= 2; });
    --inQuery;
    *attributes = FILE_ATTRIBUTE_DIRECTORY;
    return 0;
  }
  static std::vector<std::wstring> Walk(bool includeNetwork) {
    log.clear();
    attributesAsked = mostAtOnce = inQuery = 0;
    const win32::DriveCalls calls{Letters, Type, Attributes};
    DriveRoots roots = win32::QualifyingDriveRoots(calls, includeNetwork, std::chrono::seconds(60),
                                                   std::chrono::seconds(60));
    std::vector<std::wstring> walked;
    for (const DirectoryNode& root : roots.roots) walked.emplace_back(root.Name());
    EXPECT_TRUE(roots.failed.empty());
    EXPECT_TRUE(roots.late.empty());
    return walked;
  }
};

// A drive's type is asked first: a network drive left out without the switch is asked nothing
// more (a share whose server went away would hold its attributes' query).
TEST(Win32DriveRoots, ADriveTheTypeLeavesOutIsAskedNothingMore) {
  EXPECT_EQ(FakeDrives::Walk(false), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  std::vector<std::wstring> log = FakeDrives::log;
  EXPECT_EQ(std::count(log.begin(), log.end(), L"attributes N"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), L"type N"), 1);
  for (const wchar_t* letter : {L"C", L"D"}) {
    auto type = std::find(log.begin(), log.end(), std::wstring(L"type ") + letter);
    auto attributes = std::find(log.begin(), log.end(), std::wstring(L"attributes ") + letter);
    EXPECT_TRUE(type < attributes && attributes != log.end()) << letter;
  }
}

// Roots are checked side by side, so one drive that does not answer delays the others by the
// wait for it at most, not by its whole bound.
TEST(Win32DriveRoots, RootsAreCheckedSideBySide) {
  EXPECT_EQ(FakeDrives::Walk(false), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  EXPECT_EQ(FakeDrives::mostAtOnce, 2);
  EXPECT_EQ(FakeDrives::Walk(true), (std::vector<std::wstring>{L"C:\\", L"D:\\", L"N:\\"}));
}

// ---- Thread stacks ----

// The remaining stack seen on a new thread with the given reservation, and whether the thread
// could use its stack right down to the low end that RemainingStack reports.
struct StackProbe {
  std::size_t atStart;
  bool reachedLowEnd;
};

// Each level holds 1 KiB on the stack and touches it, so the pages are really committed.
bool UseStackDownTo(std::size_t floor) {
  volatile char frame[1024];
  frame[0] = 1;
  frame[sizeof(frame) - 1] = 1;
  if (RemainingStack() < floor + 2 * sizeof(frame)) return frame[0] == 1;
  return UseStackDownTo(floor) && frame[sizeof(frame) - 1] == 1;
}

StackProbe ProbeThread(std::size_t stackBytes) {
  std::promise<StackProbe> result;
  StartDetachedThread(stackBytes, [&result] {
    std::size_t atStart = RemainingStack();
    result.set_value({atStart, UseStackDownTo(0)});
  });
  return result.get_future().get();
}

TEST(Win32Threads, RemainingStackFollowsEachThreadsOwnReservation) {
  // Both above the 1 MiB that Wine gives any thread at least.
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
    StackProbe probe = ProbeThread(size);
    EXPECT_LE(probe.atStart, size);
    EXPECT_GT(probe.atStart, size - (size / 8)) << size;
    EXPECT_TRUE(probe.reachedLowEnd) << size;
  }
  // The main thread's 8 MiB, not a worker's value cached by another thread.
  EXPECT_GT(RemainingStack(), std::size_t{6} << 20);
}

TEST(Win32Threads, ProcessorCountFollowsTheAffinityMask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  DWORD_PTR lowest = process & (~process + 1);
  if (lowest == process || !SetProcessAffinityMask(GetCurrentProcess(), lowest)) {
    GTEST_SKIP() << "only one processor, or the mask cannot be narrowed here";
  }
  unsigned narrowed = AvailableProcessorCount();
  SetProcessAffinityMask(GetCurrentProcess(), process);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(AvailableProcessorCount(), static_cast<unsigned>(__builtin_popcountll(process)));
}

// ---- Error texts ----

TEST(Win32SystemError, DescriptionIsTheSystemTextWithoutItsLineEnd) {
  std::string text = DescribeSystemError(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.rfind("error ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text.back(), '.');
  EXPECT_EQ(DescribeSystemError(0xDEAD1234u), "error 3735884340");

  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastSystemErrorCode(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace trovik::platform
