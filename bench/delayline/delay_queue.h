// The packets one direction of the delay line holds, ordered by the time
// each is due to leave. Ties leave in arrival order, so with a fixed delay
// (due times that never go backwards) the queue is plain FIFO and a flow
// keeps its order; jitter may reorder, as a real jittery link does.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

struct HeldPacket {
  int64_t due_ns = 0;      // monotonic clock time at which it may leave
  int64_t arrival_ns = 0;  // when the line read it
  uint64_t order = 0;      // arrival counter, breaks ties between equal dues
  std::vector<uint8_t> frame;
};

class DelayQueue {
 public:
  void Push(int64_t arrival_ns, int64_t hold_ns, std::vector<uint8_t> frame) {
    heap_.push(HeldPacket{arrival_ns + hold_ns, arrival_ns, next_order_++, std::move(frame)});
  }
  bool Empty() const { return heap_.empty(); }
  size_t Size() const { return heap_.size(); }
  // Only meaningful when !Empty().
  int64_t NextDue() const { return heap_.top().due_ns; }
  // Removes and returns the packet due first. Only when !Empty().
  HeldPacket Pop() {
    // top() is const; the frame is moved out just before the pop drops it.
    HeldPacket packet = std::move(const_cast<HeldPacket&>(heap_.top()));
    heap_.pop();
    return packet;
  }

 private:
  struct LaterFirst {
    bool operator()(const HeldPacket& a, const HeldPacket& b) const {
      if (a.due_ns != b.due_ns) return a.due_ns > b.due_ns;
      return a.order > b.order;
    }
  };
  std::priority_queue<HeldPacket, std::vector<HeldPacket>, LaterFirst> heap_;
  uint64_t next_order_ = 0;
};
