// Sparse disc images for tests: a file truncated to size, with tables and data written where they
// belong. The fixture lays its bytes out on its own, so it does not share the program's mistakes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint64_t TEST_SECTOR = 2048;
inline constexpr std::uint32_t TEST_ROOT_SECTOR = 1840;
inline constexpr std::uint32_t TEST_DATA_BASE = 671693;
inline constexpr std::uint32_t TEST_POOL_ID = 0x10303F6F;
inline constexpr std::uint64_t TEST_IMAGE_BYTES = 1400ull * 1024 * 1024;  // a 1.4 GB image, sparse

struct TestEntry {
  std::uint32_t id = 0;
  std::uint16_t aux = 0;
  std::uint16_t blocks = 0;
  std::uint32_t sector = 0;  // relative to the data base
  std::uint32_t size = 0;
  bool operator==(const TestEntry&) const = default;
};

// Byte offset of a sector relative to the data base.
inline std::uint64_t relativeByte(std::uint64_t relativeSector) {
  return (relativeSector + TEST_DATA_BASE) * TEST_SECTOR;
}

void createSparseImage(const std::string& path, std::uint64_t bytes = TEST_IMAGE_BYTES);
void writeBytesAt(const std::string& path, std::uint64_t offset, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readBytesAt(const std::string& path, std::uint64_t offset, std::size_t count);
// Writes the count word and the entries of a table at an absolute sector.
void writeTestTable(const std::string& path, std::uint32_t absoluteSector, const std::vector<TestEntry>& entries);
std::vector<TestEntry> readTestTable(const std::string& path, std::uint32_t absoluteSector);
// `count` bytes of a repeating pattern that starts at `seed`; never all zeros.
std::vector<unsigned char> patternBytes(std::size_t count, unsigned char seed);
// Fills the run of an entry (all its sectors) with a pattern.
void fillRun(const std::string& path, const TestEntry& entry, unsigned char seed);
std::vector<unsigned char> readRelativeSectors(const std::string& path, std::uint32_t relativeSector,
                                               std::uint32_t sectors);
bool allZero(const std::vector<unsigned char>& bytes);

// Seeded runs: each entry's run holds a pattern seeded by its id, so a test can tell whether a file
// still reads its own bytes.
unsigned char seedOf(const TestEntry& entry);
std::uint32_t sectorsOf(const TestEntry& entry);
void fillSeededRuns(const std::string& path, const std::vector<TestEntry>& entries);
bool readsOwnBytes(const std::string& path, const TestEntry& entry);
// Whether a file of `data` lies at a relative sector: its bytes, then zeros to the end of its last sector.
bool holdsFile(const std::string& path, std::uint32_t sector, const std::vector<unsigned char>& data);

// What a whole image holds, to compare two images or one before and after, without reading its
// holes: its size and a digest of every 4 KiB block that holds a byte other than zero.
struct ImageDigest {
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
  bool operator==(const ImageDigest&) const = default;
};
ImageDigest imageDigest(const std::string& path);
