// Cross-checks the schema against an independent implementation: python
// protobuf (upb) decodes what we encode and encodes what we decode, from the
// same vorn.proto.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <sstream>

#include "pb/codec.h"
#include "pb/vorn.pb.h"
#include "support/process.h"

namespace ostrel::pb {
namespace {

using google::protobuf::Message;

const char* const kScript = R"(
import sys
sys.path.insert(0, sys.argv[1])
from pb import vorn_pb2
from google.protobuf import text_format
for line in sys.stdin:
    name, text, ours = line.rstrip("\n").split("\t")
    cls = getattr(vorn_pb2, name)
    want = text_format.Parse(text, cls())
    got = cls()
    got.ParseFromString(bytes.fromhex(ours))
    if got != want:
        print(name, "MISMATCH", text_format.MessageToString(got, as_one_line=True))
        continue
    print(name, want.SerializeToString(deterministic=True).hex())
)";

struct Case {
  const char* type;
  const char* text;
};

// One message of each shape: packed lists, bytes, negative int64/int32,
// nested and repeated messages, present-but-empty sub-messages, enums,
// non-ASCII text.
const Case kCases[] = {
    {"HelloPacket", R"(version: 1 ecc: [1, 2, 70000] hash: [0])"},
    {"ParameterExchange",
     R"(public_cert: "-----BEGIN CERTIFICATE-----" ecdh_parameters: "\004\000\377" rsa_signature: "\001" time: -5 token: "t" expire: 1893456000)"},
    {"KeyDetails",
     R"(key_serial: 4294967295 key_box: "B\303\244x" key_sw_version: 66051 key_hw_version: "hw" key_config: 2 position { latitude: 4294967295 longitude: 1 })"},
    {"ServerDetails", R"(time: 1765966500 configuration { } session { number: 7 secret: "\000\001\002" })"},
    {"Transaction",
     R"(sequence: 9 description: "Gate \342\202\254" lock_serial: 305419896 hitag: "\241\262\303\324\345" type: 3 start_time: -1 end_time: 4102444800 lock_pos { latitude: 1073741824 } auth_pos { } auth_radius: 50 cool_down: 1 one_shot: 1 time_delay: 2 grace_period: 3 duress_period: 4 site_id: 5 logic { and_or: true states { hitag: "\001" state: 1 } states { state: 2 } } verification { users { index: 1 user_id: "u1" } users { } timeout: 30 } pin_code: 305419896 job_card: "JC" site_name: "S\303\274d")"},
    {"AcknowledgeMessage", R"(sequences: [1, 2, 300])"},
    {"EventMessages",
     R"(events { sequence: 1 event: 3 time: 1765966500 hitag: "\000\000\000\000\001" lock_serial: 2 position { latitude: 1 longitude: 2 } fingerprint_data: "\377" user_id: "u" feature_mask: 8 battery_trend { low: 1 high: 2 } } events { })"},
    {"VornFileTransferRequest", R"(file { file_type: CA name: "ca.pem" size: 1024 crc: 4294967295 } packet_size: 256)"},
    {"VornFileTransferAck", R"(sequence: -3)"},
    {"CaInformation", R"(from: -1 until: 2147483647 subject: "CN=ca" serial: "01")"},
    {"CertificateVerifyResponse", R"(success: true)"},
    {"Notification", R"(top: "\346\227\245\346\234\254" bottom: "b" color: "#FF0000" sequence: 4)"},
};

std::unique_ptr<Message> New(const std::string& type) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("ostrel.pb." + type);
  if (desc == nullptr) return nullptr;
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

std::string Hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::vector<std::uint8_t> Unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(PythonCrossCheck, EachShapeBothWays) {
  testing::TempDir dir;
  auto gen = testing::RunCommand({OSTREL_PROTOC, "--python_out=" + dir.path().string(),
                                  "-I", ostrel::testing::SourceDir().string() + "/src",
                                  ostrel::testing::SourceDir().string() + "/src/pb/vorn.proto"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto script = dir.Write("check.py", kScript);

  std::string input;
  std::vector<std::unique_ptr<Message>> ours;
  std::vector<std::vector<std::uint8_t>> encoded;
  for (const auto& c : kCases) {
    auto m = New(c.type);
    ASSERT_NE(m, nullptr) << c.type;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, m.get())) << c.type;
    auto bytes = Marshal(*m);
    ASSERT_TRUE(bytes) << c.type;
    ASSERT_FALSE(bytes->empty()) << c.type;
    input += fmt::format("{}\t{}\t{}\n", c.type, c.text, Hex(*bytes));
    ours.push_back(std::move(m));
    encoded.push_back(*bytes);
  }

  auto run = testing::RunCommand({"/usr/bin/python3", script.string(), dir.path().string()}, {}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream out(run.out);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    std::string name, hex;
    ASSERT_TRUE(out >> name >> hex) << run.out;
    ASSERT_EQ(name, kCases[i].type);
    ASSERT_NE(hex, "MISMATCH") << name << ": python read " << run.out;
    // Python's encoding decodes to the same message and, fields being
    // written in number order on both sides, to the same bytes.
    auto theirs = New(name);
    ASSERT_TRUE(Unmarshal(Unhex(hex), *theirs)) << name;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*theirs, *ours[i])) << name;
    EXPECT_EQ(hex, Hex(encoded[i])) << name;
  }
}

}  // namespace
}  // namespace ostrel::pb
