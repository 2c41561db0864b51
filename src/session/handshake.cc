// Hello, parameter exchange and certificate check: the plain opening of a
// key session and the proof of the key's identity.
#include <openssl/crypto.h>

#include "common/logging.h"
#include "pb/codec.h"
#include "session/session_impl.h"
#include "utils/time.h"
#include "wexo/dump.h"

namespace ostrel::session {
namespace {

constexpr std::uint32_t kServerHelloEcc = 11;

// The span borrows the string's memory and copies nothing, so the string must outlive it and stay
// unmodified. The message fields passed here live until their handler returns.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signature covers exactly the raw bytes of ecdh_parameters. It ties the sender's curve half
// to the private key behind the certificate, so a copied certificate alone does not pass.
Status VerifyParameters(const cert::X509Certificate& certificate, const pb::ParameterExchange& msg) {
  return certificate.VerifyRSA256(Bytes(msg.ecdh_parameters()), Bytes(msg.rsa_signature()));
}

}  // namespace

Result<Reply> session::handleHello(std::span<const std::uint8_t> payload) {
  pb::HelloPacket hello;
  // A hello that does not decode is answered with whatever did decode.
  (void)pb::Unmarshal(payload, hello);
  // This appends to the list the key sent, and the hello itself becomes the reply: a hello listing
  // 3 goes back listing 3 and 11, its other decoded fields unchanged.
  hello.add_ecc(kServerHelloEcc);
  return proto::CreateOstrelMessage(pb::SERVER_HELLO_ACK, hello);
}

// Identity comes from a token or, failing that, from a certificate; both paths then share the
// curve step. Members are assigned only at the end, so a failed exchange leaves the earlier
// session key, certificate and identity in force.
Result<Reply> session::handleParameters(std::span<const std::uint8_t> payload, std::string_view secret,
                                        std::chrono::nanoseconds lifetime) {
  pb::ParameterExchange msg;
  if (auto s = pb::Unmarshal(payload, msg); !s) return Fail("failed unmarshal pb.ParameterExchange", s.error());

  std::optional<KeyIdentity> tokenIdentity;
  if (!msg.token().empty()) {
    logging::Debug().Msg("Received a session cache token");
    // With tokens switched off, one issued before proves nothing either:
    // every session proves itself by certificate.
    if (TokensEnabled(lifetime)) {
      // A token that fails validation is no error here: the result stays empty and the certificate
      // in the same message, if there is one, is tried next.
      tokenIdentity = validateToken(secret, msg.token());
    } else {
      logging::Debug().Msg("Session cache tokens are switched off; the token is not used");
    }
  }
  const bool tokenValid = tokenIdentity.has_value();

  std::optional<cert::X509Certificate> certificate;
  KeyIdentity proven;
  if (tokenValid) {
    logging::Debug().Msg("Using cached session token");
    proven = *tokenIdentity;
  } else if (!msg.public_cert().empty()) {
    logging::Debug().Msg("Using certificate");
    auto validated = keyService->Validate(msg.public_cert());
    if (!validated) return Fail("failed validate public certificate", validated.error());
    if (logging::Enabled(logging::Level::kDebug)) {
      logging::Debug().Msgf("Received certificate from {}\n", validated->Subject());
    }
    wexo::DebugPrint("Curve parameters received", Bytes(msg.ecdh_parameters()));
    // Validate accepts the certificate, but only this check shows that the sender holds its
    // private key. It must therefore come before the identity is taken from the certificate.
    if (auto v = VerifyParameters(*validated, msg); !v) return Fail("invalid signature", v.error());
    auto id = IdentityOf(*validated);
    if (!id) return Fail(id.error());
    proven = std::move(*id);
    certificate = std::move(*validated);
  } else {
    logging::Warn().Msg("Token not valid and certificate not present");
    // This counts as a normal reply, not a failure, and leaves the session's state untouched.
    return invalidTokenParameters();
  }

  // A session speaks for one key: a repeated exchange may renew the session
  // key, never switch to another identity.
  if (identity && *identity != proven) return Fail("key identity differs from the one proven in this session");

  auto curve = ecc::HandleMBEDCurve(msg.ecdh_parameters());
  if (!curve) return Fail(curve.error());
  wexo::DebugPrint("Public Params", curve->PublicParams);

  auto reply = respondParameters(*curve, tokenValid, proven, secret, lifetime);
  if (!reply) {
    // Freeing the buffer would leave the shared secret readable in memory, so it is wiped first on
    // this path, where no session key takes it over.
    OPENSSL_cleanse(curve->SharedKey.data(), curve->SharedKey.size());
    return reply;
  }
  // The new key and certificate take effect only once the reply that
  // carries the server's half exists.
  setSessionKey(std::move(curve->SharedKey));
  // After a token exchange there is no new certificate, and one recorded by an earlier exchange in
  // this session is kept.
  if (certificate) remotePublicCert = std::move(certificate);
  identity = std::move(proven);
  return reply;
}

// With a valid token the reply holds just the time and the server's curve half. The signature,
// server certificate and new token go out only after a certificate exchange, so using a token does
// not extend its expiry.
Result<Reply> session::respondParameters(const ecc::CurveInformation& curve, bool tokenValid,
                                         const KeyIdentity& proven, std::string_view secret,
                                         std::chrono::nanoseconds lifetime) {
  pb::ParameterExchange reply;
  if (!tokenValid) {
    logging::Debug().Msg("Token not valid or missing using certificate");
    // These must be the same bytes that are sent as ecdh_parameters below, or the key could not
    // verify the signature.
    auto signature = keyService->SignRSA256(curve.PublicParams);
    if (!signature) return Fail("failed sign public params", signature.error());
    reply.set_rsa_signature(signature->data(), signature->size());
    reply.set_public_cert(keyService->PublicCertificate());
    // The exchange that earns a token can be replayed from a recording of
    // the plain link; an operator closes that by giving tokens no lifetime.
    if (!TokensEnabled(lifetime)) {
      logging::Debug().Msg("Session cache tokens are switched off; no token issued");
    } else if (auto token = signToken(secret, lifetime, proven); !token) {
      // A token is optional, so failing to create one does not end the exchange; the reply goes
      // out without token and expiry.
      logging::Err().Msgf("Failed create token for key. {}", token.error().Message());
    } else {
      logging::Debug().Msg("Generated a session cache token");
      reply.set_token(token->Token);
      reply.set_expire(token->Expire);
    }
  }
  reply.set_time(utils::UnixTime());
  reply.set_ecdh_parameters(curve.PublicParams.data(), curve.PublicParams.size());
  return proto::CreateOstrelMessage(pb::SERVER_PARAM_EXCHANGE, reply);
}

Result<Reply> session::invalidTokenParameters() {
  return proto::CreateOstrelMessage(pb::SERVER_PARAM_EXCHANGE, pb::ParameterExchange{});
}

// A dry run for a new certificate: it applies the same two checks as the parameter exchange but
// changes no session state. Only an undecodable payload is an error; a rejected certificate is
// answered with success false.
Result<Reply> session::handleCertificateSwop(std::span<const std::uint8_t> payload) {
  pb::ParameterExchange msg;
  if (auto s = pb::Unmarshal(payload, msg); !s) return Fail("failed unmarshal pb.ParameterExchange", s.error());
  logging::Debug().Msg("Testing certificate");
  auto validated = keyService->Validate(msg.public_cert());
  if (!validated) {
    logging::Err().Msg("Failed to verify key new certificate against our CA");
    return respondCertificateSwop(false);
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("Key test certificate for {}\n", validated->Subject());
  }
  if (!VerifyParameters(*validated, msg)) {
    logging::Err().Msg("Could not verify key new certificate signature");
    return respondCertificateSwop(false);
  }
  return respondCertificateSwop(true);
}

Result<Reply> session::respondCertificateSwop(bool success) {
  pb::CertificateVerifyResponse reply;
  reply.set_success(success);
  return proto::CreateOstrelMessage(pb::CERTIFICATE_VERIFY_RESPONSE, reply);
}

}  // namespace ostrel::session
