// The result sinks on real files: line ends, rotation, reopen failures, the
// closed state, rollback of a cut-short line, and the diagnostic-log sink.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "output/logger.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the raw bytes, so carriage returns and NULs compare exactly. A missing file comes back as
// "", just like an empty one; tests that care about the difference also call fs::exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected one
// fails a comparison too. If stat fails, the zeroed struct yields 0 besides the recorded failure.
mode_t PermissionBits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The descriptor number through which this process has `path` open, or -1.
int DescriptorOf(const fs::path& path) {
  // Each entry is a symlink named after the descriptor number, pointing at the open file. Links
  // that cannot be read are skipped through the error code instead of throwing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::Make("output");
    ASSERT_TRUE(made.ok()) << made.error().message();
    temp = std::move(made.value());
    // The links under /proc/self/fd hold resolved paths, so a symlink in the temporary directory's
    // own path would make DescriptorOf miss the file.
    dir = fs::canonical(temp->path());
    path = dir / "result.log";
  }

  // Returns null after recording a failure, because a gtest ASSERT cannot leave a function that
  // returns a value. Callers therefore assert the pointer before they use it.
  std::shared_ptr<FileLogger> Open() {
    Result<std::shared_ptr<FileLogger>> logger = NewFileLogger(path.string());
    EXPECT_TRUE(logger.ok()) << logger.error().message();
    return logger.ok() ? logger.value() : nullptr;
  }

  void ExpectLog(FileLogger& logger, std::string_view line) {
    Status status = logger.Log(line);
    EXPECT_TRUE(status.ok()) << status.message();
  }

  std::unique_ptr<TempDir> temp;
  fs::path dir;
  // Where Open() puts the log; a test may point it elsewhere before calling Open().
  fs::path path;
};

TEST_F(OutputTest, LineEnds) {
  struct Case {
    std::string line;
    std::string written;
  };
  // A newline is added unless the last byte already is one; nothing else is changed or trimmed.
  // The NUL case passes its lengths, 3 + 1 + 4 = 8 and 9 with the newline, since a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"", "\n"},
      {"{\"Hops\":[]}", "{\"Hops\":[]}\n"},
      {"ends in newline\n", "ends in newline\n"},
      {"\n", "\n"},
      {"carriage return\r", "carriage return\r\n"},
      {"crlf\r\n", "crlf\r\n"},
      {"inner\nnewline", "inner\nnewline\n"},
      {"double\n\n", "double\n\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
  };
  auto logger = Open();
  ASSERT_TRUE(logger);
  std::string expected;
  for (const Case& c : cases) {
    // Comparing only what this call appended pins a failure to its case; the comparison after the
    // loop shows that earlier bytes stayed as they were.
    size_t before = ReadFile(path).size();
    ExpectLog(*logger, c.line);
    EXPECT_EQ(ReadFile(path).substr(before), c.written) << "line " << c.line;
    expected += c.written;
  }
  EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(OutputTest, NewFileLoggerAppendsToWhatIsThere) {
  // The temporary stream is flushed and closed at the end of this statement, before the logger
  // opens the file.
  std::ofstream(path) << "kept\n";
  auto logger = Open();
  ASSERT_TRUE(logger);
  ExpectLog(*logger, "added");
  EXPECT_EQ(ReadFile(path), "kept\nadded\n");
}

TEST_F(OutputTest, NewFileLoggerCreatesWithMode644LessUmask) {
  // The umask belongs to the whole process, so both files are created first and the old mask is
  // put back before an ASSERT can leave the test. Mask 022 leaves 0644 as it is; 027 also takes
  // the group's write bit and all of the others' bits, giving 0640.
  mode_t saved = ::umask(022);
  auto logger = Open();
  ::umask(027);
  fs::path other = dir / "other.log";
  Result<std::shared_ptr<FileLogger>> masked = NewFileLogger(other.string());
  ::umask(saved);
  ASSERT_TRUE(logger);
  ASSERT_TRUE(masked.ok());
  EXPECT_EQ(PermissionBits(path), 0644u);
  EXPECT_EQ(PermissionBits(other), 0640u);
}

TEST_F(OutputTest, NewFileLoggerReportsOpenError) {
  fs::path missing = dir / "no-such-dir" / "result.log";
  Result<std::shared_ptr<FileLogger>> logger = NewFileLogger(missing.string());
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.error().message(), "open " + missing.string() + ": no such file or directory");

  // An existing path can fail as well: a directory cannot be opened for writing.
  Result<std::shared_ptr<FileLogger>> onDirectory = NewFileLogger(dir.string());
  ASSERT_FALSE(onDirectory.ok());
  EXPECT_EQ(onDirectory.error().message(), "open " + dir.string() + ": is a directory");
}

