// `diff`: the patch that turns an original image into a modified one file by file, planned against
// the original as `check` plans it, with make's identities, and optionally the manifest that `make`
// turns into the same patch.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diff/diff_patch.h"
#include "make_identity.h"
#include "manifest.h"
#include "output_file.h"
#include "platform/file_path.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "run_command.h"
#include "tool.h"

namespace {

constexpr const char* NO_PATCH = DIFF_NO_PATCH;

int refuse(int status, const std::string& message) {
  printText(stderr, "%s. %s", message.c_str(), NO_PATCH);
  return status;
}

// The patch's texts: the info file's, then the command line's over them.
int readTexts(const DiffOptions& options, PatchSource* source) {
  bool fromFile = !options.infoPath.empty();
  if (fromFile) {
    Manifest info;
    std::vector<ManifestError> errors;
    ManifestRead read = readManifest(options.infoPath, &info, &errors);
    if (read == ManifestRead::cannotOpen) return refuse(TOOL_IO_FAILURE, errors.front().message);
    if (read == ManifestRead::mistaken) {
      for (const ManifestError& e : errors)
        printText(stderr, "%s:%lld: %s\n", options.infoPath.c_str(), static_cast<long long>(e.line), e.message.c_str());
      printText(stderr, "%s", NO_PATCH);
      return TOOL_USER_ERROR;
    }
    if (!info.source.items.empty())
      return refuse(TOOL_USER_ERROR, options.infoPath +
                                         " lists items: diff takes the items from the images, the "
                                         "info file only the patch's texts");
    *source = std::move(info.source);
  }
  if (!fromFile && !(options.hasAuthor && options.hasRevision))
    return refuse(TOOL_USER_ERROR,
                  "A patch needs an author and a revision: give --info FILE, or --author and --revision");
  if (options.hasAuthor) source->author = options.author;
  if (options.hasRevision) source->revision = options.revision;
  if (options.hasChangelog) source->changelog = options.changelog;
  if (options.hasCredits) source->credits = options.credits;
  if (options.hasOtherInfo) source->otherInfo = options.otherInfo;
  return TOOL_OK;
}

// Each data item's data copied out of `layout` into the item.
void takeItemData(const std::vector<unsigned char>* layout, PatchSource* source) {
  PatchBuffer patch{const_cast<unsigned char*>(layout->data()), static_cast<std::int32_t>(layout->size()), nullptr};
  for (std::size_t k = 0; k < source->items.size(); ++k) {
    if (source->items[k].linkId != 0) continue;
    PatchItem record = patchItem(patch, static_cast<std::int32_t>(k));
    const unsigned char* data = patchItemData(patch, record);
    source->items[k].data.assign(data, data + record.dataLength);
  }
}

// The files that diff writes: the patch, and with --manifest the manifest and its data files.
struct Outputs {
  std::string manifestPath;
  std::vector<std::string> dataNames;  // per item, relative to the manifest's folder
  bool earlierManifest = false;        // a manifest had its name before anything was written
};

std::string dataName(const PatchItemSource& item) {
  if (item.linkId != 0) return {};
  return "data/" + (item.archiveId ? idText(item.archiveId) + "-" : std::string()) + idText(item.fileId) + ".bin";
}

// None of the outputs may be an input or an image's journal, whatever --force says; without it none may exist.
int checkOutputName(const DiffOptions& options, const std::string& path) {
  std::vector<KeptFile> kept;
  for (const std::string& input :
       {options.originalPath, options.modifiedPath, options.upgradeFromPath, options.infoPath})
    if (!input.empty())
      kept.push_back({input, "The output " + path + " would overwrite the input " + input + ". No patch written."});
  for (const std::string& image : {options.originalPath, options.modifiedPath})
    kept.push_back({journalNameOf(image),
                    "The output " + path + " would be the undo journal of " + image + ". No patch written."});
  return outputRefused("output", path, options.force, kept) ? TOOL_USER_ERROR : TOOL_OK;
}

// The image opened and held for the whole command, with no cut-off run beside it.
int openImage(const std::string& path, const char* which, RunSession* run) {
  run->file = openImageFile(path, "rb");
  if (!run->file) return refuse(TOOL_IO_FAILURE, std::string("The ") + which + " image cannot be read");
  run->imagePath = path.c_str();
  run->messages = stderr;
  if (!claimRunImage(run)) return refuse(TOOL_IO_FAILURE, path + " is in use");
  if (nameIsTaken(run->journalPath.c_str()))
    return refuse(TOOL_USER_ERROR, "A run on " + path + " was cut off: its undo journal " + run->journalPath +
                                       " lies beside it, and diff reads images as they are on the disc. Run the "
                                       "patcher or vt2tool check on it first");
  return TOOL_OK;
}

// Bytes that an output is made of, where they lie.
struct Bytes {
  const unsigned char* data;
  std::size_t size;
};

// Writes one output whole: a new file, or with --force one that replaces what has the name. A failure
// is said with `failed` after it: what stays of the outputs.
int writeOutput(const DiffOptions& options, const std::string& path, Bytes bytes, const std::string& failed) {
  std::string error;
  NewFile written =
      writeFileBytes(path, options.force ? Naming::replacing : Naming::newName, bytes.data, bytes.size, &error);
  if (written == NewFile::named) return TOOL_OK;
  if (written == NewFile::nameUnsynced) {
    printText(stderr, "%s. %s is whole, but the system may lose its name if it stops before it writes the folder\n",
              error.c_str(), path.c_str());
    return TOOL_IO_FAILURE;
  }
  printText(stderr, "%s. %s", error.c_str(), failed.c_str());
  return TOOL_IO_FAILURE;
}

// A file of the manifest is checked as every output is, and may not be the patch either, which it
// would replace once written (with --force silently, else after the patch was written).
int checkManifestOutput(const DiffOptions& options, const std::string& path) {
  if (sameFile(path, options.outputPath))
    return refuse(TOOL_USER_ERROR, "The output " + path + " would overwrite the patch " + options.outputPath);
  return checkOutputName(options, path);
}

// The manifest and data files, checked before anything is written.
int prepareManifest(const DiffOptions& options, const PatchSource& source, Outputs* outputs) {
  outputs->manifestPath = utf8FromPath(pathFromUtf8(options.manifestFolder) / "manifest.toml");
  const std::vector<std::string> texts = {source.author, source.otherInfo};
  bool utf8 = std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return isValidUtf8(t); });
  for (const auto* list : {&source.changelog, &source.credits})
    for (const std::string& t : *list) utf8 = utf8 && isValidUtf8(t);
  if (!utf8) return refuse(TOOL_USER_ERROR, "The patch's texts are not UTF-8, which a manifest must be");
  std::error_code ignored;
  outputs->earlierManifest = std::filesystem::is_regular_file(pathFromUtf8(outputs->manifestPath), ignored);
  int status = checkManifestOutput(options, outputs->manifestPath);
  for (const PatchItemSource& item : source.items) {
    outputs->dataNames.push_back(dataName(item));
    if (status == TOOL_OK && item.linkId == 0)
      status =
          checkManifestOutput(options, utf8FromPath(pathFromUtf8(options.manifestFolder) / outputs->dataNames.back()));
  }
  return status;
}

