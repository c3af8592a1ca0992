// delayline: a wire with a delay, for giving lab paths realistic round-trip
// times where the kernel has no netem. It joins two TAP devices, possibly in
// different network namespaces, and copies every Ethernet frame from each to
// the other after holding it for a set delay (plus optional uniform jitter,
// with optional random loss), in both directions. Being a wire below IP it
// leaves TTLs, addresses and routes alone: put a TAP device where a veth end
// was and the path is the same, only slower.
//
//   delayline --a NS:DEV --b NS:DEV --delay-ms D [--jitter-ms J] [--loss PCT]
//       Runs until SIGINT/SIGTERM. Prints "ready" on stdout once both devices
//       are attached. SIGUSR1 prints the hold-error distribution since the
//       last one (KEY=VALUE on stdout) and starts a new one; so does the end.
//       NS may be empty ("":DEV) for the current namespace; the devices must
//       exist (ip tuntap add mode tap ...).
//
//   delayline --self-check [--delay-ms D] [--jitter-ms J] [--loss PCT]
//             [--rate PPS] [--seconds S]
//       In a private network namespace, sends PPS frames per second for S
//       seconds through a line between two TAP devices of its own and
//       prints the added-delay error distribution, end to end (sent to
//       received) and inside the line (due to released). Fails (status 1)
//       when a frame arrived more than 1 ms late, or out of order with no
//       jitter.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "delay_queue.h"
#include "latency_histogram.h"

namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

Error SystemError(const std::string& what) { return Error(what + ": " + SystemErrorText(errno)); }

struct Options {
  std::string a_ns, a_dev, b_ns, b_dev;
  double delay_ms = 0, jitter_ms = 0, loss_pct = 0;
  bool self_check = false;
  int64_t rate = 20000;
  double seconds = 5;
};

// Runs fn inside the named network namespace (empty: the current one) and
// comes back to the current one whatever happens.
Status InNamespace(const std::string& ns, const std::function<Status()>& fn) {
  if (ns.empty()) return fn();
  UniqueFd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home.valid()) return SystemError("open own network namespace");
  std::string path = "/var/run/netns/" + ns;
  UniqueFd target(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!target.valid()) return SystemError("open " + path);
  if (setns(target.get(), CLONE_NEWNET) != 0) return SystemError("enter " + path);
  Status status = fn();
  if (setns(home.get(), CLONE_NEWNET) != 0) return SystemError("return from " + path);
  return status;
}

// Attaches to (or, in a namespace of our own, creates) the TAP device dev.
Result<UniqueFd> OpenTap(const std::string& ns, const std::string& dev) {
  UniqueFd fd;
  Status status = InNamespace(ns, [&]() -> Status {
    fd.reset(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return SystemError("open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", dev.c_str());
    if (ioctl(fd.get(), TUNSETIFF, &request) != 0) return SystemError("attach TAP device " + dev);
    return Status::Ok();
  });
  if (!status.ok()) return status.error();
  return fd;
}

// One direction of the wire: frames read from `from` are written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  DelayQueue held;
  uint64_t dropped = 0;       // lost on purpose (--loss)
  uint64_t write_errors = 0;  // the kernel refused the frame
};

class DelayLine {
 public:
  DelayLine(UniqueFd a, UniqueFd b, const Options& options)
      : a_(std::move(a)), b_(std::move(b)), options_(options), random_(std::random_device{}()) {
    forward_.from = a_.get();
    forward_.to = b_.get();
    backward_.from = b_.get();
    backward_.to = a_.get();
  }

