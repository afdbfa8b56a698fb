// The change scan: large pieces of disc and staged bytes compared a word at a time, and changes
// split only where a whole equal block lies between two changed bytes.
#include "commit/change_scan.h"

#include <bit>
#include <cstring>
#include <vector>

#include "image/staged_image.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the first differing byte is found from a word's low end");

// The disc and staged bytes compared at a time. A multiple of CHANGE_BLOCK, so that a piece that
// begins on a block boundary ends on one and no block lies across two pieces.
constexpr std::size_t SCAN_PIECE = 1 << 20;
static_assert(SCAN_PIECE % CHANGE_BLOCK == 0);
static_assert(SCAN_PIECE <= STAGED_ZEROS_SIZE, "a piece of zeros is compared in place");

std::uint64_t word(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The index of the first byte that differs, or `count`.
std::size_t firstDifference(const unsigned char* a, const unsigned char* b, std::size_t count) {
  std::size_t at = 0;
  // Long equal stretches (zeros over zeros, a table with one entry changed) go by at memcmp's speed.
  while (count - at >= 4096 && std::memcmp(a + at, b + at, 4096) == 0) at += 4096;
  for (; count - at >= 8; at += 8)
    if (std::uint64_t x = word(a + at) ^ word(b + at)) return at + static_cast<std::size_t>(std::countr_zero(x)) / 8;
  for (; at < count; ++at)
    if (a[at] != b[at]) return at;
  return count;
}

// The index after the last byte that differs in a block that has one.
std::size_t lastDifferenceEnd(const unsigned char* a, const unsigned char* b, std::size_t count) {
  while (count > 0 && a[count - 1] == b[count - 1]) --count;
  return count;
}

bool blockEqual(const unsigned char* a, const unsigned char* b, std::size_t count) {
  if (count != CHANGE_BLOCK) return std::memcmp(a, b, count) == 0;
  // New data differ from old almost everywhere: the first word decides most blocks.
  if (word(a) != word(b)) return false;
  return ((word(a + 8) ^ word(b + 8)) | (word(a + 16) ^ word(b + 16)) | (word(a + 24) ^ word(b + 24))) == 0;
}

struct Scan {
  const ChangeConsumer* to = nullptr;
  bool open = false;  // a change has begun and not ended
  // The bytes of the last piece after the open change's last changed byte (fewer than a block): they
  // belong to the change only when its next block differs too.
  std::size_t carried = 0;
  unsigned char carriedOld[CHANGE_BLOCK], carriedNew[CHANGE_BLOCK];
};

void give(Scan* scan, const unsigned char* oldBytes, const unsigned char* newBytes, std::size_t count) {
  if (count > 0) scan->to->bytes(scan->to->context, oldBytes, newBytes, count);
}

void endChange(Scan* scan) {
  scan->to->end(scan->to->context);
  scan->open = false;
  scan->carried = 0;
}

// One piece of a stretch, from image byte `at` on; `last`: the stretch ends with it.
void scanPiece(Scan* scan, std::uint64_t at, const unsigned char* oldBytes, const unsigned char* newBytes,
               std::size_t count, bool last) {
  std::size_t pos = 0;
  std::size_t given = 0;         // where the bytes not yet given to the open change begin
  std::size_t unequalBlock = 0;  // the last block that differs, and its end
  std::size_t unequalBlockEnd = 0;
  bool sawUnequal = false;
  while (pos < count) {
    if (!scan->open) {
      pos += firstDifference(oldBytes + pos, newBytes + pos, count - pos);
      if (pos == count) break;
      scan->to->begin(scan->to->context, at + pos);
      scan->open = true;
      given = pos;
    }
    // Block by block, until an equal block ends the change. Only the block a change begins in is
    // entered in its middle, at a byte that differs; every other one is compared whole.
    std::size_t blockEnd = static_cast<std::size_t>(((at + pos) / CHANGE_BLOCK + 1) * CHANGE_BLOCK - at);
    if (blockEnd > count) blockEnd = count;
    if (blockEqual(oldBytes + pos, newBytes + pos, blockEnd - pos)) {
      if (!sawUnequal) {
        // Equal from the piece's start: the change ended with the bytes carried from the last piece.
        endChange(scan);
      } else {
        std::size_t end = unequalBlock + lastDifferenceEnd(oldBytes + unequalBlock, newBytes + unequalBlock,
                                                           unequalBlockEnd - unequalBlock);
        give(scan, oldBytes + given, newBytes + given, end - given);
        endChange(scan);
      }
      sawUnequal = false;
      pos = blockEnd;
      continue;
    }
    if (!sawUnequal && scan->carried > 0) give(scan, scan->carriedOld, scan->carriedNew, scan->carried);
    scan->carried = 0;
    sawUnequal = true;
    unequalBlock = pos;
    unequalBlockEnd = blockEnd;
    pos = blockEnd;
  }
  if (!scan->open) return;
  if (!sawUnequal) {
    // Nothing of this piece differs and no whole block ended the change: it ends with its carry.
    if (last) endChange(scan);
    return;
  }
  std::size_t end = unequalBlock +
                    lastDifferenceEnd(oldBytes + unequalBlock, newBytes + unequalBlock, unequalBlockEnd - unequalBlock);
  give(scan, oldBytes + given, newBytes + given, end - given);
  if (last) {
    endChange(scan);
    return;
  }
  // The piece ends on a block boundary, so what follows the last changed byte lies in its last block.
  scan->carried = count - end;
  std::memcpy(scan->carriedOld, oldBytes + end, scan->carried);
  std::memcpy(scan->carriedNew, newBytes + end, scan->carried);
}

}  // namespace

bool scanChanges(StagedImage* image, const ChangeConsumer& consumer) {
  Scan scan;
  scan.to = &consumer;
  std::vector<unsigned char> oldBytes(SCAN_PIECE), newBytes(SCAN_PIECE);
  // Neighbouring segments form one stretch of staged bytes, which segments cover whole.
  for (auto it = image->segments.begin(); it != image->segments.end();) {
    std::uint64_t from = it->first, to = from + it->second.length;
    for (++it; it != image->segments.end() && it->first == to; ++it) to += it->second.length;
    for (std::uint64_t at = from; at < to;) {
      std::uint64_t pieceEnd = (at / CHANGE_BLOCK) * CHANGE_BLOCK + SCAN_PIECE;
      if (pieceEnd > to) pieceEnd = to;
      std::size_t count = static_cast<std::size_t>(pieceEnd - at);
      if (!readDisc(*image, at, oldBytes.data(), count)) return false;
      // A piece that one segment holds is compared where its bytes lie (the patch's, or zeros);
      // only a piece of several segments, or of a table, is laid out first.
      const unsigned char* staged = nullptr;
      if (stagedPiece(*image, at, count, newBytes.data(), newBytes.size(), &staged) < count) {
        stagedBytesOver(*image, at, newBytes.data(), count);
        staged = newBytes.data();
      }
      scanPiece(&scan, at, oldBytes.data(), staged, count, pieceEnd == to);
      at = pieceEnd;
    }
  }
  return true;
}
