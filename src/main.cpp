// The hopvane daemon's entry point.
#include "process/startup.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
