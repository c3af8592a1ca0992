// The hopvane-report binary on result files: plain, gzip-compressed and
// rotated files together, standard input, lines that are not reports, the
// exit statuses and messages, the command line, and outside text that must
// not become markup in the page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "report/line_reader.h"
#include "report/report_time.h"
#include "run/result_line.h"
#include "support/daemon_under_test.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_count.h"

namespace {

namespace fs = std::filesystem;

// Runs the report binary on result files written to a fresh temporary directory and checks its
// exit status, its messages and the text of the page. ReportLine and Lines make result lines
// through MarshalMtrResult, the fixture stores them plain or gzip-compressed, and Run or Shell
// starts the binary on them. ReportsPerPath then reads the report counts back out of the page,
// which shows how lines from several files were merged into paths. Two tests also call ReadLines
// in this process, because they need limits of their own.
std::string ReportLine(const std::string& timestamp, const std::string& targetNode, const std::string& dest,
                       const std::string& op = "lab") {
  MtrResult report;
  report.NodeName = "near";
  report.TargetNode = targetNode;
  report.Operator = op;
  report.Timestamp = timestamp;
  report.SrcAddress = "192.0.2.1";
  report.DestAddress = dest;
  // Two hops: a router at TTL 1 and the destination at TTL 2, each TTL taken from the number of
  // hops already stored. The last host equals DestAddress, so the path counts as reaching its
  // destination unless a test edits the line.
  for (const std::string& host : {std::string("192.0.2.254"), dest}) {
    IcmpHop hop{.Success = true,
                .Address = host,
                .Host = host,
                .TTL = static_cast<int64_t>(report.Hops.size() + 1),
                .Snt = 5,
                .LastTime = 1000000,
                .AvgTime = 1000000,
                .BestTime = 900000,
                .WrstTime = 1100000};
    report.Hops.push_back(hop);
  }
  return MarshalMtrResult(report).value();
}

// `count` reports of one path, a minute apart from `start`.
std::string Lines(const std::string& start, int count, const std::string& target = "far",
                  const std::string& dest = "198.51.100.7") {
  std::string text;
  for (int i = 0; i < count; ++i) {
    // Each stamp is worked out from the start plus 60 seconds per report, so 30 reports from
    // 23:00:00 end at 23:29:00. The start is dereferenced unchecked and must be a valid time.
    text += ReportLine(FormatWallTime(*ParseWallTime(start) + 60 * i), target, dest) + "\n";
  }
  return text;
}

class ReportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Make();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use dir_ without
    // checking it.
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = std::move(dir.value());
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  std::string Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before its path is handed to the binary. Binary mode keeps the CRLF and NUL bytes as
    // given.
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  // gzip as logrotate's compress leaves it.
  std::string WriteGzip(const std::string& name, const std::string& text) const {
    gzFile file = gzopen(Path(name).c_str(), "wb");
    EXPECT_NE(file, nullptr);
    // gzwrite returns the count of uncompressed bytes it took, hence the comparison with the
    // text's size and not the file's.
    EXPECT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    // Closing writes the remaining data and the gzip trailer; before that the file would read as
    // one cut short.
    gzclose(file);
    return Path(name);
  }

  SubprocessResult Run(const std::vector<std::string>& args) const {
    SubprocessOptions options;
    options.argv = {HOPVANE_REPORT_BINARY};
    // The arguments go to the binary as they are, with no shell between, so names and times with
    // spaces need no quoting.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto result = RunSubprocess(options);
    EXPECT_TRUE(result.ok()) << result.error().message();
    // A run that could not be carried out has already failed the test; the empty result lets the
    // caller's remaining checks run without touching a missing value.
    return result.ok() ? result.value() : SubprocessResult{};
  }

  // Runs a shell command line with $R set to the binary.
  SubprocessResult Shell(const std::string& command) const {
    // For the tests that need a pipe or a redirection, which Run cannot express. The binary's path
    // is joined into the command at compile time.
    SubprocessOptions options;
    options.argv = {"sh", "-c", "R=" HOPVANE_REPORT_BINARY "; " + command};
    auto result = RunSubprocess(options);
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result.ok() ? result.value() : SubprocessResult{};
  }

