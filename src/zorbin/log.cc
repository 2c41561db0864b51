#include "zorbin/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace ostrel::zorbin {
namespace {

std::mutex& SinkMutex() {
  static auto* mu = new std::mutex;  // never destroyed: threads may log while the process ends
  return *mu;
}

std::function<void(const std::string&)>& Sink() {
  static auto* sink = new std::function<void(const std::string&)>;
  return *sink;
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteAll(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLine(message);
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteAll(line);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  ExitNow(1);
}

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ostrel::zorbin
