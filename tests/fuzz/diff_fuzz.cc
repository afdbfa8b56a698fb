// Fuzz target: a patch made from two small images built from the input (the original: root files,
// shared runs, an archive with its files inside its run, a pool; the modified: the original with its
// files rewritten in place or elsewhere, resized, flagged, linked to another file's place now or as it
// was, given another aux, added, removed, or with bytes changed anywhere). Whatever diff makes must
// apply to the original without a stop or an overflow and leave every file as the game reads it (its
// size, flag, aux and bytes) as the modified image holds it; whatever it refuses is left alone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "diff/diff_patch.h"
#include "fuzz_image.h"
#include "fuzz_input.h"
#include "image/file_table.h"
#include "image/staged_image.h"

namespace {

// Relative sectors: root files in 0..299, the archive's run at 400 (its table first, its files from
// 401 on, the last six sectors of its run for its files that move), sectors no file uses from 600 on
// for root files that move, the pool at 1000.
constexpr std::uint32_t IMAGE_SECTORS = 1200;
constexpr std::uint32_t ARCHIVE_ID = 0xA0;
constexpr std::uint32_t ARCHIVE_SECTOR = 400, ARCHIVE_BLOCKS = 31, ARCHIVE_END = ARCHIVE_SECTOR + ARCHIVE_BLOCKS + 1;
constexpr std::uint32_t POOL_SECTOR = 1000;

// An image as tables and writes: each write is bytes at a relative sector.
struct Image {
  std::vector<FileEntry> root, archive;
  std::vector<std::pair<std::uint32_t, std::vector<unsigned char>>> writes;
};

std::vector<unsigned char> pattern(std::size_t length, std::uint8_t seed) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<unsigned char>(seed + k * 7 + (k >> 11));
  return bytes;
}

std::uint16_t blocksFor(std::size_t length, std::uint16_t flag) {
  return static_cast<std::uint16_t>(flag | (length == 0 ? 0 : (length - 1) / SECTOR_SIZE));
}

// A file of `length` bytes (its run filled with them, or with zeros past them) at `sector`.
FileEntry placeFile(Image* image, std::uint32_t id, std::uint32_t sector, std::size_t length, std::uint8_t seed,
                    std::uint16_t aux, std::uint16_t flag) {
  image->writes.push_back({sector, pattern(length, seed)});
  return {id, aux, blocksFor(length, flag), sector, static_cast<std::uint32_t>(length)};
}

Image makeOriginal(FuzzInput* in) {
  Image image;
  std::uint32_t files = 1 + takeBelow(in, 8);
  for (std::uint32_t k = 0; k < files; ++k) {
    std::uint32_t sector = takeBelow(in, 6) == 0 && k > 0 ? image.root.back().sector : 20 * k + takeBelow(in, 4);
    std::size_t length = takeBelow(in, 5 * SECTOR_SIZE);
    std::uint16_t flag = takeBelow(in, 4) == 0 ? ENTRY_FLAG : 0;
    // Each number is taken in a statement of its own, so that every compiler reads an input alike.
    std::uint32_t id = 0x10 + takeBelow(in, 10);
    std::uint8_t seed = takeByte(in);
    auto aux = static_cast<std::uint16_t>(takeByte(in));
    image.root.push_back(placeFile(&image, id, sector, length, seed, aux, flag));
    // Now and then a size that the run does not hold whole, or a run longer than the file.
    if (takeBelow(in, 8) == 0) image.root.back().size += takeBelow(in, 3000);
    if (takeBelow(in, 8) == 0) image.root.back().blocks = static_cast<std::uint16_t>(image.root.back().blocks + 1);
  }
  if (takeBelow(in, 3) != 0) {
    std::uint32_t count = 1 + takeBelow(in, 5);
    for (std::uint32_t k = 0; k < count; ++k) {
      std::size_t length = takeBelow(in, 3 * SECTOR_SIZE);
      std::uint8_t seed = takeByte(in);
      auto aux = static_cast<std::uint16_t>(takeByte(in));
      image.archive.push_back(placeFile(&image, 0x20 + k, ARCHIVE_SECTOR + 1 + 5 * k, length, seed, aux, 0));
    }
    image.root.push_back({ARCHIVE_ID, 0, ARCHIVE_BLOCKS, ARCHIVE_SECTOR, (ARCHIVE_BLOCKS + 1) * SECTOR_SIZE});
  }
  if (takeBelow(in, 4) != 0)
    image.root.push_back({POOL_FILE_ID, 0, static_cast<std::uint16_t>(takeBelow(in, 160)), POOL_SECTOR, 0});
  for (std::size_t k = image.root.size(); k > 1; --k) std::swap(image.root[k - 1], image.root[takeBelow(in, k)]);
  return image;
}

