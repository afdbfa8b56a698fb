// The program's form of the hook called after every write of a commit: it does nothing. Tests
// link their own form, which ends the process at a chosen write.
#include "image/undo_journal.h"

void noteCommitWrite() {}
