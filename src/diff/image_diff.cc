// The comparison of two images: tables, one sweep of each image, and the items.
#include "diff/image_diff.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

std::uint64_t sectorByte(std::uint64_t absoluteSector) { return absoluteSector * SECTOR_SIZE; }
std::uint64_t runStart(const FileEntry& e) { return sectorByte(std::uint64_t{e.sector} + DATA_BASE_SECTOR); }
std::uint64_t runBytes(const FileEntry& e) { return std::uint64_t{entrySectors(e)} * SECTOR_SIZE; }
std::uint64_t runEnd(const FileEntry& e) { return runStart(e) + runBytes(e); }

std::string fileName(std::uint32_t archiveId, std::uint32_t id) {
  return "the file " + idText(id) + (archiveId ? " of archive " + idText(archiveId) : std::string());
}

bool readAt(const ImageTables& image, std::uint64_t offset, void* out, std::size_t count, bool* ioFailure) {
  if (readFileAt(image.file, offset, out, count)) return true;
  *ioFailure = true;
  return false;
}

// Reads the table at an absolute sector, which must lie whole inside the image; `limit` bounds its end.
bool readTable(const ImageTables& image, std::uint64_t absoluteSector, std::uint64_t limit, ImageTable* table,
               bool* ioFailure) {
  unsigned char countBytes[4];
  std::uint64_t at = sectorByte(absoluteSector);
  if (at + 4 > limit || !readAt(image, at, countBytes, 4, ioFailure)) return false;
  std::uint64_t count = readU32(countBytes);
  if (at + 4 + count * FILE_ENTRY_SIZE > limit) return false;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count * FILE_ENTRY_SIZE));
  if (!bytes.empty() && !readAt(image, at + 4, bytes.data(), bytes.size(), ioFailure)) return false;
  table->absoluteSector = absoluteSector;
  table->entries.resize(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < table->entries.size(); ++k)
    decodeFileEntry(&bytes[k * FILE_ENTRY_SIZE], &table->entries[k]);
  return true;
}

// Whether a root-table file's first sector holds a table, as readImageTables describes.
bool readArchive(const ImageTables& image, const FileEntry& entry, ImageTable* table, bool* ioFailure) {
  unsigned char countBytes[4];
  if (!readAt(image, runStart(entry), countBytes, 4, ioFailure)) return false;
  std::uint64_t count = readU32(countBytes);
  if (count == 0 || 4 + count * FILE_ENTRY_SIZE > runBytes(entry)) return false;
  if (!readTable(image, std::uint64_t{entry.sector} + DATA_BASE_SECTOR, runEnd(entry), table, ioFailure)) return false;
  for (const FileEntry& e : table->entries)
    if ((e.blocks & 0x8000) || runEnd(e) > image.size) return false;
  table->archiveId = entry.id;
  return true;
}

}  // namespace

std::string idText(std::uint32_t id) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
  return text;
}

bool readImageTables(ImageTables* image, std::string* error, bool* ioFailure) {
  *ioFailure = false;
  std::int64_t end = seekFileEnd64(image->file) ? tellFile64(image->file) : -1;
  if (end < 0) {
    *ioFailure = true;
    *error = "Unable to read " + image->path;
    return false;
  }
  image->size = static_cast<std::uint64_t>(end);
  image->tables.assign(1, ImageTable{});
  ImageTable& root = image->tables[0];
  if (image->size < sectorByte(ROOT_TABLE_SECTOR) + 4) {
    *error = image->path + " is not a disc image of the game: it ends before its root table at sector " +
             std::to_string(ROOT_TABLE_SECTOR);
    return false;
  }
  bool read = readTable(*image, ROOT_TABLE_SECTOR, image->size, &root, ioFailure);
  if (*ioFailure) {
    *error = "Unable to read the root table of " + image->path;
    return false;
  }
  if (!read) {
    *error = image->path + " is cut short: its root table runs past its end";
    return false;
  }
  if (root.entries.empty()) {
    *error = image->path + " is not a disc image of the game: it has no root table at sector " +
             std::to_string(ROOT_TABLE_SECTOR);
    return false;
  }
  for (const FileEntry& e : root.entries) {
    if (runEnd(e) > image->size) {
      *error = image->path + " is cut short, or not a disc image of the game: its root table puts the file " +
               idText(e.id) + " at sector " + std::to_string(e.sector) + ", past the image's end";
      return false;
    }
  }
  std::vector<std::uint32_t> seen;
  for (const FileEntry& e : root.entries) {
    // The patcher reaches an archive by the first entry of its id: a later one is no archive of its own.
    if (e.id == POOL_FILE_ID || std::find(seen.begin(), seen.end(), e.id) != seen.end()) continue;
    seen.push_back(e.id);
    ImageTable archive;
    if (readArchive(*image, e, &archive, ioFailure)) image->tables.push_back(std::move(archive));
    if (*ioFailure) {
      *error = "Unable to read the file " + idText(e.id) + " of " + image->path;
      return false;
    }
  }
  return true;
}

