#include "standalone/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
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

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

Result<FileStamp> StampOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", path, errno));
  return FileStamp{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

}  // namespace

Result<std::string> ReadOrCreate(const std::string& path) { return ReadWith(path, O_CREAT); }

Result<std::optional<std::string>> ReadExistingIfChanged(const std::string& path, FileStamp& known,
                                                         const ChangeWatch& watch) {
  OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(SysError("open", path, errno));
  auto before = StampOf(file.fd, path);
  if (!before) return std::unexpected(before.error());
  if (*before == known) return std::optional<std::string>{};
  known = FileStamp{};
  auto out = ReadAll(file.fd, path);
  if (!out) return std::unexpected(out.error());
  if (watch.afterRead) watch.afterRead();
  auto after = StampOf(file.fd, path);
  if (!after) return std::unexpected(after.error());

  // A write that lands while we read shows in the second look; one that
  // began just before the read, or that follows it within the same tick of
  // the file system's clock, shows in neither, so a recent stamp is not
  // trusted either.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled = Nanoseconds(now) - watch.racyWindow.count();
  if (*after == *before && after->modifiedNs < settled && after->changedNs < settled) known = *after;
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
