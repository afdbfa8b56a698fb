// Loading, checking and reading a patch in place. Every read of patch bytes goes through patchBytesAt.
#include "patch/patch_file.h"

#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "build_config.h"
#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

// The u32 at `offset`, or 0 outside the patch (a checked patch never gets there).
std::uint32_t patchU32(const PatchBuffer& patch, std::uint64_t offset) {
  const unsigned char* p = patchBytesAt(patch, offset, 4);
  return p ? readU32(p) : 0;
}

// The zero-terminated text at `offset`, or null when its zero byte is not inside the patch.
const char* patchTextAt(const PatchBuffer& patch, std::uint64_t offset) {
  const unsigned char* start = patchBytesAt(patch, offset, 0);
  if (!start || !std::memchr(start, 0, static_cast<std::size_t>(patch.length - offset))) return nullptr;
  return reinterpret_cast<const char*>(start);
}

std::uint64_t infoOffset(const PatchBuffer& patch) { return patchU32(patch, 4); }
std::uint64_t itemBlockOffset(const PatchBuffer& patch) { return patchU32(patch, 8); }

StringList listAt(const PatchBuffer& patch, std::uint32_t fieldInInfo) {
  std::uint64_t offset = infoOffset(patch) + patchU32(patch, infoOffset(patch) + fieldInInfo);
  return {offset, static_cast<std::int32_t>(patchU32(patch, offset))};
}

std::uint64_t listTextOffset(const PatchBuffer& patch, StringList list, std::int32_t k) {
  std::uint64_t first = list.offset + 4;
  return first + patchU32(patch, first + 4 * static_cast<std::uint64_t>(k));
}

std::uint64_t itemRecordOffset(const PatchBuffer& patch, std::int32_t k) {
  return itemBlockOffset(patch) + 4 + std::uint64_t{PATCH_ITEM_SIZE} * static_cast<std::uint64_t>(k);
}

bool damaged(char* reason, std::size_t reasonSize, const char* what, std::int32_t index = -1) {
  if (index < 0)
    std::snprintf(reason, reasonSize, "%s", what);
  else
    std::snprintf(reason, reasonSize, what, index);
  return true;
}

bool findListDamage(const PatchBuffer& patch, StringList list, const char* name, char* reason, std::size_t reasonSize) {
  char what[64];
  if (!patchBytesAt(patch, list.offset, 4)) {
    std::snprintf(what, sizeof what, "%s list outside the file", name);
    return damaged(reason, reasonSize, what);
  }
  if (list.textCount <= 0) return false;
  if (!patchBytesAt(patch, list.offset + 4, 4 * static_cast<std::uint64_t>(list.textCount))) {
    std::snprintf(what, sizeof what, "%s list outside the file", name);
    return damaged(reason, reasonSize, what);
  }
  for (std::int32_t k = 0; k < list.textCount; ++k) {
    if (!patchTextAt(patch, listTextOffset(patch, list, k))) {
      std::snprintf(what, sizeof what, "%s text %%d outside the file", name);
      return damaged(reason, reasonSize, what, k);
    }
  }
  return false;
}

}  // namespace

void buildPatchKey(unsigned char key[PATCH_KEY_SIZE]) {
  const std::uint32_t words[2] = {VT2_PATCH_KEY_LOW_WORD, VT2_PATCH_KEY_HIGH_WORD};
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
}

void scramblePatchBytes(unsigned char* bytes, std::size_t length) {
  unsigned char key[PATCH_KEY_SIZE];
  buildPatchKey(key);
  // The key turned to the file's alignment: byte j of every 8-byte word takes the same key byte.
  unsigned char turned[PATCH_KEY_SIZE];
  for (std::size_t j = 0; j < PATCH_KEY_SIZE; ++j) turned[j] = key[(length - 1 - j) % PATCH_KEY_SIZE];
  std::uint64_t keyWord;
  std::memcpy(&keyWord, turned, sizeof keyWord);
  std::size_t words = length / PATCH_KEY_SIZE;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word;
    std::memcpy(&word, bytes + w * PATCH_KEY_SIZE, sizeof word);
    word ^= keyWord;
    std::memcpy(bytes + w * PATCH_KEY_SIZE, &word, sizeof word);
  }
  for (std::size_t i = words * PATCH_KEY_SIZE; i < length; ++i) bytes[i] ^= turned[i % PATCH_KEY_SIZE];
}

