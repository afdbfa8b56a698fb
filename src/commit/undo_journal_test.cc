// Tests of the commit and the undo journal: which bytes a commit journals and writes, and the
// recovery of a commit cut off at a write, for a complete, an unfinished, a damaged journal and one
// of another image, also staged for a dry run; what lies around the journal (a lock, symlinks,
// other paths, names taken or too long, kept undo files).
#include "commit/undo_journal.h"
#include "commit/commit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "halt/halt.h"
#include "image/staged_image.h"
#include "platform/platform.h"
#include "support/commit_crash.h"
#include "support/earlier_journal.h"
#include "support/failing_reads.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint32_t FIRST_RUN = 100, SECOND_RUN = 300;  // relative sectors of the two ranges

std::uint64_t readU64(const std::vector<unsigned char>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}
std::uint32_t readU32(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(readU64(bytes, at) & 0xFFFFFFFFu);
}

struct TwoRanges {
  TempDir dir;
  std::string image = dir.path("image.iso");
  std::string journal = image + JOURNAL_SUFFIX;
  std::vector<unsigned char> firstNew = patternBytes(4096, 3), secondNew = patternBytes(4096, 4);
  ImageDigest before;
  // The files the commit changes: each range is the first two sectors of a file of three.
  std::vector<ImageExtent> files = {{relativeByte(FIRST_RUN), 3 * 2048}, {relativeByte(SECOND_RUN), 3 * 2048}};
};

CommitOptions optionsWithFiles(const TwoRanges& disc) {
  CommitOptions options;
  options.noteWrite = countCommitWrite;
  options.files = disc.files;
  return options;
}

// An image whose two runs hold old bytes; the commit gives both new ones. Its writes, counted from
// 1: the journal's header, its two records and its completion, the two ranges, the removal.
void layTwoRanges(TwoRanges* disc) {
  createSparseImage(disc->image);
  writeBytesAt(disc->image, relativeByte(FIRST_RUN), patternBytes(4096, 1));
  writeBytesAt(disc->image, relativeByte(SECOND_RUN), patternBytes(4096, 2));
  disc->before = imageDigest(disc->image);
}

// Commits the two ranges and ends the process right after write `crashAt`; gives the exit code.
int commitCutOff(TwoRanges* disc, int crashAt) {
  int exitCode = 0;
  outputOfChild(
      [&] {
        StagedFile staged;
        openStaged(&staged, disc->image);
        stageReference(&staged.image, relativeByte(FIRST_RUN), disc->firstNew.data(), 4096);
        stageReference(&staged.image, relativeByte(SECOND_RUN), disc->secondNew.data(), 4096);
        crashAtCommitWrite(crashAt);
        commitStagedImage(&staged.image, optionsWithFiles(*disc));
      },
      &exitCode);
  return exitCode;
}

std::string recover(const std::string& image) {
  return outputOfRun([&] {
    std::FILE* file = std::fopen(image.c_str(), "r+b");
    ASSERT_TRUE(file);
    recoverInterruptedRun(file, image.c_str());
  });
}

TEST(UndoJournalRecovery, ACommitCutOffAtAnyWriteIsUndone) {
  for (int crashAt = 1; crashAt <= 6; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TwoRanges disc;
    layTwoRanges(&disc);
    ASSERT_EQ(commitCutOff(&disc, crashAt), CRASH_EXIT_CODE);
    ASSERT_TRUE(std::filesystem::exists(disc.journal));
    // Until its completion has left the journal's buffer (the first image write comes after it),
    // the journal is unfinished: it is dropped without a word.
    std::string said = crashAt <= 4 ? "" : RUN_UNDONE;
    EXPECT_EQ(recover(disc.image), said);
    EXPECT_EQ(imageDigest(disc.image), disc.before);
    EXPECT_FALSE(std::filesystem::exists(disc.journal));
  }
  TwoRanges disc;
  layTwoRanges(&disc);
  EXPECT_EQ(commitCutOff(&disc, 7), CRASH_EXIT_CODE);  // after the removal: the run is done
  EXPECT_EQ(readBytesAt(disc.image, relativeByte(SECOND_RUN), 4096), disc.secondNew);
  EXPECT_EQ(recover(disc.image), "");
  EXPECT_EQ(readBytesAt(disc.image, relativeByte(FIRST_RUN), 4096), disc.firstNew);
}

TEST(UndoJournalRecovery, ATornRangeIsPutBackToo) {
  TwoRanges disc;
  layTwoRanges(&disc);
  ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);
  // The second range torn as a disc tears it, a sector at a time: some pieces new, the others old.
  for (std::size_t piece : {1, 2, 5}) {
    auto from = disc.secondNew.begin() + static_cast<std::ptrdiff_t>(piece * JOURNAL_PIECE);
    writeBytesAt(disc.image, relativeByte(SECOND_RUN) + piece * JOURNAL_PIECE,
                 std::vector<unsigned char>(from, from + JOURNAL_PIECE));
  }
  EXPECT_EQ(recover(disc.image), RUN_UNDONE);
  EXPECT_EQ(imageDigest(disc.image), disc.before);
}

// One range of `length` new bytes at `offset` into the first run, cut off right after it was written
// (the journal's header, its record, its completion, the range).
struct OneRange {
  TempDir dir;
  std::string image = dir.path("image.iso");
  std::uint64_t offset;
  std::vector<unsigned char> oldBytes, newBytes;
};

void layOneRange(OneRange* disc, std::uint64_t offsetInRun, std::size_t length) {
  createSparseImage(disc->image);
  disc->offset = relativeByte(FIRST_RUN) + offsetInRun;
  disc->oldBytes = patternBytes(length, 1);
  disc->newBytes = patternBytes(length, 2);
  writeBytesAt(disc->image, disc->offset, disc->oldBytes);
  int exitCode = 0;
  outputOfChild(
      [&] {
        StagedFile staged;
        openStaged(&staged, disc->image);
        stageReference(&staged.image, disc->offset, disc->newBytes.data(), length);
        crashAtCommitWrite(4);
        commitStaged(&staged);
      },
      &exitCode);
  ASSERT_EQ(exitCode, CRASH_EXIT_CODE);
}

