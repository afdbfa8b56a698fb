// What vt2tool's run commands share: the image opened, claimed and staged, and a stop's last line.
#include "run_command.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "write_hook.h"

// `format` must hold a single %s, for the image path. The status is handed back unchanged so that
// a caller can return this call directly; fflush(nullptr) flushes every open output stream.
int stoppedOnImage(const char* format, const char* imagePath, int status) {
  printText(messageStream(), format, imagePath);
  std::fflush(nullptr);
  return status;
}

void finishInterruptedRun(RunSession* run) {
  if (recoverRun(run, TOOL_WRITE_HOOK))
    printText(stderr, "An interrupted run on %s was undone first: the image is as it was before it\n", run->imagePath);
}

std::FILE* openImageFile(const std::string& path, const char* mode, std::FILE* messages) {
  std::FILE* image = openFile(path.c_str(), mode);
  if (!image) printText(messages, "Unable to open the image %s: %s\n", path.c_str(), std::strerror(errno));
  return image;
}

bool isJournalName(const RunSession& run, const std::string& name) {
  return namesOneFile(name.c_str(), run.journalPath.c_str());
}

// A name that is free can still be unusable, so it goes on to the journal check.
bool nameRefused(const RunSession& run, const char* what, const std::string& name) {
  if (!nameIsTaken(name.c_str())) return journalNameRefused(run, what, name);
  printText(stderr, "The %s %s exists already; name a new file\n", what, name.c_str());
  return true;
}

// The run's own journal is tested first to give the more exact message; the suffix test then
// covers the journals of other images. `run.journalPath` must be set by then, which openRun does
// not do.
bool journalNameRefused(const RunSession& run, const char* what, const std::string& name) {
  const char* given = name.c_str();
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

// The patch is loaded first, so a bad one stops the run before the image is opened.
int openRun(const std::string& patchPath, const std::string& imagePath, const char* mode, RunSession* run,
            std::FILE* messages) {
  int status = loadToolPatch(patchPath, &run->patch, messages);
  if (status != TOOL_OK) return status;
  run->file = openImageFile(imagePath, mode, messages);
  if (!run->file) return TOOL_IO_FAILURE;
  setMessageStream(messages);
  // Only the pointer is kept: the caller's `imagePath` string must outlive the run and stay
  // unchanged.
  run->imagePath = imagePath.c_str();
  return TOOL_OK;
}
