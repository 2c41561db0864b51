/*
 * Turns request bodies into typed records in two passes: the text is parsed by ParseJSONBody and
 * checked against static field tables, and only a value that passes is decoded. The check stops at
 * the first field that does not fit. A parsed value keeps no positions, so a small scanner then
 * walks the raw text again to find the byte offset the error reports. The tables and the decoding
 * calls describe the same records and have to change together.
 */
#include "controller/binding.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "domain/json.h"
#include "utils/json.h"

namespace ostrel::controller {

namespace {

namespace json = utils::json;

enum class Kind { kText, kInt64, kRecord };

// Owns nothing: the views refer to string literals and `fields` to another table of static
// lifetime. A kRecord entry must set `fields`, because checkRecord dereferences it without a test.
struct FieldSpec {
  std::string_view key;
  Kind kind;
  std::string_view record;                   // type name of a kRecord field
  const std::vector<FieldSpec>* fields = {};  // its fields
};

const std::vector<FieldSpec> kKeyLoginFields = {{"serial", Kind::kInt64, {}}, {"boxNo", Kind::kText, {}}};
const std::vector<FieldSpec> kDeviceFields = {{"id", Kind::kText, {}},
                                              {"userId", Kind::kText, {}},
                                              {"name", Kind::kText, {}},
                                              {"version", Kind::kText, {}},
                                              {"os", Kind::kText, {}}};
// The table's order, not the body's, decides which fault is reported: for
// {"password":1,"username":2} the error names username.
const std::vector<FieldSpec> kUserLoginFields = {{"username", Kind::kText, {}},
                                                 {"password", Kind::kText, {}},
                                                 {"key", Kind::kRecord, "KeyLogin", &kKeyLoginFields},
                                                 {"device", Kind::kRecord, "Device", &kDeviceFields}};
const std::vector<FieldSpec> kPasswordChangeFields = {
    {"password", Kind::kText, {}}, {"newPassword", Kind::kText, {}}, {"confirmPassword", Kind::kText, {}}};

// A null would come out as "object", but checkRecord sorts nulls out before it asks.
std::string kindOf(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

// The parser stores non-negative integers as unsigned, so those need the upper bound:
// 9223372036854775807 passes, one more does not. Negative integers that fit are stored as signed.
// An integer too small for that is held as a floating-point number and is refused, just as 1.0 is.
bool fitsInt64(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// The first value of the wrong type under `v` (a record of `fields`).
std::optional<HTTPError> checkRecord(std::string_view body, const json::Value& v, std::string_view record,
                                     const std::vector<FieldSpec>& fields, std::vector<std::string>& path) {
  // A body that is just `null` passes as a record with no fields set.
  if (v.is_null()) return std::nullopt;
  // At the top level the path is still empty: the body [1] gives got=array, an empty field name
  // and offset 3.
  if (!v.is_object()) return UnmarshalTypeError(record, kindOf(v), joinPath(path), ValueEndOffset(body, path));
  json::Reader reader(v);
  for (const FieldSpec& f : fields) {
    const json::Value* field = reader.Find(f.key);
    if (field == nullptr || field->is_null()) continue;
    // The key has to be on the path before the check, since both the field name and the offset are
    // taken from it. An error return leaves it there, which does no harm: each caller up the
    // recursion returns at once and bindChecked drops the path.
    path.emplace_back(f.key);
    std::optional<HTTPError> error;
    switch (f.kind) {
      case Kind::kText:
        if (!field->is_string()) error = UnmarshalTypeError("string", kindOf(*field), joinPath(path), ValueEndOffset(body, path));
        break;
      case Kind::kInt64:
        if (!fitsInt64(*field)) {
          // Numbers are quoted in the error, other kinds only named: {"key":{"serial":1.5}} gives
          // got="number 1.5", field=key.serial, offset=20.
          std::string got = field->is_number() ? "number " + field->dump() : kindOf(*field);
          error = UnmarshalTypeError("int64", got, joinPath(path), ValueEndOffset(body, path));
        }
        break;
      case Kind::kRecord:
        error = checkRecord(body, *field, f.record, *f.fields, path);
        break;
    }
    if (error) return error;
    path.pop_back();
  }
  return std::nullopt;
}

// The body as JSON, checked against the record's fields.
std::expected<json::Value, HTTPError> bindChecked(std::string_view content_type, std::string_view text,
                                                  std::string_view record, const std::vector<FieldSpec>& fields) {
  // The checked value and `text` must be the same body, because offsets are looked up in `text`
  // after the parse.
  auto body = ParseJSONBody(content_type, text);
  if (!body) return std::unexpected(body.error());
  std::vector<std::string> path;
  if (auto error = checkRecord(text, *body, record, fields, path)) return std::unexpected(*error);
  return body;
}

// Reports a value that passed the table check but that the decoder still refuses; this answer
// carries the decoder's message, without path or offset.
std::unexpected<HTTPError> undecodable(const Error& e) { return std::unexpected(HTTPError{400, e.Message()}); }

// ---- Offsets

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// `i` is at the opening quote and the result is just past the closing one. A backslash takes the
// next character with it, so \" does not end the string. A string without an end gives the text's
// size.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i);

// Walks the members of the object at `i`, calling `member(key, value_start,
// value_end)` for each; returns the index past the object.
template <class F>
std::size_t walkObject(std::string_view s, std::size_t i, F&& member) {
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    std::size_t key_end = skipString(s, i);
    // Cuts the quotes off: with "id" starting at 1, key_end is 5 and the key is the 2 characters
    // from 2.
    std::string_view key = s.substr(i + 1, key_end - i - 2);
    i = skipSpace(s, key_end);
    i = skipSpace(s, i + 1);  // ':'
    std::size_t value_end = skipValue(s, i);
    member(key, i, value_end);
    i = skipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return i < s.size() ? i + 1 : s.size();
}

// One loop over brackets, not a call per level: the offending value can be
// nested as deep as the body is long.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char ch = s[i];
      // Strings are jumped over whole, so that brackets inside them do not count: [{"a":"]"}] ends
      // at 11, not at the bracket in the text.
      if (ch == '"') {
        i = skipString(s, i);
        continue;
      }
      ++i;
      if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i;
      }
    }
    return s.size();
  }
  // Numbers, true, false and null have no closing mark and run to the next delimiter or the end of
  // the text.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
         s[i] != '\n') {
    ++i;
  }
  return i;
}

