// The patched copy: the image's stretches in order, each from the original or from the run.
#include "image/patched_copy.h"

#include <vector>

#include "image/staged_image.h"

namespace {

constexpr std::size_t COPY_PIECE = 1 << 20;

// The original's bytes of [from, to), through the disc beneath the run (a recovery staged for it).
bool copyOriginal(StagedImage* image, std::uint64_t from, std::uint64_t to, std::vector<unsigned char>* buffer,
                  const CopyWriter& writer) {
  for (std::uint64_t at = from; at < to;) {
    std::size_t count = to - at < buffer->size() ? static_cast<std::size_t>(to - at) : buffer->size();
    if (!readDisc(*image, at, buffer->data(), count) || !writer.write(writer.context, at, buffer->data(), count))
      return false;
    at += count;
  }
  return true;
}

}  // namespace

bool writePatchedCopy(StagedImage* image, const CopyWriter& writer) {
  std::vector<unsigned char> buffer(COPY_PIECE);
  std::uint64_t at = 0;
  for (const auto& [offset, segment] : image->segments) {
    if (!copyOriginal(image, at, offset, &buffer, writer)) return false;
    for (std::uint64_t done = 0; done < segment.length;) {
      const unsigned char* bytes = nullptr;
      std::uint64_t part =
          stagedPiece(*image, offset + done, segment.length - done, buffer.data(), buffer.size(), &bytes);
      if (!writer.write(writer.context, offset + done, bytes, static_cast<std::size_t>(part))) return false;
      done += part;
    }
    at = offset + segment.length;
  }
  return copyOriginal(image, at, image->size, &buffer, writer);
}