TEST_F(OutputTest, ReopenAfterRenameWritesToNewFile) {
  auto logger = Open();
  ASSERT_TRUE(logger);
  ExpectLog(*logger, "first");
  fs::path rotated = dir / "result.log.1";
  // A rename moves the name, not the open file, so the logger's descriptor follows the file to its
  // rotated name.
  fs::rename(path, rotated);
  ExpectLog(*logger, "second");  // still the old file until the reopen

  // Reopen has to create the file anew, so the mask is fixed here for the mode check below.
  mode_t saved = ::umask(022);
  Status reopened = logger->Reopen();
  ::umask(saved);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  ExpectLog(*logger, "third");

  EXPECT_EQ(ReadFile(rotated), "first\nsecond\n");
  EXPECT_EQ(ReadFile(path), "third\n");
  EXPECT_EQ(PermissionBits(path), 0644u);
}

TEST_F(OutputTest, FailedReopenKeepsWritingToOldFile) {
  fs::path logDir = dir / "logs";
  fs::create_directory(logDir);
  path = logDir / "result.log";
  auto logger = Open();
  ASSERT_TRUE(logger);
  ExpectLog(*logger, "before");

  // Root may create files in any directory, so take the directory away.
  fs::path movedAway = dir / "moved.log";
  // The log moves out first because fs::remove refuses a directory that is not empty. The logger's
  // handle stays valid, and the moved file shows what it writes later.
  fs::rename(path, movedAway);
  fs::remove(logDir);
  Status reopened = logger->Reopen();
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.message(), "open " + path.string() + ": no such file or directory");

  ExpectLog(*logger, "after");
  EXPECT_EQ(ReadFile(movedAway), "before\nafter\n");
  // A reopen must not recreate a missing directory.
  EXPECT_FALSE(fs::exists(logDir));
}

TEST_F(OutputTest, ReopenWithNothingChangedLosesAndDoublesNothing) {
  auto logger = Open();
  ASSERT_TRUE(logger);
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    std::string line = "line " + std::to_string(i);
    ExpectLog(*logger, line);
    expected += line + "\n";
    // Line i is followed by i reopens, from none up to four in a row, 10 in total. Truncating on
    // reopen would lose earlier lines, and keeping old handles would leave 11 open instead of 1.
    for (int j = 0; j < i; ++j) ASSERT_TRUE(logger->Reopen().ok());
  }
  EXPECT_EQ(ReadFile(path), expected);
  // Each reopen closes the handle it replaces.
  int handles = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) ++handles;
  }
  EXPECT_EQ(handles, 1);
}

