// labels: unit;concurrency
// The diagnostic log's entry format, its verbs and the whole-entry promise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

// Captures log entries in a temporary file for the life of the fixture.
class LogCapture : public ::testing::Test {
 protected:
  // Sends the log to an unnamed temporary file. The null check must come first, because fileno
  // needs an open stream.
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    SetLogFdForTesting(fileno(file_));
  }
  void TearDown() override {
    // The log gives up the descriptor before fclose ends it; in the other order a later entry
    // could go to a closed or reused descriptor number.
    SetLogFdForTesting(-1);
    std::fclose(file_);
  }
  // Returns everything logged so far, reading from offset 0 on each call. pread leaves the
  // descriptor's own position alone, so reading does not shift where a later entry is written.
  std::string Captured() {
    std::fflush(file_);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // Ends at 0, the end of the file, and also at -1, so a read error yields the text gathered up
    // to then.
    while ((n = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }
  std::FILE* file_ = nullptr;
};

const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string StripPrefix(const std::string& entry) { return std::regex_replace(entry, kPrefix, ""); }

struct FormatCase {
  std::string format;
  std::vector<LogArg> args;
  std::string expected;
};

// Each row pairs a format with its arguments: a list under %v prints in brackets with spaces
// between items, and an empty one as []. A verb without an argument leaves a visible marker in the
// text, and a lone percent sign at the end stays as it is.
TEST(FormatMessage, VerbsInsertTheirValues) {
  const std::vector<std::string> three = {"127.0.0.1", "10.1.2.3", "::1"};
  const std::vector<std::string> none;
  const FormatCase cases[] = {
      {"Use file output: %s", {"/tmp/r.log"}, "Use file output: /tmp/r.log"},
      {"Initialize ticker interval %ds", {int64_t{60}}, "Initialize ticker interval 60s"},
      {"Reset ticker interval to %ds", {-5}, "Reset ticker interval to -5s"},
      {"Load local IP addresses: %v", {three}, "Load local IP addresses: [127.0.0.1 10.1.2.3 ::1]"},
      {"Load local IP addresses: %v", {none}, "Load local IP addresses: []"},
      {"Reload config error: %s", {Error("YAML error: line 2: bad")}, "Reload config error: YAML error: line 2: bad"},
      {"100%% sure %s", {"yes"}, "100% sure yes"},
      {"missing %s", {}, "missing %!s(MISSING)"},
      {"trailing %", {}, "trailing %"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMessage(c.format, c.args), c.expected) << c.format;
  }
}

// Logf adds a newline only where the text lacks one, so its first two calls give one line each.
// Logln("line\n") gives two, the second empty and without a prefix, so five calls make six lines.
TEST_F(LogCapture, EntryHasDatePrefixAndOneNewline) {
  Logf("Start Server");
  Logf("Start Mtr from %s to %s\n", "0.0.0.0", "198.18.0.9");
  Logln("Node name:", "");
  Logln("line\n");
  Logf("");
  std::istringstream lines(Captured());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Must be fatal: the checks below index up to got[5].
  ASSERT_EQ(got.size(), 6u);
  for (size_t i : {0u, 1u, 2u, 3u, 5u}) EXPECT_TRUE(std::regex_search(got[i], kPrefix)) << got[i];
  EXPECT_EQ(StripPrefix(got[0]), "Start Server");
  EXPECT_EQ(StripPrefix(got[1]), "Start Mtr from 0.0.0.0 to 198.18.0.9");
  EXPECT_EQ(StripPrefix(got[2]), "Node name: ");  // the trailing space stays
  EXPECT_EQ(StripPrefix(got[3]), "line");
  EXPECT_EQ(got[4], "");  // Logln always adds its own newline
  EXPECT_EQ(StripPrefix(got[5]), "");
}

// Each thread writes bodies of a single letter of its own, so a mixed entry shows up as a wrong
// length or a second letter within a line.
TEST_F(LogCapture, ConcurrentEntriesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Longer than a pipe's atomic write size, so only our own locking keeps it whole.
      std::string body(10000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) Logf("%s", body);
    });
  }
  // All writers must have finished before the file is read, or the count below could fall short.
  for (auto& thread : threads) thread.join();
  std::istringstream lines(Captured());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::string body = StripPrefix(line);
    ASSERT_EQ(body.size(), 10000u);
    // The size check above guarantees that body[0] exists.
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  // 8 threads of 200 entries make 1600 lines; fewer would mean that whole entries were lost, which
  // the per-line checks cannot notice.
  EXPECT_EQ(count, kThreads * kEntries);
}

}  // namespace
