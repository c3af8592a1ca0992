// The whole of hopvane-report behind main: read the command line, read
// every result file (skipping and counting lines that are not reports),
// collect the selected reports by path, and write the page.
//
// Exit status 0 when the page was written; 2 after an option error, when a
// file cannot be read (nothing is written then), when no report was read
// or none is selected, or when the page cannot be written. Messages go to
// `err`, each line starting "hopvane-report: ".
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

int RunReportProgram(std::string_view programPath, std::span<const std::string> args, std::FILE* out, std::FILE* err);
