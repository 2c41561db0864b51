// libFuzzer target for the platform's schedule reply, all the way to the
// link: the envelope, its page and list of schedules, each schedule into
// domain transactions (PINs read as the platform's AES-GCM text and as the
// store's plain text, by serial and by fingerprint), and each transaction
// into the link message a key receives, which must encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/model.h"
#include "encryption/pin.h"
#include "fuzz_support.h"
#include "pb/vorn.pb.h"
#include "service/vorn_transaction_service.h"
#include "transformer/transformer.h"

namespace {

using namespace ostrel;

void ToLink(const std::vector<domain::Transaction>& transactions) {
  std::uint32_t sequence = 0;
  for (const auto& t : transactions) {
    for (bool ignore_gps : {false, true}) {
      pb::Transaction message = transformer::Convert(sequence++, ignore_gps, 0x00C0FFEE, t);
      std::string wire;
      fuzz::Check(message.SerializeToString(&wire));
      pb::Transaction back;
      fuzz::Check(back.ParseFromString(wire));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const encryption::AESGCMEncryptionService aes("0123456789abcdef");
  static const encryption::PlainEncryptionService plain("");
  static const domain::Bytes fingerprint{0x46, 0x50, 0x00, 0x01, 0x02};
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto schedules = service::extractSiteTransactions(body);
  if (!schedules) return 0;
  for (const auto& details : *schedules) {
    ToLink(service::Convert(details, {}, aes));
    ToLink(service::Convert(details, fingerprint, plain));
  }
  return 0;
}
