// Deterministic file tree for benchmarks: the same arguments always give the same names in the
// same places, so runs on different days walk the same tree.
//
//   gen_tree OUT FILES DIRS MAX_DEPTH SEED [SHAPE] [--matches N] [--jobs N] [--name-length N]
//
// SHAPE:
//   tree  (default) DIRS directories of depth 1..MAX_DEPTH under OUT, FILES files spread over
//         OUT and those directories; N of the files (default 0.3% of FILES, at least 1) are
//         named report-<k>.pdf, so ^report-[0-9]+\.pdf$ and the glob report-*.pdf select exactly
//         them; the rest have varied names, some of them near misses of that pattern.
//   flat  FILES files in OUT itself (DIRS and MAX_DEPTH are ignored).
//   chain FILES nested directories below OUT with one file in each (DIRS and MAX_DEPTH are
//         ignored). Built with *at() calls relative to the parent, so any depth works, also
//         beyond PATH_MAX. Every directory is named d; --name-length N makes it N letters d
//         (1 to 255), for chains whose paths grow fast.
//
// OUT must not exist or be empty. Prints what it made on stdout: "files N dirs N matches N".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gen_tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// splitmix64: tiny, fast, and the same on every platform and compiler.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }
};

// The global index in every name keeps names unique within a directory.
const char* const kDirectoryWords[] = {"src",      "lib",   "docs", "cache",  "tmp",     "data",
                                       "Projects", "build", "old",  "photos", ".config", "node"};
// Name shapes of the non-matching files; the last ones are near misses of report-<k>.pdf.
const char* const kFileFormats[] = {
    "file-%llu.txt",       "IMG_%llu.jpg",     "notes_%llu.md",
    "main%llu.cpp",        "lib%llu.so.1",     "%llu.o",
    "data-%llu.json",      ".hidden%llu",      "Makefile.%llu",
    "archive-%llu.tar.gz", "index%llu.html",   "photo %llu (copy).png",
    "report-%llu.pdf.bak", "Report-%llu.pdf",  "report_%llu.pdf",
    "myreport-%llu.pdf",   "report-%llu.pdfx", "report-%llu.PDF"};
constexpr std::size_t kFormats = sizeof(kFileFormats) / sizeof(kFileFormats[0]);

void MakeFile(int dirFd, const char* name, const std::string& where) {
  int fd = openat(dirFd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) Die("cannot create " + where + "/" + name);
  close(fd);
}

void CheckEmpty(const char* out) {
  if (mkdir(out, 0755) == 0) return;
  if (errno != EEXIST) Die(std::string("cannot create ") + out);
  DIR* dir = opendir(out);
  if (dir == nullptr) Die(std::string("cannot open ") + out);
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      errno = EEXIST;
      Die(std::string(out) + " is not empty");
    }
  }
  closedir(dir);
}

struct Plan {
  std::vector<std::string> paths;      // directory paths relative to OUT; [0] is OUT itself
  std::vector<std::uint32_t> fileDir;  // directory of each file
  std::vector<std::uint8_t> isMatch;   // file i gets a matching name
};

Plan PlanTree(std::uint64_t files, std::uint64_t dirs, unsigned maxDepth, Random& random,
              std::uint64_t matches) {
  Plan plan;
  plan.paths.reserve(dirs + 1);
  plan.paths.emplace_back(".");
  std::vector<unsigned> depth{0};
  std::vector<std::uint32_t> canParent{0};  // directories shallower than maxDepth
  char name[64];
  for (std::uint64_t i = 1; i <= dirs; ++i) {
    // The first maxDepth directories form one chain, so the deepest level is always present;
    // the rest hang under a random directory that still has room below it.
    std::uint32_t parent = i <= maxDepth ? static_cast<std::uint32_t>(i - 1)
                                         : canParent[random.Below(canParent.size())];
    const char* word = kDirectoryWords[random.Below(sizeof(kDirectoryWords) / sizeof(char*))];
    std::snprintf(name, sizeof(name), "%s-%llu", word, static_cast<unsigned long long>(i));
    plan.paths.push_back(parent == 0 ? std::string(name) : plan.paths[parent] + "/" + name);
    depth.push_back(depth[parent] + 1);
    if (depth.back() < maxDepth) canParent.push_back(static_cast<std::uint32_t>(i));
  }
  plan.fileDir.resize(files);
  for (auto& d : plan.fileDir) d = static_cast<std::uint32_t>(random.Below(plan.paths.size()));
  plan.isMatch.assign(files, 0);
  // Matches at evenly spread file indices, so they land in random directories.
  for (std::uint64_t k = 0; k < matches; ++k) plan.isMatch[k * files / matches] = 1;
  return plan;
}

