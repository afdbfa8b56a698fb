// Positioning, clearing and checked writing of the image stream.
#include "image/image_sectors.h"

#include <cstdlib>

#include "dialogue/dialogue.h"
#include "platform/platform.h"

void stopOnWriteFailure() {
  std::printf("%s", WRITE_FAILURE);
  haltWithNotice();
}

bool seekVerified(std::FILE* image, std::uint64_t offset) {
  // A table write waits in the stream's buffer until this positioning. Its failure must stop the
  // run as a write failure: the library drops the refused bytes, and a later flush reports success.
  flushImage(image);
  if (seekFile64(image, offset) && tellFile64(image) == static_cast<std::int64_t>(offset)) return true;
  std::printf(SEEK_WARNING, static_cast<unsigned>(offset & 0xFFFFFFFFu),
              static_cast<unsigned>(static_cast<std::uint64_t>(tellFile64(image)) & 0xFFFFFFFFu));
  return false;
}

void writeImageAt(std::FILE* image, std::uint64_t offset, const void* bytes, std::size_t count) {
  if (!seekVerified(image, offset)) stopOnWriteFailure();
  if (count > 0 && std::fwrite(bytes, count, 1, image) != 1) stopOnWriteFailure();
}

void flushImage(std::FILE* image) {
  if (std::fflush(image) != 0) stopOnWriteFailure();
}

void syncImage(std::FILE* image) {
  flushImage(image);
  if (!syncFile(image)) stopOnWriteFailure();
}

void clearSectors(std::FILE* image, std::uint64_t absoluteSector, std::uint32_t byteCount) {
  void* zeros = std::calloc(byteCount ? byteCount : 1, 1);
  if (zeros) {
    writeImageAt(image, dataOffset(absoluteSector), zeros, byteCount);
    std::free(zeros);
  } else {
    // No memory for the whole run: the same zeros, one sector at a time.
    static const unsigned char zeroSector[SECTOR_SIZE] = {};
    if (!seekVerified(image, dataOffset(absoluteSector))) stopOnWriteFailure();
    for (std::uint32_t done = 0; done < byteCount; done += SECTOR_SIZE) {
      std::size_t part = byteCount - done < SECTOR_SIZE ? byteCount - done : SECTOR_SIZE;
      if (std::fwrite(zeroSector, part, 1, image) != 1) stopOnWriteFailure();
    }
  }
  flushImage(image);
}
