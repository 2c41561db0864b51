/*
 * Tracks bracket depth in one loop, leaving out brackets inside strings, and stops at the first
 * one too deep.
 */
#include "common/json_depth.h"

namespace ostrel::common {

std::optional<std::size_t> JsonTooDeepAt(std::string_view text, int max_depth) {
  int depth = 0;
  JsonStrings strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (strings.InString(ch)) continue;
    if (ch == '[' || ch == '{') {
      // Counted before the test: with max_depth 1, "[[" yields offset 1.
      if (++depth > max_depth) return i;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::common
