// Loading and checking a patch, with the messages of every refusal.
#include "patch/patch_check.h"

PatchCheck loadCheckedPatch(const char* path, PatchBuffer* patch, std::FILE* messages) {
  PatchLoad load = loadPatch(path, patch);
  PatchCheck check = PatchCheck::valid;
  char reason[96];
  if (load == PatchLoad::cannotOpen) {
    std::fprintf(messages, PATCH_OPEN_FAILURE, path);
    check = PatchCheck::cannotOpen;
  } else if (load == PatchLoad::cannotRead) {
    std::fprintf(messages, PATCH_READ_FAILURE, path);
    check = PatchCheck::cannotRead;
  } else if (load == PatchLoad::notAPatch || !hasPatchMagic(*patch)) {
    std::fprintf(messages, INVALID_PATCH, path);
    check = PatchCheck::invalid;
  } else if (findPatchDamage(*patch, reason, sizeof reason)) {
    std::fprintf(messages, DAMAGED_PATCH, path, reason);
    check = PatchCheck::damaged;
  }
  if (check != PatchCheck::valid) releasePatch(patch);
  return check;
}
