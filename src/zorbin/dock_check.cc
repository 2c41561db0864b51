/*
 * Checks one dock over SSH for an unwanted MAC in its bridge configuration and has the file
 * regenerated if the MAC is there. CheckKRXMAC drives the sequence: SSHDialTimeout connects,
 * verifies the host key and logs in, then DockHasInvalidKRXMac and, on a match, CorrectKRXMac each
 * run one shell command through Execute. Both commands share the session held by the SSHClient,
 * which ends when CheckKRXMAC returns. Execute tells a command that ended with a non-zero status,
 * carried as ExitError, from a failure of the connection or channel.
 */
#include "zorbin/dock_check.h"

#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, a session call that libssh declares here

#include <fmt/format.h>

#include "zorbin/discovery.h"
#include "zorbin/log.h"

namespace ostrel::zorbin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ssh_session Session(void* s) { return static_cast<ssh_session>(s); }

// Refuses any passphrase prompt: an encrypted identity file is skipped rather
// than asked for on a terminal nobody watches.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// Words the reason for refusing a host key; the caller has already let SSH_KNOWN_HOSTS_OK through.
std::string HostKeyProblem(ssh_known_hosts_e state, const std::string& address) {
  switch (state) {
    case SSH_KNOWN_HOSTS_CHANGED:
      return fmt::format("host key for {} has changed", address);
    case SSH_KNOWN_HOSTS_OTHER:
      return fmt::format("host key for {} is of a type other than the one known", address);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return fmt::format("host key for {} is not known: known hosts file missing", address);
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return fmt::format("host key for {} is not known", address);
    default:
      return fmt::format("host key for {} could not be checked", address);
  }
}

// Public-key login with each of the operator's identity files, in order.
bool LoginWithKeys(ssh_session s, const std::vector<std::string>& files) {
  for (const auto& file : files) {
    // A file that is missing or unreadable is passed over, as is one that cannot be imported
    // without a passphrase, so the list may name files that do not exist.
    if (::access(file.c_str(), R_OK) != 0) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, NoPassphrase, nullptr, &key) != SSH_OK) continue;
    int rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (rc == SSH_AUTH_SUCCESS) return true;
    // A refused key leads on to the next file, but SSH_AUTH_ERROR is a serious failure of the
    // exchange itself, so further keys are not tried.
    if (rc == SSH_AUTH_ERROR) return false;
  }
  return false;
}

// libssh takes the time-out as whole seconds plus microseconds: 2500 ms becomes 2 s and 500000 us.
void SetTimeout(ssh_session s, milliseconds timeout) {
  long sec = static_cast<long>(timeout.count() / 1000);
  long usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

}  // namespace

const Error& ErrDockConnection() {
  // Built at the first call and shared from then on, so the returned reference stays valid for
  // later callers.
  static const Error err = Error::New("general error connecting to dock");
  return err;
}

std::string ExitError::Message() const { return fmt::format("Process exited with status {}", status_); }