TEST_F(OutputTest, LogAfterCloseFailsAndWritesNothing) {
  auto logger = Open();
  ASSERT_TRUE(logger);
  ExpectLog(*logger, "before close");
  // Has to be looked up while the file is open; after Close no link leads to the number.
  int staleNumber = DescriptorOf(path);
  ASSERT_GE(staleNumber, 0);

  Status closed = logger->Close();
  ASSERT_TRUE(closed.ok()) << closed.message();
  EXPECT_EQ(DescriptorOf(path), -1);

  // Put another file at the number the logger used to hold.
  fs::path bystander = dir / "bystander";
  int other = ::open(bystander.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // open returns the lowest free number, which may be below the stale one. Then dup2 puts the
  // bystander at the stale number and the spare descriptor is closed.
  if (other != staleNumber) {
    ASSERT_EQ(::dup2(other, staleNumber), staleNumber);
    ::close(other);
  }

  // Had the logger kept using its old number, this text would end up in the bystander file.
  Status logged = logger->Log("after close");
  EXPECT_FALSE(logged.ok());
  EXPECT_EQ(logged.message(), "write " + path.string() + ": file already closed");
  Status closedAgain = logger->Close();
  EXPECT_FALSE(closedAgain.ok());
  EXPECT_EQ(closedAgain.message(), "close " + path.string() + ": file already closed");

  EXPECT_EQ(ReadFile(path), "before close\n");
  EXPECT_EQ(ReadFile(bystander), "");
  ::close(staleNumber);
}

TEST_F(OutputTest, ReopenAfterCloseResumes) {
  auto logger = Open();
  ASSERT_TRUE(logger);
  ExpectLog(*logger, "one");
  ASSERT_TRUE(logger->Close().ok());
  // The refused line is dropped, not kept for later: the final content has "one" and "two" only.
  EXPECT_FALSE(logger->Log("lost").ok());
  Status reopened = logger->Reopen();
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  ExpectLog(*logger, "two");
  EXPECT_TRUE(logger->Close().ok());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST_F(OutputTest, LoggerWithoutHandle) {
  // A logger that never had a descriptor reports "invalid argument", unlike a closed one, which
  // reports "file already closed". Constructing it does not create the file either.
  FileLogger logger(path.string(), UniqueFd());
  Status logged = logger.Log("x");
  EXPECT_FALSE(logged.ok());
  EXPECT_EQ(logged.message(), "invalid argument");
  Status closed = logger.Close();
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(closed.message(), "invalid argument");
  EXPECT_FALSE(fs::exists(path));
}

// Limits the size of files this process writes, as a full disk would, and
// turns the limit's signal into the EFBIG error.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft one
  // again without privileges. SIGXFSZ is ignored first, since its default action would kill the
  // test process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit is lifted before the signal handler returns, so the default action is never in force
  // under the lowered limit. The limit covers every file the process writes, so tests keep this
  // object in a narrow scope.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(OutputTest, LineCutShortIsTakenBackOut) {
  auto logger = Open();
  ASSERT_TRUE(logger);
  const std::string first = "first line";
  ExpectLog(*logger, first);
  const std::string longLine(4096, 'x');
  {
    FileSizeLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    Status logged = logger->Log(longLine);  // 1013 bytes go out, then EFBIG
    EXPECT_FALSE(logged.ok());
    EXPECT_EQ(logged.message(), "write " + path.string() + ": file too large");
    // Checked before the next Log call: the failed call itself must cut the file back from 1024 to
    // 11 bytes.
    EXPECT_EQ(ReadFile(path), first + "\n");
  }
  ExpectLog(*logger, "next line");
  EXPECT_EQ(ReadFile(path), first + "\nnext line\n");
}

TEST_F(OutputTest, LineThatCannotStartLeavesFileAlone) {
  auto logger = Open();
  ASSERT_TRUE(logger);
  ExpectLog(*logger, "0123456789");
  {
    // The ten digits and their newline fill all 11 bytes, so the write fails without a partial
    // line to take back.
    FileSizeLimit limit(11);  // exactly full
    ASSERT_TRUE(limit.ok());
    Status logged = logger->Log("more");
    EXPECT_FALSE(logged.ok());
    EXPECT_EQ(ReadFile(path), "0123456789\n");
  }
  ExpectLog(*logger, "more");
  EXPECT_EQ(ReadFile(path), "0123456789\nmore\n");
}

// Points the diagnostic log at a file in the temporary directory, so that what the stdout logger
// sends there can be read back and split into entries.
class StdoutLoggerTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    logFd = UniqueFd(::open((dir / "diagnostic.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFd.valid());
    SetLogFdForTesting(logFd.get());
  }
  void TearDown() override {
    // The log holds a bare descriptor number, so it is replaced here, before logFd goes away with
    // the fixture.
    SetLogFdForTesting(-1);
    OutputTest::TearDown();
  }

  // The diagnostic log's messages. Each entry must start with the date
  // prefix; an entry ends where a line starting with the next prefix begins.
  std::vector<std::string> Messages() {
    std::string content = ReadFile(dir / "diagnostic.log");
    std::vector<size_t> starts;
    for (size_t at = 0; at < content.size(); at = content.find('\n', at) + 1) {
      // A line without the prefix belongs to the entry before it, which is how a message with
      // inner or doubled newlines stays whole.
      if (IsDatePrefix(std::string_view(content).substr(at))) starts.push_back(at);
      // Without this break, npos + 1 would wrap to 0 and the scan would start over forever.
      if (content.find('\n', at) == std::string::npos) break;
    }
    EXPECT_TRUE(content.empty() || (!starts.empty() && starts.front() == 0)) << content;
    std::vector<std::string> messages;
    for (size_t i = 0; i < starts.size(); ++i) {
      // An empty message logged at offset 0 runs from 20 to 21, leaving just "\n".
      size_t from = starts[i] + kPrefixSize;
      size_t to = i + 1 < starts.size() ? starts[i + 1] : content.size();
      messages.push_back(content.substr(from, to - from));
    }
    return messages;
  }

  // "YYYY/MM/DD HH:MM:SS "
  static constexpr size_t kPrefixSize = 20;
  // Checks the shape only: 'd' stands for a digit and other characters must match exactly, so an
  // impossible date such as 9999/99/99 passes too.
  static bool IsDatePrefix(std::string_view text) {
    static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (text.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool fits = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kShape[i];
      if (!fits) return false;
    }
    return true;
  }

  UniqueFd logFd;
};

// Unlike the file logger, this sink adds a newline even to a line that ends in one, so "ends in
// newline\n" comes back with two.
TEST_F(StdoutLoggerTest, EachLineIsOneEntryWithItsOwnNewline) {
  auto logger = NewStdoutLogger();
  EXPECT_TRUE(logger->Log("{\"Hops\":[]}").ok());
  EXPECT_TRUE(logger->Log("").ok());
  EXPECT_TRUE(logger->Log("ends in newline\n").ok());
  EXPECT_TRUE(logger->Log("carriage return\r").ok());
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"{\"Hops\":[]}\n", "\n", "ends in newline\n\n", "carriage return\r\n"}));
}

// There is no closed state here: a second Close succeeds and a later Log still writes, where the
// file logger would refuse both.
TEST_F(StdoutLoggerTest, ReopenAndCloseChangeNothing) {
  auto logger = NewStdoutLogger();
  EXPECT_TRUE(logger->Reopen().ok());
  EXPECT_TRUE(logger->Close().ok());
  EXPECT_TRUE(logger->Close().ok());
  EXPECT_TRUE(logger->Log("still written").ok());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"still written\n"}));
}

}  // namespace
