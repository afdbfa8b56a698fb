// Item identity blocks, read and laid out, and the digests of files that they hold.
#include <cstring>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "patch/patch_file.h"
#include "platform/little_endian.h"

namespace {

// At 262144 bytes this bounds each read of runFileDigest. The hash is fed as a stream, so another
// size gives the same digests.
constexpr std::size_t READ_PIECE = 256 << 10;

FileDigest digestAt(const unsigned char* p) { return {readU64(p), readU64(p + 8)}; }

void putDigest(unsigned char* p, const FileDigest& digest) {
  putU64(p, digest.low);
  putU64(p + 8, digest.high);
}

bool allZero(const unsigned char* p, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (p[k] != 0) return false;
  return true;
}

// The head of an algorithm-1 digest: the size value and the sector count.
void startSizeAndCount(XXH3_state_t* state, std::uint32_t sizeValue, std::uint32_t sectors) {
  XXH3_128bits_reset(state);
  unsigned char bytes[8];
  putU32(bytes, sizeValue);
  putU32(bytes + 4, sectors);
  XXH3_128bits_update(state, bytes, sizeof bytes);
}

// The head of a file's digest in `algorithm` (patch_file.h).
void startDigest(XXH3_state_t* state, std::uint8_t algorithm, const FileHead& head) {
  // The masked blocks field holds one less than the sector count, so 2 stands for 3 sectors. This
  // form leaves aux out, while the other one hashes blocks unmasked together with aux.
  if (algorithm == IDENTITY_XXH3_128) return startSizeAndCount(state, head.size, (head.blocks & BLOCKS_MASK) + 1u);
  XXH3_128bits_reset(state);
  unsigned char bytes[8];
  putU32(bytes, head.size);
  putU16(bytes + 4, head.blocks);
  putU16(bytes + 6, head.aux);
  XXH3_128bits_update(state, bytes, sizeof bytes);
}

// startDigest takes anything but IDENTITY_XXH3_128 for the entry form, so a block with another
// number has to be turned away here.
bool knownAlgorithm(std::uint8_t algorithm) {
  return algorithm == IDENTITY_XXH3_128 || algorithm == IDENTITY_XXH3_128_ENTRY;
}

FileDigest finishDigest(XXH3_state_t* state) {
  XXH128_hash_t hash = XXH3_128bits_digest(state);
  return {hash.low64, hash.high64};
}

}  // namespace

// Each refusal returns the identity still in its default state: the fields are filled only after
// the last check, so a caller never sees half a block.
ItemIdentity decodeItemIdentity(const unsigned char record[PATCH_ITEM_SIZE]) {
  const unsigned char* block = record + IDENTITY_OFFSET;
  ItemIdentity identity;
  if (std::memcmp(block, IDENTITY_TAG, sizeof IDENTITY_TAG) != 0 || !knownAlgorithm(block[4])) return identity;
  std::uint8_t digests = block[5];
  if (digests == 0 || (digests & ~(HAS_SOURCE | HAS_RESULT | HAS_PREVIOUS)) != 0 || !allZero(block + 6, 2) ||
      !allZero(record + 84, 4))
    return identity;
  // A digest not present is all zeros, as the writer leaves it: one layout per identity.
  const std::pair<std::uint8_t, std::size_t> slots[] = {{HAS_SOURCE, 36}, {HAS_RESULT, 52}, {HAS_PREVIOUS, 68}};
  for (const auto& [bit, at] : slots)
    if (!(digests & bit) && !allZero(record + at, 16)) return identity;
  // The check is the low 32 bits of the hash over bytes 0..87. These include the item's fields
  // before the block, so a block copied onto a different item does not hold.
  if ((XXH3_64bits(record, 88) & 0xFFFFFFFFu) != readU32(record + 88)) return identity;
  identity.source = digestAt(record + 36);
  identity.result = digestAt(record + 52);
  identity.previous = digestAt(record + 68);
  identity.algorithm = block[4];
  identity.digests = digests;
  return identity;
}

void encodeItemIdentity(const ItemIdentity& identity, unsigned char record[PATCH_ITEM_SIZE]) {
  // Clearing first gives absent digests and reserved bytes the zeros that decodeItemIdentity
  // insists on.
  std::memset(record + IDENTITY_OFFSET, 0, PATCH_ITEM_SIZE - IDENTITY_OFFSET);
  if (identity.digests == 0) return;
  std::memcpy(record + IDENTITY_OFFSET, IDENTITY_TAG, sizeof IDENTITY_TAG);
  record[32] = identity.algorithm;
  record[33] = identity.digests;
  if (identity.digests & HAS_SOURCE) putDigest(record + 36, identity.source);
  if (identity.digests & HAS_RESULT) putDigest(record + 52, identity.result);
  if (identity.digests & HAS_PREVIOUS) putDigest(record + 68, identity.previous);
  // Must come last, and the caller must have filled the bytes before the block: the hash covers
  // them too.
  putU32(record + 88, static_cast<std::uint32_t>(XXH3_64bits(record, 88)));
}

FileDigest dataFileDigest(const unsigned char* data, std::uint32_t length, std::uint32_t sizeValue) {
  // A length that fills its sectors exactly still gets one more: 2048 bytes make 2 sectors, 5000
  // make 3 with 1144 zeros after the data. The padding is thus 1 to SECTOR_SIZE bytes, which one
  // sector of zeros covers.
  std::uint32_t sectors = length / SECTOR_SIZE + 1;
  XXH3_state_t state;
  startSizeAndCount(&state, sizeValue, sectors);
  XXH3_128bits_update(&state, data, length);
  static const unsigned char zeros[SECTOR_SIZE] = {};
  XXH3_128bits_update(&state, zeros, std::uint64_t{sectors} * SECTOR_SIZE - length);
  return finishDigest(&state);
}

bool runFileDigest(std::uint8_t algorithm, const FileHead& head,
                   bool (*read)(void* context, std::uint64_t from, unsigned char* out, std::size_t count),
                   void* context, FileDigest* digest) {
  XXH3_state_t state;
  startDigest(&state, algorithm, head);
  std::uint64_t length = std::uint64_t{(head.blocks & BLOCKS_MASK) + 1u} * SECTOR_SIZE;
  // One buffer for every file of a run (the program has one thread): most files are a few sectors.
  static std::vector<unsigned char> piece(READ_PIECE);
  for (std::uint64_t from = 0; from < length;) {
    // The last piece takes what is left: a run of 293 sectors (600064 bytes) is read as 262144,
    // 262144 and 75776.
    std::size_t count = length - from < piece.size() ? static_cast<std::size_t>(length - from) : piece.size();
    // A failed read leaves `*digest` untouched.
    if (!read(context, from, piece.data(), count)) return false;
    XXH3_128bits_update(&state, piece.data(), count);
    from += count;
  }
  *digest = finishDigest(&state);
  return true;
}
