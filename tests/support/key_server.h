// An in-process key server for end-to-end tests of the key link: a key
// listener on 127.0.0.1 (random port) whose accept thread runs one session
// per connection with the test's SessionOptions, and a throw-away PKI with
// the server's key service and one key certificate.
//
// Destroying the server stops accepting and waits for every session to end
// (a session ends on FINAL, on close or at its read time-out).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cert/key_service.h"
#include "domain/types.h"
#include "session/listener.h"
#include "session/session.h"
#include "support/key_emulator.h"
#include "support/process.h"

namespace ostrel::testing {

// A CA, the server pair ("ostrel-vornd") and a key certificate whose subject
// CN is the key's serial as "0x%08X", with the KeyService that trusts the CA.
struct KeyLinkPki {
  explicit KeyLinkPki(domain::KeySerialNumber serial);

  // The parameter exchange of a key that proves itself with its certificate.
  KeyExchangeRequest CertificateProof() const;

  TempDir dir;
  std::shared_ptr<cert::KeyService> keyService;
  std::string keyCert;
  std::string keyKey;
};

class KeyServer {
 public:
  explicit KeyServer(session::SessionOptions options);
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  int Port() const { return listener_->Port(); }

 private:
  session::SessionOptions options_;
  std::unique_ptr<session::Listener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor until it is joined
};

// Connects `key` to the server, says hello and proves it with `proof`;
// false (with a test failure) when any step fails.
bool OpenKeySession(KeyEmulator& key, int port, const KeyExchangeRequest& proof);

// What a key received while it asked for access and acknowledged every
// batch until the empty TRANSACTION_REPLY.
struct ScheduleDelivery {
  std::vector<int> commands;  // reply commands in order, the empty reply included
  std::vector<pb::Transaction> transactions;
  std::vector<pb::UserInformation> users;
  bool complete = false;  // the empty reply arrived
};
ScheduleDelivery DeliverSchedules(KeyEmulator& key, const std::string& fingerprint = "");

}  // namespace ostrel::testing
