// An image file opened as a staged image for in-process tests, and its commit to the disc.
#pragma once
#include <cstdio>
#include <string>

#include "image/staged_image.h"

struct StagedFile {
  std::FILE* file = nullptr;
  StagedImage image;
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
};

// Opens `path` with `mode` (aborting when it cannot) and starts staging over it.
void openStaged(StagedFile* staged, const std::string& path, const char* mode = "r+b");
// A staged file that lives until the process ends, for tests that hand its image on.
StagedImage* keptStagedImage(const std::string& path, const char* mode = "r+b");
// Writes what was staged through the undo journal beside the image, as a run's end does, with the
// tests' hook after every write (support/commit_crash.h).
void commitStaged(StagedFile* staged);
