// Thread starts with the control signals blocked in the new thread.
#include "base/thread.h"

#include <pthread.h>
#include <signal.h>

#include <memory>

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void* RunBody(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

struct ThreadAttr {
  pthread_attr_t attr;
  ThreadAttr() { pthread_attr_init(&attr); }
  ~ThreadAttr() { pthread_attr_destroy(&attr); }
};

}  // namespace

void BlockControlSignals(bool block) {
  sigset_t set = ControlSignals();
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void RunWithControlSignalsBlocked(const std::function<void()>& body) {
  sigset_t control = ControlSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &control, &previous);
  auto owned = std::make_unique<std::function<void()>>(body);
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, RunBody, owned.get());
  if (rc != 0) {
    body();
  } else {
    owned.release();  // the thread owns it now
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc == 0) pthread_join(thread, nullptr);
}

Status StartDetachedThread(std::function<void()> body, size_t stack_size) {
  ThreadAttr attr;
  pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) pthread_attr_setstacksize(&attr.attr, stack_size);

  // The new thread inherits the creator's mask: block the control signals
  // around the create so the child starts with them blocked, with no window.
  sigset_t control = ControlSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &control, &previous);

  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr.attr, RunBody, owned.get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) return Error("start task: " + SystemErrorText(rc));
  owned.release();  // the thread owns it now
  return Status::Ok();
}
