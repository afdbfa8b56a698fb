// What vt2tool's run commands share: the image opened, claimed and staged, and a stop's words.
#include "run_command.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "disc/disc_layout.h"
#include "platform/file_path.h"
#include "platform/platform.h"
#include "write_hook.h"

// Sorts by the kind of stop alone; both report functions below take their exit status from here.
int stopStatus(const RunStop& stop) { return stopIsTheSystems(stop.kind) ? TOOL_IO_FAILURE : TOOL_USER_ERROR; }

// `format` must hold exactly one %s, which takes the image's path, as NOT_CHECKED and its
// neighbours do.
int reportStop(const RunSession& run, const char* format) {
  // Standard output is flushed first so that the report so far comes before the stop's message
  // when both go to one place.
  std::fflush(stdout);
  writeText(run.messages, namedStopText(run));
  printText(run.messages, format, run.imagePath);
  std::fflush(nullptr);
  return stopStatus(runVerdict(run).stop);
}

int reportCommitStop(const RunSession& run, const char* what) {
  std::fflush(stdout);
  const RunStop& stop = runVerdict(run).stop;
  writeText(run.messages, namedStopText(run));
  // The stop itself records what it left of the image, so the sentence follows from that and not
  // from the phase that failed.
  switch (stop.left) {
    case ImageLeft::asItWas: printText(run.messages, "%s is as it was before the %s\n", run.imagePath, what); break;
    case ImageLeft::withJournal:
      printText(run.messages,
                "The undo journal %s stays beside %s: the next run on the image puts back the old bytes it holds\n",
                run.journalPath.c_str(), run.imagePath);
      break;
    case ImageLeft::written: break;  // the message says what became of the journal
  }
  std::fflush(nullptr);
  return stopStatus(stop);
}

// Only sets the hooks on the session, so it has to be called before the run starts planning;
// noteRecovery is then called back ahead of the plan.
void noteToolRecovery(RunSession* run) {
  run->noteWrite = TOOL_WRITE_HOOK;
  run->beforePlan = noteRecovery;
}

void noteRecovery(const RunSession& run) {
  // Only a complete journal means old bytes were put back; for any other finding nothing is said.
  if (run.journalFound == JournalFound::complete)
    printText(stderr, "An interrupted run on %s was undone first: the image is as it was before it\n", run.imagePath);
}

std::FILE* openImageFile(const std::string& path, const char* mode, std::FILE* messages) {
  std::error_code error;
  // The error-code form does not throw. For a missing path it gives false, and openFile below then
  // fails with the system's own reason.
  if (std::filesystem::is_directory(pathFromUtf8(path), error)) {
    printText(messages, "Unable to open the image %s: it is a folder, not a disc image file\n", path.c_str());
    return nullptr;
  }
  std::FILE* image = openFile(path.c_str(), mode);
  if (!image) printText(messages, "Unable to open the image %s: %s\n", path.c_str(), std::strerror(errno));
  return image;
}

// Compares through the system and not letter by letter, so another spelling or a link is caught as
// well. run.journalPath must be set before.
bool isJournalName(const RunSession& run, const std::string& name) {
  return namesOneFile(name.c_str(), run.journalPath.c_str());
}

bool nameRefused(const RunSession& run, const char* what, const std::string& name) {
  // A free name still has to pass the journal rules; a taken one is refused at once, whatever it
  // is.
  if (!nameIsTaken(name.c_str())) return journalNameRefused(run, what, name);
  printText(stderr, "The %s %s exists already; name a new file\n", what, name.c_str());
  return true;
}

bool journalNameRefused(const RunSession& run, const char* what, const std::string& name) {
  const char* given = name.c_str();
  // The image's own journal is tested before the suffix, since its name normally ends in
  // JOURNAL_SUFFIX too and would get the more general message.
  if (isJournalName(run, name))
    printText(stderr, "The %s %s would be the undo journal of %s; name another file\n", what, given, run.imagePath);
  else if (nameEndsWith(given, JOURNAL_SUFFIX))
    printText(stderr,
              "The %s %s ends in %s, as the undo journal of an image does: a run on that image would take it "
              "for its journal; name another file\n",
              what, given, JOURNAL_SUFFIX);
  else
    return false;
  return true;
}

// Loads the patches in the order given and stops at the first that fails, before the image is
// opened. Patches already loaded stay in `run`, as nothing is released here.
int openRun(const std::vector<std::string>& patchPaths, const std::string& imagePath, const char* mode, RunSession* run,
            std::FILE* messages) {
  run->patches.resize(patchPaths.size());
  for (std::size_t k = 0; k < patchPaths.size(); ++k) {
    run->patches[k].path = patchPaths[k];
    int status = loadToolPatch(patchPaths[k], &run->patches[k].patch, messages);
    if (status != TOOL_OK) return status;
  }
  run->file = openImageFile(imagePath, mode, messages);
  if (!run->file) return TOOL_IO_FAILURE;
  run->messages = messages;
  // Keeps a pointer into the caller's string, so `imagePath` must outlive the session and stay
  // unchanged.
  run->imagePath = imagePath.c_str();
  return TOOL_OK;
}
