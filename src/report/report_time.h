// The reports' own timestamps ("YYYY-MM-DD HH:MM:SS", the local time of the
// measurement node) as numbers that can be compared, subtracted and placed
// on a time axis. The numbers count seconds of the node's wall clock as if
// it had no time zone, so they print back to exactly the texts read;
// nothing is converted to this machine's zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Seconds of the wall clock since 1970-01-01 00:00:00 of the same clock.
using WallSeconds = int64_t;

// nullopt unless `text` is exactly "YYYY-MM-DD HH:MM:SS" with a real
// calendar date (2024-02-29 yes, 2023-02-29 no), hour 0-23, minute 0-59
// and second 0-60.
std::optional<WallSeconds> ParseWallTime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS"; a leap second reads back as the next minute's 00.
std::string FormatWallTime(WallSeconds seconds);
