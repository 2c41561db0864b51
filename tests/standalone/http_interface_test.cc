/*
 * Drives the store's HTTP routes over loopback and compares status codes and exact bodies with
 * what ends up in the data files, in the captured log and in direct calls on the store. Most tests
 * get a running store and a client from the fixture; those about listening open their own stores
 * because the address is what they vary. Steps within a test build on each other: a stored mask,
 * notification or damaged file stays in place for the requests that follow. Requests the client
 * library would not send, such as odd methods or unfinished heads, go out as raw text.
 */
#include "standalone/http_interface.h"

#include <csignal>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/raw_client.h"

namespace ostrel::service {
namespace {

class HttpTest : public StoreTest {
 protected:
  // The store answers an oversized body at once and closes; a client still
  // writing that body then gets EPIPE, which must not end the test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // Port 0 lets the system pick a free port; HttpPort then tells which one, so the client can
    // only be made after the store is open.
    store_ = Open("127.0.0.1:0");
    ASSERT_TRUE(store_);
    ASSERT_GT(store_->HttpPort(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", store_->HttpPort());
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // Methods other than the four named go out as PATCH, so a new method needs its own branch here
  // or the raw client. The body is ignored for GET.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result r = method == "GET"    ? client_->Get(path)
                        : method == "POST" ? client_->Post(path, body, "application/json")
                        : method == "PUT"  ? client_->Put(path, body, "application/json")
                        : method == "DELETE" ? client_->Delete(path, body, "application/json")
                                             : client_->Patch(path, body, "application/json");
    // Without an HTTP answer the status is -1, which no expectation matches, and the failed
    // comparison of bodies prints the library's error.
    if (!r) return {-1, httplib::to_string(r.error())};
    return {r->status, r->body};
  }

  // Members are destroyed in reverse order, so the client goes before the store it talks to.
  std::unique_ptr<VornFileService> store_;
  std::unique_ptr<httplib::Client> client_;
};

// The text is a signed 32-bit number in bare hex whose bits become the mask: -1 gives FFFFFFFF and
// -80000000 gives 80000000, while a plain 80000000 is one above the signed maximum and is refused.
// Leading zeros do not count towards the range, so thirteen digits can still mean 6.
TEST(TransferMaskText, ReadsSignedHexWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> mask;
  } cases[] = {
      {"ff", 255},
      {"FF", 255},
      {"+7", 7},
      {"-1", 0xFFFFFFFF},
      {"7fffffff", 0x7FFFFFFF},
      {"-80000000", 0x80000000},
      {"0000000000006", 6},
      {"80000000", std::nullopt},
      {"1ffffffff", std::nullopt},
      {"0x1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1_0", std::nullopt},
      {"fffffffffffffffffffffffffffff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTransferMask(c.text);
    EXPECT_EQ(got.has_value(), c.mask.has_value()) << c.text;
    // Values are compared only when both exist; a mismatch in presence was already reported above,
    // and reading an empty result here would be undefined.
    if (got && c.mask) {
      EXPECT_EQ(*got, *c.mask) << c.text;
    }
  }
}

// The rows run in order against one store, and each answer shows the mask the earlier rows left
// behind. Reordering them changes the expected bodies.
TEST_F(HttpTest, TransferMaskRoute) {
  struct Case {
    std::string method;
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "", 200, "{\"mode\":0}\n"},
      {"POST", "?mode=ff", 200, "{\"mode\":255}\n"},
      {"POST", "?mode=0x1", 406,
       "{\"code\":\"FAIL_PARSE_TRANSFER_MASK\",\"message\":\"Failed parse transfer mask\"}\n"},
      {"PUT", "?mode=1ffffffff", 406,
       "{\"code\":\"FAIL_PARSE_TRANSFER_MASK\",\"message\":\"Failed parse transfer mask\"}\n"},
      {"GET", "", 200, "{\"mode\":255}\n"},  // unchanged by the refusals
      {"PUT", "?mode=-1", 200, "{\"mode\":4294967295}\n"},
      {"POST", "?mode=", 200, "{\"mode\":4294967295}\n"},  // empty: just answers
      {"GET", "?mode=4", 200, "{\"mode\":4294967295}\n"},  // only POST and PUT set it
      {"DELETE", "?mode=4", 200, "{\"mode\":4294967295}\n"},
      {"POST", "?mode=6", 200, "{\"mode\":6}\n"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, "/file/transfer/mode" + c.query);
    EXPECT_EQ(r.status, c.status) << c.method << c.query;
    EXPECT_EQ(r.body, c.body) << c.method << c.query;
  }
  // Both refusals answer the client alike; only the log tells them apart. 0x1 is not bare hex,
  // while 1ffffffff is well formed but too large.
  EXPECT_EQ(log_.Matching({"Failed parse transfer mask. invalid syntax"}).size(), 1u);
  EXPECT_EQ(log_.Matching({"Failed parse transfer mask. value out of range"}).size(), 1u);