  std::unique_ptr<TempDir> dir_;
};

// The overview's "Reports" figure of each path, in the page's order.
std::vector<int> ReportsPerPath(const std::string& page) {
  std::vector<int> counts;
  // Matches a row's last cell, since the closing </tr> must follow it directly, and takes the
  // number from data-v. The `re` delimiter is needed because the pattern itself contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  static const std::regex kRowEnd(R"re(data-v="(\d+)">\d+</td></tr>)re");
  for (std::sregex_iterator it(page.begin(), page.end(), kRowEnd), end; it != end; ++it) {
    counts.push_back(std::stoi((*it)[1]));
  }
  return counts;
}

TEST_F(ReportFilesTest, RotatedPlainAndCompressedFilesMakeOnePage) {
  // logrotate's set: result.log.2.gz (oldest), result.log.1, result.log.
  const std::string oldest = WriteGzip("result.log.2.gz", Lines("2026-12-13 23:00:00", 30));
  const std::string older = Write("result.log.1", Lines("2026-12-14 23:00:00", 20));
  const std::string current =
      Write("result.log", Lines("2026-12-15 09:00:00", 10) + Lines("2026-12-15 09:00:00", 5, "other", "203.0.113.5"));
  // The files are given newest first, so the right window and counts cannot come from reading them
  // in the order of time.
  SubprocessResult run = Run({"-o", Path("page.html"), current, older, oldest});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  EXPECT_EQ(run.stdoutText, "");
  EXPECT_EQ(run.stderrText, "");
  const std::string page = ReadTextFile(Path("page.html"));
  EXPECT_EQ(Count(page, "<section class=\"path\""), 2u);
  // The first path gathers 30 + 20 + 10 reports from three files; the second has the 5 that stand
  // in the current file alone.
  EXPECT_EQ(ReportsPerPath(page), (std::vector<int>{60, 5}));
  // The window runs from the first report of the oldest file to the tenth of the current one, nine
  // minutes after 09:00:00.
  EXPECT_NE(page.find("2026-12-13 23:00:00 \u2013 2026-12-15 09:09:00"), std::string::npos) << "window of all files";
  EXPECT_FALSE(fs::exists(Path("page.html.tmp")));
}

// A directory of result files (the files of several nodes gathered in one
// place) reads as its regular files; a link planted in it is passed over.
TEST_F(ReportFilesTest, DirectoryReadsAsTheFilesInIt) {
  fs::create_directory(Path("fleet"));
  Write("fleet/n1.log", Lines("2026-12-15 09:00:00", 3));
  WriteGzip("fleet/n2.log.1.gz", Lines("2026-12-15 09:00:00", 4, "other", "203.0.113.5"));
  // If this link were followed, the read would never end, so the test finishing is itself part of
  // the check.
  fs::create_symlink("/dev/zero", Path("fleet/zero.log"));
  // A subdirectory is passed over as well, and the empty standard error below shows that neither
  // it nor the link is reported.
  fs::create_directory(Path("fleet/sub"));
  SubprocessResult run = Run({"-o", Path("page.html"), Path("fleet")});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  EXPECT_EQ(run.stderrText, "");
  const std::string page = ReadTextFile(Path("page.html"));
  EXPECT_EQ(Count(page, "<section class=\"path\""), 2u);
  EXPECT_NE(page.find("<section id=\"links\">"), std::string::npos);
  // A directory with nothing to read is no error in itself; the run fails because no report came
  // out of it, with the same message as an empty file.
  fs::create_directory(Path("empty"));
  SubprocessResult empty = Run({"-o", Path("page2.html"), Path("empty")});
  EXPECT_TRUE(empty.ExitedWith(2)) << empty.Describe();
  EXPECT_NE(empty.stderrText.find("no reports read"), std::string::npos) << empty.stderrText;
}