// One table's entries, by their index, with the file it holds.
std::vector<FileEntry>* tableOf(Image* image, bool archive) { return archive ? &image->archive : &image->root; }

// The original's files changed as the input says.
Image makeModified(FuzzInput* in, const Image& original) {
  Image image = original;
  std::uint32_t changes = 1 + takeBelow(in, 6);
  std::uint32_t freeSector = 600;
  std::uint32_t archiveSector = ARCHIVE_SECTOR + 26;  // the archive's sectors that no file of it uses
  for (std::uint32_t c = 0; c < changes; ++c) {
    bool archive = !image.archive.empty() && takeBelow(in, 3) == 0;
    std::vector<FileEntry>& table = *tableOf(&image, archive);
    const std::vector<FileEntry>& before = archive ? original.archive : original.root;
    if (table.empty()) continue;  // every file removed
    std::size_t k = takeBelow(in, static_cast<std::uint32_t>(table.size()));
    std::size_t j = takeBelow(in, static_cast<std::uint32_t>(table.size()));
    FileEntry& e = table[k];
    if (e.id == POOL_FILE_ID || e.id == ARCHIVE_ID) continue;
    switch (takeBelow(in, 9)) {
      case 0:    // rewritten where it lies (in the archive: only as long as its run)
      case 1: {  // or elsewhere
        std::size_t length = takeBelow(in, archive ? SECTOR_SIZE : 6 * SECTOR_SIZE);
        bool elsewhere = takeBelow(in, 2) && (!archive || archiveSector < ARCHIVE_END);
        std::uint32_t sector = !elsewhere ? e.sector : archive ? archiveSector++ : freeSector;
        if (elsewhere && !archive) freeSector += 8;
        e = placeFile(&image, e.id, sector, length, static_cast<std::uint8_t>(takeByte(in)), e.aux,
                      e.blocks & ENTRY_FLAG);
        break;
      }
      case 2: e.size = takeBelow(in, (static_cast<std::uint32_t>(e.blocks & BLOCKS_MASK) + 1) * SECTOR_SIZE + 1); break;
      case 3: e.blocks ^= ENTRY_FLAG; break;
      case 4: {  // takes another's place as it is now
        const FileEntry t = table[j];
        e.sector = t.sector, e.blocks = t.blocks, e.size = t.size, e.aux = t.aux;
        break;
      }
      case 5: {  // takes another's place as it was, which that file then leaves
        if (j >= before.size() || (archive && archiveSector >= ARCHIVE_END)) break;
        const FileEntry t = before[j];
        e.sector = t.sector, e.blocks = t.blocks, e.size = t.size, e.aux = t.aux;
        FileEntry& other = table[j];
        if (other.id == POOL_FILE_ID || other.id == ARCHIVE_ID || &other == &e) break;
        std::size_t length = takeBelow(in, archive ? SECTOR_SIZE : 3 * SECTOR_SIZE);
        std::uint32_t sector = archive ? archiveSector++ : freeSector;
        other = placeFile(&image, other.id, sector, length, takeByte(in), other.aux, other.blocks & ENTRY_FLAG);
        if (!archive) freeSector += 8;
        break;
      }
      case 6: e.aux = static_cast<std::uint16_t>(takeByte(in)); break;
      case 7:
        if (takeBelow(in, 2))
          table.erase(table.begin() + static_cast<std::ptrdiff_t>(k));
        else
          table.push_back({0x40 + takeBelow(in, 4), 0, 0, freeSector++, 10});
        break;
      case 8: {  // bytes changed anywhere
        std::uint32_t sector = takeBelow(in, IMAGE_SECTORS);
        std::size_t length = 1 + takeBelow(in, 100);
        image.writes.push_back({sector, pattern(length, takeByte(in))});
      }
    }
  }
  return image;
}

