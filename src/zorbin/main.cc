// zorbin: the dock maintenance tool. Lists the docks connected to the VPN,
// checks and repairs each dock's MQTT bridge configuration over SSH, or
// exports the cached dock records as CSV.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/flags.h"
#include "zorbin/dock.h"
#include "zorbin/dock_check.h"
#include "zorbin/log.h"
#include "zorbin/run.h"

namespace {

using namespace ostrel::zorbin;

constexpr const char* kVersion = "1.1.3";
// Built-in defaults of the two secrets; an operator overrides them with the
// environment (kept out of shell history and process lists) or a flag.
constexpr const char* kDefaultConsolePassword = "mokbra";
constexpr const char* kDefaultDockPassword = "fentlow";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

std::string ExpandHome(const std::string& path) {
  if (path == "~") return HomeDir();
  if (path.rfind("~/", 0) == 0) return HomeDir() + path.substr(1);
  return path;
}

// The flag when given, else the environment variable when set, else the
// default. An empty variable counts as unset, as in the daemon's settings: an
// empty dock password would otherwise skip the password login silently.
std::string Setting(const ostrel::flags::FlagSet& fs, const char* flag, const std::string& flag_value,
                    const char* env) {
  if (fs.IsSet(flag)) return flag_value;
  if (std::string v = Env(env); !v.empty()) return v;
  return flag_value;
}

[[noreturn]] void UsageError(const ostrel::flags::FlagSet& fs, const std::string& message) {
  std::fputs((message + "\n" + fs.Usage()).c_str(), stderr);
  ExitNow(2);
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::flags::FlagSet fs("zorbin");
  std::string* cache = fs.String("cache", "cache.json", "Cache file");
  bool* version = fs.Bool("version", false, "Print version");
  bool* do_export = fs.Bool("export", false, "Export caced file to CSV");
  std::string* export_file = fs.String("export-file", "export.csv", "File to export CSV data");
  std::string* openvpn = fs.String("openvpn", "openvpn.csv", "Registry of connected docks");
  std::string* mode = fs.String("mode", "telnet",
                                "Specify the method to get connected clients\n\ntelnet\t- Connect directly\nfile\t- Read status file");
  std::string* telnet = fs.String("telnet", "127.0.0.1:5555", "Telnet server to speak to");
  std::string* telnet_password = fs.String("telnet-password", kDefaultConsolePassword, "Telnet password");
  std::int64_t* workers =
      fs.Int("workers", 4, "Number of workers (documenting run only; 1 to 2147483647, as many as the system can start)");
  std::string* repository_url =
      fs.String("repository-url", "http://10.8.0.1/packages", "Repository URL to download packages from");
  std::string* dock_password =
      fs.String("dock-password", kDefaultDockPassword, "Dock root password (environment ZORBIN_DOCK_PASSWORD)");
  std::string* invalid_mac = fs.String(
      "invalid-mac", "", "Bad krx MAC to look for: 12 lower-case hex digits (environment ZORBIN_INVALID_MAC)");
  std::string* known_hosts = fs.String("known-hosts", "~/.ssh/known_hosts", "Known hosts file with the docks' host keys");

  switch (fs.Parse(argc, argv)) {
    case ostrel::flags::FlagSet::Outcome::kOk:
      break;
    case ostrel::flags::FlagSet::Outcome::kHelp:
      return 0;
    case ostrel::flags::FlagSet::Outcome::kError:
      return 2;
  }

  if (*version) {
    std::printf("zorbin\nVersion: %s\n", kVersion);
    return 0;
  }
  // Accepted and kept for the operator's scripts; no operation reads it.
  const std::string repository = *repository_url;
  (void)repository;

  if (*do_export) {
    if (auto st = Export(*cache, *export_file); !st) {
      Fatal(fmt::format("Could not create export file [{}]. {}\n", *export_file, st.error().Message()));
    }
    Log("\nFinished exporting\n");
    ExitNow(0);
  }

  // Below 1 no worker would take a job and the run would wait for ever; the
  // count is kept as an int.
  if (*workers < 1 || *workers > std::numeric_limits<int>::max()) {
    UsageError(fs, fmt::format("invalid value \"{}\" for flag -workers: must be from 1 to {}", *workers,
                               std::numeric_limits<int>::max()));
  }
  DocumentOptions options;
  options.workers = static_cast<int>(*workers);
  options.cache_file = *cache;
  options.invalid_mac = Setting(fs, "invalid-mac", *invalid_mac, "ZORBIN_INVALID_MAC");
  // The MAC goes into a shell command on every dock: nothing but its exact form passes.
  if (!ValidMAC(options.invalid_mac)) {
    UsageError(fs, "invalid value for flag -invalid-mac (or ZORBIN_INVALID_MAC): must be 12 lower-case hexadecimal digits");
  }
  options.ssh.password = Setting(fs, "dock-password", *dock_password, "ZORBIN_DOCK_PASSWORD");
  options.ssh.known_hosts = ExpandHome(*known_hosts);
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    options.ssh.identity_files.push_back(ExpandHome(std::string("~/.ssh/") + name));
  }
  // Test rigs and docks behind a port forward: the dock's SSH port and the
  // bridge file layout can be moved through the environment.
  if (std::string port = Env("ZORBIN_DOCK_PORT"); !port.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || p < 1 || p > 65535) UsageError(fs, "invalid ZORBIN_DOCK_PORT: must be a port number");
    options.ssh.port = static_cast<int>(p);
  }
  if (std::string conf = Env("ZORBIN_BRIDGE_CONF"); !conf.empty()) options.ssh.bridge_conf = conf;
  if (std::string script = Env("ZORBIN_BRIDGE_UPDATE_SCRIPT"); !script.empty()) options.ssh.update_script = script;
  if (!SafeRemotePath(options.ssh.bridge_conf) || !SafeRemotePath(options.ssh.update_script)) {
    UsageError(fs, "invalid bridge file path: only letters, digits and \"/._-\" are allowed");
  }

  VPNStatusConfig vpn;
  vpn.LiveConnect = *mode == "telnet";
  vpn.TelnetServer = *telnet;
  vpn.Password = Setting(fs, "telnet-password", *telnet_password, "ZORBIN_TELNET_PASSWORD");
  vpn.StatusFile = *openvpn;
  document(vpn, options);
  Log("\nFinished documenting\n");
  // Workers left busy by a signal are ended with the process.
  ExitNow(0);
}
