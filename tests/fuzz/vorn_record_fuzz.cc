// libFuzzer target for every other platform reply: the two envelopes, and
// their "result" (or a page's "list") decoded as each record the daemon
// reads, converted to the domain model where the daemon does so, and written
// back as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "utils/json.h"
#include "vorn/convert.h"
#include "vorn/records.h"

namespace {

using namespace ostrel;

// Decodes the raw JSON as a T, passes the value to the callback, then marshals that same value. A
// failed decode returns quietly, so one input can be tried against many record types.
template <class T, class Use>
void As(const utils::json::Raw& raw, Use use) {
  auto value = vorn::DecodeRaw<T>(raw);
  if (!value) return;
  use(*value);
  (void)utils::json::Marshal(*value);
}

// For records with no conversion to run: the empty callback leaves just the decode and the
// marshal. T has to be named by the caller, as no argument carries it.
template <class T>
void As(const utils::json::Raw& raw) {
  As<T>(raw, [](const T&) {});
}

// Tries the same JSON as one record type after another; a type that does not decode does not stop
// the next.
void Records(const utils::json::Raw& raw) {
  As<vorn::Key>(raw, [](const vorn::Key& k) {
    (void)vorn::toDomainKey(k);
    // A key may come without a session, so it is dereferenced only when set.
    if (k.Session) (void)vorn::toDomainSession(*k.Session);
  });
  As<vorn::Lock>(raw, [](const vorn::Lock& l) {
    (void)vorn::toDomainLock(l);
    (void)l.FlaggedForReplacement();
  });
  As<vorn::KeyCertificate>(raw, [](const vorn::KeyCertificate& c) { (void)vorn::toDomainCertificate(c); });
  As<vorn::KeyConfig>(raw, [](const vorn::KeyConfig& c) { (void)vorn::toDomainKeyConfig(c); });
  As<vorn::Notification>(raw, [](const vorn::Notification& n) { (void)vorn::toDomainNotification(n); });
  As<vorn::SmartPhoneDevice>(raw, [](const vorn::SmartPhoneDevice& d) { (void)vorn::fromVornDevice(d); });
  As<vorn::BatteryTrend>(raw, [](const vorn::BatteryTrend& t) { (void)vorn::DomainFromTrend(t); });
  As<std::vector<vorn::BatteryTrend>>(raw);
  As<std::vector<vorn::OtaUpdate>>(raw, [](const std::vector<vorn::OtaUpdate>& u) { (void)vorn::toDomainOtaUpdate(u); });
  As<vorn::Event>(raw);
  As<vorn::KeySession>(raw);
  As<vorn::VornLoginResponse>(raw);
  As<vorn::CreatedCertificate>(raw);
  As<vorn::OstrelCommissionPending>(raw);
  As<std::vector<vorn::FingerprintEnrolment>>(raw);
  // The page's list is raw JSON itself and needs a second decode, tried first as locks and then as
  // certificates.
  As<vorn::Pagination>(raw, [](const vorn::Pagination& page) {
    As<std::vector<vorn::Lock>>(page.List, [](const std::vector<vorn::Lock>& locks) {
      for (const auto& l : locks) (void)vorn::toDomainLock(l);
    });
    As<std::vector<vorn::KeyCertificate>>(page.List, [](const std::vector<vorn::KeyCertificate>& list) {
      for (const auto& c : list) (void)vorn::toDomainCertificate(c);
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The result and the service errors are tested separately, so one body can exercise both, either
  // or neither.
  if (auto envelope = vorn::ReadVornServiceResult(body)) {
    if (envelope->Result) Records(*envelope->Result);
    if (envelope->ServiceResult) As<std::vector<vorn::VornError>>(*envelope->ServiceResult);
  }
  // The same body is read again as the second envelope, whether or not the first one parsed.
  if (auto envelope = vorn::ReadVornResult(body); envelope && envelope->Result) As<vorn::Key>(*envelope->Result);
  return 0;
}
