// Staged writes over the disc image: an ordered map of segments that later writes cut into.
#include "image/staged_image.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "halt/halt.h"
#include "platform/platform.h"

namespace {

// Gives the part of a segment that starts `skip` bytes in. Bytes and sources move their starting
// point along, while zeros have none to move. The caller keeps skip + length within the segment's
// length.
StagedSegment slice(const StagedSegment& segment, std::uint64_t skip, std::uint64_t length) {
  StagedSegment piece = segment;
  if (piece.bytes) piece.bytes += skip;
  if (piece.source) piece.sourceByte += skip;
  piece.length = length;
  return piece;
}

// A source whose range another write lands on no longer holds the image's bytes: it stops being
// live, so that its owner reads the staged bytes anew.
void dropOverlappedSources(StagedImage* image, std::uint64_t offset, std::uint64_t end, const StagedSource* writer) {
  // Starts behind the last source that begins before `end` and walks back towards lower offsets.
  auto it = image->liveSources.lower_bound(end);
  while (it != image->liveSources.begin()) {
    --it;
    // No source is longer than longestSource, so once one this long would end at or before the
    // write, neither this source nor an earlier one can reach it. With a longest of 100 and a
    // write at 250, the walk stops at a source that begins at 150.
    if (it->first + image->longestSource <= offset) break;
    const StagedSource* source = it->second;
    // A source's own write leaves it live. Zeros and references come with a null writer, so they
    // spare no source they overlap.
    if (source == writer || it->first + source->length <= offset) continue;
    it = image->liveSources.erase(it);
  }
}

// A write costs a search of the segments (log n) and one step for each segment it covers, which it
// removes: a run of many items never walks the segments of the items before.
void putSegment(StagedImage* image, std::uint64_t offset, const StagedSegment& segment) {
  // An empty write changes nothing: no source is dropped, the position stays, and its offset is
  // not even checked.
  if (segment.length == 0) return;
  std::uint64_t end = offset + segment.length;
  // The second test catches a sum that wraps past 2^64 and would otherwise look like a small,
  // valid end. Both come before the first change to the map.
  if (end > image->size || end < offset) {
    stopRun(StopKind::imageCutShort, "%s", IMAGE_CUT_SHORT);
  }
  dropOverlappedSources(image, offset, end, segment.source);
  auto& segments = image->segments;
  // Segments never overlap, so of those that begin before `offset` only the nearest can reach into
  // the write.
  auto it = segments.lower_bound(offset);
  if (it != segments.begin()) {
    auto before = std::prev(it);
    std::uint64_t beforeEnd = before->first + before->second.length;
    if (beforeEnd > offset) {
      // A write strictly inside a segment splits it. Writing 150..159 into 100..199 adds a tail at
      // 160, 60 bytes into the old segment and 40 long, and then cuts the front to 50 bytes.
      if (beforeEnd > end) segments.emplace(end, slice(before->second, end - before->first, beforeEnd - end));
      before->second.length = offset - before->first;
    }
  }
  // Removes the segments that begin inside the write, putting back what sticks out behind it. A
  // write over 95..104 turns a segment at 100..149 into one at 105 that skips 5 bytes and keeps
  // 45. The loop ends there, since the new piece begins at `end`.
  while (it != segments.end() && it->first < end) {
    std::uint64_t itEnd = it->first + it->second.length;
    if (itEnd > end) segments.emplace(end, slice(it->second, end - it->first, itEnd - end));
    it = segments.erase(it);
  }
  // emplace leaves an existing key alone, so this relies on the loop above having removed a
  // segment that began at the same offset.
  segments.emplace(offset, segment);
  image->position = end;
}

// The caller keeps skip + count within the segment. A source is asked in its own coordinates,
// hence the added sourceByte.
void copySegment(const StagedSegment& segment, std::uint64_t skip, unsigned char* out, std::uint64_t count) {
  if (segment.bytes)
    std::memcpy(out, segment.bytes + skip, count);
  else if (segment.source)
    segment.source->layOut(segment.source->owner, segment.sourceByte + skip, out, count);
  else
    std::memset(out, 0, count);
}

}  // namespace

void stageImage(StagedImage* image, std::FILE* file, const char* path) {
  image->file = file;
  image->path = path;
  image->regular = isRegularFile(file);
  // If the end cannot be found the size becomes 0, and then every write that is not empty stops
  // the run as past the end.
  std::int64_t end = seekFileEnd64(file) ? tellFile64(file) : -1;
  image->size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  image->position = 0;
}

void releaseStagedImage(StagedImage* image) {
  image->window = {};
  image->windowLength = 0;
  // Segments and live sources hold plain pointers to sources that the owners in `kept` may free,
  // so both go before the owners do.
  image->segments.clear();
  image->liveSources.clear();
  image->kept.clear();
  image->longestSource = 0;
}

