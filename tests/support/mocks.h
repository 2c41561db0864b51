// GoogleMock doubles of the service interfaces and of the server key service,
// for tests of their callers (sessions, handlers, controllers, jobs).
//
// MockVornService implements IVornService and therefore all three views:
// hand the same object wherever an IKeyService, INotificationService or
// IFileService is wanted. The view mocks exist for callers that take only
// one view.
#pragma once

#include <gmock/gmock.h>

#include "cert/key_service.h"
#include "service/interfaces.h"

namespace ostrel::testing {

namespace svc = ostrel::service;
namespace dm = ostrel::domain;

// Shared between the view mock and MockVornService, so a signature is changed in one place. The
// last MOCK_METHOD has no semicolon because the line that uses the macro supplies it. A type with
// a bare comma, such as a map, would need its own parentheses here, since the preprocessor would
// otherwise split it into two arguments.
#define OSTREL_MOCK_KEY_SERVICE_METHODS                                                                         \
  MOCK_METHOD(MaybeResult<dm::Key>, AddKey, (const dm::Key& key), (override));                                  \
  MOCK_METHOD(MaybeResult<dm::Key>, FindKeyBySerial, (dm::KeySerialNumber serial), (override));                 \
  MOCK_METHOD(MaybeResult<dm::Session>, GenerateSession, (const std::string& key_id), (override));              \
  MOCK_METHOD(MaybeResult<dm::KeyConfig>, GetKeyConfig, (dm::KeySerialNumber serial), (override));              \
  MOCK_METHOD(Status, KeyLogin, (const std::string& key_id, const std::string& user_id), (override));           \
  MOCK_METHOD(Status, KeyLogout, (const std::string& key_id, const std::string& user_id), (override));          \
  MOCK_METHOD(Result<std::vector<dm::BatteryTrendResponse>>, LogBatteryTrends,                                  \
              (const std::vector<dm::BatteryTrend>& trends), (override));                                       \
  MOCK_METHOD(Status, NoGpsCoordinates, (const std::string& key_id), (override));                               \
  MOCK_METHOD(MaybeResult<dm::Device>, RegisterDevice, (const std::string& user_id, const dm::Device& device),  \
              (override));                                                                                      \
  MOCK_METHOD(Status, UpdateDownloadState, (dm::KeySerialNumber serial, const std::string& status), (override)); \
  MOCK_METHOD(Status, UpdateKey, (const dm::Key& key), (override));                                             \
  MOCK_METHOD(MaybeResult<dm::Certificate>, UpdateKeyCA, (const dm::UpdateCertificate& ca), (override));        \
  MOCK_METHOD(MaybeResult<dm::Certificate>, UpdateKeyCertificate, (const dm::UpdateCertificate& certificate),   \
              (override))

// `override` ties the signature to the interface: when the interface changes, the mock stops
// compiling instead of quietly adding an unrelated method.
#define OSTREL_MOCK_NOTIFICATION_SERVICE_METHODS \
  MOCK_METHOD(MaybeResult<dm::KeyNotification>, GetKeyNotification, (dm::KeySerialNumber serial), (override))

// Evaluate takes no arguments, so an expectation can only count or order its calls. FailedDownload
// has two neighbouring strings, id first and error second; swapping them in an expectation still
// compiles.
#define OSTREL_MOCK_FILE_SERVICE_METHODS                                                                        \
  MOCK_METHOD(Status, DownloadedFile, (const std::string& id), (override));                                     \
  MOCK_METHOD(Status, Evaluate, (), (override));                                                                \
  MOCK_METHOD(Status, FailedDownload, (const std::string& id, const std::string& error, std::int64_t retry_count), \
              (override));                                                                                      \
  MOCK_METHOD(Result<std::vector<dm::File>>, FetchFiles, (dm::KeySerialNumber serial), (override));             \
  MOCK_METHOD(Status, StartFileDownload, (const std::string& id), (override));                                  \
  MOCK_METHOD(Status, TransferCompleted, (const std::vector<std::string>& ids), (override))

// For callers that take only the key view. A pure virtual method added to the interface needs a
// line in the macro above, or this class and MockVornService both stay abstract.
class MockKeyService : public svc::IKeyService {
 public:
  OSTREL_MOCK_KEY_SERVICE_METHODS;
};

// The macro holds a single method, yet it stays a macro so that the full mock can't drift from
// this one.
class MockNotificationService : public svc::INotificationService {
 public:
  OSTREL_MOCK_NOTIFICATION_SERVICE_METHODS;
};

// Expectations set here are not seen by a MockVornService in the same test; each object keeps its
// own.
class MockFileService : public svc::IFileService {
 public:
  OSTREL_MOCK_FILE_SERVICE_METHODS;
};

// One object can stand behind all three views, so calls that a caller makes through different
// interfaces land in one place and can be ordered against each other. The three macros can be
// expanded side by side because they share no method name; a name in two of them would be a
// redefinition.
class MockVornService : public svc::IVornService {
 public:
  OSTREL_MOCK_KEY_SERVICE_METHODS;
  OSTREL_MOCK_NOTIFICATION_SERVICE_METHODS;
  OSTREL_MOCK_FILE_SERVICE_METHODS;
  MOCK_METHOD(MaybeResult<dm::Lock>, Add, (const dm::Lock& lock, const std::string& key_id), (override));
  MOCK_METHOD(Result<bool>, CertificateRenewed, (const dm::CreatedCertificate& certificate), (override));
  // The bool methods return false when a test sets no action, which is GoogleMock's default. A
  // caller that branches on the result then takes its false path, so set WillOnce or ON_CALL to
  // reach the other one.
  MOCK_METHOD(bool, CheckReplacement, (const std::string& lock_id, const dm::Event& event), (override));
  MOCK_METHOD(Status, EnrolFingerprint,
              (dm::KeySerialNumber serial, std::int64_t enrolled_on, const dm::Bytes& fingerprint), (override));
  MOCK_METHOD(MaybeResult<dm::Lock>, FindByRfOrSerial, (std::int64_t rf_id, std::int32_t serial), (override));
  MOCK_METHOD(Result<std::vector<dm::Certificate>>, FindExpiringCertificates, (), (override));
  // Offset comes before limit and both have the same type, so a swapped pair compiles. For a
  // caller that pages by 100, expect (0, 100), then (100, 100).
  MOCK_METHOD(Result<std::vector<dm::Lock>>, FindPlainLocks, (std::int32_t offset, std::int32_t limit),
              (override));
  MOCK_METHOD(svc::Metrics, GenerateMetrics, (), (override));
  MOCK_METHOD(Status, KeyArriveAtSite, (const std::string& key_id), (override));
  MOCK_METHOD(Status, KeyDepartSite, (const std::string& key_id), (override));
  MOCK_METHOD(bool, LogEvent, (const dm::Event& event), (override));
  MOCK_METHOD(bool, PossibleLatchReplacement, (const std::string& lock_id, const dm::Event& event), (override));
  MOCK_METHOD(bool, PossibleLockReplacement, (const std::string& lock_id, const dm::Event& event), (override));
  MOCK_METHOD(bool, UpdateLastChange, (const std::string& lock_id, std::int64_t time), (override));
  MOCK_METHOD(bool, UpdateLocation, (const dm::Lock& lock, std::int64_t time), (override));
  MOCK_METHOD(Status, UpdateLockPrivateKey, (const std::vector<dm::Lock>& locks), (override));
  // Longitude comes before latitude. The arguments are floats, and 52.1f is not equal to the
  // double 52.1, so use FloatEq or values that are exact in binary, such as 52.25.
  MOCK_METHOD(bool, UpdatePosition, (const dm::Lock& lock, float longitude, float latitude), (override));
  MOCK_METHOD(bool, UpdateState, (const dm::LockStateUpdate& update), (override));
  MOCK_METHOD(Status, UpdateUserPassword, (const std::string& user_id, const dm::PasswordChange& change),
              (override));
  MOCK_METHOD(bool, OstrelCommission, (const std::string& lock_id, std::int64_t time), (override));
};

#undef OSTREL_MOCK_KEY_SERVICE_METHODS
#undef OSTREL_MOCK_NOTIFICATION_SERVICE_METHODS
#undef OSTREL_MOCK_FILE_SERVICE_METHODS

// The serial is a plain std::uint32_t in the cache and fetch methods but dm::KeySerialNumber in
// NoSchedulesSent; the signatures must follow the interface in this. GenerateMetrics is separate
// from the one in MockVornService, so a test that collects both must set both.
class MockTransactionService : public svc::ITransactionService {
 public:
  MOCK_METHOD(void, ClearCache, (std::uint32_t serial), (override));
  MOCK_METHOD(Result<svc::TransactionFetch>, FetchByFingerprint, (std::uint32_t serial, const dm::Bytes& fingerprint),
              (override));
  MOCK_METHOD(Result<svc::TransactionFetch>, FetchBySerial, (std::uint32_t serial), (override));
  MOCK_METHOD(svc::Metrics, GenerateMetrics, (), (override));
  MOCK_METHOD(Status, NoSchedulesSent, (dm::KeySerialNumber serial, bool check_only), (override));
  MOCK_METHOD(Status, StorePendingPin, (const std::string& lock_id, std::int32_t pin), (override));
};

// Login returns its own result type and not a Status, so a Status action that fits the password
// change doesn't fit here.
class MockLoginService : public svc::ILoginService {
 public:
  MOCK_METHOD(Status, CompletePasswordChangeRequest,
              (const std::string& reset_token, const dm::PasswordChange& change), (override));
  MOCK_METHOD(svc::LoginResult, Login, (const std::string& user_name, const std::string& password), (override));
};

// Delete and Refresh return a Result<bool>, which has three outcomes to test: an error, false and
// true.
class MockRefreshService : public svc::IRefreshService {
 public:
  MOCK_METHOD(Result<bool>, Delete, (const std::string& user_id), (override));
  MOCK_METHOD(Result<bool>, Refresh, (const std::string& id, const std::string& token), (override));
  MOCK_METHOD(Result<std::string>, Request, (const std::string& id, std::int64_t expiry_seconds), (override));
};

// Enroll returns a MaybeResult, so a test can cover the error case apart from the case where a
// certificate comes back.
class MockCertificateService : public svc::ICertificateService {
 public:
  MOCK_METHOD(MaybeResult<dm::CreatedCertificate>, Enroll, (const dm::Certificate& certificate), (override));
};

// The server key service (cert::KeyService).
class MockServerKeyService : public cert::KeyService {
 public:
  // The `const` qualifiers on the methods below are part of the override; without them the
  // signatures wouldn't match the base class.
  MOCK_METHOD(Status, Init, (), (override));
  MOCK_METHOD(std::string, PublicCertificate, (), (const, override));
  // The span only views the caller's buffer. An action that keeps the data for a later check must
  // copy the bytes during the call; the same holds for the string_view of Validate.
  MOCK_METHOD(Result<cert::Bytes>, SignRSA256, (std::span<const std::uint8_t> data), (const, override));
  MOCK_METHOD(Result<cert::X509Certificate>, Validate, (std::string_view certificate), (const, override));
};

}  // namespace ostrel::testing
