// Batched sends and reads on a shared raw probe socket, with numbered
// transmit stamps.
#include "shared_engine/raw_shared_socket.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "probing/kernel_stamp.h"

namespace {

// OPT_TSONLY makes a transmit stamp come back without a copy of its packet, so the reads of the
// error queue below need room for control data alone and pass no iovec.
constexpr int kStampFlags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                            SOF_TIMESTAMPING_OPT_TSONLY;
// Stamps read back from the error queue in one call.
constexpr size_t kStampsPerRead = 64;
// Room for a stamp, the extended error and the offender's address.
constexpr size_t kErrorControl = 192;

// The software stamp a message carries; and the number of a transmit stamp
// (`key`), when `key` is given and the message has one.
std::optional<probe_clock::RealTime> StampOf(msghdr& message, std::optional<uint32_t>* key = nullptr) {
  // Only the readers of the error queue pass `key`; an answer from the ordinary queue has no
  // number to look for.
  if (key != nullptr) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        // Copied out, as control data need not be aligned for the struct. The error queue can also
        // hold genuine errors, so both the errno and the origin must mark a timestamp before
        // ee_data is taken as its number.
        sock_extended_err error;
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_errno == ENOMSG && error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) *key = error.ee_data;
      }
    }
  }
  return KernelStampOf(message);
}

// Returns the length to put in msg_namelen. The memset leaves the port, and for IPv6 the flow
// label and scope, at zero. An IPv4 address held in mapped form is unwrapped first.
socklen_t FillAddress(const IpAddress& destination, IcmpVersion version, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (version == IcmpVersion::kV4) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr = destination.Unmapped().v4;
    return sizeof(sockaddr_in);
  }
  auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
  address->sin6_family = AF_INET6;
  address->sin6_addr = destination.v6;
  return sizeof(sockaddr_in6);
}

}  // namespace

// NumberStamps works on socket_ and sets the counters, so it runs in the body, once all members
// are initialised.
RawSharedSocket::RawSharedSocket(ProbeSocket socket) : socket_(std::move(socket)) { numbered_ = NumberStamps(); }

bool RawSharedSocket::NumberStamps() {
  // The count starts over only when the option is turned on anew.
  const int plain = kStampFlags;
  const int numbered = kStampFlags | SOF_TIMESTAMPING_OPT_ID;
  // Setting the flags without OPT_ID first is what makes the next call count as turning it on;
  // setting the numbered flags twice would let the old count run on.
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_TIMESTAMPING, &plain, sizeof plain) != 0) return false;
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_TIMESTAMPING, &numbered, sizeof numbered) != 0) return false;
  next_key_ = 0;
  recount_ = false;
  return true;
}

