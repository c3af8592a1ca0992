// Onward loss: the loss a path shows from a hop on, as opposed to the loss
// of that hop's own answers. Routers limit (or drop) the time-exceeded
// messages they send, so an intermediate hop can lose most of its probes
// while every hop after it, the destination included, loses nothing; the
// probes went through, only the router's answers did not come back.
//
// The onward loss of a hop is the least loss among the hop itself and the
// answering hops after it (a hop answers when it got at least one answer,
// Success): a loss that every answering hop from there on shows. Hops that
// never answered ("???") lower no hop before them. Onward loss is never
// above the hop's own loss; with silent hops at 100 %, as the daemon
// reports them, it never falls from one hop to the next. The last
// answering hop has nothing after it to compare with: its onward loss
// is its own, which for a reached destination is the path's loss.
#pragma once

#include <span>
#include <vector>

#include "run/types.h"

// What the onward loss of one hop is taken from.
struct HopLoss {
  bool answered = false;
  float lossPercent = 100;
};

// The onward loss of each of `hops`, in percent, in the same order.
// REQUIRES: `hops` in TTL order, the first hop first.
[[nodiscard]] std::vector<float> OnwardLossPercents(std::span<const HopLoss> hops);

// The same for a report's hops, as the run lists them (TTL 1 upward).
[[nodiscard]] std::vector<float> OnwardLossPercents(std::span<const IcmpHop> hops);