TEST_F(ReportFilesTest, StandardInputPlainOrCompressedAndPageOnStandardOutput) {
  const std::string plain = Write("result.log", Lines("2026-12-15 09:00:00", 4));
  WriteGzip("result.log.1.gz", Lines("2026-12-15 08:00:00", 3));
  // Standard input as a redirected file, as a pipe, and mixed with a named file. It has no name
  // ending in .gz to go by, so compression has to be recognised from the bytes.
  for (const std::string& command : {"$R - < " + plain, "cat " + Path("result.log.1.gz") + " | $R -",
                                     "$R " + plain + " - < " + Path("result.log.1.gz")}) {
    SubprocessResult run = Shell(command);
    ASSERT_TRUE(run.ExitedWith(0)) << command << ": " << run.Describe() << run.stderrText;
    // rfind with position 0 can match at the very start and nowhere else, so this says that the
    // page begins with the doctype and no message precedes it.
    EXPECT_EQ(run.stdoutText.rfind("<!DOCTYPE html>", 0), 0u) << command;
    EXPECT_EQ(Count(run.stdoutText, "<section class=\"path\""), 1u) << command;
  }
  // Four reports from the named file and three from standard input fall into one path, because
  // their source, target and destination agree.
  EXPECT_EQ(ReportsPerPath(Shell("$R " + plain + " - < " + Path("result.log.1.gz")).stdoutText), (std::vector<int>{7}));
}

TEST_F(ReportFilesTest, LinesThatAreNotReportsAreSkippedAndCounted) {
  const std::string good = Lines("2026-12-15 09:00:00", 3);
  // 80 bytes end inside the JSON object, as a line still being written would.
  const std::string cut = ReportLine("2026-12-15 09:05:00", "far", "198.51.100.7").substr(0, 80);
  // CRLF line ends (a copy through another system) still read.
  std::string crlf = Lines("2026-12-15 09:10:00", 1);
  // Puts the carriage return before the final newline, not after it.
  crlf.insert(crlf.size() - 1, "\r");
  const std::string path =
      Write("result.log", good + "garbage\n{\"level\":\"info\"}\n" + crlf + "[1,2]\n" + cut);  // cut: no newline
  SubprocessResult run = Run({path});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  // The numbers count every line of the file, good ones included: three reports, then 4 and 5 bad,
  // 6 the CRLF report, 7 bad, and 8 the cut line without a newline. Each bad line has its own
  // reason, so the order of the checks shows too.
  EXPECT_EQ(run.stderrText, "hopvane-report: " + path +
                                ":4: not a report (not JSON)\n"
                                "hopvane-report: " +
                                path +
                                ":5: not a report (no Timestamp)\n"
                                "hopvane-report: " +
                                path +
                                ":7: not a report (not a JSON object)\n"
                                "hopvane-report: " +
                                path +
                                ":8: not a report (not JSON)\n"
                                "hopvane-report: skipped 4 lines that are not reports\n");
  // The three good lines and the CRLF one.
  EXPECT_EQ(ReportsPerPath(run.stdoutText), (std::vector<int>{4}));
}

TEST_F(ReportFilesTest, ManyBadLinesAreNamedOnlyAtFirst) {
  std::string text = Lines("2026-12-15 09:00:00", 1);
  for (int i = 0; i < 1000; ++i) text += "noise " + std::to_string(i) + "\n";
  SubprocessResult run = Run({Write("result.log", text)});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe();
  // Of 1000 bad lines five are named, and the summary still gives the full count. The summary says
  // "not reports", so it does not add to this figure.
  EXPECT_EQ(Count(run.stderrText, "not a report"), 5u);
  EXPECT_NE(run.stderrText.find("hopvane-report: skipped 1000 lines that are not reports\n"), std::string::npos);
}

