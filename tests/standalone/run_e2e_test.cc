// The daemon exactly as scripts/run starts it (its throw-away PKI, its .env
// and a copy of the shipped sample data), with the key emulator as a key
// from the sample data: handshake, key details and schedule delivery.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/daemon.h"
#include "support/key_emulator.h"
#include "support/key_server.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr domain::KeySerialNumber kSampleKey = 0x00C0FFEE;

TEST(ScriptsRun, ServesAFullSessionFromTheSampleData) {
  TempDir dir;
  int key_port = 0, store_port = 0;
  std::unique_ptr<Process> daemon;
  // A free port may be taken by a parallel test before the daemon binds it:
  // then start again on other ports.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    key_port = FreePort();
    store_port = FreePort();
    daemon = std::make_unique<Process>(
        std::vector<std::string>{(SourceDir() / "scripts" / "run").string()},
        std::map<std::string, std::string>{
            {"RUN_DIR", (dir.path() / "run").string()},
            {"OSTREL_RUN_NO_BUILD", "1"},
            {"BUILD_DIR", BinaryDir().string()},
            // The environment wins over run/.env: free ports for a test run.
            {"APP_PORT", std::to_string(key_port)},
            {"APP_HOST_ADDRESS", fmt::format("127.0.0.1:{}", FreePort())},
            {"APP_STANDALONE_HOST_ADDRESS", fmt::format("127.0.0.1:{}", store_port)},
            {"APP_DUMP_BUFFERS", "false"}});
    if (daemon->WaitForOutput(fmt::format("Listen on: 127.0.0.1:{}", key_port), 60s) && WaitForPort(key_port, 10s)) {
      break;
    }
    ASSERT_NE(daemon->Stderr().find("address already in use"), std::string::npos)
        << daemon->Stdout() << daemon->Stderr();
  }
  ASSERT_TRUE(WaitForPort(key_port, 1s)) << daemon->Stderr();

  // A key certificate from the CA that scripts/run made.
  auto pki = TestPki::Reuse(dir.path() / "run" / "certs");
  auto key_pair = pki.Issue("key", fmt::format("0x{:08X}", kSampleKey));
  KeyExchangeRequest proof{.cert_pem = ReadFile(key_pair.cert), .key_pem = ReadFile(key_pair.key)};

  KeyEmulator key;
  ASSERT_TRUE(OpenKeySession(key, key_port, proof));
  pb::KeyDetails details;
  details.set_key_serial(kSampleKey);
  details.set_key_box("BOX-1");
  details.set_key_sw_version(0x010203);
  ASSERT_TRUE(key.Send(pb::HELLO_KEY_DETAILS, details));
  auto reply = key.Receive();
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(reply->command, pb::HELLO_SERVER_DETAILS) << daemon->Stderr();

  auto delivery = DeliverSchedules(key);
  EXPECT_TRUE(delivery.complete) << daemon->Stderr();
  EXPECT_EQ(delivery.transactions.size(), 3u);
  EXPECT_FALSE(delivery.users.empty());
  EXPECT_TRUE(key.Final());

  // The store's HTTP interface answers on its loopback address.
  auto keys = Shell(fmt::format("curl -s http://127.0.0.1:{}/keys", store_port), 10s);
  EXPECT_NE(keys.out.find("12648430"), std::string::npos) << keys.out;
}

}  // namespace
}  // namespace ostrel::testing