namespace {

// A stretch of an image that a sweep digests, and what it keeps of it.
struct Slot {
  std::uint64_t start = 0, length = 0;
  bool keep = false;  // hold the bytes when they differ from `against` (or always, when !headSame)
  bool headSame = true;
  FileDigest against;
  FileDigest digest;
  // The bytes of the last sector: only there can an item's data end before the stretch does.
  std::vector<unsigned char> tail;
  std::uint64_t dataLength = 0;  // of the item's data, once digested
  bool tooLong = false;          // too long to hold as an item's data
  bool leftOut = false;          // differs, but not counted: the patch would be too large to load anyway
};

FileDigest finish(XXH3_state_t* state) {
  XXH128_hash_t hash = XXH3_128bits_digest(state);
  return {hash.low64, hash.high64};
}

bool wantsBytes(const Slot& slot) { return slot.keep && (!slot.headSame || !(slot.digest == slot.against)); }

// The largest stretch an item's data may come from: its data stay below PATCH_DATA_LIMIT once the
// zeros at the end of its last sector are left out.
constexpr std::uint64_t HOLD_LIMIT = std::uint64_t{PATCH_DATA_LIMIT} + SECTOR_SIZE;

struct Active {
  std::size_t slot;
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state{nullptr, XXH3_freeState};
};

// An item's data: the bytes the game reads, less the zeros at the end of its last sector, which the
// patcher writes anyway.
std::uint64_t dataLengthOf(const Slot& slot) {
  std::uint64_t fewest = slot.length == 0 ? 0 : (slot.length - 1) / SECTOR_SIZE * SECTOR_SIZE;
  std::size_t last = slot.tail.size();
  while (last > 0 && slot.tail[last - 1] == 0) --last;
  return fewest + last;
}

// Keeps what of [from, to) lies in the slot's last sector.
void keepTail(Slot* slot, const unsigned char* bytes, std::uint64_t from, std::uint64_t to) {
  std::uint64_t tailStart = slot->start + (slot->length - 1) / SECTOR_SIZE * SECTOR_SIZE;
  if (to <= tailStart) return;
  std::uint64_t skip = from < tailStart ? tailStart - from : 0;
  slot->tail.insert(slot->tail.end(), bytes + skip, bytes + (to - from));
}

// A slot digested whole: whether its bytes go into the patch, and how many.
void finishSlot(Slot* slot, XXH3_state_t* state, std::uint64_t* budget) {
  slot->digest = finish(state);
  if (wantsBytes(*slot)) {
    slot->tooLong = slot->length > HOLD_LIMIT;
    // Past the budget the data are not counted: the patch could not be loaded anyway.
    slot->leftOut = !slot->tooLong && slot->length > *budget;
    if (!slot->tooLong && !slot->leftOut) *budget -= slot->length;
    slot->dataLength = dataLengthOf(*slot);
  }
  std::vector<unsigned char>().swap(slot->tail);
}

// The pieces a sweep reads, lowest first, of readAheadPieceBytes() at most and only where a stretch
// lies. `order`: the slots of some length, by their start.
std::vector<ReadPiece> planPieces(const std::vector<Slot>& slots, const std::vector<std::size_t>& order) {
  std::vector<ReadPiece> pieces;
  const std::uint64_t pieceBytes = readAheadPieceBytes();
  std::size_t next = 0;
  std::uint64_t cursor = 0, reach = 0;  // reach: the end of the furthest stretch begun
  while (next < order.size() || cursor < reach) {
    if (cursor >= reach) cursor = std::max(cursor, slots[order[next]].start);
    std::uint64_t end = cursor + pieceBytes;
    for (; next < order.size() && slots[order[next]].start < end; ++next)
      reach = std::max(reach, slots[order[next]].start + slots[order[next]].length);
    end = std::min(end, reach);
    pieces.push_back({cursor, end});
    cursor = end;
  }
  return pieces;
}

// A sweep as its pieces pass: the slots begun and not yet digested whole.
struct Sweep {
  std::vector<Slot>* slots;
  const std::vector<std::size_t>& order;
  const std::vector<ReadPiece>& pieces;
  std::uint64_t budget;
  std::vector<Active> active;
  std::size_t next = 0;
};

// Digests one piece into every slot it holds bytes of.
bool digestPiece(void* context, std::size_t i, const unsigned char* piece) {
  Sweep* s = static_cast<Sweep*>(context);
  std::vector<Slot>& slots = *s->slots;
  const std::uint64_t cursor = s->pieces[i].from, end = s->pieces[i].to;
  for (; s->next < s->order.size() && slots[s->order[s->next]].start < end; ++s->next) {
    Active a{s->order[s->next]};
    a.state.reset(XXH3_createState());
    if (!a.state) throw std::bad_alloc();
    XXH3_128bits_reset(a.state.get());
    s->active.push_back(std::move(a));
  }
  for (std::size_t k = 0; k < s->active.size();) {
    Slot& slot = slots[s->active[k].slot];
    std::uint64_t from = std::max(slot.start, cursor), to = std::min(slot.start + slot.length, end);
    const unsigned char* bytes = piece + (from - cursor);
    XXH3_128bits_update(s->active[k].state.get(), bytes, static_cast<std::size_t>(to - from));
    if (slot.keep) keepTail(&slot, bytes, from, to);
    if (to < slot.start + slot.length) {
      ++k;
      continue;
    }
    finishSlot(&slot, s->active[k].state.get(), &s->budget);
    s->active[k] = std::move(s->active.back());
    s->active.pop_back();
  }
  return true;
}

// Reads the image once, from its lowest stretch to its highest, in the pieces of planPieces, and
// digests every slot as its bytes pass; the platform reads ahead while the pieces before are
// digested. False when a read fails.
bool sweepImage(const ImageTables& image, std::vector<Slot>* slots, std::string* failure,
                std::uint64_t budget = UINT64_MAX) {
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < slots->size(); ++k) {
    Slot& slot = (*slots)[k];
    if (slot.length > 0) {
      order.push_back(k);
      continue;
    }
    XXH128_hash_t empty = XXH3_128bits(nullptr, 0);
    slot.digest = {empty.low64, empty.high64};
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return (*slots)[a].start < (*slots)[b].start; });
  const std::vector<ReadPiece> pieces = planPieces(*slots, order);
  Sweep sweep{slots, order, pieces, budget, {}, 0};
  std::size_t failedAt = 0;
  if (readPiecesAhead(image.file, pieces.data(), pieces.size(), digestPiece, &sweep, &failedAt)) return true;
  // The digests never refuse a piece: what failed is a read.
  *failure = "Unable to read " + image.path + " at byte " +
             std::to_string(failedAt < pieces.size() ? pieces[failedAt].from : image.size);
  return false;
}

