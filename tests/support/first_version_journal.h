// Journals as earlier builds wrote them (version 1: no piece digests), made from this build's own, for
// the tests of what still reads them.
#pragma once
#include <string>

// Rewrites the complete journal (or kept undo file) at `path` as version 1, with the same records.
void rewriteAsFirstVersion(const std::string& path);
