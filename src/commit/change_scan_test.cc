// Tests of the change scan against a plain reading of its rule, byte by byte: a change is split only
// by a whole aligned block of equal bytes, and begins and ends on a byte that differs. Staged
// stretches longer than the scan's pieces, made of the patch's bytes, zeros and both, with changes
// that run across the pieces' ends.
#include "commit/change_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/staged_image.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/temp_files.h"

namespace {

struct Change {
  std::uint64_t offset = 0;
  std::vector<unsigned char> oldBytes, newBytes;
  bool operator==(const Change&) const = default;
};

void begin(void* context, std::uint64_t offset) {
  static_cast<std::vector<Change>*>(context)->push_back({offset, {}, {}});
}
void bytes(void* context, const unsigned char* oldBytes, const unsigned char* newBytes, std::size_t count) {
  Change& change = static_cast<std::vector<Change>*>(context)->back();
  change.oldBytes.insert(change.oldBytes.end(), oldBytes, oldBytes + count);
  change.newBytes.insert(change.newBytes.end(), newBytes, newBytes + count);
}
void end(void*) {}

// The rule, read plainly over a whole stretch that begins at image byte `from`.
std::vector<Change> expectedChanges(std::uint64_t from, const std::vector<unsigned char>& oldBytes,
                                    const std::vector<unsigned char>& newBytes) {
  std::vector<Change> changes;
  std::uint64_t lastChanged = 0;  // one past the open change's last differing byte
  bool open = false;
  auto close = [&] {
    if (!open) return;
    Change& change = changes.back();
    std::size_t length = static_cast<std::size_t>(lastChanged - change.offset);
    change.oldBytes.assign(oldBytes.begin() + (change.offset - from),
                           oldBytes.begin() + (change.offset - from) + length);
    change.newBytes.assign(newBytes.begin() + (change.offset - from),
                           newBytes.begin() + (change.offset - from) + length);
    open = false;
  };
  for (std::uint64_t at = from; at < from + oldBytes.size();) {
    std::uint64_t blockEnd = (at / CHANGE_BLOCK + 1) * CHANGE_BLOCK;
    if (blockEnd > from + oldBytes.size()) blockEnd = from + oldBytes.size();
    bool equal = true;
    for (std::uint64_t k = at; k < blockEnd; ++k) {
      if (oldBytes[k - from] == newBytes[k - from]) continue;
      equal = false;
      if (!open) {
        changes.push_back({k, {}, {}});
        open = true;
      }
      lastChanged = k + 1;
    }
    if (equal) close();
    at = blockEnd;
  }
  close();
  return changes;
}

TEST(ChangeScan, ChangesFollowTheBlockRuleAcrossPiecesOfEveryKind) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path, 64ull << 20);
  constexpr std::uint64_t FROM = (5ull << 20) - 13;  // a stretch that begins inside a block
  constexpr std::size_t LENGTH = (3u << 20) + 77;    // and runs over three pieces and more
  std::mt19937 random(7);
  std::vector<unsigned char> oldBytes(LENGTH);
  for (unsigned char& byte : oldBytes) byte = static_cast<unsigned char>(random() % 3 == 0 ? random() : 0);
  std::fill(oldBytes.begin() + (2 << 20), oldBytes.begin() + (2 << 20) + (500 << 10), 0);  // zeros under zeros
  writeBytesAt(path, FROM, oldBytes);
  // Relative to FROM: the first piece lies in the patch's bytes alone, the second is mixed, the third
  // lies in zeros alone, the last in the patch's bytes again.
  constexpr std::size_t ZEROS_FROM = (1 << 20) + 113, ZEROS_TO = (3 << 20) + 13, INSIDE = (1 << 20) + 500;

  struct Shape {
    const char* name;
    unsigned density;  // one byte in `density` differs, in the changed stretches
  } shapes[] = {{"every byte", 1}, {"dense", 4}, {"sparse", 40}, {"rare", 5000}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<unsigned char> newBytes = oldBytes;
    for (std::size_t k = 0; k < LENGTH; ++k)
      if (random() % shape.density == 0) newBytes[k] = static_cast<unsigned char>(newBytes[k] + 1 + random() % 255);
    // Differing bytes right before, at and after the pieces' ends (counted from the image's start).
    for (std::uint64_t edge = 6ull << 20; edge < FROM + LENGTH; edge += 1ull << 20)
      for (std::uint64_t at : {edge - 1, edge, edge + 31, edge + 33})
        if (at >= FROM && at < FROM + LENGTH) newBytes[at - FROM] ^= 0x5A;
    std::fill(newBytes.begin() + ZEROS_FROM, newBytes.begin() + ZEROS_TO, 0);
    for (std::size_t k = INSIDE; k < INSIDE + 300; ++k) newBytes[k] = static_cast<unsigned char>(random());
    std::vector<unsigned char> expected = newBytes;

    StagedFile staged;
    openStaged(&staged, path, "rb");
    // The patch's bytes, zeros over their middle, and some of the patch's bytes inside the zeros.
    stageReference(&staged.image, FROM, newBytes.data(), LENGTH);
    stageZeros(&staged.image, FROM + ZEROS_FROM, ZEROS_TO - ZEROS_FROM);
    stageReference(&staged.image, FROM + INSIDE, newBytes.data() + INSIDE, 300);
    std::vector<Change> changes;
    ASSERT_TRUE(scanChanges(&staged.image, ChangeConsumer{&changes, begin, bytes, end}));
    std::vector<Change> wanted = expectedChanges(FROM, oldBytes, expected);
    ASSERT_EQ(changes.size(), wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(changes[k].offset, wanted[k].offset);
      EXPECT_TRUE(changes[k] == wanted[k]);
    }
  }
}

}  // namespace
