// Positioning, clearing and writing the staged image.
#include "image/image_sectors.h"

#include "halt/halt.h"
#include "image/staged_image.h"
#include "platform/platform.h"

void stopOnWriteFailure(ImageLeft left) { stopRunLeaving(left, StopKind::imageUnwritable, "%s", WRITE_FAILURE); }

bool seekVerified(StagedImage* image, std::uint64_t offset) {
  if (image->regular
          ? offset <= static_cast<std::uint64_t>(INT64_MAX)
          : seekFile64(image->file, offset) && tellFile64(image->file) == static_cast<std::int64_t>(offset)) {
    image->position = offset;
    return true;
  }
  std::uint64_t now = image->position;
  if (!image->regular) now = static_cast<std::uint64_t>(tellFile64(image->file));
  printText(image->messages, SEEK_WARNING, static_cast<unsigned>(offset & 0xFFFFFFFFu),
            static_cast<unsigned>(now & 0xFFFFFFFFu));
  return false;
}

void writeImageAt(StagedImage* image, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  if (!seekVerified(image, offset)) stopOnWriteFailure();
  stageReference(image, offset, bytes, count);
}

void clearSectors(StagedImage* image, std::uint64_t absoluteSector, std::uint32_t byteCount) {
  if (!seekVerified(image, dataOffset(absoluteSector))) stopOnWriteFailure();
  stageZeros(image, dataOffset(absoluteSector), byteCount);
}
