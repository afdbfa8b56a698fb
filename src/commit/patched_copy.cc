// The patched copy: the image's stretches in order, each from the original or from the run.
#include "commit/commit.h"

#include <iterator>
#include <memory>

#include "image/staged_image.h"

namespace {

// The original's bytes of [from, to), through the disc beneath the run (a recovery staged for it).
bool copyOriginal(StagedImage* image, std::uint64_t from, std::uint64_t to, unsigned char* buffer,
                  const CopyWriter& writer) {
  for (std::uint64_t at = from; at < to;) {
    std::size_t count = to - at < writer.piece ? static_cast<std::size_t>(to - at) : writer.piece;
    if (!readDisc(*image, at, buffer, count) || !writer.write(writer.context, at, buffer, count)) return false;
    at += count;
  }
  return true;
}

// The staged bytes of [from, to), which one segment holds.
bool copyStaged(StagedImage* image, std::uint64_t from, std::uint64_t to, unsigned char* buffer,
                const CopyWriter& writer) {
  for (std::uint64_t at = from; at < to;) {
    const unsigned char* bytes = nullptr;
    std::uint64_t part = stagedPiece(*image, at, to - at, buffer, writer.piece, &bytes);
    if (!writer.write(writer.context, at, bytes, static_cast<std::size_t>(part))) return false;
    at += part;
  }
  return true;
}

}  // namespace

bool writePatchedRange(StagedImage* image, std::uint64_t from, std::uint64_t to, const CopyWriter& writer) {
  if (to > image->size) to = image->size;
  if (writer.piece == 0) return false;
  // Left uninitialized: every byte handed on is read or copied into it first (the page takes the copy
  // a stretch at a time, and zeroing a piece for each would cost as much as a pass over the image).
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[writer.piece]);
  auto it = image->segments.upper_bound(from);
  if (it != image->segments.begin() && std::prev(it)->first + std::prev(it)->second.length > from) --it;
  std::uint64_t at = from;
  for (; at < to && it != image->segments.end() && it->first < to; ++it) {
    std::uint64_t begin = it->first > at ? it->first : at;
    std::uint64_t end = it->first + it->second.length < to ? it->first + it->second.length : to;
    if (!copyOriginal(image, at, begin, buffer.get(), writer) || !copyStaged(image, begin, end, buffer.get(), writer))
      return false;
    at = end;
  }
  return copyOriginal(image, at, to, buffer.get(), writer);
}

bool writePatchedCopy(StagedImage* image, const CopyWriter& writer) {
  return writePatchedRange(image, 0, image->size, writer);
}