struct Place {
  std::uint32_t sector;
  std::uint16_t blocks, aux;
  std::uint32_t size;
  bool operator==(const Place&) const = default;
  bool operator<(const Place& o) const {
    return std::tie(sector, blocks, aux, size) < std::tie(o.sector, o.blocks, o.aux, o.size);
  }
};
Place placeOf(const FileEntry& e) { return {e.sector, e.blocks, e.aux, e.size}; }

// One file of a table present in both images, by its id.
struct FilePair {
  std::uint32_t archiveId, id;
  FileEntry original, modified;
  std::size_t originalSlot = 0, modifiedSlot = 0;
  bool changed = false;
  std::int64_t linkTo = -1;  // index in the table's pairs of the entry it links to
  bool linkFirst = false;    // the link takes the target's place as the original holds it, before any item
  bool target = false;       // some entry links to it, or might
};

struct TablePair {
  std::uint32_t archiveId;
  std::vector<FilePair> files;                                    // in the modified table's order
  std::vector<std::size_t> duplicateOriginal, duplicateModified;  // slots of entries of repeated ids
  std::vector<std::pair<std::size_t, std::size_t>> duplicateSlots;
};

// What the game reads of a file: its size value of bytes from its first sector, inside the image.
Slot contentSlot(const ImageTables& image, const FileEntry& e) {
  Slot slot;
  slot.start = runStart(e);
  slot.length = std::min<std::uint64_t>(e.size, image.size - slot.start);
  return slot;
}

