/*
 * Plays a console script over a loopback TCP connection from a background thread, so the client
 * under test talks to a real socket. The constructor listens before it starts the thread, so a
 * client can connect as soon as the object exists. The thread appends what it receives to
 * received_ under mu_ and sets done_ once the script has ended and the connection is closed.
 * Received() waits for that flag, while the destructor raises stop_, which the thread's loops
 * check between short polls.
 */
#include "zorbin/console_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace ostrel::zorbin::testing {

FakeConsole::FakeConsole(std::vector<ConsoleStep> script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("fake console: cannot listen");
  }
  // The address was bound with port 0, so the kernel chose a free port, which has to be read back
  // before address() can name it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve() uses listen_fd_ and script_ without a lock.
  thread_ = std::thread([this] { Serve(); });
}

FakeConsole::~FakeConsole() {
  stop_ = true;
  // Joining comes before the close, since the thread may still be polling the listening socket.
  thread_.join();
  ::close(listen_fd_);
}

std::string FakeConsole::Received() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On time-out the bytes received so far are returned; the lock is needed because Serve() may
  // still be appending.
  std::lock_guard lock(mu_);
  return received_;
}

void FakeConsole::Serve() {
  pollfd lp{listen_fd_, POLLIN, 0};
  // Waits in slices of 50 ms, so that a fake nobody connects to still notices stop_.
  while (!stop_ && ::poll(&lp, 1, 50) == 0) {
  }
  if (stop_) return;
  int fd = ::accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  bool peer_closed = false;
  auto read_some = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (peer_closed || ::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      peer_closed = true;
      return false;
    }
    std::lock_guard lock(mu_);
    received_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t expect_from = 0;  // received_ before this offset is already matched
  for (const auto& step : script_) {
    if (stop_) break;
    if (step.kind == ConsoleStep::kSend) {
      ::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL);
    } else if (step.kind == ConsoleStep::kExpect) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        {
          std::lock_guard lock(mu_);
          size_t at = received_.find(step.text, expect_from);
          if (at != std::string::npos) {
            // If "pw\r\n" is found at offset 0, the next search starts at 4, so expecting the same
            // text again needs it to be sent again.
            expect_from = at + step.text.size();
            break;
          }
        }
        // Giving up ends this step alone; the script goes on with the next one.
        if (stop_ || std::chrono::steady_clock::now() >= until) break;
        read_some(50);
      }
    } else if (step.kind == ConsoleStep::kStall) {
      while (!stop_ && !peer_closed) read_some(50);
    } else {
      break;  // kClose
    }
  }
  // Let the client's last words arrive before closing.
  while (!stop_ && read_some(100)) {
  }
  ::close(fd);
  done_ = true;
}

std::vector<ConsoleStep> FakeConsole::PasswordDialogue(const std::string& password, const std::string& status) {
  return {
      {ConsoleStep::kSend, "ENTER PASSWORD:"},
      {ConsoleStep::kExpect, password + "\r\n"},
      {ConsoleStep::kSend,
       "SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"},
      {ConsoleStep::kExpect, "status\r\n"},
      {ConsoleStep::kSend, status},
      {ConsoleStep::kExpect, "quit\r\n"},
      {ConsoleStep::kClose, ""},
  };
}

}  // namespace ostrel::zorbin::testing
