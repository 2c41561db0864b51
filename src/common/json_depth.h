// The one nesting limit for JSON that comes from outside (phone bodies, the
// store's files and HTTP interface, platform replies, tokens, zorbin's
// cache). Decoding, copying and re-encoding a parsed value walk it
// recursively, so every reader checks the text against this limit before it
// parses or walks it. The check itself is a single loop.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrel::common {

// Far deeper than any record of this system nests.
inline constexpr int kMaxJsonDepth = 256;

// Follows a JSON text byte by byte and tells which bytes lie in a string
// (its quotes included), so that brackets and commas can be counted without
// parsing. The text need not be valid JSON.
class JsonStrings {
 public:
  // Takes the next byte of the text: true when it lies in a string.
  bool InString(char c) {
    if (!inString_) return inString_ = c == '"';
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
    return true;
  }

 private:
  bool inString_ = false;
  bool escaped_ = false;
};

// The byte offset of the first '[' or '{' (outside strings) that opens a
// level deeper than `max_depth`; none when the text stays within it. The
// text need not be valid JSON.
std::optional<std::size_t> JsonTooDeepAt(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace ostrel::common
