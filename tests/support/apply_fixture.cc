// The discs, items and progress texts of the apply tests.
#include "support/apply_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "apply/item_apply.h"
#include "image/staged_image.h"

// Lays out a disc image, makes the items to patch it with, and works out what applying them would
// give. A test lays the disc first and then gathers items in a PatchSource. giveIdentities runs
// that source through planWithDigests once, then copies each outcome's digests into the item they
// belong to. The image is opened for reading only, so planning leaves the disc as it was laid.
TestEntry archiveEntry() { return {TEST_ARCHIVE_ID, 0, 7, 10, 0}; }

std::string layDisc(const TempDir& dir, const std::vector<TestEntry>& root, const std::vector<TestEntry>& archive) {
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  // The runs go first because the archive's table lies at the start of the archive's own run,
  // where a later fill would overwrite it.
  fillSeededRuns(path, root);
  fillSeededRuns(path, archive);
  writeTestTable(path, TEST_ROOT_SECTOR, root);
  if (!archive.empty()) writeTestTable(path, TEST_ARCHIVE_TABLE, archive);
  return path;
}

std::uint32_t itemEntrySize(std::uint32_t fileId) { return 0x5E000000 | fileId; }

PatchItemSource dataItem(std::uint32_t fileId, std::vector<unsigned char> data, std::uint32_t flag,
                         std::uint32_t archiveId) {
  return {fileId, archiveId, 0, itemEntrySize(fileId), flag, std::move(data)};
}

PatchItemSource linkItem(std::uint32_t fileId, std::uint32_t linkId, std::uint32_t archiveId) {
  return {fileId, archiveId, linkId, 0x77, 1, {}};
}

std::string pad3(int value) {
  std::string text = std::to_string(value);
  // The size is unsigned, so 3 minus a longer size would wrap around: 7 gets two spaces, 1234
  // none.
  return std::string(text.size() < 3 ? 3 - text.size() : 0, ' ') + text;
}

std::string progress(int item, int count) { return "\rPatching " + pad3(item) + "/" + pad3(count); }

RunPlan planWithDigests(const PatchSource& source, const std::string& imagePath, std::uint8_t algorithm) {
  // The PatchBuffer only points into these bytes, so they must outlive planItems.
  std::vector<unsigned char> bytes = layOutPatch(source);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  std::FILE* file = std::fopen(imagePath.c_str(), "rb");
  if (!file) std::abort();
  StagedImage image;
  stageImage(&image, file, imagePath.c_str());
  RunPlan plan;
  plan.showProgress = false;
  plan.recordDigests = true;
  plan.digestAlgorithm = algorithm;
  planItems(patch, &image, &plan);
  releaseStagedImage(&image);
  std::fclose(file);
  return plan;
}

void giveIdentities(PatchSource* source, const std::string& imagePath, std::uint8_t algorithm) {
  RunPlan plan = planWithDigests(*source, imagePath, algorithm);
  // Outcome k belongs to item k, so the items must keep their order between planning and this
  // loop.
  for (std::size_t k = 0; k < source->items.size(); ++k) {
    ItemIdentity& identity = source->items[k].identity;
    identity.digests = HAS_SOURCE | HAS_RESULT;
    identity.algorithm = plan.digestAlgorithm;
    identity.source = plan.outcomes[k].before;
    identity.result = plan.outcomes[k].after;
  }
}
