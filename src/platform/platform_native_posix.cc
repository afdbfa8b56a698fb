// A POSIX system's own form of the one file call in which the browser differs (platform_browser.cc):
// reading at an offset with pread. The rest is platform_posix.cc, the waits wait_posix.cc.
#include "platform/platform.h"

#include <unistd.h>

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
