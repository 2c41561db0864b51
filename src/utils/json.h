// The JSON layer shared by every record that this system writes or reads.
//
// Writing builds the text directly, so keys come out in the order the code
// adds them, 32-bit floats in their shortest 32-bit form, byte lists as
// standard Base64 and instants as RFC 3339 in UTC. A record R joins by
// providing, in its own namespace,
//     void ToJson(json::Object& o, const R& r);     // o.Field(...).OmitEmpty(...)
//     Status FromJson(const json::Value& v, R& r);  // json::Reader(v).Field(...)
// after which R, std::optional<R>, std::shared_ptr<R> and std::vector<R>
// work everywhere below. FieldWriter/FieldReader let one template list the
// keys for both directions.
//
// Reading is strict: an integer field takes only an integer token inside its
// range (3.7 or 1e10 for a 32-bit field is an error, not a truncation), a
// float32 field refuses values beyond its range, texts and booleans refuse
// other JSON types. Keys match exactly or, failing that, without regard to
// ASCII case; unknown keys are ignored; a missing key or null leaves a plain
// field untouched, while null resets an optional field and clears a list.
// Errors name the field path and never carry input bytes.
//
// Everything here is stateless and safe to use from any thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "utils/time.h"

namespace ostrel::utils::json {

using Value = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Optional fields are std::optional, or std::shared_ptr where a record holds
// itself (a rule tree); both are written as null when absent.

// A JSON value kept as text: written as it stands, and read as the compact
// text of whatever value the key holds (for a second decoding step).
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Shortest decimal text that reads back to the same value of that width;
// exponent form only below 1e-6 or from 1e21 up. NaN and infinities, which
// JSON cannot hold, are written as null.
std::string FormatFloat32(float v);
std::string FormatFloat64(double v);
// A JSON string literal (quotes included); invalid UTF-8 becomes U+FFFD.
std::string Quote(std::string_view text);

class Object;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept WritableRecord = requires(Object& o, const T& r) { ToJson(o, r); };
template <class T>
concept ReadableRecord = requires(const Value& v, T& r) {
  { FromJson(v, r) } -> std::same_as<Status>;
};

// True where a field marked "omitted when empty" is left out: an absent
// optional, zero, false, an empty text or list. A record is never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else {
    return false;
  }
}

namespace detail {
void AppendBytes(std::string& out, const Bytes& v);
}  // namespace detail

// Appends the JSON form of `v` to `out`.
template <class T>
void Append(std::string& out, const T& v);

// A JSON object under construction; keys stay in the order added.
class Object {
 public:
  Object() : out_("{") {}

  // Writes the key; an absent optional is written as null.
  template <class T>
  Object& Field(std::string_view key, const T& value) {
    Key(key);
    Append(out_, value);
    return *this;
  }
  // Writes the key only when the value is not empty (IsEmpty).
  template <class T>
  Object& OmitEmpty(std::string_view key, const T& value) {
    if (!IsEmpty(value)) Field(key, value);
    return *this;
  }

