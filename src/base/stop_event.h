// A one-shot stop notice. Set() marks it for good; every wait, before or
// after, sees it. It is an eventfd that is never drained, so a loop can poll
// it together with its timer.
#pragma once

#include "base/unique_fd.h"

class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void Set();
  bool IsSet() const;
  // Readable once set.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};
