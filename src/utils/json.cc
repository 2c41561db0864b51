#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/base64.h"
#include "common/json_depth.h"
#include "common/logging.h"

namespace ostrel::utils::json {
namespace {

template <class F>
std::string FormatShortest(F v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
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
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const F a = std::fabs(v);
  if (a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21))) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (digits == "0") return out + "0";
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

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

void Object::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += Quote(key);
  out_ += ':';
}

namespace detail {

void AppendBytes(std::string& out, const Bytes& v) { out += Quote(base64::Encode(v)); }

Status NotA(const char* what) { return Fail(fmt::format("not a {}", what)); }

Status AtIndex(std::size_t index, const Error& cause) { return Fail(fmt::format("[{}]", index), cause); }

Status DecodeSigned(const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  std::int64_t x;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return Fail("integer out of range");
    x = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    x = v.get<std::int64_t>();
  } else {
    return Mismatch(v, "integer");
  }
  if (x < lo || x > hi) return Fail("integer out of range");
  out = x;
  return {};
}

Status DecodeUnsigned(const Value& v, std::uint64_t hi, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) return Fail("integer out of range");
    out = u;
    return {};
  }
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x < 0 || static_cast<std::uint64_t>(x) > hi) return Fail("integer out of range");
    out = static_cast<std::uint64_t>(x);
    return {};
  }
  return Mismatch(v, "integer");
}

Status DecodeFloat64(const Value& v, double& out) {
  if (!v.is_number()) return Mismatch(v, "number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) return Fail("number out of range");
  out = d;
  return {};
}

Status DecodeFloat32(const Value& v, float& out) {
  double d = 0;
  if (auto s = DecodeFloat64(v, d); !s) return s;
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return Fail("number out of range for a 32-bit float");
  out = f;
  return {};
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
  auto b = base64::Decode(v.get_ref<const std::string&>());
  if (!b) return Fail("invalid Base64 text");
  out = std::move(*b);
  return {};
}

Status DecodeTime(const Value& v, Time& out) {
  if (!v.is_string()) return Mismatch(v, "time text");
  auto t = Time::Parse(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  // Decoding and re-encoding walk nested values recursively; refuse absurd
  // nesting before it can exhaust a thread's stack.
  if (common::JsonTooDeepAt(text)) return Fail("JSON text nested too deeply");
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail("invalid JSON text");
  return v;
}

Reader::Reader(const Value& object, Mode mode) : object_(&object), mode_(mode) {
  if (!object.is_null() && !object.is_object()) status_ = Mismatch(object, "object");
}

const Value* Reader::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (AsciiEqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::unexpected<Error> Reader::FieldError(std::string_view key, const Error& cause) {
  return Fail(fmt::format("field \"{}\"", key), cause);
}

}  // namespace ostrel::utils::json
