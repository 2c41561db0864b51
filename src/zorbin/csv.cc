/*
 * Turns records into comma-separated lines on a stream that the caller owns. For each field, Write
 * asks FieldNeedsQuotes whether to copy it unchanged or to put it between quotes. The white-space
 * part of that test decodes just the first UTF-8 character. Nothing is remembered from one record
 * to the next.
 */
#include "zorbin/csv.h"

#include <cstdint>

namespace ostrel::zorbin {
namespace {

// The first code point of UTF-8 text; -1 when it is not valid UTF-8.
std::int32_t FirstCodePoint(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  // The lead byte gives the length: 0xE2 is 1110 0010, so three bytes, and the mask 0x7F >> 3 =
  // 0x0F keeps 2 as the top bits.
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() < len) return -1;
  std::int32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return cp;
}

// Unicode white space, as spreadsheets and CSV readers trim it.
bool IsSpace(std::int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool CsvWriter::FieldNeedsQuotes(std::string_view field) {
  // Must come first, because FirstCodePoint reads byte 0 unconditionally.
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsSpace(FirstCodePoint(field));
}

void CsvWriter::Write(const std::vector<std::string>& record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out_.put(',');
    const std::string& field = record[i];
    if (!FieldNeedsQuotes(field)) {
      out_ << field;
      continue;
    }
    out_.put('"');
    for (char c : field) {
      if (c == '"') out_.put('"');
      out_.put(c);
    }
    out_.put('"');
  }
  out_.put('\n');
}

}  // namespace ostrel::zorbin
