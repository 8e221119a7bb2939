// Cutting a fuzz input into its fields: the bytes between "\xfe\xff" separators (the
// dictionaries and seeds use the same separator). Fuzz targets only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kSeparator = "\xfe\xff";

// The input's fields, at most maxFields: the last one takes the rest, separators included.
inline std::vector<std::string> SplitFields(std::string_view data, size_t maxFields) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t p = data.find(kSeparator);
    if (p == std::string_view::npos || parts.size() + 1 == maxFields) {
      parts.emplace_back(data);
      return parts;
    }
    parts.emplace_back(data.substr(0, p));
    data.remove_prefix(p + kSeparator.size());
  }
}
