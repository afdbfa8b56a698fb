// The console dialogue: the program's texts and the dialogue from banner to credits and closing notice.
#pragma once
#include <cstddef>
#include <cstdint>

#include "apply/item_apply.h"
#include "halt/halt.h"
#include "patch/patch_file.h"

inline constexpr std::size_t PATH_LINE_SIZE = 2048;
inline constexpr std::uint32_t INFO_PAUSE_MS = 2000;

// The program's own texts. Those with an argument are formats; texts from the patch or the user
// only ever fill them in. The refusals of a patch, which vt2tool shares, are in patch/patch_check.h.
// The program's name and version, then its web address.
inline constexpr const char* BANNER_TEXT = "Vantarra II patcher %s\n%s\n\n";
inline constexpr const char* USAGE_TEXT =
    "Please start the program dragging into the executable the patch for\nVantarra II.\n";
inline constexpr const char* INFO_HEADING = "Info from the patch:\n";
inline constexpr const char* AUTHOR_LINE = "Author: %s\n";
inline constexpr const char* REVISION_LINE = "Revision: %i\n";
inline constexpr const char* CHANGELOG_HEADING = "\nChangelog:\n";
inline constexpr const char* CHANGELOG_LINE = " + %s\n";
inline constexpr const char* OTHER_INFO_HEADING = "\nOther info:\n";
inline constexpr const char* OTHER_INFO_LINE = "  %s\n\n";
inline constexpr const char* IMAGE_PROMPT =
    "\nNow please specific the name of the ISO of Vantarra II Caldrith.\n"
    "After pressing the RETURN key the ISO will be edited, so be sure to create a\n"
    "backup of your ISO in case that your original disc is ruined.\n";
inline constexpr const char* PATH_PROMPT = "ISO: ";
inline constexpr const char* IMAGE_OPEN_FAILURE = "Unable to open the ISO %s";
// The commit's progress over the last "Patching i/N", on a terminal only and for commits of more
// than WRITING_PROGRESS_LEAST bytes: the percentage, then blanks over the rest of that line.
inline constexpr const char* WRITING_PROGRESS_TEXT = "\rWriting %3i%%%*s";
inline constexpr std::uint64_t WRITING_PROGRESS_LEAST = 4 << 20;
inline constexpr const char* SUCCESS_LINE = "\nGame patched without errors ;)\n";
// In place of the success line when files were left out.
inline constexpr const char* PARTIAL_SUCCESS_LINE = "\nGame patched with errors: %i file(s) not written\n";
// In place of the success line when every file the patch names already held what it leaves there.
inline constexpr const char* ALREADY_APPLIED_LINE = "\nThis patch is already applied to the ISO: nothing was changed\n";
inline constexpr const char* CREDITS_HEADING = "\nThanks to:\n";
inline constexpr const char* CREDITS_LINE = " - %s\n";
// The closing notice, which ends every run of the dialogue, stopped or not: NOTICE_OPENING, the support address,
// NOTICE_MIDDLE, the support address again, NOTICE_CLOSING.
inline constexpr const char* NOTICE_OPENING =
    "\n\nNothing's more to do, you can exit clicking the red X button on top-right\n"
    "of this window. If you have problems, please report them to\n";
inline constexpr const char* NOTICE_MIDDLE =
    " with VT2PATCHERR as subject. If you want to create\na patch with this software, conctact me to ";
inline constexpr const char* NOTICE_CLOSING =
    " with\nVT2MAKEPATCH as subject. Other mails with other subjects or contents\n"
    "that will not match will be completely ignored.";

// The pieces of the dialogue that the browser's page shows too.
void showBanner();
// The patch's information, with `pause` between the revision and the changelog.
void showPatchInfo(const PatchBuffer& patch, void (*pause)(std::uint32_t milliseconds));
// The line that tells how the run ended (success, files left out, already applied), then the credits.
void showRunEnd(const PatchBuffer& patch, const AppliedRun& run);

// The dialogue's waits: the pause of the patch information and the idle after the closing notice,
// which the program's never leaves (its window is closed). The program passes the system's.
struct DialogueWaits {
  void (*pause)(std::uint32_t milliseconds);
  void (*idle)();
};

// The whole dialogue, from the banner to the closing notice and the idle, also when the run stops;
// `argc` and `argv` as main received them. Returns only when the idle returns.
void runDialogue(int argc, char** argv, const DialogueWaits& waits);
