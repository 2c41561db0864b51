// libFuzzer target for a key's certificate proof: the PEM reader (every
// block of the input, each of which must survive writing and reading back),
// and the input as a key's certificate validated against a test CA, with
// the identity, names and times of any that passes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/key_service.h"
#include "cert/pem.h"
#include "fuzz_support.h"
#include "session/token.h"

namespace {

using namespace ostrel;

std::optional<cert::CertificatePool> pool;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  auto made = cert::SetupCertificatePool(OSTREL_FUZZ_DIR "/key_ca.pem");
  fuzz::Check(made.has_value());
  pool = std::move(*made);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (auto block = cert::PemDecode(rest, &rest)) {
    std::string again = cert::PemEncode(*block);
    auto back = cert::PemDecode(again);
    fuzz::Check(back && back->Type == block->Type && back->Headers == block->Headers && back->Bytes == block->Bytes);
  }
  auto certificate = cert::Validate(*pool, text);
  if (!certificate) return 0;
  (void)session::IdentityOf(*certificate);
  (void)certificate->Subject();
  (void)certificate->SubjectCommonName();
  (void)certificate->NotBefore();
  (void)certificate->NotAfter();
  const std::vector<std::uint8_t> params(65, 0x04), signature(256, 0x5A);
  (void)certificate->VerifyRSA256(params, signature);
  return 0;
}
