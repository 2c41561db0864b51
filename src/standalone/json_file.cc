#include "standalone/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ostrel::service::storefile {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

Error TooLarge(std::string_view step, const std::string& path, std::size_t limit) {
  return Error::New(fmt::format("{} {}: larger than the limit of {} bytes", step, path, limit));
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max() / 4;

// Reads to the end into `out`, whose first `used` bytes are read already.
// Sized for the file as fstat gave it, with a byte to spare so that its end
// shows without another allocation, `out` grows only for a file that grows
// meanwhile, never past `limit` + 1 bytes, and more than `limit` fail.
Status ReadRest(int fd, const std::string& path, std::string& out, std::size_t used, std::size_t limit) {
  for (;;) {
    if (used == out.size()) out.resize(std::min(2 * used + 65536, limit + 1));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return std::unexpected(TooLarge("read", path, limit));
  }
  out.resize(used);
  return {};
}

Result<std::string> ReadAll(int fd, const std::string& path, std::size_t expected = 0, std::size_t limit = kNoLimit) {
  std::string out(expected + 1, '\0');
  if (auto s = ReadRest(fd, path, out, 0, limit); !s) return std::unexpected(s.error());
  return out;
}

// Reads through one small buffer for as long as what came matches one of
// `known`; once it matches none, the part that did is copied from the last
// one standing and the rest is read whole, as ReadAll does.
Result<RegularRead> ReadComparing(int fd, const std::string& path, std::size_t expected, std::size_t limit,
                                  std::span<const std::string_view> known) {
  const auto piece = std::make_unique_for_overwrite<char[]>(kComparePiece);
  std::vector<std::size_t> standing(known.size());
  for (std::size_t i = 0; i < standing.size(); ++i) standing[i] = i;
  std::size_t lead = 0;  // a content that matches everything read so far
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::read(fd, piece.get(), kComparePiece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    if (used + n > limit) return std::unexpected(TooLarge("read", path, limit));
    std::erase_if(standing, [&](std::size_t i) {
      return known[i].size() < used + n || std::memcmp(known[i].data() + used, piece.get(), n) != 0;
    });
    if (standing.empty()) {
      RegularRead read{std::nullopt, std::string(std::max(expected, used + n) + 1, '\0')};
      std::memcpy(read.bytes.data(), known[lead].data(), used);
      std::memcpy(read.bytes.data() + used, piece.get(), n);
      if (auto s = ReadRest(fd, path, read.bytes, used + n, limit); !s) return std::unexpected(s.error());
      return read;
    }
    lead = standing.front();
    used += n;
  }
  for (std::size_t i : standing) {
    if (known[i].size() == used) return RegularRead{i, {}};
  }
  return RegularRead{std::nullopt, std::string(known[lead].substr(0, used))};
}

Result<std::string> ReadWith(const std::string& path, int flags) {
  OpenFile file{::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC, 0600)};
  if (file.fd < 0) return std::unexpected(SysError("open", path, errno));
  return ReadAll(file.fd, path);
}

}  // namespace

Result<std::string> ReadOrCreate(const std::string& path) { return ReadWith(path, O_CREAT); }

Status WriteAt(int fd, std::string_view data, off_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Result<RegularRead> ReadRegular(const std::string& path, std::size_t max_size,
                                std::span<const std::string_view> known) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever.
  OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(SysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::New(fmt::format("fstat {}: not a regular file", path)));
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return std::unexpected(TooLarge("fstat", path, max_size));
  // Reads then block as usual, so that no file system may hand back EAGAIN.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!known.empty()) return ReadComparing(file.fd, path, size, max_size, known);
  auto bytes = ReadAll(file.fd, path, size, max_size);
  if (!bytes) return std::unexpected(bytes.error());
  return RegularRead{std::nullopt, std::move(*bytes)};
}

Result<std::string> ReadExisting(const std::string& path) { return ReadWith(path, 0); }

Status WriteAtomic(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(SysError("create temporary file for", path, errno));
  Status s = WriteAt(fd, content, 0, tmp);
  if (s && ::fsync(fd) != 0) s = std::unexpected(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && s) s = std::unexpected(SysError("close", tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = std::unexpected(SysError("rename", tmp, errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

Status SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  OpenFile d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(SysError("open", dir, errno));
  if (::fsync(d.fd) != 0) return std::unexpected(SysError("sync", dir, errno));
  return {};
}

}  // namespace ostrel::service::storefile
