// The kernel's software time stamp in a message's control data: when a
// received packet reached the host, or when a sent one left (a transmit
// report read back from the error queue). Every probe socket, raw or
// datagram, asks for these stamps, so every engine reads them here.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "probing/probe_clock.h"

// The stamp, in either form the kernel gives it (SCM_TIMESTAMPNS, or the
// software one of SCM_TIMESTAMPING); nullopt when the message carries none
// or a zero stamp (the kernel's "not stamped").
std::optional<probe_clock::RealTime> KernelStampOf(const msghdr& message);
