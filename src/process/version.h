// The program's version, as the version line and anything else that names
// the release shows it.
#pragma once

#include <string_view>

inline constexpr std::string_view kVersion = "v1.0.0";
