// vt2tool: builds patches from manifests and looks into patches and disc images, beside vt2patch.
// This file only parses the command line and hands over to the commands. Its entry is the platform's
// (src/platform/entry_windows.cc on Windows), so that there the arguments arrive in UTF-8 whatever
// their language.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <sstream>

#include "build_config.h"
#include "halt/halt.h"
#include "platform/platform.h"
#include "tool.h"

int programMain(int argc, char** argv) {
  ignoreFileSizeSignal();
  prepareConsole();
  CLI::App app{"vt2tool: builds Vantarra II patches and looks into patches and disc images", "vt2tool"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vt2tool ") + VT2_VERSION);

  // An empty --archive would otherwise quietly mean the root table.
  auto notEmpty = [](const std::string& value) { return value.empty() ? std::string("an id cannot be empty") : std::string(); };

  MakeOptions make;
  CLI::App* makeCommand = app.add_subcommand("make", "Build a patch from a TOML manifest");
  makeCommand->add_option("MANIFEST", make.manifestPath, "The manifest (.toml)")->required();
  makeCommand->add_option("-o,--output", make.outputPath, "The patch file to write")->required();
  CLI::Option* source = makeCommand->add_option(
      "--source", make.sourceImagePath, "The original image: each item learns the file it expects and leaves");
  makeCommand
      ->add_option("--upgrade-from", make.upgradeFromPath,
                   "The patch's earlier revision: images patched with it are upgraded too")
      ->needs(source);
  makeCommand->add_flag("--no-identity", make.noIdentity, "Write the items without identity blocks")
      ->excludes(source);

  InfoOptions info;
  CLI::App* infoCommand = app.add_subcommand("info", "Show a patch's texts and items, as the patcher reads them");
  infoCommand->add_option("PATCH", info.patchPath, "The patch file")->required();

  ListOptions list;
  CLI::App* listCommand = app.add_subcommand("ls", "List the root table of a disc image, or an archive's table");
  listCommand->add_option("IMAGE", list.imagePath, "The disc image (opened read-only)")->required();
  listCommand->add_option("--archive", list.archiveId, "Hex id of an internal archive in the root table")
      ->check(notEmpty);
  listCommand->add_flag("--digests", list.digests, "Show each entry's digest (its size, sector count and run)");

  ExtractOptions extract;
  CLI::App* extractCommand = app.add_subcommand("extract", "Copy the sectors of one file of a disc image");
  extractCommand->add_option("IMAGE", extract.imagePath, "The disc image (opened read-only)")->required();
  extractCommand->add_option("ID", extract.fileId, "Hex id of the file")->required();
  extractCommand->add_option("--archive", extract.archiveId, "Hex id of the internal archive that lists the file")
      ->check(notEmpty);
  extractCommand->add_option("-o,--output", extract.outputPath, "The file to write")->required();
  extractCommand->add_flag("--trim", extract.trim, "Cut the copy to the entry's size when that is smaller");

  CheckOptions check;
  CLI::App* checkCommand =
      app.add_subcommand("check", "Work out what a patch would do to an image, writing nothing (a dry run)");
  checkCommand->add_option("PATCH", check.patchPath, "The patch file")->required();
  checkCommand->add_option("IMAGE", check.imagePath, "The disc image (opened read-only)")->required();
  checkCommand->add_flag("--json", check.json, "Print the report as one JSON document");
  checkCommand->add_flag("--ignore-identity", check.ignoreIdentity, "Work the run out as if no item had an identity");

  ApplyOptions apply;
  CLI::App* applyCommand =
      app.add_subcommand("apply", "Apply a patch to an image as the patcher does, without its dialogue");
  applyCommand->add_option("PATCH", apply.patchPath, "The patch file")->required();
  applyCommand->add_option("IMAGE", apply.imagePath, "The disc image (changed in place)")->required();
  CLI::Option* keepUndo =
      applyCommand->add_option("--keep-undo", apply.keepUndoPath, "Keep the run's undo journal as this new file")
          ->check(notEmpty);
  applyCommand
      ->add_option("--output", apply.outputPath, "Write the patched image to this new file; the image stays as it is")
      ->check(notEmpty)
      ->excludes(keepUndo);
  applyCommand->add_flag("--ignore-identity", apply.ignoreIdentity,
                         "Apply every item as if it had no identity (an image changed on purpose)");

  UndoOptions undo;
  CLI::App* undoCommand = app.add_subcommand("undo", "Put back the old bytes that an undo file of apply recorded");
  undoCommand->add_option("UNDOFILE", undo.undoPath, "The undo file kept by apply --keep-undo")->required();
  undoCommand->add_option("IMAGE", undo.imagePath, "The disc image (changed in place)")->required();
  undoCommand->add_flag("--force", undo.force, "Put the old bytes back even where the image changed since");
  undoCommand->add_flag("--remove", undo.remove, "Remove the undo file once it was put back");

  // CLI11 would only say that a command is required.
  const std::string first = argc > 1 ? argv[1] : "-";
  bool known = first[0] == '-';
  for (const CLI::App* command : app.get_subcommands({}))
    known = known || command->get_name() == first;
  if (!known) {
    printText(stderr, "Unknown command %s (make, info, ls, extract, check, apply, undo)\nRun with --help for more information.\n",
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
    return status == 0 ? TOOL_OK : TOOL_USER_ERROR;
  }
  try {
    if (*makeCommand) return runMake(make);
    if (*infoCommand) return runInfo(info);
    if (*listCommand) return runList(list);
    if (*checkCommand) return runCheck(check);
    if (*applyCommand) return runApply(apply);
    if (*undoCommand) return runUndo(undo);
    return runExtract(extract);
  } catch (const RunStop&) {
    // A stop that no command's phase takes (a file table that cannot be read, a journal that cannot
    // be written): the shared code printed its message; an I/O failure.
    std::fflush(nullptr);
    return TOOL_IO_FAILURE;
  } catch (const std::exception& error) {
    // Out of memory or a failing file system call: never reported as a success.
    std::fflush(stdout);
    printText(stderr, "vt2tool: %s\n", error.what());
    return TOOL_IO_FAILURE;
  }
}
