// Reading the JSON bodies of the phone REST API into their records, with the
// framework's answers for bodies that do not fit: 415 for another content
// type, 400 "Syntax error: ..." for invalid or too deeply nested JSON
// (ParseJSONBody), and
// 400 "Unmarshal type error: expected=%v, got=%v, field=%v, offset=%v" for a
// value of the wrong type, naming the field path ("key.serial") and the byte
// offset just past the offending value. An empty body leaves every field
// empty; keys match without regard to case; unknown keys are ignored.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/server.h"
#include "domain/model.h"

namespace ostrel::controller {

// The body of a phone login.
struct UserLogin {
  std::string Username;
  std::string Password;
  domain::KeyLogin Key;
  std::optional<domain::Device> Device;  // absent or null: no device
};

std::expected<UserLogin, HTTPError> BindUserLogin(const Context& c);
std::expected<domain::PasswordChange, HTTPError> BindPasswordChange(const Context& c);
// The same from the request's Content-Type value and body bytes, without a
// request.
std::expected<UserLogin, HTTPError> BindUserLoginBody(std::string_view content_type, std::string_view body);
std::expected<domain::PasswordChange, HTTPError> BindPasswordChangeBody(std::string_view content_type,
                                                                        std::string_view body);

// ASCII comparison without regard to case, as JSON keys and "spc" are matched.
bool EqualFold(std::string_view a, std::string_view b);

// The byte offset just past the value at `path` (object keys, matched
// without regard to case; the last of duplicate keys) in the JSON text
// `body`, or 0 when there is none. `body` should be valid JSON; other text
// gives some offset within it. Runs in constant stack at any nesting.
std::size_t ValueEndOffset(std::string_view body, const std::vector<std::string>& path);

}  // namespace ostrel::controller
