// The logic of the shared-socket engine's event loop, apart from the thread
// and the readiness wait that drive it: starting runs, sending their probes
// (paced, or parked behind a full send buffer), handing each answer read to
// its probe, expiring probes at their deadline and finishing runs. Its clock
// and sockets are given (shared_engine_io.h), so a test drives it turn by
// turn with made-up time and traffic.
//
// Not thread-safe: one thread makes every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "packet/icmp_packet.h"
#include "packet/probe_core.h"
#include "probing/probe_clock.h"
#include "probing/probe_pacer.h"
#include "probing/task_id.h"
#include "probing/unmarked_answers.h"
#include "run/probe_result.h"
#include "run/types.h"
#include "shared_engine/answer_demux.h"
#include "shared_engine/shared_engine_io.h"

using SharedRunDone = std::function<void(MtrResult)>;

struct RunRequest {
  std::string source;
  std::string destination;
  MtrOptions options;
  SharedRunDone done;
};

class SharedEngineLoop {
 public:
  // Takes a finished run's `done` and its report; the loop does not call
  // `done` itself, so that writing a report out holds up no probe.
  using HandOver = std::function<void(SharedRunDone done, MtrResult report)>;

  // Everything must outlive the loop.
  SharedEngineLoop(EngineClock& clock, EngineSockets& sockets, ProbePacer& pacer, TaskIdPool& identifiers,
                   HandOver hand_over);
  ~SharedEngineLoop();
  SharedEngineLoop(const SharedEngineLoop&) = delete;
  SharedEngineLoop& operator=(const SharedEngineLoop&) = delete;

  // The run starts in a later turn, once it has an identifier.
  void Add(RunRequest request);

  // One turn: reads the answers queued by now (a bounded number from each
  // socket), expires the probes whose deadline passed and whose answer
  // cannot still be queued unread, sends the parked probes of the sockets
  // the driver found writable (their serials), starts new runs, and sends
  // what is due. Nothing in it waits.
  void Turn(std::span<const uint64_t> writable);

  // How long the driver may wait for readiness before the next turn is
  // due: 0 when work is ready, -1 when nothing is timed; otherwise the next
  // timer rounded up to the millisecond (at most a minute), or the retry of
  // a run that waits for an identifier.
  int WaitMilliseconds() const;
  // When the next paced probes are due (the last of their slots, or the
  // end of a batch's gathering), to be kept to the nanosecond; nullopt when
  // no paced probe waits for one.
  std::optional<probe_clock::MonoTime> paced_slot() const { return paced_slot_; }
  // No run is in flight or waits to start.
  bool idle() const { return live_runs_ == 0 && pending_.empty(); }

 private:
  struct LiveRun;
  struct SharedSocket;
  struct Timer {
    probe_clock::MonoTime deadline;
    uint16_t identifier;
    uint64_t probe;
    bool operator>(const Timer& other) const { return deadline > other.deadline; }
  };

