// The patch maker in a browser page: the patch that turns one picked image into another, made by the
// same pipeline as vt2tool diff (diff/diff_patch.h), from the same texts, to the same bytes. The
// page's script calls these in a worker, in a module of the run's own, with both images mounted
// read-only (read a slice at a time, never whole).
//
// One patch, as the page makes it:
//   vt2MakePatch(original, modified, texts, revision)  the comparison, the plan on the original and
//                                     the seal; vt2tool's refusal printed when there is no patch
//   vt2MadeSize(), vt2MadeRange(from, to) ...  the patch file's bytes to the page's writer, a stretch
//                                     (vt2MadeStretch) at a time
//   vt2ShowMade(name)                 once it is written: vt2tool's summary line
// The messages name the images by their file names (the paths given, without their folders).
//
// The codes (MAKE_*) are written here alone, as browser_run.h's are: the web build hands them to the
// page's script in vt2patch-codes.js (cmake/web_site.cmake).
#pragma once
#include <cstdint>

// What the page says in place of vt2tool's "vt2tool: std::bad_alloc" when the module's memory runs
// out (a module has at most 2 GiB, the patch and the tables among them); DIFF_NO_PATCH follows.
inline constexpr const char* MAKE_OUT_OF_MEMORY =
    "The browser has not memory enough for this patch (a page has at most 2 GiB). ";

// What vt2MakePatch found.
enum BrowserMake : int {
  MAKE_REFUSED = 0,     // no patch: the refusal is printed, in vt2tool's words
  MAKE_DONE = 1,        // the patch is made: vt2MadeSize bytes, for vt2MadeRange
  MAKE_UNREADABLE = 2,  // an image could not be read (its message is printed): vt2tool's I/O failure
  MAKE_FAILED = 3       // the module ran out of memory, the run stopped, or the texts could not be read
                        // (its message is printed)
};

// The page takes the patch in stretches of this many bytes.
inline constexpr std::uint32_t BROWSER_MADE_STRETCH = 8 << 20;

extern "C" {
// Makes the patch that turns the image at `originalPath` into the one at `modifiedPath`, with the
// texts vt2tool diff takes (--author, --revision, the --changelog and --credit lines): `revision`,
// and in the folder `textsFolder` the files author, changelog and credits, the lists' lines joined by
// line feeds (an empty file: no line). Gives a BrowserMake.
int vt2MakePatch(const char* originalPath, const char* modifiedPath, const char* textsFolder, int revision);
// The made patch file's size in bytes, and the stretch the page takes at a time.
std::uint32_t vt2MadeSize();
std::uint32_t vt2MadeStretch();
// Hands the patch file's bytes of [from, to) to the page's writer (Module.vt2Copy), in order. Gives
// COPY_DONE, or COPY_FAILED when the writer refused or nothing was made.
int vt2MadeRange(std::uint32_t from, std::uint32_t to);
// Prints vt2tool diff's summary of the made patch, written as `name`.
void vt2ShowMade(const char* name);
}
