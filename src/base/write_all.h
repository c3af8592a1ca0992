// Writing a whole text to a descriptor, for the few places that write raw
// to standard output or error: the fatal report and the replies of start-up.
#pragma once

#include <string_view>

// Writes all of `text` to `fd`, going on after interruptions and short
// writes. Gives up silently on any other error: the callers' descriptor is
// where they would report it.
void WriteAll(int fd, std::string_view text);
