// Item application: works a loaded patch out against the staged image, item by item in patch
// order, then commits the whole run to the disc image at once.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "commit/commit.h"
#include "halt/halt.h"
#include "patch/patch_file.h"

struct StagedImage;

inline constexpr const char* PROGRESS_TEXT = "\rPatching %3i/%3i";
inline constexpr const char* ARCHIVE_MISSING = "Unable to find the internal archive %08X in %i\n";
inline constexpr const char* FILE_MISSING = "Unable to find the file %08X in %i\n";
inline constexpr const char* FILE_DIFFERS = "The file %08X of the ISO is not the one this patch was made for\n";
inline constexpr const char* ARCHIVE_FILE_DIFFERS =
    "The file %08X of archive %08X of the ISO is not the one this patch was made for\n";
// An item left its file otherwise than its result digest says: the run stops before anything of it
// is written.
inline constexpr const char* RESULT_DIFFERS = "The patch would not leave the file %08X of the ISO as it was made to\n";
inline constexpr const char* ARCHIVE_RESULT_DIFFERS =
    "The patch would not leave the file %08X of archive %08X of the ISO as it was made to\n";

// What became of one item: where its file went, or why the run stopped there. alreadyApplied: the
// file holds what the patch leaves there, and the item wrote nothing; otherFile: the file is not the
// one the patch was made for, and the run stopped; otherResult: the item did not leave its file as
// its result digest says, and the run stopped; cutShort, unreadableImage, unwritableImage: the item
// would write past the image's end, a read of the image failed, or a positioning for a write did.
enum class ItemRoad {
  inPlace,
  region,
  pool,
  link,
  overflow,
  alreadyApplied,
  missingArchive,
  missingFile,
  unreadableTable,
  otherFile,
  otherResult,
  cutShort,
  unreadableImage,
  unwritableImage
};

// The roads' facts, written once (each a switch over every road, so that a new road is named by the
// compiler wherever it must be told): the name the tools show, whether the run stops there, and what
// an outcome's `where` holds for it.
enum class RoadWhere { nothing, sector, target };
const char* itemRoadName(ItemRoad road);
bool itemRoadStops(ItemRoad road);
RoadWhere itemRoadWhere(ItemRoad road);
// Whether an item on this road changes its file (its data or its entry).
bool itemRoadChangesFile(ItemRoad road);
// The road of the item a stop of this kind came in (the stop's own road: a missing file, a table
// that cannot be read ...).
ItemRoad stopRoad(StopKind kind);

// How an item's file stood to its identity: its source digest matched, or its result (of this item
// or a later one for the same file: the patch was applied there already), or the previous revision's
// result; differs: a source digest is given and nothing matched; unchecked: no identity to judge by.
// An applied file is skipped when it holds the item's own result, or the next item's for the file
// with no link from it in between; otherwise the item is applied to it, so that no later item finds
// its file otherwise than on the patch's source.
enum class IdentityState { unchecked, matches, applied, previous, differs };
const char* identityStateName(IdentityState state);

struct ItemOutcome {
  std::int32_t index;
  std::uint32_t fileId, archiveId;
  ItemRoad road;
  std::uint64_t where;  // the file's new sector (region, pool), the link's target id, the unreadable table's sector
  IdentityState identity = IdentityState::unchecked;
  FileDigest before = {}, after = {};        // the file's digests around the item, when the plan records them
  FileHead headBefore = {}, headAfter = {};  // and its entry's fields
  // Where the file lies in the image, once its entry was found: the entry's bytes, and its run
  // before and after the item.
  ImageExtent entry = {}, runBefore = {}, runAfter = {};
};

// Whether an item leaves the same file whatever image it meets with the entry `before`: a data item
// whose flag word sets the entry's flag only when the file moves, for a file that still fits its
// sectors, moves only when it shares them, which its digest cannot tell.
bool itemResultIsCertain(const PatchItem& item, const FileHead& before);
// The identity that a plan made with digests gives an item: its file before and after it, with its
// entry; none (no digests) when its result is not certain, so that it is applied as one without.
ItemIdentity plannedIdentity(const PatchItem& item, const ItemOutcome& outcome);

// What a patch planned after this one in the same run leaves a file as: its last item's result for
// the file. A file that already holds it was patched by the whole stack, and this patch skips it.
struct LaterResult {
  std::uint32_t archiveId = 0, fileId = 0;
  std::uint8_t algorithm = IDENTITY_XXH3_128;
  FileDigest result;
};

// A run worked out against the staged image. A stop ends the outcomes with the road that stopped it
// (when it came in an item) and is recorded whole, so that whoever catches it can still read both.
struct RunPlan {
  bool showProgress = true;    // the "Patching i/N" text of each item
  bool useIdentity = true;     // false: every item is applied as if it had no identity
  bool recordDigests = false;  // each outcome gets its file's digests before and after the item
  std::uint8_t digestAlgorithm = IDENTITY_XXH3_128_ENTRY;  // the one they are made with
  std::vector<ItemOutcome> outcomes;
  std::int32_t notWritten = 0;      // files that fit nowhere and were left as they were
  std::int32_t alreadyApplied = 0;  // items whose file already held what they leave there
  bool hasPool = false;
  std::uint32_t poolSectorsBefore = 0, poolSectorsAfter = 0;
  bool stopped = false;
  RunStop stop;                           // when stopped: why, and at which item (-1: before the first)
  std::vector<LaterResult> laterResults;  // of the patches planned after this one (a stack)
};

// Every file that the plan's items changed, as the commit takes them (CommitOptions::files): its
// entry, and its run before and after each item that changed it.
std::vector<ImageExtent> changedFiles(const RunPlan& plan);

// Applies every item of a checked patch to the staged image, with the progress and the messages
// of each item on the image's `messages`; nothing reaches the disc. A missing archive or file, a
// file the patch was not made for, a table or file that cannot be read stop the run: the stop is
// recorded in the plan, with its item, then thrown on (RunStop).
void planItems(const PatchBuffer& patch, StagedImage* image, RunPlan* plan);
// What a whole run did.
struct AppliedRun {
  std::int32_t notWritten = 0;      // files that fit nowhere
  std::int32_t alreadyApplied = 0;  // items skipped: their files already held what they leave there
  bool changedNothing = false;      // the commit found nothing to write
};

// Plans the run against `image` (opened "r+b" from `imagePath`), then writes it through the undo
// journal beside the image and syncs it, telling `commitProgress` (when set) how far the image's
// writes are, and `noteWrite` (when set) of every write. A stop during the plan writes nothing.
AppliedRun applyItems(const PatchBuffer& patch, std::FILE* image, const char* imagePath,
                      void (*commitProgress)(void* context, std::uint64_t written, std::uint64_t total) = nullptr,
                      CommitWriteHook noteWrite = nullptr);
