#include "report/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "base/unique_fd.h"

namespace {

struct GzCloser {
  void operator()(gzFile file) const { gzclose(file); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

constexpr unsigned kChunkBytes = 1 << 18;

// "read PATH: REASON" for the state gzread left behind.
Error ReadError(const std::string& path, gzFile file) {
  int code = Z_OK;
  const char* text = gzerror(file, &code);
  if (code == Z_ERRNO) return FileError("read", path, errno);
  std::string_view reason = text != nullptr && *text != '\0' ? text : "compressed data error";
  // zlib names the stream it read first ("<fd:3>: unexpected end of file").
  if (reason.starts_with("<fd:")) {
    if (size_t colon = reason.find(": "); colon != std::string_view::npos) reason.remove_prefix(colon + 2);
  }
  return Error("read " + path + ": " + std::string(reason));
}

void EmitLine(std::string_view line, const std::function<void(std::string_view)>& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine(line);
}

// Opens a named file only when it is a regular file and no symbolic link,
// and standard input as it is; fills `info`.
Result<UniqueFd> OpenInput(const std::string& path, struct stat& info) {
  if (path == "-") {
    UniqueFd fd(::dup(STDIN_FILENO));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return FileError("open", path, errno);
    return fd;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the
  // type check below refuses it then.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error("open " + path + ": is a symbolic link");
    return FileError("open", path, errno);
  }
  if (::fstat(fd.get(), &info) != 0) return FileError("open", path, errno);
  if (S_ISDIR(info.st_mode)) return FileError("read", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Error("open " + path + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FileError("open", path, errno);
  return fd;
}

}  // namespace

Status ReadLines(const std::string& path, const std::function<void(std::string_view)>& onLine,
                 const std::function<void()>& onTooLong, const ReadLimits& limits) {
  struct stat info {};
  Result<UniqueFd> opened = OpenInput(path, info);
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(opened.value());
  // Standard input redirected from a file has a size too.
  const bool sized = S_ISREG(info.st_mode);
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  uint64_t maxUnpacked = limits.maxUnsizedBytes;
  if (sized) {
    const bool overflows =
        limits.maxExpansion != 0 && size > std::numeric_limits<uint64_t>::max() / limits.maxExpansion;
    maxUnpacked = overflows ? std::numeric_limits<uint64_t>::max() : size * limits.maxExpansion;
  }

  // gzdopen reads plain data through unchanged, so one road serves both.
  GzHandle file(gzdopen(fd.get(), "rb"));
  if (!file) return FileError("open", path, errno != 0 ? errno : ENOMEM);
  fd.release();  // gzclose closes it now
  gzbuffer(file.get(), kChunkBytes);

  std::vector<char> chunk(kChunkBytes);
  std::string pending;   // the start of a line cut by the chunk's end
  bool tooLong = false;  // the line being read is already too long: drop it up to its end
  uint64_t unpacked = 0;
  for (;;) {
    const int got = gzread(file.get(), chunk.data(), kChunkBytes);
    if (got < 0) return ReadError(path, file.get());
    if (got == 0) break;
    unpacked += static_cast<uint64_t>(got);
    // Plain data is bounded by the file itself (a regular file, or what
    // the caller pipes in); only compressed data can grow without end.
    if (unpacked > maxUnpacked && gzdirect(file.get()) == 0) {
      return Error("read " + path + ": unpacks to more than " +
                   (sized ? std::to_string(limits.maxExpansion) + " times its size"
                          : std::to_string(limits.maxUnsizedBytes) + " bytes"));
    }
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n', start)) {
      const std::string_view piece = data.substr(start, end - start);
      if (tooLong || pending.size() + piece.size() > limits.maxLineBytes) {
        tooLong = false;
        pending.clear();
        onTooLong();
      } else if (pending.empty()) {
        EmitLine(piece, onLine);
      } else {
        pending.append(piece);
        EmitLine(pending, onLine);
        pending.clear();
      }
      start = end + 1;
    }
    const std::string_view rest = data.substr(start);
    if (!tooLong && pending.size() + rest.size() > limits.maxLineBytes) {
      tooLong = true;
      pending.clear();
    }
    if (!tooLong) pending.append(rest);
  }
  // gzread reports a cut-short compressed stream only through gzerror.
  int code = Z_OK;
  gzerror(file.get(), &code);
  if (code != Z_OK) return ReadError(path, file.get());
  if (tooLong) {
    onTooLong();
  } else if (!pending.empty()) {
    EmitLine(pending, onLine);
  }
  return Status::Ok();
}
