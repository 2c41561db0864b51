// Boost 1.74's Asio uses std::exchange without including <utility>, which
// g++ 12 in C++23 mode no longer brings in by the way; it must come first.
#include <utility>

#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "httpserver/request_parser.h"
#include "httpserver/wire.h"
#include "httpserver/workers.h"

namespace ostrel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Reads take at most this much at a time, and never more than the client
// has sent: a connection's buffer grows only with what its client sends.
constexpr std::size_t kReadMax = 64 * 1024;
// A chunk's framing line is short; the chunk's data is read by its size.
constexpr std::size_t kFramingRead = 512;
// The room an idle connection's buffer keeps beyond the bytes in it (the
// next request's, when pipelined); past it the buffer is cut to those bytes,
// so that an idle connection costs little beyond its socket.
constexpr std::size_t kIdleRoom = 4096;
// After an answer that ends a connection, what the client still sends is
// read and dropped for this long, so that closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr auto kLinger = 1s;
// What a lingering client still sends is read and dropped this much at a
// time: small, as many connections may linger at once, yet not a syscall
// per few hundred bytes.
constexpr std::size_t kDrainRead = 4096;
// A request may take the last sixteenth of the listener's byte budget only
// while it holds no more than this: requests that filled the rest stop
// there, and small ones (a ping) still get in.
constexpr std::size_t kSmallRequest = 64 * 1024;
// What a refused client is told to wait before it tries again.
constexpr std::string_view kRetryAfter = "5";

std::string AddressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

class Session;

// Where a connection stands among the server's connections, for making room
// at the connection bound. Guarded by Core::mu.
struct Standing {
  // Idle: kept alive, not yet sent a byte, or answered and closing.
  // Sending: a request coming in, or its answer going out.
  // Handling: a request in a handler.
  enum Kind { kIdle, kSending, kHandling, kCount, kUncounted, kGone };
  Kind kind = kUncounted;
  std::list<Session*>::iterator place;  // in Core::standing[kind]
};

// What the server's connections share.
struct Core {
  Core(Options o, Handler h)
      : options(std::move(o)), handler(std::move(h)), workers(options.handler_threads, options.light_threads) {}

  Options options;
  Handler handler;
  std::atomic<bool> stopping{false};
  int port = -1;
  Workers workers;
  // Bytes of the requests being received on every connection, each read
  // counted before it is made; at most options.request_memory.
  std::atomic<std::size_t> request_bytes{0};

  std::mutex mu;  // guards sessions, standing, each Session's Standing, and serving
  std::condition_variable served;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // The connections counted against options.connection_limit by what they
  // are doing, each list oldest first.
  std::array<std::list<Session*>, Standing::kCount> standing;
  bool serving = false;

  // Last in, so first out: sessions still queued in it go while the members
  // above, which they use on their way out, are there.
  asio::io_context ioc;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer accept_pause{acceptor.get_executor()};

  void Accept();
  void Open(tcp::socket socket);
  void Forget(Session* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  // Moves `s` to the end of the list `to`, or out of every list (kGone);
  // false when it was taken off them to make room for a new connection.
  bool Move(Session& s, Standing::Kind to);
  // Under mu, at the connection bound: takes the oldest idle connection off
  // the lists, else the oldest without a request in a handler, and gives it
  // to end (null when it is ending already). False when every connection
  // has a request in a handler.
  bool MakeRoom(std::shared_ptr<Session>& ended);
  void RunIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // Out of memory in a connection's handler: that connection is lost,
        // the others go on.
      }
    }
  }
};

// One connection, driven on its own strand: read and parse a request under
// its deadlines, hand it to a handler thread, write the answer, repeat.
class Session : public std::enable_shared_from_this<Session>, public Standing {
 public:
  Session(Core& server, tcp::socket socket, std::string remote, int remote_port)
      : s_(server),
        o_(server.options),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(server.options.head_limit + kReadMax),
        remote_(std::move(remote)),
        remote_port_(remote_port) {}
  ~Session() {
    Uncharge();
    s_.Move(*this, Standing::kGone);  // when lost to a fault rather than closed
    s_.Forget(this);
  }

  auto executor() { return socket_.get_executor(); }

  void Start() { NextRequest(); }

  // The listener is full and every connection has a request in a handler.
  void TurnAway() { Refuse(503); }

