// Several patches applied in one run: the order they are planned in, worked out from their
// identities, and the conflict of two that change one file where neither was made for the other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "apply/item_apply.h"
#include "patch/patch_file.h"

// Two patches of a stack that both change one file, the second (in the order given) not made for
// the image the first leaves, nor the first for the second's.
struct StackConflict {
  std::size_t first = 0, second = 0;  // indexes in the order given
  std::uint32_t archiveId = 0, fileId = 0;
};

// The patches' indexes in the order they are planned: a patch whose first item for a file expects
// (its source digest) what another patch leaves the file as (its last item's result) goes after that
// one; otherwise the order given, which also stands wherever a patch says nothing of a file (no
// identity). False, with `conflict`, when two patches change one file, each expects what it finds
// there, and neither expects what the other leaves.
bool orderStack(const std::vector<const PatchBuffer*>& patches, std::vector<std::size_t>* order,
                StackConflict* conflict);

// What a patch leaves each file it changes as: its last item's result for the file, where it has one.
std::vector<LaterResult> patchResults(const PatchBuffer& patch);