void layImage(std::FILE* file, const Image& image) {
  if (ftruncate(fileno(file), 0) != 0) std::abort();
  if (ftruncate(fileno(file), static_cast<off_t>((std::uint64_t{DATA_BASE_SECTOR} + IMAGE_SECTORS) * SECTOR_SIZE)))
    std::abort();
  for (const auto& [sector, bytes] : image.writes)
    putBytes(file, (std::uint64_t{sector} + DATA_BASE_SECTOR) * SECTOR_SIZE, bytes);
  putTable(file, ROOT_TABLE_SECTOR, image.root);
  bool archived = false;
  for (const FileEntry& e : image.root) archived = archived || e.id == ARCHIVE_ID;
  if (archived) putTable(file, std::uint64_t{ARCHIVE_SECTOR} + DATA_BASE_SECTOR, image.archive);
}

// A file as the game reads it: its size value, that many bytes from its first sector (as far as the
// image goes), its flag and its aux.
struct GameFile {
  std::uint32_t size;
  bool flag;
  std::uint16_t aux;
  std::vector<unsigned char> bytes;
  bool operator==(const GameFile&) const = default;
};

using Files = std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<GameFile>>;  // (archive, id)

// Every file of a table, read through `read` (offset, bytes, count).
template <typename Read>
void addFiles(const std::vector<FileEntry>& entries, std::uint32_t archiveId, std::uint64_t imageSize, Read read,
              Files* files) {
  for (const FileEntry& e : entries) {
    if (archiveId == 0 && (e.id == POOL_FILE_ID || e.id == ARCHIVE_ID)) continue;
    std::uint64_t start = (std::uint64_t{e.sector} + DATA_BASE_SECTOR) * SECTOR_SIZE;
    GameFile file{e.size, (e.blocks & ENTRY_FLAG) != 0, e.aux, {}};
    if (start < imageSize)
      file.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(e.size, imageSize - start)));
    if (!read(start, file.bytes.data(), file.bytes.size())) std::abort();
    (*files)[{archiveId, e.id}].push_back(std::move(file));
  }
}

bool readTable(StagedImage* image, std::uint64_t sector, std::vector<FileEntry>* entries) {
  unsigned char count[4];
  if (!readStaged(image, sector * SECTOR_SIZE, count, 4)) return false;
  std::uint32_t n = count[0] | count[1] << 8 | count[2] << 16 | static_cast<std::uint32_t>(count[3]) << 24;
  std::vector<unsigned char> bytes(FILE_ENTRY_SIZE * std::size_t{n});
  if (!readStaged(image, sector * SECTOR_SIZE + 4, bytes.data(), bytes.size())) return false;
  entries->resize(n);
  for (std::uint32_t k = 0; k < n; ++k) decodeFileEntry(bytes.data() + FILE_ENTRY_SIZE * k, &(*entries)[k]);
  return true;
}

// The files of the staged image, as the plan leaves them.
Files stagedFiles(StagedImage* image, bool archived) {
  Files files;
  std::vector<FileEntry> root, archive;
  if (!readTable(image, ROOT_TABLE_SECTOR, &root)) std::abort();
  auto read = [image](std::uint64_t at, unsigned char* out, std::size_t count) {
    return count == 0 || readStaged(image, at, out, count);
  };
  addFiles(root, 0, image->size, read, &files);
  if (archived && readTable(image, std::uint64_t{ARCHIVE_SECTOR} + DATA_BASE_SECTOR, &archive))
    addFiles(archive, ARCHIVE_ID, image->size, read, &files);
  return files;
}

void showTable(const char* name, const std::vector<FileEntry>& entries) {
  std::fprintf(stderr, "%s:\n", name);
  for (const FileEntry& e : entries)
    std::fprintf(stderr, "  %08X aux %3u blocks %04X sector %5u size %u\n", static_cast<unsigned>(e.id),
                 static_cast<unsigned>(e.aux), static_cast<unsigned>(e.blocks), static_cast<unsigned>(e.sector),
                 static_cast<unsigned>(e.size));
}

