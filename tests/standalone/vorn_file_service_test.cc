/*
 * Checks the file-backed store by placing JSON files in a temporary directory, calling the store
 * and reading the files back. Most tests pair a returned value with the bytes on disk or with
 * captured log lines, so that a wrong write shows even when the answer is right. Results often
 * have two layers: the outer one tells whether the call failed, the inner optional whether
 * anything was found. Files may be replaced while a store is open, since the store reads them
 * again on a call. The tests of limits, threads and the event handler use the same fixture.
 */
#include "standalone/vorn_file_service.h"

#include <sys/resource.h>

#include <csignal>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/json.h"
#include "eventhandler/vorn_handler.h"
#include "store_fixture.h"
#include "utils/json.h"

namespace ostrel::service {
namespace {

namespace json = utils::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The Id stays unset, because the store assigns it on Add.
domain::Lock LockWith(std::int64_t rf, std::int32_t serial) {
  domain::Lock l;
  l.RfId = rf;
  l.Serial = serial;
  l.State = domain::LockState::UNKNOWN;
  l.CommissionState = domain::LockCommissionState::DISCOVERED;
  return l;
}

std::string LocksWithIds(const std::vector<std::string>& ids) {
  std::vector<domain::Lock> locks;
  // Rf ids start at 100 to stay clear of the lock with rf id 1 that is added later. Add returns
  // the stored lock for a known rf id, so a clash would yield no new Id.
  std::int64_t rf = 100;
  for (const auto& id : ids) {
    auto l = LockWith(rf++, 1);
    l.Id = id;
    locks.push_back(l);
  }
  return json::Marshal(locks);
}

// Ids are compared as numbers and text ids are passed over: of 3, x and 10 the largest is 10, so
// the next is 11. A lone -5 still gives 1, and +7 counts as 7. The last case ends exactly on the
// largest signed 64-bit value, which is still a valid Id.
TEST_F(StoreTest, IdsFollowTheLargestNumericId) {
  struct Case {
    std::vector<std::string> stored;
    std::string next;
  } cases[] = {
      {{}, "1"},
      {{"3", "x", "10"}, "11"},
      {{"x", "y"}, "1"},
      {{"-5"}, "1"},
      {{"+7", "2"}, "8"},
      {{"9223372036854775806"}, "9223372036854775807"},
  };
  auto store = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    // The file changes under the open store, so Add has to number from the current content and not
    // from the list of the previous case.
    Put("locks.json", c.stored.empty() ? "" : LocksWithIds(c.stored));
    auto added = store->Add(LockWith(1, 2), "key-1");
    ASSERT_TRUE(added && *added);
    EXPECT_EQ((*added)->Id, c.next);
    auto stored = json::Unmarshal<std::vector<domain::Lock>>(Read("locks.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->back().Id, c.next);
    EXPECT_EQ(stored->size(), c.stored.size() + 1);
  }

  // Keys and fingerprint records number themselves the same way.
  Put("keys.json", R"([{"id":"4","serial":1},{"id":"k","serial":2}])");
  domain::Key key;
  key.Serial = 77;
  auto k = store->AddKey(key);
  ASSERT_TRUE(k && *k);
  EXPECT_EQ((*k)->ID, "5");
  EXPECT_TRUE((*k)->Validated);
  // The number of a fingerprint record is stored under "date", so 12 there makes the next Id 13.
  Put("fingerprints.json", R"([{"date":"12","data":"","userId":"","enrolledOn":1}])");
  ASSERT_TRUE(store->EnrolFingerprint(77, 1700000000, {0xDE, 0xAD}));
  auto prints = json::Unmarshal<std::vector<domain::FingerprintEnrolment>>(Read("fingerprints.json"));
  ASSERT_TRUE(prints);
  ASSERT_EQ(prints->size(), 2u);
  EXPECT_EQ(prints->back().Id, "13");
  // The two bytes DE AD are stored as Base64, with one padding sign.
  EXPECT_EQ(prints->back().Data, "3q0=");
  EXPECT_EQ(prints->back().UserId, "");
  EXPECT_EQ(prints->back().EnrolledOn, 1700000000);
}

// One more than this Id does not fit in a signed 64-bit number. Add must fail before it writes,
// since a wrapped value would be negative and could later repeat Ids.
TEST_F(StoreTest, IdSpaceExhaustedIsAnErrorNotAWrap) {
  auto store = Open();
  Put("locks.json", LocksWithIds({"9223372036854775807"}));
  const std::string before = Read("locks.json");
  EXPECT_FALSE(store->Add(LockWith(1, 2), "k").has_value());
  EXPECT_EQ(Read("locks.json"), before);
}

TEST_F(StoreTest, AddingAKnownRfIdReturnsTheStoredLockWithoutWriting) {
  auto store = Open();
  auto first = LockWith(0x1234, 5);
  first.Description = "front door";
  ASSERT_TRUE(store->Add(first, "k"));
  const std::string bytes = Read("locks.json");
  const ino_t inode = Inode("locks.json");

  // Same rf id, other serial: the stored serial 5 must come back and the 99 must be dropped, so
  // Add never works as an update.
  auto again = store->Add(LockWith(0x1234, 99), "k");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Id, "1");
  EXPECT_EQ((*again)->Serial, 5);
  EXPECT_EQ((*again)->Description, "front door");
  EXPECT_EQ(Read("locks.json"), bytes);
  EXPECT_EQ(Inode("locks.json"), inode);  // not even rewritten with the same bytes
}

// Either number is enough for a match. Rf 999 is unknown, but serial 0 finds lock 1, so zero is an
// ordinary serial here. Rf 20 finds lock 2 despite the unknown serial 555. With 10 and 7 each
// number points to a different lock, and lock 1 is expected.
TEST_F(StoreTest, FindLockByRfOrSerial) {
  Put("locks.json", R"([{"id":"1","serial":0,"rfId":10,"state":0},{"id":"2","serial":7,"rfId":20,"state":1}])");
  auto store = Open();
  struct Case {
    std::int64_t rf;
    std::int32_t serial;
    std::optional<std::string> id;
  } cases[] = {{999, 0, "1"}, {20, 555, "2"}, {10, 7, "1"}, {999, 555, std::nullopt}};
  for (const auto& c : cases) {
    auto found = store->FindByRfOrSerial(c.rf, c.serial);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.id.has_value());
    if (*found && c.id) {
      EXPECT_EQ((*found)->Id, *c.id);
    }
  }
  // 999 is 3E7 in hexadecimal, padded to eight digits. The case with 999 and serial 0 logs another
  // serial, so one line is left.
  EXPECT_EQ(log_.Matching({"Find lock by 0x000003E7 or 555.", "file-service"}).size(), 1u);
}

TEST_F(StoreTest, FoundKeysCarryTheFixedSessionAndTheFileStaysAsItWas) {
  // 305419896 is 0x12345678, the serial looked up below.
  Put("keys.json", R"([{"id":"1","serial":305419896,"boxNo":"B1","validated":true}])");
  const std::string before = Read("keys.json");
  auto store = Open();
  auto found = store->FindKeyBySerial(0x12345678);
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE((*found)->Session);
  // This is kSecret in Base64. The session is attached to the returned key and must not reach
  // keys.json, which the byte comparison below checks.
  EXPECT_EQ((*found)->Session->Secret, "NDvaGLEjGBx4MkI8YljkXs==");
  EXPECT_EQ((*found)->Session->No, 1);
  EXPECT_EQ(Read("keys.json"), before);

  // An unknown serial is a successful call with an empty optional, unlike an unreadable file,
  // which is an error.
  auto missing = store->FindKeyBySerial(1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto generated = store->GenerateSession("1");
  ASSERT_TRUE(generated && *generated);
  EXPECT_EQ((*generated)->Secret, "NDvaGLEjGBx4MkI8YljkXs==");
}

TEST_F(StoreTest, SessionSecretMustBeSixteenDigits) {
  // The values cover none, too few and one too many digits, and the right length with a letter at
  // the end.
  for (const char* bad : {"", "123", "48302159670438120", "483021596704381x"}) {
    auto store = NewVornFileService(dir_.path().string(), "", false, 0, bad);
    ASSERT_FALSE(store.has_value()) << bad;
    // An empty string is found in any text at position 0, so the check would fail for it without
    // meaning anything.
    if (*bad) {
      EXPECT_EQ(store.error().Message().find(bad), std::string::npos);  // never echoed
    }
  }
}

// One counter serves the whole store: five different serials get 6, 0, 6, 0, 6. With a counter for
// each key, all five would get 6.
TEST_F(StoreTest, EnrolmentCountAlternatesOverAllKeys) {
  auto on = Open("", true);
  std::vector<std::int64_t> counts;
  for (int i = 0; i < 5; ++i) {
    auto c = on->GetKeyConfig(static_cast<domain::KeySerialNumber>(i));  // any key advances the counter
    ASSERT_TRUE(c && *c);
    counts.push_back((*c)->EnrolmentCount);
  }
  EXPECT_THAT(counts, ElementsAre(6, 0, 6, 0, 6));
  // Calls 1, 3 and 5 hand out the count 6, and those are the ones logged.
  EXPECT_EQ(log_.Matching({"Configure key into enrolment mode"}).size(), 3u);

  auto off = Open("", false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*off->GetKeyConfig(1))->EnrolmentCount, 0);
}

TEST_F(StoreTest, FetchFilesFollowsTheMaskAndSkipsMissingFiles) {
  // The length is given because the first byte is zero; as a plain C string the content would be
  // empty.
  Put("binary.firmware", std::string("\x00\x01\x02", 3));
  Put("client.crt", "CERT");
  Put("ca.crt", "CA");
  // Mask 7 selects all four files, so one of its three bits stands for two of them. Higher bits
  // are ignored: 8 selects nothing, and a mask with all bits set gives the same as 7.
  struct Case {
    std::uint32_t mask;
    std::vector<std::string> ids;
  } cases[] = {
      {0, {}},
      {6, {"id-cert", "id-ca"}},  // no client.key: left out
      {7, {"id-firmware", "id-cert", "id-ca"}},
      {8, {}},
      {0xFFFFFFFF, {"id-firmware", "id-cert", "id-ca"}},
  };
  for (const auto& c : cases) {
    auto store = Open("", false, c.mask);
    auto files = store->FetchFiles(1);
    ASSERT_TRUE(files);
    std::vector<std::string> ids;
    for (const auto& f : *files) ids.push_back(f.Id);
    EXPECT_EQ(ids, c.ids) << c.mask;
  }
  Put("client.key", "KEY");
  auto store = Open("", false, 7);
  auto files = store->FetchFiles(1);
  ASSERT_TRUE(files);
  // The size is asserted first because the lines below index the list. The order is fixed as
  // firmware, certificate, key, CA.
  ASSERT_EQ(files->size(), 4u);
  const auto& fw = (*files)[0];
  EXPECT_EQ(fw.Name, "binary.firmware");
  EXPECT_EQ(fw.FileType, domain::FileType::FIRMWARE);
  EXPECT_EQ(fw.Data, (domain::Bytes{0, 1, 2}));
  EXPECT_EQ(fw.Crc, 0u);
  EXPECT_EQ((*files)[1].FileType, domain::FileType::CERTIFICATE);
  EXPECT_EQ((*files)[2].Name, "client.key");
  EXPECT_EQ((*files)[2].FileType, domain::FileType::KEY);
  EXPECT_EQ((*files)[3].FileType, domain::FileType::CA);
}

// Three kinds of damage are covered: text cut off in the middle, an object in place of a list, and
// a list with elements of the wrong type. If the store took such a file for an empty list, the
// next write would wipe out what could still be repaired by hand.
TEST_F(StoreTest, UndecodableFileFailsAndIsNeverRewritten) {
  const std::string broken = R"([{"id":"1","serial":1,)";
  Put("keys.json", broken);
  Put("locks.json", R"({"not":"a list"})");
  Put("events.json", "[1,2]");
  auto store = Open();

  EXPECT_FALSE(store->FindKeyBySerial(1).has_value());
  domain::Key key;
  key.Serial = 9;
  EXPECT_FALSE(store->AddKey(key).has_value());
  EXPECT_EQ(Read("keys.json"), broken);

  EXPECT_FALSE(store->Add(LockWith(1, 1), "k").has_value());
  EXPECT_FALSE(store->FindByRfOrSerial(1, 1).has_value());
  domain::LockStateUpdate update;
  update.Id = "1";
  // A state is set so that the refusal comes from the file; an update without any state is refused
  // anyway.
  update.State = domain::LockState::OPEN;
  EXPECT_FALSE(store->UpdateState(update));
  EXPECT_EQ(Read("locks.json"), R"({"not":"a list"})");

  EXPECT_FALSE(store->LogEvent(domain::Event{}));
  EXPECT_EQ(Read("events.json"), "[1,2]");
}

TEST_F(StoreTest, UpdateStateSetsMatchingLocks) {
  Put("locks.json",
      R"([{"id":"1","serial":1,"rfId":1,"state":0,"commissionState":0},{"id":"2","serial":2,"rfId":2,"state":0,"commissionState":1}])");
  auto store = Open();

  // An update with neither state is refused with a log line, even though lock 2 exists.
  domain::LockStateUpdate neither;
  neither.Id = "2";
  EXPECT_FALSE(store->UpdateState(neither));
  EXPECT_EQ(log_.Matching({"Expecting state"}).size(), 1u);

  // A commission state alone is recorded; the lock state stays as it was.
  domain::LockStateUpdate commission_only;
  commission_only.Id = "2";
  commission_only.CommissionState = domain::LockCommissionState::COMMISSIONED;
  EXPECT_TRUE(store->UpdateState(commission_only));
  auto locks = json::Unmarshal<std::vector<domain::Lock>>(Read("locks.json"));
  ASSERT_TRUE(locks);
  // The stored 0 reads as CLOSED and must survive an update that carries no lock state.
  EXPECT_EQ((*locks)[1].State, domain::LockState::CLOSED);
  EXPECT_EQ((*locks)[1].CommissionState, domain::LockCommissionState::COMMISSIONED);
  EXPECT_EQ((*locks)[0].CommissionState, domain::LockCommissionState::DISCOVERED);
  // Still the one line from the refused update, so a commission state alone raises no complaint.
  EXPECT_EQ(log_.Matching({"Expecting state"}).size(), 1u);

  domain::LockStateUpdate update;
  update.Id = "2";
  update.State = domain::LockState::OPEN;
  update.CommissionState = domain::LockCommissionState::COMMISSIONED;
  EXPECT_TRUE(store->UpdateState(update));
  locks = json::Unmarshal<std::vector<domain::Lock>>(Read("locks.json"));
  ASSERT_TRUE(locks);
  EXPECT_EQ((*locks)[0].State, domain::LockState::CLOSED);
  EXPECT_EQ((*locks)[1].State, domain::LockState::OPEN);
  EXPECT_EQ((*locks)[1].CommissionState, domain::LockCommissionState::COMMISSIONED);
  EXPECT_EQ(log_.Matching({"Found lock id 2 state now 1"}).size(), 2u);  // the match, then the listing

  update.Id = "nope";
  EXPECT_TRUE(store->UpdateState(update));  // no match is still success
}

// The key's lock-commission event through the real event handler: the store
// takes the commission state, so the event is handled (not left with the key
// to be uploaded again) and logged.
TEST_F(StoreTest, CommissionEventIsRecordedThroughTheEventHandler) {
  // The rf id and serial are those of the event below, and commission state 1 is DISCOVERED, so a
  // change to COMMISSIONED can come from the handler alone.
  Put("locks.json", R"([{"id":"1","serial":77,"rfId":4660,"state":1,"commissionState":1}])");
  Put("events.json", "[]");
  std::shared_ptr<VornFileService> store = Open();
  // The key is declared before the handler and so outlives it, which keeps the pointer passed
  // below valid.
  domain::Key key;
  key.ID = "k1";
  key.Serial = 0xABCD;
  auto handler = vorn::handler::NewVornHandler(store, &key);
  domain::Event event;
  event.Type = domain::EventLockCommissionSuccess;
  event.RF = 4660;
  event.Serial = 77;
  event.Time = 1700000000;
  auto handled = handler->HandleEvent(event);
  EXPECT_TRUE(handled) << handled.error().Message();
  auto locks = json::Unmarshal<std::vector<domain::Lock>>(Read("locks.json"));
  ASSERT_TRUE(locks);
  ASSERT_EQ(locks->size(), 1u);
  EXPECT_EQ((*locks)[0].CommissionState, domain::LockCommissionState::COMMISSIONED);
  EXPECT_EQ((*locks)[0].State, domain::LockState::OPEN);
  auto events = json::Unmarshal<std::vector<domain::Event>>(Read("events.json"));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  EXPECT_THAT(log_.Matching({"Expecting state"}), IsEmpty());
}

TEST_F(StoreTest, LoggedEventsAreAppendedUnchanged) {
  auto store = Open();
  domain::Event e;
  e.ID = 3;
  e.KeySerial = -2;
  e.Type = 2;
  // This value needs more than 32 bits, and the key serial is negative; a narrower or unsigned
  // field on the way to disk would change them.
  e.RF = 0x1122334455;
  e.Serial = 12;
  e.Time = 1700000000;
  e.Fingerprint = {1, 2, 3};
  e.BatteryLow = 3.3f;
  ASSERT_TRUE(store->LogEvent(e));
  ASSERT_TRUE(store->LogEvent(e));
  // The expected text is built from the same serializer, so the file must hold both events with no
  // added whitespace. Both keep the ID 3: events are not renumbered, and duplicates are not
  // dropped.
  const std::string one = json::Marshal(e);
  EXPECT_EQ(Read("events.json"), "[" + one + "," + one + "]");
  EXPECT_EQ(log_.Matching({"Log event 2", "file-service"}).size(), 2u);
}

TEST_F(StoreTest, NotificationWithEmptyTopIsNone) {
  auto store = Open();
  auto none = store->GetKeyNotification(1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "notification.json"));  // created empty on first load

