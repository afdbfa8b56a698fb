// What the console and the browser's page both show of a run: the banner, the patch's information and
// the run's end, and the road by which a run ended, worked out once for every front end.
#pragma once
#include <cstdint>

#include "commit/commit.h"
#include "halt/halt.h"
#include "patch/patch_file.h"

// The texts. Those with an argument are formats; texts from the patch or the user only ever fill
// them in.
inline constexpr std::uint32_t INFO_PAUSE_MS = 2000;
// The program's name and version, then its web address.
inline constexpr const char* BANNER_TEXT = "Vantarra II patcher %s\n%s\n\n";
inline constexpr const char* INFO_HEADING = "Info from the patch:\n";
inline constexpr const char* AUTHOR_LINE = "Author: %s\n";
inline constexpr const char* REVISION_LINE = "Revision: %i\n";
inline constexpr const char* CHANGELOG_HEADING = "\nChangelog:\n";
inline constexpr const char* CHANGELOG_LINE = " + %s\n";
inline constexpr const char* OTHER_INFO_HEADING = "\nOther info:\n";
inline constexpr const char* OTHER_INFO_LINE = "  %s\n\n";
inline constexpr const char* IMAGE_OPEN_FAILURE = "Unable to open the ISO %s";
// A dry run's finding that the commit could not open the image for writing, with the system's reason.
inline constexpr const char* IMAGE_OPEN_FOR_WRITING_FAILURE = "Unable to open the ISO for writing: %s\n";
inline constexpr const char* SUCCESS_LINE = "\nGame patched without errors ;)\n";
// In place of the success line when files were left out.
inline constexpr const char* PARTIAL_SUCCESS_LINE = "\nGame patched with errors: %i file(s) not written\n";
// In place of the success line when every file the patch names already held what it leaves there.
inline constexpr const char* ALREADY_APPLIED_LINE = "\nThis patch is already applied to the ISO: nothing was changed\n";
inline constexpr const char* CREDITS_HEADING = "\nThanks to:\n";
// A run of several patches (a stack): each patch's information under its number, the order the run
// uses, the patches already applied, and two that change one file with neither made for the other.
inline constexpr const char* STACK_PATCH_HEADING = "\nPatch %i of %i: %s\n";
inline constexpr const char* STACK_ORDER_HEADING = "\nThe patches are applied in this order:\n";
inline constexpr const char* STACK_ORDER_LINE = " %i. %s\n";
inline constexpr const char* STACK_ALREADY_APPLIED = "%s was applied to the ISO already\n";
inline constexpr const char* STACK_ALL_APPLIED =
    "\nThese patches are already applied to the ISO: nothing was changed\n";
inline constexpr const char* STACK_CONFLICT =
    "The patches %s and %s both change the file %08X: %s was not made for the image %s leaves\n";
inline constexpr const char* STACK_ARCHIVE_CONFLICT =
    "The patches %s and %s both change the file %08X of archive %08X: %s was not made for the image %s leaves\n";
inline constexpr const char* CREDITS_LINE = " - %s\n";

// How a run ended: every file written, some left out (they fit nowhere), nothing to write (every
// file already held what the patch leaves there), or stopped (with its stop).
enum class RunRoad { applied, filesLeftOut, alreadyApplied, stopped };

// Where a run stopped: claiming the image and meeting a cut-off run's journal, the plan, the commit
// (or its measure), or a dry run's trial of what the commit would need.
enum class RunPhase { claim, plan, commit, trial };

// The stops' facts, written once: whether a stop is the system's failure (a file that cannot be
// read, written or locked, a journal in the way) rather than what the patch and the image are, and
// the name the tools show for it.
bool stopIsTheSystems(StopKind kind);
const char* stopKindName(StopKind kind);

// The road of a run that did not stop, from its plan's counts and whether its commit (or its
// measure) found any range to write.
RunRoad runRoad(std::int32_t notWritten, std::int32_t alreadyApplied, bool changesSomething);

// A run's verdict, worked out once for every front end: its road, the plan's counts and what its
// commit wrote (or would write; zeros when it was not measured), and for a stopped run its stop.
struct RunVerdict {
  RunRoad road = RunRoad::stopped;
  std::int32_t notWritten = 0;      // files that fit nowhere
  std::int32_t alreadyApplied = 0;  // items whose file already held what they leave there
  CommitMeasure measure;
  bool measured = false;
  RunPhase phase = RunPhase::claim;  // stopped: where
  RunStop stop;                      // stopped: why
};

void showBanner();
// The patch's information, with `pause` between the revision and the changelog.
void showPatchInfo(const PatchBuffer& patch, void (*pause)(std::uint32_t milliseconds));
// Each text of one of the patch's lists, printed with `lineFormat`.
void printPatchList(const PatchBuffer& patch, StringList list, const char* lineFormat);
