// The update phase over mocked services: notification, CA request and
// record, chunked file transfer with CRC-32, failure and retry reporting,
// and the UPDATES_DONE close.
#include "session/update_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "pb/codec.h"
#include "support/log_capture.h"
#include "support/mocks.h"

namespace ostrel::session {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;
using ostrel::testing::LogCapture;

// KeyDetails() points into the optional, so the pointer holds until key is assigned again or the
// session goes. Without a key the details are null and the serial is 0, which the mocks record as
// "notification 0" and "fetch 0".
class FakeSession final : public SessionInfo {
 public:
  const domain::Key* KeyDetails() const override { return key ? &*key : nullptr; }
  domain::KeySerialNumber KeySerial() const override { return key ? key->Serial : 0; }
  std::optional<domain::Key> key;
};

// Depends on the offset alone, so Describe can check a chunk without having the file. Pattern(36)
// is 36 * 7 + 3 = 255 and Pattern(37) is 262, cut to 6.
std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + 3) & 0xFF); }

// The id shows in the recorded service calls ("start 1"), the name in the offers ("102 file-1
// ..."). Size 0 leaves Data empty.
domain::File MakeFile(std::string id, std::size_t size, domain::FileType type = domain::FileType::FIRMWARE) {
  domain::File f;
  f.Id = id;
  f.Name = "file-" + id;
  f.FileType = type;
  for (std::size_t i = 0; i < size; ++i) f.Data.push_back(Pattern(i));
  return f;
}

// withCA decides whether the handler asks the key for its CA. The serial reads ABCDEF in the
// recorded calls, formatted without padding, and 0x00ABCDEF in the log lines.
domain::Key MakeKey(bool withCA) {
  domain::Key k;
  k.ID = "key-id-1";
  k.Serial = 0x00ABCDEF;
  k.BoxNo = "B1";
  if (withCA) {
    k.CA = domain::Certificate{.Id = "5", .DistinguishName = "CN=CA", .ExpireOn = {}, .IssuedOn = {}, .Key = {}};
  }
  return k;
}

template <class M>
M Decode(const proto::OstrelMessage& reply) {
  auto raw = reply.RawData();
  M m;
  // The last two bytes of the raw data are kept out of the protobuf parse, so a reply must hold at
  // least two: below that the unsigned size would wrap. The caller picks M to suit the command.
  EXPECT_TRUE(pb::Unmarshal(raw.first(raw.size() - 2), m));
  return m;
}

// One key step: the command the key sends, its message (none for an empty
// payload) and the answer expected in the text form of Describe.
struct Step {
  pb::BufferType command;
  // A function rather than bytes, so a row can name a builder such as CaInfo and nullptr can stand
  // for no payload.
  std::function<std::string()> payload = nullptr;
  std::string expect;
};

// Zero or more acknowledges that chunk, a negative number refuses the transfer. The field is
// signed 32-bit, and the table goes to both ends of its range.
std::string Ack(std::int32_t sequence) {
  pb::VornFileTransferAck m;
  m.set_sequence(sequence);
  return m.SerializeAsString();
}
std::string Packet(std::uint32_t size) {
  pb::VornFileTransferResponse m;
  m.set_packet_size(size);
  return m.SerializeAsString();
}
// from and until come back as IssuedOn and ExpireOn, so the expected call is "ca key-id-1 CN=Key
// Root 1600000000 1900000000"; the serial is not part of that record.
std::string CaInfo() {
  pb::CaInformation m;
  m.set_from(1600000000);
  m.set_until(1900000000);
  m.set_subject("CN=Key Root");
  m.set_serial("0A");
  return m.SerializeAsString();
}

