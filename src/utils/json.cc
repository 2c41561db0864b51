/*
 * Writes JSON pieces (numbers, quoted texts, object keys) and reads parsed JSON back into typed
 * values, over two parsers: nlohmann's value tree and simdjson's elements. A read starts with a
 * Parse; a Reader then finds the value of each key and a Decode function checks its type before
 * storing it. Both families of Decode functions end in the same range and text helpers, so a limit
 * or a message changed there changes for both. No state is kept between calls, except in the
 * simdjson parser that the caller passes in and may reuse.
 */
#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "common/base64.h"
#include "common/json_depth.h"
#include "common/logging.h"
#include "utils/json_dom.h"

namespace ostrel::utils::json {
namespace {

// Takes the digits and the exponent from the scientific form and places the decimal point itself.
// 1234.5 arrives as 1.2345e+03: digits 12345, exponent 3, so four digits stand before the point.
template <class F>
std::string FormatShortest(F v) {
  if (!std::isfinite(v)) return "null";
  // The shortest scientific form of a double needs at most 24 characters (sign, 17 digits, point,
  // exponent), so the buffer cannot run out.
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  // The sign goes out first so that the steps below see only digits; negative zero therefore comes
  // out as -0.
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char ch : s.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  std::string_view exp_text = s.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus sign; left in place, the plus would make the
  // parse fail and exp stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const F a = std::fabs(v);
  // The limits are rounded to F before comparing, so the float nearest to 1e-6 is not below its
  // own limit and prints as 0.000001. Zero is kept out because it is below 1e-6 as well.
  if (a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21))) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // Printing the parsed exponent drops the padding that to_chars adds: 1e-07 becomes 1e-7.
    out += fmt::format("e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (digits == "0") return out + "0";
  const int point = exp + 1;  // digits before the decimal point
  // The value is below 1: 0.00012 has digits 12 and exponent -4, so point is -3 and three zeros go
  // between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    // A whole number: 1e20 has the one digit 1 and point 21, so 20 zeros follow.
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Names the JSON type for error messages, which thus tell what was found without quoting the
// value.
const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::string: return "text";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "object";
    case Value::value_t::number_float: return "number";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

std::unexpected<Error> Mismatch(const Value& v, const char* want) {
  return Fail(fmt::format("cannot decode {} as {}", TypeName(v), want));
}

// Folds only A to Z; bytes outside ASCII must match exactly, so the result does not depend on a
// locale.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string FormatFloat32(float v) { return FormatShortest(v); }
std::string FormatFloat64(double v) { return FormatShortest(v); }
std::string Quote(std::string_view text) { return logging::JsonQuote(text); }

// Puts a comma before each key but the first and leaves the text ending in a colon, so a value
// must be appended next, as Field does.
void Object::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += Quote(key);
  out_ += ':';
}

namespace {

// Wraps the cause in the name of its field; nested records wrap once per level, which builds the
// path to the failing value.
std::unexpected<Error> NamedField(std::string_view key, const Error& cause) {
  return Fail(fmt::format("field \"{}\"", key), cause);
}

// The range rules of integer and float fields, whichever parser read the
// number: `u` when it was a non-negative integer too large for `x`.
Status SignedInRange(std::optional<std::uint64_t> u, std::int64_t x, std::int64_t lo, std::int64_t hi,
                     std::int64_t& out) {
  if (u) {
    // Compared as unsigned before the cast: 9223372036854775808 would turn into a negative int64
    // and pass the check below for a 64-bit field. `hi` must not be negative, or this cast would
    // make it a huge limit.
    if (*u > static_cast<std::uint64_t>(hi)) return Fail("integer out of range");
    x = static_cast<std::int64_t>(*u);
  }
  if (x < lo || x > hi) return Fail("integer out of range");
  out = x;
  return {};
}

Status UnsignedInRange(std::optional<std::uint64_t> u, std::int64_t x, std::uint64_t hi, std::uint64_t& out) {
  if (!u) {
    // Refused before the cast, since -1 would become the largest uint64 and fit a 64-bit field.
    if (x < 0) return Fail("integer out of range");
    u = static_cast<std::uint64_t>(x);
  }
  if (*u > hi) return Fail("integer out of range");
  out = *u;
  return {};
}

Status FiniteFloat64(double d, double& out) {
  if (!std::isfinite(d)) return Fail("number out of range");
  out = d;
  return {};
}

// The check follows the narrowing: 1e39 is finite as a double but not as a float. A value too
// small for a float becomes 0 and is accepted.
Status FiniteFloat32(double d, float& out) {
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return Fail("number out of range for a 32-bit float");
  out = f;
  return {};
}

// `out` is replaced only after the whole text has decoded, and the error does not repeat the text.
Status BytesFromText(std::string_view text, Bytes& out) {
  auto b = base64::Decode(text);
  if (!b) return Fail("invalid Base64 text");
  out = std::move(*b);
  return {};
}

Status TimeFromText(std::string_view text, Time& out) {
  auto t = Time::Parse(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

}  // namespace

namespace detail {

void AppendBytes(std::string& out, const Bytes& v) { out += Quote(base64::Encode(v)); }

Status NotA(const char* what) { return Fail(fmt::format("not a {}", what)); }

// Adds the zero-based position of a list element to its error, so a failure in the third element
// reads [2].
Status AtIndex(std::size_t index, const Error& cause) { return Fail(fmt::format("[{}]", index), cause); }

Status DecodeSigned(const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  // The unsigned test must come first: nlohmann stores non-negative integers as unsigned and
  // is_number_integer is true for them too, so a value above the int64 range would otherwise be
  // read as signed.
  if (v.is_number_unsigned()) return SignedInRange(v.get<std::uint64_t>(), 0, lo, hi, out);
  if (v.is_number_integer()) return SignedInRange(std::nullopt, v.get<std::int64_t>(), lo, hi, out);
  return Mismatch(v, "integer");
}

Status DecodeUnsigned(const Value& v, std::uint64_t hi, std::uint64_t& out) {
  if (v.is_number_unsigned()) return UnsignedInRange(v.get<std::uint64_t>(), 0, hi, out);
  if (v.is_number_integer()) return UnsignedInRange(std::nullopt, v.get<std::int64_t>(), hi, out);
  return Mismatch(v, "integer");
}

Status DecodeFloat64(const Value& v, double& out) {
  // Accepts integer tokens as well as fractions; an integer beyond 2^53 may be rounded to the
  // nearest double.
  if (!v.is_number()) return Mismatch(v, "number");
  return FiniteFloat64(v.get<double>(), out);
}

Status DecodeFloat32(const Value& v, float& out) {
  // Decodes into a local double so that `out` keeps its value when either step fails.
  double d = 0;
  if (auto s = DecodeFloat64(v, d); !s) return s;
  return FiniteFloat32(d, out);
}

Status DecodeBool(const Value& v, bool& out) {
  if (!v.is_boolean()) return Mismatch(v, "boolean");
  out = v.get<bool>();
  return {};
}

Status DecodeString(const Value& v, std::string& out) {
  if (!v.is_string()) return Mismatch(v, "text");
  out = v.get_ref<const std::string&>();
  return {};
}

Status DecodeBytes(const Value& v, Bytes& out) {
  if (!v.is_string()) return Mismatch(v, "Base64 text");
  return BytesFromText(v.get_ref<const std::string&>(), out);
}

Status DecodeTime(const Value& v, Time& out) {
  if (!v.is_string()) return Mismatch(v, "time text");
  return TimeFromText(v.get_ref<const std::string&>(), out);
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  // The parser takes a NUL byte for the end of its input, which would let a
  // document hide whatever follows a NUL. No JSON text holds a raw NUL (in a
  // string it must be escaped), so one anywhere refuses the text.
  if (text.find('\0') != std::string_view::npos) return Fail("invalid JSON text");
  // Decoding and re-encoding walk nested values recursively; refuse absurd
  // nesting before it can exhaust a thread's stack.
  if (common::JsonTooDeepAt(text)) return Fail("JSON text nested too deeply");
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the value is used.
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail("invalid JSON text");
  return v;
}

// Null passes without an error and behaves as an object with no keys; any other type that is not
// an object sets the status, after which Field reads nothing.
Reader::Reader(const Value& object, Mode mode) : object_(&object), mode_(mode) {
  if (!object.is_null() && !object.is_object()) status_ = Mismatch(object, "object");
}

// The result points into the object and is null when the key is absent. The second pass runs in
// the map's sorted order, so of "Id" and "ID" a search for "id" finds "ID", since uppercase bytes
// sort first.
const Value* Reader::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (AsciiEqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::unexpected<Error> Reader::FieldError(std::string_view key, const Error& cause) { return NamedField(key, cause); }

// ---- One-parse reading (utils/json_dom.h)

namespace dom {
namespace {

namespace sj = simdjson;

// Uses the same words as the nlohmann version above, so a type error reads alike from either
// parser.
const char* TypeName(Element v) {
  switch (v.type()) {
    case sj::dom::element_type::NULL_VALUE: return "null";
    case sj::dom::element_type::BOOL: return "boolean";
    case sj::dom::element_type::STRING: return "text";
    case sj::dom::element_type::ARRAY: return "list";
    case sj::dom::element_type::OBJECT: return "object";
    case sj::dom::element_type::DOUBLE: return "number";
    case sj::dom::element_type::INT64:
    case sj::dom::element_type::UINT64: return "integer";
  }
  return "value";
}

std::unexpected<Error> Mismatch(Element v, const char* want) {
  return Fail(fmt::format("cannot decode {} as {}", TypeName(v), want));
}

}  // namespace

// The returned element refers to memory inside `parser`: it is valid only until that parser parses
// again or is destroyed.
Result<Element> Parse(sj::dom::parser& parser, std::string_view text, int maxDepth) {
  // The depth is fixed before parsing so that simdjson refuses a deeper
  // text itself; it never recurses while parsing.
  const std::size_t capacity = std::max<std::size_t>(text.size(), sj::dom::MINIMAL_DOCUMENT_CAPACITY);
  // A parser that is already large enough and has the same depth limit keeps its buffers. A
  // different limit, higher or lower, forces a new allocation, because simdjson applies the limit
  // it was allocated with.
  if (parser.capacity() < capacity || parser.max_depth() != static_cast<std::size_t>(maxDepth)) {
    if (parser.allocate(capacity, static_cast<std::size_t>(maxDepth)) != sj::SUCCESS) {
      return Fail("JSON text too large");
    }
  }
  Element root;
  // simdjson reads some bytes past the end of its input; this flag lets it copy the text to a
  // padded buffer, so callers need not provide the padding.
  const auto err = parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root);
  if (err == sj::SUCCESS) return root;
  if (err == sj::DEPTH_ERROR) return Fail("JSON text nested too deeply");
  return Fail("invalid JSON text");
}

namespace detail {

Status DecodeSigned(Element v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  // simdjson answers is_uint64 for any non-negative integer and is_int64 for any that fits, so
  // this branch takes only values from 9223372036854775808 up; 5 goes through the next one.
  // value_unsafe is valid because the type has just been tested.
  if (v.is_uint64() && !v.is_int64()) return SignedInRange(v.get_uint64().value_unsafe(), 0, lo, hi, out);
  if (v.is_int64()) return SignedInRange(std::nullopt, v.get_int64().value_unsafe(), lo, hi, out);
  return Mismatch(v, "integer");
}

Status DecodeUnsigned(Element v, std::uint64_t hi, std::uint64_t& out) {
  if (v.is_uint64() && !v.is_int64()) return UnsignedInRange(v.get_uint64().value_unsafe(), 0, hi, out);
  if (v.is_int64()) return UnsignedInRange(std::nullopt, v.get_int64().value_unsafe(), hi, out);
  return Mismatch(v, "integer");
}

Status DecodeFloat64(Element v, double& out) {
  double d = 0;
  // get_double also converts integer tokens, which matches the nlohmann version.
  if (v.get_double().get(d) != sj::SUCCESS) return Mismatch(v, "number");
  return FiniteFloat64(d, out);
}

Status DecodeFloat32(Element v, float& out) {
  double d = 0;
  if (auto s = DecodeFloat64(v, d); !s) return s;
  return FiniteFloat32(d, out);
}

Status DecodeBool(Element v, bool& out) {
  if (v.get_bool().get(out) != sj::SUCCESS) return Mismatch(v, "boolean");
  return {};
}

Status DecodeString(Element v, std::string& out) {
  std::string_view text;
  if (v.get_string().get(text) != sj::SUCCESS) return Mismatch(v, "text");
  // Copies the text, because the view points into the parser's memory and the record may outlive
  // it.
  out.assign(text);
  return {};
}

Status DecodeBytes(Element v, Bytes& out) {
  std::string_view text;
  if (v.get_string().get(text) != sj::SUCCESS) return Mismatch(v, "Base64 text");
  return BytesFromText(text, out);
}

Status DecodeTime(Element v, Time& out) {
  std::string_view text;
  if (v.get_string().get(text) != sj::SUCCESS) return Mismatch(v, "time text");
  return TimeFromText(text, out);
}

}  // namespace detail

// Collects the members once, in document order, so that each Find scans a flat array instead of
// walking the document again. The values still refer to the parser's document, which must stay
// unchanged while the reader is in use.
Reader::Reader(Element object) {
  sj::dom::object members;
  if (object.get_object().get(members) != sj::SUCCESS) {
    // Null leaves the status good and isObject_ false, so every Find comes back empty.
    if (!object.is_null()) status_ = Mismatch(object, "object");
    return;
  }
  isObject_ = true;
  // Raw storage in the reader itself: members are constructed there one by one, and an object of
  // up to kInline members needs no heap memory.
  auto* room = reinterpret_cast<Member*>(inline_);
  for (auto it = members.begin(); it != members.end(); ++it) {
    // True once at most, when the member after the last inline one arrives. The inline members are
    // copied over first, so that spilled_ holds all of them in order and the lookup still sees one
    // array.
    if (count_ == kInline) {
      spilled_.reserve(2 * kInline);
      spilled_.assign(Data(), Data() + kInline);
    }
    Member& m = count_ < kInline ? *std::construct_at(room + count_) : spilled_.emplace_back();
    m.key = it.key();
    m.value = it.value();
    // The tag lets Find pass over most other keys without comparing their text.
    m.tag = KeyTag(m.key);
    ++count_;
  }
}

namespace {

// Equal keys of equal tags (so of one length): short keys, nearly all of
// them, in two overlapping loads each instead of a call to memcmp.
bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto load = [](const char* p, auto word) {
    // memcpy allows any alignment, which key bytes inside a text do not guarantee.
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  // For 11 bytes the loads cover bytes 0 to 7 and 3 to 10, so every byte is compared and none past
  // the end is read. Lengths below 4 or above 16 use the plain comparison.
  if (n >= 8 && n <= 16) {
    return load(a.data(), std::uint64_t{}) == load(b.data(), std::uint64_t{}) &&
           load(a.data() + n - 8, std::uint64_t{}) == load(b.data() + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return load(a.data(), std::uint32_t{}) == load(b.data(), std::uint32_t{}) &&
           load(a.data() + n - 4, std::uint32_t{}) == load(b.data() + n - 4, std::uint32_t{});
  }
  return a == b;
}

}  // namespace

// The general parser keeps an object's keys in a sorted map where a repeated
// key keeps its last value, and falls back to the first key in that order
// that matches without regard to case; this lookup gives the same answer.
std::optional<Element> Reader::Find(std::string_view key) const {
  if (!isObject_) return std::nullopt;
  const Member* members = Data();
  const std::uint32_t tag = KeyTag(key);
  // Runs backwards so that the first hit is the last of the repeated keys.
  for (std::size_t i = count_; i-- > 0;) {
    const Member& m = members[i];
    if (m.tag == tag && SameKey(m.key, key)) return m.value;  // the last of repeated keys
  }
  // Only for a key that is not there as written: the rarely taken path.
  std::optional<Element> found;
  std::string_view foldedKey;
  for (std::size_t i = 0; i < count_; ++i) {
    const Member& m = members[i];
    // Keeps the smallest matching key in byte order, and "<=" lets a later repeat replace an
    // earlier one. Searching "id" in Id:1, ID:2, ID:3 takes 1, then 2 because "ID" sorts before
    // "Id", then 3.
    if (AsciiEqualFold(m.key, key) && (!found || m.key <= foldedKey)) {
      found = m.value;
      foldedKey = m.key;
    }
  }
  return found;
}

std::unexpected<Error> Reader::FieldError(std::string_view key, const Error& cause) { return NamedField(key, cause); }

}  // namespace dom

}  // namespace ostrel::utils::json