bool ValidMAC(std::string_view mac) {
  // Exactly 12 characters leaves no room for separators: "0a:1b:2c:3d:4e:5f" has 17 and is
  // refused, "0a1b2c3d4e5f" passes. Capitals are refused too.
  if (mac.size() != 12) return false;
  for (char c : mac) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool SafeRemotePath(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string CheckCommand(const DockSSHSettings& settings, std::string_view mac) {
  // grep exits with 1 when nothing matches; "|| true" turns that into 0, so a missing MAC shows as
  // empty output, not as an ExitError. A missing configuration file also gives empty output, since
  // cat complains on standard error only. The values are inserted without quoting, which is why
  // the MAC must pass ValidMAC first.
  return fmt::format("cat {} | grep -i {} || true", settings.bridge_conf, mac);
}

std::string RepairCommand(const DockSSHSettings& settings) {
  // "rm -f" succeeds even if the file is already gone, so the script still runs then; "&&" holds
  // it back when the removal fails.
  return fmt::format("rm -fr {} && {}", settings.bridge_conf, settings.update_script);
}

SSHClient::SSHClient(void* session, const DockSSHSettings& settings)
    : session_(session), timeout_(settings.timeout), keepalive_interval_(settings.keepalive_interval) {}

// Also runs for a client whose dial failed half-way, since SSHDialTimeout wraps the session before
// it connects.
SSHClient::~SSHClient() {
  ssh_disconnect(Session(session_));
  ssh_free(Session(session_));
}

Result<std::unique_ptr<SSHClient>> SSHDialTimeout(std::string_view network, const std::string& address,
                                                  const DockSSHSettings& settings, milliseconds timeout) {
  if (network != "tcp") return Fail(fmt::format("dial {} {}: unsupported network", network, address));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  unsigned int port = 0;
  try {
    port = static_cast<unsigned int>(std::stoul(hp->second));
  } catch (...) {
    return Fail(fmt::format("address {}: invalid port", address));
  }

  ssh_session s = ssh_new();
  if (s == nullptr) return Fail("failed create ssh session");
  // Owned by the client from here on, so every way out frees it.
  std::unique_ptr<SSHClient> client(new SSHClient(s, settings));
  bool no_config = false;
  // Has to be set before ssh_connect, which would otherwise read the ssh configuration files of
  // the user and the system, and these could change the options given here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->first.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, settings.known_hosts.c_str());
  SetTimeout(s, timeout);

  if (ssh_connect(s) != SSH_OK) return Fail(fmt::format("dial tcp {}: {}", address, ssh_get_error(s)));

  // Only a key that the known-hosts file lists for this dock passes; an
  // unknown dock is never trusted on first sight.
  ssh_known_hosts_e known = ssh_session_is_known_server(s);
  // This check stands before any login attempt, so neither a key nor the password is offered to a
  // host that fails it.
  if (known != SSH_KNOWN_HOSTS_OK) return Fail(fmt::format("ssh: handshake failed: {}", HostKeyProblem(known, address)));

  if (!LoginWithKeys(s, settings.identity_files)) {
    // An empty password counts as refused without being sent, so a login by key alone fails here
    // once the identity files are used up.
    int rc = settings.password.empty() ? SSH_AUTH_DENIED : ssh_userauth_password(s, nullptr, settings.password.c_str());
    if (rc != SSH_AUTH_SUCCESS) {
      return Fail(fmt::format("ssh: handshake failed: unable to authenticate as {}", settings.user));
    }
  }
  return client;
}

Result<std::string> Execute(SSHClient& client, const std::string& command) {
  ssh_session s = Session(client.session_);
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
    // The text is copied before the channel is freed and before further libssh calls can replace
    // it.
    std::string why = ssh_get_error(s);
    if (ch != nullptr) ssh_channel_free(ch);
    Logf("Failed to create session: {}", why);
    return Fail(fmt::format("failed create session: {}", why));
  }
  // Closed and freed on every way out.
  std::unique_ptr<ssh_channel_struct, void (*)(ssh_channel)> guard(ch, [](ssh_channel c) {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  });

  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    return Fail(fmt::format("failed run command: {}", ssh_get_error(s)));
  }

  std::string out;
  char buf[4096];
  auto next_keepalive = Clock::now() + client.keepalive_interval_;
  // Reads wait in short slices so that the loop can look at the keepalive clock in between. With
  // the default interval of 2 s a slice is 500 ms; an interval of 100 ms gives 100 ms slices. The
  // lower bound of 1 ms in the read call covers a zero or negative interval.
  const int slice_ms = static_cast<int>(std::min<milliseconds>(client.keepalive_interval_, milliseconds(500)).count());
  for (;;) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, std::max(slice_ms, 1));
    if (n == SSH_ERROR) return Fail(fmt::format("failed read command output: {}", ssh_get_error(s)));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // While output keeps coming the steps below are skipped; arriving data already shows that
      // the dock is alive.
      continue;
    }
    // Standard error is not wanted, but it is read so that a chatty command
    // cannot stall on a full channel window.
    while (ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1) > 0) {
    }
    // Reached only when a read brought no standard output, so what was still buffered has been
    // collected before the end of the stream stops the loop.
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) break;
    if (Clock::now() >= next_keepalive) {
      // Any answer to the keepalive counts; none within the time-out means
      // the dock is gone.
      auto sent = Clock::now();
      ssh_send_keepalive(s);
      if (Clock::now() - sent >= client.timeout_ || !ssh_is_connected(s)) {
        return Fail("failed run command: dock stopped answering keepalive requests");
      }
      // Counted from the end of the exchange, so a slow answer is not followed at once by another
      // request.
      next_keepalive = Clock::now() + client.keepalive_interval_;
    }
  }
  int status = ssh_channel_get_exit_status(ch);
  // libssh gives -1 when it has no exit status to report, for instance after a command was killed
  // by a signal. Output without a status is not returned as a result.
  if (status == -1) return Fail("failed run command: no exit status");
  if (status != 0) return std::unexpected(Error::Of(std::make_shared<ExitError>(status)));
  return out;
}

Result<bool> DockHasInvalidKRXMac(SSHClient& client, const DockSSHSettings& settings, std::string_view mac) {
  // The MAC becomes part of a shell command line on the dock.
  if (!ValidMAC(mac)) return Fail("invalid MAC address: must be 12 lower-case hexadecimal digits");
  std::string cmd = CheckCommand(settings, mac);
  Logf("Getting dock's KRX MAC: [{}]\n", cmd);
  auto out = Execute(client, cmd);
  if (!out) {
    // A command that ran but ended with a non-zero status counts as no match; a lost connection or
    // a failed channel is passed on as an error.
    if (out.error().As<ExitError>() != nullptr) {
      Log("MAC is correct");
      return false;
    }
    Logf("Could not retrieve MAC address. {}", out.error().Message());
    return std::unexpected(out.error());
  }
  // grep prints just the matching lines, so any output at all means that the MAC is present.
  if (!out->empty()) return true;
  Log("MAC is correct");
  return false;
}

Result<bool> CorrectKRXMac(SSHClient& client, const DockSSHSettings& settings, std::string_view mac) {
  Log("Correcting KRX MAC\n");
  auto out = Execute(client, RepairCommand(settings));
  if (!out) {
    Logf("Could not retrieve MAC address. {}", out.error().Message());
    return std::unexpected(out.error());
  }
  // The MAC is only searched for in what the script printed; it is not part of the repair command,
  // and the file is not read again.
  return out->find(mac) == std::string::npos;
}

Status CheckKRXMAC(const std::string& vpn_id, const std::string& address, const std::string& mac,
                   const DockSSHSettings& settings) {
  Logf("Check if dock with IP [{}] has {} as MAC\n", address, mac);
  auto client = SSHDialTimeout("tcp", fmt::format("{}:{}", address, settings.port), settings, settings.timeout);
  if (!client) {
    Logf("Could not connect to dock {}, experienced {}\n", vpn_id, client.error().Message());
    // The detailed cause goes to the log above, while the caller gets the one shared error
    // whatever step of the dial failed.
    return Fail(ErrDockConnection());
  }
  auto found = DockHasInvalidKRXMac(**client, settings, mac);
  if (!found) return Fail("failed check bridge configuration", found.error());
  // Without a match the dock is left untouched and the check succeeds.
  if (*found) {
    auto corrected = CorrectKRXMac(**client, settings, mac);
    if (!corrected) return Fail("failed regenerate bridge configuration", corrected.error());
  }
  return {};
}

}  // namespace ostrel::zorbin