class UpdatePhase {
 public:
  // Builds the handlers on a mocked service whose default actions append to calls. The lambdas
  // capture this, so the object has to stay where it was built. They read notificationResult and
  // filesResult when called, which lets a test set both after construction.
  explicit UpdatePhase(std::optional<domain::Key> key) {
    session.key = std::move(key);
    HandlerContext context{.vornService = vorn, .transactionService = nullptr, .maxTXSize = 4096, .logic = nullptr,
                           .eventOptions = {}};
    notification = NewNotificationHandler(context);
    // The manager gets the same notification handler that the fixture keeps, so a notification
    // fetched through one is known to the other.
    manager = NewRequestManager(context, notification);
    ON_CALL(*vorn, GetKeyNotification(_)).WillByDefault(Invoke([this](domain::KeySerialNumber s) {
      Record(fmt::format("notification {:X}", s));
      return notificationResult;
    }));
    ON_CALL(*vorn, FetchFiles(_)).WillByDefault(Invoke([this](domain::KeySerialNumber s) {
      Record(fmt::format("fetch {:X}", s));
      return filesResult;
    }));
    ON_CALL(*vorn, StartFileDownload(_)).WillByDefault(Invoke([this](const std::string& id) {
      Record("start " + id);
      return Status{};
    }));
    ON_CALL(*vorn, DownloadedFile(_)).WillByDefault(Invoke([this](const std::string& id) {
      Record("downloaded " + id);
      return Status{};
    }));
    ON_CALL(*vorn, FailedDownload(_, _, _))
        .WillByDefault(Invoke([this](const std::string& id, const std::string& error, std::int64_t retry) {
          Record(fmt::format("failed {} {} {}", id, error, retry));
          return Status{};
        }));
    // Reports success without a certificate. The phase still asks no second time: after the
    // CA_INFO_REPLY the next UPDATE_REQUEST gets 101. A date missing from the reply is recorded as
    // 0, as in "ca key-id-1 CN1 5 0".
    ON_CALL(*vorn, UpdateKeyCA(_)).WillByDefault(Invoke([this](const domain::UpdateCertificate& c) {
      Record(fmt::format("ca {} {} {} {}", c.KeyId, c.DistinguishName, c.IssuedOn.Unix(), c.ExpireOn.Unix()));
      return MaybeResult<domain::Certificate>{std::nullopt};
    }));
  }

  // Runs one step and returns its answer as text.
  std::string Run(const Step& step) {
    // Holds the payload for the whole call, since the span handed to Handle only points into it. A
    // step without a payload passes an empty span.
    std::string bytes = step.payload ? step.payload() : std::string();
    if (step.command == pb::FILE_TRANSFER_RESPONSE) {
      pb::VornFileTransferResponse r;
      (void)r.ParseFromString(bytes);
      // Remembered across steps, because later chunks follow from acknowledgements that carry no
      // packet size, and Describe needs it to turn a sequence number into an offset.
      packet = r.packet_size();
    }
    std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto reply = manager->Handle(step.command, payload, session);
    if (!reply) return "error " + reply.error().Message();
    // An empty result is not an error: the handler took the message and has nothing to send, as
    // for an acknowledgement before the offer was accepted.
    if (!*reply) return "none";
    return Describe(**reply);
  }

  // The text starts with the command number, followed by the fields a row wants to pin. A command
  // without a case here comes out as "command N" and fails the comparison.
  std::string Describe(const proto::OstrelMessage& reply) {
    switch (reply.Command()) {
      case pb::NOTIFICATION_REPLY: {
        auto n = Decode<pb::Notification>(reply);
        return fmt::format("14 {}|{}|{} seq={}", n.top(), n.bottom(), n.color(), n.sequence());
      }
      case pb::FILE_TRANSFER_REQUEST: {
        auto r = Decode<pb::VornFileTransferRequest>(reply);
        return fmt::format("102 {} type={} size={} packet={}", r.file().name(), static_cast<int>(r.file().file_type()),
                           r.file().size(), r.packet_size());
      }
      case pb::TRANSFER_DATA: {
        auto d = Decode<pb::VornFileTransferData>(reply);
        // Every test file holds Pattern(): the chunk must be the bytes at its offset.
        const std::size_t offset = static_cast<std::size_t>(d.sequence()) * packet;
        // With packets of 512, sequence 1 starts at offset 512, so its first byte is held against
        // Pattern(512). One wrong byte replaces the whole answer, and the row fails on the text.
        for (std::size_t i = 0; i < d.data().size(); ++i) {
          if (static_cast<std::uint8_t>(d.data()[i]) != Pattern(offset + i)) return "104 wrong bytes";
        }
        return fmt::format("104 seq={} len={}", d.sequence(), d.data().size());
      }
      case pb::UPDATES_DONE:
        // The type only serves to measure the body, which has to be empty: no bytes parse into a
        // message of size 0, and a field that was sent would add to it.
        return Decode<pb::VornFileTransferData>(reply).ByteSizeLong() == 0 ? "101" : "101 not empty";
      case pb::CA_INFO_REQUEST:
        return Decode<pb::TransactionLogicState>(reply).ByteSizeLong() == 0 ? "106" : "106 not empty";
      default:
        return fmt::format("command {}", static_cast<int>(reply.Command()));
    }
  }

