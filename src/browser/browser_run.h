// The patcher in a browser page: the same texts (run/run_texts.h) and the same plan as the console,
// with the run committed as a patched copy that the page writes to a new file. The page's script
// calls these in a worker, one module per run, with the files mounted read-only.
//
// One run, as the page drives it:
//   vt2IsPatch(file), vt2IsDiscImage(file)  what a dropped file is (a patch's magic, a root table that
//                                        reads), printing nothing
//   vt2ShowPatch(patch, k, n)            banner (first patch), "Patch k of n" (a stack) and the patch's
//                                        information, or its refusal; in a run of its own, one call a patch
//   vt2AddPatch(patch) ...               the run's patches, in the order given (each checked again)
//   vt2PlanRun(image, check)             the patches' order (a stack), the items planned with their
//                                        progress and messages
//   vt2CopyRange(from, to) ...           apply: the patched copy, a stretch (vt2CopyStretch) at a time
//   vt2EndRun()                          apply: the closing line and the credits
// A stop (a missing file, a file that is not the one the patch was made for, a table that cannot be
// read) prints its message and ends the run: the call returns PLAN_STOPPED (COPY_STOPPED), and the
// page makes a new module for the next run. A file whose root table does not read is no disc image:
// PLAN_NO_IMAGE, with the page's line in place of the table's message.
//
// The codes (PLAN_*, COPY_*) are written here alone: the web build hands them to the page's script
// as the module vt2patch-codes.js (cmake/web_site.cmake), one `NAME = value` a line.
#pragma once
#include <cstdint>

// The page's own texts, for what the console has no text of its own.
inline constexpr const char* CHECK_ITEM_LINE = "Item %i of %i, file %08X: %s\n";
inline constexpr const char* CHECK_ARCHIVE_ITEM_LINE = "Item %i of %i, file %08X of archive %08X: %s\n";
inline constexpr const char* CHECK_MATCHES = "the one the patch was made for";
inline constexpr const char* CHECK_APPLIED = "already patched";
inline constexpr const char* CHECK_PREVIOUS = "as an earlier revision of the patch left it";
inline constexpr const char* CHECK_DIFFERS = "not the one the patch was made for";
inline constexpr const char* CHECK_UNCHECKED = "not checked: the patch knows no digest of it";
inline constexpr const char* CHECK_MISSING_FILE = "not in the ISO";
inline constexpr const char* CHECK_MISSING_ARCHIVE = "its archive is not in the ISO";
inline constexpr const char* CHECK_UNREADABLE_TABLE = "its file table cannot be read";
inline constexpr const char* CHECK_MADE_FOR =
    "\nThis ISO is the one the patch was made for: every file would be written\n";
inline constexpr const char* CHECK_EARLIER_REVISION =
    "\nThis ISO holds an earlier revision of the patch: this one applies over it, every file written\n";
inline constexpr const char* CHECK_APPLIES =
    "\nThe patch applies to this ISO with every file written (it cannot tell whether the files are the "
    "ones it was made for)\n";
inline constexpr const char* CHECK_ALREADY_APPLIED =
    "\nThis patch is already applied to the ISO: nothing would change\n";
inline constexpr const char* CHECK_OVERFLOW = "\nThe patch applies to this ISO, but %i file(s) would not be written\n";
inline constexpr const char* CHECK_STOPS = "\nThe patch cannot be applied to this ISO: it would stop at item %i\n";
// A check of several patches (a stack): each patch's items under its name, in the run's order, and
// the verdict of them all.
inline constexpr const char* CHECK_STACK_PATCH = "\n%s:\n";
inline constexpr const char* CHECK_STACK_MADE_FOR =
    "\nThis ISO is the one the patches were made for: every file would be written\n";
inline constexpr const char* CHECK_STACK_EARLIER_REVISION =
    "\nThis ISO holds an earlier revision of a patch: the patches apply over it, every file written\n";
inline constexpr const char* CHECK_STACK_APPLIES =
    "\nThe patches apply to this ISO with every file written (they cannot tell whether the files are the "
    "ones they were made for)\n";
inline constexpr const char* CHECK_STACK_ALREADY_APPLIED =
    "\nThese patches are already applied to the ISO: nothing would change\n";
inline constexpr const char* CHECK_STACK_OVERFLOW =
    "\nThe patches apply to this ISO, but %i file(s) would not be written\n";
inline constexpr const char* CHECK_STACK_STOPS =
    "\nThe patches cannot be applied to this ISO: %s would stop at item %i\n";
// In place of the table's message when the picked file's root table does not read: its name.
inline constexpr const char* NOT_A_DISC_IMAGE =
    "%s is not a disc image of Vantarra II: its file table cannot be read\n";

// What vt2PlanRun found.
enum BrowserPlan : int {
  PLAN_NOTHING_TO_WRITE = 0,  // apply: every file already holds what the patch leaves there
  PLAN_WRITE_COPY = 1,        // apply: the copy is to be written
  PLAN_CHECKED = 2,           // check: the report is printed
  PLAN_NO_RUN = 3,            // no patch, or the image could not be opened (its message is printed)
  PLAN_STOPPED = 4,           // the run stopped (its message is printed; a check's report up to it)
  PLAN_NO_IMAGE = 5,          // the image's root table does not read: it is no disc image (NOT_A_DISC_IMAGE)
  PLAN_CONFLICT = 6           // two of the patches change one file, neither made for the other (its message
                              // is printed): they cannot be applied together
};

// What vt2CopyRange gives.
enum BrowserCopy : int {
  COPY_FAILED = 0,  // the image could not be read, or the writer refused
  COPY_DONE = 1,
  COPY_STOPPED = 2  // the run stopped in the copy (its message is printed)
};

// The page takes the copy in stretches of this many bytes, and each stretch of the original is one
// read of the picked file: every read there is one FileReaderSync, which costs some milliseconds of
// its own besides its bytes (in pieces of 1 MiB, reading took half again as long as writing).
inline constexpr std::uint32_t BROWSER_COPY_STRETCH = 8 << 20;

extern "C" {
// Prints the patch's information, the banner before the first (`index` 0) and, of several (`count`
// above 1), the console's heading "Patch i of n" before each; 1 when the patch is valid, else 0 after
// its refusal.
int vt2ShowPatch(const char* patchPath, int index, int count);
// Adds a patch to the run (after those added before: the order given); 1 when it is valid, else 0
// after its refusal, and the run is not to be planned.
int vt2AddPatch(const char* patchPath);
// 1 when the file at `path` is read whole and begins with the patch's magic (whatever its blocks),
// else 0; prints nothing.
int vt2IsPatch(const char* path);
// 1 when the file at `path` is a disc image: its root table reads whole; else 0; prints nothing.
int vt2IsDiscImage(const char* path);
// Opens the image and plans every item of the added patches against it (read only): of several, their
// order first, or the stop of two that conflict. `check`: prints the check's report in place of
// preparing a copy. Gives a BrowserPlan.
int vt2PlanRun(const char* imagePath, int check);
// Once planned (an apply's plan, or a check's that did not stop): 1 when applying would write a copy,
// 0 when every file already holds what the patch leaves there.
int vt2PlannedCopy();
// The image's size in bytes, once planned, and the stretch that the page takes at a time.
std::uint64_t vt2ImageSize();
std::uint32_t vt2CopyStretch();
// Hands the patched copy's bytes of [from, to) to the page's writer, in order. Gives a BrowserCopy:
// failed when the image could not be read or the writer refused (the message is printed).
int vt2CopyRange(std::uint64_t from, std::uint64_t to);
// Prints how the run ended and the credits.
void vt2EndRun();
}
