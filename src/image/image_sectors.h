// Sector arithmetic, verified positioning, and clearing and writing runs of sectors of the staged
// image. The layout numbers themselves are in disc/disc_layout.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "disc/disc_layout.h"
#include "halt/halt.h"

struct StagedImage;

inline constexpr const char* SEEK_WARNING = "Unable to fseek in %08X offset. Current: %08X\n";
inline constexpr const char* WRITE_FAILURE = "Unable to write the ISO\n";

// Byte offset of an absolute sector, where file data are written and runs are cleared.
inline std::uint64_t dataOffset(std::uint64_t absoluteSector) { return absoluteSector * SECTOR_SIZE; }
// Byte offset of the count word of a table at an absolute sector; its entries follow 4 bytes on.
inline std::uint64_t tableOffset(std::uint32_t absoluteSector) { return std::uint64_t{absoluteSector} * SECTOR_SIZE; }

// Positions the image at `offset` and checks where it landed. A regular file reaches every offset
// below 2^63 (writes are staged, so nothing is really positioned); other files are positioned and
// asked. On a failure or another position it prints SEEK_WARNING (low 32 bits of both numbers) and
// gives false: the caller must not read or write there.
bool seekVerified(StagedImage* image, std::uint64_t offset);
// Stages zeros over `byteCount` bytes from `absoluteSector` on.
void clearSectors(StagedImage* image, std::uint64_t absoluteSector, std::uint32_t byteCount);
// Stops with WRITE_FAILURE: a run that could not write never reports success. `left`: what the
// image holds then.
[[noreturn]] void stopOnWriteFailure(ImageLeft left = ImageLeft::asItWas);
// Stages `count` bytes at `offset`; they must stay unchanged until the run is committed.
void writeImageAt(StagedImage* image, std::uint64_t offset, const unsigned char* bytes, std::size_t count);
