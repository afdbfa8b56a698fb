// The patched copy: the image's stretches in order, each from the original or from the run.
#include "image/patched_copy.h"

#include <iterator>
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

// The staged bytes of [from, to), which one segment holds.
bool copyStaged(StagedImage* image, std::uint64_t from, std::uint64_t to, std::vector<unsigned char>* buffer,
                const CopyWriter& writer) {
  for (std::uint64_t at = from; at < to;) {
    const unsigned char* bytes = nullptr;
    std::uint64_t part = stagedPiece(*image, at, to - at, buffer->data(), buffer->size(), &bytes);
    if (!writer.write(writer.context, at, bytes, static_cast<std::size_t>(part))) return false;
    at += part;
  }
  return true;
}

}  // namespace

bool writePatchedRange(StagedImage* image, std::uint64_t from, std::uint64_t to, const CopyWriter& writer) {
  if (to > image->size) to = image->size;
  std::vector<unsigned char> buffer(COPY_PIECE);
  auto it = image->segments.upper_bound(from);
  if (it != image->segments.begin() && std::prev(it)->first + std::prev(it)->second.length > from) --it;
  std::uint64_t at = from;
  for (; at < to && it != image->segments.end() && it->first < to; ++it) {
    std::uint64_t begin = it->first > at ? it->first : at;
    std::uint64_t end = it->first + it->second.length < to ? it->first + it->second.length : to;
    if (!copyOriginal(image, at, begin, &buffer, writer) || !copyStaged(image, begin, end, &buffer, writer))
      return false;
    at = end;
  }
  return copyOriginal(image, at, to, &buffer, writer);
}

bool writePatchedCopy(StagedImage* image, const CopyWriter& writer) {
  return writePatchedRange(image, 0, image->size, writer);
}
