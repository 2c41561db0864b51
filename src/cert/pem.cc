/*
 * Turns PEM text into a block of type, headers and decoded bytes, and writes such a block back as
 * text. Decoding moves forward over views of the input, and a malformed candidate is skipped while
 * text remains. A caller reads several blocks by passing the remainder from one call as the input
 * of the next.
 */
#include "cert/pem.h"

#include "common/base64.h"

namespace ostrel::cert {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
// The leading newline ties a marker to the start of a line, so dashes in the middle of a line
// never match.
constexpr std::string_view kNlBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kNlEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header keys and values lose every ASCII white space at both ends, a lone
// CR included: what PemEncode writes back must read as the same header.
std::string_view TrimHeaderPart(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

// One line without its line end (LF or CRLF) and trailing blanks, and the
// text after it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    // For "ab \r\ncd" the line ends before the CR, the blank is then trimmed, and the result is
    // "ab" and "cd".
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRight(data.substr(0, i)), data.substr(j)};
}

}  // namespace

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  // Without a block the caller gets the whole input back; only success moves past an END line.
  if (rest_out != nullptr) *rest_out = data;
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (auto idx = rest.find(kNlBegin); idx != std::string_view::npos) {
      rest.remove_prefix(idx + kNlBegin.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.Type = std::string(type_line);
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      // The first line without a colon ends the headers and stays in `rest`: it may be body text,
      // or the blank line whose newline the END search can need. Only the first colon splits, and
      // a repeated key keeps its last value.
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers[std::string(TrimHeaderPart(line.substr(0, colon)))] =
          std::string(TrimHeaderPart(line.substr(colon + 1)));
      rest = next;
    }

    std::size_t end_index;
    std::size_t trailer_index;
    // With an empty body the newline before END went with the BEGIN line, so kNlEnd could not
    // match here.
    if (block.Headers.empty() && rest.starts_with(kEnd)) {
      end_index = 0;
      trailer_index = kEnd.size();
    } else {
      end_index = rest.find(kNlEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kNlEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    const std::size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    // The length is already fixed, so both tests together demand exactly the BEGIN type plus five
    // dashes, 16 characters for "CERTIFICATE".
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string body;
    for (char ch : rest.substr(0, end_index)) {
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') body += ch;
    }
    auto bytes = base64::Decode(body);
    if (!bytes) continue;
    block.Bytes = std::move(*bytes);
    if (rest_out != nullptr) *rest_out = GetLine(rest_of_end_line).second;
    return block;
  }
}

std::string PemEncode(const PemBlock& block) {
  std::string out;
  out += kBegin;
  out += block.Type;
  out += "-----\n";
  if (!block.Headers.empty()) {
    if (auto it = block.Headers.find("Proc-Type"); it != block.Headers.end()) {
      out += it->first + ": " + it->second + "\n";
    }
    for (const auto& [k, v] : block.Headers) {
      if (k != "Proc-Type") out += k + ": " + v + "\n";
    }
    out += '\n';
  }
  const std::string b64 = base64::Encode(block.Bytes);
  // 136 characters make lines of 64, 64 and 8; an empty body writes none.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += kEnd;
  out += block.Type;
  out += "-----\n";
  return out;
}

}  // namespace ostrel::cert
