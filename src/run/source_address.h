// The source address a report shows for a run.
#pragma once

#include <string>

// The source text a report shows: `source` when not empty, else "0.0.0.0"
// for an IPv4 (or IPv4-mapped) destination, "::" for an IPv6 one, and ""
// when the destination is no address.
std::string GetDefaultSrcAddr(const std::string& source, const std::string& destination);
