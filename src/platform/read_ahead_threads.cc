// Reading a file's pieces ahead of their use on a thread of its own, for the systems that have
// threads (Linux, Windows); the browser's one-thread form is in platform_browser.cc.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// The reader and its user meet here: `read` pieces are in their buffers, `used` of them handed on.
struct Ahead {
  std::FILE* file = nullptr;
  const ReadPiece* pieces = nullptr;
  std::size_t count = 0;
  std::vector<std::vector<unsigned char>> buffers;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t read = 0, used = 0;
  bool failed = false, stop = false;  // failed: at piece `read`
};

void readAhead(Ahead* a) {
  for (std::size_t i = 0; i < a->count; ++i) {
    {
      std::unique_lock<std::mutex> hold(a->mutex);
      a->changed.wait(hold, [&] { return a->stop || i < a->used + READ_AHEAD_BUFFERS; });
      if (a->stop) return;
    }
    const ReadPiece& p = a->pieces[i];
    bool read =
        readFileAt(a->file, p.from, a->buffers[i % READ_AHEAD_BUFFERS].data(), static_cast<std::size_t>(p.to - p.from));
    std::lock_guard<std::mutex> hold(a->mutex);
    a->failed = !read;
    if (read) a->read = i + 1;
    a->changed.notify_all();
    if (!read) return;
  }
}

// Stops the reader wherever it is, however the user's loop ends, and waits for it.
struct AheadStop {
  Ahead* a;
  std::thread* thread;
  ~AheadStop() {
    {
      std::lock_guard<std::mutex> hold(a->mutex);
      a->stop = true;
      a->changed.notify_all();
    }
    if (thread->joinable()) thread->join();
  }
};

}  // namespace

std::size_t readAheadPieceBytes() { return std::size_t{1} << 20; }

bool readPiecesAhead(std::FILE* file, const ReadPiece* pieces, std::size_t count,
                     bool (*take)(void* context, std::size_t index, const unsigned char* bytes), void* context,
                     std::size_t* failedAt) {
  Ahead a;
  a.file = file;
  a.pieces = pieces;
  a.count = count;
  a.buffers.assign(READ_AHEAD_BUFFERS, std::vector<unsigned char>(readAheadPieceBytes()));
  std::thread thread;
  AheadStop stop{&a, &thread};
  thread = std::thread(readAhead, &a);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* bytes = nullptr;
    {
      std::unique_lock<std::mutex> hold(a.mutex);
      a.changed.wait(hold, [&] { return a.read > i || a.failed; });
      if (a.read > i) bytes = a.buffers[i % READ_AHEAD_BUFFERS].data();
    }
    if (!bytes || !take(context, i, bytes)) {
      *failedAt = bytes ? count : i;
      return false;
    }
    std::lock_guard<std::mutex> hold(a.mutex);
    ++a.used;
    a.changed.notify_all();
  }
  return true;
}
