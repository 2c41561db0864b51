#include "zorbin/run.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "zorbin/log.h"
#include "zorbin/queue.h"

namespace ostrel::zorbin {
namespace {

using Clock = std::chrono::steady_clock;

// What the main thread, the workers and the signal thread share. Held by
// shared_ptr so that workers left running after a signal never outlive it.
struct RunState {
  Notifier notifier;
  BoundedQueue<DockJob> jobs{kQueueCapacity};
  BoundedQueue<DockInfoResult> results{kQueueCapacity, &notifier};
  BoundedQueue<int> signals{1, &notifier};
  std::atomic<bool> stop_signal_thread{false};
};

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void SignalThread(std::shared_ptr<RunState> state) {
  sigset_t set = ExitSignals();
  timespec slice{0, 200'000'000};
  while (!state->stop_signal_thread.load()) {
    int sig = sigtimedwait(&set, nullptr, &slice);
    // Like a one-slot notification queue: a signal that finds it full is dropped.
    if (sig > 0) state->signals.TryPush(sig);
  }
}

void Worker(int n, std::shared_ptr<RunState> state, DocumentOptions options) {
  while (auto job = state->jobs.Pop()) {
    Logf("{} - ({}/{}) Registering new dock with VPN ID of {}\n", n, job->JobID, job->Total, job->Dock.ID);
    Status st = CheckKRXMAC(job->Dock.ID, job->Dock.IP, options.invalid_mac, options.ssh);
    DockInfoResult result;
    result.Dock.VPNID = job->Dock.ID;
    if (!st) result.Error = st.error();
    if (!state->results.Push(std::move(result))) return;
  }
}

void LogResult(const DockInfoResult& result) {
  if (result.Error) Logf("Could not retrieve dock [{}]. [{}]", result.Dock.VPNID, result.Error->Message());
}

void LogSignal() { Log("Signal to exit caught...writing cache file"); }

}  // namespace

void document(const VPNStatusConfig& vpn, const DocumentOptions& options) {
  // Blocked here, before any thread exists, so that every thread inherits the
  // mask and only the signal thread ever takes these signals.
  sigset_t set = ExitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto state = std::make_shared<RunState>();
  std::thread signal_thread(SignalThread, state);

  std::vector<OpenVPNDock> docks;
  if (vpn.LiveConnect) {
    auto found = GetConnectedDocksFromTelnet(vpn.TelnetServer, vpn.Password, options.console_timeout);
    if (!found) {
      Fatal(fmt::format("Could not read connected docks direct from Telnet [{}]. {}", vpn.TelnetServer,
                        found.error().Message()));
    }
    docks = std::move(*found);
  } else {
    auto found = GetConnectedDocksFromFile(vpn.StatusFile);
    if (!found) {
      Fatal(fmt::format("Could not read connected docks from [{}]. {}", vpn.StatusFile, found.error().Message()));
    }
    docks = std::move(*found);
  }

  std::vector<std::thread> workers;
  for (int n = 1; n <= options.workers; ++n) {
    // A count above what the system lets one process start runs with the
    // workers it got.
    try {
      workers.emplace_back(Worker, n, state, options);
    } catch (const std::system_error& e) {
      if (workers.empty()) Fatal(fmt::format("Could not start a worker. {}", e.what()));
      Log(fmt::format("Could not start worker {}, running with {}. {}", n, workers.size(), e.what()));
      break;
    }
  }

  bool exit_flag = false;
  size_t submitted = 0, received = 0;
  const int total = static_cast<int>(docks.size());
  for (size_t i = 0; i < docks.size(); ++i) {
    state->jobs.Push(DockJob{docks[i], static_cast<int>(i) + 1, total, false});
    ++submitted;
    if (auto result = state->results.TryPop()) {
      LogResult(*result);
      ++received;
    } else if (state->signals.TryPop()) {
      exit_flag = true;
      LogSignal();
    }
  }

  while (received < submitted && !exit_flag) {
    Log("Submitted all request...waiting for results");
    auto deadline = Clock::now() + options.wait_period;
    for (;;) {
      auto seen = state->notifier.generation();
      if (auto result = state->results.TryPop()) {
        LogResult(*result);
        ++received;
        break;
      }
      if (state->signals.TryPop()) {
        exit_flag = true;
        LogSignal();
        break;
      }
      if (!state->notifier.WaitUntil(seen, deadline)) {
        Log("Waited 8 hours and still no results");
        break;
      }
    }
  }

  state->jobs.Close();
  state->stop_signal_thread.store(true);
  if (exit_flag) {
    // Workers may sit in an SSH call for up to the time-out; the caller ends
    // the process, and the shared state stays alive for them until then.
    for (auto& w : workers) w.detach();
    signal_thread.detach();
    return;
  }
  for (auto& w : workers) w.join();
  signal_thread.join();
}

}  // namespace ostrel::zorbin
