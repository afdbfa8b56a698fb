// A file opened as a stream whose reads fail from a chosen byte on, as a disc with bad sectors fails
// them (EIO), for the tests of what a run says when the image cannot be read. The stream has no file
// descriptor, so the program reaches it through the stream alone, positioning it for every read.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Opens `path` for reading and writing; every read that reaches byte `failFrom` or past it fails
// with EIO (the bytes before it are delivered first). Null when the file cannot be opened.
std::FILE* openWithFailingReads(const std::string& path, std::uint64_t failFrom);
