// Reading a patch manifest (TOML) into the patch writer's PatchSource. The format is described in
// README.md, section "vt2tool"; every mistake is reported with the manifest line it is on.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_writer.h"

struct ManifestError {
  std::int64_t line;  // 1-based
  std::string message;
};

struct Manifest {
  PatchSource source;
  std::vector<std::string> dataPaths;   // the data files read, as resolved against the manifest's folder
  std::vector<std::int64_t> itemLines;  // the line of each item's table, in the items' order
};

enum class ManifestRead { read, cannotOpen, mistaken };

// Reads and checks the manifest at `path` and every data file it names. cannotOpen: the manifest
// itself cannot be read (`errors` holds one message, line 0). mistaken: `errors` holds every
// mistake, in line order.
ManifestRead readManifest(const std::string& path, Manifest* manifest, std::vector<ManifestError>* errors);

// The manifest that readManifest reads back as `source`: its texts and its first `itemCount` items,
// each data item with its data file at `dataNames[k]` (relative to the manifest's folder, written by
// the caller). The texts must be UTF-8 without zero bytes.
std::string manifestText(const PatchSource& source, std::size_t itemCount, const std::vector<std::string>& dataNames);
