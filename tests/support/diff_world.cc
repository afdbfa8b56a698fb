// The world of the diff tests: laid out as an image, and its files read back as the game reads them.
#include "support/diff_world.h"

namespace {

std::uint32_t archiveTableSector(const World& world) {
  for (const TestEntry& e : world.root)
    if (e.id == ARCHIVE_ID) return TEST_DATA_BASE + e.sector;
  return TEST_DATA_BASE + 32;
}

}  // namespace

std::string lay(const TempDir& dir, const std::string& name, const World& world) {
  std::string path = dir.path(name);
  createSparseImage(path, world.imageBytes);
  fillSeededRuns(path, world.root);
  fillSeededRuns(path, world.archive);
  for (const auto& [sector, bytes] : world.writes) writeBytesAt(path, relativeByte(sector), bytes);
  writeTestTable(path, TEST_ROOT_SECTOR, world.root);
  writeTestTable(path, archiveTableSector(world), world.archive);
  return path;
}

std::map<std::string, GameFile> gameFiles(const std::string& image) {
  std::map<std::string, GameFile> files;
  // An archive's own bytes are its table and its files, which are compared one by one.
  auto add = [&](const std::string& prefix, const TestEntry& e) {
    files[prefix + std::to_string(e.id)] = {
        e.size, (e.blocks & 0x4000) != 0, e.aux,
        e.id == ARCHIVE_ID ? std::vector<unsigned char>{} : readBytesAt(image, relativeByte(e.sector), e.size)};
  };
  for (const TestEntry& e : readTestTable(image, TEST_ROOT_SECTOR)) {
    if (e.id == TEST_POOL_ID) continue;
    add("", e);
    if (e.id == ARCHIVE_ID)
      for (const TestEntry& a : readTestTable(image, TEST_DATA_BASE + e.sector)) add("archive/", a);
  }
  return files;
}

std::vector<std::string> differingFiles(const std::string& a, const std::string& b) {
  std::map<std::string, GameFile> left = gameFiles(a), right = gameFiles(b);
  std::vector<std::string> names;
  for (const auto& [name, file] : left)
    if (!right.count(name) || !(right.at(name) == file)) names.push_back(name);
  for (const auto& [name, file] : right)
    if (!left.count(name)) names.push_back(name);
  return names;
}
