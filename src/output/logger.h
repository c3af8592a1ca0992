// The two result sinks: a FileLogger appending report lines to the result
// file, or a StdoutLogger writing them as diagnostic-log entries.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rwlock.h"
#include "base/unique_fd.h"
#include "output/output.h"

class FileLogger : public Output {
 public:
  // Prefer NewFileLogger, which reports an open failure.
  FileLogger(std::string fileName, UniqueFd fp) : fileName(std::move(fileName)), fp(std::move(fp)) {}

  Status Close() override;
  Status Log(std::string_view line) override;
  Status Reopen() override;

 private:
  const std::string fileName;
  UniqueFd fp;  // invalid after Close
  RwLock lock;  // shared for Log, exclusive for Reopen and Close
  // Log callers share `lock`; this puts their writes to `fp` one after
  // another, so a failed write can be rolled back before the next starts.
  std::mutex writeMutex;
  bool closed = false;  // set by Close, cleared by Reopen; guarded by `lock`
};

class StdoutLogger : public Output {
 public:
  Status Close() override { return Status::Ok(); }
  Status Log(std::string_view line) override;
  Status Reopen() override { return Status::Ok(); }
};

// Opens (or creates, mode 0644 less the umask) the result file for appending.
Result<std::shared_ptr<FileLogger>> NewFileLogger(const std::string& fileName);
std::shared_ptr<StdoutLogger> NewStdoutLogger();
