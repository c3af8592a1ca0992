// labels: netns;package
// The Debian package as an operator's fleet gets it: built with
// dpkg-buildpackage from a clean clone of this repository (so what is
// committed, not the working tree), checked by lintian, then installed, run,
// upgraded and purged in a throwaway root. That root is an overlay over /
// whose upper layer lives on a tmpfs inside a private mount namespace,
// entered with chroot: dpkg, the system user and the service's files change
// only the overlay, and everything goes with the namespace. The network
// namespaces of the test network are host-wide, so the daemon is started
// with "ip netns exec" first and enters the root's mount namespace after.
// No systemd runs there: the daemon is started from the unit's lines by
// hand, and a stand-in records what the maintainer scripts ask of systemd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_under_test.h"
#include "support/http_server.h"
#include "support/testnet.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::minutes;

Result<SubprocessResult> RunTool(std::vector<std::string> argv, const std::string& workingDir = "",
                                 std::chrono::milliseconds timeout = minutes(2)) {
  SubprocessOptions options;
  options.argv = std::move(argv);
  options.workingDir = workingDir;
  options.timeout = timeout;
  return RunSubprocess(options);
}

// Runs a command that must succeed; its standard output, or why it failed.
Result<std::string> ToolOutput(std::vector<std::string> argv, const std::string& workingDir = "",
                               std::chrono::milliseconds timeout = minutes(2)) {
  const std::string command = argv.front();
  auto ran = RunTool(std::move(argv), workingDir, timeout);
  if (!ran.ok()) return ran.error();
  if (!ran.value().ExitedWith(0)) {
    return Error(command + ": " + ran.value().Describe() + "\n" + ran.value().stdoutText + ran.value().stderrText);
  }
  return ran.value().stdoutText;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trimmed(const std::string& text) {
  const size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The value of the first `key`= line of a systemd unit; empty if none.
std::string UnitSetting(const std::string& unit, const std::string& key) {
  for (const std::string& line : Lines(unit)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A root to install into, private to this test and gone when it is
// destroyed: see the file comment. `debs` is bound read-only at /mnt.
class ThrowawayRoot {
 public:
  static Result<std::unique_ptr<ThrowawayRoot>> Make(const std::string& mountPoint, const std::string& debs) {
    // /proc, /dev and a fresh /run and /tmp are mounted into it. /run starts
    // empty on purpose: without /run/systemd/system the maintainer scripts
    // see no running systemd, and this machine's own is out of their reach.
    static constexpr char kScript[] = R"(set -eu
r=$1
mount -t tmpfs -o mode=0755 throwaway "$r"
mkdir "$r/upper" "$r/work" "$r/merged"
mount -t overlay -o "lowerdir=/,upperdir=$r/upper,workdir=$r/work" throwaway "$r/merged"
mount --rbind /dev "$r/merged/dev"
mount -t proc proc "$r/merged/proc"
mount -t tmpfs tmpfs "$r/merged/run"
mount -t tmpfs tmpfs "$r/merged/tmp"
mount --bind -o ro "$2" "$r/merged/mnt"
echo ready >&2
exec sleep infinity
)";
    fs::create_directories(mountPoint);
    SubprocessOptions options;
    options.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", kScript, "sh", mountPoint, debs};
    auto holder = Subprocess::Start(options);
    if (!holder.ok()) return holder.error();
    if (!holder.value()->WaitForStderrContaining("ready\n", minutes(1))) {
      return Error("the throwaway root did not come up: " + holder.value()->StderrSoFar());
    }
    return std::unique_ptr<ThrowawayRoot>(new ThrowawayRoot(std::move(holder.value()), mountPoint));
  }

  // `argv` run inside the root, as root.
  std::vector<std::string> Argv(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"nsenter", "--target", std::to_string(holder_->pid()), "--mount",
                                     "--",      "chroot",   mountPoint_ + "/merged"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  Result<SubprocessResult> Run(const std::vector<std::string>& argv) const { return RunTool(Argv(argv)); }
  Result<std::string> Output(const std::vector<std::string>& argv) const { return ToolOutput(Argv(argv)); }

  // Where this test process reaches `path` of the root, and of its upper
  // layer: through the holder's /proc entry, in its mount namespace.
  std::string HostPath(const std::string& path) const { return Reach("/merged" + path); }
  std::string UpperPath(const std::string& path) const { return Reach("/upper" + path); }

 private:
  ThrowawayRoot(std::unique_ptr<Subprocess> holder, std::string mountPoint)
      : holder_(std::move(holder)), mountPoint_(std::move(mountPoint)) {}
  std::string Reach(const std::string& path) const {
    return "/proc/" + std::to_string(holder_->pid()) + "/root" + mountPoint_ + path;
  }

  std::unique_ptr<Subprocess> holder_;  // killed on destruction, and the namespace with it
  std::string mountPoint_;
};

// No service manager runs in a throwaway root, and without one the
// maintainer scripts leave the service alone. This stand-in takes its place
// to show what they ask of systemd: it records every request, takes those
// for a running manager (start, stop and the like) without doing anything,
// reports every unit inactive, and leaves the rest (enabling, presets,
// is-enabled) to systemctl working on the unit files. A policy-rc.d that
// forbids starts (as container images have) is set aside meanwhile. All of
// it is undone on destruction.
class ServiceManagerStandIn {
 public:
  explicit ServiceManagerStandIn(const ThrowawayRoot& root) : root_(root) {
    fs::create_directories(root.HostPath("/run/systemd/system"));
    std::string runtime;
    for (const char* verb : kRuntimeVerbs) runtime += std::string(runtime.empty() ? "" : "|") + "*\" " + verb + " \"*";
    Write(kShim, "#!/bin/sh\necho \"$*\" >>" + std::string(kRequests) + "\n" + "case \" $* \" in\n" + runtime +
                     ") exit 0 ;;\n"
                     "*\" is-active \"*) exit 3 ;;\n"
                     "esac\n"
                     "SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl \"$@\"\n");
    hadPolicy_ = fs::exists(root.HostPath(kPolicy));
    policy_ = ReadTextFile(root.HostPath(kPolicy));
    Write(kPolicy, "#!/bin/sh\nexit 0\n");
  }
  ~ServiceManagerStandIn() {
    fs::remove(root_.HostPath(kShim));
    if (hadPolicy_) {
      std::ofstream(root_.HostPath(kPolicy), std::ios::trunc) << policy_;
    } else {
      fs::remove(root_.HostPath(kPolicy));
    }
  }

  // What a running manager was asked to do with hopvane.service since the
  // last call ("start", "restart", "stop", ...).
  std::vector<std::string> TakeActions() {
    std::vector<std::string> actions;
    for (const std::string& line : Lines(ReadTextFile(root_.HostPath(kRequests)))) {
      std::vector<std::string> words = Words(line);
      auto unit = std::find(words.begin(), words.end(), "hopvane.service");
      if (unit == words.begin() || unit == words.end()) continue;
      if (std::find(std::begin(kRuntimeVerbs), std::end(kRuntimeVerbs), unit[-1]) != std::end(kRuntimeVerbs)) {
        actions.push_back(unit[-1]);
      }
    }
    std::ofstream(root_.HostPath(kRequests), std::ios::trunc);
    return actions;
  }

 private:
  static constexpr const char* kRuntimeVerbs[] = {
      "start", "stop", "restart", "try-restart", "reload", "reload-or-restart", "daemon-reload"};
  static constexpr char kShim[] = "/usr/local/sbin/systemctl";  // ahead of the real one in dpkg's PATH
  static constexpr char kPolicy[] = "/usr/sbin/policy-rc.d";
  static constexpr char kRequests[] = "/run/systemctl-requests";

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(root_.HostPath(path), std::ios::trunc) << text;
    fs::permissions(root_.HostPath(path), fs::perms(0755));
  }

  const ThrowawayRoot& root_;
  bool hadPolicy_ = false;
  std::string policy_;
};

// What the package may change on a system for good: the system user stays
// after a purge, dpkg keeps its records and log, man-db its caches.
const std::set<std::string> kUserFiles = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"};
const std::set<std::string> kRecords = {
    "/etc/passwd-",
    "/etc/group-",
    "/etc/shadow-",
    "/etc/gshadow-",
    "/etc/.pwd.lock",
    "/var/log/dpkg.log",
    "/var/lib/dpkg/status",
    "/var/lib/dpkg/status-old",
    "/var/lib/dpkg/lock",
    "/var/lib/dpkg/lock-frontend",
    "/var/lib/dpkg/triggers/Lock",
    "/var/lib/dpkg/triggers/Unincorp",
};

// Everything the root's upper layer holds that this machine's / does not:
// new paths, removed paths (whiteouts), changed files. The user files may
// differ by the package's user alone.
std::vector<std::string> Leftovers(const ThrowawayRoot& root, const std::string& user) {
  std::vector<std::string> found;
  const std::string upper = root.UpperPath("");
  for (auto it = fs::recursive_directory_iterator(upper); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string().substr(upper.size());
    if (path.starts_with("/var/cache/man/") || kRecords.contains(path)) continue;
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(0, 0)) {
      found.push_back("removed " + path);
      continue;
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) {
      found.push_back("new " + path);
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string before = ReadTextFile(path), after = ReadTextFile(it->path().string());
    if (kUserFiles.contains(path)) {
      std::vector<std::string> added;
      std::multiset<std::string> old;
      for (const std::string& line : Lines(before)) old.insert(line);
      for (const std::string& line : Lines(after)) {
        if (auto at = old.find(line); at != old.end()) {
          old.erase(at);
        } else {
          added.push_back(line);
        }
      }
      if (old.empty() && added.size() == 1 && added[0].starts_with(user + ":")) continue;
    }
    if (before != after) found.push_back("changed " + path);
  }
  return found;
}

std::vector<std::string> HopHosts(const json& report) {
  std::vector<std::string> hosts;
  for (const json& hop : report["Hops"]) hosts.push_back(hop["Host"]);
  return hosts;
}

// "CapEff", "Uid", ... of a process, as /proc shows them.
std::string StatusField(pid_t pid, const std::string& field) {
  for (const std::string& line : Lines(ReadTextFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// dpkg in the root with `args`, fed nothing on standard input (a prompt
// fails it); whether it succeeded.
testing::AssertionResult Dpkg(const ThrowawayRoot& root, std::vector<std::string> args) {
  args.insert(args.begin(), "dpkg");
  auto ran = root.Run(args);
  if (!ran.ok()) return testing::AssertionFailure() << ran.error().message();
  if (!ran.value().ExitedWith(0)) {
    return testing::AssertionFailure() << ran.value().Describe() << "\n"
                                       << ran.value().stdoutText << ran.value().stderrText;
  }
  return testing::AssertionSuccess();
}

// The unit's conditions as systemd checks them before a start.
bool ConditionsHold(const ThrowawayRoot& root) {
  auto ran = root.Run({"systemd-analyze", "condition", "--unit=hopvane.service"});
  EXPECT_TRUE(ran.ok());
  return ran.ok() && ran.value().ExitedWith(0);
}

// Field `index` (0-based) of the root's passwd or group entry of `name`.
std::string AccountField(const ThrowawayRoot& root, const std::string& database, const std::string& name,
                         size_t index) {
  auto entry = root.Output({"getent", database, name});
  EXPECT_TRUE(entry.ok()) << database << " has no " << name << ": " << entry.error().message();
  if (!entry.ok()) return "";
  std::vector<std::string> fields;
  std::istringstream in(Trimmed(entry.value()));
  for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
  return index < fields.size() ? fields[index] : "";
}

void ExpectOwnerAndMode(const std::string& path, uid_t uid, const std::string& gid, mode_t mode) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(info.st_uid, uid) << path;
  EXPECT_EQ(std::to_string(info.st_gid), gid) << path;
  EXPECT_EQ(info.st_mode & 07777, mode) << path;
}

// The package and its upgrade, built once: the steps below share them
// (a TEST of its own for each step would build them again).
struct Packages {
  std::unique_ptr<TempDir> work;
  std::string src;             // the clone
  std::string debs;            // what the builds made
  std::string version;         // the project's, from CMakeLists.txt
  std::string upgradeVersion;  // the rebuild's
  std::string arch;
  std::string example;          // dist/config.example.yaml as committed
  std::string upgradedExample;  // and as the rebuild ships it

  std::string Deb(const std::string& ofVersion) const { return "hopvane_" + ofVersion + "_" + arch + ".deb"; }

  // A throwaway root under the work directory; `name` keeps roots apart.
  std::unique_ptr<ThrowawayRoot> MakeRoot(const std::string& name) const {
    auto root = ThrowawayRoot::Make(work->path() + "/root-" + name, debs);
    EXPECT_TRUE(root.ok()) << root.error().message();
    return root.ok() ? std::move(root.value()) : nullptr;
  }
};

Status Build(const Packages& packages, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"dpkg-buildpackage", "-us", "-uc", "-b",
                                   "-j" + std::to_string(std::max(1u, std::thread::hardware_concurrency()))};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto built = ToolOutput(argv, packages.src, minutes(40));
  if (!built.ok()) return built.error();
  // What the build made (the packages, .changes, .buildinfo) goes aside,
  // away from the next build's.
  for (const auto& entry : fs::directory_iterator(packages.work->path())) {
    if (entry.is_regular_file()) fs::rename(entry.path(), packages.debs + "/" + entry.path().filename().string());
  }
  return Status();
}

// Builds the package, then the upgrade: the same clone with a higher version
// and a changed example configuration, built without cleaning, so that only
// the packaging runs again.
Result<Packages> BuildPackages() {
  Packages p;
  auto dir = TempDir::Make();
  if (!dir.ok()) return dir.error();
  p.work = std::move(dir.value());
  p.src = p.work->path() + "/src";
  p.debs = p.work->path() + "/debs";
  fs::create_directory(p.debs);
  if (auto cloned = ToolOutput({"git", "clone", "--quiet", HOPVANE_SOURCE_DIR, p.src}); !cloned.ok()) {
    return cloned.error();
  }
  std::smatch match;
  const std::string cmake = ReadTextFile(p.src + "/CMakeLists.txt");
  if (!std::regex_search(cmake, match, std::regex(R"(project\(hopvane VERSION ([0-9.]+))"))) {
    return Error("no project version in CMakeLists.txt");
  }
  p.version = match[1];
  p.upgradeVersion = p.version + "+upgrade1";
  auto arch = ToolOutput({"dpkg", "--print-architecture"});
  if (!arch.ok()) return arch.error();
  p.arch = Trimmed(arch.value());
  p.example = ReadTextFile(p.src + "/dist/config.example.yaml");

  if (Status built = Build(p, {}); !built.ok()) return built.error();
  if (!fs::exists(p.debs + "/" + p.Deb(p.version))) return Error("dpkg-buildpackage made no " + p.Deb(p.version));

  p.upgradedExample = p.example + "# Changed in the upgrade.\n";
  std::ofstream(p.src + "/dist/config.example.yaml") << p.upgradedExample;
  const std::string changelog = ReadTextFile(p.src + "/debian/changelog");
  std::ofstream(p.src + "/debian/changelog")
      << "hopvane (" << p.upgradeVersion << ") bookworm; urgency=medium\n\n  * The upgrade under test.\n\n"
      << " -- Package Test <package-test@localhost>  Tue, 15 Dec 2026 10:00:00 +0000\n\n"
      << changelog;
  if (Status built = Build(p, {"-nc"}); !built.ok()) return built.error();
  if (!fs::exists(p.debs + "/" + p.Deb(p.upgradeVersion))) {
    return Error("the rebuild made no " + p.Deb(p.upgradeVersion));
  }
  return p;
}

void ExpectLintianClean(const Packages& p) {
  const std::string changes = p.debs + "/hopvane_" + p.version + "_" + p.arch + ".changes";
  auto ran = RunTool({"lintian", "--fail-on", "error,warning", changes}, "", minutes(10));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(ran.value().ExitedWith(0)) << ran.value().Describe() << "\n" << ran.value().stdoutText;
  for (const std::string& line : Lines(ran.value().stdoutText)) {
    EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
  }
}

void ExpectExactlyTheDaemonsFiles(const Packages& p) {
  const std::string deb = p.debs + "/" + p.Deb(p.version);
  auto contents = ToolOutput({"dpkg-deb", "--contents", deb});
  ASSERT_TRUE(contents.ok()) << contents.error().message();
  std::vector<std::string> files;
  for (const std::string& line : Lines(contents.value())) {
    std::vector<std::string> fields = Words(line);
    ASSERT_GE(fields.size(), 6u) << line;
    if (fields[0].starts_with("d")) {
      EXPECT_EQ(fields[0] + " " + fields[1], "drwxr-xr-x root/root") << line;
    } else {
      files.push_back(fields[0] + " " + fields[1] + " " + fields[5]);
    }
  }
  // No setuid bit and no executable but the two programs; the
  // configuration, which holds the target API's token, not world-readable;
  // the rules and the dashboard uncompressed, as Prometheus and Grafana load
  // them.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "-rw-r----- root/root ./etc/hopvane/config.yaml",
                       "-rw-r--r-- root/root ./etc/logrotate.d/hopvane",
                       "-rw-r--r-- root/root ./lib/systemd/system/hopvane.service",
                       "-rwxr-xr-x root/root ./usr/bin/hopvane-report",
                       "-rw-r--r-- root/root ./usr/lib/sysusers.d/hopvane.conf",
                       "-rwxr-xr-x root/root ./usr/sbin/hopvane",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/README.md",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/changelog.gz",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/config.example.yaml",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/copyright",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/grafana-dashboard.json",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/hopvane-sysctl.conf",
                       "-rw-r--r-- root/root ./usr/share/doc/hopvane/hopvane.rules.yml",
                       "-rw-r--r-- root/root ./usr/share/lintian/overrides/hopvane",
                       "-rw-r--r-- root/root ./usr/share/man/man1/hopvane-report.1.gz",
                       "-rw-r--r-- root/root ./usr/share/man/man8/hopvane.8.gz",
                   }));

  // Every shared library the programs load comes from a dependency:
  // zlib for the report program's compressed result files, prometheus-cpp
  // and CivetWeb for the daemon's metrics, besides libyaml and libcurl.
  auto depends = ToolOutput({"dpkg-deb", "--field", deb, "Depends"});
  ASSERT_TRUE(depends.ok()) << depends.error().message();
  // Package names alone: versions, commas and alternatives go.
  const std::vector<std::string> names =
      Words(std::regex_replace(depends.value(), std::regex(R"(\([^)]*\)|,|\|)"), " "));
  const std::set<std::string> dependencies(names.begin(), names.end());
  for (const char* library : {"zlib1g", "libprometheus-cpp-core1.0", "libprometheus-cpp-pull1.0", "libcivetweb1",
                              "libyaml-0-2", "libcurl4"}) {
    EXPECT_TRUE(dependencies.contains(library)) << library << " missing from Depends: " << depends.value();
  }

  auto conffiles = ToolOutput({"dpkg-deb", "--info", deb, "conffiles"});
  ASSERT_TRUE(conffiles.ok()) << conffiles.error().message();
  EXPECT_EQ(conffiles.value(), "/etc/hopvane/config.yaml\n/etc/logrotate.d/hopvane\n");

  // The files are the project's own, and the unit grants CAP_NET_RAW to the
  // packaged user and nothing more.
  const std::string tree = p.work->path() + "/contents";
  ASSERT_TRUE(ToolOutput({"dpkg-deb", "--extract", deb, tree}).ok());
  const std::string unit = ReadTextFile(tree + "/lib/systemd/system/hopvane.service");
  EXPECT_EQ(unit, ReadTextFile(p.src + "/dist/hopvane.service"));
  EXPECT_EQ(ReadTextFile(tree + "/etc/hopvane/config.yaml"), p.example);
  EXPECT_EQ(ReadTextFile(tree + "/usr/lib/sysusers.d/hopvane.conf"), ReadTextFile(p.src + "/dist/hopvane.sysusers"));
  EXPECT_EQ(UnitSetting(unit, "User"), "hopvane");
  EXPECT_EQ(UnitSetting(unit, "Group"), "hopvane");
  EXPECT_EQ(UnitSetting(unit, "AmbientCapabilities"), "CAP_NET_RAW");
  EXPECT_EQ(UnitSetting(unit, "CapabilityBoundingSet"), "CAP_NET_RAW");
}

// Runs the installed unit's ExecStart the way systemd would: in its
// LogsDirectory, as its User and Group with its capabilities and no more,
// here in the source host's network namespace. Returns the reports of one
// cycle, sorted by target node.
std::vector<json> RunTheUnitsCommand(const ThrowawayRoot& root, const TestNet& net, const std::string& uid,
                                     const std::string& gid) {
  const std::string unit = ReadTextFile(root.HostPath("/lib/systemd/system/hopvane.service"));
  EXPECT_EQ(UnitSetting(unit, "LogsDirectory"), "hopvane");
  const std::string directoryMode = UnitSetting(unit, "LogsDirectoryMode");
  EXPECT_TRUE(
      root.Output({"install", "-d", "-o", "hopvane", "-g", "hopvane", "-m", directoryMode, "/var/log/hopvane"}).ok());
  std::string capability = UnitSetting(unit, "AmbientCapabilities");
  EXPECT_EQ(capability, UnitSetting(unit, "CapabilityBoundingSet"));
  std::transform(capability.begin(), capability.end(), capability.begin(), ::tolower);
  if (capability.starts_with("cap_")) capability = capability.substr(4);
  std::vector<std::string> argv = {"sh",
                                   "-c",
                                   "umask \"$0\" && exec \"$@\"",
                                   UnitSetting(unit, "UMask"),
                                   "setpriv",
                                   "--reuid=" + UnitSetting(unit, "User"),
                                   "--regid=" + UnitSetting(unit, "Group"),
                                   "--init-groups",
                                   "--inh-caps=-all,+" + capability,
                                   "--ambient-caps=+" + capability,
                                   "--bounding-set=-all,+" + capability,
                                   "--no-new-privs"};
  for (const std::string& word : Words(UnitSetting(unit, "ExecStart"))) argv.push_back(word);

  DaemonUnderTest daemon(root.HostPath("/var/log/hopvane"));
  EXPECT_TRUE(daemon.Start(net.ExecArgv("src", root.Argv(argv))).ok());
  EXPECT_TRUE(daemon.WaitForEntry("Start Server")) << daemon.process().StderrSoFar();
  EXPECT_TRUE(daemon.WaitUntilSignalLoopReady());
  EXPECT_EQ(StatusField(daemon.pid(), "CapEff"), "0000000000002000");  // CAP_NET_RAW alone
  EXPECT_EQ(StatusField(daemon.pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  std::vector<json> reports = daemon.WaitForReports(2);
  EXPECT_TRUE(daemon.Signal(SIGINT).ok());
  SubprocessResult stopped = daemon.Wait();
  EXPECT_TRUE(stopped.ExitedWith(1)) << stopped.Describe() << stopped.stderrText;
  // The results map the network: the service user and its group read them,
  // other users neither read them nor enter their directory.
  ExpectOwnerAndMode(root.HostPath("/var/log/hopvane/result.log"), std::stoul(uid), gid, 0640);
  ExpectOwnerAndMode(root.HostPath("/var/log/hopvane"), std::stoul(uid), gid, 0750);
  std::sort(reports.begin(), reports.end(),
            [](const json& a, const json& b) { return a["TargetNode"] < b["TargetNode"]; });
  return reports;
}

// The life of the package on one node: installed (the service enabled but
// held back), configured and run by the operator, upgraded with the
// operator's configuration kept, removed, and purged without a trace.
void ExpectALifeWithoutATrace(const Packages& p) {
  TestNet net;
  ASSERT_TRUE(net.ok()) << net.error();
  std::unique_ptr<ThrowawayRoot> root = p.MakeRoot("life");
  ASSERT_NE(root, nullptr);
  auto systemd = std::make_unique<ServiceManagerStandIn>(*root);

  // Installation asks systemd to start the service, which the unit's
  // condition holds back (below).
  ASSERT_TRUE(Dpkg(*root, {"--install", "/mnt/" + p.Deb(p.version)}));
  EXPECT_EQ(systemd->TakeActions(), std::vector<std::string>{"start"});
  auto shown = root->Output({"hopvane", "-v"});
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(shown.value(), "hopvane version: v" + p.version + "\n");
  const std::string uid = AccountField(*root, "passwd", "hopvane", 2);
  const std::string gid = AccountField(*root, "group", "hopvane", 2);
  ASSERT_NE(uid, "");
  EXPECT_EQ(AccountField(*root, "passwd", "hopvane", 5), "/nonexistent");
  EXPECT_EQ(AccountField(*root, "passwd", "hopvane", 6), "/usr/sbin/nologin");
  ExpectOwnerAndMode(root->HostPath("/etc/hopvane/config.yaml"), 0, gid, 0640);
  ExpectOwnerAndMode(root->HostPath("/usr/sbin/hopvane"), 0, "0", 0755);
  auto capabilities = root->Output({"getcap", "/usr/sbin/hopvane"});
  ASSERT_TRUE(capabilities.ok()) << capabilities.error().message();
  EXPECT_EQ(capabilities.value(), "");

  // Enabled, but held back until the operator has edited the configuration.
  auto enabled = root->Output({"systemctl", "is-enabled", "hopvane.service"});
  ASSERT_TRUE(enabled.ok()) << enabled.error().message();
  EXPECT_EQ(enabled.value(), "enabled\n");
  EXPECT_TRUE(fs::exists(root->HostPath("/etc/hopvane/unconfigured")));
  EXPECT_FALSE(ConditionsHold(*root));

  // The operator's edit: the test network's destinations.
  const std::string edited =
      "node_name: packaged\ninterval: 3600\nmax_hops: 6\nping_count: 1\ntimeout_ms: 300\n"
      "targets:\n  - {dst: " +
      net.Addr("DST4") +
      ", target_node: v4}\n"
      "  - {dst: " +
      net.Addr("DST6") + ", target_node: v6}\n";
  std::ofstream(root->HostPath("/etc/hopvane/config.yaml"), std::ios::trunc) << edited;
  fs::remove(root->HostPath("/etc/hopvane/unconfigured"));
  EXPECT_TRUE(ConditionsHold(*root));

  std::vector<json> reports = RunTheUnitsCommand(*root, net, uid, gid);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["NodeName"], "packaged");
  EXPECT_EQ(HopHosts(reports[0]),
            (std::vector<std::string>{net.Addr("HOP1_4"), net.Addr("HOP2_4"), net.Addr("HOP3_4"), net.Addr("DST4")}));
  EXPECT_EQ(HopHosts(reports[1]),
            (std::vector<std::string>{net.Addr("HOP1_6"), net.Addr("HOP2_6"), net.Addr("HOP3_6"), net.Addr("DST6")}));

  // The installed report program draws the page of the daemon's results.
  auto drawn = root->Run({"hopvane-report", "-o", "/tmp/report.html", "/var/log/hopvane/result.log"});
  ASSERT_TRUE(drawn.ok()) << drawn.error().message();
  EXPECT_TRUE(drawn.value().ExitedWith(0)) << drawn.value().Describe() << "\n" << drawn.value().stderrText;
  const std::string page = ReadTextFile(root->HostPath("/tmp/report.html"));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 200);
  EXPECT_NE(page.find(net.Addr("DST4")), std::string::npos);

  // The upgrade restarts the service. It ships a changed example; as an
  // unattended upgrade does, dpkg keeps the operator's file and puts the new
  // one beside it.
  ASSERT_TRUE(Dpkg(*root, {"--force-confdef", "--force-confold", "--install", "/mnt/" + p.Deb(p.upgradeVersion)}));
  EXPECT_EQ(systemd->TakeActions(), std::vector<std::string>{"restart"});
  auto installed = root->Output({"dpkg-query", "--show", "--showformat=${Version}", "hopvane"});
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(installed.value(), p.upgradeVersion);
  EXPECT_EQ(ReadTextFile(root->HostPath("/etc/hopvane/config.yaml")), edited);
  ExpectOwnerAndMode(root->HostPath("/etc/hopvane/config.yaml"), 0, gid, 0640);
  EXPECT_EQ(ReadTextFile(root->HostPath("/etc/hopvane/config.yaml.dpkg-dist")), p.upgradedExample);
  EXPECT_FALSE(fs::exists(root->HostPath("/etc/hopvane/unconfigured")));
  EXPECT_TRUE(ConditionsHold(*root));

  // Removal stops the service, and keeps the configuration and the results,
  // which the operator may still want.
  ASSERT_TRUE(Dpkg(*root, {"--remove", "hopvane"}));
  EXPECT_EQ(systemd->TakeActions(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(fs::exists(root->HostPath("/usr/sbin/hopvane")));
  EXPECT_EQ(ReadTextFile(root->HostPath("/etc/hopvane/config.yaml")), edited);
  EXPECT_TRUE(fs::exists(root->HostPath("/var/log/hopvane/result.log")));

  // Purging leaves nothing but the system user, which Debian keeps; the
  // new example beside the configuration goes with it.
  ASSERT_TRUE(Dpkg(*root, {"--purge", "hopvane"}));
  EXPECT_EQ(systemd->TakeActions(), std::vector<std::string>{});
  systemd.reset();
  EXPECT_FALSE(root->Output({"dpkg-query", "--show", "hopvane"}).ok());
  EXPECT_EQ(Leftovers(*root, "hopvane"), std::vector<std::string>{});
  EXPECT_EQ(AccountField(*root, "passwd", "hopvane", 2), uid);
}

// A fleet's configuration management may put the configuration in place
// before the package: then the service need not wait for an edit.
void ExpectAPresetConfigurationLetsTheServiceStart(const Packages& p) {
  std::unique_ptr<ThrowawayRoot> root = p.MakeRoot("preset");
  ASSERT_NE(root, nullptr);
  const std::string preset = "node_name: preset\ntargets:\n  - {dst: 192.0.2.1}\n";
  fs::create_directories(root->HostPath("/etc/hopvane"));
  std::ofstream(root->HostPath("/etc/hopvane/config.yaml")) << preset;

  ASSERT_TRUE(Dpkg(*root, {"--force-confdef", "--force-confold", "--install", "/mnt/" + p.Deb(p.version)}));
  EXPECT_EQ(ReadTextFile(root->HostPath("/etc/hopvane/config.yaml")), preset);
  ExpectOwnerAndMode(root->HostPath("/etc/hopvane/config.yaml"), 0, AccountField(*root, "group", "hopvane", 2), 0640);
  EXPECT_FALSE(fs::exists(root->HostPath("/etc/hopvane/unconfigured")));
  EXPECT_TRUE(ConditionsHold(*root));
}

// dpkg may install into and purge from another root than this system's
// (DPKG_ROOT, as bootstrapping tools use it): the maintainer scripts then
// change that root and nothing of the system they run on. They run here, as
// they are committed, in a throwaway root standing for that system, with the
// other root below it; dpkg's database there holds the package as unpacked.
TEST(PackageTest, MaintainerScriptsKeepToDpkgRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto work = TempDir::Make();
  ASSERT_TRUE(work.ok()) << work.error().message();
  auto made = ThrowawayRoot::Make(work.value()->path() + "/root", work.value()->path());
  ASSERT_TRUE(made.ok()) << made.error().message();
  const ThrowawayRoot& root = *made.value();
  const std::string source = HOPVANE_SOURCE_DIR;
  const std::string target = "/srv/dpkg-root";
  auto put = [&](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root.HostPath(target + path)).parent_path());
    std::ofstream(root.HostPath(target + path), std::ios::trunc) << text;
  };
  const std::string example = ReadTextFile(source + "/dist/config.example.yaml");
  put("/etc/hopvane/config.yaml", example);
  put("/usr/lib/sysusers.d/hopvane.conf", ReadTextFile(source + "/dist/hopvane.sysusers"));
  put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  put("/etc/group", "root:x:0:\n");
  put("/var/log/hopvane/result.log", "{}\n");
  auto sum = ToolOutput({"md5sum", root.HostPath(target + "/etc/hopvane/config.yaml")});
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  put("/var/lib/dpkg/status",
      "Package: hopvane\nStatus: install ok unpacked\nPriority: optional\nSection: net\n"
      "Maintainer: Package Test <package-test@localhost>\nArchitecture: all\nVersion: 1.0.0\n"
      "Conffiles:\n /etc/hopvane/config.yaml " +
          Words(sum.value()).at(0) + "\nDescription: the package under test\n");
  put("/var/lib/dpkg/statoverride", "");
  fs::create_directories(root.HostPath(target + "/var/lib/dpkg/info"));
  fs::create_directories(root.HostPath(target + "/var/lib/dpkg/updates"));
  // This system's own installation, which the scripts must leave alone.
  fs::create_directories(root.HostPath("/etc/hopvane"));
  fs::create_directories(root.HostPath("/var/log/hopvane"));
  std::ofstream(root.HostPath("/var/log/hopvane/result.log")) << "{}\n";
  std::ofstream(root.HostPath("/etc/hopvane/unconfigured")) << "this system's own\n";
  std::ofstream(root.HostPath("/etc/hopvane/config.yaml")) << example;
  fs::permissions(root.HostPath("/etc/hopvane/config.yaml"), fs::perms(0600));
  for (const char* script : {"postinst", "postrm"}) {
    fs::copy_file(source + "/debian/" + script, root.HostPath(std::string("/tmp/hopvane.") + script));
  }
  const std::string passwd = ReadTextFile(root.HostPath("/etc/passwd"));
  const std::string group = ReadTextFile(root.HostPath("/etc/group"));

  // A first installation of the example configuration.
  auto configured = root.Output({"env", "DPKG_ROOT=" + target, "sh", "/tmp/hopvane.postinst", "configure"});
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  EXPECT_EQ(ReadTextFile(root.HostPath("/etc/passwd")), passwd);
  EXPECT_EQ(ReadTextFile(root.HostPath("/etc/group")), group);
  std::string gid;  // of the group hopvane, "hopvane:x:GID:"
  for (const std::string& line : Lines(ReadTextFile(root.HostPath(target + "/etc/group")))) {
    if (line.starts_with("hopvane:x:")) gid = line.substr(10, line.find(':', 10) - 10);
  }
  ASSERT_NE(gid, "") << ReadTextFile(root.HostPath(target + "/etc/group"));
  EXPECT_NE(ReadTextFile(root.HostPath(target + "/etc/passwd")).find("\nhopvane:"), std::string::npos);
  ExpectOwnerAndMode(root.HostPath(target + "/etc/hopvane/config.yaml"), 0, gid, 0640);
  EXPECT_TRUE(fs::exists(root.HostPath(target + "/etc/hopvane/unconfigured")));
  EXPECT_EQ(ReadTextFile(root.HostPath("/etc/hopvane/unconfigured")), "this system's own\n");
  ExpectOwnerAndMode(root.HostPath("/etc/hopvane/config.yaml"), 0, "0", 0600);

  // Purged: dpkg has removed the configuration, a conffile, by now.
  fs::remove(root.HostPath(target + "/etc/hopvane/config.yaml"));
  auto purged = root.Output({"env", "DPKG_ROOT=" + target, "sh", "/tmp/hopvane.postrm", "purge"});
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_FALSE(fs::exists(root.HostPath(target + "/var/log/hopvane")));
  EXPECT_FALSE(fs::exists(root.HostPath(target + "/etc/hopvane")));
  EXPECT_TRUE(fs::exists(root.HostPath("/var/log/hopvane/result.log")));
  EXPECT_EQ(ReadTextFile(root.HostPath("/etc/hopvane/unconfigured")), "this system's own\n");
}

// One test: building the package is most of its time, and a TEST of its
// own for each step would build it again. A step's fatal failure ends that
// step only.
TEST(PackageTest, BuiltFromACleanCloneLintedInstalledRunUpgradedAndPurged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the package is built from a clean clone, the same under every build of the tests";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Result<Packages> packages = BuildPackages();
  ASSERT_TRUE(packages.ok()) << packages.error().message();
  const Packages& p = packages.value();
  {
    SCOPED_TRACE("lintian");
    ExpectLintianClean(p);
  }
  {
    SCOPED_TRACE("contents");
    ExpectExactlyTheDaemonsFiles(p);
  }
  {
    SCOPED_TRACE("install, run, upgrade, remove, purge");
    ExpectALifeWithoutATrace(p);
  }
  {
    SCOPED_TRACE("configuration in place before installation");
    ExpectAPresetConfigurationLetsTheServiceStart(p);
  }
}

}  // namespace
