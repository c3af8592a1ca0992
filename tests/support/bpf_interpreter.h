// The classic BPF interpreter (classic_bpf.h) for the unit tests, so that
// they can run the probe sockets' kernel filters over crafted packets. An
// instruction it does not know fails the test.
#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/classic_bpf.h"
#include "support/packet_bytes.h"

// Returns the filter's verdict (bytes to keep; 0 drops).
inline uint32_t RunFilter(const std::vector<sock_filter>& program, const Bytes& packet) {
  return classic_bpf::Run(program, packet, [](const std::string& what) { ADD_FAILURE() << what; });
}
