// The classic BPF interpreter (tests/support/classic_bpf.h) for the fuzz
// targets: an instruction it does not know breaks the fuzz property.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_packets.h"
#include "support/classic_bpf.h"

namespace fuzz_packets {

// Returns the number of bytes the kernel would keep (0: dropped).
inline uint32_t RunFilter(const std::vector<sock_filter>& program, const Bytes& packet) {
  return classic_bpf::Run(program, packet, [](const std::string& what) {
    FuzzFail("the filter uses only instructions the interpreter knows and returns a verdict", what);
  });
}

}  // namespace fuzz_packets
