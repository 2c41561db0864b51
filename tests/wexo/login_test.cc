#include "wexo/login.h"

#include <gtest/gtest.h>

#include "support/fake_vorn.h"
#include "support/process.h"

namespace ostrel::wexo {
namespace {

using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;

std::optional<std::string> SentCookie(ILoginProvider& p) {
  RequestHeaders h;
  p.UpdateRequest(h);
  for (const auto& [k, v] : h.Entries()) {
    if (k == "Cookie" || k == "Authorization") return v;
  }
  return std::nullopt;
}

TEST(BasicAuthentication, LogsInLocallyAndForgets) {
  BasicAuthentication basic;
  EXPECT_FALSE(basic.Authenticated());
  EXPECT_EQ(SentCookie(basic), std::nullopt);
  EXPECT_TRUE(basic.Login("Aladdin", "open sesame"));
  EXPECT_TRUE(basic.Authenticated());
  EXPECT_EQ(SentCookie(basic), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  RequestHeaders h;
  basic.Unauthorized(basic.UpdateRequest(h));
  EXPECT_FALSE(basic.Authenticated());
}

TEST(LoginProvider, StaleUnauthorizedKeepsFresherLogin) {
  BasicAuthentication basic;
  basic.Login("u", "old");
  RequestHeaders h;
  std::uint64_t old_generation = basic.UpdateRequest(h);
  basic.Login("u", "new");  // another worker logged in again meanwhile
  basic.Unauthorized(old_generation);
  EXPECT_TRUE(basic.Authenticated());
  EXPECT_EQ(SentCookie(basic), "Basic dTpuZXc=");
}

TEST(VornFormAuthentication, PostsFormAndKeepsFirstCookie) {
  FakeVorn fake;
  fake.On("POST", "/vornservice/login",
          FakeReply{.status = 200, .body = "{}", .headers = {{"Set-Cookie", "JSESSIONID=first; Path=/"}, {"Set-Cookie", "other=2"}},
                    .delay = {}, .content_type = "application/json"});
  auto form = NewVornFormAuthentication(fake.URL());
  EXPECT_FALSE(form->Authenticated());
  const std::string password = "p&ss=w+rd%\xC3\xA9 ?#";
  EXPECT_TRUE(form->Login("svc@site", password));
  EXPECT_TRUE(form->Authenticated());
  EXPECT_EQ(SentCookie(*form), "JSESSIONID=first; Path=/");

  auto reqs = fake.Requests("POST", "/vornservice/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "username=svc%40site&password=p%26ss%3Dw%2Brd%25%C3%A9%20%3F%23");
  // An independent form decoder reads the password back unchanged.
  auto decoded = ostrel::testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.parse; d = urllib.parse.parse_qs(sys.argv[1], strict_parsing=True);"
       "sys.stdout.buffer.write(d['password'][0].encode())",
       reqs[0].body});
  EXPECT_EQ(decoded.out, password);
}

TEST(VornFormAuthentication, RefusedOrCookielessLoginIsNoLogin) {
  FakeVorn fake;
  auto form = NewVornFormAuthentication(fake.URL());
  fake.On("POST", "/vornservice/login", FakeReply{.status = 200, .body = "{}", .headers = {}, .delay = {}, .content_type = "application/json"});
  EXPECT_FALSE(form->Login("u", "p"));
  EXPECT_FALSE(form->Authenticated());
  // A refusal that still sets a (fresh anonymous) cookie is not a login.
  fake.On("POST", "/vornservice/login",
          FakeReply{.status = 500, .body = "{}", .headers = {{"Set-Cookie", "JSESSIONID=anon"}}, .delay = {}, .content_type = "application/json"});
  EXPECT_FALSE(form->Login("u", "p"));
  EXPECT_FALSE(form->Authenticated());

  auto unreachable = NewVornFormAuthentication("http://127.0.0.1:" + std::to_string(ostrel::testing::FreePort()));
  EXPECT_FALSE(unreachable->Login("u", "p"));
  EXPECT_FALSE(NewVornFormAuthentication("no url")->Login("u", "p"));
}

}  // namespace
}  // namespace ostrel::wexo
