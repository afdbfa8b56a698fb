// The platform layer: 64-bit file positioning, syncing a file to the disc, and waiting.
// Nothing outside src/platform knows which system the program runs on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Positions the stream at `offset` bytes from its start. False when the C library reports a failure.
bool seekFile64(std::FILE* stream, std::uint64_t offset);
// Positions the stream at its end. False when the C library reports a failure.
bool seekFileEnd64(std::FILE* stream);
// The stream's position, or -1 when it cannot be told.
std::int64_t tellFile64(std::FILE* stream);
// Hands the stream's written data to the disc (after the caller flushed it). False on failure.
bool syncFile(std::FILE* stream);
// Reads or writes exactly `count` bytes at `offset` of the file under the stream, without moving
// through the stream's buffer: callers that use these do all their reading and writing of that file
// with them. False on failure or a short count.
bool readFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count);
bool writeFileAt(std::FILE* stream, std::uint64_t offset, const void* bytes, std::size_t count);
// Whether the stream is a terminal (a console window).
bool isTerminal(std::FILE* stream);
// Whether the stream is a regular file, where every position below 2^63 can be reached.
bool isRegularFile(std::FILE* stream);
// Puts the folder entry of a newly made or removed file on the disc (POSIX syncs the folder that
// holds `path`; Windows needs nothing). False on failure.
bool syncFolderOf(const char* path);

// Opens a regular file for reading, as "rb" would, without blocking on anything else (a FIFO, a
// device). Null when it cannot be opened; `notRegular` tells whether it was something other than a
// regular file.
std::FILE* openRegularFileForReading(const char* path, bool* notRegular);
// A write past a file-size limit fails (EFBIG) instead of ending the process (SIGXFSZ on POSIX).
void ignoreFileSizeSignal();

// Pauses the calling thread for `milliseconds`.
void sleepMilliseconds(std::uint32_t milliseconds);
// Sleeps in a loop for ever, without using the processor; never returns.
[[noreturn]] void idleForever();