TEST_F(ReportFilesTest, FailuresExitWithStatusTwoAndWriteNoPage) {
  const std::string good = Write("result.log", Lines("2026-12-15 09:00:00", 3));
  const std::string noise = Write("noise.log", "garbage\n{}\n");
  const std::string empty = Write("empty.log", "");
  // A compressed file cut short, as a copy interrupted half way leaves it.
  const std::string whole = WriteGzip("whole.gz", Lines("2026-12-14 09:00:00", 200));
  const std::string bytes = ReadTextFile(whole);
  const std::string cut = Write("cut.gz", bytes.substr(0, bytes.size() / 2));
  // The first 10 bytes are the gzip header, kept so that the file is still taken for gzip; the
  // data after it is what fails to unpack.
  const std::string corrupt = Write("corrupt.gz", bytes.substr(0, 10) + std::string(64, 'x'));
  fs::create_directory(Path("dir"));
  // Names that others can plant beside the rotated files: none of them is
  // read (each would be read without end, or hang the open).
  fs::create_symlink("/dev/zero", Path("result.log.1"));
  // The target of this link is a readable result file, so a refusal here is due to the link and
  // not to what it points at.
  fs::create_symlink(good, Path("result.log.2"));
  // Opening a FIFO for reading blocks until a writer comes, and none does here; a plain open would
  // hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // A gzip bomb: 64 MiB of zeros without a line end, some 65 KiB packed.
  {
    gzFile bomb = gzopen(Path("bomb.gz").c_str(), "wb9");
    ASSERT_NE(bomb, nullptr);
    const std::string zeros(1 << 20, '\0');
    // 64 writes of 1 MiB each. Packed to some 65 KiB they unpack to about 1000 times their size,
    // twice the limit of 500 named in the expected message.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(gzwrite(bomb, zeros.data(), static_cast<unsigned>(zeros.size())), 1 << 20);
    gzclose(bomb);
  }
  // The expected text is the end of standard error, so earlier lines may come before it. Most rows
  // name a good file first: a later input that fails must stop the page although there are reports
  // to draw.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string stderrEnd;
  } cases[] = {
      {"MissingFile",
       {good, Path("nope.log")},
       "hopvane-report: open " + Path("nope.log") + ": no such file or directory\n"},
      // A directory reads as the files in it (DirectoryReadsAsTheFilesInIt):
      // one with none has no report.
      {"EmptyDirectory", {Path("dir")}, "hopvane-report: no reports read\n"},
      {"CompressedCutShort", {good, cut}, "hopvane-report: read " + cut + ": unexpected end of file\n"},
      {"CompressedCorrupt", {good, corrupt}, "hopvane-report: read " + corrupt + ": "},
      {"RotatedNameLinkedToDevZero",
       {good, Path("result.log.1")},
       "hopvane-report: open " + Path("result.log.1") + ": is a symbolic link\n"},
      {"LinkToAResultFile",
       {good, Path("result.log.2")},
       "hopvane-report: open " + Path("result.log.2") + ": is a symbolic link\n"},
      {"DevZero", {good, "/dev/zero"}, "hopvane-report: open /dev/zero: not a regular file\n"},
      {"Fifo", {good, Path("fifo")}, "hopvane-report: open " + Path("fifo") + ": not a regular file\n"},
      {"GzipBomb",
       {good, Path("bomb.gz")},
       "hopvane-report: read " + Path("bomb.gz") + ": unpacks to more than 500 times its size\n"},
      {"OnlyNoise", {noise}, "hopvane-report: skipped 2 lines that are not reports\nhopvane-report: no reports read\n"},
      {"EmptyFile", {empty}, "hopvane-report: no reports read\n"},
      {"NothingSelected",
       {"-target", "elsewhere", good},
       "hopvane-report: none of the 3 reports is selected by -target, -since and -until\n"},
      {"WindowBeforeAllReports",
       {"-until", "2026-12-15 08:59:59", good},
       "hopvane-report: none of the 3 reports is selected by -target, -since and -until\n"},
      {"OutputInMissingDirectory",
       {"-o", Path("no/such/dir/page.html"), good},
       "hopvane-report: open " + Path("no/such/dir/page.html.tmp.XXXXXX") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-o", Path("page.html")};
    // A row with its own -o replaces the default output instead of giving the option twice.
    if (c.args[0] == "-o") args.clear();
    args.insert(args.end(), c.args.begin(), c.args.end());
    SubprocessResult run = Run(args);
    EXPECT_TRUE(run.ExitedWith(2)) << c.name << ": " << run.Describe();
    // The reason after the file name is the decompressor's own wording, so this row checks that
    // the known part occurs and leaves the rest open.
    if (std::string(c.name) == "CompressedCorrupt") {
      EXPECT_NE(run.stderrText.find(c.stderrEnd), std::string::npos) << c.name << ": " << run.stderrText;
    } else {
      EXPECT_TRUE(run.stderrText.ends_with(c.stderrEnd)) << c.name << ": " << run.stderrText;
    }
    // The rows share one directory, so a page left by one of them would make the later rows fail
    // too.
    EXPECT_FALSE(fs::exists(Path("page.html"))) << c.name;
  }
}

