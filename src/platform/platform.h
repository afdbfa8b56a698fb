// The platform layer: 64-bit file positioning, syncing a file to the disc, text for the user, and waiting.
// Nothing outside src/platform knows which system the program runs on. The build takes one file
// for each system: platform_windows.cc, or platform_posix.cc with platform_native_posix.cc (Linux)
// or platform_browser.cc (the browser); the waits of Linux and Windows are wait_posix.cc and
// wait_windows.cc, the browser's are in platform_browser.cc; the conversions are utf8.cc, and the
// threaded read-ahead of Linux and Windows read_ahead_threads.cc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The program's own entry, which the platform's main (wmain on Windows, with the arguments turned
// into UTF-8) calls.
int programMain(int argc, char** argv);

// Paths and texts inside the program are UTF-8 byte strings; only this layer turns them into what
// the system takes. On Windows a path that is no valid UTF-8 is handed over as it is (the ANSI code
// page's bytes, as a narrow command line gives them).
std::FILE* openFile(const char* path, const char* mode);
bool renameFile(const char* from, const char* to);
bool removeFile(const char* path);
// One line of standard input, as fgets with `size` reads it, in UTF-8: from a console as typed
// there; from a pipe or a file as its bytes, taken as UTF-8, or in the system's code page when they
// are not valid UTF-8. False when nothing could be read (the line is then left empty on an error).
bool readInputLine(char* line, std::size_t size);
// Sets a console window's output code page to UTF-8 until the program ends (writeText gives it
// characters, whatever its code page).
void prepareConsole();
// Writes the program's UTF-8 text to `stream`: everything the programs print goes through these
// two. Into a pipe or a file the bytes go as they are. A Windows console gets characters
// (WriteConsoleW), since the C library shows UTF-8 there in another code page; a character that
// one write cuts off is finished by the next one to the same stream, and bytes that are no UTF-8
// are shown as U+FFFD.
// A null stream takes the text and shows it nowhere (a run whose messages nobody reads).
void writeText(std::FILE* stream, std::string_view text);
#ifdef __MINGW32__
#define VT2_PRINTF_FORMAT(formatAt, firstAt) __attribute__((format(gnu_printf, formatAt, firstAt)))
#else
#define VT2_PRINTF_FORMAT(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))
#endif
// printf's formatting, written with writeText.
void printText(std::FILE* stream, const char* format, ...) VT2_PRINTF_FORMAT(2, 3);
// Whether the system's terminals paste a dragged file's path as a shell reads it (quoted, escaped,
// or as a file:// URL): POSIX. A Windows console types it in double quotes, and there a backslash
// separates folders.
bool terminalsPasteShellWords();
// What a typed path's leading "~/" stands for: the home folder ($HOME) on POSIX, whose shells write
// it so; empty on Windows, whose console has no such form, and where HOME is not set.
std::string typedPathHome();
// What a typed path's "%NAME%" stands for: on Windows the environment variable NAME (its name
// compared without case, as the system does), in UTF-8. False when it is not set, and always on
// POSIX, whose shells write $NAME and where a percent sign is a name's own character.
bool typedPathVariable(const std::string& name, std::string* value);

// The conversions, by hand and the same everywhere.
bool isValidUtf8(std::string_view text);
std::u16string utf16FromUtf8(std::string_view text);  // a bad sequence becomes U+FFFD
std::string utf8FromUtf16(std::u16string_view text);  // an unpaired surrogate becomes U+FFFD
// One piece of a text written in several: `carry` holds the start of a character that the pieces
// before cut off, and is left holding the one that this piece cuts off at its end. The pieces give
// together what utf16FromUtf8 gives of their whole; what is left in `carry` at the text's end is
// utf16FromUtf8 of it (U+FFFD).
std::u16string utf16FromUtf8Piece(std::string_view piece, std::string* carry);
// Typed bytes as UTF-8: themselves when they are valid UTF-8, else decoded by `fromCodePage`.
std::string utf8FromTypedBytes(std::string_view bytes, std::string (*fromCodePage)(std::string_view));
// Copies `text` into `line` of `size` bytes, zero-terminated, cut before a character that would not fit.
void copyLineCut(const std::string& text, char* line, std::size_t size);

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
// Writes pieces from several places, one after the other from `offset` on: one call where the
// system gathers (POSIX pwritev), else one write per piece.
struct FilePiece {
  const void* bytes;
  std::size_t count;
};
bool writeFilePiecesAt(std::FILE* stream, std::uint64_t offset, const FilePiece* pieces, std::size_t count);
// Reads the pieces of a file in turn and hands each to `take`, in order, once read: the file's
// stretches [from, to), each at most readAheadPieceBytes() long. Natively a thread of its own reads up
// to READ_AHEAD_BUFFERS pieces ahead while `take` works on those before (reading and digesting an
// image take about as long); the browser, which has one thread, reads each piece when it is wanted,
// in pieces large enough that the cost of each read of a picked file counts little. `take` may keep
// the bytes only until it returns. False when a read fails (`failedAt`: that piece's index) or `take`
// gives false (`failedAt`: the count of pieces).
struct ReadPiece {
  std::uint64_t from, to;
};
inline constexpr std::size_t READ_AHEAD_BUFFERS = 4;
std::size_t readAheadPieceBytes();
bool readPiecesAhead(std::FILE* file, const ReadPiece* pieces, std::size_t count,
                     bool (*take)(void* context, std::size_t index, const unsigned char* bytes), void* context,
                     std::size_t* failedAt);
