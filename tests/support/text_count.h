// How many times a text holds another (overlapping ones counted): what the
// tests count in pages and logs.
#pragma once

#include <cstddef>
#include <string>

inline size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}
