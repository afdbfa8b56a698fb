// The patch made from two images: compared, laid out, planned on the original, given identities, sealed.
#include "diff/diff_patch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "apply/item_apply.h"
#include "disc/disc_layout.h"
#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "platform/little_endian.h"

namespace {

// Returning false lets a caller end with "return fail(...)", so the end, the message and the
// result are set together. On success nothing sets `end`, which keeps the value the caller's
// DiffPatch came with.
bool fail(DiffPatch* patch, DiffEnd end, std::string message) {
  patch->end = end;
  patch->message = std::move(message);
  return false;
}

// A sentence of its own before DIFF_NO_PATCH.
bool failWith(DiffPatch* patch, DiffEnd end, const std::string& sentence) { return fail(patch, end, sentence + ". "); }

// An archive id of 0 stands for the root table, and then the id is printed alone.
std::string fileName(const PatchItemSource& item) {
  return idText(item.fileId) + (item.archiveId ? " (archive " + idText(item.archiveId) + ")" : std::string());
}

bool readTables(const DiffImage& image, ImageTables* tables, DiffPatch* patch) {
  tables->path = image.name;
  tables->file = image.file;
  std::string error;
  bool ioFailure = false;
  if (readImageTables(tables, &error, &ioFailure)) return true;
  return failWith(patch, ioFailure ? DiffEnd::unreadable : DiffEnd::notAnImage, error);
}

// Works from the lengths alone, in 64 bits, so the size can be judged before any buffer is made or
// cast to a 32-bit size.
std::uint64_t patchLength(const PatchSource& source, const std::vector<std::uint64_t>& dataLengths) {
  // A list costs 4 bytes, and each text 4 more, its characters and one byte after them: a list of
  // just "ab" takes 4 + 4 + 2 + 1 = 11.
  auto listBytes = [](const std::vector<std::string>& texts) {
    std::uint64_t bytes = 4;
    for (const std::string& t : texts) bytes += 4 + t.size() + 1;
    return bytes;
  };
  std::uint64_t bytes = PATCH_HEADER_SIZE + source.author.size() + 1 + PATCH_INFO_SIZE + listBytes(source.changelog) +
                        listBytes(source.credits) + source.otherInfo.size() + 1 + 4;
  for (std::uint64_t length : dataLengths) bytes += PATCH_ITEM_SIZE + length;
  return bytes + PATCH_SEAL_SIZE;
}

// A patch the patcher could not load: how large, and the largest files that make it so.
bool refuseTooLarge(DiffPatch* patch, std::uint64_t bytes) {
  const PatchSource& source = patch->source;
  const std::vector<std::uint64_t>& dataLengths = patch->diff.dataLengths;
  std::vector<std::size_t> largest;
  for (std::size_t k = 0; k < source.items.size(); ++k) largest.push_back(k);
  // Indices are sorted, not the items, because `items` and `dataLengths` must stay in step. Files
  // of equal length keep the patch's order.
  std::stable_sort(largest.begin(), largest.end(),
                   [&](std::size_t a, std::size_t b) { return dataLengths[a] > dataLengths[b]; });
  std::string names;
  std::uint64_t left = bytes;
  // Names files until the rest fits. At 50 bytes over the limit with data of 40, 30 and 10 bytes,
  // the 40 leaves 10 over, the 30 brings it under, and the 10 is not named. Only the data is
  // subtracted, not the item's record.
  for (std::size_t k : largest) {
    if (left <= PATCH_LENGTH_LIMIT) break;
    names +=
        (names.empty() ? "" : ", ") + fileName(source.items[k]) + " (" + std::to_string(dataLengths[k]) + " bytes)";
    left -= dataLengths[k];
  }
  return failWith(patch, DiffEnd::tooLarge,
                  "The patch would be " + std::to_string(bytes) + " bytes, more than the " +
                      std::to_string(PATCH_LENGTH_LIMIT) + " the patcher can load; without " + names + " it would fit");
}

// The session plans a patch it does not own: it must not release it, and what it staged, which
// refers to the patch's data, goes with the plan; it says nothing while it plans.
struct LentPatch {
  RunSession* run;
  std::FILE* messages;
  LentPatch(RunSession* session, std::vector<unsigned char>* bytes) : run(session), messages(session->messages) {
    // Drops whatever patches the run held. The lent bytes must not be resized while this object
    // lives, since the run points straight into them.
    run->patches.assign(1, RunPatch{});
    run->patches[0].patch = {bytes->data(), static_cast<std::int32_t>(bytes->size()), nullptr};
    run->messages = nullptr;
  }
  ~LentPatch() {
    // The staged image goes first, while the bytes it refers to are still attached. Only the
    // buffer is cleared afterwards: the plan stays in the run, where makeDiffPatch reads it.
    releaseStagedImage(&run->image);
    run->patches[0].patch = PatchBuffer{};
    run->messages = messages;
  }
};

}  // namespace