  // Moves frames until on_control, called whenever control_fd is readable,
  // returns false.
  Status Run(int control_fd, const std::function<bool()>& on_control) {
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!epoll.valid() || !timer.valid()) return SystemError("epoll/timerfd");
    for (int fd : {a_.get(), b_.get(), timer.get(), control_fd}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return SystemError("epoll_ctl");
    }
    epoll_event events[8];
    while (true) {
      int n = epoll_wait(epoll.get(), events, 8, -1);
      if (n < 0 && errno != EINTR) return SystemError("epoll_wait");
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == a_.get()) Drain(forward_);
        if (fd == b_.get()) Drain(backward_);
        if (fd == timer.get()) {
          uint64_t expirations;
          [[maybe_unused]] ssize_t r = read(fd, &expirations, sizeof expirations);
        }
        if (fd == control_fd && !on_control()) return Status::Ok();
      }
      ReleaseDue(forward_);
      ReleaseDue(backward_);
      ArmTimer(timer.get());
    }
  }

  // KEY=VALUE lines on the hold error since the last call, then a new count.
  std::string TakeReport() {
    std::string report = "LINE_" + hold_error_.Summary("HOLD_ERR_") + "\n";
    char line[200];
    std::snprintf(line, sizeof line, "LINE_DROPPED=%" PRIu64 " LINE_WRITE_ERRORS=%" PRIu64 " LINE_HELD_PEAK=%zu\n",
                  forward_.dropped + backward_.dropped, forward_.write_errors + backward_.write_errors, held_peak_);
    report += line;
    hold_error_.Reset();
    held_peak_ = 0;
    return report;
  }

  const LatencyHistogram& hold_error() const { return hold_error_; }

 private:
  int64_t HoldNs() {
    double ms = options_.delay_ms;
    if (options_.jitter_ms > 0) {
      ms += std::uniform_real_distribution<double>(-options_.jitter_ms, options_.jitter_ms)(random_);
    }
    return ms > 0 ? static_cast<int64_t>(ms * 1e6) : 0;
  }

  bool Lose() {
    return options_.loss_pct > 0 && std::uniform_real_distribution<double>(0, 100)(random_) < options_.loss_pct;
  }

  // Reads what is waiting, a bounded batch so the other side and the
  // releases are not starved under load.
  void Drain(Direction& direction) {
    for (int i = 0; i < 256; ++i) {
      ssize_t n = read(direction.from, buffer_.data(), buffer_.size());
      if (n <= 0) return;
      int64_t now = NowNs();
      if (Lose()) {
        ++direction.dropped;
        continue;
      }
      direction.held.Push(now, HoldNs(), std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + n));
      held_peak_ = std::max(held_peak_, forward_.held.Size() + backward_.held.Size());
    }
  }

  void ReleaseDue(Direction& direction) {
    int64_t now = NowNs();
    while (!direction.held.Empty() && direction.held.NextDue() <= now) {
      HeldPacket packet = direction.held.Pop();
      hold_error_.Add(now - packet.due_ns);
      if (write(direction.to, packet.frame.data(), packet.frame.size()) < 0) ++direction.write_errors;
      now = NowNs();
    }
  }

  void ArmTimer(int timer) {
    int64_t due = -1;
    for (Direction* direction : {&forward_, &backward_}) {
      if (direction->held.Empty()) continue;
      if (due < 0 || direction->held.NextDue() < due) due = direction->held.NextDue();
    }
    itimerspec spec{};  // all zero disarms
    if (due >= 0) {
      spec.it_value.tv_sec = due / 1'000'000'000;
      spec.it_value.tv_nsec = due % 1'000'000'000;
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  UniqueFd a_, b_;
  Options options_;
  std::mt19937_64 random_;
  Direction forward_, backward_;
  LatencyHistogram hold_error_;
  size_t held_peak_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

// Releases are timer driven: ask for tight timers and, when allowed, to run
// before the ordinary tasks that load the machine during a benchmark.
void AskForPromptWakeups() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  sched_param param{};
  param.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    std::fprintf(stderr, "delayline: no real-time priority (%s); releases may be late under load\n",
                 SystemErrorText(errno).c_str());
  }
}

int RunWire(const Options& options) {
  Result<UniqueFd> a = OpenTap(options.a_ns, options.a_dev);
  if (!a.ok()) return std::fprintf(stderr, "delayline: %s\n", a.error().message().c_str()), 1;
  Result<UniqueFd> b = OpenTap(options.b_ns, options.b_dev);
  if (!b.ok()) return std::fprintf(stderr, "delayline: %s\n", b.error().message().c_str()), 1;

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  UniqueFd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd.valid()) return std::fprintf(stderr, "delayline: signalfd failed\n"), 1;

  AskForPromptWakeups();
  DelayLine line(std::move(a.value()), std::move(b.value()), options);
  std::printf("ready\n");
  std::fflush(stdout);
  Status status = line.Run(signal_fd.get(), [&] {
    signalfd_siginfo info;
    if (read(signal_fd.get(), &info, sizeof info) != sizeof info) return true;
    std::printf("%s", line.TakeReport().c_str());
    std::fflush(stdout);
    return info.ssi_signo == SIGUSR1;
  });
  if (!status.ok()) return std::fprintf(stderr, "delayline: %s\n", status.message().c_str()), 1;
  return 0;
}

// ---- self-check ----------------------------------------------------------

constexpr uint16_t kProbeEtherType = 0x88b5;  // IEEE local experimental

