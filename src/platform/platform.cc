// Windows and POSIX forms of 64-bit positioning and of syncing a file to the disc.
#include "platform/platform.h"

#ifdef _WIN32
#include <io.h>

bool seekFile64(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}
bool seekFileEnd64(std::FILE* stream) { return _fseeki64(stream, 0, SEEK_END) == 0; }
std::int64_t tellFile64(std::FILE* stream) { return _ftelli64(stream); }
bool syncFile(std::FILE* stream) { return _commit(_fileno(stream)) == 0; }

#else
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required (_FILE_OFFSET_BITS=64)");

bool seekFile64(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}
bool seekFileEnd64(std::FILE* stream) { return fseeko(stream, 0, SEEK_END) == 0; }
std::int64_t tellFile64(std::FILE* stream) { return ftello(stream); }
bool syncFile(std::FILE* stream) { return fsync(fileno(stream)) == 0; }
#endif
