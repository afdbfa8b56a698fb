// Makes one case for timing a whole patcher run: a disc image (sparse, or every byte written for
// `dvd`), a patch for it, and the list of the bytes the run changes.
// Usage: vt2_make_run_case large|many|dvd DIR, or verify DIR [IMAGE] afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "change_list.h"
#include "patch/patch_writer.h"

namespace {

constexpr std::uint64_t SECTOR = 2048;
constexpr std::uint32_t ROOT_SECTOR = 1840;
constexpr std::uint32_t DATA_BASE = 671693;
constexpr std::uint32_t POOL_ID = 0x10303F6F;
constexpr std::uint32_t FIRST_FILE_ID = 0x00200000;
constexpr std::size_t JOIN_GAP = 16;  // changed runs closer than this make one range

// What a case holds. Every keepEvery-th file stays as it is; every growEvery-th patched file grows
// past its old run and moves into the pool; the others are rewritten in place.
struct CaseShape {
  const char* name;
  std::uint64_t imageBytes;
  std::uint32_t fileCount;  // root entries besides the pool, which comes last
  std::uint32_t keepEvery;
  std::uint32_t growEvery;
  std::uint32_t runSectors;  // of every patched file's old run
  std::uint32_t inPlaceMin, inPlaceMax;
  std::uint32_t growMin, growMax;
  std::uint32_t poolSectors;
  std::uint32_t keptRunSectors;  // of every kept file's run; 0: runSectors
  bool solid;                    // every byte of the image written (no holes), the gaps between runs not zeros
};

constexpr CaseShape LARGE{"large", 4505ull << 20, 600, 6, 10, 50, 100352, 102399, 104448, 143360, 16384, 0, false};
constexpr CaseShape MANY{"many", 1400ull << 20, 19999, 2, 20, 1, 500, 1500, 2548, 3548, 16384, 0, false};
// A DVD whose files fill it: 100 large files that stay (31 MiB each) and 500 small ones (about
// 60 MiB in all) that change, as a translation changes texts and leaves films alone.
constexpr CaseShape DVD{"dvd", 4505ull << 20, 600, 6, 10, 60, 110592, 122879, 124928, 163840, 16384, 15800, true};
constexpr const CaseShape* SHAPES[] = {&LARGE, &MANY, &DVD};

struct Entry {
  std::uint32_t id, aux, blocks, sector, size;
};

struct CaseState {
  const CaseShape* shape = nullptr;
  int image = -1;
  std::vector<Entry> before, after;
  std::vector<ChangeRange> changes;
  std::uint64_t changedBytes = 0;
  PatchSource patch;
  std::uint64_t random = 0x9E3779B97F4A7C15ull;
};

[[noreturn]] void fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "vt2_make_run_case: %s: %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

std::uint64_t nextRandom(CaseState* state) {
  std::uint64_t x = state->random += 0x9E3779B97F4A7C15ull;  // splitmix64
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint32_t randomIn(CaseState* state, std::uint32_t low, std::uint32_t high) {
  return low + static_cast<std::uint32_t>(nextRandom(state) % (high - low + 1));
}

// `count` bytes, none zero and none equal to the byte of `avoid` at the same place.
std::vector<unsigned char> randomBytes(CaseState* state, std::size_t count, const std::vector<unsigned char>& avoid) {
  std::vector<unsigned char> bytes(count);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 8 == 0) word = nextRandom(state);
    unsigned value = static_cast<unsigned>((word >> (8 * (i % 8))) & 0xFF) % 255 + 1;
    if (i < avoid.size() && value == avoid[i]) value = value % 255 + 1;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return bytes;
}

void writeAt(int fd, std::uint64_t offset, const std::vector<unsigned char>& bytes) {
  if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    fail("cannot write", "image");
}

void writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create", path);
  writeAt(fd, 0, bytes);
  if (fsync(fd) != 0 || close(fd) != 0) fail("cannot sync", path);
}

std::uint64_t runOffset(std::uint32_t relativeSector) { return (std::uint64_t{relativeSector} + DATA_BASE) * SECTOR; }

