// hopvane-report's entry point: a page of pictures from result files.
#include <cstdio>
#include <string>
#include <vector>

#include "report/report_program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return RunReportProgram(argv[0], args, stdout, stderr);
}