// Sets the file's size, after flushing the stream. What it adds reads as zeros and takes no disc
// space until written, where the file system allows (POSIX holes; on Windows the file is made
// sparse first). False on failure.
bool setSparseFileSize(std::FILE* stream, std::uint64_t size);
// How many bytes a file at `path` may grow to: the free space of its file system that the user may
// take, and no more than the process's file-size limit (POSIX). The largest number when it cannot be
// told (the browser's files, a file system that cannot be asked): only a known lack of room counts.
std::uint64_t roomForFile(const char* path);
// Whether the stream is a terminal (a console window).
bool isTerminal(std::FILE* stream);
// Whether the stream is a regular file, where every position below 2^63 can be reached.
bool isRegularFile(std::FILE* stream);
// Puts the folder entry of a newly made or removed file on the disc (POSIX syncs the folder that
// holds `path`; Windows needs nothing). False on failure.
bool syncFolderOf(const char* path);

// Takes an exclusive lock on the whole file until it is unlocked or closed, without waiting, so that
// two runs never work on one image at once; other programs that lock the file are kept out too
// (POSIX flock; Windows LockFileEx on a byte past any data, so that readers are never kept out).
// Where the file system has no locks (or refuses them for another reason), that is said as such and
// not taken for another holder; `error` gets the system's reason (errno's value) then.
enum class FileLock { taken, heldByAnother, unsupported };
FileLock lockFileExclusive(std::FILE* file, int* error = nullptr);
// Gives up the lock that lockFileExclusive took on this stream; the file stays open. A stream that
// holds no lock is left as it is, and so is another's lock.
void unlockFile(std::FILE* file);
// Names as the system compares them, so that a name the tools refuse (the image, its journal) is
// refused in every spelling that reaches the same file. POSIX names are bytes. Windows first makes
// a name its own (the full path, "/" as "\\", the trailing dots and blanks of the last part
// dropped) and its file systems compare names without case over all of Unicode.
//
// The name of the open file itself, symlinks followed to the real file (Windows: the final path of
// its handle), so that every path that reaches a file gives the same name. False when it cannot be
// told.
bool resolvedPathOf(std::FILE* file, const char* path, std::string* resolved);
// The same for a name that may not exist yet: its folder resolved, its last part as the system
// takes it. False when the folder cannot be resolved or no last part is left.
bool resolvedPathOfName(const char* path, std::string* resolved);
// Whether two resolved names are one (Windows: CompareStringOrdinal without case, as NTFS compares).
bool samePathName(const std::string& a, const std::string& b);
// Whether two names reach one file: their resolved names are one, or both name an existing file
// and it is the same (POSIX st_dev and st_ino; Windows volume serial and file index).
bool namesOneFile(const char* a, const char* b);
// Whether the name, as the system takes it, ends with `suffix` (Windows: compared without case).
bool nameEndsWith(const char* path, std::string_view suffix);
// Whether anything at all has this name, a dangling symlink included; nothing is opened.
bool nameIsTaken(const char* path);

// Creates a new file for reading and writing: never an existing name, never through a symlink
// (POSIX O_CREAT | O_EXCL | O_NOFOLLOW; Windows CREATE_NEW). `userOnly`: readable and writable by
// the user alone (POSIX mode 0600). Null, with errno set, when the name is taken or cannot be made.
std::FILE* createNewFile(const char* path, bool userOnly);
// Opens for reading a file that this program may have made: a regular file, reached without
// following a symlink, owned by the user and writable by no one else (POSIX). Never blocks on a
// FIFO or a device. `missing` tells that nothing has the name (or it cannot exist, being too
// long); null without `missing`: something else is there.
std::FILE* openOwnFileForReading(const char* path, bool* missing);
// Gives `from` the name `to` only when nothing has that name yet; false otherwise.
bool renameNoReplace(const char* from, const char* to);
// Gives the file `from` a second name `to` (a hard link); false when the name is taken or the file
// system has no such links.
bool linkFile(const char* from, const char* to);

// Whether the open file is known to have exactly one name: no second name (a hard link) that a write
// into it would change as well. False when it has more, or when that cannot be told.
bool fileHasOneName(std::FILE* file);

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
