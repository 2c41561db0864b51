#include "standalone/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::service::storefile {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadWith(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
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

Result<std::optional<std::string>> ReadExistingIfChanged(const std::string& path, FileStamp& known) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SysError("stat", path, err));
  }
  const FileStamp stamp{st.st_dev, st.st_ino, st.st_size,
                        std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (stamp == known) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  auto out = ReadAll(fd, path);
  ::close(fd);
  if (!out) return std::unexpected(out.error());
  known = stamp;
  return std::optional<std::string>(std::move(*out));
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