  // Ended to make room for a newer connection: quietly when idle; else with
  // a reset, so that nothing stays queued for it.
  void MakeWay() {
    if (phase_ == Phase::kClosed) return;
    if (phase_ == Phase::kIdle || phase_ == Phase::kLinger) return Close();
    Reset();
  }

  void Close() {
    phase_ = Phase::kClosed;
    s_.Move(*this, Standing::kGone);
    Uncharge();
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kHandler, kWriting, kLinger, kClosed };

  static Standing::Kind KindOf(Phase phase) {
    switch (phase) {
      case Phase::kIdle:
      case Phase::kLinger: return Standing::kIdle;
      case Phase::kHandler: return Standing::kHandling;
      case Phase::kClosed: return Standing::kGone;
      default: return Standing::kSending;
    }
  }

  // Moves to `phase`; false when the server took this connection off its
  // lists to make room for a new one, and it is to close instead.
  [[nodiscard]] bool Enter(Phase phase) {
    if (KindOf(phase) != KindOf(phase_) && !s_.Move(*this, KindOf(phase))) return false;
    phase_ = phase;
    return true;
  }

  void NextRequest() {
    if (s_.stopping) return Close();
    parser_.emplace(o_);
    head_bytes_ = 0;
    lines_ = LineBreaks();
    if (buffer_.capacity() > buffer_.size() + kIdleRoom) buffer_.shrink_to_fit();
    if (buffer_.size() == 0) {
      if (!Enter(Phase::kIdle)) return Close();
      Arm(o_.keep_alive);
      return Read();
    }
    // Pipelined: the next request's first bytes are here already.
    if (!Enter(Phase::kHead)) return Close();
    Arm(o_.head_deadline);
    Parse();
  }