TEST_F(ReportFilesTest, OverlongLinesAreSkippedWithTheirReason) {
  // 3 MiB without a line end, across many of the reader's chunks; then
  // reports again; then an endless-looking last line (cut by a rotation).
  const std::string overlong(3 << 20, 'x');
  const std::string path =
      Write("result.log", Lines("2026-12-15 09:00:00", 2) + overlong + "\n" + Lines("2026-12-15 09:02:00", 3) +
                              "{\"Timestamp\":\"" + std::string(2 << 20, ' '));
  SubprocessResult run = Run({path});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  EXPECT_EQ(run.stderrText, "hopvane-report: " + path + ":3: not a report (longer than 1048576 bytes)\n" +
                                "hopvane-report: " + path + ":7: not a report (longer than 1048576 bytes)\n" +
                                "hopvane-report: skipped 2 lines that are not reports\n");
  // Two reports before the overlong line and three after it, so reading picks up again at the next
  // line.
  EXPECT_EQ(ReportsPerPath(run.stdoutText), (std::vector<int>{5}));
}

TEST_F(ReportFilesTest, LineLimitHoldsAtItsEdge) {
  // With a limit of 4, "abcd" passes and "abcde" does not. The others cover a stripped carriage
  // return, an empty line, a short line straight after an overlong one, and an overlong last line
  // with no newline.
  const std::string path = Write("lines", "abcd\nabcde\nab\r\n\nabcdefghij\nxyz\nabcdefgh");
  std::vector<std::string> seen;
  ReadLimits limits;
  limits.maxLineBytes = 4;
  // Both callbacks append to the same list, so the comparison below also checks that each overlong
  // line is announced once, at its place among the others.
  Status read = ReadLines(
      path, [&](std::string_view line) { seen.emplace_back(line); }, [&] { seen.emplace_back("<too long>"); }, limits);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"abcd", "<too long>", "ab", "", "<too long>", "xyz", "<too long>"}));
}

