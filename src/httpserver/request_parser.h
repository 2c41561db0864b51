// One request, parsed by Beast's strict parser. We keep the fields (at most
// `field_limit` of them, each copied once) and the body, and add the checks
// Beast leaves to the server: Host, transfer codings beyond "chunked last",
// and CONNECT, whose head would be followed by tunnel bytes that we must not
// read as requests. Internal to the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "httpserver/server.h"

namespace ostrel::httpserver {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const Options& o);

  Request& request() { return req_; }
  // The status for a refusal of our own checks; 0 when Beast refused.
  int refusal() const { return refusal_; }
  // Between chunks: what is still unparsed is chunk framing (size lines,
  // trailers), where every line ends in CR LF.
  bool InChunkFraming() const { return is_header_done() && chunked() && chunk_left_ == 0; }
  // Once the head is done: the body bytes still to come, of the declared
  // length or of the current chunk; none when the next bytes are framing.
  std::uint64_t BodyLeft() const { return chunked() ? chunk_left_ : body_left_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override { chunk_left_ = size; }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  // Adds to the body. Its room at most doubles at a time, and never goes
  // past the declared length, so that it stays within what the client sent
  // (the listener's budget counts it).
  void Append(std::string_view bytes);
  // Adds the codings of one Transfer-Encoding line; false for a line that
  // names none, which would hide the line after it from some readers.
  bool ReadCodings(std::string_view value);

  std::size_t field_limit_;
  Request req_;
  int hosts_ = 0;
  std::vector<std::string> codings_;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t body_left_ = 0;  // of the declared Content-Length
  int refusal_ = 0;
};

// The line breaks of a request, checked a byte at a time as reads bring
// them, so that where a read ends changes nothing. In the head: a line feed
// without its carriage return (the parser would wait for a CR LF that never
// comes) and a line that begins with a blank (obsolete folding, which a
// front end that does not join lines reads as other fields); the blank line
// ends the head's check. In chunk framing: a line feed without its carriage
// return. What the parser has taken is told with Consumed, so that each
// byte is looked at once however the buffer moves.
class LineBreaks {
 public:
  // Checks the bytes of `unparsed` not seen yet; false at a bad line break.
  bool Head(std::string_view unparsed);
  bool Framing(std::string_view unparsed);
  // The parser took `n` bytes from the front of what was unparsed.
  void Consumed(std::size_t n);
  // From the end of the head on, bytes are body or framing.
  void HeadDone() { *this = LineBreaks(); }

 private:
  enum class State { kText, kCR, kLineStart, kBlankCR, kEnd };
  State state_ = State::kText;
  std::size_t seen_ = 0;  // bytes at the front of what is unparsed
};

}  // namespace ostrel::httpserver