  void Record(std::string call) { calls.push_back(std::move(call)); }

  std::shared_ptr<NiceMock<testing::MockVornService>> vorn = std::make_shared<NiceMock<testing::MockVornService>>();
  FakeSession session;
  std::shared_ptr<NotificationHandler> notification;
  std::unique_ptr<RequestManager> manager;
  // Three states: a notification, none (the default), or an error set with std::unexpected.
  MaybeResult<domain::KeyNotification> notificationResult{std::nullopt};
  Result<std::vector<domain::File>> filesResult{std::vector<domain::File>{}};
  std::vector<std::string> calls;
  std::uint32_t packet = 512;
};

struct PhaseCase {
  const char* name;
  std::optional<domain::Key> key;
  // The row with both services down sets errors here and in files. Its second update request
  // fetches the files again but does not ask for the notification again.
  MaybeResult<domain::KeyNotification> notification;
  Result<std::vector<domain::File>> files;
  std::vector<Step> steps;
  std::vector<std::string> calls;       // service calls, in order
  std::vector<std::string> downloaded;  // DownloadedFiles() at the end
};

const domain::KeyNotification kNote{.Top = "Hello", .Bottom = "World", .Color = "RED"};

// An update request is answered by what is still open: the notification until the key acknowledges
// it, then the CA request if no CA is recorded, then a file offer, and 101 when nothing is left.
// Acknowledging the notification brings the first offer even when the CA is missing; the request
// for it then comes when the key accepts that offer, and the file is offered anew after the reply.
TEST(UpdatePhaseTest, Table) {
  using F = std::vector<domain::File>;
  // An acknowledgement of n asks for chunk n + 1, and one at or past the last chunk completes the
  // file. 700 bytes in packets of 512 are chunks 0 and 1, so ack(5) completes, and so does the
  // largest 32-bit value, where adding one first would overflow. The returned function holds its
  // own copy of n.
  const auto ack = [](std::int32_t n) { return [n] { return Ack(n); }; };
  // The packet size decides the chunks: 3 bytes in packets of 2 make lengths 2 and 1. Sizes 0 and
  // 0x80000000 and a payload that does not parse each count as a failed attempt, so the three in a
  // row give up the file.
  const auto packet = [](std::uint32_t n) { return [n] { return Packet(n); }; };
  // Case names use command numbers: 100 is UPDATE_REQUEST, 103 FILE_TRANSFER_RESPONSE, 105
  // TRANSFER_ACK and 107 CA_INFO_REPLY. In the first row 1000 bytes in packets of 512 leave 1000 -
  // 512 = 488 for chunk 1, and its acknowledgement reports the file as downloaded before 101 goes
  // out. A new 100 forgets a running transfer: file 17 is offered again, and acknowledgements are
  // ignored until a 103 accepts the offer.
  const std::vector<PhaseCase> cases = {
      {"typical phase: notification, CA request, one file of 1000 bytes",
       MakeKey(false),
       kNote,
       F{MakeFile("1", 1000)},
       {{pb::UPDATE_REQUEST, nullptr, "14 Hello|World|RED seq=0"},
        {pb::TRANSFER_ACK, nullptr, "102 file-1 type=0 size=1000 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, nullptr, "106"},
        {pb::CA_INFO_REPLY, CaInfo, "102 file-1 type=0 size=1000 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(0), "104 seq=1 len=488"},
        {pb::TRANSFER_ACK, ack(1), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 1", "ca key-id-1 CN=Key Root 1600000000 1900000000",
        "fetch ABCDEF", "start 1", "downloaded 1"},
       {"1"}},
      {"no notification, CA recorded, no files: 101 at once",
       MakeKey(true),
       std::nullopt,
       F{},
       {{pb::UPDATE_REQUEST, nullptr, "101"}},
       {"notification ABCDEF", "fetch ABCDEF"},
       {}},
      {"no notification and no CA: 106 at once",
       MakeKey(false),
       std::nullopt,
       F{},
       {{pb::UPDATE_REQUEST, nullptr, "106"}, {pb::CA_INFO_REPLY, CaInfo, "101"}, {pb::UPDATE_REQUEST, nullptr, "101"}},
       {"notification ABCDEF", "ca key-id-1 CN=Key Root 1600000000 1900000000", "fetch ABCDEF", "fetch ABCDEF"},
       {}},
      {"a key with a CA record is never asked, whatever it sends",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("4", 10)},
       {{pb::FILE_TRANSFER_RESPONSE, packet(512), "101"},
        {pb::UPDATE_REQUEST, nullptr, "102 file-4 type=0 size=10 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=10"},
        {pb::TRANSFER_ACK, ack(0), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 4", "downloaded 4"},
       {"4"}},
      {"1024 bytes in packets of 512: chunks 0 and 1, the ack of 1 completes",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("2", 1024, domain::FileType::CERTIFICATE), MakeFile("3", 3, domain::FileType::CA)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-2 type=1 size=1024 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(0), "104 seq=1 len=512"},
        {pb::TRANSFER_ACK, ack(1), "102 file-3 type=3 size=3 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(2), "104 seq=0 len=2"},
        {pb::TRANSFER_ACK, ack(0), "104 seq=1 len=1"},
        {pb::TRANSFER_ACK, ack(1), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 2", "downloaded 2", "start 3", "downloaded 3"},
       {"2", "3"}},
      {"an empty file is delivered without any 104",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("5", 0, domain::FileType::KEY)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-5 type=2 size=0 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 5", "downloaded 5"},
       {"5"}},
      {"ack -1 three times: two more offers, then FailedDownload and the next file",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("6", 600), MakeFile("7", 1)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-6 type=0 size=600 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-6 type=0 size=600 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(0), "104 seq=1 len=88"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-6 type=0 size=600 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-7 type=0 size=1 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=1"},
        {pb::TRANSFER_ACK, ack(0), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 6", "failed 6 general 3", "start 7", "downloaded 7"},
       {"7"}},
      {"ack -1 right after each re-offer: the next attempts, then FailedDownload and the next file",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("13", 600), MakeFile("14", 1)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-13 type=0 size=600 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-13 type=0 size=600 packet=512"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-13 type=0 size=600 packet=512"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-14 type=0 size=1 packet=512"},
        {pb::TRANSFER_ACK, ack(0), "none"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 13", "failed 13 general 3", "start 14"},
       {}},
      {"ack -1 right after each re-offer of the last file: 101",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("15", 5)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-15 type=0 size=5 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=5"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-15 type=0 size=5 packet=512"},
        {pb::TRANSFER_ACK, ack(-2), "102 file-15 type=0 size=5 packet=512"},
        {pb::TRANSFER_ACK, ack(-1), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 15", "failed 15 general 3"},
       {}},
      {"a non-negative ack after a re-offer continues the file's chunking",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("16", 600)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-16 type=0 size=600 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(-1), "102 file-16 type=0 size=600 packet=512"},
        {pb::TRANSFER_ACK, ack(0), "104 seq=1 len=88"},
        {pb::TRANSFER_ACK, ack(1), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 16", "downloaded 16"},
       {"16"}},
      {"100 drops the chunking: a 105 before the next 103 is ignored",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("17", 600)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-17 type=0 size=600 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::UPDATE_REQUEST, nullptr, "102 file-17 type=0 size=600 packet=512"},
        {pb::TRANSFER_ACK, ack(-1), "none"},
        {pb::TRANSFER_ACK, ack(0), "none"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 17", "fetch ABCDEF", "start 17"},
       {}},
      {"every negative code is a retry; a new 100 starts the count again",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("8", 5)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-8 type=0 size=5 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=5"},
        {pb::TRANSFER_ACK, ack(-2), "102 file-8 type=0 size=5 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=5"},
        {pb::TRANSFER_ACK, ack(-3), "102 file-8 type=0 size=5 packet=512"},
        {pb::UPDATE_REQUEST, nullptr, "102 file-8 type=0 size=5 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=5"},
        {pb::TRANSFER_ACK, ack(-99), "102 file-8 type=0 size=5 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=5"},
        {pb::TRANSFER_ACK, ack(std::numeric_limits<std::int32_t>::min()), "102 file-8 type=0 size=5 packet=512"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 8", "fetch ABCDEF", "start 8"},
       {}},
      {"an acknowledgement past the last chunk completes the file",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("9", 700), MakeFile("10", 700)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-9 type=0 size=700 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(5), "102 file-10 type=0 size=700 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=512"},
        {pb::TRANSFER_ACK, ack(std::numeric_limits<std::int32_t>::max()), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 9", "downloaded 9", "start 10", "downloaded 10"},
       {"9", "10"}},
      {"an unusable packet size counts as a failed attempt, never as delivered",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("11", 100)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-11 type=0 size=100 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(0), "102 file-11 type=0 size=100 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, [] { return std::string("\x08", 1); }, "102 file-11 type=0 size=100 packet=512"},
        {pb::FILE_TRANSFER_RESPONSE, packet(0x80000000u), "101"},
        {pb::TRANSFER_ACK, ack(0), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 11", "failed 11 general 3"},
       {}},
      {"103 and 105 before any offer are closed with 101",
       MakeKey(true),
       std::nullopt,
       F{},
       {{pb::UPDATE_REQUEST, nullptr, "101"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "101"},
        {pb::TRANSFER_ACK, ack(0), "101"}},
       {"notification ABCDEF", "fetch ABCDEF"},
       {}},
      {"105 before the key took the offer is ignored; a finished file is not delivered twice",
       MakeKey(true),
       std::nullopt,
       F{MakeFile("12", 10)},
       {{pb::UPDATE_REQUEST, nullptr, "102 file-12 type=0 size=10 packet=512"},
        {pb::TRANSFER_ACK, ack(0), "none"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "104 seq=0 len=10"},
        {pb::TRANSFER_ACK, ack(0), "101"},
        {pb::TRANSFER_ACK, ack(0), "101"},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), "101"},
        {pb::TRANSFER_ACK, ack(0), "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "start 12", "downloaded 12"},
       {"12"}},
      {"platform failures: no notification, the list kept as it was",
       MakeKey(true),
       std::unexpected(Error::New("notification down")),
       std::unexpected(Error::New("files down")),
       {{pb::UPDATE_REQUEST, nullptr, "101"}, {pb::UPDATE_REQUEST, nullptr, "101"}},
       {"notification ABCDEF", "fetch ABCDEF", "fetch ABCDEF"},
       {}},
      {"no key details: no CA request, a 107 is not recorded",
       std::nullopt,
       std::nullopt,
       F{},
       {{pb::CA_INFO_REPLY, CaInfo, "101"}, {pb::UPDATE_REQUEST, nullptr, "101"}},
       {"notification 0", "fetch 0", "fetch 0"},
       {}},
      {"a damaged CA reply is recorded with what it yielded",
       MakeKey(false),
       std::nullopt,
       F{},
       {{pb::UPDATE_REQUEST, nullptr, "106"},
        {pb::CA_INFO_REPLY, [] { return std::string("\x08\x05\x1a\x03" "CN1" "\x22", 7); }, "101"}},
       {"notification ABCDEF", "ca key-id-1 CN1 5 0", "fetch ABCDEF"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row: retry counts, downloaded files and the notification state live
    // in the handlers and would otherwise carry over.
    UpdatePhase phase(c.key);
    phase.notificationResult = c.notification;
    phase.filesResult = c.files;
    // Steps of a row build on each other, so their order matters. File 6 is refused three times:
    // the first two refusals bring a new offer, the third reports "failed 6 general 3" and moves
    // on to file 7. For file 8 a new 100 comes after two refusals, and two more bring offers
    // again, because the count restarted.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {} (command {})", i, static_cast<int>(c.steps[i].command)));
      EXPECT_EQ(phase.Run(c.steps[i]), c.steps[i].expect);
    }
    // Compares the whole list, so an extra, missing or swapped call fails. A re-offer after a
    // refusal adds no second "start", while a new update request both fetches and starts the file
    // again.
    EXPECT_EQ(phase.calls, c.calls);
    // Holds the ids that were delivered, in order: after file 6 failed and file 7 arrived it is
    // {"7"}.
    EXPECT_EQ(phase.manager->DownloadedFiles(), c.downloaded);
  }
}

TEST(UpdatePhaseTest, NotificationRequestTwiceAsksThePlatformOnce) {
  UpdatePhase phase(MakeKey(true));
  phase.notificationResult = kNote;
  // Set before the first request. With no action of its own it falls back to the ON_CALL default,
  // so the call is still recorded and answered; a second lookup would fail the test.
  EXPECT_CALL(*phase.vorn, GetKeyNotification(0x00ABCDEF)).Times(1);
  for (int i = 0; i < 2; ++i) {
    auto reply = phase.notification->Handle(pb::NOTIFICATION_REQUEST, {}, phase.session);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply);
    EXPECT_EQ(phase.Describe(**reply), "14 Hello|World|RED seq=0");
  }
  // The update phase shares the handler: it answers 14 too, without asking again.
  EXPECT_EQ(phase.Run({pb::UPDATE_REQUEST, nullptr, ""}), "14 Hello|World|RED seq=0");
}

TEST(UpdatePhaseTest, LogsAndPlainLines) {
  LogCapture logs;
  UpdatePhase phase(MakeKey(false));
  phase.notificationResult = kNote;
  auto secret = MakeFile("1", 40);
  // Replaces the pattern bytes by text that can be searched for in the logs. Describe would report
  // these chunks as wrong bytes, so the answers to the transfer steps are not checked.
  const std::string marker = "FILE-CONTENT-MARKER";
  secret.Data.assign(marker.begin(), marker.end());
  phase.filesResult = std::vector<domain::File>{secret};
  ::testing::internal::CaptureStdout();
  // The notification is sent again until it is acknowledged, hence two 14 answers; the
  // acknowledgement then brings the offer, and the next request asks for the missing CA.
  EXPECT_EQ(phase.Run({pb::UPDATE_REQUEST, nullptr, ""}).substr(0, 2), "14");
  EXPECT_EQ(phase.Run({pb::UPDATE_REQUEST, nullptr, ""}).substr(0, 2), "14");
  EXPECT_EQ(phase.Run({pb::TRANSFER_ACK, nullptr, ""}).substr(0, 3), "102");
  EXPECT_EQ(phase.Run({pb::UPDATE_REQUEST, nullptr, ""}), "106");
  phase.Run({pb::CA_INFO_REPLY, CaInfo, ""});
  // The unreadable response is failed attempt 1 and the refusal two steps later attempt 2: both
  // share one counter, which the two retry lines below rely on.
  phase.Run({pb::FILE_TRANSFER_RESPONSE, [] { return std::string("\xff", 1); }, ""});
  phase.Run({pb::FILE_TRANSFER_RESPONSE, [] { return Packet(8); }, ""});
  phase.Run({pb::TRANSFER_ACK, [] { return Ack(-1); }, ""});
  phase.Run({pb::TRANSFER_ACK, [] { return std::string("\xff", 1); }, ""});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The text is compared whole, so nothing else may reach standard output, log lines included. The
  // two notification lines belong to the two 14 answers and the last to 106.
  EXPECT_EQ(out, "Sending notification\nSending notification\nRequest key CA\n");

  const std::string text = logs.Summary({"level", "module", "key", "message"});
  EXPECT_THAT(text, HasSubstr("debug - - Notification Top: Hello, Bottom: World, Colour: RED"));
  EXPECT_THAT(text, HasSubstr("debug request-ca 0x00ABCDEF Request key CA"));
  EXPECT_THAT(text, HasSubstr("debug request-transfer 0x00ABCDEF CA CN=Key Root"));
  EXPECT_THAT(text, HasSubstr("info session-details 0x00ABCDEF Update key CA"));
  EXPECT_THAT(text, HasSubstr("warn - - Failed to unmarshal request ["));
  EXPECT_THAT(text, HasSubstr("debug session-files 0x00ABCDEF Send file-1"));
  EXPECT_THAT(text, HasSubstr("debug session-files 0x00ABCDEF Key acknowledge chunk -1"));
  EXPECT_THAT(text, HasSubstr("error session-files 0x00ABCDEF Retry attempt 1 for file-1"));
  EXPECT_THAT(text, HasSubstr("error session-files 0x00ABCDEF Retry attempt 2 for file-1"));
  // Searches the raw log and not the summary, which holds just the four chosen fields and would
  // miss content logged in another one.
  EXPECT_THAT(logs.Raw(), Not(HasSubstr(marker)));
  EXPECT_THAT(logs.Raw(), Not(HasSubstr("RklMRS1DT05URU5U")));  // nor its Base64
}

TEST(UpdatePhaseTest, RetrievalFailuresAreLogged) {
  LogCapture logs;
  UpdatePhase phase(MakeKey(true));
  phase.notificationResult = std::unexpected(Error::New("platform down"));
  phase.filesResult = std::unexpected(Error::New("platform down"));
  // Neither failure reaches the key as an error: no notification and no files leave nothing to do,
  // so the phase closes with 101.
  EXPECT_EQ(phase.Run({pb::UPDATE_REQUEST, nullptr, ""}), "101");
  EXPECT_THAT(logs.Summary({"level", "module", "key", "message"}), HasSubstr("error - - Could not retieve notifications. platform down"));
  EXPECT_THAT(logs.Summary({"level", "module", "key", "message"}), HasSubstr("error session-files 0x00ABCDEF Failed to retrieve files for key"));
}

TEST(UpdatePhaseTest, ThirdFailureIsLogged) {
  LogCapture logs;
  UpdatePhase phase(MakeKey(true));
  phase.filesResult = std::vector<domain::File>{MakeFile("1", 4)};
  phase.Run({pb::UPDATE_REQUEST, nullptr, ""});
  // Each round accepts the offer and refuses the chunk. The key has a CA record, so no CA request
  // comes between, and the third round uses up the attempts.
  for (int i = 0; i < 3; ++i) {
    phase.Run({pb::FILE_TRANSFER_RESPONSE, [] { return Packet(512); }, ""});
    phase.Run({pb::TRANSFER_ACK, [] { return Ack(-1); }, ""});
  }
  // Both lines sit in one substring, so the retry line must come directly before the final one.
  EXPECT_THAT(logs.Summary({"level", "module", "key", "message"}), HasSubstr("error session-files 0x00ABCDEF Retry attempt 3 for file-1\n"
                                     "error session-files 0x00ABCDEF Failed file transfer after 3 attempts"));
}

TEST(UpdateFileTest, ConvertFileAndCRC32) {
  auto f = MakeFile("1", 0, domain::FileType::KEY);
  const std::string check = "123456789";
  f.Data.assign(check.begin(), check.end());
  const auto v = convertFile(f);
  EXPECT_EQ(v.file_type(), pb::KEY);
  EXPECT_EQ(v.size(), 9u);
  EXPECT_EQ(v.crc(), 0xCBF43926u);  // the CRC-32/ISO-HDLC check value
  EXPECT_EQ(v.name(), "file-1");
  EXPECT_EQ(CRC32({}), 0u);
  const std::vector<std::uint8_t> zeros(32, 0);
  // A register that started at 0 would stay 0 through zero bytes, so this value also pins the
  // start value; empty input alone could not show that.
  EXPECT_EQ(CRC32(zeros), 0x190A55ADu);  // zlib.crc32(bytes(32))
  f.FileType = static_cast<domain::FileType>(17);
  // A type without a counterpart is sent as firmware, not refused.
  EXPECT_EQ(convertFile(f).file_type(), pb::FIRMWARE);
}

}  // namespace
}  // namespace ostrel::session
