// The program's one stop, declared below every layer that may need it (a table that cannot be read,
// a write that fails, a missing file). The patcher and vt2tool each link their own form of it.
#pragma once

// Prints the closing notice, flushes every stream and never returns. The patcher then idles until
// its window is closed; vt2tool exits with its I/O status instead.
[[noreturn]] void haltWithNotice();
