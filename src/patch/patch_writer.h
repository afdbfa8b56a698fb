// The patch writer: lays out and scrambles a patch, the exact inverse of loading one.
// Used by vt2tool and by the tests; the layout itself is described in patch_file.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_file.h"

struct PatchItemSource {
  std::uint32_t fileId = 0;
  std::uint32_t archiveId = 0;  // 0: the file is in the root table
  std::uint32_t linkId = 0;     // 0: a data item
  std::uint32_t entrySize = 0;
  std::uint32_t flag = 0;
  std::vector<unsigned char> data;  // ignored for a link item
  ItemIdentity identity = {};       // no digests: the item's identity block stays all zeros
};

struct PatchSource {
  std::string author;
  std::int32_t revision = 0;
  std::vector<std::string> changelog;
  std::vector<std::string> credits;
  std::string otherInfo;
  std::vector<PatchItemSource> items;
};

// The descrambled body, unsealed: header and author, info block, changelog, credits, other info, item
// block, then the data of each data item in item order, with room reserved for the seal.
std::vector<unsigned char> layOutPatch(const PatchSource& source);
// The same layout with room for dataLengths[k] bytes of data for data item k in place of its `data`,
// left zero for the caller to fill at the offset its record gives.
std::vector<unsigned char> layOutPatchWithRoom(const PatchSource& source,
                                               const std::vector<std::uint64_t>& dataLengths);
// Appends the seal of a body whose every byte is written; scrambling the result gives the file.
void sealPatchLayout(std::vector<unsigned char>* layout);
// The file's bytes: the layout, sealed and scrambled.
std::vector<unsigned char> buildPatch(const PatchSource& source);
