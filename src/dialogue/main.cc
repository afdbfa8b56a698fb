// The patcher's entry: a patch dropped onto the program arrives as its one argument.
#include "dialogue/dialogue.h"
#include "platform/platform.h"

int programMain(int argc, char** argv) {
  runDialogue(argc, argv, {sleepMilliseconds, idleForever});
  return 0;  // never reached: the idle does not return
}
