// Discovery of the docks connected to the VPN: the routing table of the
// OpenVPN status report (version 1), read live from the management console or
// from the status file the server writes. Both give the same list, in the
// report's order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostrel::zorbin {

struct OpenVPNDock {
  std::string ID;  // common name: the dock's VPN ID
  std::string IP;  // virtual IPv4 address
  bool operator==(const OpenVPNDock&) const = default;
};

// A routing-table row begins with four dot-separated digit runs and a comma;
// its first field is the address and its second the common name, each with
// spaces trimmed. Anything else (client-list rows, headers) is not a row.
std::optional<OpenVPNDock> ParseRow(std::string_view line);

// The rows of a whole status report, split at line feeds; a carriage return
// before the line feed is part of the line end, not of the last field.
std::vector<OpenVPNDock> ParseStatus(std::string_view text);

Result<std::vector<OpenVPNDock>> GetConnectedDocksFromFile(const std::string& path);

enum VPNState { OpenVPNLogin = 0, OpenVPNPostLogin = 1, OpenVPNStatus = 2, OpenVPNQuit = 3 };

// The console dialogue, fed one byte at a time (no I/O, so it can be tested on
// byte strings). Lines end with CR LF; a bare LF is an ordinary byte. At the
// first ":" it answers with the password, after the greeting's "type 'help'
// for more info" it asks for "status", and the report ends at the line "END",
// where it says "quit".
class ConsoleReader {
 public:
  explicit ConsoleReader(std::string password) : password_(std::move(password)) {}

  // Returns what to write to the console now (empty for nothing).
  std::string Feed(char byte);

  VPNState state() const { return state_; }
  bool finished() const { return state_ == OpenVPNQuit; }
  const std::vector<OpenVPNDock>& rows() const { return rows_; }

  // Console output that never ends a line is not kept beyond this.
  static constexpr size_t kMaxLine = 64 * 1024;

 private:
  std::string HandleLine(const std::string& line);

  std::string password_;
  VPNState state_ = OpenVPNLogin;
  std::string line_;
  bool carriage_return_ = false;
  std::vector<OpenVPNDock> rows_;
};

// Asks the management console at `address` (host:port) for its status report.
// A console that ends the dialogue before "END" (closed connection, wrong
// password, no byte within `read_timeout`) is an error.
Result<std::vector<OpenVPNDock>> GetConnectedDocksFromTelnet(
    const std::string& address, const std::string& password,
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30));

// Splits "host:port" (the host may be a bracketed IPv6 address).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Opens a TCP connection within `timeout`; the socket descriptor.
Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace ostrel::zorbin