namespace {

// Whether the file's first four bytes, descrambled with the key aligned to its end, are the magic:
// told before anything else is read, so that a file that is no patch is refused at once, whatever
// its size.
bool startsWithMagic(std::FILE* file, std::uint64_t length) {
  unsigned char first[sizeof PATCH_MAGIC];
  if (length < sizeof first || !seekFile64(file, 0) || std::fread(first, sizeof first, 1, file) != 1) return false;
  unsigned char key[PATCH_KEY_SIZE];
  buildPatchKey(key);
  for (std::uint64_t i = 0; i < sizeof first; ++i) first[i] ^= key[(length - 1 - i) % PATCH_KEY_SIZE];
  return std::memcmp(first, PATCH_MAGIC, sizeof first) == 0;
}

}  // namespace

PatchLoad loadPatch(const char* path, PatchBuffer* patch) {
  // The patch is only ever read, so a write-protected patch is fine. A FIFO, a device or a folder
  // is refused at once, before anything would wait on it.
  bool notRegular = false;
  std::FILE* file = openRegularFileForReading(path, &notRegular);
  if (!file) return notRegular ? PatchLoad::cannotRead : PatchLoad::cannotOpen;
  std::int64_t length = -1;
  if (seekFileEnd64(file)) length = tellFile64(file);
  if (length < 0) {
    std::fclose(file);
    return PatchLoad::cannotRead;
  }
  if (!startsWithMagic(file, static_cast<std::uint64_t>(length))) {
    std::fclose(file);
    return PatchLoad::notAPatch;
  }
  if (static_cast<std::uint64_t>(length) > PATCH_LENGTH_LIMIT || !seekFile64(file, 0)) {
    std::fclose(file);
    return PatchLoad::cannotRead;
  }
  // One byte more than the file, so an empty patch still gets a block of its own.
  auto* bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (!bytes || std::fread(bytes, 1, static_cast<std::size_t>(length), file) != static_cast<std::size_t>(length)) {
    std::free(bytes);
    std::fclose(file);
    return PatchLoad::cannotRead;
  }
  scramblePatchBytes(bytes, static_cast<std::size_t>(length));
  patch->bytes = bytes;
  patch->length = static_cast<std::int32_t>(length);
  patch->file = file;
  return PatchLoad::loaded;
}

void releasePatch(PatchBuffer* patch) {
  std::free(patch->bytes);
  if (patch->file) std::fclose(patch->file);
  *patch = PatchBuffer{};
}

bool hasPatchMagic(const PatchBuffer& patch) {
  const unsigned char* magic = patchBytesAt(patch, 0, sizeof PATCH_MAGIC);
  return magic && std::memcmp(magic, PATCH_MAGIC, sizeof PATCH_MAGIC) == 0;
}

const unsigned char* patchBytesAt(const PatchBuffer& patch, std::uint64_t offset, std::uint64_t count) {
  std::uint64_t length = patch.length > 0 ? static_cast<std::uint64_t>(patch.length) : 0;
  if (offset > length || count > length - offset) return nullptr;
  return patch.bytes + offset;
}

namespace {

// The blocks' checks, on the body alone of a sealed patch.
bool findBlockDamage(const PatchBuffer& patch, char* reason, std::size_t reasonSize) {
  if (!patchBytesAt(patch, 0, PATCH_HEADER_SIZE)) return damaged(reason, reasonSize, "header cut short");
  if (!patchTextAt(patch, PATCH_HEADER_SIZE)) return damaged(reason, reasonSize, "author text outside the file");
  if (!patchBytesAt(patch, infoOffset(patch), PATCH_INFO_SIZE))
    return damaged(reason, reasonSize, "info block outside the file");
  if (findListDamage(patch, patchChangelog(patch), "changelog", reason, reasonSize)) return true;
  if (findListDamage(patch, patchCredits(patch), "credits", reason, reasonSize)) return true;
  std::uint64_t otherInfo = infoOffset(patch) + patchU32(patch, infoOffset(patch) + 8);
  if (!patchTextAt(patch, otherInfo)) return damaged(reason, reasonSize, "other info outside the file");
  if (!patchBytesAt(patch, itemBlockOffset(patch), 4))
    return damaged(reason, reasonSize, "item block outside the file");
  std::int32_t itemCount = patchItemCount(patch);
  if (itemCount > 0 && !patchBytesAt(patch, itemBlockOffset(patch) + 4,
                                     std::uint64_t{PATCH_ITEM_SIZE} * static_cast<std::uint64_t>(itemCount)))
    return damaged(reason, reasonSize, "item records outside the file");
  for (std::int32_t k = 0; k < itemCount; ++k) {
    PatchItem item = patchItem(patch, k);
    // The patcher alone keeps the pool's entry: a link onto it, from it or new data for it would
    // leave a count that no longer says what is free.
    if (item.archiveId == 0 && (item.fileId == POOL_FILE_ID || item.linkId == POOL_FILE_ID))
      return damaged(reason, reasonSize, "item %d: names the pool file", k);
    if (item.linkId != 0) continue;  // a link item's data fields are never read
    if (item.dataLength >= PATCH_DATA_LIMIT) return damaged(reason, reasonSize, "item %d: data of 32 MiB or more", k);
    if (!patchBytesAt(patch, item.dataOffset, item.dataLength))
      return damaged(reason, reasonSize, "item %d: data outside the file", k);
    // An algorithm-1 result digest guards the data themselves: a byte changed on the way is told
    // here. An algorithm-2 result also covers the aux the item finds, so only the run can hold it.
    ItemIdentity identity = patchItemIdentity(patch, k);
    if ((identity.digests & HAS_RESULT) && identity.algorithm == IDENTITY_XXH3_128 &&
        !(dataFileDigest(patchItemData(patch, item), item.dataLength, item.entrySize) == identity.result))
      return damaged(reason, reasonSize, "item %d: its data do not match their digest", k);
  }
  return false;
}

}  // namespace

