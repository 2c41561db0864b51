/*
 * Pins down the contracts that the service interfaces share: how errors are told apart and how
 * results travel through the views. An error is recognised by identity or by type, never by its
 * text, and both survive wrapping. The view tests set expectations on a mock, call it through the
 * interface references that callers would hold, and check that values, absences and errors arrive
 * unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/errors.h"
#include "service/interfaces.h"
#include "support/mocks.h"

namespace ostrel::service {
namespace {

using ::testing::Return;

TEST(ServiceErrors, IdentityThroughWrapping) {
  // Each Wrap puts its text and ": " in front of the inner message, and Is looks through both
  // layers to the sentinel at the bottom.
  const Error twice = Error::Wrap("failed get key config", Error::Wrap("vorn get", ErrEntityNotFound));
  EXPECT_EQ(twice.Message(), "failed get key config: vorn get: not found");
  EXPECT_TRUE(twice.Is(ErrEntityNotFound));
  EXPECT_FALSE(twice.Is(ErrorLoginUnauthorized));

  // New gives an error of its own identity, so equal text does not make it ErrEntityNotFound, and
  // wrapping it does not change that.
  const Error lookalike = Error::New("not found");
  EXPECT_EQ(lookalike.Message(), ErrEntityNotFound.Message());
  EXPECT_FALSE(lookalike.Is(ErrEntityNotFound));
  EXPECT_FALSE(Error::Wrap("x", lookalike).Is(ErrEntityNotFound));
}

TEST(ServiceErrors, NamedTexts) {
  EXPECT_EQ(ErrEntityNotFound.Message(), "not found");
  EXPECT_EQ(ErrorLoginUnauthorized.Message(), "unauthorized access");
  EXPECT_EQ(ErrorAlreadyLoggedIn.Message(), "already logged in");
  EXPECT_EQ(ErrorAccountDisabled.Message(), "account disabled");
  EXPECT_EQ(ErrorPasswordChange.Message(), "password change required");
}

TEST(ServiceErrors, TypedErrorsCarryTheirFields) {
  const Error vorn = NewVornError("SFC_NO_ACCESS", "Key not scheduled");
  EXPECT_EQ(vorn.Message(), "Key not scheduled");
  ASSERT_NE(vorn.As<VornError>(), nullptr);
  EXPECT_EQ(vorn.As<VornError>()->Code, "SFC_NO_ACCESS");
  // The two vorn error types are distinct: As returns null for the one that is not held, so
  // callers must test the pointer before using it.
  EXPECT_EQ(vorn.As<WrappedVornError>(), nullptr);

  const Error wrapped = Error::Wrap("failed update password", NewWrappedVornError("PWD_WEAK", "Too short"));
  EXPECT_EQ(wrapped.Message(), "failed update password: Too short");
  ASSERT_NE(wrapped.As<WrappedVornError>(), nullptr);
  EXPECT_EQ(wrapped.As<WrappedVornError>()->Sfc, "PWD_WEAK");
  // The typed error keeps its own text. The "failed update password: " prefix belongs to the
  // wrapping error alone.
  EXPECT_EQ(wrapped.As<WrappedVornError>()->Message(), "Too short");

  // The text is the same for no entries and for two, so the details have to be read from Messages.
  for (auto list : {std::vector<domain::ErrorMessage>{}, std::vector<domain::ErrorMessage>{{"A", "a", {}}, {"B", "b", {}}}}) {
    const Error multi = NewMultipleErrors(list);
    EXPECT_EQ(multi.Message(), "multiple errors");
    ASSERT_NE(multi.As<MultipleErrors>(), nullptr);
    EXPECT_EQ(multi.As<MultipleErrors>()->Messages.size(), list.size());
  }
}

// The views are taken of one object, and the mocks stand in for it.
TEST(ServiceViews, OneObjectThroughAllViews) {
  testing::MockVornService vorn;
  // The three references name the same mock, so expectations set on vorn are met by calls made
  // through any of them.
  IKeyService& keys = vorn;
  INotificationService& notes = vorn;
  IFileService& files = vorn;
  EXPECT_EQ(static_cast<IVornService*>(&vorn), &static_cast<IVornService&>(vorn));

  // MaybeResult has three outcomes: an error, success without a value, and success with a value.
  // The first three expectations cover one each, with nullopt standing for "no such key" without
  // being an error.
  EXPECT_CALL(vorn, FindKeyBySerial(7u)).WillOnce(Return(MaybeResult<domain::Key>(std::nullopt)));
  EXPECT_CALL(vorn, GetKeyNotification(7u)).WillOnce(Return(MaybeResult<domain::KeyNotification>(domain::KeyNotification{"t", "", ""})));
  EXPECT_CALL(vorn, GetKeyConfig(7u)).WillOnce(Return(std::unexpected(ErrEntityNotFound)));
  EXPECT_CALL(vorn, TransferCompleted(std::vector<std::string>{"1"})).WillOnce(Return(Status{}));

  auto key = keys.FindKeyBySerial(7);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->has_value());  // none without an error
  auto note = notes.GetKeyNotification(7);
  // Both layers are tested, the result first and then the optional, because the next line
  // dereferences both.
  ASSERT_TRUE(note && note->has_value());
  EXPECT_EQ((*note)->Top, "t");
  auto config = keys.GetKeyConfig(7);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(ErrEntityNotFound));
  EXPECT_TRUE(files.TransferCompleted({"1"}));

  // Unset calls fall back to GoogleMock's defaults: none, false, success.
  EXPECT_FALSE(vorn.LogEvent(domain::Event{}));
  auto lock = vorn.FindByRfOrSerial(1, 2);
  EXPECT_TRUE(lock && !lock->has_value());
}

TEST(ServiceViews, OtherInterfacesMock) {
  testing::MockTransactionService tx;
  testing::MockLoginService login;
  testing::MockRefreshService refresh;
  testing::MockCertificateService certs;
  // A fetch can succeed with an empty list and still carry a notification, so an empty list alone
  // does not tell the whole outcome.
  EXPECT_CALL(tx, FetchBySerial(5u)).WillOnce(Return(TransactionFetch{TransactionList{}, domain::ExceptionNotification("No")}));
  // Login reports failure in the Err field of a plain LoginResult, so the caller has to look there
  // instead of testing the result itself.
  EXPECT_CALL(login, Login("u", "p")).WillOnce(Return(LoginResult{{}, ErrorPasswordChange}));
  EXPECT_CALL(refresh, Request("id", 60)).WillOnce(Return(std::string("tok")));
  EXPECT_CALL(certs, Enroll(::testing::_)).WillOnce(Return(std::unexpected(Error::New("pki down"))));

  // The casts send the calls through the interfaces, which shows that the mocked methods really
  // override the virtual ones.
  auto fetch = static_cast<ITransactionService&>(tx).FetchBySerial(5);
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(fetch->List().empty());
  EXPECT_EQ(fetch->Notification->Top, "No");
  auto res = static_cast<ILoginService&>(login).Login("u", "p");
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrorPasswordChange));
  EXPECT_EQ(*static_cast<IRefreshService&>(refresh).Request("id", 60), "tok");
  EXPECT_FALSE(static_cast<ICertificateService&>(certs).Enroll(domain::Certificate{}));
}

}  // namespace
}  // namespace ostrel::service