  void Arm(std::chrono::milliseconds after) {
    timed_out_ = false;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    if (phase_ == Phase::kClosed || phase_ == Phase::kHandler) return;
    if (timer_.expiry() > Clock::now()) return;  // re-armed since
    // The pending read or write ends as cancelled; its handler answers.
    timed_out_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

  // Takes `n` more bytes of the listener's budget for the request being
  // received; false when they would go past it. The reserve is for
  // requests whose bytes, head and body, stay within kSmallRequest.
  bool Charge(std::size_t n) {
    const std::size_t budget = o_.request_memory;
    const std::size_t own = charged_ - head_again_ - room_;
    const std::size_t cap = own + n > kSmallRequest ? budget - budget / 16 : budget;
    std::size_t held = s_.request_bytes.load();
    do {
      if (held + n > cap) return false;
    } while (!s_.request_bytes.compare_exchange_weak(held, held + n));
    charged_ += n;
    return true;
  }

  void Uncharge(std::size_t n) {
    s_.request_bytes -= n;
    charged_ -= n;
  }
  void Uncharge() {
    Uncharge(charged_);
    head_again_ = 0;
    room_ = 0;
  }

  // The spare room of the buffer and of the body is memory the client made
  // us take as well (a read grows the buffer by what came; the parser's
  // body at most doubles), and counts while a request comes in.
  bool ChargeRoom() {
    std::size_t room = buffer_.capacity() - buffer_.size();
    if (parser_->is_header_done()) room += parser_->request().body.capacity() - parser_->request().body.size();
    if (room > room_ && !Charge(room - room_)) return false;
    if (room < room_) Uncharge(room_ - room);
    room_ = room;
    return true;
  }

  // Waits until the client has sent something, then reads what it sent: a
  // read charges the budget no more than the bytes it takes, so a client
  // holds of the budget only what it has sent.
  void Read() {
    if (buffer_.size() >= buffer_.max_size()) return Refuse(400);  // unparsed bytes up to the buffer's bound
    if (phase_ != Phase::kIdle && !ChargeRoom()) return Refuse(503);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (timed_out_) {
      // Idle connections end quietly; a request under way is told why.
      if (phase_ == Phase::kIdle) return Close();
      return Refuse(408);
    }
    if (ec) return Close();
    // Nothing waiting after a wake: the client closed or reset, which the
    // read tells.
    const std::size_t waiting = std::max<std::size_t>(socket_.available(ec), 1);
    if (ec) return Close();
    std::size_t n = std::min({waiting, kReadMax, buffer_.max_size() - buffer_.size()});
    // In a body, no further than its end: what follows is the next request's.
    if (phase_ == Phase::kBody) {
      const std::uint64_t left = parser_->BodyLeft();
      n = std::min<std::size_t>(n, left > 0 ? left : kFramingRead);
    }
    // Counted before it is read: past the budget the request is refused
    // rather than buffered.
    if (!Charge(n)) return Refuse(503);
    // The socket does not block: a wake without bytes after all waits again.
    const std::size_t got = socket_.read_some(buffer_.prepare(n), ec);
    Uncharge(n - got);
    if (ec == asio::error::would_block) return Read();
    if (ec) return Close();  // the client went, or reset
    buffer_.commit(got);
    if (phase_ == Phase::kIdle) {
      // The head deadline runs from the first byte, blank lines included.
      if (!Enter(Phase::kHead)) return Close();
      Arm(o_.head_deadline);
    }
    Parse();
  }

  // Feeds what is buffered to the parser until it needs more, refuses, or
  // has a whole request.
  void Parse() {
    for (;;) {
      if (!parser_->got_some() && !SkipBlankLines()) return;
      if (parser_->is_done()) return Dispatch();
      if (buffer_.size() == 0) return Read();
      const bool head_done = parser_->is_header_done();
      // Beast joins a folded line to the one before; a front end that does
      // not would read other fields, so the head is checked before it parses.
      if (!head_done && !lines_.Head(Unparsed())) return Refuse(400);
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      lines_.Consumed(used);
      if (!head_done) head_bytes_ += used;
      if (ec == http::error::need_more || (!ec && used == 0 && !parser_->is_done())) return NeedMore();
      if (ec) return Refuse(parser_->refusal() != 0 ? parser_->refusal() : StatusFor(ec));
      if (!head_done && parser_->is_header_done()) {
        if (head_bytes_ > o_.head_limit) return Refuse(431);
        // The head now lives twice, in the buffer and as the parsed fields,
        // and counts so: the heap does not hand the buffer's copy back at
        // once when it goes.
        if (!Charge(head_bytes_)) return Refuse(503);
        head_again_ = head_bytes_;
        if (!HeadDone()) return;
      }
    }
  }

  // Consumes CR LF pairs before a request; false when waiting for more.
  bool SkipBlankLines() {
    auto data = buffer_.data();
    const char* p = static_cast<const char*>(data.data());
    std::size_t n = data.size();
    std::size_t i = 0;
    while (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n') i += 2;
    buffer_.consume(i);
    head_bytes_ += i;
    if (head_bytes_ > o_.head_limit) {
      Refuse(431);
      return false;
    }
    if (i == n || (i + 1 == n && p[i] == '\r')) {
      Read();
      return false;
    }
    return true;
  }

  // The parser waits for more bytes; first refuse what the bytes so far
  // already settle, so that a client cannot hold us up to a deadline with
  // input that can never become a request.
  void NeedMore() {
    if (!parser_->is_header_done()) {
      if (head_bytes_ + buffer_.size() > o_.head_limit) return Refuse(431);
    } else if (parser_->InChunkFraming()) {
      if (!lines_.Framing(Unparsed())) return Refuse(400);
      if (buffer_.size() >= o_.head_limit) return Refuse(400);
    }
    Read();
  }

  std::string_view Unparsed() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  static int StatusFor(error_code ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 400;
  }

  // The head is complete and accepted: start the body's deadline, and tell a
  // client that waits for it to send the body. False while that is written.
  bool HeadDone() {
    lines_.HeadDone();
    phase_ = Phase::kBody;  // still sending
    Arm(o_.body_deadline);
    const Request& req = parser_->request();
    if (parser_->is_done() || req.version < 11 || !EqualNoCase(req.headers.Get("Expect"), "100-continue")) {
      return true;
    }
    // Under the body's deadline, which keeps running: the client's wait for
    // this answer is part of the time it has for its body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Send(std::string(kContinue), After::kBody);
    return false;
  }

  void Dispatch() {
    // Once in a handler, a request is never cut off to make room.
    if (!Enter(Phase::kHandler)) return Close();
    timer_.cancel();
    Request req = std::move(parser_->request());
    const bool keep = parser_->keep_alive();
    parser_.reset();
    // The request's bytes are the handler's now; what is buffered beyond it
    // is the next request's, and stays counted.
    Uncharge(charged_ - std::min(charged_, buffer_.size()));
    head_again_ = 0;
    room_ = 0;
    req.remote_addr = remote_;
    req.remote_port = remote_port_;
    const bool head_only = req.method == "HEAD";
    const bool light = o_.light && o_.light(req);
    auto task = [self = shared_from_this(), req = std::move(req), keep, head_only,
                 work = asio::make_work_guard(s_.ioc)]() mutable {
      Response res;
      try {
        self->s_.handler(req, res);
      } catch (...) {
        // The handlers recover their own faults; this keeps the server
        // answering should one slip through.
        res = Response();
        res.status = 500;
        if (self->o_.error_body) self->o_.error_body(res);
      }
      req = Request();  // the request's memory goes while the answer waits
      auto ex = self->executor();
      asio::post(ex, [self = std::move(self), res = std::move(res), keep, head_only]() mutable {
        self->Answer(std::move(res), keep, head_only);
      });
    };
    if (!s_.workers.Run(std::move(task), light)) Refuse(503);
  }

  void Answer(Response res, bool keep, bool head_only) {
    if (phase_ == Phase::kClosed) return;
    const bool close = !keep || s_.stopping || EqualNoCase(res.headers.Get("Connection"), "close");
    Write(Serialize(res, head_only, close), close);
  }

  // An answer the server raises itself; it ends the connection. A client
  // turned away for want of threads or memory is told when to come back.
  void Refuse(int status) {
    Response res;
    res.status = status;
    if (o_.error_body) o_.error_body(res);
    if (status == 503) res.headers.Set("Retry-After", std::string(kRetryAfter));
    const bool head_only = parser_ && parser_->request().method == "HEAD";
    parser_.reset();
    Uncharge();
    Write(Serialize(res, head_only, true), true);
  }

  // What follows a written answer.
  enum class After { kNext, kClose, kBody };

  void Write(std::string answer, bool close) {
    if (!Enter(Phase::kWriting)) return Close();
    Arm(o_.write_timeout);
    Send(std::move(answer), close ? After::kClose : After::kNext);
  }

  // Writes under the deadline armed, then goes on as `after` says.
  void Send(std::string bytes, After after) {
    out_ = std::move(bytes);
    written_ = 0;
    after_ = after;
    WriteSome();
  }

  // A piece at a time rather than one composed write: a piece that completed
  // just as the deadline passed would otherwise start the next one, which
  // the cancellation no longer reaches.
  void WriteSome() {
    socket_.async_write_some(asio::buffer(out_.data() + written_, out_.size() - written_),
                             [self = shared_from_this()](error_code ec, std::size_t n) { self->OnWritten(ec, n); });
  }

  void OnWritten(error_code ec, std::size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return timed_out_ ? Reset() : Close();
    written_ += n;
    if (written_ < out_.size()) return timed_out_ ? Reset() : WriteSome();
    out_ = std::string();
    switch (after_) {
      case After::kBody:
        // The body's deadline may have passed as the 100 Continue went out.
        return timed_out_ ? Refuse(408) : Parse();
      case After::kClose:
        return Linger();
      case After::kNext:
        return NextRequest();
    }
  }

  // The client has not taken what we wrote within its deadline: a reset
  // rather than a close, so that the kernel drops what is still queued for
  // it instead of holding it for a peer that does not read.
  void Reset() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    Close();
  }

  void Linger() {
    if (!Enter(Phase::kLinger)) return Close();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(kDrainRead), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::kClosed) return;
      if (ec || self->timed_out_) return self->Close();
      self->Drain();
    });
  }

  Core& s_;
  const Options& o_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kIdle;
  bool timed_out_ = false;
  std::size_t head_bytes_ = 0;  // of the current head, blank lines before it included
  LineBreaks lines_;
  std::size_t charged_ = 0;     // of the listener's request budget
  std::size_t head_again_ = 0;  // of charged_, the parsed head's second count
  std::size_t room_ = 0;        // of charged_, spare capacity of the buffer and the body
  std::string out_;
  std::size_t written_ = 0;
  After after_ = After::kNext;
  std::string remote_;
  int remote_port_;
};

