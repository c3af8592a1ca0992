// eventfd-backed one-shot stop notice.
#include "base/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without its descriptor the daemon could never be stopped cleanly; this
  // only fails when the process is out of descriptors at start-up.
  if (!fd_.valid()) std::abort();
}

void StopEvent::Set() {
  uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopEvent::IsSet() const {
  pollfd entry{fd_.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}
