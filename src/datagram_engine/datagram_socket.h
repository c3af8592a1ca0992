// The sockets of the datagram engine, which need no capability: an ICMP
// echo socket (SOCK_DGRAM, IPPROTO_ICMP or IPPROTO_ICMPV6, allowed to the
// groups of net.ipv4.ping_group_range), an ordinary UDP socket, and a TCP
// socket whose non-blocking connect sends the SYN. Each asks the kernel for
// the ICMP errors of what it sent (IP_RECVERR / IPV6_RECVERR, read with
// ReadError) and for receive stamps (SO_TIMESTAMPNS), so that a router's
// time-exceeded message reaches the socket that sent the probe, with the
// router's address and the time it arrived.
//
// Errors read "<op>: <reason>" as the raw sockets' do ("socket: permission
// denied" when ping_group_range excludes the process's groups, "bind:
// cannot assign requested address"), and "write ip4 <local>-><remote>:
// <reason>" for a send.
//
// Not thread-safe; one owner.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "datagram_engine/queued_error.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "probing/probe_clock.h"

class DatagramSocket {
 public:
  // A received datagram or echo reply: its length in the caller's buffer,
  // sender and stamp.
  struct Received {
    size_t length = 0;
    IpAddress sender;
    std::optional<probe_clock::RealTime> stamp;
    probe_clock::Instant read;  // right after the read returned
  };
  // A queued error and the part of the probe it quotes (QueuedError).
  struct ErrorRead {
    QueuedError error;
    std::vector<uint8_t> quoted;
    probe_clock::Instant read;
  };
  // Where a TCP probe's connect stands.
  enum class Connect {
    kPending,    // no answer yet
    kConnected,  // the destination answered SYN-ACK; the kernel completed the handshake (the
                 // service may have closed or reset the connection since)
    kRefused,    // the destination answered RST
    kFailed,     // ended otherwise (an ICMP error, which ReadError gives, or the SYN timed out)
  };

  // An echo socket of `version` bound to `source` (an address of that
  // family, or empty for any). Its identifier is the kernel's.
  static Result<DatagramSocket> OpenEcho(IcmpVersion version, const std::string& source);
  // A UDP socket bound to `source` and `source_port` (another port of the
  // kernel's choice when that one is taken) and connected to `destination`
  // and `port`, so that only that service's datagrams and the errors of
  // what it sent reach it.
  static Result<DatagramSocket> OpenUdp(const std::string& source, uint16_t source_port, const IpAddress& destination,
                                        uint16_t port);
  // A TCP socket for one SYN: bound to `source` and `source_port` (or a
  // port of the kernel's choice when that one is taken), the hop limit
  // set, that waits at most `timeout` for its answer (no SYN is sent
  // again within it, TCP_USER_TIMEOUT, at most the kernel's first
  // retransmission at one second) and closes with a reset.
  static Result<DatagramSocket> OpenTcp(const std::string& source, uint16_t source_port, const IpAddress& destination,
                                        int64_t hops, std::chrono::milliseconds timeout);

  DatagramSocket(DatagramSocket&&) = default;
  DatagramSocket& operator=(DatagramSocket&&) = default;
  // A TCP socket resets whatever it holds: the destination's service keeps
  // no connection.
  ~DatagramSocket();

  // IP_TTL or IPV6_UNICAST_HOPS.
  [[nodiscard]] Status SetHopLimit(int64_t hops);
  // Echo and UDP: sends `message` (to `destination` for echo, which is not
  // connected); the clocks read right before the send. An error the kernel
  // left pending from an earlier probe's ICMP message does not fail it.
  [[nodiscard]] Result<probe_clock::Instant> Send(std::span<const uint8_t> message, const IpAddress& destination);
  // TCP: starts the connect to `destination` and `port`, which sends the
  // SYN; the clocks read right before it.
  [[nodiscard]] Result<probe_clock::Instant> StartConnect(const IpAddress& destination, uint16_t port);
  // TCP: where the connect stands; `round_trip` gets the kernel's round
  // trip of the handshake when it measured one (kConnected only).
  [[nodiscard]] Connect ConnectState(std::optional<std::chrono::microseconds>& round_trip) const;

  // One queued error, without waiting; nullopt once the queue is empty.
  // Messages that are no ICMP error are skipped.
  [[nodiscard]] std::optional<ErrorRead> ReadError();
  // One received datagram or echo reply, without waiting; nullopt when
  // none is queued. Errors a read reports for an earlier ICMP message are
  // skipped: the message itself is ReadError's.
  [[nodiscard]] std::optional<Received> ReadData(std::span<uint8_t> buffer);

  // Echo: the identifier the kernel put on this socket's requests.
  uint16_t echo_identifier() const { return echo_identifier_; }
  // The local address and port as bound (after a connect, as chosen).
  std::optional<IpAddress> LocalAddress() const;
  uint16_t LocalPort() const;
  int fd() const { return fd_.get(); }
  IcmpVersion version() const { return version_; }
  // The bound source as error texts print it.
  const std::string& local_text() const { return local_; }

 private:
  DatagramSocket(IcmpVersion version, UniqueFd fd, std::string local, bool tcp)
      : version_(version), fd_(std::move(fd)), local_(std::move(local)), tcp_(tcp) {}

  IcmpVersion version_;
  UniqueFd fd_;
  std::string local_;
  bool tcp_ = false;
  bool connected_ = false;  // a udp run's socket
  uint16_t echo_identifier_ = 0;
};

// Whether this process may open raw sockets (CAP_NET_RAW in its network
// namespace); the error of the attempt otherwise.
[[nodiscard]] Status RawSocketsPermitted();
// Whether this process may open ICMP echo sockets; otherwise the reason,
// with net.ipv4.ping_group_range and the process's group:
// "ICMP datagram sockets not permitted: net.ipv4.ping_group_range is 1 0,
// which excludes group 65534".
[[nodiscard]] Status EchoSocketsPermitted();
