#include "report/line_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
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

}  // namespace

Status ReadLines(const std::string& path, const std::function<void(std::string_view)>& onLine) {
  UniqueFd fd(path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  // gzdopen reads plain data through unchanged, so one road serves both.
  GzHandle file(gzdopen(fd.get(), "rb"));
  if (!file) return FileError("open", path, errno != 0 ? errno : ENOMEM);
  fd.release();  // gzclose closes it now
  gzbuffer(file.get(), kChunkBytes);

  std::vector<char> chunk(kChunkBytes);
  std::string pending;  // the start of a line cut by the chunk's end
  for (;;) {
    const int got = gzread(file.get(), chunk.data(), kChunkBytes);
    if (got < 0) return ReadError(path, file.get());
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n', start)) {
      if (pending.empty()) {
        EmitLine(data.substr(start, end - start), onLine);
      } else {
        pending.append(data.substr(start, end - start));
        EmitLine(pending, onLine);
        pending.clear();
      }
      start = end + 1;
    }
    pending.append(data.substr(start));
  }
  // gzread reports a cut-short compressed stream only through gzerror.
  int code = Z_OK;
  gzerror(file.get(), &code);
  if (code != Z_OK) return ReadError(path, file.get());
  if (!pending.empty()) EmitLine(pending, onLine);
  return Status::Ok();
}