  // Keys now get what the mask selects.
  Put("client.crt", "C");
  Put("ca.crt", "A");
  // The last row left the mask at 6, which has two bits set, and two files come back. Changing
  // that row changes this result.
  auto files = store_->FetchFiles(1);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Id, "id-cert");
  EXPECT_EQ((*files)[1].Id, "id-ca");
}

TEST_F(HttpTest, RecordRoutes) {
  // A fresh directory: every list file is created and answered as null.
  for (const char* path : {"/locks", "/events", "/keys", "/fingerprints"}) {
    auto r = Send("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "null\n") << path;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "locks.json"));
  // The null in the answer stands for an empty file; reading creates the file but writes no text
  // into it.
  EXPECT_EQ(Read("locks.json"), "");

  Put("locks.json", "[]");
  EXPECT_EQ(Send("POST", "/locks").body, "[]\n");
  // The answer is built from the parsed records, not copied from the file: ID is matched despite
  // its case, the unknown field is dropped and the absent commissionState appears as null.
  Put("locks.json", R"([{"ID":"1","Serial":4,"rfId":9,"state":1,"unknown":true}])");
  EXPECT_EQ(Send("DELETE", "/locks").body, "[{\"id\":\"1\",\"serial\":4,\"rfId\":9,\"state\":1,\"commissionState\":null}]\n");

  Put("events.json", "{");
  auto r = Send("GET", "/events");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":\"FAIL_LOAD_EVENTS\",\"message\":\"Failed load events\"}\n");
  // A file that does not parse is left as it was, so its content can still be mended by hand.
  EXPECT_EQ(Read("events.json"), "{");
  EXPECT_EQ(log_.Matching({"Failed to load events", "events.json"}).size(), 1u);

  Put("keys.json", "[{]");
  r = Send("GET", "/keys");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":\"FAIL_LOAD_KEYS\",\"message\":\"Failed load keys\"}\n");
  // This is valid JSON, but a number is not a fingerprint record, so the list fails as a whole.
  Put("fingerprints.json", "[3]");
  EXPECT_EQ(Send("GET", "/fingerprints").body,
            "{\"code\":\"FAIL_LOAD_FINGERPRINTS\",\"message\":\"Failed load fingerprints\"}\n");
  Put("locks.json", "nope");
  EXPECT_EQ(Send("GET", "/locks").body, "{\"code\":\"FAIL_LOAD_LOCKS\",\"message\":\"Failed load locks\"}\n");

  // Paths match exactly: a trailing slash, a shortened path or another case finds no route.
  for (const char* path : {"/", "/locks/", "/lock", "/file/transfer", "/Locks"}) {
    auto nf = Send("GET", path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.body, "404 page not found\n") << path;
  }
}

TEST_F(HttpTest, NotificationRoute) {
  auto r = Send("GET", "/notification");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");

  r = Send("POST", "/notification", R"({"top":"Service due"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"top\":\"Service due\",\"bottom\":\"\",\"color\":\"\"}\n");
  // The outer check is for a failed call, the inner one for there being no notification.
  auto n = store_->GetKeyNotification(7);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->Top, "Service due");
  EXPECT_EQ(Send("GET", "/notification").body, "{\"top\":\"Service due\",\"bottom\":\"\",\"color\":\"\"}\n");
  EXPECT_EQ(Mode("notification.json"), 0600u);

