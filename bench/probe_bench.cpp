// Many path measurement runs at once in the routed test network
// (scripts/testnet), with and without the probe sockets' kernel filters.
// Needs root. Run it as
//   build/bench/probe_bench
// (each case takes about 42 s: 2 rounds, the default 800 ms timeout, and a
// silent tail after router 3, so 26 of the 29 TTLs of every round time out
// and the runs overlap all the time).
//
// Figures per case:
//   cpu_us_per_probe  user + system CPU of the process per probe sent
//   router_answers    time-exceeded messages and echo replies the network
//                     sent during the case (kernel counters of the routers)
//   reached_source    of those, the ones the source host's kernel received
//                     (the rest were lost on the way, e.g. in full queues)
//   recorded_answers  answered probes the runs recorded
//   false_loss_pct    answers sent but not recorded, in % of those sent
//   peak_rss_MiB      peak resident set of the process during the case
//
// BM_ProbeSocketSetup/filters:N prices what a probe pays before it sends:
// opening and binding the raw socket, the hop limit and, with N=1, the two
// kernel filters (the BPF program is compiled on every attach). It sends
// nothing and needs no test network.
//
// BM_SetupStep/upto:N does the probe's set-up steps 0..N with plain system
// calls and closes the socket: 0 socket, 1 bind to the wildcard, 2 hop
// limit, 3 receive stamps, 4 ICMP type filter, 5 the BPF program, 6
// emptying the (empty) queue. Each step's cost is the difference to N-1.
// BM_TaskThread prices the thread a run gets (256 KiB stack), per run.
//
// BM_SendStamp/errqueue:N/spinners:S sends echo requests to 127.0.0.1 and
// compares a real-time clock read right before sendto with the kernel's
// software transmit stamp (SO_TIMESTAMPING, read from the error queue):
//   gap_p50_us, gap_p99_us, gap_max_us  how far the read precedes the stamp
// With N=0 the stamp is not asked for and not read: the CPU difference
// between N=0 and N=1 is what the stamp would cost every probe. S threads
// spin on the cores meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "packet/icmp_filter.h"
#include "per_probe/icmp.h"
#include "per_probe/mtr.h"

namespace {

std::string ScriptPath() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts" / "testnet").string();
}

// The test network, up for the whole benchmark and down at exit.
class Network {
 public:
  Network() : prefix_("hvbench" + std::to_string(getpid())) {
    ok_ = geteuid() == 0 && Run("up") && Run("silent-tail", "3") && ReadAddrs();
  }
  ~Network() { Run("down"); }

  bool ok() const { return ok_; }
  std::string ns(const std::string& host) const { return prefix_ + "-" + host; }
  std::string destination() const { return destination_; }

  std::map<std::string, long long> Stats() const {
    std::map<std::string, long long> values;
    for (const auto& [key, value] : KeyValues("stats")) values[key] = std::stoll(value);
    return values;
  }

 private:
  bool Run(const std::string& command, const std::string& arg = "") const {
    std::string line = ScriptPath() + " " + command + " " + prefix_ + " " + arg + " >/dev/null";
    return std::system(line.c_str()) == 0;
  }

  std::map<std::string, std::string> KeyValues(const std::string& command) const {
    std::map<std::string, std::string> values;
    std::string line = ScriptPath() + " " + command + " " + prefix_;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    if (!pipe) return values;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
      std::string text(buffer);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      size_t equals = text.find('=');
      if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return values;
  }

  bool ReadAddrs() {
    destination_ = KeyValues("addrs")["DST4"];
    return !destination_.empty();
  }

  std::string prefix_;
  std::string destination_;
  bool ok_ = false;
};

Network& TheNetwork() {
  static Network network;
  return network;
}

bool EnterNamespace(const std::string& name) {
  UniqueFd fd(open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && setns(fd.get(), CLONE_NEWNET) == 0;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writing 5 to clear_refs resets the peak resident set (VmHWM).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long kib = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kib;
      break;
    }
    status.ignore(1 << 12, '\n');
  }
  return static_cast<double>(kib) / 1024.0;
}

