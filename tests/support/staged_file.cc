// Staged images over test files.
#include "support/staged_file.h"

#include <cstdlib>
#include <deque>

#include "commit/commit.h"
#include "support/commit_crash.h"

StagedFile::~StagedFile() {
  // The staged image was set up over `file`, so it is released while the file is still open.
  // `file` is null when openStaged was never called.
  releaseStagedImage(&image);
  if (file) std::fclose(file);
}

void openStaged(StagedFile* staged, const std::string& path, const char* mode) {
  staged->file = std::fopen(path.c_str(), mode);
  if (!staged->file) std::abort();
  stageImage(&staged->image, staged->file, path.c_str());
}

void commitStaged(StagedFile* staged) {
  CommitOptions options;
  options.noteWrite = countCommitWrite;
  commitStagedImage(&staged->image, options);
}

StagedImage* keptStagedImage(const std::string& path, const char* mode) {
  // A deque does not move its elements when it grows at the end, so image pointers handed out
  // earlier stay valid.
  static std::deque<StagedFile> kept;
  openStaged(&kept.emplace_back(), path, mode);
  return &kept.back().image;
}