  r = Send("PUT", "/notification", R"({"top":"","bottom":"b","other":[1]})");
  EXPECT_EQ(r.status, 202);
  // An empty top means there is nothing to show a key, even though bottom is set and the text is
  // stored.
  EXPECT_FALSE(store_->GetKeyNotification(7)->has_value());

  for (const char* bad : {"", "{", "[1]", "\"text\"", R"({"top":5})"}) {
    r = Send("POST", "/notification", bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"FAIL_INVALID_NOTIFICATION\",\"message\":\"Invalid notification\"}\n") << bad;
  }
  EXPECT_EQ(log_.Matching({"Invalid notification. "}).size(), 5u);
  // The five refused bodies left the last accepted notification in place, without its unknown
  // field.
  EXPECT_EQ(Read("notification.json"), R"({"top":"","bottom":"b","color":""})");

  // The route reads the file for each GET, so damage done after a successful POST shows at once.
  Put("notification.json", "{x");
  r = Send("GET", "/notification");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":\"FAIL_LOAD_NOTIFICATION\",\"message\":\"Failed load notification\"}\n");
}

TEST_F(HttpTest, RequestBodiesAreCapped) {
  // The padding alone fills the cap; the JSON around it takes the body 10 bytes over.
  const std::string big = R"({"top":")" + std::string(kMaxRequestBody, 'a') + R"("})";
  auto r = Send("POST", "/notification", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(Read("notification.json"), "");

  // Chunked bodies carry no length up front; the cap holds all the same.
  std::size_t sent = 0;
  auto chunked = client_->Post(
      "/notification",
      [&](std::size_t, httplib::DataSink& sink) {
        std::string part(4096, 'b');
        // The end comes at just over four times the cap, so the test also finishes against a
        // server that reads everything.
        if (sent > 4 * kMaxRequestBody) {
          sink.done();
          return true;
        }
        sent += part.size();
        return sink.write(part.data(), part.size());
      },
      "application/json");
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);  // or the server closed on us mid-body
  }
  EXPECT_EQ(Read("notification.json"), "");

  // Multipart bodies do not crash the server; they are not a notification.
  httplib::Client fresh("127.0.0.1", store_->HttpPort());
  httplib::MultipartFormDataItems items = {{"top", "x", "", ""}};
  auto mp = fresh.Post("/notification", items);
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->status, 500);

  // Still serving.
  httplib::Client after("127.0.0.1", store_->HttpPort());
  auto ok = after.Post("/notification", R"({"top":"t"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 202);
}