  void StartPendingRuns();
  void SendReady();
  // Sends the paced runs' probes whose slots have come, in the order the
  // runs became ready, and claims the slots of the next ones.
  void SendPaced();
  // Queues the run's next probe, or records failed ones until one is queued
  // or the run is over.
  void SendNext(LiveRun& run);
  // Queues the run's next probe on its socket, to go out with the socket's
  // next batch; an error is the probe's.
  [[nodiscard]] Status SendProbe(LiveRun& run, int64_t ttl);
  // The run's flow, from the routing table's source for a tcp or udp run
  // from a wildcard.
  [[nodiscard]] Status ResolveFlow(LiveRun& run);
  // The error a probe's failed send gives it: the bind's when its source
  // went away, after which `shared` has been dropped with its group.
  Error SendFailure(LiveRun& run, SharedSocket& shared, const Error& error);
  // The probe left as `departed` says; `later` is a clock read after the
  // send returned.
  void OnTheWire(LiveRun& run, uint64_t group, const Departed& departed, const probe_clock::Instant& later);
  // Sends what waits on every socket whose send buffer is not known full.
  void FlushAll();
  // Sends what waits on a socket the driver found writable.
  void SendParked(uint64_t serial, probe_clock::MonoTime now);
  // Sends the socket's waiting probes in order, in batches, until none is
  // left or the send buffer is full; one whose deadline is at or before
  // `now` is lost instead. A probe whose send fails records the error and
  // its run tries its next one. The socket may have been dropped after.
  void SendQueued(SharedSocket& shared, probe_clock::MonoTime now);
  void WatchWritable(SharedSocket& shared, bool on);
  [[nodiscard]] Result<SharedSocket*> SocketFor(IcmpVersion version, const std::string& source, ReceivedOn kind);
  SharedSocket* SocketBySerial(uint64_t serial);
  // Its parked runs try again, on a socket opened anew.
  void DropSocket(SharedSocket& socket);
  // Every socket of the group: the source they are bound to went away.
  void DropGroup(uint64_t group);
  // Reads what every socket has queued, at most kReadsPerSocket messages
  // each, and hands each answer to its probe. Returns nullopt when every
  // socket was read empty; otherwise the earliest arrival among the last
  // messages read from the sockets that may hold more: what is still queued
  // arrived no earlier (a socket queues in order of arrival).
  std::optional<probe_clock::MonoTime> ReadAll();
  std::optional<probe_clock::MonoTime> Read(SharedSocket& socket);
  // Hands one message read on `shared` to the probe it answers, if any.
  void Take(SharedSocket& shared, IcmpVersion version, const ProbeSocket::Received& received,
            std::span<const uint8_t> bytes);
  // Judges lost the probes whose deadline is at or before `now`, but while
  // messages that arrived from `unread_from` on may wait unread, only those
  // whose deadline is earlier: such a message may be a probe's answer,
  // which counts when it arrived by the deadline.
  void Expire(probe_clock::MonoTime now, std::optional<probe_clock::MonoTime> unread_from);
  // Pops the timers up to the next one that still stands for a probe in
  // flight, a parked probe or a quiet time.
  void DropStaleTimers();
  // The run's probe is over, answered or lost on the wire: its next one is
  // due now, or once the run's quiet time (MtrRun::QuietAfterDeadline) is
  // over.
  void Resume(LiveRun& run);
  void Finish(uint16_t identifier);

  EngineClock& clock_;
  EngineSockets& io_;
  ProbePacer& pacer_;
  TaskIdPool& identifiers_;
  HandOver hand_over_;

  std::deque<RunRequest> pending_;  // waiting for an identifier
  std::vector<std::unique_ptr<LiveRun>> runs_;
  size_t live_runs_ = 0;        // of runs_
  std::deque<uint16_t> ready_;  // runs whose next probe is to be sent
  // With a probe rate: runs whose next probe waits for a send slot, each
  // at most once (a run is here only while it has no probe in flight), and
  // the last of the slots claimed for the first of them. The slot is set
  // only while the queue is not empty; the loop claims a few slots at a
  // time, so probes of the other engine that come meanwhile take their
  // turn in between.
  std::deque<uint16_t> paced_;
  // While a batch gathers, the slot is when it claims its slots, and the
  // count 0.
  std::optional<probe_clock::MonoTime> paced_slot_;
  size_t paced_count_ = 0;                               // the slots claimed up to paced_slot_
  std::optional<probe_clock::MonoTime> paced_batch_at_;  // the last batch's send
  probe_clock::MonoTime paced_next_slot_{};              // one gap after its last slot
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  AnswerDemux demux_;
  UnmarkedAnswerLedger unmarked_;
  std::map<std::tuple<IcmpVersion, std::string, ReceivedOn>, std::unique_ptr<SharedSocket>> sockets_;
  std::map<std::pair<IcmpVersion, std::string>, uint64_t> groups_;
  uint64_t next_serial_ = 1;  // of sockets; 0 is left to the driver
  uint64_t next_group_ = 1;
  uint64_t next_probe_serial_ = 1;  // of probes
  uint64_t probes_sent_ = 0;
  uint64_t socket_epoch_ = 1;  // counts the sockets dropped
  // Kept from turn to turn, so that a batch costs no allocation.
  std::vector<uint8_t> read_buffers_;
  std::vector<ProbeSocket::Received> received_;
  std::vector<OutgoingProbe> outgoing_;
  std::vector<std::pair<uint16_t, uint64_t>> taken_;  // the runs of `outgoing_`
  BatchSent sent_;
  std::vector<uint64_t> flushing_;
};
