// labels: root
// The result file on a real full filesystem: a small tmpfs mounted in a
// mount namespace of this test process, so the host sees nothing of it.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "output/output.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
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
    std::string pattern = (fs::temp_directory_path() / "hopvane-full-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    mounted = true;
    path = dir / "result.log";
  }
  void TearDown() override {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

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

}  // namespace