  Put("notification.json", R"({"top":"","bottom":"b","color":"red"})");
  EXPECT_FALSE(store->GetKeyNotification(1)->has_value());
  // Member names match without regard to case, unknown members are ignored, and a missing bottom
  // reads as empty.
  Put("notification.json", R"({"TOP":"Hello","extra":1})");
  auto n = store->GetKeyNotification(1);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->Top, "Hello");
  EXPECT_EQ((*n)->Bottom, "");
  // A list in place of the object is an error, not the "no notification" answer.
  Put("notification.json", "[]");
  EXPECT_FALSE(store->GetKeyNotification(1).has_value());
}

TEST_F(StoreTest, FilesAreCreatedAndWrittenPrivately) {
  auto store = Open();
  ASSERT_TRUE(store->FindKeyBySerial(1));  // creates keys.json
  EXPECT_EQ(Mode("keys.json"), 0600u);
  // The file is given wider rights first, so 0600 after Add shows that a write sets the mode
  // itself instead of keeping the old one.
  Put("locks.json", "[]");
  ::chmod(Path("locks.json").c_str(), 0644);
  ASSERT_TRUE(store->Add(LockWith(1, 1), "k"));
  EXPECT_EQ(Mode("locks.json"), 0600u);
  // No temporary files left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// A failed event write is reported, unlike other writes: the key then keeps
// the event and offers it again.
TEST_F(StoreTest, FailedWriteIsLoggedAndLeavesTheOldFile) {
  // A file size limit makes every write of the store fail, even for root.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Lowering just the soft limit lets an unprivileged process raise it again. One byte is too
  // little even for "[]".
  tiny.rlim_cur = 1;
  auto store = Open();
  // An empty list is replaced whole, a longer one appended to in place.
  for (const std::string& events : {std::string("[]"), "[" + json::Marshal(domain::Event{}) + "]"}) {
    SCOPED_TRACE(events);
    Put("events.json", events);
    Put("locks.json", "[]");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // Results are kept in variables and checked after the limit is restored, because the limit
    // holds for the whole process, including test output sent to a file.
    const bool logged = store->LogEvent(domain::Event{});
    const bool added = store->Add(LockWith(1, 1), "k").has_value();
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(logged);
    EXPECT_TRUE(added);  // other write failures are not reported to callers
    EXPECT_EQ(Read("events.json"), events);
    EXPECT_EQ(Read("locks.json"), "[]");
  }
  // One line for each of the two passes of the loop.
  EXPECT_EQ(log_.Matching({"Failed to write store file", "events.json"}).size(), 2u);
  EXPECT_EQ(log_.Matching({"Failed to write store file", "locks.json"}).size(), 2u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // The limit gone, the next event is appended.
  EXPECT_TRUE(store->LogEvent(domain::Event{}));
  // The last pass left one event in the file, so a second one makes two.
  auto events = json::Unmarshal<std::vector<domain::Event>>(Read("events.json"));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 2u);
}

// Adding a key reads the list, picks the next id and writes the list back. Unless this is one step
// under a lock, two threads could take the same id or overwrite each other's key.
TEST_F(StoreTest, ConcurrentAddsGetUniqueIdsAndKeepTheFileValid) {
  auto store = Open();
  constexpr int kThreads = 16;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The store can
    // be captured by reference, as the threads are joined before it goes away.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        domain::Key key;
        // Serials stay distinct because i is below 100: thread 3 uses 300 to 307.
        key.Serial = static_cast<domain::KeySerialNumber>(t * 100 + i);
        EXPECT_TRUE(store->AddKey(key).has_value());
        (void)store->FindKeyBySerial(key.Serial);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto keys = json::Unmarshal<std::vector<domain::Key>>(Read("keys.json"));
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& k : *keys) ids.insert(k.ID);
  // 16 threads with 8 keys each make 128 keys; as many distinct ids, with 1 and 128 among them,
  // show that none was lost or repeated.
  EXPECT_EQ(ids.size(), keys->size());
  EXPECT_TRUE(ids.contains("1") && ids.contains(std::to_string(kThreads * kEach)));
}

