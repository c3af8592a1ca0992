// The leanest prober that still records every answer: the reference that
// bench/floor.sh holds the shared engine against. For every target, TTLs 1
// to --ttls, --rounds rounds: echo requests (icmp) or SYNs (tcp) on one raw
// socket per family, sendmmsg batches of 64 with a hop-limit control message
// each, recvmmsg of what came back after every batch, every answer matched
// to its probe by identifier and sequence (icmp) or by the sequence number
// it acknowledges or quotes (tcp). No report, no log, no kernel stamps: what
// is left is the system calls every prober must make, and the test
// network's own cost, which the routers charge to the sender's calls.
//
//   floor --protocol icmp|tcp --targets FILE --src4 A --src6 A
//         [--ttls 4] [--rounds 5] [--port 443] [--rate PROBES_PER_S]
//         [--timeout-ms 1000] [--stamps 0|1] [--tick-ms 10]
//
// Prints one line: probes sent, answers recorded, CPU (user, system) and
// CPU per probe. With --rate, what is due goes out each --tick-ms (10) as
// one batch.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/icmp.h>
#include <linux/net_tstamp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Size of a send batch and of one recvmmsg call. Queue sends a batch as soon as it holds this many
// probes, Flush sends a shorter one, and both then read what has come back.
constexpr int kBatch = 64;
// Source port of every SYN. Match accepts a TCP segment only when it is addressed to this port.
constexpr uint16_t kSourcePort = 61000;
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kUnreachable4 = 3;
constexpr uint8_t kEcho4 = 8;
constexpr uint8_t kTimeExceeded4 = 11;

struct Options {
  bool tcp = false;
  std::string targets;
  std::string src4;
  std::string src6;
  // ttls times rounds is the number of probes per target; Load refuses more than 32. The defaults
  // give 4 * 5 = 20.
  int ttls = 4;
  int rounds = 5;
  uint16_t port = 443;
  // Zero means no pacing: Run then queues probes as fast as the sends go through.
  long rate = 0;
  long timeout_ms = 1000;
  long tick_ms = 10;  // with a rate: one batch of what is due each tick
  // The daemon's kernel stamps too: a software transmit stamp of every
  // message, numbered, read back after every batch, and a receive stamp
  // of every answer. What they cost is fidelity's, not the engine's.
  bool stamps = false;
};

// Only the address of the family that v6 names is filled in; the other stays zero.
struct Target {
  bool v6 = false;
  in_addr a4{};
  in6_addr a6{};
};

// Prints errno, so it has to be called before anything else can overwrite the failed call's error.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Adds the data up as big-endian 16-bit words without folding, so a checksum over several pieces
// can be chained through sum. An odd last byte counts as the high half of a word, so only the last
// piece of a chain may have odd length.
uint32_t Sum(const void* data, size_t length, uint32_t sum = 0) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  return sum;
}
// Carries are added back in until none is left, since one pass can create another: 0x1ffff becomes
// 0x10000, then 0x0001. The result is the complement, 0xfffe here, in network order and ready to
// copy into a packet.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The probe's number: target, round and TTL in one, carried as the echo's
// identifier and sequence or as the SYN's sequence number.
struct ProbeId {
  // Index into targets_, which is also the row in answered_.
  uint32_t target;
  uint32_t step;  // round * ttls + ttl - 1
};

// Sends the probes and ticks off their answers on one thread. Open and Load must both come before
// Run, which needs the sockets, the targets and the answered_ table; Print reads the totals
// afterwards. No probe is remembered individually: its number travels in the packet and is
// recovered from the answer.
class Prober {
 public:
  explicit Prober(const Options& options) : options_(options) {}

