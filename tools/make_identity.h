// The identity blocks that `make` gives a patch's items: result digests from the data alone, or,
// against the original image (--source), the source and result of every item from a plan of the
// patch, and for an upgrade (--upgrade-from) what the old revision left.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PatchSource;
struct PatchBuffer;
struct RunPlan;

struct IdentityOptions {
  std::string sourceImagePath;          // empty: result digests of data items only
  std::string upgradeFromPath;          // empty: no earlier revision (needs sourceImagePath)
  std::string manifestPath;             // for the messages about an item: MANIFEST:LINE
  std::vector<std::int64_t> itemLines;  // the manifest's line of each item it holds, in order
};

// Fills every item's identity, and for an upgrade appends the items that put back what the old
// revision changed and this one does not. Prints its own refusals; gives the tool's exit status.
// `laidOut`: the source's items laid out already, which the plan against the source image then reads
// in place of a layout of its own, so that the items need not hold their data; not with an upgrade,
// which adds items. `planned`: that layout's plan against the source image, made already with each
// item's digests (diff's), which is then not made again.
int giveIdentities(const IdentityOptions& options, PatchSource* source, const PatchBuffer* laidOut = nullptr,
                   const RunPlan* planned = nullptr);