  std::string Done() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void Key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

template <class T>
void Append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    out += FormatFloat32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out += FormatFloat64(v);
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_enum_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    detail::AppendBytes(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += Quote(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    out += Quote(v.Format());
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? "null" : v.text;
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Append(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Append(out, e);
    }
    out += ']';
  } else {
    static_assert(WritableRecord<T>, "no ToJson(json::Object&, const T&) for this type");
    Object o;
    ToJson(o, v);
    out += std::move(o).Done();
  }
}

// The JSON text of a value.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

// ---- Reading

// Parses one JSON text: nothing but whitespace may follow the value, and a
// NUL byte anywhere refuses the text. Texts nested deeper than 256 arrays or
// objects are refused.
Result<Value> Parse(std::string_view text);

namespace detail {
Status DecodeSigned(const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out);
Status DecodeUnsigned(const Value& v, std::uint64_t hi, std::uint64_t& out);
Status DecodeFloat32(const Value& v, float& out);
Status DecodeFloat64(const Value& v, double& out);
Status DecodeBool(const Value& v, bool& out);
Status DecodeString(const Value& v, std::string& out);
Status DecodeBytes(const Value& v, Bytes& out);
Status DecodeTime(const Value& v, Time& out);
Status NotA(const char* what);
Status AtIndex(std::size_t index, const Error& cause);
}  // namespace detail

// How DecodeAs reads one kind of parsed value: specialised here for the
// nlohmann value and in utils/json_dom.h for simdjson's element, so that both
// parsers decode by the one set of rules below.
template <class V>
struct ValueAccess;

template <>
struct ValueAccess<Value> {
  // Null when `v` is no array; otherwise iterable and sized.
  static const Value* Array(const Value& v) { return v.is_array() ? &v : nullptr; }
  static void RawText(const Value& v, Raw& out) { out.text = v.dump(); }
  static Status Signed(const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    return detail::DecodeSigned(v, lo, hi, out);
  }
  static Status Unsigned(const Value& v, std::uint64_t hi, std::uint64_t& out) {
    return detail::DecodeUnsigned(v, hi, out);
  }
  static Status Float32(const Value& v, float& out) { return detail::DecodeFloat32(v, out); }
  static Status Float64(const Value& v, double& out) { return detail::DecodeFloat64(v, out); }
  static Status Bool(const Value& v, bool& out) { return detail::DecodeBool(v, out); }
  static Status String(const Value& v, std::string& out) { return detail::DecodeString(v, out); }
  static Status BytesOf(const Value& v, Bytes& out) { return detail::DecodeBytes(v, out); }
  static Status TimeOf(const Value& v, Time& out) { return detail::DecodeTime(v, out); }
};

// Decodes the parsed value `v` into `out` with the strict rules above.
template <class V, class T>
Status DecodeAs(const V& v, T& out) {
  using Access = ValueAccess<V>;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto s = DecodeAs(v, inner); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (IsSharedPtr<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto inner = std::make_shared<typename T::element_type>();
    if (auto s = DecodeAs(v, *inner); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    Access::RawText(v, out);
    return {};
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    auto array = Access::Array(v);
    if (!array) return detail::NotA("list");
    T result;
    result.reserve(array->size());
    std::size_t i = 0;
    for (const auto& element : *array) {
      typename T::value_type e{};
      if (auto s = DecodeAs(static_cast<const V&>(element), e); !s) return detail::AtIndex(i, s.error());
      result.push_back(std::move(e));
      ++i;
    }
    out = std::move(result);
    return {};
  } else if (v.is_null()) {
    return {};  // null leaves a plain field as it was
  } else if constexpr (std::is_same_v<T, bool>) {
    return Access::Bool(v, out);
  } else if constexpr (std::is_same_v<T, float>) {
    return Access::Float32(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return Access::Float64(v, out);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using I = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    if constexpr (std::is_signed_v<I>) {
      std::int64_t x = 0;
      if (auto s = Access::Signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), x); !s) return s;
      out = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (auto s = Access::Unsigned(v, std::numeric_limits<I>::max(), x); !s) return s;
      out = static_cast<T>(x);
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Access::String(v, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Access::BytesOf(v, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Access::TimeOf(v, out);
  } else {
    static_assert(requires { { FromJson(v, out) } -> std::same_as<Status>; },
                  "no Status FromJson(value, T&) for this type");
    return FromJson(v, out);
  }
}

template <class T>
Status Decode(const Value& v, T& out) {
  return DecodeAs(v, out);
}

// Reads the fields of one JSON object. The first failure is kept and later
// fields are skipped; in lenient mode a field of the wrong type is set to its
// zero value instead (an optional field becomes present with zero) and the
// reading goes on. null reads as an object without keys. The Reader keeps a
// pointer to `object`, which must outlive it.
class Reader {
 public:
  enum class Mode { kStrict, kLenient };
  explicit Reader(const Value& object, Mode mode = Mode::kStrict);

  // The value of `key`: exact match first, then without regard to case.
  const Value* Find(std::string_view key) const;

  template <class T>
  Reader& Field(std::string_view key, T& out) {
    if (!status_ || !object_->is_object()) return *this;
    const Value* v = Find(key);
    if (v == nullptr) return *this;
    if (auto s = Decode(*v, out); !s) {
      if (mode_ == Mode::kLenient) {
        if constexpr (IsOptional<T>::value) {
          out.emplace();
        } else if constexpr (IsSharedPtr<T>::value) {
          out = std::make_shared<typename T::element_type>();
        } else {
          out = T{};
        }
      } else {
        status_ = FieldError(key, s.error());
      }
    }
    return *this;
  }

  Status status() const { return status_; }
  template <class T>
  Result<T> Finish(T value) const {
    if (!status_) return std::unexpected(status_.error());
    return value;
  }

 private:
  static std::unexpected<Error> FieldError(std::string_view key, const Error& cause);
  const Value* object_;
  Mode mode_;
  Status status_;
};

// A record can list its keys once for both directions, in one template:
//     template <class F, class R> void Fields(F& f, R& r) {
//       f("id", r.Id)("serial", r.Serial).Omit("description", r.Description);
//     }
//     void ToJson(json::Object& o, const Lock& v) { json::FieldWriter w(o); Fields(w, v); }
//     Status FromJson(const json::Value& j, Lock& v) {
//       json::FieldReader r(j); Fields(r, v); return r.status();
//     }
// Omit marks a key left out when empty; reading treats it like any other.
class FieldWriter {
 public:
  explicit FieldWriter(Object& o) : o_(&o) {}
  template <class T>
  FieldWriter& operator()(std::string_view key, const T& value) {
    o_->Field(key, value);
    return *this;
  }
  template <class T>
  FieldWriter& Omit(std::string_view key, const T& value) {
    o_->OmitEmpty(key, value);
    return *this;
  }

 private:
  Object* o_;
};

// The reading half of the Visit templates over any reader of one object
// (this file's Reader, or the one-parse reader of utils/json_dom.h): every
// field, omitted when empty or not, is read the same way.
template <class R>
class BasicFieldReader {
 public:
  template <class... Args>
  explicit BasicFieldReader(Args&&... args) : r_(std::forward<Args>(args)...) {}
  template <class T>
  BasicFieldReader& operator()(std::string_view key, T& value) {
    r_.Field(key, value);
    return *this;
  }
  template <class T>
  BasicFieldReader& Omit(std::string_view key, T& value) {
    r_.Field(key, value);
    return *this;
  }
  R& reader() { return r_; }
  Status status() const { return r_.status(); }

 private:
  R r_;
};

using FieldReader = BasicFieldReader<Reader>;

// Parses a JSON text and decodes it into a T.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto s = Decode(*v, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ostrel::utils::json
