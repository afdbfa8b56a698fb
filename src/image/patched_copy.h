// A second way to commit a run: a new image that is the original with the run's changes, written
// from its start to its end a piece at a time, unchanged stretches copied from the original and
// staged ranges from the run. The original is only read, and is never held in memory.
#pragma once
#include <cstddef>
#include <cstdint>

struct StagedImage;

// Where the copy goes, in offset order; the pieces lie one after the other from 0 to the image's size.
struct CopyWriter {
  void* context = nullptr;
  bool (*write)(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) = nullptr;
  // How much of the original is read and handed on at a time (staged pieces come as the run holds
  // them, laid out at most this much at a time). Small enough for a writer that leaves a piece of
  // zeros as a hole; larger where every read costs something of its own (a browser's picked file).
  std::size_t piece = 1 << 20;
};

// False when the original cannot be read or the writer fails.
bool writePatchedCopy(StagedImage* image, const CopyWriter& writer);
// The same for the stretch [from, to) of the copy alone (cut at the image's end), so that a writer
// that must wait between pieces (a browser's file) can take the copy a stretch at a time.
bool writePatchedRange(StagedImage* image, std::uint64_t from, std::uint64_t to, const CopyWriter& writer);
