// The result sinks: the result file, appended to line by line and reopened
// on reload so outside log rotation works, and the diagnostic log.
#include "output/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>
#include <utility>

#include "base/log.h"

namespace {

Result<UniqueFd> openResultFile(const std::string& fileName) {
  int fd;
  do {
    fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError("open", fileName, errno);
  return UniqueFd(fd);
}

Error alreadyClosed(std::string_view op, const std::string& fileName) {
  std::string message(op);
  message += ' ';
  message += fileName;
  message += ": file already closed";
  return Error(std::move(message));
}

// Takes the fragment of a failed write back out, so that it is not glued to
// the front of the next line. Only when the fragment is still the file's
// tail: if another process appended after it, cutting would destroy its data.
void rollBackFragment(int fd, off_t sizeBefore, size_t fragmentSize) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return;
  if (now.st_size != sizeBefore + static_cast<off_t>(fragmentSize)) return;
  while (::ftruncate(fd, sizeBefore) != 0 && errno == EINTR) {
  }
}

// Writes all of `bytes`, going on after short writes and interruptions.
// The caller serialises calls for one descriptor.
Status writeWhole(int fd, std::string_view bytes, const std::string& fileName) {
  struct stat before;
  bool canRollBack = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int cause = errno;
    if (written > 0 && canRollBack) rollBackFragment(fd, before.st_size, written);
    if (n == 0) return Error("write " + fileName + ": short write");
    return FileError("write", fileName, cause);
  }
  return Status::Ok();
}

}  // namespace

Result<std::shared_ptr<FileLogger>> NewFileLogger(const std::string& fileName) {
  Result<UniqueFd> opened = openResultFile(fileName);
  if (!opened.ok()) return opened.error();
  return std::make_shared<FileLogger>(fileName, std::move(opened.value()));
}

std::shared_ptr<StdoutLogger> NewStdoutLogger() { return std::make_shared<StdoutLogger>(); }

Status FileLogger::Log(std::string_view line) {
  // Room for the newline from the start: a result line runs to kilobytes.
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  if (bytes.empty() || bytes.back() != '\n') bytes += '\n';
  std::shared_lock<RwLock> guard(lock);
  if (!fp.valid()) return closed ? alreadyClosed("write", fileName) : Error("invalid argument");
  std::lock_guard<std::mutex> writeGuard(writeMutex);
  return writeWhole(fp.get(), bytes, fileName);
}

Status FileLogger::Reopen() {
  // Opened before the lock so writers are not held up by a slow open.
  Result<UniqueFd> opened = openResultFile(fileName);
  if (!opened.ok()) return opened.error();
  UniqueFd replaced;
  {
    std::unique_lock<RwLock> guard(lock);
    replaced = std::exchange(fp, std::move(opened.value()));
    closed = false;
  }
  // Nobody can be writing through it: writers hold `lock` while they use fp.
  replaced.reset();
  return Status::Ok();
}

Status FileLogger::Close() {
  std::unique_lock<RwLock> guard(lock);
  if (!fp.valid()) return closed ? alreadyClosed("close", fileName) : Error("invalid argument");
  closed = true;
  // Linux releases the descriptor even when close reports an error, so it
  // must not be closed again: drop it from fp first.
  if (::close(fp.release()) != 0) return FileError("close", fileName, errno);
  return Status::Ok();
}

Status StdoutLogger::Log(std::string_view line) {
  Logln(line);
  return Status::Ok();
}