std::uint64_t patchSealDigest(const unsigned char* body, std::size_t length) { return XXH3_64bits(body, length); }

bool findPatchDamage(const PatchBuffer& patch, char* reason, std::size_t reasonSize) {
  std::uint64_t length = patch.length > 0 ? static_cast<std::uint64_t>(patch.length) : 0;
  std::uint64_t bodyLength = length >= PATCH_SEAL_SIZE ? length - PATCH_SEAL_SIZE : 0;
  const unsigned char* seal = patchBytesAt(patch, bodyLength, PATCH_SEAL_SIZE);
  if (!seal || std::memcmp(seal, PATCH_SEAL_MAGIC, sizeof PATCH_SEAL_MAGIC) != 0)
    return findBlockDamage(patch, reason, reasonSize);
  const unsigned char* body = patchBytesAt(patch, 0, bodyLength);
  if (patchSealDigest(body, static_cast<std::size_t>(bodyLength)) != readU64(seal + sizeof PATCH_SEAL_MAGIC))
    return damaged(reason, reasonSize, "its seal does not match its bytes");
  // The blocks must lie in the body, which the seal holds to what the writer laid out.
  return findBlockDamage({patch.bytes, static_cast<std::int32_t>(bodyLength), nullptr}, reason, reasonSize);
}

const char* patchAuthor(const PatchBuffer& patch) {
  const char* text = patchTextAt(patch, PATCH_HEADER_SIZE);
  return text ? text : "";
}

std::int32_t patchRevision(const PatchBuffer& patch) { return static_cast<std::int32_t>(patchU32(patch, 12)); }

StringList patchChangelog(const PatchBuffer& patch) { return listAt(patch, 0); }

StringList patchCredits(const PatchBuffer& patch) { return listAt(patch, 4); }

const char* patchOtherInfo(const PatchBuffer& patch) {
  const char* text = patchTextAt(patch, infoOffset(patch) + patchU32(patch, infoOffset(patch) + 8));
  return text ? text : "";
}

const char* listText(const PatchBuffer& patch, StringList list, std::int32_t k) {
  const char* text = patchTextAt(patch, listTextOffset(patch, list, k));
  return text ? text : "";
}

std::int32_t patchItemCount(const PatchBuffer& patch) {
  return static_cast<std::int32_t>(patchU32(patch, itemBlockOffset(patch)));
}

PatchItem patchItem(const PatchBuffer& patch, std::int32_t k) {
  std::uint64_t at = itemRecordOffset(patch, k);
  return {patchU32(patch, at),      patchU32(patch, at + 4),  patchU32(patch, at + 8), patchU32(patch, at + 12),
          patchU32(patch, at + 16), patchU32(patch, at + 20), patchU32(patch, at + 24)};
}

ItemIdentity patchItemIdentity(const PatchBuffer& patch, std::int32_t k) {
  const unsigned char* record = patchBytesAt(patch, itemRecordOffset(patch, k), PATCH_ITEM_SIZE);
  return record ? decodeItemIdentity(record) : ItemIdentity{};
}

const unsigned char* patchItemData(const PatchBuffer& patch, const PatchItem& item) {
  const unsigned char* data = patchBytesAt(patch, item.dataOffset, item.dataLength);
  return data ? data : patch.bytes;
}
