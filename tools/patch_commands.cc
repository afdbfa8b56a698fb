// `make` (manifest to patch, through the patcher's own writer) and `info` (a patch read exactly as
// the patcher reads it).
#include <cstdio>
#include <string>
#include <vector>

#include "make_identity.h"
#include "manifest.h"
#include "output_file.h"
#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "patch/patch_writer.h"
#include "platform/platform.h"
#include "tool.h"

namespace {

// Whether the patcher would accept these scrambled bytes; guards the writer against layouts that
// its offsets cannot express.
bool readsBack(std::vector<unsigned char> bytes, char* reason, std::size_t reasonSize) {
  // Scrambling a second time gives the plain bytes, which the checks below need. `bytes` is taken
  // by value, so the caller's copy stays scrambled and can be written as it is.
  scramblePatchBytes(bytes.data(), bytes.size());
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  // The magic is tested apart because it needs a reason of its own; for other damage
  // findPatchDamage fills in `reason`.
  if (!hasPatchMagic(patch)) {
    std::snprintf(reason, reasonSize, "wrong magic");
    return false;
  }
  return !findPatchDamage(patch, reason, reasonSize);
}

// Patch texts are bytes from a stranger: control characters other than line feed and tab are shown
// as \xNN so that they cannot drive the terminal. Continued lines keep the indent.
void printPatchText(const char* text, const char* indent) {
  const char* plain = text;  // the start of the bytes shown as they are, not yet written
  for (const char* p = text;; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against 0x20.
    // As unsigned they pass, so UTF-8 text is shown unchanged.
    unsigned char c = static_cast<unsigned char>(*p);
    // Plain bytes only extend the pending stretch. For the bytes 'a', 'b', 0x1B, 'c' the loop
    // writes "ab", then \x1B, and "c" once it meets the ending zero.
    if (c != 0 && c != '\n' && (c >= 0x20 || c == '\t') && c != 0x7F) continue;
    writeText(stdout, std::string_view(plain, static_cast<std::size_t>(p - plain)));
    // The zero is tested after the write above, so the last stretch is not lost.
    if (c == 0) return;
    if (c == '\n')
      printText(stdout, "\n%s", indent);
    else
      printText(stdout, "\\x%02X", c);
    plain = p + 1;
  }
}

// Prints a heading with the count, then the texts numbered from 1. A negative count is shown as 0
// and the loop does not run.
void printList(const PatchBuffer& patch, StringList list, const char* name) {
  printText(stdout, "%s (%d):\n", name, list.textCount > 0 ? list.textCount : 0);
  for (std::int32_t k = 0; k < list.textCount; ++k) {
    printText(stdout, "  %d. ", k + 1);
    // Five spaces match the width of "  1. ", so continued lines stand under the text for numbers
    // up to 9.
    printPatchText(listText(patch, list, k), "     ");
    printText(stdout, "\n");
  }
}

// Which digests an item's identity holds: "source+result", "-" for none.
std::string identityText(const ItemIdentity& identity) {
  std::string text;
  if (identity.digests & HAS_SOURCE) text += "+source";
  if (identity.digests & HAS_RESULT) text += "+result";
  if (identity.digests & HAS_PREVIOUS) text += "+previous";
  // Each name was added with a leading plus, and the first one is cut off: "+source+previous"
  // becomes "source+previous".
  return text.empty() ? "-" : text.substr(1);
}

// Prints one table row per item, with the index counted from 0. A count of zero or less gives only
// the heading "Items (0):".
void printItems(const PatchBuffer& patch) {
  std::int32_t count = patchItemCount(patch);
  printText(stdout, "Items (%d):\n", count > 0 ? count : 0);
  if (count <= 0) return;
  printText(stdout, "%5s  %-8s  %-8s  %-13s  %10s  %6s  %10s  %4s  %s\n", "index", "file", "archive", "kind", "length",
            "blocks", "size", "flag", "identity");
  for (std::int32_t k = 0; k < count; ++k) {
    PatchItem item = patchItem(patch, k);
    char archive[16] = "-";
    // An archive id of 0 means the item names no archive, and the column keeps its "-".
    if (item.archiveId != 0) std::snprintf(archive, sizeof archive, "%08X", static_cast<unsigned>(item.archiveId));
    // A nonzero link id alone decides that the item is a link; its length, blocks, size and flag
    // are then shown as "-".
    if (item.linkId != 0) {
      // The patcher reads nothing of a link item but its ids.
      char kind[24];
      // "link " and eight hex digits make 13 characters, the width of the kind column.
      std::snprintf(kind, sizeof kind, "link %08X", static_cast<unsigned>(item.linkId));
      printText(stdout, "%5d  %08X  %-8s  %-13s  %10s  %6s  %10s  %4s  %s\n", k, static_cast<unsigned>(item.fileId),
                archive, kind, "-", "-", "-", "-", identityText(patchItemIdentity(patch, k)).c_str());
    } else {
      // The blocks column is the data length divided by SECTOR_SIZE, with any remainder dropped.
      printText(stdout, "%5d  %08X  %-8s  %-13s  %10u  %6u  %10u  %4u  %s\n", k, static_cast<unsigned>(item.fileId),
                archive, "data", static_cast<unsigned>(item.dataLength),
                static_cast<unsigned>(item.dataLength / SECTOR_SIZE), static_cast<unsigned>(item.entrySize),
                static_cast<unsigned>(item.flag), identityText(patchItemIdentity(patch, k)).c_str());
    }
  }
}

}  // namespace

