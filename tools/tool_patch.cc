// Loading a patch as the patcher does, for every command that reads one (info, check, apply, and
// make for the revision it upgrades from).
#include <cstdio>
#include <string>

#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "tool.h"

int loadToolPatch(const std::string& patchPath, PatchBuffer* patch, std::FILE* messages) {
  // The patcher's own loading and checks, with its messages.
  PatchCheck check = loadCheckedPatch(patchPath.c_str(), patch, messages);
  if (check == PatchCheck::cannotOpen || check == PatchCheck::cannotRead) return TOOL_IO_FAILURE;
  return check == PatchCheck::valid ? TOOL_OK : TOOL_USER_ERROR;
}
