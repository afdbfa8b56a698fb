// Tests of item identity blocks: the writer's block reads back, a block that does not hold in every
// part reads as none, a file's digest is the same from an item's data as from its run, and a result
// digest tells a changed data byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "patch/patch_file.h"
#include "patch/patch_writer.h"

namespace {

const FileDigest SOURCE{0x0102030405060708ull, 0x1112131415161718ull};
const FileDigest RESULT{0x2122232425262728ull, 0x3132333435363738ull};
const FileDigest PREVIOUS{0x4142434445464748ull, 0x5152535455565758ull};

std::vector<unsigned char> recordWith(const ItemIdentity& identity) {
  std::vector<unsigned char> record(PATCH_ITEM_SIZE);
  for (std::size_t k = 0; k < IDENTITY_OFFSET; ++k) record[k] = static_cast<unsigned char>(k * 7 + 1);
  encodeItemIdentity(identity, record.data());
  return record;
}

TEST(ItemIdentity, AWrittenBlockReadsBackWithTheDigestsItHolds) {
  for (std::uint8_t algorithm : {IDENTITY_XXH3_128, IDENTITY_XXH3_128_ENTRY})
    for (std::uint8_t digests :
         {HAS_SOURCE, HAS_RESULT, static_cast<std::uint8_t>(HAS_SOURCE | HAS_RESULT | HAS_PREVIOUS),
          static_cast<std::uint8_t>(HAS_RESULT | HAS_PREVIOUS)}) {
      SCOPED_TRACE(static_cast<int>(digests) + 100 * algorithm);
      ItemIdentity written{digests, SOURCE, RESULT, PREVIOUS, algorithm};
      std::vector<unsigned char> record = recordWith(written);
      EXPECT_EQ(std::memcmp(record.data() + 28, "VTI1", 4), 0);
      EXPECT_EQ(record[32], algorithm);
      EXPECT_EQ(record[36], digests & HAS_SOURCE ? 0x08 : 0);  // little-endian, the low 64 bits first
      ItemIdentity read = decodeItemIdentity(record.data());
      EXPECT_EQ(read.digests, digests);
      EXPECT_EQ(read.algorithm, algorithm);
      EXPECT_EQ(read.source, digests & HAS_SOURCE ? SOURCE : FileDigest{});
      EXPECT_EQ(read.result, digests & HAS_RESULT ? RESULT : FileDigest{});
      EXPECT_EQ(read.previous, digests & HAS_PREVIOUS ? PREVIOUS : FileDigest{});
    }
  // An identity without digests leaves the block as a patch without identities has it.
  std::vector<unsigned char> none = recordWith(ItemIdentity{});
  EXPECT_EQ(std::vector<unsigned char>(none.begin() + 28, none.end()), std::vector<unsigned char>(64, 0));
}

TEST(ItemIdentity, ABlockThatDoesNotHoldInEveryPartIsNoIdentity) {
  struct Case {
    const char* name;
    std::size_t at;  // the byte changed after the block was written
    unsigned char value;
    bool fixCheck;  // the check is made to hold again, so that only the field is wrong
  } cases[] = {
      {"another tag", 31, '2', true},
      {"an unknown algorithm", 32, 3, true},
      {"algorithm 0", 32, 0, true},
      {"an unknown digest bit", 33, 0x0B, true},
      {"no digest at all", 33, 0, true},
      {"reserved bytes after the bits", 34, 1, true},
      {"reserved bytes before the check", 85, 1, true},
      {"a digest changed", 40, 0xEE, false},
      {"a field before the block changed", 3, 0xEE, false},
      {"the check itself", 89, 0xEE, false},
      {"bytes in the previous digest, which is not present", 72, 0x28, true},
      {"the last byte of an absent digest", 83, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> record = recordWith({HAS_SOURCE | HAS_RESULT, SOURCE, RESULT, {}});
    record[c.at] = c.value;
    if (c.fixCheck) {
      // As a writer that meant it would: the check over bytes 0..87 holds again.
      auto check = static_cast<std::uint32_t>(XXH3_64bits(record.data(), 88));
      for (int i = 0; i < 4; ++i) record[88 + i] = static_cast<unsigned char>(check >> (8 * i));
    }
    ItemIdentity read = decodeItemIdentity(record.data());
    EXPECT_EQ(read.digests, 0);
    EXPECT_EQ(read.source, FileDigest{});
  }
  // Junk from before identities: zeros, and any other 64 bytes.
  std::vector<unsigned char> junk(PATCH_ITEM_SIZE, 0);
  EXPECT_EQ(decodeItemIdentity(junk.data()).digests, 0);
  for (std::size_t k = 28; k < PATCH_ITEM_SIZE; ++k) junk[k] = static_cast<unsigned char>(k * 31);
  EXPECT_EQ(decodeItemIdentity(junk.data()).digests, 0);
}

// Whatever bytes a block holds, a block that reads as an identity is laid out again byte for byte.
TEST(ItemIdentity, ABlockThatReadsIsTheOneItsIdentityLaysOut) {
  std::vector<unsigned char> start = recordWith({HAS_SOURCE | HAS_RESULT, SOURCE, RESULT, {}, IDENTITY_XXH3_128_ENTRY});
  int accepted = 0;
  for (std::size_t at = IDENTITY_OFFSET; at < 88; ++at) {
    for (unsigned char value : {0x00, 0x01, 0x02, 0x07, 0x28, 0xFF}) {
      std::vector<unsigned char> record = start;
      record[at] = value;
      auto check = static_cast<std::uint32_t>(XXH3_64bits(record.data(), 88));
      for (int i = 0; i < 4; ++i) record[88 + i] = static_cast<unsigned char>(check >> (8 * i));
      ItemIdentity read = decodeItemIdentity(record.data());
      if (read.digests == 0) continue;
      ++accepted;
      std::vector<unsigned char> again = record;
      encodeItemIdentity(read, again.data());
      EXPECT_EQ(again, record) << "byte " << at << " set to " << static_cast<int>(value);
    }
  }
  EXPECT_GT(accepted, 100);  // the digests' own bytes, the present bits and both algorithms
}

bool readPadded(void* context, std::uint64_t from, unsigned char* out, std::size_t count) {
  const auto* run = static_cast<const std::vector<unsigned char>*>(context);
  std::memcpy(out, run->data() + from, count);
  return true;
}

TEST(ItemIdentity, AFileHasOneDigestFromItsDataAndFromItsRun) {
  for (std::uint32_t length : {0u, 1u, 2047u, 2048u, 5000u, 600000u}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> data(length);
    for (std::uint32_t k = 0; k < length; ++k) data[k] = static_cast<unsigned char>(k * 13 + 5);
    std::uint32_t sectors = length / 2048 + 1;
    std::vector<unsigned char> run = data;
    run.resize(std::size_t{sectors} * 2048, 0);
    FileDigest fromRun;
    FileHead head{77, static_cast<std::uint16_t>(sectors - 1), 0};
    ASSERT_TRUE(runFileDigest(IDENTITY_XXH3_128, head, readPadded, &run, &fromRun));
    EXPECT_EQ(dataFileDigest(data.data(), length, 77), fromRun);
    EXPECT_NE(dataFileDigest(data.data(), length, 78), fromRun);  // the size value counts
    if (length > 0 && length % 2048 != 0) {
      run.resize(run.size() + 2048, 0);  // one sector more, the same bytes: another file
      FileDigest longer;
      ASSERT_TRUE(
          runFileDigest(IDENTITY_XXH3_128, {77, static_cast<std::uint16_t>(sectors), 0}, readPadded, &run, &longer));
      EXPECT_NE(longer, fromRun);
    }
  }
}

TEST(ItemIdentity, ADataByteChangedOnTheWayMakesThePatchDamaged) {
  PatchSource source;
  source.items.push_back({0x21, 0, 0, 9, 0, std::vector<unsigned char>(3000, 0x42), {}});
  source.items.push_back({0x22, 0, 0, 9, 0, std::vector<unsigned char>(100, 0x43), {}});
  source.items[1].identity = {HAS_RESULT, {}, dataFileDigest(source.items[1].data.data(), 100, 9), {}};
  std::vector<unsigned char> bytes = layOutPatch(source);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  char reason[96] = "";
  EXPECT_FALSE(findPatchDamage(patch, reason, sizeof reason)) << reason;
  EXPECT_EQ(patchItemIdentity(patch, 1).digests, HAS_RESULT);
  EXPECT_EQ(patchItemIdentity(patch, 0).digests, 0);
  bytes[bytes.size() - 50] ^= 0x01;  // in the second item's data
  EXPECT_TRUE(findPatchDamage(patch, reason, sizeof reason));
  EXPECT_STREQ(reason, "item 1: its data do not match their digest");
}

}  // namespace