TEST(UndoJournalRecovery, EveryPieceOfARangeMustHoldItsOldOrItsNewBytes) {
  // A range from byte 700 of a sector to 2700: its pieces are bytes 700..1023, 1024..1535,
  // 1536..2047 and 2048..2699 of the run, cut where the image's offsets pass a multiple of 512.
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> oldBytes;    // from, to, in the range: old again
    std::vector<std::pair<std::size_t, std::size_t>> otherBytes;  // bytes neither old nor new
    bool undone;
  } cases[] = {
      {"nothing written", {{0, 2000}}, {}, true},
      {"all written", {}, {}, true},
      {"the first piece alone written", {{324, 2000}}, {}, true},
      {"a middle and the last piece written", {{0, 836}}, {}, true},
      {"the first and the last piece written", {{324, 1348}}, {}, true},
      {"a piece torn inside", {{324, 600}}, {}, false},
      {"one byte of other bytes", {}, {{1500, 1501}}, false},
      {"another copy's bytes in the last piece", {{0, 1348}}, {{1348, 2000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneRange disc;
    layOneRange(&disc, 700, 2000);
    for (auto [from, to] : c.oldBytes)
      writeBytesAt(disc.image, disc.offset + from,
                   std::vector<unsigned char>(disc.oldBytes.begin() + static_cast<std::ptrdiff_t>(from),
                                              disc.oldBytes.begin() + static_cast<std::ptrdiff_t>(to)));
    for (auto [from, to] : c.otherBytes) writeBytesAt(disc.image, disc.offset + from, patternBytes(to - from, 9));
    const std::string journal = disc.image + JOURNAL_SUFFIX;
    const std::vector<unsigned char> journalBytes = readWholeFile(journal);
    const ImageDigest held = imageDigest(disc.image);
    if (c.undone) {
      EXPECT_EQ(recover(disc.image), RUN_UNDONE);
      EXPECT_EQ(readBytesAt(disc.image, disc.offset, disc.oldBytes.size()), disc.oldBytes);
      EXPECT_FALSE(std::filesystem::exists(journal));
    } else {
      EXPECT_EQ(recover(disc.image), "The undo journal " + journal + " does not match the ISO\n" + STOPPED);
      EXPECT_EQ(imageDigest(disc.image), held);
      EXPECT_EQ(readWholeFile(journal), journalBytes);
    }
  }
}

TEST(UndoJournalRecovery, AJournalOfAnEarlierBuildIsCheckedAsThatBuildChecksIt) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::size_t newPieces;  // of the second range, written after the cut
    bool otherBytes;        // the second range holds another copy's bytes
    bool undone;
  } cases[] = {
      {"cut off between its ranges", 1, 0, false, true},
      {"cut off after its last range", 1, 8, false, true},
      // Version 1 cannot tell a range torn by a power cut from another copy's bytes.
      {"a range torn at a sector", 1, 3, false, false},
      {"another copy's bytes in a range", 1, 0, true, false},
      {"cut off between its ranges", 2, 0, false, true},
      {"cut off after its last range", 2, 8, false, true},
      {"a range torn at a sector", 2, 3, false, true},
      {"another copy's bytes in a range", 2, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.version);
    TwoRanges disc;
    layTwoRanges(&disc);
    ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);
    // The bytes the run wrote, whose checksums those versions keep.
    const std::string written = disc.dir.path("written.iso");
    createSparseImage(written);
    writeBytesAt(written, relativeByte(FIRST_RUN), disc.firstNew);
    writeBytesAt(written, relativeByte(SECOND_RUN), disc.secondNew);
    rewriteAsEarlierVersion(disc.journal, c.version, written);
    auto end = disc.secondNew.begin() + static_cast<std::ptrdiff_t>(c.newPieces * JOURNAL_PIECE);
    writeBytesAt(disc.image, relativeByte(SECOND_RUN), std::vector<unsigned char>(disc.secondNew.begin(), end));
    if (c.otherBytes) writeBytesAt(disc.image, relativeByte(SECOND_RUN), patternBytes(4096, 6));
    const std::vector<unsigned char> journal = readWholeFile(disc.journal);
    const ImageDigest held = imageDigest(disc.image);
    if (c.undone) {
      EXPECT_EQ(recover(disc.image), RUN_UNDONE);
      EXPECT_EQ(imageDigest(disc.image), disc.before);
      EXPECT_FALSE(std::filesystem::exists(disc.journal));
    } else {
      EXPECT_EQ(recover(disc.image), "The undo journal " + disc.journal + " does not match the ISO\n" + STOPPED);
      EXPECT_EQ(imageDigest(disc.image), held);
      EXPECT_EQ(readWholeFile(disc.journal), journal);
    }
  }
}

