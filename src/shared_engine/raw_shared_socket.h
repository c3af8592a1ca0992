// A shared probe socket (ProbeSocket, icmp_socket.h, opened for shared use)
// that sends and reads in batches: one sendmmsg for many probes, each with
// its hop limit as a control message, and one recvmmsg for many answers,
// each with its own kernel receive stamp.
//
// Every message of a batch keeps its own transmit stamp. The kernel numbers
// the stamps it sends back (SOF_TIMESTAMPING_OPT_ID: one number per message
// sent, counted from 0 when the option is turned on), so after a batch the
// stamps read from the error queue are matched to the messages by number,
// not by order: a stamp that does not come back leaves its message with the
// clock read before the call, and moves no other message's. Sends that fail
// may use up a number or not, depending on the kernel and on where they
// failed; after any failure the count starts over (the option turned off
// and on) before the next batch.
//
// Not thread-safe: the engine's loop thread alone uses it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "probing/icmp_socket.h"
#include "shared_engine/shared_engine_io.h"

class RawSharedSocket final : public EngineSocket {
 public:
  explicit RawSharedSocket(ProbeSocket socket);

  void TrySendBatch(std::span<const OutgoingProbe> probes, BatchSent& sent) override;
  [[nodiscard]] Result<size_t> ReceiveBatch(std::span<uint8_t> buffers, size_t slot,
                                            std::span<ProbeSocket::Received> into) override;
  void PassUnreachable() override { socket_.FilterForSharedFlows(); }

  // Takes the transmit stamps that came back after their batch was sent:
  // the readiness wait reports the socket in error (EPOLLERR) until they
  // are read.
  void DiscardLateStamps();

  const ProbeSocket& socket() const { return socket_; }

 private:
  // Turns numbered transmit stamps on, or starts their count over; false
  // when the kernel refuses them (the messages then go without).
  bool NumberStamps();
  // Reads the stamps of the `count` messages just sent, numbered from
  // `first`, into `departed` (the same count).
  void TakeStamps(uint32_t first, size_t count, std::span<Departed> departed);

  ProbeSocket socket_;
  bool numbered_ = false;
  bool recount_ = false;   // a send failed: the count starts over first
  uint32_t next_key_ = 0;  // the number of the next message's stamp
  // Room for the system calls' arrays, kept from batch to batch.
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iovecs_;
  std::vector<sockaddr_storage> addresses_;
  std::vector<std::array<uint8_t, 64>> controls_;  // a hop limit each, and maybe a source
  // A receive stamp in either form each.
  std::vector<std::array<uint8_t, 128>> receive_controls_;
};
