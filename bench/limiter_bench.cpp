// The cost of the live log's admission step, and what it costs the walk.
//
// BM_RefusedAdmission: an empty bucket refused from 1 to all threads at once; a refusal is one
// read of a shared word, so the rate must grow with the threads.
// BM_Walk: the walk over a generated tree with the limiter on. The same source, linked with
// discard_logger.cpp, which gives the logger no sink (trovik_bench_discard), gives the baseline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "logging/message_limiter.h"
#include "regex/regex.h"
#include "walk/walk.h"

namespace trovik {
namespace {

MessageLimiter& EmptyLimiter() {
  static MessageLimiter* limiter = [] {
    MessageLimiter::Settings settings;
    settings.AutoReplenishment = false;
    auto* made = new MessageLimiter(settings);
    while (made->TryTakeToken()) {
    }
    return made;
  }();
  return *limiter;
}

void BM_RefusedAdmission(benchmark::State& state) {
  MessageLimiter& limiter = EmptyLimiter();
  for (auto _ : state) benchmark::DoNotOptimize(limiter.TryTakeToken());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefusedAdmission)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()))
    ->UseRealTime();

std::string Name(const char* prefix, int number, const char* suffix) {
  std::string name(prefix);
  name.append(std::to_string(number)).append(suffix);
  return name;
}

// A tree of 200 directories with 500 files each, made once per process.
const std::filesystem::path& Tree() {
  static std::filesystem::path root = [] {
    std::filesystem::path made = std::filesystem::temp_directory_path() / "trovik-bench-tree";
    if (!std::filesystem::exists(made / "complete")) {
      std::filesystem::remove_all(made);
      for (int d = 0; d < 200; ++d) {
        std::filesystem::path directory = made / Name("d", d % 20, "") / Name("e", d, "");
        std::filesystem::create_directories(directory);
        for (int f = 0; f < 500; ++f) {
          std::ofstream(directory / Name("file-", f, f % 97 == 0 ? ".pdf" : ".txt"));
        }
      }
      std::ofstream(made / "complete");
    }
    return made;
  }();
  return root;
}

void BM_Walk(benchmark::State& state) {
  const std::filesystem::path& root = Tree();
  Logger::SetRateLimitEnabled(true);
  std::uint64_t files = 0;
  for (auto _ : state) {
    ScanState scan;
    scan.pattern = regex::Pattern::Compile(TROVIK_NATIVE("^file-[0-9]+\\.pdf$"));
    platform::DirectoryNode node(root.native());
    ProcessDirectory(node, scan);
    files += scan.filesProcessed.Load();
  }
  Logger::SetRateLimitEnabled(false);
  state.SetItemsProcessed(static_cast<std::int64_t>(files));
}
BENCHMARK(BM_Walk)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace trovik

BENCHMARK_MAIN();
