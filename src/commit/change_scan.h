// The scan of a staged image against the disc: every stretch of bytes that a run staged is compared
// with what the disc holds (readDisc), and each change (a run of bytes that differ) goes to a
// consumer with its old and new bytes. The journal's writer and the commit's measure are such
// consumers.
#pragma once
#include <cstddef>
#include <cstdint>

struct StagedImage;

// Equal bytes between two changed bytes stay inside one change unless a whole block of this many
// bytes, aligned from the image's start, lies between them and is equal: a change of its own (a
// record of 32 bytes in the journal) would cost more than writing them again.
inline constexpr std::uint64_t CHANGE_BLOCK = 32;

// Where the changes go, in offset order. A change is begun at its first byte, given its bytes in
// pieces (old and new side by side, as long as the scan holds them), and ended. A change begins and
// ends on a byte that differs; changes never touch each other.
struct ChangeConsumer {
  void* context = nullptr;
  void (*begin)(void* context, std::uint64_t offset) = nullptr;
  void (*bytes)(void* context, const unsigned char* oldBytes, const unsigned char* newBytes,
                std::size_t count) = nullptr;
  void (*end)(void* context) = nullptr;
};

// Scans every staged stretch of `image`, reading the disc a large piece at a time. False when the
// disc cannot be read (a change may then have been begun and not ended).
bool scanChanges(StagedImage* image, const ChangeConsumer& consumer);
