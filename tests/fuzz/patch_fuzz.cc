// Fuzz target: a patch's descrambled bytes through the magic test, the damage check and every
// reader. A patch the check accepts must read whole without leaving its bytes; one it refuses is
// not read further, as in the patcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc/disc_layout.h"
#include "patch/patch_file.h"
#include "platform/little_endian.h"

namespace {

// Reads what the dialogue and the item application read, touching every byte they would.
void readAll(const PatchBuffer& patch) {
  volatile std::size_t sum = std::strlen(patchAuthor(patch)) + std::strlen(patchOtherInfo(patch));
  for (StringList list : {patchChangelog(patch), patchCredits(patch)})
    for (std::int32_t k = 0; k < list.textCount; ++k) sum = sum + std::strlen(listText(patch, list, k));
  std::int32_t count = patchItemCount(patch);
  for (std::int32_t k = 0; k < count; ++k) {
    PatchItem item = patchItem(patch, k);
    if (item.linkId != 0) continue;
    if (item.dataLength >= PATCH_DATA_LIMIT) std::abort();  // the check refuses these
    const unsigned char* data = patchItemData(patch, item);
    if (data != patchBytesAt(patch, item.dataOffset, item.dataLength)) std::abort();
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
    if (!record) std::abort();
    unsigned char again[PATCH_ITEM_SIZE];
    std::memcpy(again, record, PATCH_ITEM_SIZE);
    encodeItemIdentity(identity, again);
    if (std::memcmp(again, record, PATCH_ITEM_SIZE) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INT32_MAX) return 0;
  // A buffer of exactly the input's size, so that any read past it is a sanitizer report.
  std::vector<unsigned char> bytes(data, data + size);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(size), nullptr};
  if (!hasPatchMagic(patch)) return 0;
  char reason[96];
  if (findPatchDamage(patch, reason, sizeof reason)) return 0;
  readAll(patch);
  // Scrambling is its own inverse.
  std::vector<unsigned char> twice = bytes;
  scramblePatchBytes(twice.data(), twice.size());
  scramblePatchBytes(twice.data(), twice.size());
  if (twice != bytes) std::abort();
  return 0;
}
