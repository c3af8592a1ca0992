// The classic BPF program a probe socket attaches (SO_ATTACH_FILTER) so that
// the kernel wakes it only for messages that may answer it. A raw socket
// otherwise gets a copy of every ICMP message reaching the host, and with
// many probes in flight each would wake for all the others' answers.
//
// The program passes an echo reply carrying the identifier, or a
// time-exceeded message whose quoted echo carries it at the fixed offset
// the user-space match reads (AnswersProbe in icmp_packet.h). It is coarser
// than that match, never finer: whatever AnswersProbe accepts, it passes.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "packet/icmp_packet.h"

// For IPv4 the program sees the IP header first (raw socket delivery); for
// ICMPv6 it sees the ICMPv6 message alone.
std::vector<sock_filter> ProbeAnswerFilter(IcmpVersion version, uint16_t identifier);
