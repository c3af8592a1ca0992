// The kernel's software time stamp in a message's control data.
#include "probing/kernel_stamp.h"

#include <linux/errqueue.h>

#include <chrono>
#include <cstring>
#include <ctime>

std::optional<probe_clock::RealTime> KernelStampOf(const msghdr& message) {
  // The CMSG macros take a mutable header; nothing here writes through it.
  auto& readable = const_cast<msghdr&>(message);
  for (cmsghdr* c = CMSG_FIRSTHDR(&readable); c != nullptr; c = CMSG_NXTHDR(&readable, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    timespec stamp;
    if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping all;
      std::memcpy(&all, CMSG_DATA(c), sizeof all);
      stamp = all.ts[0];
    } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    } else {
      continue;
    }
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) continue;
    return probe_clock::RealTime(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
  }
  return std::nullopt;
}