void RawSharedSocket::TrySendBatch(std::span<const OutgoingProbe> probes, BatchSent& sent) {
  sent.departed.clear();
  sent.failed.reset();
  if (probes.empty()) return;
  // Put off from the failure to the next batch. Once the kernel refuses, numbered_ stays false: it
  // is not asked again, and later batches leave with before_send alone.
  if (numbered_ && recount_) numbered_ = NumberStamps();
  const size_t count = probes.size();
  // The arrays grow but never shrink, and must have their size before the loop stores pointers
  // into them. ReceiveBatch shares them, so each header is filled afresh.
  if (headers_.size() < count) {
    headers_.resize(count);
    iovecs_.resize(count);
    addresses_.resize(count);
    controls_.resize(count);
  }
  const bool v4 = socket_.version() == IcmpVersion::kV4;
  for (size_t i = 0; i < count; ++i) {
    const OutgoingProbe& probe = probes[i];
    iovecs_[i] = iovec{const_cast<uint8_t*>(probe.message.data()), probe.message.size()};
    msghdr& header = headers_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &addresses_[i];
    header.msg_namelen = FillAddress(probe.destination, socket_.version(), addresses_[i]);
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    header.msg_control = controls_[i].data();
    const bool source = !v4 && probe.source && !probe.source->IsIpv4Like();
    // On 64-bit Linux this is 24 bytes for the hop limit and 40 for the source: 64 together,
    // exactly the size of a controls_ element. Another control message needs a larger array.
    header.msg_controllen = CMSG_SPACE(sizeof(int)) + (source ? CMSG_SPACE(sizeof(in6_pktinfo)) : 0);
    cmsghdr* control = CMSG_FIRSTHDR(&header);
    control->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
    control->cmsg_type = v4 ? IP_TTL : IPV6_HOPLIMIT;
    // Must be set before CMSG_NXTHDR below, which steps on from this length.
    control->cmsg_len = CMSG_LEN(sizeof(int));
    // Out of range: the kernel refuses the message, as it refuses the
    // socket option.
    const int hops = probe.hop_limit < INT_MIN || probe.hop_limit > INT_MAX ? -2 : static_cast<int>(probe.hop_limit);
    std::memcpy(CMSG_DATA(control), &hops, sizeof hops);
    if (!source) continue;
    control = CMSG_NXTHDR(&header, control);
    control->cmsg_level = IPPROTO_IPV6;
    control->cmsg_type = IPV6_PKTINFO;
    control->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    // The zeroed interface index leaves the choice of interface to the kernel; only the source
    // address is fixed.
    in6_pktinfo info{};
    info.ipi6_addr = probe.source->v6;
    std::memcpy(CMSG_DATA(control), &info, sizeof info);
  }
  const uint32_t first_key = next_key_;
  size_t done = 0;
  while (done < count) {
    const probe_clock::Instant before_send = probe_clock::Now();
    // sendmmsg reports an error only when its first message fails; otherwise it returns how many
    // left. If message 10 of 64 is refused, the first call returns 10, and the second starts at
    // that message and gets its errno, so probes[done] is the one that failed.
    const int result = ::sendmmsg(socket_.fd(), &headers_[done], static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (result < 0) {
      if (errno == EINTR) continue;
      // A full buffer counts as a failure here too, since the refused message may have used up a
      // number.
      recount_ = true;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      sent.failed = Error("write " + std::string(v4 ? "ip4 " : "ip6 ") + socket_.local() + "->" +
                          FormatIpAddress(probes[done].destination) + ": " + SystemErrorText(errno));
      break;
    }
    // Messages sent by one call share its clock reading until TakeStamps gives them their own
    // stamps.
    for (int i = 0; i < result; ++i) sent.departed.push_back(Departed{before_send, std::nullopt});
    done += static_cast<size_t>(result);
  }
  if (numbered_ && done > 0) TakeStamps(first_key, done, sent.departed);
  // Unsigned, so it wraps past 2^32 just as the kernel's 32-bit count does.
  next_key_ = first_key + static_cast<uint32_t>(done);
}

// Never waits: a message whose stamp is not queued yet keeps an empty `stamp`. Late stamps of
// earlier batches are read and skipped without counting towards `stamped`, so they do not end the
// loop early.
void RawSharedSocket::TakeStamps(uint32_t first, size_t count, std::span<Departed> departed) {
  std::array<mmsghdr, kStampsPerRead> headers;
  std::array<std::array<uint8_t, kErrorControl>, kStampsPerRead> controls;
  size_t stamped = 0;
  while (stamped < count) {
    const size_t want = std::min(kStampsPerRead, count - stamped);
    for (size_t i = 0; i < want; ++i) {
      headers[i].msg_hdr = msghdr{};
      headers[i].msg_hdr.msg_control = controls[i].data();
      headers[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int read =
        ::recvmmsg(socket_.fd(), headers.data(), static_cast<unsigned>(want), MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    if (read <= 0) return;  // the rest come back late, or never
    for (int i = 0; i < read; ++i) {
      std::optional<uint32_t> key;
      std::optional<probe_clock::RealTime> stamp = StampOf(headers[i].msg_hdr, &key);
      if (!stamp || !key) continue;
      // An earlier batch's late stamp numbers before `first`: it wraps to
      // a large index.
      const uint32_t index = *key - first;
      // With `first` 100 and `count` 64, number 103 gives index 3, while 98 gives 4294967294 and
      // is dropped. The subtraction also holds across the wrap: `first` 4294967294 and number 1
      // give 3.
      if (index < count) {
        departed[index].stamp = stamp;
        ++stamped;
      }
    }
    // A short read is taken to mean that the queue is empty.
    if (static_cast<size_t>(read) < want) return;
  }
}

void RawSharedSocket::DiscardLateStamps() {
  std::array<mmsghdr, kStampsPerRead> headers;
  std::array<std::array<uint8_t, kErrorControl>, kStampsPerRead> controls;
  for (;;) {
    for (size_t i = 0; i < kStampsPerRead; ++i) {
      headers[i].msg_hdr = msghdr{};
      headers[i].msg_hdr.msg_control = controls[i].data();
      headers[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int read = ::recvmmsg(socket_.fd(), headers.data(), kStampsPerRead, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    // A full read may have left more behind, so only a short or failed one ends the loop.
    if (read < static_cast<int>(kStampsPerRead)) return;
  }
}

Result<size_t> RawSharedSocket::ReceiveBatch(std::span<uint8_t> buffers, size_t slot,
                                             std::span<ProbeSocket::Received> into) {
  // As many messages as both the records and the buffer can hold: 96000 bytes in slots of 1500
  // take 64. A zero slot gives 0 instead of a division by zero.
  const size_t count = std::min(into.size(), slot == 0 ? 0 : buffers.size() / slot);
  if (count == 0) return size_t{0};
  if (headers_.size() < count) {
    headers_.resize(count);
    iovecs_.resize(count);
    addresses_.resize(count);
    controls_.resize(count);
  }
  if (receive_controls_.size() < count) receive_controls_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    iovecs_[i] = iovec{buffers.data() + i * slot, slot};
    msghdr& header = headers_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &into[i].sender;
    // Room on the way in; the kernel overwrites it with the sender's real length, which is copied
    // to sender_length below.
    header.msg_namelen = sizeof into[i].sender;
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    header.msg_control = receive_controls_[i].data();
    header.msg_controllen = receive_controls_[i].size();
  }
  for (;;) {
    const int read = ::recvmmsg(socket_.fd(), headers_.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (read < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return Error("read " + std::string(socket_.version() == IcmpVersion::kV4 ? "ip4 " : "ip6 ") + socket_.local() +
                   ": " + SystemErrorText(errno));
    }
    // One reading serves the whole batch, so it may be later than a message's arrival; the
    // message's own stamp tells how much.
    const probe_clock::Instant now = probe_clock::Now();
    for (int i = 0; i < read; ++i) {
      ProbeSocket::Received& received = into[static_cast<size_t>(i)];
      received.length = std::min<size_t>(headers_[i].msg_len, slot);
      received.sender_length = headers_[i].msg_hdr.msg_namelen;
      received.stamp = StampOf(headers_[i].msg_hdr);
      received.read = now;
    }
    return static_cast<size_t>(read);
  }
}
