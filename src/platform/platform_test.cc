// Tests of the platform layer's file calls that keep a run's files safe: the image lock, resolved
// names, new files that never follow a symlink or clobber a file, and files that the journal's
// recovery may read; sparse sizes and std::filesystem paths of UTF-8 names.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_path.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"

namespace fs = std::filesystem;

namespace {

TEST(PlatformFiles, AnExclusiveLockKeepsASecondOpeningOutUntilTheFirstIsClosed) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  writeWholeFile(path, "image");
  std::FILE* first = std::fopen(path.c_str(), "r+b");
  std::FILE* second = std::fopen(path.c_str(), "rb");  // a check that only reads is kept out too
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lockFileExclusive(first), FileLock::taken);
  EXPECT_EQ(lockFileExclusive(second), FileLock::heldByAnother);
  std::fclose(first);
  EXPECT_EQ(lockFileExclusive(second), FileLock::taken);
  std::fclose(second);
}

TEST(PlatformFiles, AnUnlockedFileStaysOpenAndAnotherMayLockIt) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  writeWholeFile(path, "image");
  std::FILE* first = std::fopen(path.c_str(), "r+b");
  std::FILE* second = std::fopen(path.c_str(), "r+b");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(lockFileExclusive(first), FileLock::taken);
  unlockFile(second);  // holds no lock: the first one's stays
  EXPECT_EQ(lockFileExclusive(second), FileLock::heldByAnother);
  unlockFile(first);
  EXPECT_EQ(lockFileExclusive(second), FileLock::taken);
  EXPECT_EQ(lockFileExclusive(first), FileLock::heldByAnother);  // the one who unlocked is now kept out in turn
  char head[5] = {};
  EXPECT_TRUE(readFileAt(first, 0, head, 5));  // still open and readable
  EXPECT_EQ(std::string(head, 5), "image");
  std::fclose(first);
  std::fclose(second);
}

TEST(PlatformFiles, EveryPathToAFileResolvesToOneName) {
  TempDir dir;
  fs::create_directory(dir.path("real"));
  std::string real = dir.path("real/image.iso");
  writeWholeFile(real, "image");
  fs::create_symlink(real, dir.path("link.iso"));
  fs::create_directory_symlink(dir.path("real"), dir.path("folder-link"));
  const std::string canonical = fs::canonical(real).string();
  for (const std::string& path :
       {real, dir.path("link.iso"), dir.path("folder-link/image.iso"), dir.path("real/../real/./image.iso")}) {
    SCOPED_TRACE(path);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(file);
    std::string resolved;
    EXPECT_TRUE(resolvedPathOf(file, path.c_str(), &resolved));
    EXPECT_EQ(resolved, canonical);
    std::fclose(file);
  }
  // A name that leads elsewhere than the file opened is not the file's name.
  std::FILE* file = std::fopen(real.c_str(), "rb");
  fs::rename(real, dir.path("real/moved.iso"));
  writeWholeFile(real, "another");
  std::string resolved;
  EXPECT_FALSE(resolvedPathOf(file, real.c_str(), &resolved));
  std::fclose(file);

  EXPECT_TRUE(resolvedPathOfName(dir.path("folder-link/new.undo").c_str(), &resolved));
  EXPECT_EQ(resolved, fs::canonical(dir.path("real")).string() + "/new.undo");
  EXPECT_FALSE(resolvedPathOfName(dir.path("missing/new.undo").c_str(), &resolved));
}

