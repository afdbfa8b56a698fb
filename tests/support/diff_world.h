// What the tests of patches made from two images share, in process and end to end: a small world
// of files (a root table, one internal archive inside its run, a pool) laid out as an image, changed
// file by file, and the files of two images compared as the game reads them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/sparse_image.h"
#include "support/temp_files.h"

inline constexpr std::uint32_t ARCHIVE_ID = 0x2000;

struct World {
  std::vector<TestEntry> root = {
      {0x1000, 1, 0, 16, 11}, {0x1001, 1, 2, 17, 3000}, {ARCHIVE_ID, 2, 7, 32, 16384},  {0x3000, 3, 0, 64, 5},
      {0x3001, 3, 0, 65, 6},  {0x3002, 3, 3, 70, 8000}, {TEST_POOL_ID, 0, 99, 1024, 0},
  };
  // The archive's table lies at its first sector; 0x2001 lies inside the archive's run.
  std::vector<TestEntry> archive = {{0x2001, 0x10, 0, 33, 5}, {0x2002, 0x20, 0, 41, 7}, {0x2003, 0x30, 0, 42, 9}};
  std::vector<std::pair<std::uint32_t, std::vector<unsigned char>>> writes;  // relative sector, bytes
  std::uint64_t imageBytes = TEST_IMAGE_BYTES;

  TestEntry* entry(std::uint32_t id) {
    for (auto* table : {&root, &archive})
      for (TestEntry& e : *table)
        if (e.id == id) return &e;
    return nullptr;
  }
  // The file `id` gets `length` new bytes, at `sector` (0: where it lies), and the sectors for them.
  void rewrite(std::uint32_t id, std::size_t length, unsigned char seed, std::uint32_t sector = 0) {
    TestEntry* e = entry(id);
    if (sector) e->sector = sector;
    e->size = static_cast<std::uint32_t>(length);
    e->blocks = static_cast<std::uint16_t>((e->blocks & 0x4000) | (length == 0 ? 0 : (length - 1) / TEST_SECTOR));
    writes.push_back({e->sector, patternBytes(length, seed)});
  }
  void remove(std::uint32_t id) {
    for (auto* table : {&root, &archive}) std::erase_if(*table, [id](const TestEntry& e) { return e.id == id; });
  }
};

// The image of `world` laid out as `name` in `dir`; gives its path.
std::string lay(const TempDir& dir, const std::string& name, const World& world);

// A file as the game takes it: its size value, that many bytes from its first sector, its flag and aux.
struct GameFile {
  std::uint32_t size;
  bool flag;
  std::uint16_t aux;
  std::vector<unsigned char> bytes;
  bool operator==(const GameFile&) const = default;
};

std::map<std::string, GameFile> gameFiles(const std::string& image);
// The files that differ between two images' views, by name: empty when they hold the same files.
std::vector<std::string> differingFiles(const std::string& a, const std::string& b);