bool Core::Move(Session& s, Standing::Kind to) {
  std::lock_guard lock(mu);
  if (s.kind == Standing::kGone) return false;
  if (s.kind == Standing::kUncounted) return true;
  if (to == Standing::kGone) {
    standing[s.kind].erase(s.place);
  } else {
    standing[to].splice(standing[to].end(), standing[s.kind], s.place);
  }
  s.kind = to;
  return true;
}

bool Core::MakeRoom(std::shared_ptr<Session>& ended) {
  for (auto kind : {Standing::kIdle, Standing::kSending}) {
    auto& list = standing[kind];
    if (list.empty()) continue;
    Session* oldest = list.front();
    list.pop_front();
    oldest->kind = Standing::kGone;
    // Null when its last owner is letting it go: it is closing already.
    ended = oldest->weak_from_this().lock();
    return true;
  }
  return false;
}

void Core::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Out of descriptors: wait for some to free rather than spin.
      accept_pause.expires_after(10ms);
      accept_pause.async_wait([this](error_code) {
        if (!stopping) Accept();
      });
      return;
    }
    // The next accept first, so that nothing in Open can end the loop.
    Accept();
    if (!ec) Open(std::move(socket));
  });
}

void Core::Open(tcp::socket socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  // Each answer goes out in one write; a second one (after a 100 Continue,
  // or pipelined) must not wait for the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  // Reads take what has come, once the socket says something has.
  socket.non_blocking(true, ec);
  if (ec) return;
  auto session = std::make_shared<Session>(*this, std::move(socket), AddressText(peer), peer.port());
  std::shared_ptr<Session> ended;
  bool room = true;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    sessions.emplace(session.get(), session);
    std::size_t open = 0;
    for (const auto& list : standing) open += list.size();
    const std::size_t limit = options.connection_limit;
    if (limit > 0 && open >= limit) room = MakeRoom(ended);
    if (room) {
      session->kind = Standing::kIdle;
      session->place = standing[Standing::kIdle].insert(standing[Standing::kIdle].end(), session.get());
    }
  }
  if (ended) {
    auto ex = ended->executor();
    asio::post(ex, [ended = std::move(ended)] { ended->MakeWay(); });
  }
  asio::post(session->executor(), [session, room] { room ? session->Start() : session->TurnAway(); });
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->served.wait(lock, [&] { return !impl_->serving; });
}

