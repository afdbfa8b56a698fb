// The disc image's layout numbers, sector arithmetic, verified positioning, clearing runs of
// sectors, and the checked writes and flushes of the one image stream.
#pragma once
#include <cstdint>
#include <cstdio>

// Layout of the image: 2048-byte sectors; absolute sector n begins at byte n * 2048.
// Table positions are absolute sectors. File entries and free-space bookkeeping count sectors
// relative to DATA_BASE_SECTOR. All byte offsets are computed in 64 bits.
inline constexpr std::uint32_t SECTOR_SIZE = 2048;
inline constexpr std::uint32_t ROOT_TABLE_SECTOR = 1840;     // count at byte 3768320, entries from 3768324
inline constexpr std::uint32_t DATA_BASE_SECTOR = 671693;    // relative sector 0

inline constexpr const char* SEEK_WARNING = "Unable to fseek in %08X offset. Current: %08X\n";
inline constexpr const char* WRITE_FAILURE = "Unable to write the ISO\n";

// Byte offset of an absolute sector, where file data are written and runs are cleared.
inline std::uint64_t dataOffset(std::uint64_t absoluteSector) { return absoluteSector * SECTOR_SIZE; }
// Byte offset of the count word of a table at an absolute sector; its entries follow 4 bytes on.
inline std::uint64_t tableOffset(std::uint32_t absoluteSector) { return std::uint64_t{absoluteSector} * SECTOR_SIZE; }

// Flushes pending writes (stopping with WRITE_FAILURE when they are refused), positions the stream
// at `offset` and checks where it landed. On a failure or another position it prints SEEK_WARNING
// (low 32 bits of both numbers) and gives false: the caller must not read or write there.
bool seekVerified(std::FILE* image, std::uint64_t offset);
// Overwrites `byteCount` bytes from `absoluteSector` on with zeros, with one write and a flush.
void clearSectors(std::FILE* image, std::uint64_t absoluteSector, std::uint32_t byteCount);
// Prints WRITE_FAILURE and stops: a run that could not write never reports success.
[[noreturn]] void stopOnWriteFailure();
// Writes `count` bytes at `offset`, or stops with WRITE_FAILURE.
void writeImageAt(std::FILE* image, std::uint64_t offset, const void* bytes, std::size_t count);
// Flushes the image stream, or stops with WRITE_FAILURE.
void flushImage(std::FILE* image);
// Flushes the image and has the system put it on the disc, or stops with WRITE_FAILURE.
void syncImage(std::FILE* image);
