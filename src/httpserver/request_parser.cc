#include "httpserver/request_parser.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace ostrel::httpserver {
namespace {

namespace http = boost::beast::http;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The first CR or LF of `s` from `from` on; its size when none. Most of a
// head is text between them.
std::size_t NextBreak(std::string_view s, std::size_t from) {
  while (from < s.size() && s[from] != '\r' && s[from] != '\n') ++from;
  return from;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestParser::RequestParser(const Options& o) : field_limit_(o.field_limit) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.head_limit, std::numeric_limits<std::uint32_t>::max())));
  body_limit(static_cast<std::uint64_t>(o.body_limit));
}

void RequestParser::on_request_impl(http::verb verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version;
  // We tunnel nothing: what follows a CONNECT head is neither a body nor a
  // request, so it is not read at all.
  if (verb == http::verb::connect) {
    refusal_ = 501;
    ec = http::error::bad_method;
  }
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  // Trailer fields are not merged into the head; Beast has checked them.
  if (is_header_done()) return;
  if (req_.headers.size() >= field_limit_) {
    refusal_ = 431;
    ec = http::error::header_limit;
    return;
  }
  if (f == http::field::host) ++hosts_;
  // Beast has checked the value: one length, or a list of that one.
  if (f == http::field::content_length) {
    std::string_view first = TrimBlanks(View(value).substr(0, View(value).find(',')));
    std::from_chars(first.data(), first.data() + first.size(), body_left_);
  }
  if (f == http::field::transfer_encoding && !ReadCodings(View(value))) {
    refusal_ = 400;
    ec = http::error::bad_transfer_encoding;
    return;
  }
  req_.headers.Add(std::string(View(name)), std::string(View(value)));
}

void RequestParser::on_header_impl(error_code& ec) {
  // A request without exactly one Host would be routed by a proxy in front
  // on a guess.
  if ((req_.version >= 11 && hosts_ == 0) || hosts_ > 1) {
    refusal_ = 400;
    ec = http::error::bad_value;
    return;
  }
  if (codings_.empty()) return;
  // HTTP/1.0 has no transfer codings, and a body whose last coding is not
  // chunked has no end we could agree on with a proxy.
  if (req_.version < 11 || !EqualNoCase(codings_.back(), "chunked") ||
      std::count_if(codings_.begin(), codings_.end(), [](auto c) { return EqualNoCase(c, "chunked"); }) != 1) {
    refusal_ = 400;
    ec = http::error::bad_transfer_encoding;
    return;
  }
  if (codings_.size() > 1) {
    refusal_ = 501;  // gzip and friends: framed, but not for us to decode
    ec = http::error::bad_transfer_encoding;
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  Append(View(body));
  body_left_ -= body.size();
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) {
  Append(View(body));
  chunk_left_ = remain - body.size();
  return body.size();
}

void RequestParser::Append(std::string_view bytes) {
  std::string& body = req_.body;
  const std::size_t needed = body.size() + bytes.size();
  if (needed > body.capacity()) {
    // Doubling, as a string grows, but never past the declared length.
    std::size_t room = std::max(needed, 2 * body.capacity());
    if (!chunked()) room = std::min<std::uint64_t>(room, body.size() + body_left_);
    // A string's own growth would double past it, reserve included; a new
    // one of the room wanted does not.
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
  }
  body.append(bytes);
}

bool RequestParser::ReadCodings(std::string_view value) {
  bool any = false;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty()) {
      codings_.emplace_back(item);
      any = true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return any;
}

bool LineBreaks::Head(std::string_view unparsed) {
  for (; seen_ < unparsed.size() && state_ != State::kEnd; ++seen_) {
    if (state_ == State::kText && (seen_ = NextBreak(unparsed, seen_)) == unparsed.size()) break;
    const char c = unparsed[seen_];
    switch (state_) {
      case State::kText:
        if (c == '\n') return false;
        if (c == '\r') state_ = State::kCR;
        break;
      case State::kCR:
        // A carriage return inside a line is the parser's to refuse.
        if (c == '\n') state_ = State::kLineStart;
        else if (c != '\r') state_ = State::kText;
        break;
      case State::kLineStart:
        if (c == '\n' || c == ' ' || c == '\t') return false;
        state_ = c == '\r' ? State::kBlankCR : State::kText;
        break;
      case State::kBlankCR:
        state_ = c == '\n' ? State::kEnd : State::kText;
        break;
      case State::kEnd:
        break;
    }
  }
  return true;
}

bool LineBreaks::Framing(std::string_view unparsed) {
  for (; seen_ < unparsed.size(); ++seen_) {
    if (state_ == State::kText && (seen_ = NextBreak(unparsed, seen_)) == unparsed.size()) break;
    const char c = unparsed[seen_];
    if (c == '\n' && state_ != State::kCR) return false;
    state_ = c == '\r' ? State::kCR : State::kText;
  }
  return true;
}

void LineBreaks::Consumed(std::size_t n) {
  if (n < seen_) {
    seen_ -= n;
    return;
  }
  // The parser took bytes never looked at here, chunk data: what follows
  // them starts afresh. The head's bytes are all looked at before the
  // parser sees them, so its state carries on.
  if (n > seen_) state_ = State::kText;
  seen_ = 0;
}

}  // namespace ostrel::httpserver
