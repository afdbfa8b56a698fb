// Journals as earlier builds wrote them (version 1: no piece digests; version 2: no file extents,
// and each record's checksum of its new bytes), made from this build's own, for the tests of what
// still reads them.
#pragma once
#include <cstdint>
#include <string>

// Rewrites the complete journal (or kept undo file) at `path` as `version` (1 or 2), with the same
// records. Their new bytes, whose checksums those versions keep, are read from `newImage`, an image
// that holds at every record's range what the run wrote there.
void rewriteAsEarlierVersion(const std::string& path, std::uint32_t version, const std::string& newImage);
