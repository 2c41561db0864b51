#include "support/key_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/pki.h"

namespace ostrel::testing {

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

KeyServer::KeyServer(session::SessionOptions options) : options_(std::move(options)) {
  auto l = session::Listener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("test key listener: " + l.error().Message());
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;  // shut down
      sessions_.emplace_back([s = session::NewSession(std::move(*conn), options_)]() mutable { s->Run(); });
    }
  });
}

KeyServer::~KeyServer() {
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
  if (!key.link().HasSessionKey()) {
    ADD_FAILURE() << "no session key agreed";
    return false;
  }
  return true;
}

}  // namespace ostrel::testing