TEST(UndoJournalRecovery, AJournalThatDoesNotMatchIsLeftAloneAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::size_t journalByte;  // flipped, when not 0
    bool otherImage;
    bool otherCopy;  // the same first sectors, but the second range holds other bytes
  } cases[] = {
      {"old bytes damaged", JOURNAL_HEADER_SIZE + JOURNAL_RECORD_HEADER_SIZE + 10, false, false},
      {"record header damaged", JOURNAL_HEADER_SIZE + 3, false, false},
      {"a piece digest damaged", JOURNAL_HEADER_SIZE + JOURNAL_RECORD_HEADER_SIZE + 4096 + 9, false, false},
      {"header damaged", 20, false, false},
      {"another image's journal", 0, true, false},
      {"another copy's journal", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRanges disc;
    layTwoRanges(&disc);
    ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);
    std::string image = disc.image;
    if (c.otherImage) {
      // The same size and tables, but other bytes where no run writes.
      image = disc.dir.path("other.iso");
      createSparseImage(image);
      if (c.otherCopy) {
        writeBytesAt(image, relativeByte(FIRST_RUN), disc.firstNew);
        writeBytesAt(image, relativeByte(SECOND_RUN), patternBytes(4096, 6));
      } else {
        writeBytesAt(image, 4096, patternBytes(10, 5));
      }
      std::filesystem::rename(disc.journal, image + JOURNAL_SUFFIX);
    } else {
      std::vector<unsigned char> bytes = readWholeFile(disc.journal);
      bytes[c.journalByte] ^= 0x01;
      writeWholeFile(disc.journal, bytes);
    }
    std::vector<unsigned char> journal = readWholeFile(image + JOURNAL_SUFFIX);
    ImageDigest held = imageDigest(image);
    EXPECT_EQ(recover(image), "The undo journal " + image + JOURNAL_SUFFIX + " does not match the ISO\n" + STOPPED);
    EXPECT_EQ(imageDigest(image), held);
    EXPECT_EQ(readWholeFile(image + JOURNAL_SUFFIX), journal);
  }
}

// The image's bytes that the journal is judged against cannot be read: that is said, and the journal
// is neither taken for another image's nor touched.
TEST(UndoJournalRecovery, AnImageThatCannotBeReadIsSaidSoAndTheJournalStays) {
  for (std::uint64_t failFrom : {std::uint64_t{0}, relativeByte(SECOND_RUN)}) {
    SCOPED_TRACE(failFrom);
    TwoRanges disc;
    layTwoRanges(&disc);
    ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);
    std::vector<unsigned char> journal = readWholeFile(disc.journal);
    ImageDigest held = imageDigest(disc.image);
    std::string output = outputOfRun([&] {
      std::FILE* file = openWithFailingReads(disc.image, failFrom);
      ASSERT_TRUE(file);
      try {
        recoverInterruptedRun(file, disc.image.c_str());
      } catch (const RunStop&) {
        std::fclose(file);
        throw;
      }
      std::fclose(file);
    });
    EXPECT_EQ(output, "Unable to read the ISO: Input/output error\n" + STOPPED);
    EXPECT_EQ(imageDigest(disc.image), held);
    EXPECT_EQ(readWholeFile(disc.journal), journal);
  }
}

TEST(UndoJournalRecovery, AJournalThatNeverReachedTheDiscIsRemovedWithoutAWordAndNoOtherFileIs) {
  // Cut off before its completion: the journal holds its records, and the image is untouched.
  struct Case {
    const char* name;
    std::size_t size;    // the journal cut to this size (0: as it is)
    std::size_t zeroed;  // its first bytes set to zeros
    bool removed;
  } cases[] = {
      {"shorter than a header", JOURNAL_HEADER_SIZE - 1, 0, true},
      {"a first page of zeros", 0, JOURNAL_FIRST_PAGE, true},
      {"nothing but zeros, shorter than a page", 2000, 2000, true},
      {"its magic alone zeros", 0, 8, false},
      {"zeros up to the last byte of its first page", 0, JOURNAL_FIRST_PAGE - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRanges disc;
    layTwoRanges(&disc);
    ASSERT_EQ(commitCutOff(&disc, 4), CRASH_EXIT_CODE);
    std::vector<unsigned char> journal = readWholeFile(disc.journal);
    ASSERT_GT(journal.size(), JOURNAL_FIRST_PAGE);
    if (c.size) journal.resize(c.size);
    std::fill(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(c.zeroed), 0);
    writeWholeFile(disc.journal, journal);
    EXPECT_EQ(recover(disc.image),
              c.removed ? "" : "The undo journal " + disc.journal + " is not a file this program made\n" + STOPPED);
    EXPECT_EQ(imageDigest(disc.image), disc.before);
    if (c.removed)
      EXPECT_FALSE(std::filesystem::exists(disc.journal));
    else
      EXPECT_EQ(readWholeFile(disc.journal), journal);
  }
}

TEST(UndoJournalRecovery, EveryPathToTheImageFindsItsOneJournal) {
  TwoRanges disc;
  layTwoRanges(&disc);
  std::filesystem::create_directory(disc.dir.path("elsewhere"));
  std::string link = disc.dir.path("elsewhere/game.iso");
  std::filesystem::create_symlink(disc.image, link);
  // Cut off through the image's own path, recovered through the symlink; and the other way round.
  for (bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink);
    int exitCode = 0;
    outputOfChild(
        [&] {
          StagedFile staged;
          openStaged(&staged, throughLink ? link : disc.image);
          stageReference(&staged.image, relativeByte(FIRST_RUN), disc.firstNew.data(), 4096);
          crashAtCommitWrite(4);  // the first range written
          commitStaged(&staged);
        },
        &exitCode);
    ASSERT_EQ(exitCode, CRASH_EXIT_CODE);
    EXPECT_TRUE(std::filesystem::exists(disc.journal));
    EXPECT_FALSE(std::filesystem::exists(link + JOURNAL_SUFFIX));
    EXPECT_EQ(recover(throughLink ? disc.image : link), RUN_UNDONE);
    EXPECT_EQ(imageDigest(disc.image), disc.before);
    EXPECT_FALSE(std::filesystem::exists(disc.journal));
  }
}

// A file of the user's, longer than a journal's header.
constexpr const char* NOTES = "Notes on the second chapter: the names of the towns, as the first game spelt them.";

