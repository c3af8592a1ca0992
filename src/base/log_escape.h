// Texts that come from outside the host's control (the target API's answers)
// and go into the diagnostic log. A line break in them would end the entry
// early and let the sender forge or garble the entries after it, so control
// bytes are written as escapes and one entry stays one line. Texts from the
// configuration file are the operator's own and are logged as they are.
#pragma once

#include <string>
#include <string_view>

// CR as "\r", LF as "\n", every other byte below 0x20 and DEL (0x7F) as
// "\xNN" in lower-case hex. Tab, a backslash and bytes from 0x80 up (UTF-8)
// stay as they are.
std::string EscapeForLog(std::string_view text);
