// Loading a patch as the patcher does, for every command that reads one (info, check, apply, and
// make for the revision it upgrades from).
#include <cstdio>
#include <filesystem>
#include <string>

#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "platform/file_path.h"
#include "platform/platform.h"
#include "tool.h"

int loadToolPatch(const std::string& patchPath, PatchBuffer* patch, std::FILE* messages) {
  std::error_code error;
  if (std::filesystem::is_directory(pathFromUtf8(patchPath), error)) {
    printText(messages, "Unable to read the patch %s: it is a folder, not a patch file\n", patchPath.c_str());
    return TOOL_IO_FAILURE;
  }
  // The patcher's own loading and checks, with its messages.
  PatchCheck check = loadCheckedPatch(patchPath.c_str(), patch, messages);
  if (check == PatchCheck::cannotOpen || check == PatchCheck::cannotRead) return TOOL_IO_FAILURE;
  return check == PatchCheck::valid ? TOOL_OK : TOOL_USER_ERROR;
}
