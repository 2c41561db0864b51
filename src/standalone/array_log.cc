#include "standalone/array_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/json_depth.h"
#include "standalone/json_file.h"
#include "utils/json.h"

namespace ostrel::service::storefile {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that can begin a JSON value. A parser given one element alone
// would skip a byte-order mark before it, which the whole text may carry at
// its very start only.
bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

constexpr std::string_view kNull = "null";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 64 * 1024;
// As many of the list's last bytes as are compared before an append (the
// last event or two): with the size and the file's times they tell the list
// last written from an edit, also where the times are as coarse as a clock
// tick.
constexpr std::size_t kLastBytes = 256;

}  // namespace

Status ArraySplitter::Fail(std::string message) {
  state_ = State::kFailed;
  return ostrel::Fail(std::move(message));
}

Status ArraySplitter::Emit(std::string_view piece, std::size_t start, std::size_t end, const OnElement& on_element) {
  std::string_view text = piece.substr(start, end - start);
  if (!carried_.empty()) {
    carried_.append(text);
    text = carried_;
  }
  Status s = on_element(text);
  carried_.clear();
  if (!s) {
    state_ = State::kFailed;
    return utils::json::detail::AtIndex(elements_, s.error());
  }
  ++elements_;
  return {};
}

Status ArraySplitter::Feed(std::string_view piece, const OnElement& on_element) {
  if (state_ == State::kFailed) return ostrel::Fail("invalid JSON text");
  const std::size_t n = piece.size();
  std::size_t start = 0;  // where the element in progress began in this piece
  for (std::size_t i = 0; i < n; ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::kLead:
        if (IsSpace(c)) break;
        if (c == '[') {
          list_ = true;
          state_ = State::kBeforeElement;
        } else if (c == kNull[0]) {
          matched_ = 1;
          state_ = State::kNull;
        } else if (c == kByteOrderMark[0] && offset_ + i == 0) {
          matched_ = 1;
          state_ = State::kByteOrderMark;
        } else {
          return Fail(StartsValue(c) ? "not a list" : "invalid JSON text");
        }
        break;
      case State::kByteOrderMark:
        if (c != kByteOrderMark[matched_]) return Fail("invalid JSON text");
        if (++matched_ == kByteOrderMark.size()) state_ = State::kLead;
        break;
      case State::kNull:
        if (c != kNull[matched_]) return Fail("invalid JSON text");
        if (++matched_ == kNull.size()) state_ = State::kTrailing;
        break;
      case State::kBeforeElement:
        if (IsSpace(c)) break;
        if (c == ']' && !afterComma_) {
          end_ = offset_ + i + 1;
          state_ = State::kAfterList;
          break;
        }
        if (!StartsValue(c)) return Fail("invalid JSON text");
        state_ = State::kElement;
        start = i;
        depth_ = c == '{' || c == '[' ? 1 : 0;
        strings_ = {};
        strings_.InString(c);
        break;
      case State::kElement:
        // No JSON text holds a raw NUL; a parser may take one for the end of
        // its input and so miss what follows.
        if (c == '\0') return Fail("invalid JSON text");
        if (strings_.InString(c)) break;
        if (c == '{' || c == '[') {
          // The list itself is the first level.
          if (++depth_ >= common::kMaxJsonDepth) return Fail("JSON text nested too deeply");
        } else if (c == '}' || c == ']') {
          if (depth_ > 0) {
            --depth_;
            break;
          }
          if (c == '}') return Fail("invalid JSON text");
          if (auto s = Emit(piece, start, i, on_element); !s) return s;
          end_ = offset_ + i + 1;
          state_ = State::kAfterList;
        } else if (c == ',' && depth_ == 0) {
          if (auto s = Emit(piece, start, i, on_element); !s) return s;
          afterComma_ = true;
          state_ = State::kBeforeElement;
        }
        break;
      case State::kAfterList:
        if (c == '{' || c == '\0') {
          state_ = State::kRemainder;
          offset_ += n;
          return {};
        }
        if (!IsSpace(c)) return Fail("text after the list");
        state_ = State::kTrailing;
        break;
      case State::kTrailing:
        if (!IsSpace(c)) return Fail("text after the JSON value");
        break;
      case State::kRemainder:
        offset_ += n;
        return {};
      case State::kFailed:
        return ostrel::Fail("invalid JSON text");
    }
  }
  if (state_ == State::kElement) carried_.append(piece.substr(start));
  offset_ += n;
  return {};
}

Result<ArrayOutline> ArraySplitter::Finish() const {
  switch (state_) {
    case State::kLead:
      if (offset_ == 0) return ArrayOutline{};  // an empty text
      break;
    case State::kTrailing:
      if (!list_) return ArrayOutline{};  // null
      [[fallthrough]];
    case State::kAfterList:
    case State::kRemainder:
      return ArrayOutline{.list = true, .elements = elements_, .end = end_};
    default:
      break;
  }
  return ostrel::Fail("invalid JSON text");
}