namespace {

// Small reads are served from a window of this many bytes of the disc.
constexpr std::uint64_t READ_WINDOW = 32 << 10;

// Reads the file's bytes through the window where they are few.
bool readThroughWindow(StagedImage* image, std::uint64_t offset, unsigned char* bytes, std::uint64_t count) {
  if (count == 0) return true;  // an empty table's entries: `bytes` may be null
  // A read of more than half the window, 16 KiB, goes straight to the file, as does every read of
  // a file that is not regular.
  if (count > READ_WINDOW / 2 || !image->regular) return readFileAt(image->file, offset, bytes, count);
  if (offset < image->windowAt || offset + count > image->windowAt + image->windowLength) {
    // The window begins at the requested offset and is cut at the image's end. readStaged has
    // already checked the range, so the refilled window holds all of it.
    std::uint64_t length = image->size - offset < READ_WINDOW ? image->size - offset : READ_WINDOW;
    image->window.resize(READ_WINDOW);
    // Marks the window empty before its buffer is overwritten, so that a failed read does not
    // leave mixed bytes that a later read would take for the disc's.
    image->windowLength = 0;
    if (!readFileAt(image->file, offset, image->window.data(), length)) return false;
    image->windowAt = offset;
    image->windowLength = length;
  }
  std::memcpy(bytes, image->window.data() + (offset - image->windowAt), count);
  return true;
}

}  // namespace

bool readStaged(StagedImage* image, std::uint64_t offset, void* out, std::uint64_t count) {
  image->readFaulted = false;
  // Subtracting avoids a sum that could wrap. readFaulted is still false here, which tells a range
  // outside the image from a refused read.
  if (offset > image->size || count > image->size - offset) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  // Cleared so that a file that merely ends early does not report the cause of some older failure.
  errno = 0;
  if (!readThroughWindow(image, offset, bytes, count)) {
    image->readFaulted = true;
    image->readError = errno;
    return false;
  }
  // The layers go on from the bottom up: the file, then what is staged beneath, then this run's
  // own writes, which win.
  if (image->beneath) stagedBytesOver(*image->beneath, offset, bytes, count);
  image->position = offset + count;
  stagedBytesOver(*image, offset, bytes, count);
  return true;
}

// Leaves out this image's own segments, and touches neither the window nor the position.
bool readDisc(const StagedImage& image, std::uint64_t offset, void* out, std::uint64_t count) {
  if (!readFileAt(image.file, offset, out, count)) return false;
  if (image.beneath) stagedBytesOver(*image.beneath, offset, static_cast<unsigned char*>(out), count);
  return true;
}

void stagedBytesOver(const StagedImage& image, std::uint64_t offset, unsigned char* out, std::uint64_t count) {
  std::uint64_t end = offset + count;
  auto it = image.segments.upper_bound(offset);
  // The segment stepped back to may end before `offset`; the from < to test below then skips it.
  if (it != image.segments.begin()) --it;
  for (; it != image.segments.end() && it->first < end; ++it) {
    std::uint64_t from = it->first > offset ? it->first : offset;
    std::uint64_t to = it->first + it->second.length < end ? it->first + it->second.length : end;
    if (from < to) copySegment(it->second, from - it->first, out + (from - offset), to - from);
  }
}

void stagedBytes(const StagedImage& image, std::uint64_t offset, unsigned char* out, std::uint64_t count) {
  std::memset(out, 0, count);
  stagedBytesOver(image, offset, out, count);
}

std::uint64_t stagedPiece(const StagedImage& image, std::uint64_t offset, std::uint64_t count, unsigned char* scratch,
                          std::uint64_t scratchSize, const unsigned char** bytes) {
  auto it = image.segments.upper_bound(offset);
  // Stepping back is valid only because `offset` lies in a segment; the subtraction below relies
  // on that too.
  --it;  // the segment that holds `offset`
  std::uint64_t skip = offset - it->first;
  std::uint64_t length = it->second.length - skip;
  if (length > count) length = count;
  if (it->second.bytes) {
    *bytes = it->second.bytes + skip;
    return length;
  }
  if (!it->second.source) {
    // Never written: the system hands these pages out as zeros, and reading them costs nothing.
    static const unsigned char zeros[STAGED_ZEROS_SIZE] = {};
    *bytes = zeros;
    // A longer run of zeros comes in several pieces, so the caller has to go on from the returned
    // length: 3 MiB take three calls.
    return length < STAGED_ZEROS_SIZE ? length : STAGED_ZEROS_SIZE;
  }
  if (length > scratchSize) length = scratchSize;
  copySegment(it->second, skip, scratch, length);
  *bytes = scratch;
  return length;
}

void stageZeros(StagedImage* image, std::uint64_t offset, std::uint64_t count) {
  StagedSegment zeros;
  zeros.length = count;
  putSegment(image, offset, zeros);
}

void stageReference(StagedImage* image, std::uint64_t offset, const unsigned char* bytes, std::uint64_t count) {
  StagedSegment reference;
  reference.length = count;
  reference.bytes = bytes;
  putSegment(image, offset, reference);
}

void stageSource(StagedImage* image, const StagedSource* source, std::uint64_t from, std::uint64_t count) {
  StagedSegment part;
  part.length = count;
  part.source = source;
  part.sourceByte = from;
  // Passing the source along is what lets putSegment recognise its own write and keep it live.
  putSegment(image, source->offset + from, part);
}

void keepSource(StagedImage* image, StagedSource* source, std::shared_ptr<void> owner) {
  image->liveSources[source->offset] = source;
  // Only grows until the release, as dropOverlappedSources needs an upper bound for every live
  // source.
  if (source->length > image->longestSource) image->longestSource = source->length;
  // Owners stay even when their source is replaced or no longer live, because segments staged
  // earlier may still refer to it.
  image->kept.push_back(std::move(owner));
}

// Matches the exact first byte only; an offset further inside a live source gives null.
StagedSource* liveSourceAt(const StagedImage& image, std::uint64_t offset) {
  auto it = image.liveSources.find(offset);
  return it == image.liveSources.end() ? nullptr : it->second;
}
