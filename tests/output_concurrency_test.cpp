// labels: unit;concurrency
// Many measurement tasks hand long lines to one result file while the main
// thread rotates, reopens and closes it: every line must arrive whole, once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/logger.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Writer threads share one FileLogger while the main thread moves its file and calls Reopen, or
// calls Close in their midst. Once the writers are joined and the logger is closed,
// LinesInDirectory counts the lines of every file in the test's directory, and the counts are held
// against what the writers logged. Reading earlier could catch a file still being written.
constexpr size_t kLineSize = 64 * 1024;

// A line that names its writer and sequence number and whose filler depends
// on both, so a torn or mixed line cannot pass for a whole one.
std::string MakeLine(int writer, int sequence) {
  std::string line = "w=" + std::to_string(writer) + " n=" + std::to_string(sequence) + " ";
  char filler = static_cast<char>('a' + (writer * 7 + sequence) % 26);
  // Fills up to exactly kLineSize, without the line break. The prefix must stay shorter than that,
  // or the unsigned subtraction wraps around.
  line.append(kLineSize - line.size(), filler);
  return line;
}

class OutputConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::Make("output-conc");
    ASSERT_TRUE(made.ok()) << made.error().message();
    temp = std::move(made.value());
    dir = temp->path();
    path = dir / "result.log";
  }

  // Every line of every file in the directory, counted.
  std::map<std::string, int> LinesInDirectory() {
    std::map<std::string, int> counts;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      std::string text = content.str();
      EXPECT_TRUE(text.empty() || text.back() == '\n') << entry.path() << " ends in a partial line";
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        // An unfinished last line is counted as well, so it also turns up as an entry no writer
        // logged.
        if (end == std::string::npos) end = text.size();
        ++counts[text.substr(start, end - start)];
        // Steps over the line break: for "a\nb\n" start goes 0, 2, 4 and the loop ends without an
        // empty extra line.
        start = end + 1;
      }
    }
    return counts;
  }

  std::unique_ptr<TempDir> temp;
  fs::path dir;
  fs::path path;
};

TEST_F(OutputConcurrencyTest, LongLinesStayWholeAcrossRotations) {
  constexpr int kWriters = 8;
  constexpr int kLinesPerWriter = 40;
  Result<std::shared_ptr<FileLogger>> opened = NewFileLogger(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<FileLogger> logger = opened.value();

  std::atomic<int> failures{0};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the thread runs; the locals taken by reference
    // outlive the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int n = 0; n < kLinesPerWriter; ++n) {
        if (!logger->Log(MakeLine(w, n)).ok()) ++failures;
      }
      ++writersDone;
    });
  }

  // Rotate like logrotate does, and sometimes reopen with nothing moved.
  int rotations = 0;
  int reopenFailures = 0;
  while (writersDone.load() < kWriters) {
    // Rounds 0 and 1 move the file, round 2 only reopens, rounds 3 and 4 move again. The round
    // number in the name keeps a rename from replacing an earlier file and losing its lines.
    if (rotations % 3 != 2) {
      std::error_code ec;
      fs::rename(path, dir / ("result.log." + std::to_string(rotations)), ec);
    }
    if (!logger->Reopen().ok()) ++reopenFailures;
    ++rotations;
    std::this_thread::yield();
  }
  // Joining before Close means no line may be refused in this test, so failures must be 0.
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(logger->Close().ok());

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reopenFailures, 0);
  std::map<std::string, int> counts = LinesInDirectory();
  int whole = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kLinesPerWriter; ++n) {
      auto found = counts.find(MakeLine(w, n));
      ASSERT_NE(found, counts.end()) << "line w=" << w << " n=" << n << " lost or torn";
      EXPECT_EQ(found->second, 1) << "line w=" << w << " n=" << n;
      ++whole;
    }
  }
  // The lookups above prove that the 320 expected lines are there; equal sizes prove that nothing
  // else is, such as a fragment.
  EXPECT_EQ(counts.size(), static_cast<size_t>(whole)) << "torn or foreign lines in the files";
  // Depends on thread scheduling, so it is recorded and not checked.
  RecordProperty("rotations", rotations);
}

TEST_F(OutputConcurrencyTest, CloseWhileLoggingLosesOnlyRefusedLines) {
  constexpr int kWriters = 4;
  constexpr int kLinesPerWriter = 200;
  Result<std::shared_ptr<FileLogger>> opened = NewFileLogger(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<FileLogger> logger = opened.value();

  std::atomic<int> started{0};
  // Neighbouring elements of a vector<bool> can share a byte, so threads must not write to the
  // same one. Each writer has its own inner vector.
  std::vector<std::vector<bool>> accepted(kWriters, std::vector<bool>(kLinesPerWriter, false));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ++started;
      for (int n = 0; n < kLinesPerWriter; ++n) {
        Status status = logger->Log("w=" + std::to_string(w) + " n=" + std::to_string(n));
        accepted[w][n] = status.ok();
        if (!status.ok()) {
          EXPECT_EQ(status.message(), "write " + path.string() + ": file already closed");
        }
      }
    });
  }
  while (started.load() < kWriters) std::this_thread::yield();
  // May fall before, between or after the writers' lines, so the test fixes no number of accepted
  // lines.
  Status closed = logger->Close();
  // Comes before the check of closed: a fatal failure would return with threads still running, and
  // destroying those ends the process. It also makes accepted ready to read.
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(closed.ok()) << closed.message();

  std::map<std::string, int> counts = LinesInDirectory();
  size_t acceptedCount = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kLinesPerWriter; ++n) {
      std::string line = "w=" + std::to_string(w) + " n=" + std::to_string(n);
      auto found = counts.find(line);
      int times = found == counts.end() ? 0 : found->second;
      // Checks both ways: an accepted line is there exactly once, and a refused one left nothing
      // behind.
      EXPECT_EQ(times, accepted[w][n] ? 1 : 0) << line;
      if (accepted[w][n]) ++acceptedCount;
    }
  }
  EXPECT_EQ(counts.size(), acceptedCount);
}

}  // namespace
