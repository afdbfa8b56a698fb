// The program's one stop, declared below every layer that may need it (a table that cannot be read,
// a write that fails, a missing file): what stopped the run, as a value its front end shows.
#pragma once
#include <cstdint>
#include <string>

// Why a run stopped. The layers below the run name the kind and word the message; the run records
// the stop and each front end shows it (the run layer says which kinds are the system's failures).
enum class StopKind {
  imageInUse,         // another run or program holds the image's lock
  journalNotOurs,     // something this program did not make has the journal's name
  journalMismatch,    // the journal is damaged or another image's
  journalUnreadable,  // the journal cannot be read again
  imageUnreadable,    // a read of the image failed
  tableUnreadable,    // a file table cannot be read whole (no disc image, or one cut short)
  imageCutShort,      // the run would write past the image's end
  missingArchive,
  missingFile,
  otherFile,               // a file is not the one the patch was made for
  otherResult,             // an item would not leave its file as the patch was made to
  stackConflict,           // two patches of a run change one file, neither made for the other's result
  imageUnwritable,         // the image cannot be opened for writing, or a write of it failed
  journalUnwritable,       // the undo journal cannot be written (no room, no permission)
  undoFileUnwritable,      // the kept undo file cannot be written
  journalRemovalUnsynced,  // the journal was removed, but the disc did not confirm it
};

// What a stop left of the image: as it was before (nothing written, or all of it put back), changed
// with its undo journal beside it, which the next run on the image puts back, or written whole.
enum class ImageLeft { asItWas, withJournal, written };

// A stop, thrown by stopRun and caught once by the run (src/run) or by a front end's one entry.
struct RunStop {
  StopKind kind = StopKind::imageUnreadable;
  std::string message;     // the program's text, line feed included
  std::int32_t item = -1;  // the 0-based item the plan stopped at; -1: before the first, or outside the plan
  int error = 0;           // the system's reason (errno's value), where one is known
  ImageLeft left = ImageLeft::asItWas;
};

#ifdef __MINGW32__
#define VT2_STOP_FORMAT(formatAt, firstAt) __attribute__((format(gnu_printf, formatAt, firstAt)))
#else
#define VT2_STOP_FORMAT(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))
#endif

// Ends the run in progress with its reason: `format` filled in printf's way is its message, which
// the code that catches the stop prints. Whatever the run holds is released as it unwinds.
[[noreturn]] void stopRun(StopKind kind, const char* format, ...) VT2_STOP_FORMAT(2, 3);
// A stop's value, made as stopRun makes it but not thrown: what a dry run records that the commit
// would stop with.
RunStop madeRunStop(StopKind kind, const char* format, ...) VT2_STOP_FORMAT(2, 3);
// The same for a stop that leaves the image otherwise than as it was.
[[noreturn]] void stopRunLeaving(ImageLeft left, StopKind kind, const char* format, ...) VT2_STOP_FORMAT(3, 4);

// A failed read's cause for a message: the system's text for `error`, or, when the read failed for
// no error of the system's (the file ended), that the file is shorter than it was.
std::string readFailureCause(int error);
