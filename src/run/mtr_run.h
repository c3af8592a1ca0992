// One path measurement as a state machine: which probe comes next, what an
// answer changes, and the report at the end. The probe itself lives
// elsewhere, so that a blocking caller (RunMtr, one thread per run) and the
// shared-socket engine (many runs on one event loop) run the very same
// rounds and condense the very same report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/probe_result.h"
#include "run/types.h"

class MtrRun {
 public:
  // Reads `options` once, defaults included.
  MtrRun(std::string source, std::string destination, MtrOptions& options);
  MtrRun(const MtrRun&) = delete;
  MtrRun& operator=(const MtrRun&) = delete;

  // The TTL of the probe to send next, or nullopt once the run is over.
  std::optional<int64_t> NextTtl() const;
  // The outcome of the probe NextTtl() named; moves on to the next one.
  void Record(const IcmpResult& answer);
  // The report. Call once, when NextTtl() is nullopt. Its hops end at the
  // first TTL whose host is the destination or where a router refused a
  // probe, whatever later rounds probed beyond it.
  MtrResult Finish();

  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  ProbeProtocol protocol() const { return protocol_; }
  // tcp and udp: the destination port; 0 for icmp.
  int64_t port() const { return port_; }
  // tcp and udp: the run's source port as the options give it (0: the
  // engine's to derive).
  uint16_t source_port() const { return source_port_; }
  // icmp: the checksum of the run's echo requests as the options give it
  // (0: the engine's to derive).
  uint16_t flow_checksum() const { return flow_checksum_; }
  // Every probe of the run waits this long for its answer.
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // The sequence of the probe NextTtl() names. A run starts at an
  // unpredictable one and each probe carries the next, so an answer counts
  // only for the probe that caused it: a late one is not taken by the
  // run's next probe, and nobody off the path can forge one blind.
  uint16_t sequence() const { return sequence_; }
  // udp: how long past the deadline of the probe recorded last the next
  // probe waits, when that probe was on the wire; nullopt: it need not wait.
  // A service's datagram carries nothing of the probe that made it answer
  // (unmarked_answers.h), so the run keeps its probes apart in time: after
  // a lost probe one timeout, in which its late answer finds no probe of
  // the flow waiting; after a probe the service answered, until that
  // probe's deadline, in which a second answer to it finds none either.
  // Answers that quote the probe need no wait, nor do tcp and icmp runs.
  std::optional<std::chrono::nanoseconds> QuietAfterDeadline() const { return quiet_; }

 private:
  void Advance(bool destination_answered);

  const std::string source_;
  const std::string destination_;
  const ProbeProtocol protocol_;
  const int64_t port_;
  const uint16_t source_port_;
  const uint16_t flow_checksum_;
  const std::chrono::nanoseconds timeout_;
  const int64_t max_hops_;
  const int64_t rounds_;
  int64_t round_ = 0;
  int64_t ttl_ = 1;
  uint16_t sequence_;
  std::optional<std::chrono::nanoseconds> quiet_;
  // Slot t-1 holds TTL t; slots fill in TTL order, so there are no gaps.
  std::vector<MtrReturn> table_;
  int64_t refused_ttl_ = 0;  // the lowest TTL a router refused a probe at; 0: none
  int64_t probesSent_ = 0;
  int64_t probesAnswered_ = 0;
};
