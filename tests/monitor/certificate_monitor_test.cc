#include "monitor/certificate_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "support/mocks.h"

namespace ostrel::monitor {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;
using ostrel::testing::MockCertificateService;
using ostrel::testing::MockVornService;

class LogLines {
 public:
  LogLines() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { logging::SetSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

domain::Certificate Expiring(const std::string& dn, domain::KeySerialNumber serial) {
  domain::Certificate c;
  c.Id = "1";
  c.DistinguishName = dn;
  c.Key = domain::KeyMinimal{.Serial = serial, .BoxNo = "B" + std::to_string(serial), .KeyId = "key-" + dn};
  return c;
}

struct Fixture {
  std::shared_ptr<MockVornService> vorn = std::make_shared<NiceMock<MockVornService>>();
  std::shared_ptr<MockCertificateService> pki = std::make_shared<MockCertificateService>();
  std::shared_ptr<CertificateMonitor> monitor = NewCertificateMonitor(vorn, pki);
};

TEST(CertificateMonitor, FailedListIsLoggedAndNothingIsEnrolled) {
  Fixture f;
  LogLines log;
  EXPECT_CALL(*f.vorn, FindExpiringCertificates())
      .WillOnce(Return(Result<std::vector<domain::Certificate>>(std::unexpected(Error::New("failed to get expiring certificates")))));
  EXPECT_CALL(*f.pki, Enroll(_)).Times(0);
  f.monitor->Check();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              HasSubstr("\"message\":\"Failed to retrieve expiring certificates from Vorn. [failed to get expiring certificates]\""));
  EXPECT_THAT(log.Lines()[0], Not(HasSubstr("\"module\"")));
}

TEST(CertificateMonitor, RenewsEachCertificateAndGoesOnAfterAFailure) {
  Fixture f;
  LogLines log;
  std::vector<domain::Certificate> list{Expiring("CN=a", 1), Expiring("CN=b", 2), Expiring("CN=c", 3)};
  EXPECT_CALL(*f.vorn, FindExpiringCertificates()).WillOnce(Return(Result<std::vector<domain::Certificate>>(list)));
  domain::CreatedCertificate created{.Certificate = "Y2VydA==", .Key = "a2V5", .KeyId = "key-CN=c", .CertificateSerial = ""};
  {
    ::testing::InSequence order;
    EXPECT_CALL(*f.pki, Enroll(Field(&domain::Certificate::DistinguishName, "CN=a")))
        .WillOnce(Return(MaybeResult<domain::CreatedCertificate>(std::unexpected(Error::New("fail perform renewal: refused")))));
    EXPECT_CALL(*f.pki, Enroll(Field(&domain::Certificate::DistinguishName, "CN=b")))
        .WillOnce(Return(MaybeResult<domain::CreatedCertificate>(std::nullopt)));
    EXPECT_CALL(*f.pki, Enroll(Field(&domain::Certificate::DistinguishName, "CN=c")))
        .WillOnce(Return(MaybeResult<domain::CreatedCertificate>(created)));
  }
  // Only the successful enrolment is reported; a failed report is not retried.
  EXPECT_CALL(*f.vorn, CertificateRenewed(Field(&domain::CreatedCertificate::KeyId, "key-CN=c")))
      .WillOnce(Return(Result<bool>(std::unexpected(Error::New("unknown error when updating key")))));

  ::testing::internal::CaptureStdout();
  f.monitor->Check();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Name CN=aName CN=bName CN=c");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Failed to renew expiring certificates from PKI. [fail perform renewal: refused]"));
  EXPECT_THAT(lines[1], HasSubstr("Failed to renew expiring certificates from PKI."));
}

TEST(CertificateMonitor, EmptyListPrintsNothingAndCallsNoPki) {
  Fixture f;
  EXPECT_CALL(*f.vorn, FindExpiringCertificates()).WillOnce(Return(Result<std::vector<domain::Certificate>>()));
  EXPECT_CALL(*f.pki, Enroll(_)).Times(0);
  ::testing::internal::CaptureStdout();
  f.monitor->Check();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(CertificateMonitor, AFiringWhileOneStillRenewsDoesNothing) {
  Fixture f;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  EXPECT_CALL(*f.vorn, FindExpiringCertificates())
      .WillOnce(Return(Result<std::vector<domain::Certificate>>({Expiring("CN=slow", 9)})))
      .WillOnce(Return(Result<std::vector<domain::Certificate>>()));
  EXPECT_CALL(*f.pki, Enroll(_)).WillOnce(Invoke([&](const domain::Certificate&) {
    entered.set_value();
    released.wait();
    return MaybeResult<domain::CreatedCertificate>(std::unexpected(Error::New("late")));
  }));
  LogLines log;  // keeps the failure line off the test output
  std::thread first([&] { f.monitor->Check(); });
  entered.get_future().wait();
  f.monitor->Check();  // overlaps: returns without asking the platform
  release.set_value();
  first.join();
  f.monitor->Check();  // the next firing runs again (second list call)
}

}  // namespace
}  // namespace ostrel::monitor
