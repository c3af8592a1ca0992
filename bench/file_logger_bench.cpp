// Cost of one FileLogger::Log of a 30-hop-sized line to a file on /tmp:
// the write itself plus the size check that lets a cut-short line be rolled
// back. Lines are not buffered, so this is the per-report price.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "output/logger.h"

namespace {

void BM_FileLoggerLog(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "hopvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path path = std::filesystem::path(pattern) / "result.log";
  Result<std::shared_ptr<FileLogger>> logger = NewFileLogger(path.string());
  if (!logger.ok()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  int64_t count = 0;
  for (auto _ : state) {
    if (!logger.value()->Log(line).ok()) state.SkipWithError("write failed");
    // Keep the file small so the page cache, not the disk, is measured.
    if (++count % 4096 == 0) {
      state.PauseTiming();
      (void)::truncate(path.c_str(), 0);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  (void)logger.value()->Close();  // the measuring is over; a close error changes no figure
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}
BENCHMARK(BM_FileLoggerLog)->Arg(5600)->Arg(64 * 1024);

}  // namespace