void FileName(std::uint64_t i, bool match, std::uint64_t seed, char* out, std::size_t size) {
  auto n = static_cast<unsigned long long>(i);
  if (match) {
    std::snprintf(out, size, "report-%llu.pdf", n);
    return;
  }
  Random r{seed ^ (i * 0xD1B54A32D192ED03ull)};
  std::snprintf(out, size, kFileFormats[r.Below(kFormats)], n);
}

void BuildTree(const char* out, const Plan& plan, std::uint64_t seed, unsigned jobs) {
  int rootFd = open(out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) Die(std::string("cannot open ") + out);
  // Parents come before children in the plan, so one pass in order is enough.
  for (std::size_t d = 1; d < plan.paths.size(); ++d) {
    if (mkdirat(rootFd, plan.paths[d].c_str(), 0755) != 0) Die("cannot create " + plan.paths[d]);
  }
  // Files grouped by directory: each worker opens a directory once and creates all its files.
  std::vector<std::vector<std::uint64_t>> byDir(plan.paths.size());
  for (std::uint64_t i = 0; i < plan.fileDir.size(); ++i) byDir[plan.fileDir[i]].push_back(i);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    char name[128];
    for (std::size_t d; (d = next.fetch_add(1)) < byDir.size();) {
      if (byDir[d].empty()) continue;
      int dirFd = openat(rootFd, plan.paths[d].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd < 0) Die("cannot open " + plan.paths[d]);
      for (std::uint64_t i : byDir[d]) {
        FileName(i, plan.isMatch[i] != 0, seed, name, sizeof(name));
        MakeFile(dirFd, name, plan.paths[d]);
      }
      close(dirFd);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  close(rootFd);
}

void BuildChain(const char* out, std::uint64_t levels, std::size_t nameLength) {
  int fd = open(out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die(std::string("cannot open ") + out);
  char name[64];
  const std::string directory(nameLength, 'd');
  for (std::uint64_t i = 0; i < levels; ++i) {
    // Short directory names keep the chain deep for its path length.
    if (mkdirat(fd, directory.c_str(), 0755) != 0) Die("cannot create level " + std::to_string(i));
    int child = openat(fd, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) Die("cannot open level " + std::to_string(i));
    close(fd);
    fd = child;
    std::snprintf(name, sizeof(name), "%s-%llu", i % 97 == 0 ? "report" : "f",
                  static_cast<unsigned long long>(i));
    if (i % 97 == 0) std::strcat(name, ".pdf");
    MakeFile(fd, name, "level " + std::to_string(i));
  }
  close(fd);
}

std::uint64_t Number(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') {
    std::fprintf(stderr, "gen_tree: %s must be a number, not '%s'\n", what, text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> positional;
  long long matchesArg = -1;
  std::size_t nameLength = 1;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--matches") == 0 && i + 1 < argc) {
      matchesArg = static_cast<long long>(Number(argv[++i], "--matches"));
    } else if (std::strcmp(argv[i], "--name-length") == 0 && i + 1 < argc) {
      nameLength = static_cast<std::size_t>(
          std::clamp<std::uint64_t>(Number(argv[++i], "--name-length"), 1, 255));
    } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max<std::uint64_t>(1, Number(argv[++i], "--jobs")));
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() < 5 || positional.size() > 6) {
    std::fprintf(stderr,
                 "usage: gen_tree OUT FILES DIRS MAX_DEPTH SEED [tree|flat|chain] "
                 "[--matches N] [--jobs N] [--name-length N]\n");
    return 2;
  }
  const char* out = positional[0];
  std::uint64_t files = Number(positional[1], "FILES");
  std::uint64_t dirs = Number(positional[2], "DIRS");
  auto maxDepth = static_cast<unsigned>(Number(positional[3], "MAX_DEPTH"));
  std::uint64_t seed = Number(positional[4], "SEED");
  std::string shape = positional.size() == 6 ? positional[5] : "tree";
  CheckEmpty(out);

  if (shape == "chain") {
    BuildChain(out, files, nameLength);
    std::printf("files %llu dirs %llu matches %llu\n", static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(files == 0 ? 0 : (files - 1) / 97 + 1));
    return 0;
  }
  if (shape == "flat") {
    dirs = 0;
  } else if (shape != "tree") {
    std::fprintf(stderr, "gen_tree: unknown shape '%s'\n", shape.c_str());
    return 2;
  }
  if (maxDepth == 0) dirs = 0;
  std::uint64_t matches = matchesArg >= 0 ? static_cast<std::uint64_t>(matchesArg)
                                          : std::max<std::uint64_t>(1, files * 3 / 1000);
  if (matches > files) matches = files;
  Random random{seed};
  Plan plan = PlanTree(files, dirs, maxDepth, random, matches);
  BuildTree(out, plan, seed, jobs);
  std::printf("files %llu dirs %llu matches %llu\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(dirs), static_cast<unsigned long long>(matches));
  return 0;
}
