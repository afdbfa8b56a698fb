// vt2tool: builds patches from manifests and looks into patches and disc images, beside vt2patch.
// This file only parses the command line, built from its table of commands, and hands over to the
// command chosen. Its entry is the platform's (src/platform/entry_windows.cc on Windows), so that
// there the arguments arrive in UTF-8 whatever their language.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "build_config.h"
#include "halt/halt.h"
#include "platform/platform.h"
#include "tool.h"

namespace {

// The end of a command's help: what each exit status (tool.h) means for it.
std::string exitStatuses(const char* ok, const char* mistake, const char* failure) {
  // The head of each line ("  1  ") is five columns wide, so a text that runs on must break with
  // "\n" and five spaces to stay aligned, as the footers of make, diff, check, apply and undo do.
  return std::string("Exit status:\n  0  ") + ok + "\n  1  " + mistake + "\n  2  " + failure;
}

// -q, --quiet: standard output is the null device, but for the JSON of --json. `dropped`: what it drops.
void addQuiet(CLI::App* command, bool* quiet, const char* dropped) {
  command->add_flag("-q,--quiet", *quiet, std::string(dropped) + "; errors and warnings still go to standard error");
}

// Standard output to the system's null device (VT2_NULL_DEVICE, named by the build).
bool discardStandardOutput() {
  // What is buffered so far still belongs to the old destination. freopen then swaps the file
  // behind the same stdout object, so code that prints to stdout needs no knowledge of --quiet;
  // the swap holds until the process ends.
  std::fflush(stdout);
  // freopen closes the old stream even when opening the new one fails. After a false result stdout
  // is gone, which is why the caller reports on stderr and ends the run.
  return std::freopen(VT2_NULL_DEVICE, "w", stdout) != nullptr;
}

// A usage mistake of `check --json` (vt2tool's one JSON command) still gives its JSON object.
bool asksForJson(int argc, char** argv) {
  // Reads the raw arguments, because a parse that failed may not have stored anything in
  // CheckOptions. The command has to be the first argument.
  if (argc < 2 || std::strcmp(argv[1], "check") != 0) return false;
  // After "--" every argument is a positional: in `check p -- --json` the last word names an image
  // and does not ask for JSON.
  for (int k = 2; k < argc && std::strcmp(argv[k], "--") != 0; ++k)
    if (std::strcmp(argv[k], "--json") == 0) return true;
  return false;
}

// What the parse fills: every command's options (each command reads its own) and the shared --quiet.
struct ToolOptions {
  MakeOptions make;
  DiffOptions diff;
  InfoOptions info;
  ListOptions list;
  ExtractOptions extract;
  CheckOptions check;
  ApplyOptions apply;
  UndoOptions undo;
  bool quiet = false;
};

// An empty --archive would otherwise quietly mean the root table.
const auto notEmpty = [](const std::string& value) {
  return value.empty() ? std::string("an id cannot be empty") : std::string();
};

void addMakeOptions(CLI::App* command, ToolOptions* options) {
  MakeOptions& make = options->make;
  command->add_option("MANIFEST", make.manifestPath, "The manifest (.toml)")->required();
  command->add_option("-o,--output", make.outputPath, "The patch file to write (a new name, unless --force)")
      ->required();
  CLI::Option* source = command->add_option("--source", make.sourceImagePath,
                                            "The original image: each item learns the file it expects and leaves");
  command
      ->add_option("--upgrade-from", make.upgradeFromPath,
                   "The patch's earlier revision: images patched with it are upgraded too")
      ->needs(source);
  command->add_flag("--no-identity", make.noIdentity, "Write the items without identity blocks")->excludes(source);
  command->add_flag("-f,--force", make.force, "Write over a file of the output's name (never over an input)");
  addQuiet(command, &options->quiet, "Print nothing on standard output (the line that says what was written)");
  command->footer(
      exitStatuses("the patch was written",
                   "a mistake in the arguments or the manifest (each with its line), an output name that is taken\n"
                   "     (without --force) or is one of the inputs, or a manifest that does not apply to the source\n"
                   "     image or overflows it",
                   "a file cannot be opened, read or written"));
}

void addDiffOptions(CLI::App* command, ToolOptions* options) {
  DiffOptions& diff = options->diff;
  command->add_option("ORIGINAL", diff.originalPath, "The original image (opened read-only)")->required();
  command->add_option("MODIFIED", diff.modifiedPath, "The modified image (opened read-only)")->required();
  command->add_option("-o,--output", diff.outputPath, "The patch file to write")->required()->check(notEmpty);
  command->add_option("--info", diff.infoPath, "A TOML file of the patch's texts: the manifest's keys, no items");
  command->add_option("--author", diff.author, "The patch's author text");
  command->add_option("--revision", diff.revision, "The patch's revision number");
  // One line per occurrence, so that a line never takes the images after it.
  command->add_option("--changelog", diff.changelog, "A changelog line (repeat it)")->allow_extra_args(false);
  command->add_option("--credit", diff.credits, "A credits line (repeat it)")->allow_extra_args(false);
  command->add_option("--other-info", diff.otherInfo, "The patch's other-info text");
  command->add_option("--upgrade-from", diff.upgradeFromPath,
                      "The patch's earlier revision: images patched with it are upgraded too");
  command
      ->add_option("--manifest", diff.manifestFolder,
                   "Also write the manifest and data files that make turns into the same patch")
      ->check(notEmpty);
  command->add_flag("-f,--force", diff.force, "Write over existing output files (never over an image)");
  addQuiet(command, &options->quiet, "Print nothing on standard output (the summary of what changed and was written)");
  command->footer(
      exitStatuses("the patch was written",
                   "a mistake in the arguments or the texts, a difference the patch format cannot say, nothing to\n"
                   "     patch, a patch that overflows the original image or is too large to load, or an output name\n"
                   "     that is taken (without --force) or is one of the inputs",
                   "an image or another file cannot be opened, read or written"));
}

void addInfoOptions(CLI::App* command, ToolOptions* options) {
  command->add_option("PATCH", options->info.patchPath, "The patch file")->required();
  addQuiet(command, &options->quiet, "Print nothing on standard output (the patch's texts and items)");
  command->footer(exitStatuses("the patch was shown",
                               "a mistake in the arguments; the file is no patch, or a damaged one",
                               "the patch cannot be opened or read"));
}

void addListOptions(CLI::App* command, ToolOptions* options) {
  ListOptions& list = options->list;
  command->add_option("IMAGE", list.imagePath, "The disc image (opened read-only)")->required();
  command->add_option("--archive", list.archiveId, "Hex id of an internal archive in the root table")->check(notEmpty);
  command->add_flag("--digests", list.digests, "Show each entry's digest (its size, sector count and run)");
  addQuiet(command, &options->quiet, "Print nothing on standard output (the table)");
  command->footer(exitStatuses("the table was listed", "a mistake in the arguments; no such archive in the root table",
                               "the image or a table cannot be opened or read"));
}

void addExtractOptions(CLI::App* command, ToolOptions* options) {
  ExtractOptions& extract = options->extract;
  command->add_option("IMAGE", extract.imagePath, "The disc image (opened read-only)")->required();
  command->add_option("ID", extract.fileId, "Hex id of the file")->required();
  command->add_option("--archive", extract.archiveId, "Hex id of the internal archive that lists the file")
      ->check(notEmpty);
  command->add_option("-o,--output", extract.outputPath, "The file to write (a new name, unless --force)")->required();
  command->add_flag("--trim", extract.trim, "Cut the copy to the entry's size when that is smaller");
  command->add_flag("-f,--force", extract.force,
                    "Write over a file of the output's name (never over the image or its journal)");
  addQuiet(command, &options->quiet, "Print nothing on standard output (the line that says what was written)");
  command->footer(exitStatuses("the file was written",
                               "a mistake in the arguments; no such file or archive; an output name that is\n"
                               "     taken (without --force) or is the image or its journal",
                               "the image cannot be opened or read, or the file cannot be written"));
}

// check and apply take one patch or several (a stack), then the image: the last word of the list.
void takeImage(std::vector<std::string>* words, std::string* patchName, std::string* imagePath) {
  if (words->size() >= 2) {
    *imagePath = words->back();
    words->pop_back();
  }
  patchName->clear();
  for (const std::string& word : *words) *patchName += (patchName->empty() ? "" : " + ") + word;
  if (imagePath->empty()) throw CLI::RequiredError("IMAGE");
}

void addCheckOptions(CLI::App* command, ToolOptions* options) {
  CheckOptions& check = options->check;
  command
      ->add_option("PATCH", check.patchPaths,
                   "The patch file, or several applied as one run, then IMAGE: the disc image (opened read-only)")
      ->required();
  command->callback([&check] { takeImage(&check.patchPaths, &check.patchPath, &check.imagePath); });
  command->add_flag("--json", check.json,
                    "Print the report as one JSON document; a check that fails prints one too, with \"result\": "
                    "\"error\" and its message");
  command->add_flag("--ignore-identity", check.ignoreIdentity, "Work the run out as if no item had an identity");
  addQuiet(command, &options->quiet, "Print nothing on standard output but the JSON of --json (no text report)");
  command->footer(
      exitStatuses("the patch would apply with every file written, or it is applied already",
                   "a mistake in the arguments or the patch; a file would overflow, or the run would stop",
                   "a file cannot be opened or read, the image is in use, or its undo journal cannot be made\n"
                   "     or is not one this program made"));
}

void addApplyOptions(CLI::App* command, ToolOptions* options) {
  ApplyOptions& apply = options->apply;
  command
      ->add_option("PATCH", apply.patchPaths,
                   "The patch file, or several applied as one run, then IMAGE: the disc image (changed in place)")
      ->required();
  command->callback([&apply] { takeImage(&apply.patchPaths, &apply.patchPath, &apply.imagePath); });
  CLI::Option* keepUndo =
      command->add_option("--keep-undo", apply.keepUndoPath, "Keep the run's undo journal as this new file")
          ->check(notEmpty);
  CLI::Option* output = command
                            ->add_option("-o,--output", apply.outputPath,
                                         "Write the patched image to this new file; the image stays as it is")
                            ->check(notEmpty)
                            ->excludes(keepUndo);
  command->add_flag("--ignore-identity", apply.ignoreIdentity,
                    "Apply every item as if it had no identity (an image changed on purpose)");
  command
      ->add_flag("-f,--force", apply.force,
                 "Let --output write over a file of its name (never the image, its journal or the patch)")
      ->needs(output);
  addQuiet(command, &options->quiet, "Print nothing on standard output (the result), and show no progress line");
  command->footer(
      exitStatuses("every file was written, or the patch is applied already (nothing to write)",
                   "a mistake in the arguments or the patch; files were left out (they fit nowhere), or the run\n"
                   "     stopped before it wrote anything (a missing file, another file than the patch's source)",
                   "a file cannot be opened, read or written, or the image is in use"));
}

void addUndoOptions(CLI::App* command, ToolOptions* options) {
  UndoOptions& undo = options->undo;
  command->add_option("UNDOFILE", undo.undoPath, "The undo file kept by apply --keep-undo")->required();
  command->add_option("IMAGE", undo.imagePath, "The disc image (changed in place)")->required();
  command->add_flag("--force", undo.force, "Put the old bytes back even where the image changed since");
  command->add_flag("--remove", undo.remove, "Remove the undo file once it was put back");
  addQuiet(command, &options->quiet, "Print nothing on standard output (the line that says what was put back)");
  command->footer(exitStatuses("the old bytes were put back, or the image holds them already",
                               "a mistake in the arguments; the undo file is damaged or another image's, or the image\n"
                               "     changed since the run (without --force)",
                               "a file cannot be opened, read, written or removed, or the image is in use"));
}

// diff tells the texts given on the command line from those it leaves to the info file.
int runDiffCommand(ToolOptions* options, const CLI::App& command) {
  DiffOptions& diff = options->diff;
  diff.hasAuthor = command.count("--author") > 0;
  diff.hasRevision = command.count("--revision") > 0;
  diff.hasChangelog = command.count("--changelog") > 0;
  diff.hasCredits = command.count("--credit") > 0;
  diff.hasOtherInfo = command.count("--other-info") > 0;
  return runDiff(diff);
}

// One of vt2tool's commands: `run` is given the options its parse filled and its parsed subcommand.
struct ToolCommand {
  const char* name;
  const char* description;
  void (*addOptions)(CLI::App* command, ToolOptions* options);
  int (*run)(ToolOptions* options, const CLI::App& command);
};

// Every command, in the order of the help and of the unknown-command message.
const ToolCommand toolCommands[] = {
    {"make", "Build a patch from a TOML manifest", addMakeOptions,
     [](ToolOptions* options, const CLI::App&) { return runMake(options->make); }},
    {"diff", "Make the patch that turns an original image into a modified one, file by file", addDiffOptions,
     runDiffCommand},
    {"info", "Show a patch's texts and items, as the patcher reads them", addInfoOptions,
     [](ToolOptions* options, const CLI::App&) { return runInfo(options->info); }},
    {"ls", "List the root table of a disc image, or an archive's table", addListOptions,
     [](ToolOptions* options, const CLI::App&) { return runList(options->list); }},
    {"extract", "Copy the sectors of one file of a disc image", addExtractOptions,
     [](ToolOptions* options, const CLI::App&) { return runExtract(options->extract); }},
    {"check", "Work out what a patch would do to an image, writing nothing (a dry run)", addCheckOptions,
     [](ToolOptions* options, const CLI::App&) { return runCheck(options->check); }},
    {"apply", "Apply a patch to an image as the patcher does, without its dialogue", addApplyOptions,
     [](ToolOptions* options, const CLI::App&) {
       options->apply.quiet = options->quiet;  // no progress line either
       return runApply(options->apply);
     }},
    {"undo", "Put back the old bytes that an undo file of apply recorded", addUndoOptions,
     [](ToolOptions* options, const CLI::App&) { return runUndo(options->undo); }},
};

// The whole command line: vt2tool's own help and version, then every command of the table.
void addCommandLine(CLI::App* app, ToolOptions* options) {
  app->require_subcommand(1);
  app->set_version_flag("--version", std::string("vt2tool ") + VT2_VERSION);
  app->footer(exitStatuses("success",
                           "a mistake in the arguments, the manifest, the patch or what is asked of the image",
                           "a file that cannot be opened, read or written") +
              "\nEvery command's --help says what they mean for it.");
  for (const ToolCommand& row : toolCommands) row.addOptions(app->add_subcommand(row.name, row.description), options);
}

// The commands' names, as the unknown-command message lists them: "make, diff, ...".
std::string commandNames() {
  std::string names;
  for (const ToolCommand& row : toolCommands) names += (names.empty() ? "" : ", ") + std::string(row.name);
  return names;
}

// CLI11 would only say that a command is required. An option first is left to CLI11 (--help, --version).
bool namesACommand(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "-";
  if (first[0] == '-') return true;
  for (const ToolCommand& row : toolCommands)
    if (first == row.name) return true;
  printText(stderr, "Unknown command %s (%s)\nRun with --help for more information.\n", first.c_str(),
            commandNames().c_str());
  return false;
}

}  // namespace

int programMain(int argc, char** argv) {
  ignoreFileSizeSignal();
  prepareConsole();
  CLI::App app{"vt2tool: builds Vantarra II patches and looks into patches and disc images", "vt2tool"};
  ToolOptions options;
  addCommandLine(&app, &options);
  if (!namesACommand(argc, argv)) return TOOL_USER_ERROR;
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
    if (asksForJson(argc, argv)) printCheckFailure(options.check, error.what());
    return TOOL_USER_ERROR;
  }
  if (options.quiet) {
    // Only check's parse sets --json, whose JSON still goes out.
    if (!options.check.json && !discardStandardOutput()) {
      printText(stderr, "vt2tool: unable to open %s for --quiet\n", VT2_NULL_DEVICE);
      return TOOL_IO_FAILURE;
    }
  }
  try {
    for (const ToolCommand& row : toolCommands)
      if (const CLI::App* command = app.get_subcommand(row.name); *command) return row.run(&options, *command);
    return TOOL_USER_ERROR;  // never: the parse requires one command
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
