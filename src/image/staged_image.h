// The staged image: every read and write of a run goes through it. Writes stay in memory until the
// run is committed; reads see the staged bytes where the run wrote and the disc elsewhere.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* IMAGE_CUT_SHORT = "The ISO is cut short: the patch would write past its end\n";
// A read of the image that the system refused, with its cause (readFailureCause).
inline constexpr const char* IMAGE_READ_CAUSE = "Unable to read the ISO: %s\n";

// A range of the image whose bytes a layer above holds in a form of its own (a file table, as
// decoded entries) and lays out only when they are read or committed. Segments refer to a source
// instead of holding a copy: a table is stored again after every item that changes it, and a copy
// each time would cost the whole table per item, in memory and in time. The staged image knows
// nothing of what a source is; it only asks layOut for its bytes, and a source stops being live once
// a write of something else lands on its range (its bytes then no longer say what the image holds).
struct StagedSource {
  std::uint64_t offset = 0;  // where its bytes begin in the image
  std::uint64_t length = 0;
  // Lays out `count` bytes of the source, from its byte `from` on, as they would lie on the disc.
  void (*layOut)(const void* owner, std::uint64_t from, unsigned char* out, std::uint64_t count) = nullptr;
  void* owner = nullptr;  // the layer above's own record, handed to layOut
};

// One staged piece of the image. It refers to bytes that outlive the run (the patch's), to part of
// a source, or, with neither, stands for zeros: a staged image never holds zeros as bytes.
struct StagedSegment {
  std::uint64_t length = 0;
  const unsigned char* bytes = nullptr;
  const StagedSource* source = nullptr;
  std::uint64_t sourceByte = 0;  // where in the source the segment begins
};

struct StagedImage {
  std::FILE* file = nullptr;
  std::string path;
  // Where the run's warnings, overflows and progress go: the run's own stream (vt2tool: standard error).
  std::FILE* messages = stdout;
  // The last read of the disc failed for the system's reason (errno's value in readError, 0 when the
  // file ended early), not for a range outside the image.
  bool readFaulted = false;
  int readError = 0;
  std::uint64_t size = 0;      // the disc's size when staging began: no write may pass it
  bool regular = true;         // a regular file reaches every position; other files are really positioned
  std::uint64_t position = 0;  // where the last positioning, read or write left the image
  std::map<std::uint64_t, StagedSegment> segments;     // by offset, never overlapping
  std::vector<std::shared_ptr<void>> kept;             // the owners of every source kept in the run
  std::map<std::uint64_t, StagedSource*> liveSources;  // sources that still hold their range's bytes, by offset
  std::uint64_t longestSource = 0;                     // in bytes
  // The disc's bytes around the last small read: a run reads the files of its items in the order
  // they lie, and neighbours share one read of the disc. Nothing is written to the disc before the
  // commit, so the window never goes stale; staged bytes are laid over it like over any read.
  std::vector<unsigned char> window;
  std::uint64_t windowAt = 0, windowLength = 0;
  // A dry run's disc as it will be before the run: a staged image of the same file (a cut-off run's
  // recovery) whose bytes the run reads, and the change scan compares with, in place of the file's.
  // Never for a commit, which would journal bytes that the disc does not hold.
  const StagedImage* beneath = nullptr;
};

// Starts staging over an opened image, whose path names the run's undo journal.
void stageImage(StagedImage* image, std::FILE* file, const char* path);
// Forgets what was staged and every cached table; the file stays open.
void releaseStagedImage(StagedImage* image);
// `count` bytes at `offset` as the run sees them; false when the disc cannot give them (outside the
// image, or refused by the system: readFaulted).
bool readStaged(StagedImage* image, std::uint64_t offset, void* out, std::uint64_t count);
// `count` bytes at `offset` as the run found them: the file's, with what is staged beneath laid over.
bool readDisc(const StagedImage& image, std::uint64_t offset, void* out, std::uint64_t count);
// Staged writes. A write that would pass the end of the image stops the run with IMAGE_CUT_SHORT.
void stageZeros(StagedImage* image, std::uint64_t offset, std::uint64_t count);
void stageReference(StagedImage* image, std::uint64_t offset, const unsigned char* bytes, std::uint64_t count);
// Stages `count` bytes of a kept source, from its byte `from` on, where they lie in the image.
void stageSource(StagedImage* image, const StagedSource* source, std::uint64_t from, std::uint64_t count);
// Copies the staged bytes that fall in [offset, offset + count) over `out`; the rest stays as it is.
void stagedBytesOver(const StagedImage& image, std::uint64_t offset, unsigned char* out, std::uint64_t count);
// The same over zeros: the staged bytes of a range that segments cover.
void stagedBytes(const StagedImage& image, std::uint64_t offset, unsigned char* out, std::uint64_t count);
// Zeros that a staged range reads as without laying them out: at least this many.
inline constexpr std::uint64_t STAGED_ZEROS_SIZE = 1 << 20;
// The staged bytes from `offset` on, as far as one segment holds them and at most `count`, without a
// copy where it can: `*bytes` points at the bytes a segment refers to (the patch's), or at zeros
// (at most STAGED_ZEROS_SIZE); a source's bytes are laid out in `scratch` (at most `scratchSize`).
// `offset` must lie in a segment. Gives the piece's length.
std::uint64_t stagedPiece(const StagedImage& image, std::uint64_t offset, std::uint64_t count, unsigned char* scratch,
                          std::uint64_t scratchSize, const unsigned char** bytes);
// Keeps a source, and `owner`, which holds it, as long as the staged image; the source is live from
// now on, in place of any live one at its offset, until another write lands on its range.
void keepSource(StagedImage* image, StagedSource* source, std::shared_ptr<void> owner);
// The live source that begins at `offset`, or null.
StagedSource* liveSourceAt(const StagedImage& image, std::uint64_t offset);
