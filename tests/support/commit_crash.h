// The tests' commit hook (support/commit_crash.cc), which a test passes to the commits it cuts off.
#pragma once

inline constexpr int CRASH_EXIT_CODE = 78;

// From now on, counting from 1 over the writes of commits (journal and image) that were given
// countCommitWrite, the process ends with CRASH_EXIT_CODE right after write `n` (never, for 0).
// Call it in a death test's child.
void crashAtCommitWrite(int n);
// The hook to pass (CommitOptions::noteWrite and the like).
void countCommitWrite();
// The writes of commits seen since the last crashAtCommitWrite.
extern int commitWritesSeen;