void putLittle(std::vector<unsigned char>* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::vector<unsigned char> encodeTable(const std::vector<Entry>& entries) {
  std::vector<unsigned char> bytes;
  putLittle(&bytes, entries.size(), 4);
  for (const Entry& e : entries) {
    putLittle(&bytes, e.id, 4);
    putLittle(&bytes, e.aux, 2);
    putLittle(&bytes, e.blocks, 2);
    putLittle(&bytes, e.sector, 4);
    putLittle(&bytes, e.size, 4);
  }
  return bytes;
}

// Records where `after` differs from `before`, both lying at `offset`, and counts the differing
// bytes; runs fewer than JOIN_GAP equal bytes apart are written as one range.
void addDifferences(CaseState* state, std::uint64_t offset, const std::vector<unsigned char>& before,
                    const std::vector<unsigned char>& after) {
  std::size_t i = 0;
  while (i < after.size()) {
    if (after[i] == before[i]) {
      ++i;
      continue;
    }
    std::size_t end = i, lastDiffering = i;
    for (; end < after.size() && end - lastDiffering < JOIN_GAP; ++end) {
      if (after[end] == before[end]) continue;
      lastDiffering = end;
      ++state->changedBytes;
    }
    state->changes.push_back({offset + i, std::vector<unsigned char>(&after[i], &after[lastDiffering] + 1)});
    i = lastDiffering + 1;
  }
}

// The data padded with zeros to whole sectors, as the patcher leaves a file's run.
std::vector<unsigned char> paddedRun(const std::vector<unsigned char>& data, std::size_t sectors) {
  std::vector<unsigned char> run = data;
  run.resize(sectors * SECTOR, 0);
  return run;
}

bool keptFile(const CaseShape& shape, std::uint32_t k) { return k % shape.keepEvery == shape.keepEvery - 1; }

std::uint32_t oldRunSectors(const CaseShape& shape, std::uint32_t k) {
  return keptFile(shape, k) && shape.keptRunSectors != 0 ? shape.keptRunSectors : shape.runSectors;
}

// The runs one after another, the room they leave shared out evenly between them as gaps.
void layOutEntries(CaseState* state) {
  const CaseShape& shape = *state->shape;
  std::uint64_t dataSectors = shape.imageBytes / SECTOR - DATA_BASE, runs = 0;
  for (std::uint32_t k = 0; k < shape.fileCount; ++k) runs += oldRunSectors(shape, k);
  if (runs + shape.poolSectors > dataSectors) fail("the image is too small for the case", shape.name);
  auto gap = static_cast<std::uint32_t>((dataSectors - shape.poolSectors - runs) / shape.fileCount);
  std::uint32_t sector = 0;
  for (std::uint32_t k = 0; k < shape.fileCount; ++k) {
    std::uint32_t sectors = oldRunSectors(shape, k);
    state->before.push_back(
        {FIRST_FILE_ID + k, k & 0xFF, sectors - 1, sector, static_cast<std::uint32_t>(sectors * SECTOR - 1 - k % 512)});
    sector += sectors + gap;
  }
  state->before.push_back({POOL_ID, 0, shape.poolSectors - 1, sector, 0});
  state->after = state->before;
}

// Bytes that are no file's: random words, so that nothing reads them as a hole or compresses them.
void writeFiller(CaseState* state, std::uint64_t from, std::uint64_t to) {
  constexpr std::size_t PIECE = 8 << 20;
  std::vector<unsigned char> piece;
  for (std::uint64_t at = from; at < to; at += piece.size()) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, to - at)));
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      std::uint64_t word = nextRandom(state);
      std::memcpy(&piece[i], &word, std::min<std::size_t>(8, piece.size() - i));
    }
    writeAt(state->image, at, piece);
  }
}

// Of a solid image, writes everything that no file's run covers: the filler before the file data
// and between the runs, the pool's zeros (which the patcher takes as free) and the filler after it.
void fillOutsideRuns(CaseState* state) {
  std::uint64_t at = 0;
  for (const Entry& e : state->before) {
    std::uint64_t start = runOffset(e.sector), end = start + (std::uint64_t{e.blocks} + 1) * SECTOR;
    writeFiller(state, at, start);
    if (e.id == POOL_ID) writeAt(state->image, start, std::vector<unsigned char>(end - start, 0));
    at = end;
  }
  writeFiller(state, at, state->shape->imageBytes);
}

// The entry of a rewritten file, as the patcher leaves it (flag 0, entry size = data length).
void rewriteEntry(Entry* entry, std::uint32_t sector, std::size_t length) {
  entry->sector = sector;
  entry->blocks = static_cast<std::uint32_t>(length / SECTOR);
  entry->size = static_cast<std::uint32_t>(length);
}

// A grown file: its old run is cleared and it takes the front of the pool.
void moveIntoPool(CaseState* state, std::uint32_t k, const std::vector<unsigned char>& oldRun,
                  const std::vector<unsigned char>& data) {
  Entry& pool = state->after.back();
  auto sectors = static_cast<std::uint32_t>(data.size() / SECTOR + 1);
  addDifferences(state, runOffset(state->before[k].sector), oldRun, std::vector<unsigned char>(oldRun.size(), 0));
  addDifferences(state, runOffset(pool.sector), std::vector<unsigned char>(sectors * SECTOR, 0),
                 paddedRun(data, sectors));
  rewriteEntry(&state->after[k], pool.sector, data.size());
  pool.sector += sectors;
  pool.blocks -= sectors;
  pool.size = 0;
}

bool readOldRun(void* context, std::uint64_t from, unsigned char* out, std::size_t count) {
  const auto* run = static_cast<const std::vector<unsigned char>*>(context);
  std::memcpy(out, run->data() + from, count);
  return true;
}