bool headsMatch(const FileEntry& a, const FileEntry& b) {
  return a.size == b.size && (a.blocks & ENTRY_FLAG) == (b.blocks & ENTRY_FLAG);
}

const ImageTable* tableOf(const ImageTables& image, std::uint32_t archiveId) {
  for (const ImageTable& t : image.tables)
    if (t.archiveId == archiveId) return &t;
  return nullptr;
}

std::map<std::uint32_t, std::vector<std::size_t>> indexById(const ImageTable& table) {
  std::map<std::uint32_t, std::vector<std::size_t>> byId;
  for (std::size_t k = 0; k < table.entries.size(); ++k) {
    std::uint32_t id = table.entries[k].id;
    if (table.archiveId == 0 && id == POOL_FILE_ID) continue;  // the pool is not a file
    byId[id].push_back(k);
  }
  return byId;
}

struct Work {
  const ImageTables& original;
  const ImageTables& modified;
  ImageDiff* diff;
  std::vector<Slot> originalSlots, modifiedSlots;
  std::vector<TablePair> tables;
  // Uncovered stretches of archives' runs: (archive id, original slot, modified slot).
  std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> archiveGaps;
  void refuse(const std::string& line) { diff->refusals.push_back(line); }
};

bool isArchive(const ImageTables& image, std::uint32_t id) { return id != 0 && tableOf(image, id) != nullptr; }

