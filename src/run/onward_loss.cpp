/*
 * Computes onward loss in one backward pass; the report overload only reduces each hop to Success
 * and Loss first.
 */
#include "run/onward_loss.h"

#include <algorithm>

std::vector<float> OnwardLossPercents(std::span<const HopLoss> hops) {
  std::vector<float> onward(hops.size());
  // From the far end back: the least loss of the answering hops seen so far.
  bool anyAnsweredAfter = false;
  float leastAfter = 0;
  // Testing before decrementing keeps the unsigned index in range down to 0 and skips an empty
  // span.
  for (size_t i = hops.size(); i-- > 0;) {
    const HopLoss& hop = hops[i];
    // Answering hops losing 0, 60 and 10 percent give 0, 10 and 10.
    onward[i] = anyAnsweredAfter ? std::min(hop.lossPercent, leastAfter) : hop.lossPercent;
    if (hop.answered) {
      leastAfter = anyAnsweredAfter ? std::min(leastAfter, hop.lossPercent) : hop.lossPercent;
      anyAnsweredAfter = true;
    }
  }
  return onward;
}

std::vector<float> OnwardLossPercents(std::span<const IcmpHop> hops) {
  std::vector<HopLoss> losses;
  losses.reserve(hops.size());
  for (const IcmpHop& hop : hops) losses.push_back({hop.Success, hop.Loss});
  return OnwardLossPercents(std::span<const HopLoss>(losses));
}
