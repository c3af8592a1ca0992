// A process-wide object that is built on first use and never destroyed.
// Detached tasks may still run while the process exits (a test binary
// returning from main, a library calling exit); objects they use must not be
// torn down by static destructors under them. Wrap such an object as a
// function-local static NoDestructor<T> and hand out get().
#pragma once

#include <new>
#include <utility>

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // Trivial on purpose: the wrapped object lives until the process ends.
  ~NoDestructor() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