bool diffToLayout(const DiffImage& original, const DiffImage& modified, DiffPatch* patch) {
  ImageTables before, after;
  if (!readTables(original, &before, patch) || !readTables(modified, &after, patch)) return false;
  ImageDiff& diff = patch->diff;
  diffImages(before, after, &diff);
  // Checked before the refusals: a failed read ends the comparison early, so the refusals found by
  // then may not be all.
  if (!diff.readFailure.empty()) return failWith(patch, DiffEnd::unreadable, diff.readFailure);
  if (!diff.refusals.empty()) {
    std::string text = "A patch cannot turn " + original.name + " into " + modified.name + ":\n";
    for (const std::string& line : diff.refusals) text += "  " + line + "\n";
    // The text is already whole lines, so it goes through `fail`, without the ". " that failWith
    // adds.
    return fail(patch, DiffEnd::refused, text);
  }
  if (diff.items.empty())
    return failWith(patch, DiffEnd::sameFiles,
                    original.name + " and " + modified.name + " hold the same files: nothing to patch");
  // Only the items move. `dataLengths` and `dataSources` stay in `diff`, and index k means the
  // same item in all three.
  patch->source.items = std::move(diff.items);
  std::uint64_t bytes = patchLength(patch->source, diff.dataLengths);
  // Comes before the layout, which would take memory for all the data. A file left out of the
  // count has its whole stretch as its length, not its data's.
  if (bytes > PATCH_LENGTH_LIMIT || diff.dataLeftOut) return refuseTooLarge(patch, bytes);
  patch->bytes = layOutPatchWithRoom(patch->source, diff.dataLengths);
  // Fills the room left in the layout, and also fails when a stretch no longer has the digest the
  // comparison took.
  if (!readItemData(after, &diff, &patch->bytes)) return failWith(patch, DiffEnd::unreadable, diff.readFailure);
  return true;
}

bool planDiffPatch(RunSession* run, DiffPatch* patch) {
  run->planning.showProgress = false;
  // The items have no identities yet; giveDiffIdentities derives them from this very plan.
  run->planning.useIdentity = false;
  run->planning.recordDigests = true;  // the identities are given from this plan
  run->mode = RunMode::dryRun;
  LentPatch lent(run, &patch->bytes);
  if (!prepareRun(run))
    return fail(patch, DiffEnd::doesNotApply,
                namedStopText(*run) + "The patch does not apply to " + run->imagePath + ". ");
  std::string names;
  std::uint64_t needed = 0;
  patch->moved = 0;
  const RunPlan& plan = run->patches[0].plan;
  for (const ItemOutcome& outcome : plan.outcomes) {
    const PatchItemSource& item = patch->source.items[static_cast<std::size_t>(outcome.index)];
    if (outcome.road == ItemRoad::region || outcome.road == ItemRoad::pool) ++patch->moved;
    if (outcome.road != ItemRoad::overflow) continue;
    // One sector more than the whole ones, so data of exactly two sectors counts as three and
    // empty data as one.
    std::uint64_t sectors = patchItem(run->patches[0].patch, outcome.index).dataLength / SECTOR_SIZE + 1;
    needed += sectors;
    names += (names.empty() ? "" : ", ") + fileName(item) + " (" + std::to_string(sectors) + " sectors)";
  }
  // Tested after the loop, so `moved` is counted on success too.
  if (plan.notWritten == 0) return true;
  // With that many more sectors at the pool's end every file left out would go there, one behind the other.
  std::uint64_t spare = plan.hasPool ? plan.poolSectorsAfter - 1 : 0;
  // With 10 sectors needed and 4 spare, 6 are missing. When the spare ones would seem enough, the
  // subtraction would wrap, and 1 is reported instead.
  std::uint64_t missing = needed > spare ? needed - spare : 1;
  return failWith(patch, DiffEnd::doesNotFit,
                  std::string("The patch does not fit in the free space of ") + run->imagePath + ": " +
                      std::to_string(missing) + " sectors are missing for " + names);
}

// Needs one outcome for each item, in the items' order, from a plan made with `recordDigests`;
// neither is checked here. It must run before the seal.
void giveDiffIdentities(DiffPatch* patch, const RunPlan& plan) {
  PatchBuffer laidOut{patch->bytes.data(), static_cast<std::int32_t>(patch->bytes.size()), nullptr};
  // The writer lays the identity block out last, over the record's other bytes, as here.
  std::uint64_t block = readU32(patch->bytes.data() + 8);
  for (std::size_t k = 0; k < patch->source.items.size(); ++k) {
    PatchItemSource& item = patch->source.items[k];
    item.identity = plannedIdentity(patchItem(laidOut, static_cast<std::int32_t>(k)), plan.outcomes[k]);
    // The record of item k starts k records after the block's first 4 bytes. Item and record are
    // both updated, so they agree.
    encodeItemIdentity(item.identity, patch->bytes.data() + block + 4 + PATCH_ITEM_SIZE * k);
  }
}

bool sealDiffPatch(DiffPatch* patch) {
  sealPatchLayout(&patch->bytes);
  char reason[96] = "";
  // Built after sealing, which is handed the vector itself and could change its size or storage.
  PatchBuffer check{patch->bytes.data(), static_cast<std::int32_t>(patch->bytes.size()), nullptr};
  // Without the magic the damage check is not run, and `reason` stays empty in the message.
  if (hasPatchMagic(check) && !findPatchDamage(check, reason, sizeof reason)) return true;
  return failWith(patch, DiffEnd::doesNotApply, std::string("The patch built does not read back (") + reason + ")");
}

bool makeDiffPatch(const DiffImage& original, const DiffImage& modified, RunSession* run, DiffPatch* patch) {
  // The `||` stops at the first step that fails, whose `end` and `message` the caller then sees.
  if (!diffToLayout(original, modified, patch) || !planDiffPatch(run, patch)) return false;
  giveDiffIdentities(patch, run->patches[0].plan);
  return sealDiffPatch(patch);
}