// Whether `name`, a file in the data folder, is named as dataName names a data file: its ids, read
// back, give the same name again (upper-case digits, eight of them, no archive 00000000).
bool isDataFileName(const std::string& name) {
  PatchItemSource item;
  const std::size_t dash = name.find('-');
  auto id = [&](std::size_t at, std::size_t length) {
    return static_cast<std::uint32_t>(std::strtoul(name.substr(at, length).c_str(), nullptr, 16));
  };
  if (dash != std::string::npos) item.archiveId = id(0, dash);
  item.fileId = id(dash == std::string::npos ? 0 : dash + 1, 8);
  return dataName(item) == "data/" + name;
}

// With --force over an earlier manifest, once the new one is written: the data files that an earlier
// diff wrote and the new manifest does not name go, so that none is left over to pass for the patch's.
// diff's own are told by their names alone (as dataName gives them); the team's files, links, folders
// and any file this command reads or wrote stay.
int removeEarlierData(const DiffOptions& options, const Outputs& outputs) {
  if (!options.force || !outputs.earlierManifest) return TOOL_OK;
  namespace fs = std::filesystem;
  const fs::path folder = pathFromUtf8(options.manifestFolder) / "data";
  std::vector<std::string> earlier;
  std::error_code failure;
  for (fs::directory_iterator entry(folder, failure), end; !failure && entry != end; entry.increment(failure)) {
    const std::string name = utf8FromPath(entry->path().filename());
    const std::string path = utf8FromPath(entry->path());
    std::error_code ignored;
    if (!isDataFileName(name) || !fs::is_regular_file(entry->symlink_status(ignored))) continue;
    if (std::find(outputs.dataNames.begin(), outputs.dataNames.end(), "data/" + name) != outputs.dataNames.end())
      continue;
    bool used = false;
    for (const std::string& file :
         {options.originalPath, options.modifiedPath, options.upgradeFromPath, options.infoPath, options.outputPath})
      used = used || (!file.empty() && sameFile(path, file));
    if (!used) earlier.push_back(path);
  }
  if (failure) {
    printText(stderr, "The patch and %s are written, but the folder %s cannot be read for the earlier data files: %s\n",
              outputs.manifestPath.c_str(), utf8FromPath(folder).c_str(), failure.message().c_str());
    return TOOL_IO_FAILURE;
  }
  int status = TOOL_OK;
  for (const std::string& path : earlier) {
    if (fs::remove(pathFromUtf8(path), failure) || !failure) continue;
    printText(stderr,
              "The patch and %s are written, but the earlier data file %s, which it does not name, cannot be "
              "removed: %s\n",
              outputs.manifestPath.c_str(), path.c_str(), failure.message().c_str());
    status = TOOL_IO_FAILURE;
  }
  return status;
}

