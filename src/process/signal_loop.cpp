// Signals are blocked in every thread; a helper thread takes them with
// sigwaitinfo and offers each to a one-slot queue, dropping it when the slot
// is full (a SIGINT takes the place of a waiting SIGHUP instead), and the
// main thread works through the queue one signal at a time.
#include "process/signal_loop.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/thread.h"

namespace {

class OneSlotQueue {
 public:
  // A stop request displaces a waiting reload: dropping it instead would
  // leave the daemon running until whoever asked for the stop kills it.
  void Offer(int signal) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (slot_ && !(signal == SIGINT && *slot_ == SIGHUP)) return;  // full: dropped
    slot_ = signal;
    ready_.notify_one();
  }
  int Take() {
    std::unique_lock<std::mutex> guard(mutex_);
    ready_.wait(guard, [this] { return slot_.has_value(); });
    int signal = *slot_;
    slot_.reset();
    return signal;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<int> slot_;
};

// Never destroyed: the detached receiver thread offers to it until the
// process ends, whatever way it ends.
OneSlotQueue& SignalQueue() {
  static NoDestructor<OneSlotQueue> queue;
  return queue.get();
}

}  // namespace

void WaitSignal(const std::function<void()>& reload, const std::function<void()>& stop) {
  BlockControlSignals(true);
  Status started = StartDetachedThread([] {
    sigset_t control;
    sigemptyset(&control);
    sigaddset(&control, SIGINT);
    sigaddset(&control, SIGHUP);
    for (;;) {
      int signal = sigwaitinfo(&control, nullptr);
      if (signal > 0) SignalQueue().Offer(signal);
    }
  });
  if (!started.ok()) {
    // Without the receiver the daemon could not be controlled: give the
    // signals back their default effect rather than ignore them forever.
    Logf("Start signal handler error: %s", started.error());
    BlockControlSignals(false);
    for (;;) pause();
  }
  for (;;) {
    int signal = SignalQueue().Take();
    if (signal == SIGHUP) {
      Logf("Reloading");
      reload();
      Logf("Reload Finish");
      continue;
    }
    stop();
    Logf("Server Exit\n");
    std::_Exit(1);
  }
}