// POSIX names are their bytes: another case, a trailing dot or blank is another file. (Windows takes
// those for the same name; vt2tool.exe's ToolRunE2E tests show it under Wine.)
TEST(PlatformFiles, TwoNamesReachOneFileByTheirResolvedNamesOrTheFileItself) {
  TempDir dir;
  fs::create_directory(dir.path("real"));
  fs::create_directory_symlink(dir.path("real"), dir.path("folder-link"));
  std::string image = dir.path("real/disc.iso"), journal = image + ".vt2undo";
  writeWholeFile(image, "image");
  fs::create_hard_link(image, dir.path("second-name.iso"));
  fs::create_symlink(image, dir.path("link.iso"));
  struct Case {
    std::string name, other;
    bool same;
  } cases[] = {
      {journal, journal, true},  // neither exists
      {dir.path("real/../real/./disc.iso.vt2undo"), journal, true},
      {dir.path("folder-link/disc.iso.vt2undo"), journal, true},
      {dir.path("second-name.iso"), image, true},
      {dir.path("link.iso"), image, true},
      {dir.path("real/DISC.ISO.VT2UNDO"), journal, false},
      {journal + ".", journal, false},
      {journal + " ", journal, false},
      {dir.path("real/disc.iso.vt2und"), journal, false},
      {dir.path("missing/disc.iso.vt2undo"), journal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesOneFile(c.name.c_str(), c.other.c_str()), c.same);
    EXPECT_EQ(namesOneFile(c.other.c_str(), c.name.c_str()), c.same);
  }

  struct Suffix {
    std::string name;
    bool ends;
  } suffixes[] = {{"x.vt2undo", true},   {"backups/disc.iso.vt2undo", true},
                  {".vt2undo", true},    {"x.VT2UNDO", false},
                  {"x.vt2undo.", false}, {"x.vt2undo ", false},
                  {"x.vt2undo/", false}, {"x.vt2und", false},
                  {"x.vt2undox", false}};
  for (const Suffix& c : suffixes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameEndsWith(c.name.c_str(), ".vt2undo"), c.ends);
  }
}