void BM_ConcurrentRuns(benchmark::State& state) {
  Network& network = TheNetwork();
  if (!network.ok()) {
    state.SkipWithError("cannot bring up the test network (needs root, iproute2, nftables)");
    return;
  }
  const int runs = static_cast<int>(state.range(0));
  const bool filters = state.range(1) != 0;
  SetProbeKernelFilters(filters);

  std::atomic<long long> probes{0}, answered{0}, wrong_namespace{0};
  ProbeFunction counted = [&](const std::string& source, const std::string& destination, int64_t ttl,
                              int64_t identifier, std::chrono::nanoseconds timeout, int64_t sequence) {
    IcmpResult result = Icmp(source, destination, ttl, identifier, timeout, sequence);
    probes.fetch_add(1, std::memory_order_relaxed);
    if (result.success) answered.fetch_add(1, std::memory_order_relaxed);
    return result;
  };

  for (auto _ : state) {
    ResetPeakRss();
    const std::map<std::string, long long> before = network.Stats();
    const double cpu_before = CpuSeconds();

    std::latch start(runs);
    std::vector<std::thread> threads;
    threads.reserve(runs);
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&] {
        bool entered = EnterNamespace(network.ns("src"));
        start.arrive_and_wait();
        if (!entered) {
          wrong_namespace.fetch_add(1);
          return;  // never probe from outside the test network
        }
        MtrOptions options;  // default MaxHops 30 and timeout 800 ms
        options.SetSntSize(2);
        RunMtr("", network.destination(), options, counted);
      });
    }
    for (std::thread& thread : threads) thread.join();

    const double cpu = CpuSeconds() - cpu_before;
    const std::map<std::string, long long> after = network.Stats();
    auto delta = [&](const std::string& key) { return after.at(key) - before.at(key); };
    const long long sent = delta("ROUTER_TIME_EXCEEDED4") + delta("DST_ECHO_REPLIES4");

    if (wrong_namespace.load() > 0) state.SkipWithError("a run could not enter the test network");
    state.counters["probes"] = static_cast<double>(probes.load());
    state.counters["cpu_us_per_probe"] = probes.load() > 0 ? cpu * 1e6 / static_cast<double>(probes.load()) : 0;
    state.counters["router_answers"] = static_cast<double>(sent);
    state.counters["reached_source"] = static_cast<double>(delta("SRC_ANSWERS4"));
    state.counters["recorded_answers"] = static_cast<double>(answered.load());
    state.counters["false_loss_pct"] =
        sent > 0 ? 100.0 * static_cast<double>(sent - answered.load()) / static_cast<double>(sent) : 0;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
  }
  SetProbeKernelFilters(true);
}

void BM_ProbeSocketSetup(benchmark::State& state) {
  SetProbeKernelFilters(state.range(0) != 0);
  for (auto _ : state) {
    Result<ProbeSocket> socket = ProbeSocket::Open(IcmpVersion::kV4, "0.0.0.0");
    if (!socket.ok()) {
      state.SkipWithError(socket.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(socket.value().SetHopLimit(5));
    socket.value().FilterFor(4464);
  }
  SetProbeKernelFilters(true);
}

void BM_SetupStep(benchmark::State& state) {
  const int upto = static_cast<int>(state.range(0));
  const std::vector<sock_filter> code = ProbeAnswerFilter(IcmpVersion::kV4, 4464);
  for (auto _ : state) {
    UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd.valid()) {
      state.SkipWithError("socket: needs root");
      break;
    }
    if (upto >= 1) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    if (upto >= 2) {
      int ttl = 5;
      setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    }
    if (upto >= 3) {
      int on = 1;
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    if (upto >= 4) {
      icmp_filter filter{};
      filter.data = ~((1U << 0) | (1U << 11));
      setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    if (upto >= 5) {
      sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
      setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    }
    if (upto >= 6) {
      while (recv(fd.get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
      }
    }
  }
}

void BM_TaskThread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTaskStackSize);
    pthread_t thread;
    pthread_create(
        &thread, &attr, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
}

int64_t RealNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The software transmit stamp of the last send, from the error queue.
bool ReadTransmitStamp(int fd, int64_t* stamp_ns) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    alignas(cmsghdr) unsigned char control[256];
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      pollfd wait{fd, 0, 0};  // POLLERR is always reported
      poll(&wait, 1, 10);
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
        scm_timestamping stamps;
        std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
        *stamp_ns = static_cast<int64_t>(stamps.ts[0].tv_sec) * 1'000'000'000 + stamps.ts[0].tv_nsec;
        return true;
      }
    }
  }
  return false;
}

void BM_SendStamp(benchmark::State& state) {
  const bool errqueue = state.range(0) != 0;
  const int spinners = static_cast<int>(state.range(1));
  UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) {
    state.SkipWithError("socket: needs root");
    return;
  }
  if (errqueue) {
    int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  }
  icmp_filter block_all{};
  block_all.data = ~0U;  // the replies are not what is measured
  setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &block_all, sizeof block_all);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<uint8_t> request =
      EncodeEchoRequest(IcmpVersion::kV4, 4464, 0, MakeProbePayload(IcmpVersion::kV4, 4464, 0, 1));

  std::atomic<bool> spin{true};
  std::vector<std::thread> busy;
  for (int i = 0; i < spinners; ++i) {
    busy.emplace_back([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::vector<double> gaps;
  for (auto _ : state) {
    const int64_t before_send = RealNanos();
    sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    int64_t stamp = 0;
    if (errqueue && ReadTransmitStamp(fd.get(), &stamp)) gaps.push_back(static_cast<double>(stamp - before_send) / 1e3);
  }
  spin = false;
  for (std::thread& thread : busy) thread.join();
  std::sort(gaps.begin(), gaps.end());
  auto pct = [&](double q) { return gaps.empty() ? 0.0 : gaps[static_cast<size_t>(q * (gaps.size() - 1))]; };
  state.counters["gap_p50_us"] = pct(0.5);
  state.counters["gap_p99_us"] = pct(0.99);
  state.counters["gap_max_us"] = gaps.empty() ? 0.0 : gaps.back();
}

BENCHMARK(BM_SetupStep)->ArgName("upto")->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TaskThread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendStamp)
    ->ArgNames({"errqueue", "spinners"})
    ->ArgsProduct({{0, 1}, {0, 2}})
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ProbeSocketSetup)->ArgName("filters")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ConcurrentRuns)
    ->ArgNames({"runs", "filters"})
    ->ArgsProduct({{1, 100, 1000}, {1, 0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
