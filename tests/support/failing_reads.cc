// A stream over a real file whose reads fail from a chosen byte on (glibc's fopencookie).
#include "support/failing_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Stdio calls the four callbacks below with a heap-allocated FailingFile as their cookie. Reads,
// writes and seeks share its `at`, because pread and pwrite leave the descriptor's own offset
// alone. Only reads look at `failFrom`; writes past it still reach the file.
struct FailingFile {
  int fd;
  std::uint64_t failFrom;
  off64_t at = 0;
};

ssize_t readPart(void* cookie, char* out, std::size_t count) {
  auto* file = static_cast<FailingFile*>(cookie);
  std::uint64_t at = static_cast<std::uint64_t>(file->at);
  if (at >= file->failFrom) {
    errno = EIO;
    return -1;
  }
  // Cuts a read that crosses the limit short: with failFrom 1000, at 900 and count 4096, 100 bytes
  // are delivered and the next read fails. The test above keeps the subtraction from wrapping.
  if (count > file->failFrom - at) count = static_cast<std::size_t>(file->failFrom - at);
  ssize_t got = pread(file->fd, out, count, file->at);
  if (got > 0) file->at += got;
  return got;
}

ssize_t writePart(void* cookie, const char* bytes, std::size_t count) {
  auto* file = static_cast<FailingFile*>(cookie);
  ssize_t put = pwrite(file->fd, bytes, count, file->at);
  if (put > 0) file->at += put;
  return put;
}

int seekTo(void* cookie, off64_t* offset, int whence) {
  auto* file = static_cast<FailingFile*>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->at : lseek64(file->fd, 0, SEEK_END);
  if (base < 0 || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  file->at = base + *offset;
  *offset = file->at;
  return 0;
}

int closeFile(void* cookie) {
  auto* file = static_cast<FailingFile*>(cookie);
  int closed = close(file->fd);
  delete file;
  return closed;
}

}  // namespace

std::FILE* openWithFailingReads(const std::string& path, std::uint64_t failFrom) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return nullptr;
  auto* file = new FailingFile{fd, failFrom};
  std::FILE* stream = fopencookie(file, "r+", {readPart, writePart, seekTo, closeFile});
  if (!stream) {
    // Without a stream closeFile never runs, so the descriptor and cookie are released here.
    close(fd);
    delete file;
  }
  return stream;
}
