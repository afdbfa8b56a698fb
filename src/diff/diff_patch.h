// A patch made from two images, the same wherever it is made (vt2tool diff, the page): the comparison
// (image_diff.h), the patch laid out with the changed files' data read from the modified image,
// planned against the original as a check plans it (every file must fit), each item given the
// identity that plan shows, and sealed. Nothing is written: the caller writes the bytes.
//
// One patch, as a front end makes it:
//   diffToLayout(original, modified, &patch)  the tables, the comparison, the patch laid out
//   planDiffPatch(&run, &patch)               the plan on the original (the run's image)
//   giveDiffIdentities(&patch, plan)          the identities (an upgrade gives its own instead)
//   sealDiffPatch(&patch)                     the seal, and the bytes read back
// makeDiffPatch does all four. Each gives false with `end` and `message` saying why no patch.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "diff/image_diff.h"
#include "patch/patch_writer.h"
#include "run/run_session.h"

// What the refusals end with, in every front end.
inline constexpr const char* DIFF_NO_PATCH = "No patch written.\n";
// The summary once the patch is written, in every front end: its name, the files changed (one: no
// "s") and moved, the files linked, and its size in bytes.
inline constexpr const char* DIFF_WROTE = "Wrote %s: %zu file%s changed (%zu of them moved), %zu linked; %zu bytes\n";

// Why no patch was made.
enum class DiffEnd {
  made,
  unreadable,    // an image could not be read (an I/O failure)
  notAnImage,    // a file is no disc image of the game, or one cut short
  refused,       // differences that no patch can say (every one listed)
  sameFiles,     // the images hold the same files
  tooLarge,      // more than the patcher can load
  doesNotApply,  // the plan on the original stopped
  doesNotFit     // a file fits nowhere in the original's free space
};

// An image to compare, opened for reading by the caller, and its name in the messages.
struct DiffImage {
  std::string name;
  std::FILE* file = nullptr;
};

struct DiffPatch {
  PatchSource source;  // the texts, given; the items, found
  DiffEnd end = DiffEnd::made;
  // Why no patch, as the tools print it before DIFF_NO_PATCH: one or more whole lines, or a sentence
  // that ends in ". ".
  std::string message;
  std::vector<unsigned char> bytes;  // the patch laid out (descrambled), its data in it; then sealed
  ImageDiff diff;                    // what the comparison found (its counts)
  std::size_t moved = 0;             // changed files that the plan moves (to freed sectors or the pool)
};

// The original's and the modified image's tables read, compared, and the patch laid out with the
// modified image's data.
bool diffToLayout(const DiffImage& original, const DiffImage& modified, DiffPatch* patch);
// The laid-out patch planned on the original, nothing written: `run` holds the original (its file
// and path; claimed or not), and its patch becomes the patch's bytes, lent until the call returns.
// The plan says nothing (no overflow line): an item that fits nowhere is told in the message.
bool planDiffPatch(RunSession* run, DiffPatch* patch);
// Each item's identity from the plan, in the items and in their records.
void giveDiffIdentities(DiffPatch* patch, const RunPlan& plan);
// Seals the bytes and reads them back as the patcher will.
bool sealDiffPatch(DiffPatch* patch);
// All four: the sealed patch that turns the original into the modified image.
bool makeDiffPatch(const DiffImage& original, const DiffImage& modified, RunSession* run, DiffPatch* patch);
