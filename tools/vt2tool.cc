// vt2tool: builds patches from manifests and looks into patches and disc images, beside vt2patch.
// This file only parses the command line and hands over to the commands. Its entry is the platform's
// (src/platform/entry_windows.cc on Windows), so that there the arguments arrive in UTF-8 whatever
// their language.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sstream>

#include "build_config.h"
#include "halt/halt.h"
#include "platform/platform.h"
#include "tool.h"

namespace {

// The end of a command's help: what each exit status (tool.h) means for it.
std::string exitStatuses(const char* ok, const char* mistake, const char* failure) {
  return std::string("Exit status:\n  0  ") + ok + "\n  1  " + mistake + "\n  2  " + failure;
}

// -q, --quiet: standard output is the null device, but for the JSON of --json. `dropped`: what it drops.
void addQuiet(CLI::App* command, bool* quiet, const char* dropped) {
  command->add_flag("-q,--quiet", *quiet,
                    std::string(dropped) + "; errors and warnings still go to standard error");
}

// Standard output to the system's null device (VT2_NULL_DEVICE, named by the build).
bool discardStandardOutput() {
  std::fflush(stdout);
  return std::freopen(VT2_NULL_DEVICE, "w", stdout) != nullptr;
}

// A usage mistake of `check --json` (vt2tool's one JSON command) still gives its JSON object.
bool asksForJson(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "check") != 0) return false;
  for (int k = 2; k < argc && std::strcmp(argv[k], "--") != 0; ++k)
    if (std::strcmp(argv[k], "--json") == 0) return true;
  return false;
}

}  // namespace

