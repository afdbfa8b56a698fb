// Undo files: a kept journal (apply --keep-undo), how it stands to an image, and putting it back.
#pragma once
#include <cstdint>
#include <cstdio>

// How an undo file stands to an image.
enum class UndoState { unreadable, damaged, otherImage, differs, applicable, alreadyUndone };
struct UndoCheck {
  UndoState state = UndoState::unreadable;
  std::uint64_t range = 0, offset = 0, length = 0;  // differs: the first range that holds neither
  std::uint64_t ranges = 0, bytes = 0;              // of the whole file
};
// Applicable: every range holds the bytes the run wrote (or, some of them, the old ones already).
// AlreadyUndone: every range holds its old bytes.
UndoCheck checkUndoFile(const char* undoPath, std::FILE* image);
// Puts back the old bytes of an undo file, whatever the ranges hold now. It goes beside the image as
// its journal first (copied under a new name no longer than the journal's, then renamed without
// replacing anything), so that an undo cut off is finished by the next run on the image.
void undoWithFile(const char* undoPath, std::FILE* image, const char* imagePath);
