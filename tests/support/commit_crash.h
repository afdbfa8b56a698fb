// The crash seam of the test build's commit (support/commit_seam_stub.cc).
#pragma once

inline constexpr int CRASH_EXIT_CODE = 78;

// From now on, counting from 1 over the writes of commits (journal and image), the process ends
// with CRASH_EXIT_CODE right after write `n` (never, for 0). Call it in a death test's child.
void crashAtCommitWrite(int n);
// The writes of commits seen since the last crashAtCommitWrite.
extern int commitWritesSeen;
