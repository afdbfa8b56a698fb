// The patcher's entry: a patch dropped onto the program arrives as its one argument.
#include "dialogue/dialogue.h"

int main(int argc, char** argv) { runDialogue(argc, argv); }
