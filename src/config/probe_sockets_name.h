// The probe socket mode as the configuration file writes it: the one place
// that spells "per-probe", "shared" and "datagram", for the file's reader and for any
// text that names the mode.
#pragma once

#include <optional>
#include <string_view>

#include "run/types.h"

// "per-probe", "shared" or "datagram".
std::string_view ProbeSocketsName(ProbeSockets mode);

// The mode `name` spells, compared exactly (case counts); nothing for any
// other text, the empty one included.
std::optional<ProbeSockets> ProbeSocketsNamed(std::string_view name);