// Reads the manifest, checks the output name, adds the identities, builds the patch and reads it
// back, and only then writes. A failure in any step before the write returns without touching the
// output.
int runMake(const MakeOptions& options) {
  Manifest manifest;
  std::vector<ManifestError> errors;
  ManifestRead read = readManifest(options.manifestPath, &manifest, &errors);
  if (read == ManifestRead::cannotOpen) {
    // Relies on readManifest leaving exactly one message for cannotOpen; front() on an empty list
    // would be undefined.
    printText(stderr, "%s\n", errors.front().message.c_str());
    return TOOL_IO_FAILURE;
  }
  if (read == ManifestRead::mistaken) {
    for (const ManifestError& e : errors)
      printText(stderr, "%s:%lld: %s\n", options.manifestPath.c_str(), static_cast<long long>(e.line),
                e.message.c_str());
    printText(stderr, "No patch written.\n");
    return TOOL_USER_ERROR;
  }
  // Not even --force lets the output be one of the files it is made from, nor the source image's journal.
  const std::string& output = options.outputPath;
  // A copy, since the manifest and the images are added to it while manifest.dataPaths stays as
  // read. The two images are optional, and an empty path is left out.
  std::vector<std::string> inputs = manifest.dataPaths;
  inputs.insert(inputs.begin(), options.manifestPath);
  if (!options.sourceImagePath.empty()) inputs.push_back(options.sourceImagePath);
  if (!options.upgradeFromPath.empty()) inputs.push_back(options.upgradeFromPath);
  std::vector<KeptFile> kept;
  for (const std::string& input : inputs)
    kept.push_back({input, "The patch " + output + " would overwrite its own input " + input + ". No patch written."});
  if (!options.sourceImagePath.empty())
    kept.push_back({journalNameOf(options.sourceImagePath), "The patch " + output + " would be the undo journal of " +
                                                                options.sourceImagePath + ". No patch written."});
  // The kept files are tested before `force` is looked at. This runs before the identities are
  // worked out, so a bad name is refused early.
  if (outputRefused("patch", output, options.force, kept)) return TOOL_USER_ERROR;

  // Counted now because giveIdentities may append items to the source; the difference is reported
  // at the end.
  const std::size_t manifestItems = manifest.source.items.size();
  if (!options.noIdentity) {
    IdentityOptions identity{options.sourceImagePath, options.upgradeFromPath, options.manifestPath,
                             manifest.itemLines};
    int status = giveIdentities(identity, &manifest.source);
    if (status != TOOL_OK) return status;
  }
  std::vector<unsigned char> bytes = buildPatch(manifest.source);
  char reason[96];
  if (!readsBack(bytes, reason, sizeof reason)) {
    printText(stderr, "The patch built does not read back (%s). No patch written.\n", reason);
    return TOOL_USER_ERROR;
  }
  std::string error;
  // Without --force the name must still be free at the moment of naming: a file that appeared
  // since outputRefused looked is not replaced.
  NewFile written =
      writeFileBytes(output, options.force ? Naming::replacing : Naming::newName, bytes.data(), bytes.size(), &error);
  // Handled apart from notWritten because the patch does exist under its name, so "No patch
  // written" would be untrue. The status is still an I/O failure.
  if (written == NewFile::nameUnsynced) {
    printText(stderr,
              "%s. The patch %s is whole, but the system may lose its name if it stops before it writes the folder\n",
              error.c_str(), options.outputPath.c_str());
    return TOOL_IO_FAILURE;
  }
  if (written != NewFile::named) {
    printText(stderr, "%s. No patch written.\n", error.c_str());
    return TOOL_IO_FAILURE;
  }
  std::size_t items = manifest.source.items.size();
  printText(stdout, "Wrote %s: %zu item%s, %zu bytes\n", options.outputPath.c_str(), items, items == 1 ? "" : "s",
            bytes.size());
  // With 5 items in the manifest and 7 after giveIdentities, 2 put files back. With noIdentity the
  // difference is 0. The subtraction is unsigned, so items must never be removed in between.
  std::size_t restoring = items - manifestItems;
  if (restoring > 0)
    printText(stdout, "%zu of them put back files that %s changes and the manifest does not\n", restoring,
              options.upgradeFromPath.c_str());
  return TOOL_OK;
}

// Loads the patch with the same loader as the run commands and prints its texts and items to
// standard output; a patch that does not load gives the loader's status and no report.
int runInfo(const InfoOptions& options) {
  PatchBuffer patch;
  int status = loadToolPatch(options.patchPath, &patch);
  if (status != TOOL_OK) return status;
  {
    printText(stdout, "Author: ");
    printPatchText(patchAuthor(patch), "  ");
    printText(stdout, "\nRevision: %d\n", static_cast<int>(patchRevision(patch)));
    printList(patch, patchChangelog(patch), "Changelog");
    printList(patch, patchCredits(patch), "Credits");
    printText(stdout, "Other info:\n");
    // An empty text leaves just the heading, without an indented blank line.
    if (*patchOtherInfo(patch)) {
      printText(stdout, "  ");
      printPatchText(patchOtherInfo(patch), "  ");
      printText(stdout, "\n");
    }
    printItems(patch);
  }
  // Everything printed above is read out of the patch's buffer, so it is released last.
  releasePatch(&patch);
  return status;
}
