// Loading and checking a patch, with the messages of every refusal.
#include "patch/patch_check.h"

#include "platform/platform.h"

// Turns the outcome of loadPatch, hasPatchMagic and findPatchDamage into one verdict, stopping at
// the first failure, since each step relies on the one before it.
PatchCheck loadCheckedPatch(const char* path, PatchBuffer* patch, std::FILE* messages) {
  PatchLoad load = loadPatch(path, patch);
  PatchCheck check = PatchCheck::valid;
  char reason[96];
  if (load == PatchLoad::cannotOpen) {
    printText(messages, PATCH_OPEN_FAILURE, path);
    check = PatchCheck::cannotOpen;
  } else if (load == PatchLoad::cannotRead) {
    printText(messages, PATCH_READ_FAILURE, path);
    check = PatchCheck::cannotRead;
  } else if (load == PatchLoad::notAPatch || !hasPatchMagic(*patch)) {
    printText(messages, INVALID_PATCH, path);
    check = PatchCheck::invalid;
  } else if (findPatchDamage(*patch, reason, sizeof reason)) {
    printText(messages, DAMAGED_PATCH, path, reason);
    check = PatchCheck::damaged;
  }
  // A failed load leaves `patch` untouched, so the caller must pass an empty one: releasePatch
  // frees whatever it holds.
  if (check != PatchCheck::valid) releasePatch(patch);
  return check;
}