TEST_F(StoreTest, NeutralAnswers) {
  // Opening creates no files; they appear on first use. The directory check at the end therefore
  // also catches an answer that starts to load a file.
  auto store = Open();
  domain::Event e;
  EXPECT_FALSE(store->CheckReplacement("1", e));
  EXPECT_FALSE(store->PossibleLatchReplacement("1", e));
  EXPECT_FALSE(store->PossibleLockReplacement("1", e));
  EXPECT_FALSE(store->UpdateLastChange("1", 1));
  EXPECT_FALSE(store->UpdateLocation(domain::Lock{}, 1));
  EXPECT_FALSE(store->UpdatePosition(domain::Lock{}, 1, 1));
  EXPECT_TRUE(store->OstrelCommission("1", 1));
  EXPECT_TRUE(*store->CertificateRenewed({}));
  EXPECT_THAT(*store->FindExpiringCertificates(), IsEmpty());
  EXPECT_THAT(*store->FindPlainLocks(0, 100), IsEmpty());
  EXPECT_THAT(*store->LogBatteryTrends({domain::BatteryTrend{}}), IsEmpty());
  EXPECT_THAT(store->GenerateMetrics(), IsEmpty());
  EXPECT_FALSE(store->RegisterDevice("u", {})->has_value());
  EXPECT_FALSE(store->UpdateKeyCA({})->has_value());
  EXPECT_FALSE(store->UpdateKeyCertificate({})->has_value());
  // No address was given to Open, so there is no HTTP listener and no port.
  EXPECT_EQ(store->HttpPort(), -1);
  // None of them touched the data directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace ostrel::service
