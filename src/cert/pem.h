// PEM blocks (RFC 7468) as this system reads and writes them: a block is
// found anywhere in the text (other text between blocks is skipped), may
// carry "Key: value" headers, and its body must be valid standard Base64
// once line breaks and blanks are removed. A malformed block is passed over
// and the search goes on after its BEGIN line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::cert {

struct PemBlock {
  std::string Type;  // as it stood on the BEGIN line
  std::map<std::string, std::string> Headers;
  std::vector<std::uint8_t> Bytes;
};

// The first PEM block of `data`; `rest` receives the text after it (or all
// of `data` when there is no block).
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest = nullptr);

// The standard text of a block: BEGIN line, headers ("Proc-Type" first, the
// others sorted) and a blank line when there are any, the body in Base64
// lines of 64 characters, END line; every line ends with a line feed.
std::string PemEncode(const PemBlock& block);

}  // namespace ostrel::cert
