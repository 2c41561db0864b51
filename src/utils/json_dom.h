// Reading of large JSON bodies (the platform's schedule replies, the
// standalone schedule file) in one simdjson parse, decoded straight into
// records without building an nlohmann value or re-serializing any part.
//
// The decoding rules are those of utils/json.h, field for field: strict
// integer and float ranges, texts and booleans of their own JSON type only,
// null leaves a plain field untouched, resets an optional one and clears a
// list, unknown keys are ignored. Key lookup is the same too: an exact key
// wins (of repeated keys, the last one), otherwise the smallest key that
// matches without regard to ASCII case. Errors carry the same texts.
//
// A record R joins by providing, in its own namespace,
//     Status FromJson(json::dom::Element v, R& r);  // json::dom::FieldReader
// No record with a json::Raw field can be read here: that would mean
// re-serializing, which is what this reader is for avoiding.
//
// Parse refuses documents nested deeper than its limit without recursing.
// simdjson is stricter than the general parser in a few corners (integers
// beyond 64 bits, for one); a caller that must read every text the general
// parser reads hands a refused text to utils/json.h.
//
// Stateless apart from the caller's parser; a parser belongs to one thread.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "utils/json.h"

namespace ostrel::utils::json::dom {

using Element = simdjson::dom::element;

// Parses `text` with `parser` (the result refers into the parser, which must
// outlive it and not parse again meanwhile). Documents nested deeper than
// `maxDepth` arrays or objects are refused with "JSON text nested too deeply".
Result<Element> Parse(simdjson::dom::parser& parser, std::string_view text, int maxDepth);

namespace detail {
Status DecodeSigned(Element v, std::int64_t lo, std::int64_t hi, std::int64_t& out);
Status DecodeUnsigned(Element v, std::uint64_t hi, std::uint64_t& out);
Status DecodeFloat32(Element v, float& out);
Status DecodeFloat64(Element v, double& out);
Status DecodeBool(Element v, bool& out);
Status DecodeString(Element v, std::string& out);
Status DecodeBytes(Element v, Bytes& out);
Status DecodeTime(Element v, Time& out);
}  // namespace detail

}  // namespace ostrel::utils::json::dom

namespace ostrel::utils::json {

// No RawText: a json::Raw field cannot be read from an element.
template <>
struct ValueAccess<dom::Element> {
  static std::optional<simdjson::dom::array> Array(dom::Element v) {
    simdjson::dom::array array;
    if (v.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
    return array;
  }
  static Status Signed(dom::Element v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    return dom::detail::DecodeSigned(v, lo, hi, out);
  }
  static Status Unsigned(dom::Element v, std::uint64_t hi, std::uint64_t& out) {
    return dom::detail::DecodeUnsigned(v, hi, out);
  }
  static Status Float32(dom::Element v, float& out) { return dom::detail::DecodeFloat32(v, out); }
  static Status Float64(dom::Element v, double& out) { return dom::detail::DecodeFloat64(v, out); }
  static Status Bool(dom::Element v, bool& out) { return dom::detail::DecodeBool(v, out); }
  static Status String(dom::Element v, std::string& out) { return dom::detail::DecodeString(v, out); }
  static Status BytesOf(dom::Element v, Bytes& out) { return dom::detail::DecodeBytes(v, out); }
  static Status TimeOf(dom::Element v, Time& out) { return dom::detail::DecodeTime(v, out); }
};

}  // namespace ostrel::utils::json

namespace ostrel::utils::json::dom {

template <class T>
Status Decode(Element v, T& out) {
  return DecodeAs(v, out);
}

// Reads the fields of one JSON object, strictly; the first failure is kept
// and later fields are skipped. null reads as an object without keys.
class Reader {
 public:
  explicit Reader(Element object);

  // The value of `key` (see the lookup rule above); none when absent.
  std::optional<Element> Find(std::string_view key) const;

  template <class T>
  Reader& Field(std::string_view key, T& out) {
    if (!status_ || !isObject_) return *this;
    auto v = Find(key);
    if (!v) return *this;
    if (auto s = Decode(*v, out); !s) status_ = FieldError(key, s.error());
    return *this;
  }

  Status status() const { return status_; }

 private:
  static std::unexpected<Error> FieldError(std::string_view key, const Error& cause);
  struct Member {
    std::string_view key;
    Element value;
    std::uint32_t tag;  // KeyTag(key)
  };
  // The key's length and first and last bytes: keys whose tags differ
  // differ, so a lookup compares keys only where the tags are equal.
  static std::uint32_t KeyTag(std::string_view key) {
    if (key.empty()) return 0;
    return static_cast<std::uint32_t>(key.size()) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(key.front())) << 8 |
           static_cast<unsigned char>(key.back());
  }
  const Member* Data() const {
    return count_ > kInline ? spilled_.data() : std::launder(reinterpret_cast<const Member*>(inline_));
  }

  // The object's members, gathered in one walk: a record looks up each of
  // its keys, and a walk of the parsed object per key would cost more than
  // the parse. Records have few keys; larger objects spill to the heap. The
  // in-place room is raw until filled: clearing it all would cost about as
  // much as the walk itself.
  static constexpr std::size_t kInline = 24;
  static_assert(std::is_trivially_destructible_v<Member> && std::is_trivially_copyable_v<Member>);
  alignas(Member) unsigned char inline_[kInline * sizeof(Member)];
  std::vector<Member> spilled_;
  std::size_t count_ = 0;
  bool isObject_ = false;
  Status status_;
};

// The reading half of the same Visit templates.
using FieldReader = json::BasicFieldReader<Reader>;

}  // namespace ostrel::utils::json::dom
