// The documenting run: discover the connected docks, hand each to a pool of
// workers that check and repair it over SSH, and collect their results.
//
// SIGINT and SIGTERM are blocked before the first thread starts and taken by
// one signal thread; a signal ends the wait for results at once. Workers that
// are still busy then are left to the end of the process, which the caller
// brings about with ExitNow().
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "zorbin/discovery.h"
#include "zorbin/dock.h"
#include "zorbin/dock_check.h"

namespace ostrel::zorbin {

struct VPNStatusConfig {
  bool LiveConnect = false;  // true: ask the management console
  std::string TelnetServer;  // host:port of the management console
  std::string Password;      // console password; never logged
  std::string StatusFile;
};

struct DockJob {
  OpenVPNDock Dock;
  int JobID = 0;  // 1-based position in the discovery list
  int Total = 0;
  bool FallbackCert = false;
};

struct DockInfoResult {
  zorbin::Dock Dock;  // only VPNID is filled
  std::optional<ostrel::Error> Error;
};

struct DocumentOptions {
  int workers = 4;                 // at least 1
  std::string invalid_mac;         // checked with ValidMAC before the run
  DockSSHSettings ssh;
  std::string cache_file;          // read by the export only; the run never writes it
  std::chrono::milliseconds wait_period = std::chrono::hours(8);
  std::chrono::milliseconds console_timeout = std::chrono::seconds(30);
};

inline constexpr size_t kQueueCapacity = 128;

// Runs the documenting run to its end (all results in, or a signal). A
// discovery failure ends the process with a fatal line.
void document(const VPNStatusConfig& vpn, const DocumentOptions& options);

}  // namespace ostrel::zorbin