int programMain(int argc, char** argv) {
  ignoreFileSizeSignal();
  prepareConsole();
  CLI::App app{"vt2tool: builds Vantarra II patches and looks into patches and disc images", "vt2tool"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vt2tool ") + VT2_VERSION);
  app.footer(exitStatuses("success", "a mistake in the arguments, the manifest, the patch or what is asked of the image",
                          "a file that cannot be opened, read or written") +
             "\nEvery command's --help says what they mean for it.");
  bool quiet = false;

  // An empty --archive would otherwise quietly mean the root table.
  auto notEmpty = [](const std::string& value) { return value.empty() ? std::string("an id cannot be empty") : std::string(); };

  MakeOptions make;
  CLI::App* makeCommand = app.add_subcommand("make", "Build a patch from a TOML manifest");
  makeCommand->add_option("MANIFEST", make.manifestPath, "The manifest (.toml)")->required();
  makeCommand->add_option("-o,--output", make.outputPath, "The patch file to write (a new name, unless --force)")
      ->required();
  CLI::Option* source = makeCommand->add_option(
      "--source", make.sourceImagePath, "The original image: each item learns the file it expects and leaves");
  makeCommand
      ->add_option("--upgrade-from", make.upgradeFromPath,
                   "The patch's earlier revision: images patched with it are upgraded too")
      ->needs(source);
  makeCommand->add_flag("--no-identity", make.noIdentity, "Write the items without identity blocks")
      ->excludes(source);
  makeCommand->add_flag("-f,--force", make.force, "Write over a file of the output's name (never over an input)");
  addQuiet(makeCommand, &quiet, "Print nothing on standard output (the line that says what was written)");
  makeCommand->footer(exitStatuses(
      "the patch was written",
      "a mistake in the arguments or the manifest (each with its line), an output name that is taken\n"
      "     (without --force) or is one of the inputs, or a manifest that does not apply to the source\n"
      "     image or overflows it",
      "a file cannot be opened, read or written"));

  DiffOptions diff;
  CLI::App* diffCommand =
      app.add_subcommand("diff", "Make the patch that turns an original image into a modified one, file by file");
  diffCommand->add_option("ORIGINAL", diff.originalPath, "The original image (opened read-only)")->required();
  diffCommand->add_option("MODIFIED", diff.modifiedPath, "The modified image (opened read-only)")->required();
  diffCommand->add_option("-o,--output", diff.outputPath, "The patch file to write")->required()->check(notEmpty);
  diffCommand->add_option("--info", diff.infoPath, "A TOML file of the patch's texts: the manifest's keys, no items");
  CLI::Option* author = diffCommand->add_option("--author", diff.author, "The patch's author text");
  CLI::Option* revision = diffCommand->add_option("--revision", diff.revision, "The patch's revision number");
  // One line per occurrence, so that a line never takes the images after it.
  CLI::Option* changelog =
      diffCommand->add_option("--changelog", diff.changelog, "A changelog line (repeat it)")->allow_extra_args(false);
  CLI::Option* credits =
      diffCommand->add_option("--credit", diff.credits, "A credits line (repeat it)")->allow_extra_args(false);
  CLI::Option* otherInfo = diffCommand->add_option("--other-info", diff.otherInfo, "The patch's other-info text");
  diffCommand->add_option("--upgrade-from", diff.upgradeFromPath,
                          "The patch's earlier revision: images patched with it are upgraded too");
  diffCommand->add_option("--manifest", diff.manifestFolder,
                          "Also write the manifest and data files that make turns into the same patch")
      ->check(notEmpty);
  diffCommand->add_flag("-f,--force", diff.force, "Write over existing output files (never over an image)");
  addQuiet(diffCommand, &quiet, "Print nothing on standard output (the summary of what changed and was written)");
  diffCommand->footer(exitStatuses(
      "the patch was written",
      "a mistake in the arguments or the texts, a difference the patch format cannot say, nothing to\n"
      "     patch, a patch that overflows the original image or is too large to load, or an output name\n"
      "     that is taken (without --force) or is one of the inputs",
      "an image or another file cannot be opened, read or written"));

  InfoOptions info;
  CLI::App* infoCommand = app.add_subcommand("info", "Show a patch's texts and items, as the patcher reads them");
  infoCommand->add_option("PATCH", info.patchPath, "The patch file")->required();
  addQuiet(infoCommand, &quiet, "Print nothing on standard output (the patch's texts and items)");
  infoCommand->footer(exitStatuses("the patch was shown", "a mistake in the arguments; the file is no patch, or a damaged one",
                                   "the patch cannot be opened or read"));

  ListOptions list;
  CLI::App* listCommand = app.add_subcommand("ls", "List the root table of a disc image, or an archive's table");
  listCommand->add_option("IMAGE", list.imagePath, "The disc image (opened read-only)")->required();
  listCommand->add_option("--archive", list.archiveId, "Hex id of an internal archive in the root table")
      ->check(notEmpty);
  listCommand->add_flag("--digests", list.digests, "Show each entry's digest (its size, sector count and run)");
  addQuiet(listCommand, &quiet, "Print nothing on standard output (the table)");
  listCommand->footer(exitStatuses("the table was listed", "a mistake in the arguments; no such archive in the root table",
                                   "the image or a table cannot be opened or read"));

  ExtractOptions extract;
  CLI::App* extractCommand = app.add_subcommand("extract", "Copy the sectors of one file of a disc image");
  extractCommand->add_option("IMAGE", extract.imagePath, "The disc image (opened read-only)")->required();
  extractCommand->add_option("ID", extract.fileId, "Hex id of the file")->required();
  extractCommand->add_option("--archive", extract.archiveId, "Hex id of the internal archive that lists the file")
      ->check(notEmpty);
  extractCommand->add_option("-o,--output", extract.outputPath, "The file to write (a new name, unless --force)")
      ->required();
  extractCommand->add_flag("--trim", extract.trim, "Cut the copy to the entry's size when that is smaller");
  extractCommand->add_flag("-f,--force", extract.force,
                           "Write over a file of the output's name (never over the image or its journal)");
  addQuiet(extractCommand, &quiet, "Print nothing on standard output (the line that says what was written)");
  extractCommand->footer(exitStatuses("the file was written",
                                      "a mistake in the arguments; no such file or archive; an output name that is\n"
                                      "     taken (without --force) or is the image or its journal",
                                      "the image cannot be opened or read, or the file cannot be written"));

  CheckOptions check;
  CLI::App* checkCommand =
      app.add_subcommand("check", "Work out what a patch would do to an image, writing nothing (a dry run)");
  checkCommand->add_option("PATCH", check.patchPath, "The patch file")->required();
  checkCommand->add_option("IMAGE", check.imagePath, "The disc image (opened read-only)")->required();
  checkCommand->add_flag("--json", check.json,
                         "Print the report as one JSON document; a check that fails prints one too, with \"result\": "
                         "\"error\" and its message");
  checkCommand->add_flag("--ignore-identity", check.ignoreIdentity, "Work the run out as if no item had an identity");
  addQuiet(checkCommand, &quiet, "Print nothing on standard output but the JSON of --json (no text report)");
  checkCommand->footer(exitStatuses(
      "the patch would apply with every file written, or it is applied already",
      "a mistake in the arguments or the patch; a file would overflow, or the run would stop",
      "a file cannot be opened or read, the image is in use, or its undo journal cannot be made\n"
      "     or is not one this program made"));

  ApplyOptions apply;
  CLI::App* applyCommand =
      app.add_subcommand("apply", "Apply a patch to an image as the patcher does, without its dialogue");
  applyCommand->add_option("PATCH", apply.patchPath, "The patch file")->required();
  applyCommand->add_option("IMAGE", apply.imagePath, "The disc image (changed in place)")->required();
  CLI::Option* keepUndo =
      applyCommand->add_option("--keep-undo", apply.keepUndoPath, "Keep the run's undo journal as this new file")
          ->check(notEmpty);
  CLI::Option* output =
      applyCommand
          ->add_option("-o,--output", apply.outputPath,
                       "Write the patched image to this new file; the image stays as it is")
          ->check(notEmpty)
          ->excludes(keepUndo);
  applyCommand->add_flag("--ignore-identity", apply.ignoreIdentity,
                         "Apply every item as if it had no identity (an image changed on purpose)");
  applyCommand
      ->add_flag("-f,--force", apply.force,
                 "Let --output write over a file of its name (never the image, its journal or the patch)")
      ->needs(output);
  addQuiet(applyCommand, &quiet, "Print nothing on standard output (the result), and show no progress line");
  applyCommand->footer(exitStatuses(
      "every file was written, or the patch is applied already (nothing to write)",
      "a mistake in the arguments or the patch; files were left out (they fit nowhere), or the run\n"
      "     stopped before it wrote anything (a missing file, another file than the patch's source)",
      "a file cannot be opened, read or written, or the image is in use"));

  UndoOptions undo;
  CLI::App* undoCommand = app.add_subcommand("undo", "Put back the old bytes that an undo file of apply recorded");
  undoCommand->add_option("UNDOFILE", undo.undoPath, "The undo file kept by apply --keep-undo")->required();
  undoCommand->add_option("IMAGE", undo.imagePath, "The disc image (changed in place)")->required();
  undoCommand->add_flag("--force", undo.force, "Put the old bytes back even where the image changed since");
  undoCommand->add_flag("--remove", undo.remove, "Remove the undo file once it was put back");
  addQuiet(undoCommand, &quiet, "Print nothing on standard output (the line that says what was put back)");
  undoCommand->footer(exitStatuses(
      "the old bytes were put back, or the image holds them already",
      "a mistake in the arguments; the undo file is damaged or another image's, or the image\n"
      "     changed since the run (without --force)",
      "a file cannot be opened, read, written or removed, or the image is in use"));

  // CLI11 would only say that a command is required.
  const std::string first = argc > 1 ? argv[1] : "-";
  bool known = first[0] == '-';
  for (const CLI::App* command : app.get_subcommands({}))
    known = known || command->get_name() == first;
  if (!known) {
    printText(stderr, "Unknown command %s (make, diff, info, ls, extract, check, apply, undo)\nRun with --help for more information.\n",
                 first.c_str());
    return TOOL_USER_ERROR;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help is a success; every other parse error is the user's. Its text goes out as the
    // commands' own does (a console gets its characters).
    std::ostringstream out, err;
    int status = app.exit(error, out, err);
    writeText(stdout, out.str());
    writeText(stderr, err.str());
    if (status == 0) return TOOL_OK;
    if (asksForJson(argc, argv)) printCheckFailure(check, error.what());
    return TOOL_USER_ERROR;
  }
  apply.quiet = quiet;
  if (quiet) {
    if (!(*checkCommand && check.json) && !discardStandardOutput()) {
      printText(stderr, "vt2tool: unable to open %s for --quiet\n", VT2_NULL_DEVICE);
      return TOOL_IO_FAILURE;
    }
  }
  try {
    if (*makeCommand) return runMake(make);
    if (*diffCommand) {
      diff.hasAuthor = author->count() > 0;
      diff.hasRevision = revision->count() > 0;
      diff.hasChangelog = changelog->count() > 0;
      diff.hasCredits = credits->count() > 0;
      diff.hasOtherInfo = otherInfo->count() > 0;
      return runDiff(diff);
    }
    if (*infoCommand) return runInfo(info);
    if (*listCommand) return runList(list);
    if (*checkCommand) return runCheck(check);
    if (*applyCommand) return runApply(apply);
    if (*undoCommand) return runUndo(undo);
    return runExtract(extract);
  } catch (const RunStop& stop) {
    // A stop that no command's step takes (a file table that ls cannot read): an I/O failure.
    std::fflush(stdout);
    writeText(stderr, stop.message);
    std::fflush(nullptr);
    return TOOL_IO_FAILURE;
  } catch (const std::exception& error) {
    // Out of memory or a failing file system call: never reported as a success.
    std::fflush(stdout);
    printText(stderr, "vt2tool: %s\n", error.what());
    return TOOL_IO_FAILURE;
  }
}
