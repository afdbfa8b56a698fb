// Fuzz target: a patch's descrambled bytes through the magic test, the damage check (its seal
// included) and every reader. A patch the check accepts must read whole without leaving its bytes,
// nor a sealed one its body; one it refuses is not read further, as in the patcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc/disc_layout.h"
#include "patch/patch_file.h"
#include "patch/patch_writer.h"
#include "platform/little_endian.h"

namespace {

// The seal's magic, where a sealed patch has it; null for an unsealed one.
const unsigned char* sealOf(const PatchBuffer& patch) {
  if (patch.length < static_cast<std::int32_t>(PATCH_SEAL_SIZE)) return nullptr;
  const unsigned char* seal = patch.bytes + patch.length - PATCH_SEAL_SIZE;
  return std::memcmp(seal, PATCH_SEAL_MAGIC, sizeof PATCH_SEAL_MAGIC) == 0 ? seal : nullptr;
}

// Where the bytes the readers may reach end: before the seal of a sealed patch, whose digest the
// check must have held to them.
const unsigned char* bodyEnd(const PatchBuffer& patch) {
  const unsigned char* seal = sealOf(patch);
  if (!seal) return patch.bytes + patch.length;
  if (patchSealDigest(patch.bytes, static_cast<std::size_t>(seal - patch.bytes)) !=
      readU64(seal + sizeof PATCH_SEAL_MAGIC))
    std::abort();
  return seal;
}

// A text the readers give ends, its zero byte included, before `end`.
std::size_t textLength(const char* text, const unsigned char* end) {
  std::size_t length = std::strlen(text);
  if (reinterpret_cast<const unsigned char*>(text) + length >= end) std::abort();
  return length;
}

// Reads what the dialogue and the item application read, touching every byte they would.
void readAll(const PatchBuffer& patch) {
  const unsigned char* end = bodyEnd(patch);
  volatile std::size_t sum = textLength(patchAuthor(patch), end) + textLength(patchOtherInfo(patch), end);
  for (StringList list : {patchChangelog(patch), patchCredits(patch)})
    for (std::int32_t k = 0; k < list.textCount; ++k) sum = sum + textLength(listText(patch, list, k), end);
  std::int32_t count = patchItemCount(patch);
  for (std::int32_t k = 0; k < count; ++k) {
    PatchItem item = patchItem(patch, k);
    if (item.linkId != 0) continue;
    if (item.dataLength >= PATCH_DATA_LIMIT) std::abort();  // the check refuses these
    const unsigned char* data = patchItemData(patch, item);
    if (data != patchBytesAt(patch, item.dataOffset, item.dataLength) || data + item.dataLength > end) std::abort();
    for (std::uint32_t i = 0; i < item.dataLength; i += 4096) sum = sum + data[i];
    if (item.archiveId == 0 && (item.fileId == POOL_FILE_ID || item.linkId == POOL_FILE_ID)) std::abort();
    // A data item's algorithm-1 identity that the check let through keeps its data's promise.
    ItemIdentity identity = patchItemIdentity(patch, k);
    if ((identity.digests & HAS_RESULT) && identity.algorithm == IDENTITY_XXH3_128 &&
        !(dataFileDigest(data, item.dataLength, item.entrySize) == identity.result))
      std::abort();
  }
  // Every identity read lays out again as it came.
  std::uint64_t records = std::uint64_t{readU32(patchBytesAt(patch, 8, 4))} + 4;
  for (std::int32_t k = 0; k < count; ++k) {
    ItemIdentity identity = patchItemIdentity(patch, k);
    if (identity.digests == 0) continue;
    const unsigned char* record = patchBytesAt(patch, records + std::uint64_t{PATCH_ITEM_SIZE} * k, PATCH_ITEM_SIZE);
    if (!record || record + PATCH_ITEM_SIZE > end) std::abort();
    unsigned char again[PATCH_ITEM_SIZE];
    std::memcpy(again, record, PATCH_ITEM_SIZE);
    encodeItemIdentity(identity, again);
    if (std::memcmp(again, record, PATCH_ITEM_SIZE) != 0) std::abort();
  }
}

// An unsealed input sealed as the writer seals a body: judged as the input alone and read the same,
// and damaged once one byte of its body or of its digest changes (the input picks which).
void checkSealed(const std::vector<unsigned char>& bytes, bool damagedAlone, const char* reasonAlone) {
  std::vector<unsigned char> sealed = bytes;
  sealPatchLayout(&sealed);
  sealed.shrink_to_fit();  // exactly its size again, for the sanitizer
  PatchBuffer patch{sealed.data(), static_cast<std::int32_t>(sealed.size()), nullptr};
  char reason[96];
  bool damaged = findPatchDamage(patch, reason, sizeof reason);
  if (damaged != damagedAlone || (damaged && std::strcmp(reason, reasonAlone) != 0)) std::abort();
  if (!damaged) readAll(patch);
  std::size_t sum = 0;
  for (unsigned char b : bytes) sum += b;
  std::size_t at = sum % (bytes.size() + 8);  // a byte of the body, or one of the digest's 8
  if (at >= bytes.size()) at += sizeof PATCH_SEAL_MAGIC;
  sealed[at] ^= static_cast<unsigned char>(1u << (sum % 8));
  if (!findPatchDamage(patch, reason, sizeof reason) || std::strcmp(reason, "its seal does not match its bytes") != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INT32_MAX - PATCH_SEAL_SIZE) return 0;
  // A buffer of exactly the input's size, so that any read past it is a sanitizer report.
  std::vector<unsigned char> bytes(data, data + size);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(size), nullptr};
  if (!hasPatchMagic(patch)) return 0;
  char reason[96] = "";
  bool damaged = findPatchDamage(patch, reason, sizeof reason);
  if (!sealOf(patch)) checkSealed(bytes, damaged, reason);
  if (damaged) return 0;
  readAll(patch);
  // Scrambling is its own inverse.
  std::vector<unsigned char> twice = bytes;
  scramblePatchBytes(twice.data(), twice.size());
  scramblePatchBytes(twice.data(), twice.size());
  if (twice != bytes) std::abort();
  return 0;
}