// Files only in one image, repeated ids, and the pairs to compare.
void matchTable(Work* w, const ImageTable& original, const ImageTable& modified) {
  TablePair pair{original.archiveId, {}, {}, {}, {}};
  auto originalIds = indexById(original), modifiedIds = indexById(modified);
  const std::string where =
      original.archiveId ? "the table of archive " + idText(original.archiveId) : "the root table";
  for (const auto& [id, list] : originalIds)
    if (!modifiedIds.count(id) && !(original.archiveId == 0 && isArchive(w->original, id)))
      w->refuse(fileName(original.archiveId, id) +
                " is only in the original image: a patch cannot remove a file, so the modified image must keep "
                "its entry, as it was or linked to another file");
  for (const FileEntry& e : modified.entries) {
    auto mine = modifiedIds.find(e.id);
    if (mine == modifiedIds.end() || mine->second.front() != static_cast<std::size_t>(&e - modified.entries.data()))
      continue;
    auto theirs = originalIds.find(e.id);
    if (theirs == originalIds.end()) {
      if (!(original.archiveId == 0 && isArchive(w->modified, e.id)))
        w->refuse(fileName(original.archiveId, e.id) +
                  " is only in the modified image: a patch cannot add a file, so it must take the id of a file "
                  "that the original has in the same table (one that the game no longer reads)");
      continue;
    }
    const bool archive = original.archiveId == 0 && (isArchive(w->original, e.id) || isArchive(w->modified, e.id));
    if (theirs->second.size() > 1 || mine->second.size() > 1) {
      // A patch reaches only the first entry of an id: such files may not change at all, nor an
      // archive's entries. The archive's own bytes are its table and its files, compared as any
      // archive's, and so are those of an entry that shares its place.
      bool same = theirs->second.size() == mine->second.size();
      const Place first = placeOf(original.entries[theirs->second.front()]);
      for (std::size_t k = 0; same && k < mine->second.size(); ++k) {
        const FileEntry& a = original.entries[theirs->second[k]];
        const FileEntry& b = modified.entries[mine->second[k]];
        same = placeOf(a) == placeOf(b);
        if (archive && placeOf(a) == first) continue;
        w->originalSlots.push_back(contentSlot(w->original, a));
        w->modifiedSlots.push_back(contentSlot(w->modified, b));
        pair.duplicateSlots.push_back({w->originalSlots.size() - 1, w->modifiedSlots.size() - 1});
      }
      if (!same)
        w->refuse(fileName(original.archiveId, e.id) + " is listed more than once in " + where +
                  " and its entries change: a patch reaches only the first");
      continue;
    }
    if (archive) continue;
    FilePair file{original.archiveId, e.id, original.entries[theirs->second.front()], e};
    w->originalSlots.push_back(contentSlot(w->original, file.original));
    file.originalSlot = w->originalSlots.size() - 1;
    Slot slot = contentSlot(w->modified, e);
    slot.keep = true;
    slot.headSame = headsMatch(file.original, e);
    w->modifiedSlots.push_back(slot);
    file.modifiedSlot = w->modifiedSlots.size() - 1;
    pair.files.push_back(file);
  }
  w->tables.push_back(std::move(pair));
}

