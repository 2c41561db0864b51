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

// The byte offset of the first '[' or '{' (outside strings) that opens a
// level deeper than kMaxJsonDepth; none when the text stays within it. The
// text need not be valid JSON.
std::optional<std::size_t> JsonTooDeepAt(std::string_view text);

}  // namespace ostrel::common