  void Open() {
    // The ICMP sockets are opened in TCP mode too, because routers report an expired SYN by ICMP.
    icmp4_ = RawSocket(AF_INET, IPPROTO_ICMP, options_.src4);
    icmp6_ = RawSocket(AF_INET6, IPPROTO_ICMPV6, options_.src6);
    icmp_filter filter4{};
    // A set bit blocks that ICMP type, hence the complement: bits 0, 3 and 11 are clear and those
    // three types pass. Match relies on this, treating whatever is not an echo reply as an error
    // that quotes a probe.
    filter4.data = ~((1U << kEchoReply4) | (1U << kTimeExceeded4) | (1U << kUnreachable4));
    setsockopt(icmp4_, SOL_RAW, ICMP_FILTER, &filter4, sizeof filter4);
    icmp6_filter filter6;
    // Block everything first, then open the three types; in the other order the block would undo
    // the passes.
    ICMP6_FILTER_SETBLOCKALL(&filter6);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter6);
    ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter6);
    ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter6);
    setsockopt(icmp6_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter6, sizeof filter6);
    if (options_.tcp) {
      tcp4_ = RawSocket(AF_INET, IPPROTO_TCP, options_.src4);
      tcp6_ = RawSocket(AF_INET6, IPPROTO_TCP, options_.src6);
      // Offset of the checksum field within the TCP header. The kernel's sum covers the IPv6
      // pseudo-header, so BuildSyn leaves the field zero for IPv6.
      const int offset = 16;  // the TCP checksum: the kernel fills it in
      if (setsockopt(tcp6_, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset) != 0) Die("IPV6_CHECKSUM");
    }
    if (options_.stamps) {
      // OPT_TSONLY returns transmit stamps without a copy of the packet, which is why TakeStamps
      // supplies control buffers but no data buffer.
      const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                        SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
      for (int fd : {icmp4_, icmp6_, tcp4_, tcp6_}) {
        // The TCP descriptors are still -1 in ICMP mode and are skipped.
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) Die("SO_TIMESTAMPING");
      }
    }
    // BuildSyn needs the address for the IPv4 pseudo-header. RawSocket has already exited if it
    // does not parse.
    inet_pton(AF_INET, options_.src4.c_str(), &local4_);
    inet_pton(AF_INET6, options_.src6.c_str(), &local6_);
  }

  // Reads one address per line, skipping empty lines. IPv4 is tried first, then IPv6; a line that
  // is neither ends the program with status 2.
  void Load() {
    std::ifstream in(options_.targets);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Target target;
      if (inet_pton(AF_INET, line.c_str(), &target.a4) == 1) {
        target.v6 = false;
      } else if (inet_pton(AF_INET6, line.c_str(), &target.a6) == 1) {
        target.v6 = true;
      } else {
        std::fprintf(stderr, "floor: bad target %s\n", line.c_str());
        std::exit(2);
      }
      targets_.push_back(target);
    }
    const size_t steps = static_cast<size_t>(options_.ttls) * static_cast<size_t>(options_.rounds);
    // One byte per possible probe, laid out as a row of steps for each target, the layout Record
    // indexes.
    answered_.assign(targets_.size() * steps, 0);
    // The limits come from how a probe's number is packed: the echo identifier has 16 bits for the
    // target, and the SYN's sequence number keeps the step in its low 5 bits, 0 to 31.
    if (targets_.size() >= (1U << 16) || steps > 32) {
      std::fprintf(stderr, "floor: at most 65535 targets and 32 probes each\n");
      std::exit(2);
    }
  }

  // Goes through all targets at one TTL before the next TTL, and all TTLs before the next round,
  // so two probes to the same target are a whole pass over the list apart.
  void Run() {
    const int64_t start = NowNs();
    const int64_t tick = options_.tick_ms * 1000 * 1000;
    int64_t next_tick = start;
    for (int round = 0; round < options_.rounds; ++round) {
      for (int ttl = 1; ttl <= options_.ttls; ++ttl) {
        for (uint32_t t = 0; t < targets_.size(); ++t) {
          // The count allowed is elapsed time times rate, plus one so that the first probe leaves
          // at once. At 20000 probes per second, 10 ms after the start allows 200 + 1 = 201.
          // Queued probes count as well as sent ones, otherwise a partly filled batch would
          // overshoot.
          if (options_.rate > 0) {
            // Due by now: as many as the rate allows since the start.
            while (sent_ + Pending() >= static_cast<uint64_t>((NowNs() - start) * options_.rate / 1000000000) + 1) {
              Flush();
              // Ticks advance from the start time, not from the wake-up, so a late wake-up does
              // not add up. When a tick is already past, the wait is not positive and the loop
              // goes on without sleeping.
              next_tick += tick;
              const int64_t wait = next_tick - NowNs();
              if (wait > 0) {
                timespec sleep{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
                nanosleep(&sleep, nullptr);
              }
            }
          }
          // The step numbers a target's probes from 0: with 4 TTLs, round 2 and TTL 3 give 2 * 4 +
          // 3 - 1 = 10.
          Queue(t, ProbeId{t, static_cast<uint32_t>(round * options_.ttls + ttl - 1)}, ttl);
        }
      }
    }
    // Sends the partly filled batches. It must precede the wait below, because sent_ counts a
    // probe only once its batch has gone out.
    Flush();
    // The last answers: until every probe is answered or the timeout has
    // passed since the last send.
    const int64_t until = NowNs() + options_.timeout_ms * 1000000;
    while (answers_ < sent_ && NowNs() < until) {
      pollfd fds[4] = {{icmp4_, POLLIN, 0}, {icmp6_, POLLIN, 0}, {tcp4_, POLLIN, 0}, {tcp6_, POLLIN, 0}};
      // Rounded up to a whole millisecond, so the last fraction is waited out in poll instead of
      // spinning with a zero timeout.
      const int left = static_cast<int>((until - NowNs()) / 1000000) + 1;
      // The TCP entries come last so that ICMP mode can leave them out. A timeout or an
      // interrupted poll goes back to the loop condition, which checks the clock.
      if (poll(fds, options_.tcp ? 4 : 2, left) <= 0) continue;
      ReadAll();
    }
  }

  void Print() const {
    rusage usage;
    // Covers the whole process, so the cost per probe includes receiving and matching, and also
    // the setup in Open and Load. For example, 0.2 s user and 0.8 s system over 500000 probes
    // print as 2.00 us.
    getrusage(RUSAGE_SELF, &usage);
    const double user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    const double system = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    std::printf("floor: probes=%llu answers=%llu cpu_user_s=%.3f cpu_sys_s=%.3f us_per_probe=%.2f\n",
                static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(answers_), user, system,
                sent_ == 0 ? 0.0 : (user + system) * 1e6 / static_cast<double>(sent_));
  }

 private:
  // Everything one message header points at. The kernel reads it during sendmmsg, so a slot must
  // stay in place and unchanged from Queue until Send is done. The address field is the IPv6 size
  // and also holds the smaller IPv4 address.
  struct Slot {
    alignas(8) uint8_t packet[64];
    sockaddr_in6 to;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    iovec iov;
  };
  // One batch per address family, because a sendmmsg call goes out on a single socket.
  struct Batch {
    int fd = -1;
    bool v6 = false;
    int count = 0;
    Slot slots[kBatch];
    mmsghdr headers[kBatch];
  };

  static int RawSocket(int family, int protocol, const std::string& source) {
    // Non-blocking, so a full send buffer comes back to Send as EAGAIN and answers can be read in
    // the meantime.
    const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) Die("socket");
    sockaddr_storage local{};
    socklen_t length;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      a->sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &a->sin_addr) != 1) Die("--src4");
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local);
      a->sin6_family = AF_INET6;
      if (inet_pton(AF_INET6, source.c_str(), &a->sin6_addr) != 1) Die("--src6");
      length = sizeof *a;
    }
    // Fixes the source address, which has to match the one BuildSyn puts into its IPv4 checksum.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) Die("bind");
    const int bytes = 8 * 1024 * 1024;
    // The result is ignored: without the privilege for it, the socket keeps its default buffer
    // size.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    return fd;
  }

  // Probes queued but not yet in sent_.
  int Pending() const { return batch4_.count + batch6_.count; }

  // Fills the next free slot of the target's family. There is always one, because a batch that
  // reaches kBatch is sent, and so emptied, before this returns.
  void Queue(uint32_t index, ProbeId id, int ttl) {
    const Target& target = targets_[index];
    Batch& batch = target.v6 ? batch6_ : batch4_;
    batch.v6 = target.v6;
    batch.fd = options_.tcp ? (target.v6 ? tcp6_ : tcp4_) : (target.v6 ? icmp6_ : icmp4_);
    Slot& slot = batch.slots[batch.count];
    size_t length = options_.tcp ? BuildSyn(slot.packet, target, id) : BuildEcho(slot.packet, target.v6, id);
    std::memset(&slot.to, 0, sizeof slot.to);
    socklen_t to_length;
    if (target.v6) {
      slot.to.sin6_family = AF_INET6;
      slot.to.sin6_addr = target.a6;
      to_length = sizeof(sockaddr_in6);
    } else {
      auto* to = reinterpret_cast<sockaddr_in*>(&slot.to);
      to->sin_family = AF_INET;
      to->sin_addr = target.a4;
      to_length = sizeof(sockaddr_in);
    }
    slot.iov = iovec{slot.packet, length};
    msghdr& header = batch.headers[batch.count].msg_hdr;
    header = msghdr{};
    header.msg_name = &slot.to;
    header.msg_namelen = to_length;
    header.msg_iov = &slot.iov;
    header.msg_iovlen = 1;
    header.msg_control = slot.control;
    // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too short
    // for a header.
    header.msg_controllen = sizeof slot.control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = target.v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    // The hop limit goes with each message, so probes with different TTLs can share a batch and no
    // setsockopt is needed between them.
    c->cmsg_type = target.v6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    if (++batch.count == kBatch) {
      Send(batch);
      ReadAll();
    }
  }

  // Also reads when nothing is queued, so the pacing loop in Run collects answers on every tick.
  void Flush() {
    if (batch4_.count > 0) Send(batch4_);
    if (batch6_.count > 0) Send(batch6_);
    ReadAll();
  }

  void Send(Batch& batch) {
    int done = 0;
    while (done < batch.count) {
      // The kernel may take only part of the batch, and the next call resumes after it: if 40 of
      // 64 went out, it starts at header 40 with 24 left.
      const int n = sendmmsg(batch.fd, batch.headers + done, static_cast<unsigned>(batch.count - done), 0);
      if (n < 0) {
        // Conditions that pass. It waits at most 10 ms for room, then reads answers so the receive
        // buffers do not fill up while sending is stalled. Any other error ends the run.
        if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) {
          pollfd out{batch.fd, POLLOUT, 0};
          poll(&out, 1, 10);
          ReadAll();
          continue;
        }
        Die("sendmmsg");
      }
      done += n;
    }
    if (options_.stamps) TakeStamps(batch.fd, batch.count);
    sent_ += static_cast<uint64_t>(batch.count);
    batch.count = 0;
  }

  // An 8-byte ICMP header followed by 8 zero bytes of data. The identifier carries the target and
  // the sequence field the step.
  size_t BuildEcho(uint8_t* packet, bool v6, ProbeId id) {
    std::memset(packet, 0, 16);
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : kEcho4;
    const uint16_t identifier = htons(static_cast<uint16_t>(id.target));
    const uint16_t sequence = htons(static_cast<uint16_t>(id.step));
    std::memcpy(packet + 4, &identifier, 2);
    std::memcpy(packet + 6, &sequence, 2);
    // Computed while the checksum field is still zero, as the sum requires. For ICMPv6 the kernel
    // fills the checksum in itself.
    if (!v6) {
      const uint16_t checksum = Fold(Sum(packet, 16));
      std::memcpy(packet + 2, &checksum, 2);
    }
    return 16;
  }

  size_t BuildSyn(uint8_t* packet, const Target& target, ProbeId id) {
    std::memset(packet, 0, 20);
    const uint16_t source = htons(kSourcePort);
    const uint16_t port = htons(options_.port);
    // Target 3 at step 10 gives 3 * 32 + 10 = 106. A reply acknowledges 107; Match subtracts one,
    // and MatchSequence splits 106 back into 3 and 10.
    const uint32_t sequence = htonl(id.target << 5 | id.step);
    std::memcpy(packet, &source, 2);
    std::memcpy(packet + 2, &port, 2);
    std::memcpy(packet + 4, &sequence, 4);
    // Header length of five 32-bit words, in the upper half of the byte: 20 bytes, no options.
    packet[12] = 5 << 4;
    packet[13] = 0x02;  // SYN
    packet[14] = 0xff;
    packet[15] = 0xff;
    // The IPv4 checksum also covers a pseudo-header: both addresses, the protocol and the TCP
    // length of 20. Addition does not depend on order, so these are summed first and passed on as
    // the starting value.
    if (!target.v6) {
      uint32_t sum = Sum(&local4_, 4);
      sum = Sum(&target.a4, 4, sum);
      sum += IPPROTO_TCP + 20;
      const uint16_t checksum = Fold(Sum(packet, 20, sum));
      std::memcpy(packet + 16, &checksum, 2);
    }
    return 20;
  }

  void Record(uint32_t target, uint32_t step) {
    // The numbers come off the network and may belong to another program's traffic, so anything
    // outside the table is dropped before it is used as an index.
    if (target >= targets_.size() || step >= static_cast<uint32_t>(options_.ttls * options_.rounds)) return;
    uint8_t& seen = answered_[target * static_cast<size_t>(options_.ttls * options_.rounds) + step];
    // A repeated answer to the same probe counts once, which keeps answers_ a count of distinct
    // probes.
    if (seen) return;
    seen = 1;
    ++answers_;
  }

  // An echo request, or a SYN, as an answer quotes it (at its start).
  void MatchQuotedEcho(const uint8_t* inner, size_t length) {
    // Also used for echo replies, which carry the identifier and sequence at the same offsets, 4
    // and 6, as the request.
    if (length < 8) return;
    Record(static_cast<uint32_t>(inner[4] << 8 | inner[5]), static_cast<uint32_t>(inner[6] << 8 | inner[7]));
  }
  void MatchSequence(uint32_t sequence) { Record(sequence >> 5, sequence & 31); }
  void MatchQuotedSyn(const uint8_t* inner, size_t length) {
    // Eight bytes are enough: the ports take the first four and the sequence number the next four.
    // An ICMP error need not quote more of the TCP header than that.
    if (length < 8) return;
    uint32_t sequence;
    std::memcpy(&sequence, inner + 4, 4);
    MatchSequence(ntohl(sequence));
  }

  // Finds the probe an answer belongs to, by the socket it arrived on. IPv4 raw sockets deliver
  // the IP header in front of the payload and IPv6 ones do not, so only the IPv4 branches skip
  // one. Anything too short is ignored.
  void Match(int fd, const uint8_t* data, size_t length) {
    if (fd == icmp4_) {
      if (length < 20) return;
      // The low four bits give the header length in 32-bit words: a first byte of 0x45 means 5 * 4
      // = 20 bytes.
      const size_t ip = static_cast<size_t>(data[0] & 0x0f) * 4;
      if (length < ip + 8) return;
      const uint8_t* icmp = data + ip;
      const size_t rest = length - ip;
      if (icmp[0] == kEchoReply4) {
        if (!options_.tcp) MatchQuotedEcho(icmp, rest);
        return;
      }
      // An error message from here on: 8 bytes of ICMP header, then the probe's own IP header,
      // then the start of its payload. The quoted header's length is read from the quote, and at
      // least 8 payload bytes must follow it.
      if (rest < 8 + 20) return;
      const uint8_t* quoted = icmp + 8;
      const size_t quoted_ip = static_cast<size_t>(quoted[0] & 0x0f) * 4;
      if (rest < 8 + quoted_ip + 8) return;
      if (options_.tcp) {
        MatchQuotedSyn(quoted + quoted_ip, rest - 8 - quoted_ip);
      } else {
        MatchQuotedEcho(quoted + quoted_ip, rest - 8 - quoted_ip);
      }
    } else if (fd == icmp6_) {
      if (length < 8) return;
      if (data[0] == ICMP6_ECHO_REPLY) {
        if (!options_.tcp) MatchQuotedEcho(data, length);
        return;
      }
      // 8 bytes of ICMPv6 header plus the fixed 40-byte IPv6 header put the quoted probe at offset
      // 48.
      if (length < 8 + 40 + 8) return;
      if (options_.tcp) {
        MatchQuotedSyn(data + 48, length - 48);
      } else {
        MatchQuotedEcho(data + 48, length - 48);
      }
    } else {
      size_t offset = 0;
      if (fd == tcp4_) {
        if (length < 20) return;
        offset = static_cast<size_t>(data[0] & 0x0f) * 4;
      }
      if (length < offset + 20) return;
      const uint8_t* tcp = data + offset;
      // A raw TCP socket also sees segments of other connections, so only those from the probed
      // port to our source port go on. The flags are not looked at: a SYN-ACK and a reset both
      // count as an answer.
      if ((tcp[0] << 8 | tcp[1]) != options_.port || (tcp[2] << 8 | tcp[3]) != kSourcePort) return;
      uint32_t acknowledged;
      std::memcpy(&acknowledged, tcp + 8, 4);
      // A SYN uses up one sequence number, so the acknowledgement is one past the probe's. An
      // acknowledgement of 0 wraps to a target far out of range, which Record drops.
      MatchSequence(ntohl(acknowledged) - 1);
    }
  }

  // Reads transmit stamps from the socket's error queue without waiting. The contents are
  // discarded; only the cost of fetching them matters here.
  void TakeStamps(int fd, int count) {
    static mmsghdr headers[kBatch];
    static uint8_t controls[kBatch][192];
    for (int i = 0; i < count; ++i) {
      headers[i].msg_hdr = msghdr{};
      headers[i].msg_hdr.msg_control = controls[i];
      headers[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    recvmmsg(fd, headers, static_cast<unsigned>(count), MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
  }

  void Read(int fd) {
    if (fd < 0) return;
    // Static, so the buffers are reused by every call and socket; this only works with a single
    // thread reading.
    static uint8_t controls[kBatch][128];
    static uint8_t buffers[kBatch][1500];
    static mmsghdr headers[kBatch];
    static iovec iovs[kBatch];
    static sockaddr_in6 from[kBatch];
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = iovec{buffers[i], sizeof buffers[i]};
        // Rebuilt before every call, because the kernel overwrites the address and control lengths
        // with what it actually delivered.
        headers[i].msg_hdr = msghdr{};
        headers[i].msg_hdr.msg_name = &from[i];
        headers[i].msg_hdr.msg_namelen = sizeof from[i];
        headers[i].msg_hdr.msg_iov = &iovs[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        if (options_.stamps) {
          headers[i].msg_hdr.msg_control = controls[i];
          headers[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
      }
      const int n = recvmmsg(fd, headers, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) Match(fd, buffers[i], headers[i].msg_len);
      // A batch that is not full means the socket had no more waiting, which saves a further call
      // just to be told so. After a full one there may be more.
      if (n < kBatch) return;
    }
  }

  void ReadAll() {
    Read(icmp4_);
    Read(icmp6_);
    Read(tcp4_);
    Read(tcp6_);
  }

  // Held by reference, so the options must outlive the prober; main declares them first.
  const Options& options_;
  std::vector<Target> targets_;
  std::vector<uint8_t> answered_;
  int icmp4_ = -1;
  int icmp6_ = -1;
  int tcp4_ = -1;
  int tcp6_ = -1;
  in_addr local4_{};
  in6_addr local6_{};
  Batch batch4_;
  Batch batch6_;
  uint64_t sent_ = 0;
  uint64_t answers_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--protocol") {
      options.tcp = std::string(value) == "tcp";
    } else if (key == "--targets") {
      options.targets = value;
    } else if (key == "--src4") {
      options.src4 = value;
    } else if (key == "--src6") {
      options.src6 = value;
    } else if (key == "--ttls") {
      options.ttls = std::atoi(value);
    } else if (key == "--rounds") {
      options.rounds = std::atoi(value);
    } else if (key == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value));
    } else if (key == "--rate") {
      options.rate = std::atol(value);
    } else if (key == "--stamps") {
      options.stamps = std::string(value) == "1";
    } else if (key == "--tick-ms") {
      options.tick_ms = std::atol(value);
    } else if (key == "--timeout-ms") {
      options.timeout_ms = std::atol(value);
    } else {
      std::fprintf(stderr, "floor: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  Prober prober(options);
  prober.Open();
  prober.Load();
  prober.Run();
  prober.Print();
  return 0;
}
