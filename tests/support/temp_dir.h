// The one temporary directory of the tests: a fresh private directory under
// /tmp that goes, with everything in it, when the object goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

class TempDir {
 public:
  // Creates /tmp/hopvane-<tag>-XXXXXX (mode 0700). The error is
  // "mkdtemp <pattern>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<TempDir>> Make(std::string_view tag = "test");

  explicit TempDir(std::string path) : path_(std::move(path)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + name; creates nothing.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};