// Stops with what broke, both images' tables and the patch's items, so that a failure can be read.
[[noreturn]] void fail(const char* what, const Image& before, const Image& after, const DiffPatch& patch) {
  std::fprintf(stderr, "diff_fuzz: %s\n", what);
  showTable("original root", before.root);
  showTable("original archive", before.archive);
  showTable("modified root", after.root);
  showTable("modified archive", after.archive);
  for (const PatchItemSource& item : patch.source.items)
    std::fprintf(stderr, "  item: file %08X archive %08X link %08X length %zu flag %u\n",
                 static_cast<unsigned>(item.fileId), static_cast<unsigned>(item.archiveId),
                 static_cast<unsigned>(item.linkId), item.data.size(), static_cast<unsigned>(item.flag));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* original = unnamedImageFile("original");
  static std::FILE* modified = unnamedImageFile("modified");
  FuzzInput in{data, size};
  const Image before = makeOriginal(&in);
  const Image after = makeModified(&in, before);
  layImage(original, before);
  layImage(modified, after);

  DiffPatch patch;
  patch.source.author = "diff_fuzz";
  RunSession run;
  run.file = original;
  run.imagePath = "/tmp/vt2fuzz-original";
  run.messages = nullptr;
  bool made = makeDiffPatch({"original", original}, {"modified", modified}, &run, &patch);
  run.file = nullptr;  // the target's, for the next input
  if (std::getenv("DIFF_FUZZ_SAY"))
    std::fprintf(stderr, "%s %zu %d %s\n", made ? "made" : "refused", patch.source.items.size(),
                 static_cast<int>(patch.end), patch.message.substr(0, 100).c_str());
  if (!made) return 0;

  // The patch as the patcher runs it on the original, identities judged: it applies whole.
  RunSession apply;
  apply.file = original;
  apply.imagePath = "/tmp/vt2fuzz-original";
  apply.messages = nullptr;
  apply.mode = RunMode::dryRun;
  apply.planning.showProgress = false;
  apply.patches.assign(1, RunPatch{});
  apply.patches[0].patch = {patch.bytes.data(), static_cast<std::int32_t>(patch.bytes.size()), nullptr};
  bool planned = prepareRun(&apply);
  apply.file = nullptr;
  if (!planned) fail(("the patch does not apply to its original: " + apply.stop.message).c_str(), before, after, patch);
  if (apply.patches[0].plan.notWritten > 0)
    fail("a file of the patch fits nowhere in its original", before, after, patch);

  bool archived = false;
  for (const FileEntry& e : after.root) archived = archived || e.id == ARCHIVE_ID;
  Files result = stagedFiles(&apply.image, archived), expected;
  std::FILE* m = modified;
  std::uint64_t modifiedSize = (std::uint64_t{DATA_BASE_SECTOR} + IMAGE_SECTORS) * SECTOR_SIZE;
  auto read = [m](std::uint64_t at, unsigned char* out, std::size_t count) {
    return count == 0 || pread(fileno(m), out, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  };
  addFiles(after.root, 0, modifiedSize, read, &expected);
  if (archived) addFiles(after.archive, ARCHIVE_ID, modifiedSize, read, &expected);
  releaseStagedImage(&apply.image);
  apply.patches[0].patch = PatchBuffer{};  // lent
  if (result != expected) {
    for (const auto& [key, files] : expected) {
      const std::vector<GameFile> none;
      const std::vector<GameFile>& patched = result.count(key) ? result.at(key) : none;
      for (std::size_t k = 0; k < files.size(); ++k) {
        if (k < patched.size() && patched[k] == files[k]) continue;
        const GameFile& f = files[k];
        std::fprintf(stderr, "file %08X of archive %08X, entry %zu of its id: modified: size %u flag %d aux %u\n",
                     static_cast<unsigned>(key.second), static_cast<unsigned>(key.first), k,
                     static_cast<unsigned>(f.size), f.flag ? 1 : 0, static_cast<unsigned>(f.aux));
        if (k >= patched.size()) continue;
        const GameFile& p = patched[k];
        std::size_t first = 0;
        while (first < f.bytes.size() && first < p.bytes.size() && f.bytes[first] == p.bytes[first]) ++first;
        std::fprintf(stderr, "  patched: size %u flag %d aux %u, the same bytes up to %zu\n",
                     static_cast<unsigned>(p.size), p.flag ? 1 : 0, static_cast<unsigned>(p.aux), first);
      }
    }
    fail("the patched original does not read as the modified image", before, after, patch);
  }
  return 0;
}
