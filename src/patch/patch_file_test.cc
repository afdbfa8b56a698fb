// Tests of the patch container: scrambling, the writer/reader round trip, the seal, and refusing
// damage.
#include "patch/patch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "disc/disc_layout.h"
#include "patch/patch_check.h"
#include "patch/patch_writer.h"
#include "support/temp_files.h"

namespace {

// The key that scrambling must yield, written out as literal bytes. The scrambling tests compare
// against it, and the loading test uses it to forge a scrambled magic, so it has to change
// together with the two configured constants that buildPatchKey reads.
const unsigned char KEY[8] = {0xE1, 0x96, 0x3C, 0x5A, 0x48, 0x2D, 0x7B, 0x0F};

// Holds one item of each shape the tests need: item 0 is data in the root table (archive 0), item
// 1 a link inside archive 0x33, item 2 a single data byte inside archive 0x66. Later tests address
// these items and the three changelog texts by index, so a change of order or count here breaks
// their offsets and expected messages.
PatchSource samplePatch() {
  PatchSource source;
  // The percent sequence has to come back letter for letter; the round trip compares it as plain
  // text.
  source.author = "Author 100%s";
  source.revision = 7;
  // The empty middle text consists of its zero byte alone, so text 2 can be found only through its
  // own offset.
  source.changelog = {"first", "", "third"};
  source.credits = {"someone"};
  source.otherInfo = "other";
  source.items.push_back({0x11, 0, 0, 3000, 1, std::vector<unsigned char>(3000, 0xAB)});
  source.items.push_back({0x22, 0x33, 0x44, 9, 2, {}});
  source.items.push_back({0x55, 0x66, 0, 1, 0, {0x01}});
  return source;
}

// Borrows the vector's storage: the vector must outlive the buffer and must not be resized
// meanwhile. The result must not go to releasePatch, since the vector owns the bytes and there is
// no open file.
PatchBuffer inMemory(std::vector<unsigned char>& bytes) {
  return {bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
}

// Gives the reason for the damage, or an empty string when there is none. It expects descrambled
// bytes that begin with the magic, as findPatchDamage does.
std::string damageOf(std::vector<unsigned char> bytes) {
  PatchBuffer patch = inMemory(bytes);
  char reason[96] = "";
  return findPatchDamage(patch, reason, sizeof reason) ? reason : "";
}

// Lowest byte first: 0x02000000 is stored as 00 00 00 02. Nothing checks the range, so at + 3 must
// lie inside the vector.
void putU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getU32(const std::vector<unsigned char>& bytes, std::size_t at) {
  // The top byte is made unsigned before its shift, because a byte of 0x80 or more shifted by 24
  // does not fit a signed int. The lower three cannot overflow.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

TEST(PatchScrambling, KeyIsAlignedWithTheEndOfTheFile) {
  // Lengths below, at and above the key size, and several that are no multiple of it, so a key
  // aligned with the start of the file would fail.
  for (std::size_t length : {1u, 7u, 8u, 9u, 13u, 100u, 4099u}) {
    // XOR over zeros leaves the bare key bytes, which makes the alignment directly visible.
    std::vector<unsigned char> zeros(length, 0);
    scramblePatchBytes(zeros.data(), zeros.size());
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(zeros[i], KEY[(length - 1 - i) % 8]) << length << " " << i;
  }
  std::vector<unsigned char> eight(8, 0), thirteen(13, 0);
  scramblePatchBytes(eight.data(), 8);
  scramblePatchBytes(thirteen.data(), 13);
  EXPECT_EQ(eight[0], KEY[7]);
  EXPECT_EQ(eight[7], KEY[0]);
  // For 13 bytes, byte 0 takes key byte (13 - 1 - 0) mod 8 = 4, and the last byte takes key byte
  // 0.
  EXPECT_EQ(thirteen[0], KEY[4]);
  EXPECT_EQ(thirteen[12], KEY[0]);
}

TEST(PatchScrambling, TwiceGivesBackTheBytes) {
  std::vector<unsigned char> bytes = layOutPatch(samplePatch());
  std::vector<unsigned char> copy = bytes;
  scramblePatchBytes(copy.data(), copy.size());
  // Without this a scrambling step that does nothing would pass the test as well.
  EXPECT_NE(copy, bytes);
  scramblePatchBytes(copy.data(), copy.size());
  EXPECT_EQ(copy, bytes);
}

TEST(PatchRoundTrip, WrittenPatchLoadsAndReadsBack) {
  TempDir dir;
  PatchSource source = samplePatch();
  // buildPatch gives the file as it lies on disk, sealed and scrambled, while layOutPatch gives
  // the descrambled body alone. The test sets one against the other through loadPatch.
  writeWholeFile(dir.path("p.vt2"), buildPatch(source));
  PatchBuffer patch;
  ASSERT_EQ(loadPatch(dir.path("p.vt2").c_str(), &patch), PatchLoad::loaded);
  // The layout, then its seal.
  std::vector<unsigned char> layout = layOutPatch(source);
  ASSERT_EQ(patch.length, static_cast<std::int32_t>(layout.size() + PATCH_SEAL_SIZE));
  EXPECT_EQ(0, std::memcmp(patch.bytes, layout.data(), layout.size()));
  EXPECT_EQ(0, std::memcmp(patch.bytes + layout.size(), PATCH_SEAL_MAGIC, sizeof PATCH_SEAL_MAGIC));
  ASSERT_TRUE(hasPatchMagic(patch));
  char reason[96];
  // Must stop the test on failure: the readers below rely on a patch that has passed this check.
  ASSERT_FALSE(findPatchDamage(patch, reason, sizeof reason)) << reason;

  EXPECT_STREQ(patchAuthor(patch), "Author 100%s");
  EXPECT_EQ(patchRevision(patch), 7);
  StringList changelog = patchChangelog(patch);
  ASSERT_EQ(changelog.textCount, 3);
  EXPECT_STREQ(listText(patch, changelog, 0), "first");
  EXPECT_STREQ(listText(patch, changelog, 1), "");
  EXPECT_STREQ(listText(patch, changelog, 2), "third");
  StringList credits = patchCredits(patch);
  ASSERT_EQ(credits.textCount, 1);
  EXPECT_STREQ(listText(patch, credits, 0), "someone");
  EXPECT_STREQ(patchOtherInfo(patch), "other");

  ASSERT_EQ(patchItemCount(patch), 3);
  PatchItem first = patchItem(patch, 0);
  EXPECT_EQ(first.fileId, 0x11u);
  EXPECT_EQ(first.dataLength, 3000u);
  EXPECT_EQ(first.entrySize, 3000u);
  EXPECT_EQ(first.flag, 1u);
  EXPECT_EQ(first.archiveId, 0u);
  EXPECT_EQ(first.linkId, 0u);
  EXPECT_EQ(std::vector<unsigned char>(patchItemData(patch, first), patchItemData(patch, first) + 3000),
            source.items[0].data);
  // A link item has no data to compare; its archive and link ids are what must survive.
  PatchItem link = patchItem(patch, 1);
  EXPECT_EQ(link.archiveId, 0x33u);
  EXPECT_EQ(link.linkId, 0x44u);
  PatchItem last = patchItem(patch, 2);
  EXPECT_EQ(last.archiveId, 0x66u);
  EXPECT_EQ(*patchItemData(patch, last), 0x01);
  releasePatch(&patch);
}

TEST(PatchReading, CountsOfZeroOrLessYieldNothingAndRevisionIsSigned) {
  PatchSource source;
  source.revision = -1;
  std::vector<unsigned char> bytes = layOutPatch(source);
  // Revision -1 is four bytes of 0xFF at offsets 12 to 15; the first and last of them are checked.
  EXPECT_EQ(bytes[12], 0xFF);
  EXPECT_EQ(bytes[15], 0xFF);
  std::uint32_t info = getU32(bytes, 4);
  // The first field of the info block is the changelog offset, counted from that block, so info
  // plus its value is where the list's count lies. The layout has no seal, so these edits are
  // judged by the block checks alone.
  putU32(bytes, info + getU32(bytes, info), 0xFFFFFFFFu);  // changelog count -1
  putU32(bytes, getU32(bytes, 8), 0x80000000u);            // item count INT32_MIN
  PatchBuffer patch = inMemory(bytes);
  char reason[96];
  ASSERT_FALSE(findPatchDamage(patch, reason, sizeof reason)) << reason;
  EXPECT_EQ(patchRevision(patch), -1);
  EXPECT_LT(patchChangelog(patch).textCount, 0);
  EXPECT_LT(patchItemCount(patch), 0);
}

TEST(PatchMagic, NeedsFourBytesOfVT2P) {
  std::vector<unsigned char> bytes = {'V', 'T', '2', 'P'};
  EXPECT_TRUE(hasPatchMagic(inMemory(bytes)));
  // Lengths 0 to 3 must be refused although every byte present agrees with the magic.
  for (std::size_t length = 0; length < 4; ++length) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + length);
    EXPECT_FALSE(hasPatchMagic(inMemory(cut))) << length;
  }
  bytes[3] = 'Q';
  EXPECT_FALSE(hasPatchMagic(inMemory(bytes)));
}

TEST(PatchDamage, EveryTruncationIsRefused) {
  std::vector<unsigned char> full = layOutPatch(samplePatch());
  ASSERT_EQ(damageOf(full), "");
  // Starts at 4 because findPatchDamage requires the magic to be there. Even losing just the last
  // byte must be noticed, so the layout may not end in bytes that no block covers.
  for (std::size_t length = 4; length < full.size(); ++length) {
    std::vector<unsigned char> cut(full.begin(), full.begin() + length);
    EXPECT_NE(damageOf(cut), "") << "length " << length;
  }
}

TEST(PatchDamage, OffsetsOutsideTheFileAreNamed) {
  const std::vector<unsigned char> good = layOutPatch(samplePatch());
  const std::uint32_t info = getU32(good, 4), block = getU32(good, 8);
  // Both lists are found in two steps, from the info block's start plus the offset stored in it.
  // An entry of a list's offset table lies at list + 4 + 4k, so text 2's entry is at changelog +
  // 12.
  const std::uint32_t changelog = info + getU32(good, info), credits = info + getU32(good, info + 4);
  const std::uint32_t size = static_cast<std::uint32_t>(good.size());
  // Several values lie one step past the last valid one: the 12-byte info block could still start
  // at size - 12, so size - 11 fails, and 3000 data bytes at size - 2999 end one byte too far.
  // Others would pass if sums were made in 32 bits: 0xFFFFFFF8 + 12 wraps to 4, and 0x40000000
  // text offsets of 4 bytes wrap to 0.
  struct Case {
    const char* expected;
    std::size_t at;
    std::uint32_t value;
  } cases[] = {
      {"info block outside the file", 4, size - 11},
      {"info block outside the file", 4, 0xFFFFFFF8u},
      {"changelog list outside the file", info, size},
      {"changelog list outside the file", changelog, 0x40000000u},
      {"changelog text 2 outside the file", changelog + 12, size},
      {"credits list outside the file", info + 4, 0xFFFFFFFFu},
      {"credits text 0 outside the file", credits + 4, 0x7FFFFFFFu},
      {"other info outside the file", info + 8, size - info},
      {"item block outside the file", 8, size - 3},
      {"item records outside the file", block, 0x02000000u},
      {"item 0: data outside the file", block + 4 + 4, size - 2999},
      {"item 0: data outside the file", block + 4 + 8, size},
      {"item 2: data of 32 MiB or more", block + 4 + 2 * 92 + 8, 0x4000u * 2048u},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that exactly one field is wrong and the message can be held
    // to it.
    std::vector<unsigned char> bytes = good;
    putU32(bytes, c.at, c.value);
    EXPECT_EQ(damageOf(bytes), c.expected) << "byte " << c.at;
  }
}

TEST(PatchDamage, ThePoolFileMayNotBeNamedInTheRootTable) {
  const std::vector<unsigned char> good = layOutPatch(samplePatch());
  const std::uint32_t block = getU32(good, 8);
  // Position of a field in the laid out patch: past the 4-byte count, then 92 bytes for each item
  // before it. Offsets 0, 16 and 20 are the file, archive and link ids.
  auto field = [block](int item, int offset) { return block + 4 + 92 * item + offset; };
  // An empty expected text means the patch must be accepted. The pool's id is refused only where
  // the archive id is 0, whether it stands as the item's file or as its link target.
  struct Case {
    std::size_t at;
    std::uint32_t value;
    const char* expected;
  } cases[] = {
      {field(0, 0), POOL_FILE_ID, "item 0: names the pool file"},   // new data for the pool
      {field(0, 20), POOL_FILE_ID, "item 0: names the pool file"},  // a link onto it
      {field(1, 16), 0, ""},                                        // item 1 links 0x22 to 0x44 in the root table
      {field(2, 0), POOL_FILE_ID, ""},                              // an archive's file of that id is no pool
      {field(1, 20), POOL_FILE_ID, ""},                             // nor is an archive's link target
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = good;
    putU32(bytes, c.at, c.value);
    EXPECT_EQ(damageOf(bytes), c.expected) << "byte " << c.at;
  }
  // A link from the pool, in the root table.
  std::vector<unsigned char> bytes = good;
  // Clearing the archive id moves item 1 into the root table; without it the pool's id would be
  // accepted, as for item 2 above.
  putU32(bytes, field(1, 16), 0);
  putU32(bytes, field(1, 0), POOL_FILE_ID);
  EXPECT_EQ(damageOf(bytes), "item 1: names the pool file");
}

TEST(PatchDamage, AuthorWithoutZeroAndLinkDataAreJudgedRightly) {
  // Sixteen bytes of header, then two letters up to the end of the file: the author text never
  // meets a zero byte.
  std::vector<unsigned char> noZero = {'V', 'T', '2', 'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(damageOf(noZero), "author text outside the file");
  // Six bytes, fewer than the 16 fixed ones, so the check must stop before it reads any offset.
  std::vector<unsigned char> header = {'V', 'T', '2', 'P', 0, 0};
  EXPECT_EQ(damageOf(header), "header cut short");
  // A link item's data fields are never read, so they may hold anything.
  std::vector<unsigned char> bytes = layOutPatch(samplePatch());
  // Record of item 1: past the count and the one 92-byte record before it.
  std::uint32_t linkRecord = getU32(bytes, 8) + 4 + 92;
  putU32(bytes, linkRecord + 4, 0xFFFFFFF0u);
  putU32(bytes, linkRecord + 8, 0xFFFFFFF0u);
  EXPECT_EQ(damageOf(bytes), "");
}

// A patch as make --source writes it: algorithm-2 identities, whose result digests the load cannot
// hold the data to.
PatchSource secondAlgorithmPatch() {
  PatchSource source = samplePatch();
  // The digests are invented (source low 1, high 2; result low 3, high 4) and match no data. Under
  // algorithm 1 the patch check would compare item 0's data with its result digest. The previous
  // digest stays zero because its bit is not set.
  for (PatchItemSource& item : source.items)
    item.identity = {HAS_SOURCE | HAS_RESULT, {1, 2}, {3, 4}, {}, IDENTITY_XXH3_128_ENTRY};
  return source;
}

// What loadCheckedPatch says of the patch file at `path`, and how it judged it.
std::string checkedLoad(const std::string& path, PatchCheck* check) {
  std::FILE* messages = std::tmpfile();
  PatchBuffer patch;
  *check = loadCheckedPatch(path.c_str(), &patch, messages);
  // Only a valid patch is handed over loaded, so only then is there something to release.
  if (*check == PatchCheck::valid) releasePatch(&patch);
  // The position after the last write is the length of the messages.
  std::string text(static_cast<std::size_t>(std::ftell(messages)), '\0');
  // Needed before reading back, both to return to the start and because C requires a repositioning
  // between writing to and reading from one stream.
  std::rewind(messages);
  text.resize(std::fread(text.data(), 1, text.size(), messages));
  std::fclose(messages);
  return text;
}

TEST(PatchSeal, AnyChangedByteOfASealedPatchIsDamageAtLoad) {
  TempDir dir;
  const PatchSource source = secondAlgorithmPatch();
  const std::vector<unsigned char> layout = layOutPatch(source);
  const std::vector<unsigned char> good = buildPatch(source);
  // Offsets taken from the descrambled layout also hold in the scrambled file, as scrambling
  // changes bytes but moves none.
  const std::uint32_t info = getU32(layout, 4), block = getU32(layout, 8);
  const std::uint32_t record = block + 4, data = getU32(layout, record + 4);
  // The seal begins right after the body: its magic takes bytes 0 to 7 and its digest bytes 8 to
  // 15.
  const std::size_t seal = layout.size();
  const std::string damaged = " is a damaged patch of Vantarra II (its seal does not match its bytes)\n";
  // The cases reach every kind of block. An identity digest matters especially: a changed one
  // fails the block's own checksum, which by itself would only make the item count as having no
  // identity, so the refusal has to come from the seal.
  struct Case {
    const char* what;
    std::size_t at;
    bool refused;
  } cases[] = {
      {"the revision", 12, true},
      {"the author text", PATCH_HEADER_SIZE + 2, true},
      {"a changelog text", info + getU32(layout, info) + 4 + 4 * 3 + 1, true},
      {"item 0's entry size", record + 12, true},
      {"item 1's link", record + PATCH_ITEM_SIZE + 20, true},
      {"item 0's source digest", record + 36 + 5, true},
      {"item 0's result digest", record + 52, true},
      {"item 0's data", data + 1000, true},
      {"the last byte of the body", seal - 1, true},
      {"the seal's digest", seal + 8, true},
      {"the seal's last byte", seal + 15, true},
      // A damaged magic leaves the patch unsealed, its body whole: it reads as an earlier build reads it.
      {"the seal's magic", seal + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.at, good.size());
    std::vector<unsigned char> bytes = good;
    bytes[c.at] ^= 0x20;  // on the scrambled file: the same bit of the descrambled byte
    const std::string path = dir.path("p.vt2p");
    writeWholeFile(path, bytes);
    PatchCheck check;
    std::string said = checkedLoad(path, &check);
    EXPECT_EQ(check, c.refused ? PatchCheck::damaged : PatchCheck::valid);
    // The message names the path and the seal as the reason; a patch that is accepted must leave
    // no message at all.
    EXPECT_EQ(said, c.refused ? path + damaged : "");
  }
}

TEST(PatchSeal, ASealedPatchReadsAsItsBodyWithOrWithoutTheSeal) {
  TempDir dir;
  const PatchSource source = secondAlgorithmPatch();
  const std::vector<unsigned char> layout = layOutPatch(source);
  const std::vector<unsigned char> sealed = buildPatch(source);
  ASSERT_EQ(sealed.size(), layout.size() + PATCH_SEAL_SIZE);
  // The seal cut off: an unsealed patch, the key still aligned with its end.
  const std::vector<unsigned char> cut(sealed.begin(), sealed.end() - PATCH_SEAL_SIZE);
  // As an earlier build reads a sealed patch: the seal's bytes unknown ones after the body.
  std::vector<unsigned char> unknownSeal = sealed;
  // Sixteen from the end is the first byte of the seal's magic, so the loader no longer recognises
  // a seal there.
  unknownSeal[unknownSeal.size() - 16] ^= 0xFF;
  struct Form {
    const char* name;
    const std::vector<unsigned char>& bytes;
  } forms[] = {{"sealed", sealed}, {"cut", cut}, {"unknown seal", unknownSeal}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    writeWholeFile(dir.path(form.name), form.bytes);
    PatchBuffer patch;
    ASSERT_EQ(loadPatch(dir.path(form.name).c_str(), &patch), PatchLoad::loaded);
    // Not an equality, since two of the three forms carry 16 more bytes after the body.
    ASSERT_GE(patch.length, static_cast<std::int32_t>(layout.size()));
    // The body comes out the same with or without the seal: dropping 16 bytes lowers L - 1 - i by
    // 16, which leaves its remainder by 8 unchanged.
    EXPECT_EQ(0, std::memcmp(patch.bytes, layout.data(), layout.size()));
    char reason[96] = "";
    EXPECT_FALSE(findPatchDamage(patch, reason, sizeof reason)) << reason;
    EXPECT_STREQ(listText(patch, patchChangelog(patch), 2), "third");
    ASSERT_EQ(patchItemCount(patch), 3);
    PatchItem last = patchItem(patch, 2);
    EXPECT_EQ(*patchItemData(patch, last), 0x01);
    // The identity block must still hold whole, or this would be 0.
    EXPECT_EQ(patchItemIdentity(patch, 2).digests, HAS_SOURCE | HAS_RESULT);
    releasePatch(&patch);
  }
}

TEST(PatchSeal, CutsThatKeepTheBodyLoadItAndShorterOnesAreRefused) {
  std::vector<unsigned char> sealed = layOutPatch(samplePatch());
  const std::size_t body = sealed.size();
  // Appends the seal to the descrambled layout in place, so the size of the body has to be taken
  // before.
  sealPatchLayout(&sealed);
  ASSERT_EQ(damageOf(sealed), "");
  for (std::size_t length = 4; length < sealed.size(); ++length) {
    std::vector<unsigned char> cut(sealed.begin(), sealed.begin() + length);
    // Accepted exactly when the whole body is left. With half the seal cut off, the last 16 bytes
    // begin 8 bytes before the body's end and show no magic, so the patch counts as unsealed and
    // the remains are ignored.
    EXPECT_EQ(damageOf(cut) == "", length >= body) << "length " << length;
  }
}

TEST(PatchLoading, FailuresAreToldApart) {
  TempDir dir;
  PatchBuffer patch;
  EXPECT_EQ(loadPatch(dir.path("missing").c_str(), &patch), PatchLoad::cannotOpen);
  // A folder opens for reading on POSIX systems but cannot be read whole.
  EXPECT_EQ(loadPatch(dir.root.c_str(), &patch), PatchLoad::cannotRead);
  writeWholeFile(dir.path("empty"), std::string());
  // Too few bytes for a magic is told as no patch, not as a failed read.
  EXPECT_EQ(loadPatch(dir.path("empty").c_str(), &patch), PatchLoad::notAPatch);
  // The magic is told from the first four bytes alone, so a huge file that is no patch is refused
  // as such without being read; one that begins like a patch is too large to read.
  const std::uint64_t huge = 3ull << 30;
  // Growing the file fills it with zeros, which descramble to key bytes and not to the magic.
  std::filesystem::resize_file(dir.path("empty"), huge);
  EXPECT_EQ(loadPatch(dir.path("empty").c_str(), &patch), PatchLoad::notAPatch);
  std::string magic = "VT2P";
  // Scrambles the magic for a file of this length. The length is a multiple of 8, so the four
  // bytes take key bytes 7, 6, 5 and 4.
  for (std::uint64_t i = 0; i < 4; ++i) magic[i] = static_cast<char>(magic[i] ^ KEY[(huge - 1 - i) % 8]);
  {
    // Opened for update, because a mode that truncates would lose the length the test depends on.
    std::FILE* file = std::fopen(dir.path("empty").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fwrite(magic.data(), 4, 1, file);
    std::fclose(file);
  }
  // The magic is now right, so the length is what stops the load.
  EXPECT_EQ(loadPatch(dir.path("empty").c_str(), &patch), PatchLoad::cannotRead);
}

TEST(PatchLoading, WriteProtectedPatchIsAccepted) {
  TempDir dir;
  writeWholeFile(dir.path("p.vt2"), buildPatch(samplePatch()));
  // Read permission only: loading must not ask for write access, even though the file stays open
  // until the release.
  ASSERT_EQ(chmod(dir.path("p.vt2").c_str(), 0444), 0);
  PatchBuffer patch;
  EXPECT_EQ(loadPatch(dir.path("p.vt2").c_str(), &patch), PatchLoad::loaded);
  EXPECT_TRUE(hasPatchMagic(patch));
  releasePatch(&patch);
}

}  // namespace
