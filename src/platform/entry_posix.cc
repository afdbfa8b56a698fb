// The programs' entry on a POSIX system: the arguments are already the bytes the program takes.
#include "platform/platform.h"

int main(int argc, char** argv) { return programMain(argc, argv); }