TEST(UndoJournalRecovery, AnythingButAJournalOfOursAtItsNameStopsTheRunAndIsLeftAlone) {
  TempDir other;
  std::string aside = other.path("file");
  writeWholeFile(aside, "not a journal");
  struct Case {
    const char* name;
    void (*plant)(const std::string& journal, const std::string& aside);
  } cases[] = {
      {"a dangling symlink",
       [](const std::string& j, const std::string& a) { std::filesystem::create_symlink(a + "-new", j); }},
      {"a symlink to a file",
       [](const std::string& j, const std::string& a) { std::filesystem::create_symlink(a, j); }},
      {"a FIFO", [](const std::string& j, const std::string&) { ASSERT_EQ(mkfifo(j.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& j, const std::string&) { std::filesystem::create_directory(j); }},
      {"a file of the user's that is no journal",
       [](const std::string& j, const std::string&) { writeWholeFile(j, NOTES); }},
      {"a journal others may write", [](const std::string& j, const std::string&) { chmod(j.c_str(), 0666); }},
      {"another user's journal",
       [](const std::string& j, const std::string&) {
         ASSERT_EQ(chown(j.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRanges disc;
    layTwoRanges(&disc);
    bool notes = std::string(c.name).find("no journal") != std::string::npos;
    bool realJournal = !notes && std::string(c.name).find("journal") != std::string::npos;
    if (realJournal) {
      ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);
    }
    c.plant(disc.journal, aside);
    ImageDigest held = imageDigest(disc.image);
    EXPECT_EQ(recover(disc.image), "The undo journal " + disc.journal + " is not a file this program made\n" + STOPPED);
    EXPECT_EQ(imageDigest(disc.image), held);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(disc.journal)));
    EXPECT_FALSE(std::filesystem::exists(aside + "-new"));
    EXPECT_EQ(readWholeText(aside), "not a journal");
    if (notes) {
      EXPECT_EQ(readWholeText(disc.journal), NOTES);
    }
  }
}

TEST(UndoJournalRecovery, ASecondRunOnALockedImageStopsBeforeItLooksForAJournal) {
  TwoRanges disc;
  layTwoRanges(&disc);
  ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);  // a journal a second run must not touch
  ImageDigest held = imageDigest(disc.image);
  std::vector<unsigned char> journal = readWholeFile(disc.journal);
  std::string output = outputOfRun([&] {
    std::FILE* first = std::fopen(disc.image.c_str(), "r+b");
    lockImageForRun(first, stdout);
    std::FILE* second = std::fopen(disc.image.c_str(), "r+b");
    lockImageForRun(second, stdout);
    recoverInterruptedRun(second, disc.image.c_str());
  });
  EXPECT_EQ(output, IMAGE_IN_USE + STOPPED);
  EXPECT_EQ(imageDigest(disc.image), held);
  EXPECT_EQ(readWholeFile(disc.journal), journal);
}

// A dry run after a cut-off commit: the recovery staged beneath it, as a check does.
struct DryRun {
  std::FILE* file = nullptr;
  StagedRecovery recovery;
  StagedImage run;
  JournalFound found = JournalFound::none;
};

void startDryRun(DryRun* dry, const TwoRanges& disc, bool beneath = true) {
  dry->file = std::fopen(disc.image.c_str(), "rb");
  ASSERT_TRUE(dry->file);
  dry->found = stageRecovery(dry->file, disc.image.c_str(), disc.journal, &dry->recovery);
  stageImage(&dry->run, dry->file, disc.image.c_str());
  if (beneath) dry->run.beneath = &dry->recovery.image;
}

void endDryRun(DryRun* dry) {
  releaseStagedImage(&dry->run);
  releaseStagedRecovery(&dry->recovery);
  std::fclose(dry->file);
}

TEST(UndoJournalRecovery, AStagedRecoveryShowsTheImageAsTheRecoveryWouldLeaveItAndWritesNothing) {
  // Cut off before the first range, after it, after the second one: the run again then writes both.
  for (int crashAt = 4; crashAt <= 6; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TwoRanges disc;
    layTwoRanges(&disc);
    ASSERT_EQ(commitCutOff(&disc, crashAt), CRASH_EXIT_CODE);
    const ImageDigest held = imageDigest(disc.image);
    const std::vector<unsigned char> journal = readWholeFile(disc.journal);
    for (bool beneath : {true, false}) {
      SCOPED_TRACE(beneath);
      DryRun dry;
      startDryRun(&dry, disc, beneath);
      EXPECT_TRUE(dry.found == (crashAt == 4 ? JournalFound::unfinished : JournalFound::complete));
      std::vector<unsigned char> first(4096);
      ASSERT_TRUE(readStaged(&dry.run, relativeByte(FIRST_RUN), first.data(), first.size()));
      stageReference(&dry.run, relativeByte(FIRST_RUN), disc.firstNew.data(), 4096);
      stageReference(&dry.run, relativeByte(SECOND_RUN), disc.secondNew.data(), 4096);
      CommitMeasure measure;
      measureCommit(&dry.run, &measure);
      endDryRun(&dry);
      // Against the image as it lies, the ranges already written would seem to need nothing.
      std::uint64_t written = beneath || crashAt == 4 ? 0 : crashAt - 4;
      EXPECT_EQ(first, written > 0 ? disc.firstNew : patternBytes(4096, 1));
      EXPECT_EQ(measure.ranges, 2 - written);
      EXPECT_EQ(measure.bytes, 4096 * (2 - written));
      EXPECT_EQ(imageDigest(disc.image), held);
      EXPECT_EQ(readWholeFile(disc.journal), journal);
    }
  }
}

TEST(UndoJournalRecovery, AStagedRecoveryStopsWhereTheRecoveryWouldAndNeedsNoJournal) {
  TwoRanges disc;
  layTwoRanges(&disc);
  DryRun none;
  startDryRun(&none, disc);
  EXPECT_TRUE(none.found == JournalFound::none);
  EXPECT_TRUE(none.recovery.image.segments.empty());
  endDryRun(&none);
  ASSERT_EQ(commitCutOff(&disc, 5), CRASH_EXIT_CODE);
  std::vector<unsigned char> bytes = readWholeFile(disc.journal);
  bytes[JOURNAL_HEADER_SIZE + JOURNAL_RECORD_HEADER_SIZE + 10] ^= 0x01;  // old bytes damaged
  writeWholeFile(disc.journal, bytes);
  std::string output = outputOfRun([&] {
    DryRun dry;
    startDryRun(&dry, disc);
  });
  EXPECT_EQ(output, "The undo journal " + disc.journal + " does not match the ISO\n" + STOPPED);
  EXPECT_EQ(readWholeFile(disc.journal), bytes);
}

// A later run changed a byte of the image after a commit cut off (`crashAt` 5: its first range
// written; 6: both): inside a file the commit changed (beside its ranges, as a second revision of a
// patch changes the file elsewhere), the journal is not this image's, since putting its ranges back
// would tear the file; outside every such file it is.
TEST(UndoJournalRecovery, AFileThatChangedBesideItsRangesSinceIsNotPutBackTorn) {
  struct Case {
    const char* name;
    std::uint64_t changed;  // the byte changed after the cut
    bool undone;
  } cases[] = {
      {"a byte of a file beside its range", relativeByte(FIRST_RUN) + 4096 + 10, false},
      {"the last byte of a file", relativeByte(SECOND_RUN) + 3 * 2048 - 1, false},
      {"the byte after a file", relativeByte(FIRST_RUN) + 3 * 2048, true},
      {"a byte before a file", relativeByte(SECOND_RUN) - 1, true},
  };
  for (const Case& c : cases) {
    for (int crashAt : {5, 6}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(crashAt);
      TwoRanges disc;
      layTwoRanges(&disc);
      ASSERT_EQ(commitCutOff(&disc, crashAt), CRASH_EXIT_CODE);
      writeBytesAt(disc.image, c.changed, {0xA5});
      const ImageDigest held = imageDigest(disc.image);
      const std::vector<unsigned char> journal = readWholeFile(disc.journal);
      const std::string mismatch = "The undo journal " + disc.journal + " does not match the ISO\n" + STOPPED;
      // A dry run stages the recovery as the recovery would make it, or stops where it would.
      std::string staged = outputOfRun([&] {
        DryRun dry;
        startDryRun(&dry, disc);
        EXPECT_TRUE(dry.found == JournalFound::complete);
        endDryRun(&dry);
      });
      EXPECT_EQ(staged, c.undone ? "" : mismatch);
      if (!c.undone) {
        EXPECT_EQ(recover(disc.image), mismatch);
        EXPECT_EQ(imageDigest(disc.image), held);
        EXPECT_EQ(readWholeFile(disc.journal), journal);
        continue;
      }
      EXPECT_EQ(recover(disc.image), RUN_UNDONE);
      EXPECT_FALSE(std::filesystem::exists(disc.journal));
      EXPECT_EQ(readBytesAt(disc.image, c.changed, 1), std::vector<unsigned char>{0xA5});
      writeBytesAt(disc.image, c.changed, {0});
      EXPECT_EQ(imageDigest(disc.image), disc.before);
    }
  }
}

// Stages the two ranges and commits them with `options`; gives what the run printed.
std::string commitTwoRanges(TwoRanges* disc, const CommitOptions& options, const std::string& image = "") {
  return outputOfRun([&] {
    crashAtCommitWrite(0);
    StagedFile staged;
    openStaged(&staged, image.empty() ? disc->image : image);
    stageReference(&staged.image, relativeByte(FIRST_RUN), disc->firstNew.data(), 4096);
    stageReference(&staged.image, relativeByte(SECOND_RUN), disc->secondNew.data(), 4096);
    CommitOptions withFiles = options;
    withFiles.files = disc->files;
    commitStagedImage(&staged.image, withFiles);
    std::printf("<<committed>>");
  });
}

TEST(UndoJournalCommit, AJournalNameTakenAfterTheRecoveryIsRefusedAndLeftAsItIs) {
  TempDir other;
  std::string aside = other.path("file");
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink);
    TwoRanges disc;
    layTwoRanges(&disc);
    writeWholeFile(aside, "someone's file");
    if (symlink)
      std::filesystem::create_symlink(aside, disc.journal);
    else
      writeWholeFile(disc.journal, "someone's file");
    EXPECT_EQ(commitTwoRanges(&disc, {}), "Unable to write the undo journal " + disc.journal + "\n" + STOPPED);
    EXPECT_EQ(imageDigest(disc.image), disc.before);
    EXPECT_EQ(readWholeText(disc.journal), "someone's file");
    EXPECT_EQ(readWholeText(aside), "someone's file");
  }
}

