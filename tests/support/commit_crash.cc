// The tests' hook after every write of a commit: it counts the writes and, when a test asks for it,
// ends the process right after the chosen one, as a crash or a closed window would.
#include "support/commit_crash.h"

#include <unistd.h>

namespace {
int crashAfter = 0;
}  // namespace

int commitWritesSeen = 0;

void crashAtCommitWrite(int n) {
  crashAfter = n;
  commitWritesSeen = 0;
}

void countCommitWrite() {
  ++commitWritesSeen;
  if (crashAfter > 0 && commitWritesSeen == crashAfter) _exit(CRASH_EXIT_CODE);
}
