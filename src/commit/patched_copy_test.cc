// Tests of the patched copy: the whole copy is the image as the run sees it, and a copy taken a
// stretch at a time, with cuts inside staged pieces and between them, is the same byte for byte.
#include "commit/commit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "image/staged_image.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint64_t IMAGE_BYTES = 3 << 20;

struct Collected {
  std::vector<unsigned char> bytes;
  std::uint64_t next = 0;
  bool inOrder = true;
};

bool collect(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  auto* collected = static_cast<Collected*>(context);
  collected->inOrder = collected->inOrder && offset == collected->next;
  collected->bytes.insert(collected->bytes.end(), bytes, bytes + count);
  collected->next = offset + count;
  return true;
}

TEST(PatchedCopy, TheCopyInWholeOrInStretchesIsTheImageAsTheRunSeesIt) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path, IMAGE_BYTES);
  const std::vector<unsigned char> disc = patternBytes(IMAGE_BYTES, 3);
  writeBytesAt(path, 0, disc);
  const std::vector<unsigned char> a = patternBytes(300000, 7), b(5000, 'B');

  StagedFile staged;
  openStaged(&staged, path, "rb");
  stageReference(&staged.image, 10, a.data(), a.size());
  stageZeros(&staged.image, 2000000, IMAGE_BYTES - 1 - 2000000);     // to one byte before the end
  stageReference(&staged.image, 1048576 - 100, b.data(), b.size());  // across a piece's border
  stageReference(&staged.image, IMAGE_BYTES - 1, b.data(), 1);       // the last byte
  std::vector<unsigned char> expected(IMAGE_BYTES);
  ASSERT_TRUE(readStaged(&staged.image, 0, expected.data(), expected.size()));

  Collected whole;
  ASSERT_TRUE(writePatchedCopy(&staged.image, CopyWriter{&whole, collect}));
  EXPECT_TRUE(whole.inOrder);
  EXPECT_EQ(whole.bytes, expected);

  // Stretches that cut inside pieces and between them, and pieces read smaller or larger than the
  // default (a browser's writer reads 8 MiB at a time).
  for (auto [stretch, piece] : {std::pair<std::uint64_t, std::size_t>{4099, 1 << 20},
                                {1 << 20, 5000},
                                {1 << 20, 8 << 20},
                                {IMAGE_BYTES + 7, 1 << 20}}) {
    Collected pieces;
    for (std::uint64_t from = 0; from < IMAGE_BYTES; from += stretch)
      ASSERT_TRUE(writePatchedRange(&staged.image, from, from + stretch, CopyWriter{&pieces, collect, piece}));
    EXPECT_TRUE(pieces.inOrder) << stretch;
    EXPECT_EQ(pieces.bytes, expected) << stretch;
  }
  EXPECT_EQ(readBytesAt(path, 0, IMAGE_BYTES), disc);  // the original only read
}

TEST(PatchedCopy, AWriterThatFailsEndsTheCopy) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path, IMAGE_BYTES);
  StagedFile staged;
  openStaged(&staged, path, "rb");
  int calls = 0;
  auto failing = [](void* context, std::uint64_t, const unsigned char*, std::size_t) {
    return ++*static_cast<int*>(context) < 2;
  };
  EXPECT_FALSE(writePatchedCopy(&staged.image, CopyWriter{&calls, failing}));
  EXPECT_EQ(calls, 2);
}

}  // namespace