// The data files come from the patch's layout, `patch`, which holds the items' data. The patch is
// written already: a failure here says so.
int writeManifest(const DiffOptions& options, const PatchSource& source, std::size_t itemCount, const Outputs& outputs,
                  const PatchBuffer& patch) {
  const std::string failed =
      "The patch " + options.outputPath + " is written, but not its manifest " + outputs.manifestPath + "\n";
  std::error_code failure;
  std::filesystem::path folder = pathFromUtf8(options.manifestFolder);
  std::filesystem::create_directories(folder / "data", failure);
  if (failure) {
    printText(stderr, "Unable to make the folder %s: %s. %s", utf8FromPath(folder / "data").c_str(),
              failure.message().c_str(), failed.c_str());
    return TOOL_IO_FAILURE;
  }
  for (std::size_t k = 0; k < itemCount; ++k) {
    const PatchItemSource& item = source.items[k];
    if (item.linkId != 0) continue;
    PatchItem record = patchItem(patch, static_cast<std::int32_t>(k));
    Bytes data{patchItemData(patch, record), record.dataLength};
    int status = writeOutput(options, utf8FromPath(folder / outputs.dataNames[k]), data, failed);
    if (status != TOOL_OK) return status;
  }
  std::string text = manifestText(source, itemCount, outputs.dataNames);
  int status = writeOutput(options, outputs.manifestPath,
                           {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, failed);
  return status == TOOL_OK ? removeEarlierData(options, outputs) : status;
}

// Why the core made no patch, said as the other refusals are; an image that could not be read is an
// I/O failure.
int refuseDiff(const DiffPatch& patch) {
  printText(stderr, "%s%s", patch.message.c_str(), NO_PATCH);
  return patch.end == DiffEnd::unreadable ? TOOL_IO_FAILURE : TOOL_USER_ERROR;
}

}  // namespace

int runDiff(const DiffOptions& options) {
  if (sameFile(options.originalPath, options.modifiedPath))
    return refuse(TOOL_USER_ERROR,
                  options.originalPath + " and " + options.modifiedPath + " are the same image: nothing to patch");
  DiffPatch made;
  PatchSource& source = made.source;
  int status = readTexts(options, &source);
  if (status == TOOL_OK) status = checkOutputName(options, options.outputPath);
  Outputs outputs;
  if (status == TOOL_OK && !options.manifestFolder.empty()) status = prepareManifest(options, source, &outputs);
  RunSession original, modified;
  if (status == TOOL_OK) status = openImage(options.originalPath, "original", &original);
  if (status == TOOL_OK) status = openImage(options.modifiedPath, "modified", &modified);
  if (status != TOOL_OK) return status;
  if (!diffToLayout({options.originalPath, original.file}, {options.modifiedPath, modified.file}, &made) ||
      !planDiffPatch(&original, &made))
    return refuseDiff(made);
  const std::size_t itemCount = source.items.size();
  if (!options.manifestFolder.empty()) {
    outputs.dataNames.clear();
    status = prepareManifest(options, source, &outputs);
    if (status != TOOL_OK) return status;
  }
  std::vector<unsigned char>& bytes = made.bytes;
  const bool upgrade = !options.upgradeFromPath.empty();
  // An upgrade plans the original again, on its own reading of it, and adds items: they are laid out
  // anew, with their data held once, in the items.
  endRunClaim(&original);
  if (upgrade) {
    takeItemData(&bytes, &source);
    std::vector<unsigned char>().swap(bytes);
    status = giveIdentities({options.originalPath, options.upgradeFromPath, {}, {}}, &source);
    if (status != TOOL_OK) return status;
    bytes = layOutPatch(source);
  } else {
    giveDiffIdentities(&made, original.patches[0].plan);
  }
  // The identities change only the items' records; the seal comes last, over all of them.
  if (!sealDiffPatch(&made)) return refuseDiff(made);
  PatchBuffer check{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  scramblePatchBytes(bytes.data(), bytes.size());
  const std::size_t length = bytes.size();
  status = writeOutput(options, options.outputPath, {bytes.data(), bytes.size()}, NO_PATCH);
  if (status != TOOL_OK) return status;
  if (!options.manifestFolder.empty()) {
    scramblePatchBytes(bytes.data(), bytes.size());  // its own inverse
    status = writeManifest(options, source, itemCount, outputs, check);
    if (status != TOOL_OK) return status;
  }
  const ImageDiff& diff = made.diff;
  printText(stdout, DIFF_WROTE, options.outputPath.c_str(), diff.changedFiles, diff.changedFiles == 1 ? "" : "s",
            made.moved, diff.linkedFiles, length);
  if (source.items.size() > itemCount)
    printText(stdout, "%zu more item%s put back files that %s changes and %s does not\n",
              source.items.size() - itemCount, source.items.size() - itemCount == 1 ? "" : "s",
              options.upgradeFromPath.c_str(), options.modifiedPath.c_str());
  if (!options.manifestFolder.empty())
    printText(stdout, "Wrote %s: make it into the same patch with vt2tool make %s -o PATCH --source %s%s%s\n",
              outputs.manifestPath.c_str(), outputs.manifestPath.c_str(), options.originalPath.c_str(),
              options.upgradeFromPath.empty() ? "" : " --upgrade-from ", options.upgradeFromPath.c_str());
  return TOOL_OK;
}