TEST(UndoJournalCommit, AnImageWhoseJournalNameIsTooLongIsNotWritten) {
  TwoRanges disc;
  layTwoRanges(&disc);
  std::string image = disc.dir.path(std::string(250, 'g'));  // the journal's name passes 255 bytes
  std::filesystem::rename(disc.image, image);
  EXPECT_EQ(recover(image), "");
  EXPECT_EQ(commitTwoRanges(&disc, {}, image),
            "Unable to write the undo journal " + image + JOURNAL_SUFFIX + "\n" + STOPPED);
  EXPECT_EQ(imageDigest(image), disc.before);
  bool missing = false;  // a name that cannot exist is no journal
  EXPECT_EQ(openOwnFileForReading((image + JOURNAL_SUFFIX).c_str(), &missing), nullptr);
  EXPECT_TRUE(missing);
  EXPECT_FALSE(journalCanBeWritten(image + JOURNAL_SUFFIX, 64));
  EXPECT_TRUE(journalCanBeWritten(disc.journal, 64));
  EXPECT_FALSE(std::filesystem::exists(disc.journal));
}

// Where a kept undo file goes: beside the image (a second name of the journal) and, when the
// machine has one, on another file system (a copy).
std::vector<std::string> keptFileFolders(const TempDir& dir) {
  std::vector<std::string> folders = {dir.root};
  struct stat here, shm;
  if (stat(dir.root.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
      access("/dev/shm", W_OK) == 0)
    folders.push_back("/dev/shm");
  return folders;
}

// Whether `keep` is a complete journal of the image whose every range holds its new bytes
// (`applied`) or its old ones.
bool keptFileHolds(const std::string& keep, const std::string& imagePath, bool applied) {
  std::FILE* undo = std::fopen(keep.c_str(), "rb");
  std::FILE* image = std::fopen(imagePath.c_str(), "rb");
  unsigned char raw[JOURNAL_HEADER_SIZE];
  JournalHeader header;
  std::vector<JournalRecord> records;
  bool holds = undo && image && std::fread(raw, sizeof raw, 1, undo) == 1 && decodeJournalHeader(raw, &header) &&
               header.state == JOURNAL_COMPLETE && journalOfImage(header, image) &&
               readJournalRecords(undo, header, &records) && !records.empty();
  for (const JournalRecord& record : records) {
    std::uint64_t now = 0;
    if (applied) now = newChecksumNow(image, header.version, record);
    holds = holds && (applied || rangeChecksum(image, record.offset, record.length, &now)) &&
            now == (applied ? record.newChecksum : record.oldChecksum);
  }
  if (undo) std::fclose(undo);
  if (image) std::fclose(image);
  return holds;
}

TEST(UndoJournalCommit, AKeptUndoFileIsOnTheDiscBeforeTheImageIsTouched) {
  TempDir dir;
  for (const std::string& folder : keptFileFolders(dir)) {
    SCOPED_TRACE(folder);
    TwoRanges disc;
    layTwoRanges(&disc);
    std::string keep = folder + "/vt2test-kept-" + std::to_string(getpid()) + ".undo";
    CommitOptions options;
    options.keepJournalAs = keep.c_str();
    options.noteWrite = countCommitWrite;
    // Cut off right after the kept file was made (the journal's header, two records, completion).
    int exitCode = 0;
    outputOfChild(
        [&] {
          StagedFile staged;
          openStaged(&staged, disc.image);
          stageReference(&staged.image, relativeByte(FIRST_RUN), disc.firstNew.data(), 4096);
          stageReference(&staged.image, relativeByte(SECOND_RUN), disc.secondNew.data(), 4096);
          crashAtCommitWrite(5);
          commitStagedImage(&staged.image, options);
        },
        &exitCode);
    ASSERT_EQ(exitCode, CRASH_EXIT_CODE);
    EXPECT_EQ(imageDigest(disc.image), disc.before);
    EXPECT_EQ(readWholeFile(keep), readWholeFile(disc.journal));
    struct stat status;
    ASSERT_EQ(stat(keep.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(keptFileHolds(keep, disc.image, false));
    std::filesystem::remove(keep);

    // A whole run keeps a complete undo file that takes the image back.
    EXPECT_EQ(recover(disc.image), RUN_UNDONE);
    EXPECT_EQ(commitTwoRanges(&disc, options), "<<committed>>");
    EXPECT_FALSE(std::filesystem::exists(disc.journal));
    EXPECT_TRUE(keptFileHolds(keep, disc.image, true));
    std::filesystem::remove(keep);
  }
}

TEST(UndoJournalCommit, AKeptUndoFileNamesTheFirstFileThatChangedBesideItsRanges) {
  struct Case {
    const char* name;
    std::uint64_t changed;  // the byte changed after the run (0: none)
    UndoState state;
    std::uint64_t offset, length;  // the range or the file named
  } cases[] = {
      {"nothing changed", 0, UndoState::applicable, 0, 0},
      {"a byte of the first file beside its range", relativeByte(FIRST_RUN) + 4096 + 10, UndoState::fileDiffers,
       relativeByte(FIRST_RUN), 3 * 2048},
      {"a byte of the second file beside its range", relativeByte(SECOND_RUN) + 5000, UndoState::fileDiffers,
       relativeByte(SECOND_RUN), 3 * 2048},
      {"a byte of a range", relativeByte(FIRST_RUN) + 10, UndoState::differs, relativeByte(FIRST_RUN), 4096},
      {"a byte that no file holds", relativeByte(FIRST_RUN) + 3 * 2048, UndoState::applicable, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRanges disc;
    layTwoRanges(&disc);
    std::string keep = disc.dir.path("kept.undo");
    CommitOptions options;
    options.keepJournalAs = keep.c_str();
    ASSERT_EQ(commitTwoRanges(&disc, options), "<<committed>>");
    // Two records of 4096 bytes, eight piece digests each, and the two files.
    EXPECT_EQ(std::filesystem::file_size(keep),
              JOURNAL_HEADER_SIZE + 2 * (JOURNAL_RECORD_HEADER_SIZE + 4096 + 64) + 2 * JOURNAL_EXTENT_SIZE);
    if (c.changed) writeBytesAt(disc.image, c.changed, {0xA5});
    std::FILE* image = std::fopen(disc.image.c_str(), "rb");
    ASSERT_TRUE(image);
    UndoCheck check = checkUndoFile(keep.c_str(), image);
    std::fclose(image);
    EXPECT_EQ(check.state, c.state);
    EXPECT_EQ(check.ranges, 2u);
    EXPECT_EQ(check.bytes, 8192u);
    if (c.state != UndoState::applicable) {
      EXPECT_EQ(check.offset, c.offset);
      EXPECT_EQ(check.length, c.length);
    }
  }
}

TEST(UndoJournalCommit, AKeptUndoFileThatCannotBeMadeLeavesTheImageUntouched) {
  TwoRanges disc;
  layTwoRanges(&disc);
  std::string keep = disc.dir.path("no-such-folder/kept.undo");
  CommitOptions options;
  options.keepJournalAs = keep.c_str();
  options.noteWrite = countCommitWrite;
  EXPECT_EQ(commitTwoRanges(&disc, options),
            "Unable to write the undo file " + keep + "; nothing was written to the ISO\n" + STOPPED);
  EXPECT_EQ(imageDigest(disc.image), disc.before);
  EXPECT_FALSE(std::filesystem::exists(disc.journal));
}

TEST(UndoJournalRecovery, NoJournalNoWord) {
  TwoRanges disc;
  layTwoRanges(&disc);
  EXPECT_EQ(recover(disc.image), "");
  EXPECT_EQ(imageDigest(disc.image), disc.before);
}

TEST(UndoJournalCommit, AFileExtentsDigestIsThatOfItsBytesThatNoRecordCovers) {
  struct Case {
    const char* name;
    std::vector<ImageExtent> files, records;  // offsets from `base`
    std::vector<ImageExtent> extents;         // as the journal keeps the files
  } cases[] = {
      {"a file and no record", {{100, 5000}}, {}, {{100, 5000}}},
      {"a record inside a file", {{100, 5000}}, {{200, 50}}, {{100, 5000}}},
      {"a record across two files", {{0, 1000}, {2000, 1000}}, {{900, 1200}}, {{0, 1000}, {2000, 1000}}},
      {"a record over a whole file", {{1000, 100}, {3000, 10}}, {{500, 1000}, {3005, 1}}, {{1000, 100}, {3000, 10}}},
      {"files that overlap or touch, in any order",
       {{3000, 100}, {0, 1000}, {500, 1000}, {1500, 10}},
       {{1400, 200}},
       {{0, 1510}, {3000, 100}}},
      {"long stretches, read a buffer at a time", {{0, 900000}}, {{300000, 10}}, {{0, 900000}}},
      {"near stretches of many files",
       {{0, 100}, {300, 100}, {600, 100}, {20000, 100}, {20300, 100}},
       {{50, 10}, {350, 300}, {20000, 50}},
       {{0, 100}, {300, 100}, {600, 100}, {20000, 100}, {20300, 100}}},
  };
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  const std::uint64_t base = relativeByte(FIRST_RUN);
  writeBytesAt(path, base, patternBytes(1 << 20, 7));
  std::FILE* image = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImageExtent> files;
    for (const ImageExtent& file : c.files) files.push_back({base + file.offset, file.length});
    std::vector<JournalRecord> records;
    for (const ImageExtent& record : c.records) records.push_back({base + record.offset, record.length, 0, 0, 0});
    std::vector<JournalExtent> extents = journalExtents(files, TEST_IMAGE_BYTES);
    ASSERT_TRUE(digestUncoveredBytes(image, records, &extents));
    ASSERT_EQ(extents.size(), c.extents.size());
    for (std::size_t k = 0; k < extents.size(); ++k) {
      EXPECT_EQ(extents[k].offset, base + c.extents[k].offset);
      EXPECT_EQ(extents[k].length, c.extents[k].length);
      std::vector<unsigned char> bytes = readBytesAt(path, extents[k].offset, extents[k].length), uncovered;
      for (std::uint64_t at = 0; at < bytes.size(); ++at) {
        bool covered = false;
        for (const ImageExtent& record : c.records)
          covered = covered || (c.extents[k].offset + at >= record.offset &&
                                c.extents[k].offset + at < record.offset + record.length);
        if (!covered) uncovered.push_back(bytes[at]);
      }
      EXPECT_EQ(extents[k].digest, XXH3_64bits(uncovered.data(), uncovered.size())) << k;
    }
  }
  std::fclose(image);
  // A file that reaches past the image's end is kept as far as the image goes.
  std::vector<JournalExtent> cut =
      journalExtents({{TEST_IMAGE_BYTES - 10, 4096}, {TEST_IMAGE_BYTES, 1}}, TEST_IMAGE_BYTES);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].length, 10u);
}

TEST(UndoJournalCommit, OnlyBytesThatDifferAreJournalledInBlocksOfThirtyTwo) {
  struct Case {
    std::vector<std::size_t> changed;                              // bytes of a 4 KiB run that get another value
    std::vector<std::pair<std::uint64_t, std::uint64_t>> records;  // offset in the run, length
    std::vector<std::size_t> pieces;  // of each record: the image's offsets cut it at multiples of 512
  } cases[] = {
      {{10, 20}, {{10, 11}}, {1}},               // one block
      {{10, 40}, {{10, 31}}, {1}},               // neighbouring blocks: one record
      {{10, 100}, {{10, 1}, {100, 1}}, {1, 1}},  // an equal block between: two
      {{0, 4095}, {{0, 1}, {4095, 1}}, {1, 1}},
      {{500, 530}, {{500, 31}}, {2}},  // across a multiple of 512
      {{0, 1030}, {{0, 1}, {1030, 1}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed.back());
    TempDir dir;
    std::string image = dir.path("image.iso");
    createSparseImage(image);
    std::vector<unsigned char> old = patternBytes(4096, 1);
    writeBytesAt(image, relativeByte(FIRST_RUN), old);
    std::vector<unsigned char> fresh = old;
    for (std::size_t at : c.changed) fresh[at] ^= 0xFF;
    // Cut off at the first image write: the journal, complete, is on the disc.
    int writes = 1 + static_cast<int>(c.records.size()) + 1 + 1;
    int exitCode = 0;
    outputOfChild(
        [&] {
          StagedFile staged;
          openStaged(&staged, image);
          stageReference(&staged.image, relativeByte(FIRST_RUN), fresh.data(), fresh.size());
          crashAtCommitWrite(writes);
          commitStaged(&staged);
        },
        &exitCode);
    ASSERT_EQ(exitCode, CRASH_EXIT_CODE);
    std::vector<unsigned char> journal = readWholeFile(image + JOURNAL_SUFFIX);
    ASSERT_GE(journal.size(), JOURNAL_HEADER_SIZE);
    EXPECT_TRUE(std::equal(JOURNAL_MAGIC, JOURNAL_MAGIC + 8, journal.begin()));
    EXPECT_EQ(readU64(journal, 16), TEST_IMAGE_BYTES);
    EXPECT_EQ(readU64(journal, 32), c.records.size());
    EXPECT_EQ(readU32(journal, 8), JOURNAL_VERSION);
    std::size_t at = JOURNAL_HEADER_SIZE;
    for (std::size_t k = 0; k < c.records.size(); ++k) {
      auto [offset, length] = c.records[k];
      ASSERT_LE(at + JOURNAL_RECORD_HEADER_SIZE + length, journal.size());
      EXPECT_EQ(readU64(journal, at), relativeByte(FIRST_RUN) + offset);
      EXPECT_EQ(readU64(journal, at + 8), length);
      EXPECT_TRUE(std::equal(old.begin() + offset, old.begin() + offset + length,
                             journal.begin() + at + JOURNAL_RECORD_HEADER_SIZE));
      at += JOURNAL_RECORD_HEADER_SIZE + length + c.pieces[k] * JOURNAL_PIECE_DIGEST_SIZE;
    }
    EXPECT_EQ(at, journal.size());
  }
}

TEST(UndoJournalCommit, RecordsOfEveryLengthReadBackAndPutTheImageBack) {
  // Short records collect in the journal's buffer; long ones go out on their own between them.
  const std::vector<std::size_t> lengths = {1, 33, (64 << 10) - 1, 64 << 10, 70000, 10, (2 << 20) + 5, 7};
  TempDir dir;
  std::string image = dir.path("image.iso");
  createSparseImage(image);
  std::vector<std::vector<unsigned char>> fresh;
  std::vector<std::uint64_t> offsets;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    offsets.push_back(relativeByte(FIRST_RUN) + k * (3ull << 20));
    writeBytesAt(image, offsets.back(), patternBytes(lengths[k], static_cast<unsigned char>(k + 1)));
    fresh.push_back(patternBytes(lengths[k], static_cast<unsigned char>(k + 101)));
  }
  const ImageDigest before = imageDigest(image);
  auto commit = [&](int crashAt) {
    int exitCode = 0;
    outputOfChild(
        [&] {
          StagedFile staged;
          openStaged(&staged, image);
          for (std::size_t k = 0; k < lengths.size(); ++k)
            stageReference(&staged.image, offsets[k], fresh[k].data(), fresh[k].size());
          crashAtCommitWrite(crashAt);
          commitStaged(&staged);
          _exit(0);
        },
        &exitCode);
    return exitCode;
  };
  // Cut off at the first image write: the journal's header, its records and its completion came first.
  ASSERT_EQ(commit(static_cast<int>(lengths.size()) + 3), CRASH_EXIT_CODE);
  std::FILE* journal = std::fopen((image + JOURNAL_SUFFIX).c_str(), "rb");
  ASSERT_TRUE(journal);
  unsigned char raw[JOURNAL_HEADER_SIZE];
  JournalHeader header;
  std::vector<JournalRecord> records;
  ASSERT_EQ(std::fread(raw, sizeof raw, 1, journal), 1u);
  ASSERT_TRUE(decodeJournalHeader(raw, &header));
  ASSERT_TRUE(readJournalRecords(journal, header, &records));
  std::fclose(journal);
  ASSERT_EQ(records.size(), lengths.size());
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(records[k].offset, offsets[k]);
    EXPECT_EQ(records[k].length, lengths[k]);
  }
  EXPECT_EQ(recover(image), RUN_UNDONE);
  EXPECT_EQ(imageDigest(image), before);

  ASSERT_EQ(commit(0), 0);
  for (std::size_t k = 0; k < lengths.size(); ++k) EXPECT_EQ(readBytesAt(image, offsets[k], lengths[k]), fresh[k]);
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

TEST(UndoJournalCommit, AMeasureSaysWhatTheCommitWouldWriteAndWritesNothing) {
  TwoRanges disc;
  layTwoRanges(&disc);
  std::string output = outputOfRun([&] {
    crashAtCommitWrite(0);
    StagedFile staged;
    openStaged(&staged, disc.image);
    stageReference(&staged.image, relativeByte(FIRST_RUN), disc.firstNew.data(), 4096);
    stageReference(&staged.image, relativeByte(SECOND_RUN), disc.secondNew.data(), 4096);
    CommitMeasure measure, withFiles;
    measureCommit(&staged.image, &measure);
    // The files overlap and touch: one extent for the first, one for the second.
    measureCommit(
        &staged.image, &withFiles,
        {disc.files[1], disc.files[0], {relativeByte(FIRST_RUN) + 100, 10}, {relativeByte(FIRST_RUN + 3), 1}});
    std::printf("<<%llu ranges, %llu bytes, journal %llu (%llu with the files), %d writes>>",
                static_cast<unsigned long long>(measure.ranges), static_cast<unsigned long long>(measure.bytes),
                static_cast<unsigned long long>(measure.journalBytes),
                static_cast<unsigned long long>(withFiles.journalBytes), commitWritesSeen);
  });
  EXPECT_EQ(output, "<<2 ranges, 8192 bytes, journal 8448 (8496 with the files), 0 writes>>");
  EXPECT_EQ(imageDigest(disc.image), disc.before);
  EXPECT_FALSE(std::filesystem::exists(disc.journal));
}

TEST(UndoJournalCommit, WritesThatChangeNothingWriteNothing) {
  TempDir dir;
  std::string image = dir.path("image.iso");
  createSparseImage(image);
  std::vector<unsigned char> old = patternBytes(4096, 1);
  writeBytesAt(image, relativeByte(FIRST_RUN), old);
  ImageDigest before = imageDigest(image);
  std::string output = outputOfRun([&] {
    crashAtCommitWrite(0);
    StagedFile staged;
    openStaged(&staged, image);
    stageZeros(&staged.image, relativeByte(FIRST_RUN + 10), 1 << 20);  // zeros over zeros
    stageReference(&staged.image, relativeByte(FIRST_RUN), old.data(), old.size());
    commitStaged(&staged);
    std::printf("<<%d writes>>", commitWritesSeen);
  });
  EXPECT_EQ(output, "<<0 writes>>");
  EXPECT_EQ(imageDigest(image), before);
}

}  // namespace
