// A POSIX system's own form of the one file call in which the browser differs (platform_browser.cc):
// reading at an offset with pread. The rest is platform_posix.cc, the waits wait_posix.cc.
#include "platform/platform.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

// --- Positioning, syncing, reading and writing ---

// pread: one call, and no positioning of the stream. A stream without a descriptor (a test's
// logging stream) goes through the stream itself.
bool readFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count) {
  int fd = fileno(stream);
  if (fd < 0) return count == 0 || (seekFile64(stream, offset) && std::fread(bytes, count, 1, stream) == 1);
  auto* at = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    ssize_t got = pread(fd, at, count, static_cast<off_t>(offset));
    if (got <= 0) return false;
    at += got, offset += static_cast<std::uint64_t>(got), count -= static_cast<std::size_t>(got);
  }
  return true;
}

// The blocks free to a user who is not root, and the file-size limit (ulimit -f), which a write past
// it meets as a full disc.
std::uint64_t roomForFile(const char* path) {
  std::uint64_t room = UINT64_MAX;
  struct statvfs disc;
  if (statvfs(path, &disc) == 0) room = std::uint64_t{disc.f_bavail} * disc.f_frsize;
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < room)
    room = limit.rlim_cur;
  return room;
}
