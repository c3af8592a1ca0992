// labels: root
// The result file on a real full filesystem: a small tmpfs mounted in a
// mount namespace of this test process, so the host sees nothing of it.
// What the sink does with a line that does not fit, and what the daemon's
// write path logs about lines it loses.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "output/logger.h"
#include "server/mtr_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Log messages in `file` so far, without their date prefix.
std::vector<std::string> LoggedMessages(std::FILE* file) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (ssize_t n; (n = ::pread(fileno(file), buffer, sizeof buffer, offset)) > 0; offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  constexpr size_t kPrefixLength = std::string_view("YYYY/MM/DD HH:MM:SS ").size();
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.size() >= kPrefixLength ? line.substr(kPrefixLength) : line);
  }
  return messages;
}

// Writes zeros to `path` until the filesystem refuses more.
void FillUp(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    auto made = TempDir::Make("full");
    ASSERT_TRUE(made.ok()) << made.error().message();
    temp = std::move(made.value());
    dir = temp->path();
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    mounted = true;
    path = dir / "result.log";
  }
  // The mount goes before the directory (temp) can.
  void TearDown() override {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }

  std::unique_ptr<TempDir> temp;
  fs::path dir;
  fs::path path;
  bool mounted = false;
};

TEST_F(FullDiskTest, LineCutShortByFullDiskIsTakenBackOut) {
  Result<std::shared_ptr<FileLogger>> opened = NewFileLogger(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  FileLogger& logger = *opened.value();
  ASSERT_TRUE(logger.Log("first line").ok());
  // The result file's first page still has room, so the next long line is
  // partly written before the filesystem runs out.
  FillUp(dir / "ballast");

  Status logged = logger.Log(std::string(8 * 1024, 'x'));
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.message(), "write " + path.string() + ": no space left on device");
  EXPECT_EQ(ReadFile(path), "first line\n");

  fs::remove(dir / "ballast");
  Status next = logger.Log("next line");
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(ReadFile(path), "first line\nnext line\n");
}

// Lines that cannot be written are dropped, and the log shows it once as
// the failures begin and once as writing recovers, with the count lost.
TEST_F(FullDiskTest, WriteFailuresLoggedOnceAsTheyBeginAndOnceAsTheyEnd) {
  Result<std::shared_ptr<FileLogger>> opened = NewFileLogger(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<MtrServer> server = NewMtrServer(std::make_shared<Config>("unused.yaml"), opened.value(), true);
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  SetLogFdForTesting(fileno(log));
  // Long enough to need a page the full filesystem no longer has.
  const std::string longLine(8 * 1024, 'x');

  server->processOutput("line 1");
  FillUp(dir / "ballast");
  for (int i = 0; i < 3; ++i) server->processOutput(longLine);
  fs::remove(dir / "ballast");
  server->processOutput("line 2");
  server->processOutput("line 3");
  // A second spell starts its own count.
  FillUp(dir / "ballast");
  server->processOutput(longLine);
  fs::remove(dir / "ballast");
  server->processOutput("line 4");

  SetLogFdForTesting(-1);
  const std::string error = "Write result error: write " + path.string() + ": no space left on device";
  EXPECT_EQ(LoggedMessages(log), (std::vector<std::string>{error, "Write result resumed: 3 lines lost", error,
                                                           "Write result resumed: 1 lines lost"}));
  EXPECT_EQ(ReadFile(path), "line 1\nline 2\nline 3\nline 4\n");
  std::fclose(log);
}

}  // namespace