// Recurses once per key of the path, not per nesting level of the body. `depth` is the number of
// path keys already matched.
std::size_t valueEnd(std::string_view s, std::size_t i, const std::vector<std::string>& path, std::size_t depth) {
  i = skipSpace(s, i);
  if (depth == path.size()) return skipValue(s, i);
  if (i >= s.size() || s[i] != '{') return 0;
  std::size_t found = 0;
  // The walk does not stop at a match, so a later duplicate overwrites an earlier one: in
  // {"id":1,"id":22} the result for id goes from 7 to 15.
  walkObject(s, i, [&](std::string_view key, std::size_t start, std::size_t) {
    if (EqualFold(key, path[depth])) found = valueEnd(s, start, path, depth + 1);
  });
  return found;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7f can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::size_t ValueEndOffset(std::string_view body, const std::vector<std::string>& path) {
  return valueEnd(body, 0, path, 0);
}

std::expected<UserLogin, HTTPError> BindUserLogin(const Context& c) {
  // A missing Content-Type counts as an empty one, which is accepted with an empty body and
  // answered with 415 otherwise.
  return BindUserLoginBody(c.Header("Content-Type").value_or(""), c.Body());
}

std::expected<domain::PasswordChange, HTTPError> BindPasswordChange(const Context& c) {
  return BindPasswordChangeBody(c.Header("Content-Type").value_or(""), c.Body());
}

std::expected<UserLogin, HTTPError> BindUserLoginBody(std::string_view content_type, std::string_view text) {
  auto body = bindChecked(content_type, text, "UserLogin", kUserLoginFields);
  if (!body) return std::unexpected(body.error());
  UserLogin out;
  json::Reader r(*body);
  r.Field("username", out.Username)
      .Field("password", out.Password)
      .Field("key", out.Key)
      .Field("device", out.Device);
  // The status is read once, after the whole chain of fields, and `out` is returned only if it is
  // good.
  if (!r.status()) return undecodable(r.status().error());
  return out;
}

std::expected<domain::PasswordChange, HTTPError> BindPasswordChangeBody(std::string_view content_type,
                                                                        std::string_view text) {
  auto body = bindChecked(content_type, text, "PasswordChange", kPasswordChangeFields);
  if (!body) return std::unexpected(body.error());
  domain::PasswordChange out;
  if (auto s = json::Decode(*body, out); !s) return undecodable(s.error());
  return out;
}

}  // namespace ostrel::controller
