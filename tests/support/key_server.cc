/*
 * Builds the server end of a key link inside the test process and drives an emulated key against
 * it. A listener thread accepts connections and gives each its own session thread, while the
 * helpers below play the key's part in protocol order: connect, hello, parameter exchange, then
 * the access request. Both helpers report trouble as non-fatal test failures and tell the caller
 * through their result, so a test must look at that result before it goes on.
 */
#include "support/key_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/pki.h"

namespace ostrel::testing {

// The PKI object is local, but its files stay in `dir` as long as this struct lives. The key's
// certificate and private key are kept as PEM text because the exchange request carries contents,
// not paths.
KeyLinkPki::KeyLinkPki(domain::KeySerialNumber serial) {
  TestPki pki(dir.path());
  auto server = pki.Issue("server", "ostrel-vornd");
  auto key = pki.Issue("key", domain::Hex(serial));
  keyCert = ReadFile(key.cert);
  keyKey = ReadFile(key.key);
  auto ks = cert::NewFileBasedKeyService(server.key.string(), server.cert.string(), pki.ca().cert.string());
  if (auto s = ks->Init(); !s) throw std::runtime_error("test key service: " + s.error().Message());
  keyService = std::move(ks);
}

KeyExchangeRequest KeyLinkPki::CertificateProof() const {
  KeyExchangeRequest proof;
  proof.cert_pem = keyCert;
  proof.key_pem = keyKey;
  return proof;
}

// Port 0 lets the system pick a free port, so parallel tests don't collide; Port() tells which one
// it was.
KeyServer::KeyServer(session::SessionOptions options) : options_(std::move(options)) {
  auto l = session::Listener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("test key listener: " + l.error().Message());
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;  // shut down
      // The session belongs to the closure of its own thread, so a slow session doesn't hold up
      // the next Accept.
      sessions_.emplace_back([s = session::NewSession(std::move(*conn), options_)]() mutable { s->Run(); });
    }
  });
}

KeyServer::~KeyServer() {
  // The order matters: Shutdown ends the accept loop, and only after the join is `sessions_`
  // stable enough to walk without a lock.
  listener_->Shutdown();
  acceptor_.join();
  for (auto& t : sessions_) t.join();
}

bool OpenKeySession(KeyEmulator& key, int port, const KeyExchangeRequest& proof) {
  if (auto c = key.Connect(port, false); !c) {
    ADD_FAILURE() << "connect: " << c.error().Message();
    return false;
  }
  pb::HelloPacket hello;
  hello.set_version(1);
  if (auto h = key.Hello(hello); !h) {
    ADD_FAILURE() << "hello: " << h.error().Message();
    return false;
  }
  auto exchanged = key.Exchange(proof);
  if (!exchanged) {
    ADD_FAILURE() << "parameter exchange: " << exchanged.error().Message();
    return false;
  }
  // Exchange can succeed without leaving a session key on the link, so this is checked on its own.
  if (!key.link().HasSessionKey()) {
    ADD_FAILURE() << "no session key agreed";
    return false;
  }
  return true;
}

ScheduleDelivery DeliverSchedules(KeyEmulator& key, const std::string& fingerprint) {
  ScheduleDelivery d;
  pb::AccessRequest request;
  request.set_fingerprint_data(fingerprint);
  if (auto sent = key.Send(pb::ACCESS_REQUEST, request); !sent) {
    ADD_FAILURE() << sent.error().Message();
    return d;
  }
  // The bound turns a server that never sends the empty reply into a failure instead of a hang.
  for (int round = 0; round < 1000; ++round) {
    auto reply = key.Receive();
    if (!reply) {
      ADD_FAILURE() << reply.error().Message();
      return d;
    }
    d.commands.push_back(reply->command);
    const auto* data = reply->payload.data();
    const int size = static_cast<int>(reply->payload.size());
    pb::AcknowledgeMessage ack;
    // A parse error is recorded but doesn't stop the delivery.
    auto parse = [&](google::protobuf::Message& m) { EXPECT_TRUE(m.ParseFromArray(data, size)); };
    switch (reply->command) {
      case pb::TRANSACTION_CONFIG_REPLY: {
        pb::KeyTransactionSetup m;
        parse(m);
        ack.add_sequences(m.sequence());
        break;
      }
      case pb::NOTIFICATION_REPLY: {
        pb::Notification m;
        parse(m);
        ack.add_sequences(m.sequence());
        break;
      }
      case pb::FINGERPRINT_REPLY: {
        pb::FingerprintInformationReply m;
        parse(m);
        for (const auto& i : m.fingerprints()) ack.add_sequences(i.sequence());
        break;
      }
      case pb::TRANSACTION_REPLY: {
        pb::AccessReply m;
        parse(m);
        // The empty reply ends the delivery and isn't acknowledged. With one batch of sequences 4
        // and 5 and then an empty one, `transactions` holds two entries and `commands` two
        // TRANSACTION_REPLY.
        if (m.transactions_size() == 0) {
          d.complete = true;
          return d;
        }
        for (const auto& i : m.transactions()) {
          ack.add_sequences(i.sequence());
          d.transactions.push_back(i);
        }
        break;
      }
      case pb::LOCK_INFO_REPLY: {
        pb::LockStatusInformationReply m;
        parse(m);
        for (const auto& i : m.statuses()) ack.add_sequences(i.sequence());
        break;
      }
      case pb::USER_INFO_REPLY: {
        pb::UserInformationReply m;
        parse(m);
        for (const auto& i : m.users()) {
          ack.add_sequences(i.sequence());
          d.users.push_back(i);
        }
        break;
      }
      default:
        ADD_FAILURE() << "unexpected reply " << reply->command;
        return d;
    }
    if (auto sent = key.Send(pb::ACKNOWLEDGE_MESSAGE, ack); !sent) {
      ADD_FAILURE() << sent.error().Message();
      return d;
    }
  }
  ADD_FAILURE() << "delivery did not end";
  return d;
}

}  // namespace ostrel::testing
