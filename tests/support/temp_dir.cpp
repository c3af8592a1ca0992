// Making and removing the tests' temporary directories.
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

Result<std::unique_ptr<TempDir>> TempDir::Make(std::string_view tag) {
  std::string pattern = "/tmp/hopvane-" + std::string(tag) + "-XXXXXX";
  const std::string asked = pattern;
  if (::mkdtemp(pattern.data()) == nullptr) return FileError("mkdtemp", asked, errno);
  return std::make_unique<TempDir>(pattern);
}

TempDir::~TempDir() {
  // A test that left a mount or a busy file behind has already failed; the
  // directory is best effort and must not throw out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