// Standard input has no size to measure the unpacked bytes by when it is a
// pipe; then a fixed amount bounds it. Redirected from a file, the file's
// size does.
TEST_F(ReportFilesTest, CompressedStandardInputIsBoundedToo) {
  // 4 MiB of zeros pack into a few KiB: the whole fits a pipe's buffer.
  const std::string bomb = WriteGzip("bomb.gz", std::string(4 << 20, '\0'));
  const std::string packed = ReadTextFile(bomb);
  // A Linux pipe holds 64 KiB by default. The write below comes before anything reads, so a larger
  // amount would block for good.
  ASSERT_LT(packed.size(), 60000u);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  ASSERT_EQ(::write(writeEnd.get(), packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
  // With the last write end closed the reader gets an end of file; left open, a reader that wanted
  // more would wait forever.
  writeEnd.reset();
  Status read = Status::Ok();
  {
    // Standard input is the pipe while ReadLines runs, and ours again after.
    UniqueFd savedStdin(::dup(STDIN_FILENO));
    ASSERT_TRUE(savedStdin.valid());
    ASSERT_EQ(::dup2(readEnd.get(), STDIN_FILENO), STDIN_FILENO);
    ReadLimits limits;
    // The 4 MiB of zeros go past this 1 MiB, which is the figure in the expected message.
    limits.maxUnsizedBytes = 1 << 20;
    read = ReadLines(
        "-", [](std::string_view) {}, [] {}, limits);
    // Put back before the read is judged, so a failed expectation cannot leave later tests with
    // the pipe as their standard input.
    ASSERT_EQ(::dup2(savedStdin.get(), STDIN_FILENO), STDIN_FILENO);
  }
  EXPECT_EQ(read.message(), "read -: unpacks to more than 1048576 bytes");

  // The same bytes redirected from a file do have a size, so the ratio applies instead: 4 MiB out
  // of a few KiB is well over 500 times.
  SubprocessResult run = Shell("$R - < " + bomb);
  EXPECT_TRUE(run.ExitedWith(2)) << run.Describe();
  EXPECT_EQ(run.stderrText, "hopvane-report: read -: unpacks to more than 500 times its size\n");
}

TEST_F(ReportFilesTest, PageOfManyPathsDrawsTheWorstAndSaysHowManyAreLeftOut) {
  // 1003 paths of one report each: 1000 that miss their destination and
  // three clean ones, which are the ones left out.
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::string line = ReportLine("2026-12-15 09:00:00", "far-" + std::to_string(i), "198.51.100.7");
    const std::string dest = "\"DestAddress\":\"198.51.100.7\"";
    line.replace(line.find(dest), dest.size(), "\"DestAddress\":\"198.51.100.9\"");  // never reached
    text += line + "\n";
  }
  // Added last, so that leaving them out must follow from their rank and not from their place; the
  // thousand before them are all worse.
  for (int i = 0; i < 3; ++i)
    text += ReportLine("2026-12-15 09:00:00", "clean-" + std::to_string(i), "198.51.100.8") + "\n";
  SubprocessResult run = Run({Write("result.log", text)});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  const std::string& page = run.stdoutText;
  EXPECT_NE(page.find("1003 paths"), std::string::npos);
  EXPECT_NE(page.find("Only the 1000 worst of the 1003 paths are shown; 3 are left out."), std::string::npos);
  EXPECT_EQ(Count(page, "<section class=\"path\""), 1000u);
  // The overview is cut to the same 1000 paths as the sections, and the search below finds no
  // clean path in either.
  EXPECT_EQ(ReportsPerPath(page).size(), 1000u);
  EXPECT_EQ(page.find("clean-"), std::string::npos);
}

TEST_F(ReportFilesTest, LinkPlantedAtTheOldTemporaryNameIsNotFollowed) {
  const std::string victim = Write("victim", "keep me\n");
  // Writing through this link would overwrite the victim. The name is a fixed one that somebody
  // else could have created beforehand.
  fs::create_symlink(victim, Path("page.html.tmp"));
  SubprocessResult run = Run({"-o", Path("page.html"), Write("result.log", Lines("2026-12-15 09:00:00", 3))});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  EXPECT_EQ(ReadTextFile(victim), "keep me\n");
  // The link is neither followed nor removed, and the page arrives under its own name as a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(Path("page.html.tmp")));
  ASSERT_FALSE(fs::is_symlink(Path("page.html")));
  EXPECT_EQ(ReadTextFile(Path("page.html")).rfind("<!DOCTYPE html>", 0), 0u);
  // The mode is 0644: others may read the page. A file left at the private 0600 of a temporary one
  // would fail here.
  EXPECT_EQ(fs::status(Path("page.html")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Nothing else is left beside the page.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_->path())) ++entries;
  // A temporary file left behind would make it five.
  EXPECT_EQ(entries, 4u);  // victim, page.html.tmp, result.log, page.html
}

// `args` may hold the word FILE, which the test swaps for a real path. `firstLine` is the first
// line of standard error, empty when the run should say nothing.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string firstLine;
};

