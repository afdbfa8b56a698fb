// The hook that vt2tool passes to its commits and undos: none, or in the tests' crashable build the
// one that ends the process after a chosen write (tests/crash_seam.cc).
#pragma once
#include "commit/commit.h"

#ifdef VT2_CRASHABLE_TOOL
// Ends the process (status 78) right after the write named by VT2_CRASH_AFTER_WRITE.
void crashAfterChosenWrite();
inline constexpr CommitWriteHook TOOL_WRITE_HOOK = crashAfterChosenWrite;
#else
inline constexpr CommitWriteHook TOOL_WRITE_HOOK = nullptr;
#endif