// Record routes answer any method, and no method's body may exceed the cap.
TEST_F(HttpTest, EveryMethodReachesTheRoutesUnderTheSameCaps) {
  // Requests that expect a normal answer ask for the connection to be closed, so that reading to
  // the end does not wait on a connection kept alive.
  auto ask = [&](const std::string& request) {
    ostrel::testing::RawClient c(store_->HttpPort());
    EXPECT_TRUE(c.Send(request));
    return c.ReadAll();
  };
  for (std::string method : {"TRACE", "PURGE"}) {
    for (const char* path : {"/events", "/keys"}) {
      std::string answer = ask(method + " " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << method << " " << path << ": " << answer;
      // The body directly follows the blank line, so the answer is not sent in chunks.
      EXPECT_TRUE(answer.ends_with("\r\n\r\nnull\n")) << answer;
    }
  }
  EXPECT_TRUE(ask("TRACE /file/transfer/mode HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").ends_with("{\"mode\":0}\n"));
  for (std::string method : {"GET", "OPTIONS"}) {
    // Only the head goes out; the refusal does not wait for 400 MB.
    std::string answer = ask(method + " /events HTTP/1.1\r\nHost: h\r\nContent-Length: 400000000\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_TRUE(answer.ends_with("{\"code\":\"FAIL_REQUEST_TOO_LARGE\",\"message\":\"Request body too large\"}\n"))
        << answer;
  }
  // The head has no closing blank line: the 431 must come from its total size while it is still
  // unfinished. A single header line of 20000 bytes, further down, is within bounds.
  std::string head = "GET /events HTTP/1.1\r\n";
  while (head.size() < 2 * 1024 * 1024) head += "X-Fill: " + std::string(8000, 'f') + "\r\n";
  {
    // The result of sending is ignored because the server may close before it has taken the whole
    // head.
    ostrel::testing::RawClient c(store_->HttpPort());
    (void)c.Send(head);
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431 "));
  }
  std::string long_line = ask("GET /events HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(20000, 'l') +
                              "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(long_line.starts_with("HTTP/1.1 200 OK\r\n")) << long_line.substr(0, 100);
}

TEST_F(StoreTest, AnEmptyHostListensOnBothFamilies) {
  auto store = Open(":" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(store);
  ostrel::testing::RawClient v4(store->HttpPort());
  ASSERT_TRUE(v4.Send("GET /keys HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(v4.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
  ostrel::testing::RawClient v6(store->HttpPort(), AF_INET6);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send("GET /keys HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(v6.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpTest, ConcurrentRequestsAndSessionsShareTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      httplib::Client c("127.0.0.1", store_->HttpPort());
      for (int i = 0; i < 10; ++i) {
        domain::Key key;
        // Serials never collide, as each thread has a hundred to itself and uses ten: thread 3
        // adds 300 to 309.
        key.Serial = static_cast<domain::KeySerialNumber>(t * 100 + i);
        EXPECT_TRUE(store_->AddKey(key).has_value());
        auto r = c.Get("/keys");
        // A failed assertion here leaves only this thread's function; the other threads go on and
        // are still joined.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(utils::json::Parse(r->body).has_value());  // never a half-written file
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = Send("GET", "/keys");
  auto keys = utils::json::Parse(r.body);
  ASSERT_TRUE(keys);
  // Eight threads times ten keys: a smaller count would mean that one AddKey overwrote another's
  // change.
  EXPECT_EQ(keys->size(), 80u);
}

TEST_F(StoreTest, ListenFailuresAreReported) {
  auto first = Open("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string(first->HttpPort());
  // In order: a port already in use, no port at all, a service name instead of a number, and a
  // number above 65535. The error quotes the address as it was given.
  for (const std::string& address : {taken, std::string("127.0.0.1"), std::string("127.0.0.1:http"),
                                     std::string("127.0.0.1:70000")}) {
    auto second = NewVornFileService(dir_.path().string(), address, false, 0, kSecret);
    ASSERT_FALSE(second.has_value()) << address;
    EXPECT_THAT(second.error().Message(), ::testing::StartsWith("Error starting server: listen tcp " + address));
  }
  EXPECT_EQ(log_.Matching({"Creating web service for Vorn file service on 127.0.0.1:0"}).size(), 1u);
  // The line is logged before listening is tried, so the failed attempt on the taken port has one
  // too.
  EXPECT_EQ(log_.Matching({"Creating web service for Vorn file service on " + taken}).size(), 1u);
  first.reset();
  // Exactly one such line, from the store just closed: the failed attempts did not log an exit.
  EXPECT_EQ(log_.Matching({"Server exiting"}).size(), 1u);
}

}  // namespace
}  // namespace ostrel::service