// Takes the parameter from WithParamInterface, because TestWithParam would bring in testing::Test
// a second time beside the fixture's.
class ReportCommandLineTest : public ReportFilesTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(ReportCommandLineTest, OptionsAndTheirErrors) {
  const CommandLineCase& c = GetParam();
  const std::string file = Write("result.log", Lines("2026-12-15 09:00:00", 3, "far-a", "198.51.100.7") +
                                                   Lines("2026-12-15 09:00:00", 3, "far-b", "198.51.100.8"));
  std::vector<std::string> args;
  // The table is built without a fixture and so cannot know the temporary directory; the path is
  // filled in here.
  for (const std::string& arg : c.args) args.push_back(arg == "FILE" ? file : arg);
  SubprocessResult run = Run(args);
  EXPECT_TRUE(run.ExitedWith(c.status)) << run.Describe() << run.stderrText;
  // With no newline in standard error, find gives npos and substr returns the whole text, so
  // silence compares equal to the empty string.
  EXPECT_EQ(run.stderrText.substr(0, run.stderrText.find('\n')), c.firstLine);
  // A wrong command line shows the usage after its message and writes no page. Help shows the
  // usage as its first line and exits with 0.
  if (c.status == 2) {
    EXPECT_NE(run.stderrText.find("Usage: "), std::string::npos);
    EXPECT_EQ(run.stdoutText, "");
  }
}

// The rows mix the accepted spellings: one dash or two, and the value after a space or after an
// equals sign. Every error exits with 2, and a time has to be complete down to its seconds.
INSTANTIATE_TEST_SUITE_P(
    Options, ReportCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help",
                        {"-h"},
                        0,
                        "Usage: " HOPVANE_REPORT_BINARY
                        " [-o FILE] [-target NAME]... [-since TIME] [-until TIME] RESULT_FILE..."},
        CommandLineCase{"NoFile", {}, 2, "hopvane-report: no result file given"},
        CommandLineCase{"UnknownOption", {"-x", "FILE"}, 2, "hopvane-report: flag provided but not defined: -x"},
        CommandLineCase{"ValueMissingAtEnd", {"-target"}, 2, "hopvane-report: flag needs an argument: -target"},
        CommandLineCase{"SinceNotATime",
                        {"-since", "yesterday", "FILE"},
                        2,
                        "hopvane-report: invalid value \"yesterday\" for -since: want YYYY-MM-DD HH:MM:SS"},
        CommandLineCase{"UntilWithoutSeconds",
                        {"--until=2026-12-15 09:00", "FILE"},
                        2,
                        "hopvane-report: invalid value \"2026-12-15 09:00\" for -until: want YYYY-MM-DD HH:MM:SS"},
        CommandLineCase{"SinceAfterUntil",
                        {"-since", "2026-12-15 10:00:00", "-until", "2026-12-15 09:00:00", "FILE"},
                        2,
                        "hopvane-report: -since is later than -until"},
        CommandLineCase{"TwoTargetsAndAWindow",
                        {"-target", "far-a", "--target=198.51.100.8", "-since=2026-12-15 09:01:00", "FILE"},
                        0,
                        ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReportFilesTest, TargetsAndWindowChooseThePaths) {
  const std::string file = Write("result.log", Lines("2026-12-15 09:00:00", 5, "far-a", "198.51.100.7") +
                                                   Lines("2026-12-15 09:00:00", 5, "far-b", "198.51.100.8") +
                                                   Lines("2026-12-15 09:00:00", 5, "far-c", "198.51.100.9"));
  // One target is chosen by its node name and the other by its destination address, and repeating
  // the option adds to the choice.
  SubprocessResult run = Run({"-target", "far-a", "-target", "198.51.100.8", "-since", "2026-12-15 09:01:00", "-until",
                              "2026-12-15 09:03:00", file});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  // Both ends of the window belong to it: of the reports from 09:00 to 09:04, those at 09:01,
  // 09:02 and 09:03 remain for each path.
  EXPECT_EQ(ReportsPerPath(run.stdoutText), (std::vector<int>{3, 3}));
  EXPECT_EQ(run.stdoutText.find("far-c"), std::string::npos);
  EXPECT_NE(run.stdoutText.find("2026-12-15 09:01:00 \u2013 2026-12-15 09:03:00"), std::string::npos);
}

