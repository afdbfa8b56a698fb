// Fuzz target: the item application on a small image and patch built from the input (root and
// archive tables, shared runs, a pool, cut images, missing files). After every plan it checks what
// must hold: the pool keeps at least one sector and only gives sectors from its front, nothing is
// staged outside the image, no two entries of a table share sectors unless they did before or a
// link made them, every entry that no item names is unchanged, and every entry that changed lies
// inside the image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apply/item_apply.h"
#include "fuzz_image.h"
#include "fuzz_input.h"
#include "halt/halt.h"
#include "image/file_table.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "patch/patch_writer.h"

namespace {

// Relative sectors: root files in 0..96, the first archive's files in 200..296, the second's in
// 300..396, the archives' runs (their tables first) at 400 and 500, the pool from 1000 on. So no
// file is shared across tables, which the patcher does not look for.
constexpr std::uint32_t IMAGE_SECTORS = 1200;
constexpr std::uint32_t ARCHIVE_IDS[2] = {0xA0, 0xA1};
constexpr std::uint32_t POOL_SECTOR = 1000;

struct Layout {
  std::vector<FileEntry> root;
  std::vector<FileEntry> archives[2];
  std::uint64_t imageBytes = 0;
};

FileEntry fileEntry(FuzzInput* in, std::uint32_t idBase, std::uint32_t firstSector) {
  std::uint32_t id = idBase + takeBelow(in, 8);
  auto blocks = static_cast<std::uint16_t>(takeBelow(in, 8) | (takeBelow(in, 4) == 0 ? ENTRY_FLAG : 0));
  return {id, static_cast<std::uint16_t>(takeByte(in)), blocks, firstSector + takeBelow(in, 90), takeU16(in)};
}

Layout makeLayout(FuzzInput* in) {
  Layout layout;
  std::uint32_t files = 1 + takeBelow(in, 12);
  for (std::uint32_t k = 0; k < files; ++k) layout.root.push_back(fileEntry(in, 0x10, 0));
  for (int a = 0; a < 2; ++a) {
    if (takeBelow(in, 3) == 0) continue;
    layout.root.push_back({ARCHIVE_IDS[a], 0, 7, 400u + 100u * a, 0});
    std::uint32_t count = takeBelow(in, 7);
    for (std::uint32_t k = 0; k < count; ++k) layout.archives[a].push_back(fileEntry(in, 0x20, 200 + 100 * a));
  }
  if (takeBelow(in, 4) != 0)
    layout.root.push_back({POOL_FILE_ID, 0, static_cast<std::uint16_t>(takeBelow(in, 160)), POOL_SECTOR, 0});
  // Shuffle the pool and the archives in among the files.
  for (std::size_t k = layout.root.size(); k > 1; --k) std::swap(layout.root[k - 1], layout.root[takeBelow(in, k)]);
  std::uint64_t sectors = DATA_BASE_SECTOR + IMAGE_SECTORS;
  if (takeBelow(in, 8) == 0) sectors = takeBelow(in, 2) ? DATA_BASE_SECTOR + takeBelow(in, IMAGE_SECTORS) : 1840 + 1;
  layout.imageBytes = sectors * SECTOR_SIZE;
  return layout;
}

PatchSource makePatch(FuzzInput* in) {
  PatchSource source;
  std::uint32_t items = takeBelow(in, 17);
  for (std::uint32_t k = 0; k < items; ++k) {
    PatchItemSource item;
    std::uint32_t where = takeBelow(in, 8);
    item.archiveId = where < 5 ? 0 : where < 7 ? ARCHIVE_IDS[where - 5] : 0xEE;  // 0xEE: a missing archive
    item.fileId = (item.archiveId ? 0x20 : 0x10) + takeBelow(in, 9);             // +8: a missing file
    if (takeBelow(in, 4) == 0)
      item.linkId = (item.archiveId ? 0x20 : 0x10) + takeBelow(in, 9);
    else
      item.data.assign(takeBelow(in, 9) * 1024 + takeBelow(in, 1024), static_cast<unsigned char>(0x80 + k));
    item.entrySize = takeU16(in);
    item.flag = takeBelow(in, 4);
    source.items.push_back(std::move(item));
  }
  return source;
}

std::FILE* imageFile() {
  static std::FILE* file = unnamedImageFile("image");
  return file;
}

// The table as the run left it; false for a table that the cut image does not hold (no item read it).
bool stagedTable(StagedImage* image, std::uint64_t sector, std::size_t count, std::vector<FileEntry>* entries) {
  std::vector<unsigned char> bytes(FILE_ENTRY_SIZE * count);
  if (!readStaged(image, sector * SECTOR_SIZE + 4, bytes.data(), bytes.size())) return false;
  entries->resize(count);
  for (std::size_t k = 0; k < count; ++k) decodeFileEntry(bytes.data() + FILE_ENTRY_SIZE * k, &(*entries)[k]);
  return true;
}

bool same(const FileEntry& a, const FileEntry& b) {
  return a.id == b.id && a.aux == b.aux && a.blocks == b.blocks && a.sector == b.sector && a.size == b.size;
}

bool overlap(const FileEntry& a, const FileEntry& b) {
  std::uint64_t aEnd = std::uint64_t{a.sector} + entrySectors(a), bEnd = std::uint64_t{b.sector} + entrySectors(b);
  return a.sector < bEnd && b.sector < aEnd;
}

// Stops with what broke, both tables and the items, so that a failure can be read.
[[noreturn]] void fail(const char* what, const std::vector<FileEntry>& before, const std::vector<FileEntry>& after,
                       const PatchSource& patch) {
  std::fprintf(stderr, "apply_fuzz: %s\n", what);
  for (std::size_t k = 0; k < before.size(); ++k)
    std::fprintf(stderr, "  %2zu: %08X blocks %04X sector %5u  ->  blocks %04X sector %5u\n", k,
                 static_cast<unsigned>(before[k].id), before[k].blocks, static_cast<unsigned>(before[k].sector),
                 after[k].blocks, static_cast<unsigned>(after[k].sector));
  for (const PatchItemSource& item : patch.items)
    std::fprintf(stderr, "  item: file %08X archive %08X link %08X length %zu flag %u\n",
                 static_cast<unsigned>(item.fileId), static_cast<unsigned>(item.archiveId),
                 static_cast<unsigned>(item.linkId), item.data.size(), static_cast<unsigned>(item.flag));
  std::abort();
}

// One table before and after the plan, and the ids its items named.
void checkTable(const std::vector<FileEntry>& before, const std::vector<FileEntry>& after, const PatchSource& patch,
                std::uint32_t archiveId, std::uint64_t imageBytes) {
  auto named = [&](std::uint32_t id) {
    for (const PatchItemSource& item : patch.items)
      if (item.archiveId == archiveId && item.fileId == id) return true;
    return false;
  };
  auto linked = [&](std::uint32_t id) {
    for (const PatchItemSource& item : patch.items)
      if (item.archiveId == archiveId && item.linkId != 0 && item.fileId == id) return true;
    return false;
  };
  for (std::size_t k = 0; k < after.size(); ++k) {
    bool changed = !same(before[k], after[k]);
    bool pool = archiveId == 0 && before[k].id == POOL_FILE_ID;
    if (pool) {
      // The pool gives sectors from its front only, keeps one, and keeps its flag bits.
      std::uint64_t end = std::uint64_t{before[k].sector} + entrySectors(before[k]);
      if (std::uint64_t{after[k].sector} + entrySectors(after[k]) != end)
        fail("the pool's end moved", before, after, patch);
      if ((after[k].blocks & BLOCKS_MASK) > (before[k].blocks & BLOCKS_MASK))
        fail("the pool grew", before, after, patch);
      if ((after[k].blocks & ~BLOCKS_MASK) != (before[k].blocks & ~BLOCKS_MASK))
        fail("the pool's flag bits changed", before, after, patch);
      continue;
    }
    if (changed && !named(before[k].id)) fail("an entry no item names changed", before, after, patch);
    if (changed && after[k].id != before[k].id) fail("an entry's id changed", before, after, patch);
    // A link takes its target's location, wherever that lies; data are only ever placed inside.
    std::uint64_t end = (std::uint64_t{after[k].sector} + DATA_BASE_SECTOR + entrySectors(after[k])) * SECTOR_SIZE;
    if (changed && !linked(before[k].id) && end > imageBytes)
      fail("a changed entry lies outside the image", before, after, patch);
  }
  for (std::size_t a = 0; a < after.size(); ++a)
    for (std::size_t b = a + 1; b < after.size(); ++b) {
      if (!overlap(after[a], after[b])) continue;
      bool asBefore = same(before[a], after[a]) && same(before[b], after[b]) && overlap(before[a], before[b]);
      if (!asBefore && !linked(after[a].id) && !linked(after[b].id))
        fail("two entries share sectors that did not", before, after, patch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* quiet = std::fopen("/dev/null", "w");
  FuzzInput in{data, size};
  Layout layout = makeLayout(&in);
  PatchSource source = makePatch(&in);
  std::vector<unsigned char> bytes = layOutPatch(source);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  char reason[96];
  if (findPatchDamage(patch, reason, sizeof reason)) return 0;  // the patcher refuses it before

  std::FILE* file = imageFile();
  if (ftruncate(fileno(file), 0) != 0 || ftruncate(fileno(file), static_cast<off_t>(layout.imageBytes)) != 0)
    std::abort();
  putTable(file, ROOT_TABLE_SECTOR, layout.root);
  for (int a = 0; a < 2; ++a) putTable(file, DATA_BASE_SECTOR + 400 + 100 * a, layout.archives[a]);
  if (ftruncate(fileno(file), static_cast<off_t>(layout.imageBytes)) != 0) std::abort();  // a cut image stays cut

  StagedImage image;
  stageImage(&image, file, "/tmp/vt2fuzz-image");
  image.messages = quiet;
  RunPlan plan;
  plan.showProgress = false;
  bool stopped = false;
  try {
    planItems(patch, &image, &plan);
  } catch (const RunStop&) {
    stopped = true;
  }
  for (const auto& [offset, segment] : image.segments)
    if (offset + segment.length > image.size) std::abort();
  std::vector<FileEntry> after;
  if (!stopped) {
    // A plan that did not stop has read the root table whole.
    if (!stagedTable(&image, ROOT_TABLE_SECTOR, layout.root.size(), &after)) std::abort();
    checkTable(layout.root, after, source, 0, image.size);
    for (int a = 0; a < 2; ++a)
      if (stagedTable(&image, DATA_BASE_SECTOR + 400 + 100 * a, layout.archives[a].size(), &after))
        checkTable(layout.archives[a], after, source, ARCHIVE_IDS[a], image.size);
  }
  releaseStagedImage(&image);
  return 0;
}