void patchFile(CaseState* state, std::uint32_t k, std::uint32_t ordinal, const std::vector<unsigned char>& oldRun) {
  const CaseShape& shape = *state->shape;
  bool grows = ordinal % shape.growEvery == shape.growEvery - 1;
  std::uint32_t length =
      grows ? randomIn(state, shape.growMin, shape.growMax) : randomIn(state, shape.inPlaceMin, shape.inPlaceMax);
  std::vector<unsigned char> data = randomBytes(state, length, grows ? std::vector<unsigned char>{} : oldRun);
  if (grows) {
    moveIntoPool(state, k, oldRun, data);
  } else {
    addDifferences(state, runOffset(state->before[k].sector), oldRun, paddedRun(data, shape.runSectors));
    rewriteEntry(&state->after[k], state->before[k].sector, length);
  }
  // As vt2tool make --source gives it: the file as the patch finds it and as the item leaves it, so
  // that the timed runs read and judge every patched file's old run as a player's run does.
  const Entry& before = state->before[k];
  ItemIdentity identity{HAS_SOURCE | HAS_RESULT, {}, dataFileDigest(data.data(), length, length), {}};
  runFileDigest(IDENTITY_XXH3_128, {before.size, static_cast<std::uint16_t>(before.blocks), 0}, readOldRun,
                const_cast<std::vector<unsigned char>*>(&oldRun), &identity.source);
  state->patch.items.push_back({before.id, 0, 0, length, 0, std::move(data), identity});
}

void fillAndPatchFiles(CaseState* state) {
  const CaseShape& shape = *state->shape;
  std::uint32_t ordinal = 0;
  for (std::uint32_t k = 0; k < shape.fileCount; ++k) {
    std::vector<unsigned char> oldRun = randomBytes(state, std::size_t{oldRunSectors(shape, k)} * SECTOR, {});
    writeAt(state->image, runOffset(state->before[k].sector), oldRun);
    if (!keptFile(shape, k)) patchFile(state, k, ordinal++, oldRun);
  }
}

void createImage(CaseState* state, const std::string& path) {
  state->image = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (state->image < 0 || ftruncate(state->image, static_cast<off_t>(state->shape->imageBytes)) != 0)
    fail("cannot create", path);
}

void makeCase(const CaseShape& shape, const std::string& dir) {
  CaseState state;
  state.shape = &shape;
  createImage(&state, dir + "/image.iso");
  layOutEntries(&state);
  if (shape.solid) fillOutsideRuns(&state);
  fillAndPatchFiles(&state);
  std::vector<unsigned char> tableBefore = encodeTable(state.before);
  writeAt(state.image, std::uint64_t{ROOT_SECTOR} * SECTOR, tableBefore);
  addDifferences(&state, std::uint64_t{ROOT_SECTOR} * SECTOR, tableBefore, encodeTable(state.after));
  // Set down now, so the timed runs do not pay for the case's own writes.
  if (fsync(state.image) != 0 || close(state.image) != 0) fail("cannot sync", dir + "/image.iso");
  state.patch.author = "vt2 run case";
  state.patch.otherInfo = shape.name;
  writeWholeFile(dir + "/patch.vt2p", buildPatch(state.patch));
  // The same items as two patches, the first half and the rest, for a stack of both in one run
  // (their files are apart, so either may go first: they keep the order given).
  PatchSource first = state.patch, second = state.patch;
  const auto half = static_cast<std::ptrdiff_t>(state.patch.items.size() / 2);
  first.items.erase(first.items.begin() + half, first.items.end());
  second.items.erase(second.items.begin(), second.items.begin() + half);
  writeWholeFile(dir + "/first.vt2p", buildPatch(first));
  writeWholeFile(dir + "/second.vt2p", buildPatch(second));
  writeWholeFile(dir + "/changes.bin", encodeChangeList(state.changes));
  std::printf("changed_bytes=%llu\n", static_cast<unsigned long long>(state.changedBytes));
}

// Whether the image (the case's own, or another) holds the new bytes of every change; prints the
// ranges that do not.
int verifyCase(const std::string& dir, const std::string& imagePath) {
  std::vector<ChangeRange> changes;
  if (!readChangeList(dir + "/changes.bin", &changes)) fail("cannot read", dir + "/changes.bin");
  int image = open(imagePath.c_str(), O_RDONLY);
  if (image < 0) fail("cannot open", imagePath);
  std::size_t wrong = 0;
  for (const ChangeRange& range : changes) {
    std::vector<unsigned char> now(range.bytes.size());
    if (pread(image, now.data(), now.size(), static_cast<off_t>(range.offset)) != static_cast<ssize_t>(now.size()) ||
        now != range.bytes)
      ++wrong;
  }
  close(image);
  std::printf("ranges=%zu wrong=%zu\n", changes.size(), wrong);
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc >= 3 ? argv[1] : "";
  if (what == "verify" && argc <= 4)
    return verifyCase(argv[2], argc == 4 ? argv[3] : std::string(argv[2]) + "/image.iso");
  for (const CaseShape* shape : SHAPES)
    if (argc == 3 && what == shape->name) {
      makeCase(*shape, argv[2]);
      return 0;
    }
  std::fprintf(stderr, "usage: vt2_make_run_case large|many|dvd DIR, or verify DIR [IMAGE]\n");
  return 2;
}
