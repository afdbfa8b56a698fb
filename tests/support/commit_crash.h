// The crash seam of the test build's commit (support/commit_seam_stub.cc).
#pragma once

inline constexpr int CRASH_EXIT_CODE = 78;

// When above 0, the process ends with CRASH_EXIT_CODE right after this write of a commit (counted
// from 1 over the run's journal and image writes). Set it in a death test's child.
extern int crashAfterCommitWrite;
// The writes of commits seen so far in this process.
extern int commitWritesSeen;
