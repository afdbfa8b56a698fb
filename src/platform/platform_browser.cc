// The browser's own forms of the calls in which it differs from a POSIX system: reading at an
// offset over emscripten's file system, and the waits (a page shows the patch information at once,
// and its stop never idles). The rest is platform_posix.cc.
#include "platform/platform.h"

#include <unistd.h>

#include <cstdint>
#include <vector>

// --- Positioning, syncing, reading and writing ---

// The browser's file system takes pread offsets below 4 GiB only; its lseek reaches any. A stream
// without a descriptor goes through the stream itself.
bool readFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count) {
  int fd = fileno(stream);
  if (fd < 0) return count == 0 || (seekFile64(stream, offset) && std::fread(bytes, count, 1, stream) == 1);
  auto* at = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    ssize_t got =
        lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? read(fd, at, count) : -1;
    if (got <= 0) return false;
    at += got, offset += static_cast<std::uint64_t>(got), count -= static_cast<std::size_t>(got);
  }
  return true;
}

// --- Waits: a page shows the patch information at once, and the dialogue's idle is never asked of it ---

void sleepMilliseconds(std::uint32_t) {}

void idleForever() { __builtin_trap(); }

// A page's files are the browser's: how much it will take is known only when it is written.
std::uint64_t roomForFile(const char*) { return UINT64_MAX; }

// --- Reading ahead: one thread, so each piece is read when it is wanted ---

// Each read of a picked file is one FileReaderSync, which costs some milliseconds besides its bytes.
std::size_t readAheadPieceBytes() { return std::size_t{8} << 20; }

bool readPiecesAhead(std::FILE* file, const ReadPiece* pieces, std::size_t count,
                     bool (*take)(void* context, std::size_t index, const unsigned char* bytes), void* context,
                     std::size_t* failedAt) {
  std::vector<unsigned char> buffer(readAheadPieceBytes());
  for (std::size_t i = 0; i < count; ++i) {
    if (!readFileAt(file, pieces[i].from, buffer.data(), static_cast<std::size_t>(pieces[i].to - pieces[i].from))) {
      *failedAt = i;
      return false;
    }
    if (!take(context, i, buffer.data())) {
      *failedAt = count;
      return false;
    }
  }
  return true;
}