// A destination measured by icmp and by tcp is two paths on the page; the
// tcp one says so after its destination, the icmp one reads as it always did.
TEST_F(ReportFilesTest, TcpAndIcmpPathsOfOneDestinationAreNamedApart) {
  std::string text = Lines("2026-12-15 09:00:00", 3);
  for (const std::string& line : std::vector<std::string>{
           ReportLine("2026-12-15 09:00:00", "far", "198.51.100.7"),
           ReportLine("2026-12-15 09:01:00", "far", "198.51.100.7"),
       }) {
    // The daemon's tcp line: the same report with the probes named after DestAddress.
    std::string tcp = line;
    // Inserted just before the hops. The addresses and node names stay the same as in the other
    // lines, so protocol and port are all that sets the two paths apart.
    tcp.insert(tcp.find(",\"Hops\""), R"(,"Protocol":"tcp","Port":443)");
    text += tcp + "\n";
  }
  SubprocessResult run = Run({Write("result.log", text)});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  const std::string& page = run.stdoutText;
  std::vector<int> reports = ReportsPerPath(page);
  // Sorted because the order of the two paths is not what this test is about.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<int>{2, 3}));
  EXPECT_EQ(Count(page, "<h2>"), 2u);
  // The closing tag is part of the search text; without it "far" would also match the heading that
  // goes on with tcp/443.
  EXPECT_EQ(Count(page, ". near \u2192 far tcp/443</h2>"), 1u);
  EXPECT_EQ(Count(page, ". near \u2192 far</h2>"), 1u);
  EXPECT_EQ(Count(page, "<td>192.0.2.1 \u2192 198.51.100.7 tcp/443</td>"), 1u) << "the overview row";
  EXPECT_EQ(Count(page, "<td>192.0.2.1 \u2192 198.51.100.7</td>"), 1u);
  EXPECT_EQ(Count(page, "192.0.2.1 \u2192 198.51.100.7 tcp/443 \u00b7 2 reports"), 1u) << "the section's line";
  EXPECT_EQ(Count(page, "192.0.2.1 \u2192 198.51.100.7 \u00b7 3 reports"), 1u);
}

TEST_F(ReportFilesTest, OutsideTextNeverBecomesMarkup) {
  // Tries each way out of its place: closing a script element, opening a new one, a tag with an
  // event handler, and both kinds of quote and an ampersand for attributes.
  const std::string evil = "</script><script>alert(1)</script><img src=x onerror=alert(2)>\"'&";
  // The text goes in twice, as target node and as operator, so each place that prints either of
  // them is covered.
  std::string line = ReportLine("2026-12-15 09:00:00", evil, "198.51.100.7", evil);
  SubprocessResult run = Run({Write("result.log", line + "\n")});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  const std::string& page = run.stdoutText;
  // Searched in the whole page, so data placed inside a script element must not carry the raw
  // closing tag either.
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("onerror=alert(2)>\""), std::string::npos);
  // The text has to appear in escaped form, so dropping it from the page would not pass.
  EXPECT_NE(
      page.find(
          "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;&quot;&#39;&amp;"),
      std::string::npos);
  // The page's own script elements: the sorter, and one inert one per path.
  EXPECT_EQ(Count(page, "<script"), 2u);
  // Closing tags are counted as well, since a stray one inside a script's data would end that
  // element early without adding an opening tag.
  EXPECT_EQ(Count(page, "</script>"), 2u);
}

}  // namespace
