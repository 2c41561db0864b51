// The sample data directory that the repository ships for a first run:
// every file must read with the store's own decoders and fit together.
#include <filesystem>
#include <set>

#include <httplib.h>

#include <gtest/gtest.h>

#include "standalone/json_transaction_service.h"
#include "store_fixture.h"
#include "support/process.h"
#include "utils/json.h"

namespace ostrel::service {
namespace {

// Each test works on its own copy of the shipped directory in dir_, so a test that adds records
// leaves the repository's files as they were.
class SampleDataTest : public StoreTest {
 protected:
  void SetUp() override {
    std::filesystem::copy(ostrel::testing::SourceDir() / "data/standalone", dir_.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(SampleDataTest, RecordsScheduleAndNotificationFitTogether) {
  auto store = Open();
  // Two levels are checked on lookups: the outer value is empty when the lookup fails, the inner
  // one when no record matches.
  auto key = store->FindKeyBySerial(0x00C0FFEE);
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE((*key)->Validated);
  ASSERT_TRUE((*key)->Session);
  auto note = store->GetKeyNotification(0x00C0FFEE);
  ASSERT_TRUE(note && *note);
  EXPECT_FALSE((*note)->Top.empty());

  auto schedules = NewJsonTransactionService(Path("site-transaction.json"), 0);
  ASSERT_TRUE(schedules);
  auto fetch = (*schedules)->FetchBySerial(0x00C0FFEE);
  ASSERT_TRUE(fetch);
  ASSERT_GE(fetch->List().size(), 3u);
  bool rules = false, delay = false;
  std::set<std::int32_t> serials;
  for (const auto& t : fetch->List()) {
    SCOPED_TRACE(t.Id);
    ASSERT_TRUE(t.Time);
    EXPECT_LT(t.Time->Start, t.Time->End);
    EXPECT_TRUE(t.Lock.PinCode.has_value());  // plain decimal PINs read
    // Every scheduled lock is a stored lock, found by both its RF id and serial.
    auto byRf = store->FindByRfOrSerial(t.Lock.RfId, -7);
    // The lookup was given -7 as the serial, so the match has to come from the RF id; the
    // scheduled serial and id are then compared with the stored lock.
    ASSERT_TRUE(byRf && *byRf);
    EXPECT_EQ((*byRf)->Serial, t.Lock.Serial);
    EXPECT_EQ((*byRf)->Id, t.Lock.Id);
    serials.insert(t.Lock.Serial);
    // One transaction with rules is enough, and likewise one with a delay; they need not be the
    // same one.
    rules = rules || (t.Logic && !t.Logic->Rules.empty());
    delay = delay || t.TimeDelay.has_value();
  }
  // The set drops repeats, so several transactions may share a lock, but together they must cover
  // exactly three.
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_TRUE(rules);
  EXPECT_TRUE(delay);
  for (const char* f : {"events.json", "fingerprints.json", "keys.json", "locks.json"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_ / f)) << f;
  }
}

TEST_F(SampleDataTest, HttpInterfaceServesTheSampleFiles) {
  // Port 0 lets the system pick a free port, which HttpPort() then reports, so parallel tests do
  // not collide.
  auto store = Open("127.0.0.1:0");
  ASSERT_TRUE(store);
  httplib::Client client("127.0.0.1", store->HttpPort());
  // Collections without records must still answer 200 with an empty array.
  for (auto [path, size] : {std::pair{"/locks", 3u}, {"/keys", 2u}, {"/events", 0u}, {"/fingerprints", 0u}}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    auto parsed = utils::json::Parse(r->body);
    ASSERT_TRUE(parsed && parsed->is_array()) << path;
    EXPECT_EQ(parsed->size(), size) << path;
  }
  auto r = client.Get("/notification");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"top\":\"Standalone mode\",\"bottom\":\"Ostrel sample data\",\"color\":\"green\"}\n");
  // New locks continue the sample's numbering.
  domain::Lock fresh;
  fresh.RfId = 0x77;
  auto added = store->Add(fresh, "1");
  ASSERT_TRUE(added && *added);
  // The sample holds three locks, so the next id is 4.
  EXPECT_EQ((*added)->Id, "4");
}

}  // namespace
}  // namespace ostrel::service
