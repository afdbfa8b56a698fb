// `ls` and `extract`: read-only looks at a disc image through the image layer's own table code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disc/disc_layout.h"
#include "image/file_table.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "output_file.h"
#include "platform/platform.h"
#include "run_command.h"
#include "tool.h"

namespace {

// Lists a table of the image, or copies one file's sectors out of it into a new file. Both
// commands fill a HeldTable through openTable, which opens the image, loads the root table and
// looks up the archive or file, then returns a tool status. They use the table only when that
// status is TOOL_OK, but call closeHeld either way, since a failed lookup can leave the image
// open. The extract holds the file's bytes in memory, so the image is closed before the output is
// written.
struct HeldTable {
  StagedImage image;  // nothing is ever staged: the tool only reads through it
  FileTable table;
  std::uint32_t archiveId = 0;  // 0: the root table is held
  std::uint32_t index = 0;      // the file's entry, when one was asked for
};

// Also runs after an openTable that stopped before it opened the image, hence the test for a null
// file. The file is closed last, after the table and the staged image that were set up over it.
void closeHeld(HeldTable* held) {
  releaseTable(&held->table);
  releaseStagedImage(&held->image);
  if (held->image.file) std::fclose(held->image.file);
  held->image.file = nullptr;
}

std::string tableName(const HeldTable& held) {
  if (held.archiveId == 0) return "the root table";
  char name[40];
  std::snprintf(name, sizeof name, "archive %08X", static_cast<unsigned>(held.archiveId));
  return name;
}

// Opens the image read-only and loads the root table, then the archive's when one is named, and
// finds the file when one is asked for (`fileId`, else null). A table that cannot be read stops the
// tool inside loadTable, with the image layer's own message.
int openTable(const std::string& imagePath, const std::string& archiveText, const std::uint32_t* fileId,
              HeldTable* held) {
  std::uint32_t archiveId = 0;
  if (!archiveText.empty() && !parseHexId(archiveText, &archiveId)) {
    printText(stderr, "Not an archive id: %s (1 to 8 hex digits)\n", archiveText.c_str());
    return TOOL_USER_ERROR;
  }
  if (!archiveText.empty() && archiveId == 0) {
    printText(stderr, "Archive id 0 means the root table; leave --archive out instead\n");
    return TOOL_USER_ERROR;
  }
  std::FILE* image = openImageFile(imagePath, "rb");
  if (!image) return TOOL_IO_FAILURE;
  stageImage(&held->image, image, imagePath.c_str());
  held->image.messages = stderr;  // standard output is the listing
  bindTable(&held->table, &held->image, DATA_BASE_SECTOR);
  loadTable(&held->table, ROOT_TABLE_SECTOR);
  FileLookup found = fileId ? findFileEntry(&held->table, archiveId, *fileId) : findFileTable(&held->table, archiveId);
  if (found.found == FileFound::missingArchive) {
    printText(stderr, "No internal archive %08X in the root table\n", static_cast<unsigned>(archiveId));
    return TOOL_USER_ERROR;
  }
  if (found.found == FileFound::tableOutOfReach) {
    printText(stderr, "The entry of archive %08X points past the last sector a table can begin at\n",
              static_cast<unsigned>(archiveId));
    return TOOL_USER_ERROR;
  }
  held->archiveId = archiveId;
  if (found.found == FileFound::missingFile) {
    printText(stderr, "No file %08X in %s\n", static_cast<unsigned>(*fileId), tableName(*held).c_str());
    return TOOL_USER_ERROR;
  }
  held->index = found.index;
  return TOOL_OK;
}

}  // namespace