TEST(PlatformFiles, ANewFileIsNeverAnExistingNameNorMadeThroughASymlink) {
  TempDir dir;
  std::string existing = dir.path("existing"), target = dir.path("target");
  writeWholeFile(existing, "keep me");
  writeWholeFile(target, "keep me too");
  fs::create_symlink(target, dir.path("to-target"));
  // A link to nothing is the telling case: O_CREAT without O_EXCL or O_NOFOLLOW would follow it
  // and make "nowhere". With O_EXCL the link itself counts as an existing name, hence EEXIST for
  // all three names.
  fs::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  for (const std::string& name : {existing, dir.path("to-target"), dir.path("dangling")}) {
    SCOPED_TRACE(name);
    // Cleared so that the value checked below can only come from this round's call.
    errno = 0;
    EXPECT_EQ(createNewFile(name.c_str(), true), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(readWholeText(existing), "keep me");
  EXPECT_EQ(readWholeText(target), "keep me too");
  EXPECT_FALSE(fs::exists(dir.path("nowhere")));
  EXPECT_EQ(createNewFile(dir.path(std::string(300, 'n')).c_str(), true), nullptr);  // a name too long

  std::FILE* made = createNewFile(dir.path("made").c_str(), true);
  ASSERT_TRUE(made);
  std::fclose(made);
  struct stat status;
  ASSERT_EQ(stat(dir.path("made").c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(PlatformFiles, OnlyARegularFileOfTheUsersOwnIsOpenedAsOneThisProgramMade) {
  TempDir dir;
  auto ownFile = [&](const std::string& name, mode_t mode) {
    writeWholeFile(dir.path(name), "journal");
    chmod(dir.path(name).c_str(), mode);
  };
  ownFile("own", 0600);
  ownFile("group-writable", 0660);
  ownFile("others-writable", 0606);
  ownFile("someone-elses", 0600);
  ASSERT_EQ(chown(dir.path("someone-elses").c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
  fs::create_symlink(dir.path("own"), dir.path("symlink"));
  fs::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  fs::create_directory(dir.path("folder"));
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);  // opened without waiting for a writer
  struct Case {
    std::string name;
    bool opens, missing;
  } cases[] = {
      {"own", true, false},
      {"missing", false, true},
      {std::string(300, 'n'), false, true},
      {"group-writable", false, false},
      {"others-writable", false, false},
      {"someone-elses", false, false},
      {"symlink", false, false},
      {"dangling", false, false},
      {"folder", false, false},
      {"fifo", false, false},
      {"/dev/null", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    std::string path = c.name[0] == '/' ? c.name : dir.path(c.name);
    bool missing = !c.missing;
    std::FILE* file = openOwnFileForReading(path.c_str(), &missing);
    EXPECT_EQ(file != nullptr, c.opens);
    EXPECT_EQ(missing, c.missing);
    if (file) std::fclose(file);
  }
}

TEST(PlatformFiles, ARenameWithoutReplacingLeavesATakenNameAlone) {
  TempDir dir;
  std::string from = dir.path("from"), to = dir.path("to");
  writeWholeFile(from, "new");
  writeWholeFile(to, "old");
  EXPECT_FALSE(renameNoReplace(from.c_str(), to.c_str()));
  EXPECT_EQ(readWholeText(to), "old");
  fs::remove(to);
  // A dangling symlink takes the name as well, though fs::exists, which follows links, would call
  // it absent. Both refusals must leave `from` in place, since the last rename needs it.
  fs::create_symlink(dir.path("nowhere"), to);
  EXPECT_FALSE(renameNoReplace(from.c_str(), to.c_str()));
  EXPECT_FALSE(fs::exists(dir.path("nowhere")));
  fs::remove(to);
  EXPECT_TRUE(renameNoReplace(from.c_str(), to.c_str()));
  EXPECT_EQ(readWholeText(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(PlatformFiles, ASparseSizeAddsZerosThatTakeNoDiscSpace) {
  TempDir dir;
  std::string path = dir.path("sample.iso");
  std::FILE* file = createNewFile(path.c_str(), false);
  ASSERT_TRUE(file);
  ASSERT_TRUE(std::fwrite("abc", 3, 1, file) == 1);
  // 1 GiB, far above the 1 MiB of disc space allowed below, so a file filled with real zeros could
  // not pass.
  const std::uint64_t size = 1ull << 30;
  EXPECT_TRUE(setSparseFileSize(file, size));  // after the unflushed bytes, which it keeps
  // This write goes past the stream's buffer, which setSparseFileSize has already flushed. It
  // covers the last two bytes, so it ends exactly at `size` and does not make the file longer.
  EXPECT_TRUE(writeFileAt(file, size - 2, "yz", 2));
  std::fclose(file);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), size);
  // st_blocks counts units of 512 bytes, whatever the file system's own block size.
  EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, 1u << 20);
  // The fourth byte, and the first of the three read at size - 3, lie in the part that was added
  // and never written, so they read as zeros.
  EXPECT_EQ(readBytesAt(path, 0, 4), (std::vector<unsigned char>{'a', 'b', 'c', 0}));
  EXPECT_EQ(readBytesAt(path, size - 3, 3), (std::vector<unsigned char>{0, 'y', 'z'}));
}

// Pieces written at an offset read back whole, by one gathering write, piece by piece (more pieces
// than one gathering call takes), or through a stream without a descriptor; a read past the end
// is a short count, and fails.
TEST(PlatformFiles, PiecesWrittenAtAnOffsetReadBackWholeAndAReadPastTheEndFails) {
  TempDir dir;
  // The three cases take the three ways through writeFilePiecesAt: pwritev for up to 64 pieces,
  // one writeFileAt per piece for 65, and the stream's own seek and write when fileno gives no
  // descriptor, as with fmemopen.
  struct Case {
    const char* what;
    std::size_t pieces;
    bool inMemory;
  };
  for (Case c : {Case{"gathered", 3, false}, Case{"more pieces than one call takes", 65, false},
                 Case{"a stream without a descriptor", 3, true}}) {
    SCOPED_TRACE(c.what);
    char memory[1024] = {};
    std::string path = dir.path("pieces");
    // "w+b" empties the file, so the second case does not read what the first one left under the
    // same path.
    std::FILE* file = c.inMemory ? fmemopen(memory, sizeof memory, "r+b") : std::fopen(path.c_str(), "w+b");
    ASSERT_TRUE(file);
    std::vector<std::string> texts;
    // Lengths run 1, 2, 3 and the letters change from piece to piece, so a piece lost, repeated or
    // out of order shows. Three pieces give "a", "bb", "ccc", 6 bytes in all; 65 give 21 * 6 + 1 +
    // 2 = 129.
    for (std::size_t k = 0; k < c.pieces; ++k) texts.push_back(std::string(k % 3 + 1, static_cast<char>('a' + k % 26)));
    // The pieces only point into `texts`, which must therefore be complete first: growing it could
    // move the strings and leave the pointers dangling.
    std::vector<FilePiece> pieces;
    std::string whole;
    for (const std::string& text : texts) {
      pieces.push_back({text.data(), text.size()});
      whole += text;
    }
    ASSERT_TRUE(writeFilePiecesAt(file, 100, pieces.data(), pieces.size()));
    // One byte more than was written, read from 99: the byte before the first piece must come back
    // as zero, and the 'x' filling shows any byte that was not read.
    std::string back(whole.size() + 1, 'x');
    EXPECT_TRUE(readFileAt(file, 99, back.data(), back.size()));
    EXPECT_EQ(back, std::string(1, '\0') + whole);
    // The memory stream ends with its whole buffer, at 1024, while the file ends after its last
    // piece, at 106 or 229.
    std::uint64_t end = c.inMemory ? sizeof memory : 100 + whole.size();
    char past = 0;
    // One of the two bytes asked for exists, so this is a short count; the next read starts at the
    // end and gets nothing.
    EXPECT_FALSE(readFileAt(file, end - 1, back.data(), 2));
    EXPECT_FALSE(readFileAt(file, end, &past, 1));
    std::fclose(file);
  }
}

// The pieces come to their user in order, each with its own bytes, however far the reader runs
// ahead of it (more pieces than buffers); a read past the end stops at that piece, and so does a
// user that refuses one, while the reader may be pieces ahead.
TEST(PlatformFiles, PiecesReadAheadComeInOrderUntilAReadOrTheirUserStops) {
  struct Case {
    const char* what;
    std::uint64_t fileBytes;  // the pieces ask for 10 of 1000 bytes at 1000-byte steps
    std::size_t refuseAt;     // the piece the user refuses (10: none)
    bool read;
    std::size_t failedAt, taken;
  };
  const std::vector<Case> cases = {
      {"all read", 10000, 10, true, 0, 10},
      {"the file ends inside the seventh", 6500, 10, false, 6, 6},
      {"the user refuses the third", 10000, 2, false, 10, 3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.path("pieces");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(c.fileBytes));
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(k * 13 + k / 1000);
    writeWholeFile(path, bytes);
    std::vector<ReadPiece> pieces;
    for (std::uint64_t at = 0; at < 10000; at += 1000) pieces.push_back({at, at + 1000});
    struct User {
      const std::vector<unsigned char>& bytes;
      const std::vector<ReadPiece>& pieces;
      std::size_t refuseAt, taken = 0;
      bool right = true;
    } user{bytes, pieces, c.refuseAt};
    auto take = [](void* context, std::size_t index, const unsigned char* got) {
      User* u = static_cast<User*>(context);
      u->right = u->right && index == u->taken &&
                 std::equal(got, got + 1000, u->bytes.begin() + static_cast<std::ptrdiff_t>(u->pieces[index].from));
      ++u->taken;
      return index != u->refuseAt;
    };
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(file);
    std::size_t failedAt = 0;
    EXPECT_EQ(readPiecesAhead(file, pieces.data(), pieces.size(), take, &user, &failedAt), c.read) << c.what;
    if (!c.read) {
      EXPECT_EQ(failedAt, c.failedAt) << c.what;
    }
    EXPECT_EQ(user.taken, c.taken) << c.what;
    EXPECT_TRUE(user.right) << c.what;
    std::fclose(file);
  }
}

TEST(PlatformFiles, FilesystemPathsOfUtf8NamesReachTheirFiles) {
  TempDir dir;
  // Cyrillic, Japanese, and a name that is no UTF-8 at all, which a POSIX file name may be.
  for (const std::string name :
       {"\xD0\x9F\xD0\xB0\xD1\x82\xD1\x87", "\xE3\x83\x91\xE3\x83\x83\xE3\x83\x81", "latin1 \xE9"}) {
    SCOPED_TRACE(name);
    std::string path = dir.path(name);
    fs::path made = pathFromUtf8(path);
    EXPECT_EQ(utf8FromPath(made), path);
    EXPECT_EQ(utf8FromPath(made.filename()), name);
    writeWholeFile(path, name);
    EXPECT_TRUE(fs::is_regular_file(made));
    EXPECT_EQ(utf8FromPath(pathFromUtf8(dir.root) / pathFromUtf8(name)), path);
  }
}

}  // namespace
