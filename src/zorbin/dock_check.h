// The check of one dock over SSH: log in, look for the known bad krx MAC in
// the MQTT bridge configuration, and have the dock regenerate the file where
// the MAC is found.
//
// An SSHClient is one libssh session and stays on the thread that opened it;
// the keepalive requests go out from that same thread while it waits on a
// command. Every command runs in a channel of its own that is always closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostrel::zorbin {

// "general error connecting to dock": the dock could not be reached, its host
// key did not check out, or the login was refused.
const Error& ErrDockConnection();

// The exit status of a remote command that did not end with 0.
class ExitError : public ErrorDetail {
 public:
  explicit ExitError(int status) : status_(status) {}
  int status() const { return status_; }
  std::string Message() const override;

 private:
  int status_;
};

inline constexpr std::string_view kBridgeConfPath = "/etc/mosquitto/conf.d/bridge.conf";
inline constexpr std::string_view kBridgeUpdateScript = "/etc/mosquitto/bridge_cfg_update.bash";

struct DockSSHSettings {
  std::string user = "root";
  std::string password;              // the dock login password; never logged
  std::vector<std::string> identity_files;  // the operator's keys, tried before the password
  std::string known_hosts;           // only a key listed here for the dock passes
  int port = 22;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // dial, handshake and each wait
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(2);
  std::string bridge_conf = std::string(kBridgeConfPath);
  std::string update_script = std::string(kBridgeUpdateScript);
};

// True for 12 lower-case hexadecimal digits: the only form of a MAC that may
// go into the check command.
bool ValidMAC(std::string_view mac);
// True for a remote path made of letters, digits and "/._-" only, so that it
// needs no quoting in a remote command.
bool SafeRemotePath(std::string_view path);

std::string CheckCommand(const DockSSHSettings& settings, std::string_view mac);
std::string RepairCommand(const DockSSHSettings& settings);

class SSHClient {
 public:
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

 private:
  friend Result<std::unique_ptr<SSHClient>> SSHDialTimeout(std::string_view, const std::string&,
                                                           const DockSSHSettings&, std::chrono::milliseconds);
  friend Result<std::string> Execute(SSHClient&, const std::string&);
  explicit SSHClient(void* session, const DockSSHSettings& settings);
  void* session_;  // ssh_session
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds keepalive_interval_;
};

// Connects to `address` (host:port) over `network` ("tcp"), checks the host
// key against the known-hosts file and logs in: the identity files first,
// then the password. Every step must finish within `timeout`.
Result<std::unique_ptr<SSHClient>> SSHDialTimeout(std::string_view network, const std::string& address,
                                                  const DockSSHSettings& settings, std::chrono::milliseconds timeout);

// Runs `command` through the dock's shell in a channel of its own and returns
// its standard output. A non-zero exit status is an error carrying ExitError.
Result<std::string> Execute(SSHClient& client, const std::string& command);

// True when the bridge configuration names `mac` (letter case ignored).
Result<bool> DockHasInvalidKRXMac(SSHClient& client, const DockSSHSettings& settings, std::string_view mac);
// Removes the bridge configuration and runs the dock's regeneration script;
// true when the script's output no longer shows `mac`.
Result<bool> CorrectKRXMac(SSHClient& client, const DockSSHSettings& settings, std::string_view mac);

// Checks one dock and repairs it when needed. ErrDockConnection when the dock
// cannot be reached or logged into; the error of the check or the repair
// command otherwise.
Status CheckKRXMAC(const std::string& vpn_id, const std::string& address, const std::string& mac,
                   const DockSSHSettings& settings);

}  // namespace ostrel::zorbin