Result<ArrayOutline> SplitArray(std::string_view text, const ArraySplitter::OnElement& on_element) {
  ArraySplitter splitter;
  if (auto s = splitter.Feed(text, on_element); !s) return std::unexpected(s.error());
  return splitter.Finish();
}

// ---- ArrayLog

namespace {

using Failure = ArrayLog::Failure;
using Stage = ArrayLog::Stage;

std::unexpected<Failure> LoadFailure(Error e) { return std::unexpected(Failure{Stage::kLoad, std::move(e)}); }
std::unexpected<Failure> WriteFailure(Error e) { return std::unexpected(Failure{Stage::kWrite, std::move(e)}); }

}  // namespace

ArrayLog::ArrayLog(std::string path, ArraySplitter::OnElement check) : path_(std::move(path)), check_(std::move(check)) {}

Result<ArrayLog::Identity> ArrayLog::Stat(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", path_, errno));
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

Result<std::string> ArrayLog::ReadAt(int fd, std::uint64_t offset, std::size_t size) const {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

bool ArrayLog::StillKnown(int fd, const Identity& identity) const {
  if (!known_ || known_->identity != identity) return false;
  if (known_->error || !known_->outline.list) return true;
  const auto& last = known_->lastBytes;
  auto now = ReadAt(fd, known_->outline.end - last.size(), last.size());
  return now && *now == last;
}

Result<ArrayLog::Known> ArrayLog::Read(int fd, const Identity& identity) const {
  Known known{identity, {}, {}, std::nullopt};
  ArraySplitter splitter;
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  off_t at = 0;
  while (!splitter.Settled()) {
    ssize_t n = ::pread(fd, buffer.get(), kReadChunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path_, errno));
    }
    if (n == 0) break;
    at += n;
    if (auto s = splitter.Feed({buffer.get(), static_cast<std::size_t>(n)}, check_); !s) {
      known.error = Error::Wrap("failed decode " + path_, s.error());
      return known;
    }
  }
  auto outline = splitter.Finish();
  if (!outline) {
    known.error = Error::Wrap("failed decode " + path_, outline.error());
    return known;
  }
  known.outline = *outline;
  if (outline->list) {
    const std::size_t size = std::min<std::uint64_t>(kLastBytes, outline->end);
    auto last = ReadAt(fd, outline->end - size, size);
    if (!last) return std::unexpected(last.error());
    known.lastBytes = std::move(*last);
  }
  return known;
}

std::expected<void, Failure> ArrayLog::Append(std::string_view element) {
  OpenFile file{::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (file.fd < 0) return LoadFailure(SysError("open", path_, errno));
  auto identity = Stat(file.fd);
  if (!identity) return LoadFailure(identity.error());
  if (!StillKnown(file.fd, *identity)) {
    known_.reset();
    auto read = Read(file.fd, *identity);
    if (!read) return LoadFailure(read.error());
    known_ = std::move(*read);
  }
  if (known_->error) return LoadFailure(*known_->error);
  if (known_->outline.elements > 0) return AppendInPlace(file.fd, *identity, element);

  // No element yet (an empty file, null or an empty list): a file this small
  // is replaced whole.
  known_.reset();
  std::string text;
  text.reserve(element.size() + 2);
  text.append("[").append(element).append("]");
  if (auto s = WriteAtomic(path_, text); !s) return WriteFailure(s.error());
  if (auto s = SyncDirectoryOf(path_); !s) return WriteFailure(s.error());
  return {};
}

std::expected<void, Failure> ArrayLog::AppendInPlace(int fd, const Identity& identity, std::string_view element) {
  Known was = std::move(*known_);
  known_.reset();  // until the file is as this append leaves it
  const std::uint64_t end = was.outline.end;
  // Whitespace or the remainder of a cut append after the list goes first.
  if (static_cast<std::uint64_t>(identity.size) > end && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
    return WriteFailure(SysError("truncate", path_, errno));
  }
  std::string tail;
  tail.reserve(element.size() + 1);
  tail.append(element).append("]");
  // The new end must be on disk before the comma that makes it part of the
  // list: written the other way round, a power cut could keep the comma
  // without what follows it.
  if (auto s = WriteAt(fd, tail, static_cast<off_t>(end), path_); !s) return WriteFailure(s.error());
  if (::fdatasync(fd) != 0) return WriteFailure(SysError("sync", path_, errno));
  if (auto s = WriteAt(fd, ",", static_cast<off_t>(end - 1), path_); !s) return WriteFailure(s.error());
  if (::fdatasync(fd) != 0) return WriteFailure(SysError("sync", path_, errno));

  auto now = Stat(fd);
  if (!now) return {};  // appended; the next append reads the file anew
  std::string last = std::move(was.lastBytes);
  last.back() = ',';
  last.append(tail);
  if (last.size() > kLastBytes) last.erase(0, last.size() - kLastBytes);
  known_ = Known{*now, {.list = true, .elements = was.outline.elements + 1, .end = end + tail.size()},
                 std::move(last), std::nullopt};
  return {};
}

}  // namespace ostrel::service::storefile
