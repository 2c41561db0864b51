#include "standalone/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::service::storefile {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Error TooLarge(const std::string& path, std::size_t limit) {
  return Error::New(fmt::format("read {}: larger than the limit of {} bytes", path, limit));
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max() / 4;

// Reads to the end. A buffer of `expected` bytes (the size fstat gave) takes
// a file that keeps its size in one allocation, with a byte to spare so that
// its end shows without another; it grows only for a file that grows
// meanwhile, never past `limit` + 1 bytes, and more than `limit` fail.
Result<std::string> ReadAll(int fd, const std::string& path, std::size_t expected = 0,
                            std::size_t limit = kNoLimit) {
  std::string out(expected + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::min(2 * used + 65536, limit + 1));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return std::unexpected(TooLarge(path, limit));
  }
  out.resize(used);
  return out;
}

struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> ReadWith(const std::string& path, int flags) {
  OpenFile file{::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC, 0600)};
  if (file.fd < 0) return std::unexpected(SysError("open", path, errno));
  return ReadAll(file.fd, path);
}

Status WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadOrCreate(const std::string& path) { return ReadWith(path, O_CREAT); }

Result<std::string> ReadRegular(const std::string& path, std::size_t max_size) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever.
  OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::New(fmt::format("open {}: not a regular file", path)));
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return std::unexpected(TooLarge(path, max_size));
  // Reads then block as usual, so that no file system may hand back EAGAIN.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  return ReadAll(file.fd, path, static_cast<std::size_t>(st.st_size), max_size);
}

Result<std::string> ReadExisting(const std::string& path) { return ReadWith(path, 0); }

Status WriteAtomic(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(SysError("create temporary file for", path, errno));
  Status s = WriteAllFd(fd, content, tmp);
  if (s && ::fsync(fd) != 0) s = std::unexpected(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && s) s = std::unexpected(SysError("close", tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = std::unexpected(SysError("rename", tmp, errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

}  // namespace ostrel::service::storefile
