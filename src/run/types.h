// The records of one path measurement: the options that steer a run, the
// per-TTL accumulator a run keeps, and the finished report with its hops.
// The report's result line is written by run/result_line.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "packet/probe_protocol.h"

// How probes reach the network: a raw socket of its own for every probe
// (the default), sockets shared by every run of the process, one per
// address family and source address (shared_probe_engine.h), or datagram
// sockets that need no capability (datagram_probe_engine.h).
enum class ProbeSockets { kPerProbe, kShared, kDatagram };

// A duration as the result line writes it: a signed count of nanoseconds.
using Nanos = int64_t;

// Each accessor stores the default into a field that holds 0 before it
// returns it, so reading changes the record: do not share one between runs.
// These defaults serve options built by hand (tests, benchmarks, tools);
// options made by the configuration store never hold 0, because the store
// applies its own defaults (Config::kDefault*) to the file's values first.
class MtrOptions {
 public:
  static constexpr int64_t kDefaultMaxHops = 30;
  static constexpr std::chrono::milliseconds kDefaultTimeout{800};
  static constexpr int64_t kDefaultSntSize = 10;

  int64_t MaxHops();
  int64_t TimeoutMs();
  // TimeoutMs() as a duration, default included.
  std::chrono::milliseconds Timeout() { return std::chrono::milliseconds(TimeoutMs()); }
  int64_t SntSize();
  void SetMaxHops(int64_t value) { maxHops = value; }
  void SetTimeoutMs(int64_t value) { timeoutMs = value; }
  void SetSntSize(int64_t value) { sntSize = value; }

  ProbeProtocol Protocol() const { return protocol; }
  void SetProtocol(ProbeProtocol value) { protocol = value; }
  // tcp and udp: the destination port, DefaultProbePort when 0. icmp: 0.
  int64_t Port();
  void SetPort(int64_t value) { port = value; }
  // tcp and udp: the source port of every probe of the run. 0 lets the
  // engine derive one from the destination, protocol and port, so that a
  // target keeps one flow from run to run; a caller that knows more of the
  // target's identity sets it. Unused for icmp.
  uint16_t SourcePort() const { return sourcePort; }
  void SetSourcePort(uint16_t value) { sourcePort = value; }
  // icmp: the checksum of every echo request of the run (1..0xfffe, see
  // MakeProbePayload in icmp_packet.h). 0 lets the engine derive one from
  // the destination, so that a target keeps one flow from run to run; a
  // caller that knows more of the target's identity sets it. Unused for tcp
  // and udp.
  uint16_t FlowChecksum() const { return flowChecksum; }
  void SetFlowChecksum(uint16_t value) { flowChecksum = value; }

 private:
  int64_t maxHops = 0;
  int64_t timeoutMs = 0;
  int64_t sntSize = 0;
  ProbeProtocol protocol = ProbeProtocol::kIcmp;
  int64_t port = 0;
  uint16_t sourcePort = 0;
  uint16_t flowChecksum = 0;
};

// One address that answered probes of a TTL, and how many of them. Where
// routers balance per packet (or a route changes within a run), one TTL
// has several.
struct HopResponder {
  std::string Host;
  int64_t Answers = 0;
  bool operator==(const HopResponder&) const = default;
};

// Statistics of one TTL while a run probes; never written out.
struct MtrReturn {
  bool Success = false;
  int64_t TTL = 0;
  std::string Host = "???";
  int64_t SuccSum = 0;
  std::chrono::nanoseconds LastTime{0};
  std::chrono::nanoseconds AllTime{0};
  std::chrono::nanoseconds BestTime{0};  // 0 until the first answer
  std::chrono::nanoseconds AvgTime{0};
  std::chrono::nanoseconds WrstTime{0};  // 0 until the first answer
  // Every address that answered, in the order of its first answer; Host is
  // the last one to answer.
  std::vector<HopResponder> Responders{};
};

// One hop of a report; members in the order of the result line. The times
// are plain nanosecond counts, as the line and its readers take them.
struct IcmpHop {
  bool Success = false;
  std::string Address;
  std::string Host;
  int64_t N = 0;
  int64_t TTL = 0;
  int64_t Snt = 0;
  Nanos LastTime = 0;
  Nanos AvgTime = 0;
  Nanos BestTime = 0;
  Nanos WrstTime = 0;
  float Loss = 0;
  // Not part of the result line, whose Host names only the last address to
  // answer: every address that answered this TTL's probes, in the order of
  // its first answer, with its count, for the metrics.
  std::vector<HopResponder> Responders{};
};

// One report; members in the order of the result line.
struct MtrResult {
  std::string NodeName;
  std::string TargetNode;
  std::string Operator;
  std::string Timestamp;
  std::string SrcAddress;
  std::string DestAddress;
  // On the result line only for tcp and udp, where Port is the
  // destination port; an icmp line is as it always was.
  ProbeProtocol Protocol = ProbeProtocol::kIcmp;
  int64_t Port = 0;
  std::vector<IcmpHop> Hops;
  // Not part of the result line: what the run cost, for whoever keeps the
  // daemon's figures. ProbesSent counts the probes whose request left the
  // host (IcmpResult::sent); one that failed before its send (no route, no
  // socket) is a lost probe in Hops but no probe sent.
  int64_t ProbesSent = 0;
  int64_t ProbesAnswered = 0;
};
