// The dialogue with the user, in its one order: banner, patch, information, image, items, credits.
#include "dialogue/dialogue.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apply/item_apply.h"
#include "build_config.h"
#include "commit/commit.h"
#include "dialogue/pasted_path.h"
#include "halt/halt.h"
#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "platform/platform.h"
#include "run/run_session.h"

namespace {

// Printed without a line feed, so flushed at once: the console must show it before anything else.
void printUnended(const char* format, const char* argument) {
  printText(stdout, format, argument);
  std::fflush(stdout);
}

// The path line: one read of standard input, cut at its first line feed (and a carriage return
// right before it). The buffer lives as long as the process, like the path it holds.
char* readPathLine(bool* whole) {
  static char pathLine[PATH_LINE_SIZE];
  readInputLine(pathLine, PATH_LINE_SIZE);
  char* lineFeed = std::strchr(pathLine, '\n');
  // A line that fills the buffer without its line feed was cut, and a cut path may name another file.
  *whole = lineFeed || std::strlen(pathLine) < PATH_LINE_SIZE - 1;
  if (lineFeed) {
    if (lineFeed > pathLine && lineFeed[-1] == '\r') --lineFeed;
    *lineFeed = '\0';
  }
  return pathLine;
}

// Dragging a file into a console window types its path in double quotes; a terminal pastes it
// shell-quoted, a file manager as a file:// URL; a typed one may start with a blank or a shorthand
// ("~/", "%USERPROFILE%"). A line that names no file as typed is tried in the forms it may stand
// for; one that names a file that does not open is not, since a form may name another file. The
// path that opened is the one the run uses (its journal lies beside it).
std::FILE* openImagePath(char* line, const char** path) {
  *path = line;
  std::FILE* image = openFile(line, "r+b");
  if (image || nameIsTaken(line)) return image;
  static std::vector<std::string> forms;  // as long as the process, like the path taken from them
  forms = pastedPathForms(line, {terminalsPasteShellWords(), typedPathHome(), typedPathVariable});
  for (const std::string& form : forms) {
    image = openFile(form.c_str(), "r+b");
    if (image) {
      *path = form.c_str();
      return image;
    }
  }
  return nullptr;
}

// How far the commit's writes are, on the progress line. Into a pipe or a file the output stays
// without it, byte for byte.
struct WritingLine {
  int blanks = 0;  // past "Writing 100%", up to the end of the last "Patching i/N"
  int shown = -1;  // the percentage on the line
};

void showWriting(void* context, std::uint64_t written, std::uint64_t total) {
  auto* line = static_cast<WritingLine*>(context);
  if (total <= WRITING_PROGRESS_LEAST) return;
  int percent = static_cast<int>(written * 100 / total);
  if (percent == line->shown) return;
  line->shown = percent;
  printText(stdout, WRITING_PROGRESS_TEXT, percent, line->blanks, "");
  std::fflush(stdout);
}

// The commit's progress for a run of `itemCount` items on `line`: none unless standard output is a
// terminal (a console window).
void showWritingProgress(std::int32_t itemCount, WritingLine* line, CommitOptions* commit) {
  if (!isTerminal(stdout)) return;
  int patching = std::snprintf(nullptr, 0, PROGRESS_TEXT, itemCount, itemCount);
  int writing = std::snprintf(nullptr, 0, WRITING_PROGRESS_TEXT, 100, 0, "");
  line->blanks = patching > writing ? patching - writing : 0;
  commit->progress = showWriting;
  commit->progressContext = line;
}

// The image named on the console, or null once its failure is printed.
std::FILE* openImage(const char** path) {
  printText(stdout, "%s", IMAGE_PROMPT);
  printUnended("%s", PATH_PROMPT);
  bool whole = false;
  char* line = readPathLine(&whole);
  std::FILE* image = whole ? openImagePath(line, path) : nullptr;
  if (!image) printUnended(IMAGE_OPEN_FAILURE, line);
  return image;
}

// The dialogue up to the run's end. False when it ended before: its own refusal is printed, or the
// run stopped (the run holds the stop).
bool dialogueRun(int argc, char** argv, const DialogueWaits& waits, RunSession* run) {
  showBanner();
  if (argc < 2) {
    printText(stdout, "%s", USAGE_TEXT);
    return false;
  }
  // Several patches dropped at once arrive as several arguments: each is shown in turn.
  const int count = argc - 1;
  run->patches.resize(static_cast<std::size_t>(count));
  std::int32_t mostItems = 0;
  for (int k = 0; k < count; ++k) {
    RunPatch& patch = run->patches[static_cast<std::size_t>(k)];
    patch.path = argv[k + 1];
    if (count > 1) printText(stdout, STACK_PATCH_HEADING, k + 1, count, argv[k + 1]);
    if (loadCheckedPatch(argv[k + 1], &patch.patch, stdout) != PatchCheck::valid) return false;
    showPatchInfo(patch.patch, waits.pause);
    if (patchItemCount(patch.patch) > mostItems) mostItems = patchItemCount(patch.patch);
  }
  run->file = openImage(&run->imagePath);
  if (!run->file) return false;
  // One run at a time: the lock is held until the run ends. A run that was cut off leaves its
  // journal: the image is first put back as it was.
  run->beforePlan = [](const RunSession& session) {
    if (session.journalFound == JournalFound::complete) printText(stdout, "%s", RUN_UNDONE);
    showStackOrder(session);
  };
  if (!prepareRun(run)) return false;
  // Success must mean the data are on the disc.
  CommitOptions commit;
  WritingLine line;
  showWritingProgress(mostItems, &line, &commit);
  return commitRun(run, commit);
}

}  // namespace

void runDialogue(int argc, char** argv, const DialogueWaits& waits) {
  ignoreFileSizeSignal();
  prepareConsole();
  // The patch and the image, which the idle keeps open until the window is closed.
  RunSession run;
  bool ran = dialogueRun(argc, argv, waits, &run);
  // The run's verdict: its end and the credits, or its stop's message; every run then ends alike.
  RunVerdict verdict = runVerdict(run);
  if (ran)
    showRunEnd(run, verdict);
  else if (run.stopped)
    printText(stdout, "%s", verdict.stop.message.c_str());
  releaseStagedImage(&run.image);  // the idle needs none of it
  // A window left open must not keep a second one from the image.
  endRunClaim(&run);
  printText(stdout, "%s%s%s%s%s", NOTICE_OPENING, VT2_SUPPORT_EMAIL_TEXT, NOTICE_MIDDLE, VT2_SUPPORT_EMAIL_TEXT,
            NOTICE_CLOSING);
  // Closing the window during the idle must lose nothing: the console text and anything still
  // waiting in a stream's buffer leave the program now.
  std::fflush(nullptr);
  waits.idle();
}