// Byte stretches [from, to).
using Stretches = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Every file's run in both images, merged.
Stretches coveredRuns(const Work& w) {
  Stretches all;
  for (const ImageTables* image : {&w.original, &w.modified})
    for (const ImageTable& t : image->tables)
      for (const FileEntry& e : t.entries)
        if (t.archiveId != 0 || !isArchive(*image, e.id)) all.push_back({runStart(e), runEnd(e)});
  std::sort(all.begin(), all.end());
  Stretches merged;
  for (const auto& s : all) {
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

void addArchiveGap(Work* w, std::uint32_t id, std::uint64_t from, std::uint64_t to) {
  Slot slot;
  slot.start = from;
  slot.length = to - from;
  w->originalSlots.push_back(slot);
  w->modifiedSlots.push_back(slot);
  w->archiveGaps.push_back({id, w->originalSlots.size() - 1, w->modifiedSlots.size() - 1});
}

// An archive's own entry and its run beside its table and its files: what a patch cannot change.
void matchArchive(Work* w, const ImageTable& original, const Stretches& covered) {
  std::uint32_t id = original.archiveId;
  const ImageTable& root = w->modified.tables[0];
  auto entryIn = [id](const ImageTable& t) -> const FileEntry* {
    for (const FileEntry& e : t.entries)
      if (e.id == id) return &e;
    return nullptr;
  };
  const FileEntry* before = entryIn(w->original.tables[0]);
  const FileEntry* after = entryIn(root);
  const ImageTable* modified = tableOf(w->modified, id);
  if (!after) {
    w->refuse("The internal archive " + idText(id) +
              " is missing from the modified image: a patch cannot remove an archive, so the modified image must "
              "keep its entry and its table");
    return;
  }
  if (after->sector != before->sector) {
    w->refuse("The table of the internal archive " + idText(id) + " lies at sector " + std::to_string(after->sector) +
              " in the modified image, not at sector " + std::to_string(before->sector) +
              " as in the original: a patch cannot move an archive");
    return;
  }
  if (!modified) {
    w->refuse("The internal archive " + idText(id) + " has no table at its first sector in the modified image");
    return;
  }
  if (!(placeOf(*after) == placeOf(*before)))
    w->refuse("The entry of the internal archive " + idText(id) +
              " changes (its size, blocks or aux): a patch cannot change an archive's own entry");
  matchTable(w, original, *modified);
  // What lies in the archive's run outside its table and every file must stay as it is.
  std::uint64_t tableEnd = runStart(*before) + 4 +
                           std::max(original.entries.size(), modified->entries.size()) * std::uint64_t{FILE_ENTRY_SIZE};
  std::uint64_t from = tableEnd, end = runEnd(*before);
  for (const auto& c : covered) {
    if (c.second <= from) continue;
    if (c.first >= end) break;
    if (c.first > from) addArchiveGap(w, id, from, c.first);
    from = std::max(from, c.second);
  }
  if (from < end) addArchiveGap(w, id, from, end);
}

void matchTables(Work* w) {
  matchTable(w, w->original.tables[0], w->modified.tables[0]);
  Stretches covered = coveredRuns(*w);
  for (std::size_t k = 1; k < w->original.tables.size(); ++k) matchArchive(w, w->original.tables[k], covered);
  for (std::size_t k = 1; k < w->modified.tables.size(); ++k)
    if (!tableOf(w->original, w->modified.tables[k].archiveId))
      w->refuse("The file " + idText(w->modified.tables[k].archiveId) +
                " is an internal archive in the modified image but not in the original: a patch cannot make one");
}

// The entry a group of entries sharing one place in the modified image takes its place from: one that
// kept its place, else one that kept its aux, else the first.
std::size_t pickTarget(const TablePair& table, const std::vector<std::size_t>& group) {
  for (std::size_t k : group)
    if (placeOf(table.files[k].original) == placeOf(table.files[k].modified)) return k;
  for (std::size_t k : group)
    if (table.files[k].original.aux == table.files[k].modified.aux) return k;
  return group.front();
}

// The file whose place in the original a group of entries holds in the modified image, when it
// left that place and the group holds what it held there (its bytes kept, as a link before the
// file's own item keeps them: a file whose run is shared moves when it is rewritten); else none.
std::int64_t placeLeft(const Work& w, const TablePair& table, const Place& place,
                       const std::vector<std::size_t>& group) {
  for (std::size_t k = 0; k < table.files.size(); ++k) {
    const FilePair& t = table.files[k];
    if (!(placeOf(t.original) == place) || placeOf(t.modified) == place) continue;
    const FileDigest& held = w.originalSlots[t.originalSlot].digest;
    for (std::size_t g : group)
      if (!(w.modifiedSlots[table.files[g].modifiedSlot].digest == held)) return -1;
    return static_cast<std::int64_t>(k);
  }
  return -1;
}

// Entries that take another entry's whole place in the modified image where they did not before:
// its place as the modified image holds it, or as the original did, where that file left it.
void findLinks(const Work& w, TablePair* table) {
  std::map<Place, std::vector<std::size_t>> groups;
  for (std::size_t k = 0; k < table->files.size(); ++k) groups[placeOf(table->files[k].modified)].push_back(k);
  for (const auto& [place, group] : groups) {
    std::int64_t left = placeLeft(w, *table, place, group);
    if (left >= 0) {
      for (std::size_t k : group) {
        FilePair& f = table->files[k];
        if (placeOf(f.original) == place && !f.changed) continue;  // shared already, and kept as it is
        f.linkTo = left;
        f.linkFirst = true;
        table->files[static_cast<std::size_t>(left)].target = true;
      }
      continue;
    }
    if (group.size() < 2) continue;
    std::size_t target = pickTarget(*table, group);
    FilePair& t = table->files[target];
    for (std::size_t k : group) {
      if (k == target) continue;
      FilePair& f = table->files[k];
      // Shared already, and the target is not rewritten: it keeps the place as it is.
      if (placeOf(f.original) == placeOf(t.original) && !t.changed) continue;
      f.linkTo = static_cast<std::int64_t>(target);
      t.target = true;
    }
  }
}

// A link to a place as it was must come before a link that takes that file elsewhere: each one's
// distance from the end of its chain of such links, which ends at a file that takes no such link.
// Files whose links would go round (two that swap their places) cannot be linked so: they are given
// their data instead.
std::vector<std::size_t> chainDistances(TablePair* table) {
  const std::size_t none = SIZE_MAX;
  std::vector<std::size_t> distance(table->files.size(), none);
  for (std::size_t k = 0; k < table->files.size(); ++k) {
    std::vector<std::size_t> chain;
    std::size_t at = k;
    while (distance[at] == none && table->files[at].linkFirst &&
           std::find(chain.begin(), chain.end(), at) == chain.end()) {
      chain.push_back(at);
      at = static_cast<std::size_t>(table->files[at].linkTo);
    }
    auto round = std::find(chain.begin(), chain.end(), at);  // where the chain goes round, if it does
    for (auto it = round; it != chain.end(); ++it) {
      table->files[*it].linkTo = -1;
      table->files[*it].linkFirst = false;
    }
    std::size_t d = round != chain.end() || distance[at] == none ? 0 : distance[at];
    for (auto it = std::make_reverse_iterator(round); it != chain.rend(); ++it) distance[*it] = ++d;
  }
  return distance;
}

void compareFiles(Work* w) {
  for (TablePair& table : w->tables) {
    for (FilePair& f : table.files) {
      const Slot& slot = w->modifiedSlots[f.modifiedSlot];
      f.changed = !slot.headSame || !(slot.digest == w->originalSlots[f.originalSlot].digest);
    }
    for (const auto& [a, b] : table.duplicateSlots)
      if (!(w->originalSlots[a].digest == w->modifiedSlots[b].digest))
        w->refuse("A file of " +
                  std::string(table.archiveId ? "archive " + idText(table.archiveId) : "the root table") +
                  " whose id is listed more than once changes: a patch reaches only the first entry of an id");
    findLinks(*w, &table);
  }
  for (const auto& [id, a, b] : w->archiveGaps)
    if (!(w->originalSlots[a].digest == w->modifiedSlots[b].digest))
      w->refuse("A change inside the run of the internal archive " + idText(id) + ", at byte " +
                std::to_string(w->originalSlots[a].start) + ", is not one of its files");
}

// What a changed file gives the patch: its item, its data's length (the stretch's, where its data
// are not counted), and where its data lie.
struct Item {
  PatchItemSource item;
  std::uint64_t length = 0;
  ItemDataSource source;
};

Item dataItem(Work* w, const FilePair& f) {
  const Slot& slot = w->modifiedSlots[f.modifiedSlot];
  Item item{{f.id, f.archiveId, 0, f.modified.size, (f.modified.blocks & ENTRY_FLAG) ? 1u : 0u, {}, {}}, 0, {}};
  std::uint64_t held = slot.tooLong || slot.leftOut ? 0 : slot.dataLength;
  item.length = slot.leftOut ? slot.length : held;
  item.source = {slot.start, slot.length, slot.digest};
  w->diff->dataLeftOut = w->diff->dataLeftOut || slot.leftOut;
  if (slot.tooLong || held >= PATCH_DATA_LIMIT)
    w->refuse(fileName(f.archiveId, f.id) + " holds " + std::to_string(slot.length) +
              " bytes, more than an item can (less than " + std::to_string(PATCH_DATA_LIMIT) + ")");
  return item;
}

// Links to places as the original holds them come first, before anything changes them, then links
// to files that stay, then the files that keep within their sectors (they free some for the others),
// then those that grow, then the links to files just written.
void buildItems(Work* w) {
  std::vector<Item> asTheyWere, first, shrinking, growing, last;
  for (TablePair& table : w->tables) {
    const std::vector<std::size_t> distance = chainDistances(&table);
    std::vector<std::size_t> linkedFirst;
    for (std::size_t k = 0; k < table.files.size(); ++k)
      if (table.files[k].linkFirst) linkedFirst.push_back(k);
    std::stable_sort(linkedFirst.begin(), linkedFirst.end(),
                     [&](std::size_t a, std::size_t b) { return distance[a] > distance[b]; });
    for (std::size_t k : linkedFirst) {
      const FilePair& f = table.files[k];
      asTheyWere.push_back(
          {{f.id, f.archiveId, table.files[static_cast<std::size_t>(f.linkTo)].id, 0, 0, {}, {}}, 0, {}});
      ++w->diff->linkedFiles;
    }
    for (FilePair& f : table.files) {
      if (f.linkFirst) continue;
      if (f.linkTo >= 0) {
        const FilePair& t = table.files[static_cast<std::size_t>(f.linkTo)];
        (t.changed ? last : first).push_back({{f.id, f.archiveId, t.id, 0, 0, {}, {}}, 0, {}});
        ++w->diff->linkedFiles;
        continue;
      }
      if (f.original.aux != f.modified.aux)
        w->refuse(fileName(f.archiveId, f.id) + " takes the aux " + std::to_string(f.modified.aux) + " instead of " +
                  std::to_string(f.original.aux) + " without a link to explain it");
      if (!f.changed) continue;
      Item item = dataItem(w, f);
      ++w->diff->changedFiles;
      bool fits = item.length / SECTOR_SIZE <= (f.original.blocks & BLOCKS_MASK);
      (fits ? shrinking : growing).push_back(std::move(item));
    }
  }
  for (auto* part : {&asTheyWere, &first, &shrinking, &growing, &last})
    for (Item& item : *part) {
      w->diff->items.push_back(std::move(item.item));
      w->diff->dataLengths.push_back(item.length);
      w->diff->dataSources.push_back(item.source);
    }
}

}  // namespace

void diffImages(const ImageTables& original, const ImageTables& modified, ImageDiff* diff) {
  Work w{original, modified, diff, {}, {}, {}, {}};
  matchTables(&w);
  if (!sweepImage(original, &w.originalSlots, &diff->readFailure)) return;
  // The modified image's files give items only where they differ from the original's.
  for (TablePair& table : w.tables)
    for (FilePair& f : table.files) {
      Slot& slot = w.modifiedSlots[f.modifiedSlot];
      slot.against = w.originalSlots[f.originalSlot].digest;
      slot.headSame = slot.headSame && w.originalSlots[f.originalSlot].length == slot.length;
    }
  // Each item's data may end up to a sector shorter than its stretch: past this the patch is too large
  // whatever they end as.
  std::uint64_t budget = PATCH_LENGTH_LIMIT + std::uint64_t{SECTOR_SIZE} * w.modifiedSlots.size();
  if (!sweepImage(modified, &w.modifiedSlots, &diff->readFailure, budget)) return;
  compareFiles(&w);
  buildItems(&w);
}

bool readItemData(const ImageTables& modified, ImageDiff* diff, std::vector<unsigned char>* layout) {
  static const unsigned char zeros[SECTOR_SIZE] = {};
  PatchBuffer patch{layout->data(), static_cast<std::int32_t>(layout->size()), nullptr};
  for (std::size_t k = 0; k < diff->dataSources.size(); ++k) {
    PatchItem item = patchItem(patch, static_cast<std::int32_t>(k));
    if (item.linkId != 0) continue;
    const ItemDataSource& source = diff->dataSources[k];
    unsigned char* data = layout->data() + item.dataOffset;
    bool read = readFileAt(modified.file, source.start, data, item.dataLength);
    // The stretch must still hold what was digested: the data, then the zeros left out after them.
    std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state{XXH3_createState(), XXH3_freeState};
    if (!state) throw std::bad_alloc();
    XXH3_128bits_reset(state.get());
    XXH3_128bits_update(state.get(), data, item.dataLength);
    XXH3_128bits_update(state.get(), zeros, static_cast<std::size_t>(source.length - item.dataLength));
    if (!read || !(finish(state.get()) == source.digest)) {
      diff->readFailure = "Unable to read " + modified.path + " at byte " + std::to_string(source.start);
      return false;
    }
  }
  return true;
}
