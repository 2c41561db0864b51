#include "pb/codec.h"

#include <climits>
#include <cstring>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

#include "common/logging.h"

namespace ostrel::pb {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

void LogFromProtobuf(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  static const logging::Logger log{"protobuf"};
  logging::Level ours = logging::Level::kError;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = logging::Level::kInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = logging::Level::kWarn; break;
    default: break;
  }
  log.At(ours).Str("file", filename ? filename : "").Int("line", line).Msg(message);
}

// The handler is in place before any session can encode or decode.
[[maybe_unused]] const bool kRouted = (RouteProtobufLogs(), true);

// The first text field (depth first) that holds invalid UTF-8, as
// "Message.field"; empty when all are valid.
std::string FindInvalidUTF8(const Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  std::string scratch;
  for (const FieldDescriptor* field : fields) {
    auto where = [&] { return message.GetDescriptor()->name() + "." + field->name(); };
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!ValidUTF8(reflection->GetRepeatedStringReference(message, field, i, &scratch))) return where();
        }
      } else if (!ValidUTF8(reflection->GetStringReference(message, field, &scratch))) {
        return where();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (auto bad = FindInvalidUTF8(reflection->GetRepeatedMessage(message, field, i)); !bad.empty()) return bad;
        }
      } else if (auto bad = FindInvalidUTF8(reflection->GetMessage(message, field)); !bad.empty()) {
        return bad;
      }
    }
  }
  return {};
}

}  // namespace

void RouteProtobufLogs() { google::protobuf::SetLogHandler(&LogFromProtobuf); }

namespace {

// The length of the valid character at p (at most end - p bytes), 0 when
// the bytes there are no valid character.
std::size_t CharLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  int extra;
  std::uint32_t min;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (end - p <= extra) return 0;
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

namespace {

// No byte with its high bit set: words are or-ed together, the last one
// overlapping the one before rather than going byte by byte.
bool AllASCII(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t any = 0, word;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return (any & 0x80) == 0;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, sizeof word);
    any |= word;
  }
  std::memcpy(&word, p + n - 8, sizeof word);
  return ((any | word) & kHigh) == 0;
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Most texts are ASCII throughout: one pass decides them.
  if (AllASCII(p, text.size())) return true;
  while (p < end) {
    // Runs of ASCII, the common case, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const std::size_t n = CharLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string RepairUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string out;
  out.reserve(text.size());
  while (p < end) {
    if (const std::size_t n = CharLength(p, end); n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> Marshal(const Message& message) {
  if (auto bad = FindInvalidUTF8(message); !bad.empty()) {
    return Fail("string field " + bad + " contains invalid UTF-8");
  }
  std::vector<std::uint8_t> out(message.ByteSizeLong());
  if (!out.empty() && !message.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return Fail("cannot serialize " + message.GetDescriptor()->name());
  }
  return out;
}

Status Unmarshal(std::span<const std::uint8_t> data, Message& message) {
  // The runtime checks text fields for UTF-8 while parsing (and logs which).
  if (data.size() > static_cast<std::size_t>(INT_MAX) ||
      !message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail("cannot parse invalid wire-format data for " + message.GetDescriptor()->name());
  }
  return {};
}

}  // namespace ostrel::pb