int runList(const ListOptions& options) {
  HeldTable held;
  int status = openTable(options.imagePath, options.archiveId, nullptr, &held);
  // A failed openTable has already printed its message, so the listing is skipped and only the
  // closing is left.
  if (status == TOOL_OK) {
    const FileTable& table = held.table;
    // Only the first root entry with the pool's id is the pool; the patcher never uses another.
    std::uint32_t pool = held.archiveId == 0 ? findEntry(table, POOL_FILE_ID) : table.count;
    if (held.archiveId == 0)
      printText(stdout, "Root table at sector %u: %u entries\n", static_cast<unsigned>(table.sector),
                static_cast<unsigned>(table.count));
    else
      printText(stdout, "Table of archive %08X at sector %u: %u entries\n", static_cast<unsigned>(held.archiveId),
                static_cast<unsigned>(table.sector), static_cast<unsigned>(table.count));
    printText(stdout, "%5s  %-8s  %-4s  %-6s  %-4s  %7s  %10s  %10s%s\n", "index", "id", "aux", "blocks", "flag",
              "sectors", "sector", "size", options.digests ? "  digest" : "");
    for (std::uint32_t k = 0; k < table.count; ++k) {
      const FileEntry& e = table.entries[k];
      printText(stdout, "%5u  %08X  %04X  0x%04X  %-4s  %7u  %10u  %10u", static_cast<unsigned>(k),
                static_cast<unsigned>(e.id), static_cast<unsigned>(e.aux), static_cast<unsigned>(e.blocks),
                (e.blocks & ENTRY_FLAG) ? "yes" : "-", static_cast<unsigned>(entrySectors(e)),
                static_cast<unsigned>(e.sector), static_cast<unsigned>(e.size));
      // The pool hands out its front sectors but always keeps one, as its count cannot say zero.
      if (options.digests) {
        FileDigest digest;
        // The string from digestText is a temporary that lasts until printText returns, so its
        // c_str() is still valid while it is printed.
        printText(stdout, "  %s",
                  entryDigest(table, e, IDENTITY_XXH3_128_ENTRY, &digest) ? digestText(digest).c_str()
                                                                          : "(run past the image's end)");
      }
      // For an archive, pool is table.count, which k does not reach, so no row there is marked.
      if (k == pool)
        printText(stdout, "  pool: %u sectors left, %u usable", static_cast<unsigned>(entrySectors(e)),
                  static_cast<unsigned>(entrySectors(e) - 1));
      printText(stdout, "\n");
    }
  }
  closeHeld(&held);
  return status;
}

int runExtract(const ExtractOptions& options) {
  std::uint32_t fileId = 0;
  if (!parseHexId(options.fileId, &fileId)) {
    printText(stderr, "Not a file id: %s (1 to 8 hex digits)\n", options.fileId.c_str());
    return TOOL_USER_ERROR;
  }
  const std::string& output = options.outputPath;
  if (outputRefused("output", output, options.force,
                    {{options.imagePath, "The output " + output + " is the image itself"},
                     {journalNameOf(options.imagePath), "The output " + output + " would be the undo journal of " +
                                                            options.imagePath + "; name another file"}}))
    return TOOL_USER_ERROR;
  HeldTable held;
  int status = openTable(options.imagePath, options.archiveId, &fileId, &held);
  std::vector<unsigned char> bytes;
  if (status == TOOL_OK) {
    const FileEntry entry = held.table.entries[held.index];
    bytes.resize(std::size_t{entrySectors(entry)} * SECTOR_SIZE);
    std::uint64_t runStart = dataOffset(std::uint64_t{entry.sector} + DATA_BASE_SECTOR);
    // seekVerified prints the image layer's warning when the position cannot be reached.
    if (!seekVerified(&held.image, runStart) || !readStaged(&held.image, runStart, bytes.data(), bytes.size())) {
      printText(stderr, "Unable to read the %u sectors of file %08X from relative sector %u of %s\n",
                static_cast<unsigned>(entrySectors(entry)), static_cast<unsigned>(fileId),
                static_cast<unsigned>(entry.sector), options.imagePath.c_str());
      status = TOOL_IO_FAILURE;
    } else if (options.trim && entry.size < bytes.size()) {
      bytes.resize(entry.size);
    }
  }
  closeHeld(&held);
  if (status != TOOL_OK) return status;
  std::string error;
  NewFile written =
      writeFileBytes(output, options.force ? Naming::replacing : Naming::newName, bytes.data(), bytes.size(), &error);
  if (written == NewFile::nameUnsynced) {
    printText(stderr, "%s. %s is whole, but the system may lose its name if it stops before it writes the folder\n",
              error.c_str(), options.outputPath.c_str());
    return TOOL_IO_FAILURE;
  }
  if (written != NewFile::named) {
    printText(stderr, "%s\n", error.c_str());
    return TOOL_IO_FAILURE;
  }
  printText(stdout, "Wrote %zu bytes of file %08X to %s\n", bytes.size(), static_cast<unsigned>(fileId),
            options.outputPath.c_str());
  return TOOL_OK;
}