struct ProbeFrame {
  uint8_t dst[6];
  uint8_t src[6];
  uint16_t ether_type;
  uint64_t sequence;
  int64_t sent_ns;
  uint8_t padding[32];
} __attribute__((packed));

Status BringUp(const char* dev) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return SystemError("socket");
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", dev);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return SystemError(std::string("flags of ") + dev);
  request.ifr_flags |= IFF_UP;
  if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return SystemError(std::string("bring up ") + dev);
  return Status::Ok();
}

Result<UniqueFd> PacketSocket(const char* dev, uint16_t protocol) {
  UniqueFd sock(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol)));
  if (!sock.valid()) return SystemError("packet socket");
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(protocol);
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", dev);
  if (ioctl(sock.get(), SIOCGIFINDEX, &request) != 0) return SystemError(std::string("index of ") + dev);
  address.sll_ifindex = request.ifr_ifindex;
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return SystemError(std::string("bind packet socket to ") + dev);
  }
  int buffer = 64 << 20;
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  return sock;
}

struct SelfCheckCounts {
  std::atomic<uint64_t> sent{0};
  uint64_t received = 0;
  uint64_t reordered = 0;
  LatencyHistogram added_error;  // received - sent - asked delay
};

// Paces frames out of dev at the asked rate, a small batch per tick.
void SendProbes(int sock, const Options& options, SelfCheckCounts& counts) {
  ProbeFrame frame{};
  std::memset(frame.dst, 0xff, sizeof frame.dst);
  const uint8_t src[6] = {0x02, 0, 0, 0, 0, 1};
  std::memcpy(frame.src, src, sizeof src);
  frame.ether_type = htons(kProbeEtherType);
  const int64_t total = static_cast<int64_t>(options.rate * options.seconds);
  const int64_t tick_ns = 200'000;
  const int64_t start = NowNs();
  int64_t sent = 0;
  for (int64_t tick = 1; sent < total; ++tick) {
    int64_t due_count = std::min<int64_t>(total, options.rate * tick * tick_ns / 1'000'000'000);
    for (; sent < due_count; ++sent) {
      frame.sequence = static_cast<uint64_t>(sent);
      frame.sent_ns = NowNs();
      if (send(sock, &frame, sizeof frame, 0) == sizeof frame) counts.sent.fetch_add(1);
    }
    int64_t wake = start + tick * tick_ns;
    timespec ts{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

void ReceiveProbes(int sock, int64_t delay_ns, int64_t stop_at_ns, SelfCheckCounts& counts) {
  uint64_t highest = 0;
  bool any = false;
  while (NowNs() < stop_at_ns) {
    ProbeFrame frame;
    timeval wait{0, 100'000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = recv(sock, &frame, sizeof frame, 0);
    int64_t now = NowNs();
    if (n != sizeof frame || ntohs(frame.ether_type) != kProbeEtherType) continue;
    ++counts.received;
    counts.added_error.Add(now - frame.sent_ns - delay_ns);
    if (any && frame.sequence < highest) ++counts.reordered;
    highest = std::max(highest, frame.sequence);
    any = true;
  }
}

// Two TAP devices of our own, up, with a packet socket sending out of the
// first and one receiving what the line delivers into the second.
Status SetUpSelfCheck(const Options& options, UniqueFd& tap_a, UniqueFd& tap_b, UniqueFd& out, UniqueFd& in) {
  Result<UniqueFd> a = OpenTap("", options.a_dev);
  if (!a.ok()) return a.error();
  tap_a = std::move(a.value());
  Result<UniqueFd> b = OpenTap("", options.b_dev);
  if (!b.ok()) return b.error();
  tap_b = std::move(b.value());
  for (const std::string& dev : {options.a_dev, options.b_dev}) {
    Status up = BringUp(dev.c_str());
    if (!up.ok()) return up;
  }
  Result<UniqueFd> sender = PacketSocket(options.a_dev.c_str(), 0);
  if (!sender.ok()) return sender.error();
  out = std::move(sender.value());
  Result<UniqueFd> receiver = PacketSocket(options.b_dev.c_str(), kProbeEtherType);
  if (!receiver.ok()) return receiver.error();
  in = std::move(receiver.value());
  return Status::Ok();
}

int RunSelfCheck(Options options) {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::fprintf(stderr, "delayline: private network namespace: %s\n", SystemErrorText(errno).c_str()), 1;
  }
  options.a_dev = "dlcheck-a";
  options.b_dev = "dlcheck-b";
  UniqueFd tap_a, tap_b, out, in;
  Status ready = SetUpSelfCheck(options, tap_a, tap_b, out, in);
  if (!ready.ok()) return std::fprintf(stderr, "delayline: %s\n", ready.message().c_str()), 1;

  UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  DelayLine line(std::move(tap_a), std::move(tap_b), options);
  SelfCheckCounts counts;
  const int64_t delay_ns = static_cast<int64_t>(options.delay_ms * 1e6);
  const int64_t drain_ns = delay_ns + static_cast<int64_t>(options.jitter_ms * 1e6) + 500'000'000;
  const int64_t stop_at = NowNs() + static_cast<int64_t>(options.seconds * 1e9) + drain_ns;

  // The measuring threads get the same priority, so that what they see is
  // the line's lateness and not their own.
  std::thread receiver([&] {
    AskForPromptWakeups();
    ReceiveProbes(in.get(), delay_ns, stop_at, counts);
  });
  std::thread sender([&] {
    AskForPromptWakeups();
    SendProbes(out.get(), options, counts);
    while (NowNs() < stop_at) usleep(10'000);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(stop.get(), &one, sizeof one);
  });
  AskForPromptWakeups();
  Status status = line.Run(stop.get(), [] { return false; });
  sender.join();
  receiver.join();
  if (!status.ok()) return std::fprintf(stderr, "delayline: %s\n", status.message().c_str()), 1;

  const LatencyHistogram& hold = line.hold_error();
  std::printf("delayline self-check: delay %.3f ms, jitter %.3f ms, loss %.1f %%, %" PRId64 " frames/s for %.1f s\n",
              options.delay_ms, options.jitter_ms, options.loss_pct, options.rate, options.seconds);
  std::printf("SENT=%" PRIu64 " RECEIVED=%" PRIu64 " REORDERED=%" PRIu64 "\n", counts.sent.load(), counts.received,
              counts.reordered);
  std::printf("%s\n", counts.added_error.Summary("ADDED_ERR_").c_str());
  std::printf("LINE_%s\n", hold.Summary("HOLD_ERR_").c_str());
  std::printf("added-delay error end to end (us): p50 %" PRId64 ", p99 %" PRId64 ", p99.9 %" PRId64 ", max %" PRId64
              "; past 1 ms: %" PRIu64 " of %" PRIu64 "\n",
              counts.added_error.Quantile(0.5), counts.added_error.Quantile(0.99), counts.added_error.Quantile(0.999),
              counts.added_error.max_us(), counts.added_error.over_bound(), counts.added_error.count());
  bool late = counts.added_error.over_bound() > 0;
  bool disordered = options.jitter_ms == 0 && counts.reordered > 0;
  bool lost = options.loss_pct == 0 && counts.received < counts.sent.load();
  if (late || disordered || lost) {
    std::printf("self-check FAILED:%s%s%s\n", late ? " frames more than 1 ms late" : "",
                disordered ? " reordered without jitter" : "", lost ? " frames lost without loss" : "");
    return 1;
  }
  std::printf("self-check passed\n");
  return 0;
}

bool SplitNsDev(const char* text, std::string& ns, std::string& dev) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  ns.assign(text, colon);
  dev.assign(colon + 1);
  return !dev.empty() && dev.size() < IFNAMSIZ;
}

int Usage() {
  std::fprintf(stderr,
               "usage: delayline --a NS:DEV --b NS:DEV --delay-ms D [--jitter-ms J] [--loss PCT]\n"
               "       delayline --self-check [--delay-ms D] [--jitter-ms J] [--loss PCT] [--rate PPS] "
               "[--seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--self-check") {
      options.self_check = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    char* end = nullptr;
    if (flag == "--a" || flag == "--b") {
      bool ok = flag == "--a" ? SplitNsDev(value, options.a_ns, options.a_dev)
                              : SplitNsDev(value, options.b_ns, options.b_dev);
      if (!ok) return Usage();
      continue;
    }
    double number = std::strtod(value, &end);
    if (end == value || *end != '\0' || number < 0) return Usage();
    if (flag == "--delay-ms")
      options.delay_ms = number;
    else if (flag == "--jitter-ms")
      options.jitter_ms = number;
    else if (flag == "--loss")
      options.loss_pct = number;
    else if (flag == "--rate")
      options.rate = static_cast<int64_t>(number);
    else if (flag == "--seconds")
      options.seconds = number;
    else
      return Usage();
  }
  if (options.self_check) return RunSelfCheck(options);
  if (options.a_dev.empty() || options.b_dev.empty()) return Usage();
  return RunWire(options);
}