Status Server::Listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port", address));
  }
  auto failed = [&](const char* op, int err) {
    return Fail(fmt::format("listen tcp {}: {}: {}", address, op, std::strerror(err)));
  };

  int fd = -1;
  int family = AF_INET6;
  if (host.empty()) {
    // Every interface of both families: one IPv6 socket that takes IPv4 as
    // mapped addresses; a host without IPv6 falls back to IPv4 only.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int no = 0;
      int yes = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        return failed("bind", err);
      }
    } else {
      host = "0.0.0.0";
    }
  }
  if (fd < 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
      return Fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
    }
    int err = EADDRNOTAVAIL;
    for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int yes = 1;
      // No SO_REUSEPORT: a second process on the port must fail to bind.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      } else {
        family = ai->ai_family;
      }
    }
    ::freeaddrinfo(list);
    if (fd < 0) return failed("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return failed("listen", err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                                     : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  error_code assigned;
  impl_->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, assigned);
  if (assigned) {
    ::close(fd);
    return Fail(fmt::format("listen tcp {}: {}", address, assigned.message()));
  }
  impl_->port = bound_port;
  return {};
}

int Server::Port() const { return impl_->port; }

void Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || !s.acceptor.is_open() || s.serving) return;
    s.serving = true;
  }
  asio::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  std::vector<std::thread> more;
  for (int i = 1; i < s.options.io_threads; ++i) more.emplace_back([&s] { s.RunIO(); });
  s.RunIO();
  for (auto& t : more) t.join();
  // Every handler has posted its answer by now (each kept the I/O running
  // until then); let their threads end.
  s.workers.Quit();
  std::lock_guard lock(s.mu);
  s.serving = false;
  s.served.notify_all();
}

void Server::Stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.exchange(true)) return;
    for (auto& [raw, weak] : s.sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    s.accept_pause.cancel();
  });
  for (auto& session : live) {
    auto ex = session->executor();
    asio::post(ex, [session = std::move(session)] { session->Close(); });
  }
}

}  // namespace ostrel::httpserver
