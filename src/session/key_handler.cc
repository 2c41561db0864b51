// The key details (HELLO_KEY_DETAILS, answered by HELLO_SERVER_DETAILS or
// FINAL): the key is found, brought up to date or created at the platform,
// the certificate it proved itself with is recorded, and it gets its
// configuration and session secret. From here on the session knows its key.
//
// The serial a key claims is only believed when it fits the identity the key
// proved in this session's parameter exchange: a key whose platform record
// holds a certificate issued to another name is refused, so that one key's
// certificate or token cannot be used to act as another key. A record
// without a certificate is the key's first use and is accepted.
#include <algorithm>
#include <limits>

#include "common/base64.h"
#include "common/logging.h"
#include "pb/codec.h"
#include "pb/encoding.h"
#include "service/interfaces.h"
#include "session/session_impl.h"
#include "utils/time.h"

namespace ostrel::session {
namespace {

const logging::Logger kDetailsLog{"key-details"};
const logging::Logger kSessionLog{"session-details"};

// A "session-details" line with the serial in the "key" field.
logging::Line KeyLine(logging::Level level, domain::KeySerialNumber serial) {
  auto line = kSessionLog.At(level);
  line.Str("key", domain::Hex(serial));
  return line;
}

}  // namespace

Result<Reply> session::handleKeyDetails(std::span<const std::uint8_t> payload) {
  logging::Debug().Msg("Key sending details");
  if (!vornService) return Fail("no vorn service for the key details");
  pb::KeyDetails details;
  if (auto s = pb::Unmarshal(payload, details); !s) return Fail("failed unmarshal keydetails", s.error());

  pb::ServerDetails reply;
  reply.set_time(utils::UnixTime());
  auto k = handleKey(details);
  if (!k) return proto::CreateOstrelMessage(pb::FINAL, reply);

  std::int64_t enrolmentCount = 0;
  if (k->Validated) {
    auto config = vornService->GetKeyConfig(k->Serial);
    if (!config || !*config) {
      logging::Err().Msgf("Failed to retrieve key configuration. {}",
                          config ? std::string("no configuration") : config.error().Message());
    } else {
      enrolmentCount = std::clamp<std::int64_t>((*config)->EnrolmentCount, 0,
                                                std::numeric_limits<std::uint32_t>::max());
    }
    logLoginEvent(*k);
  } else {
    logKeyNotValid(*k);
  }

  const auto serial = details.key_serial();
  KeyLine(logging::Level::kDebug, serial).Msgf("Key mode 0x{:08X} enrol {} fingerprint", 0, enrolmentCount);
  auto* configuration = reply.mutable_configuration();
  configuration->set_key_mode(0);
  configuration->set_enrolment_count(static_cast<std::uint32_t>(enrolmentCount));
  if (k->Session) {
    auto secret = base64::Decode(k->Session->Secret);
    if (!secret) {
      KeyLine(logging::Level::kDebug, serial).Msg("Failed to decode session key");
    } else {
      auto* keySession = reply.mutable_session();
      keySession->set_number(static_cast<std::uint32_t>(k->Session->No));
      keySession->set_secret(secret->data(), secret->size());
    }
  }
  return proto::CreateOstrelMessage(pb::HELLO_SERVER_DETAILS, reply);
}

std::optional<domain::Key> session::handleKey(const pb::KeyDetails& details) {
  const domain::KeySerialNumber serial = details.key_serial();
  kDetailsLog.Debug().Msgf("Key serial: {:08X}", serial);
  kDetailsLog.Debug().Msgf("Box: {}", details.key_box());
  kDetailsLog.Debug().Msgf("Version: {:08X}", details.key_sw_version());

  // Whatever the key claims stays unchecked until it proved who it is.
  if (!identity) {
    KeyLine(logging::Level::kWarn, serial).Msg("Key details before the key proved its identity; refused");
    SetKeyDetails(std::nullopt);
    return std::nullopt;
  }

  auto found = vornService->FindKeyBySerial(serial);
  if (!found) {
    // Adding the key now could duplicate a record the platform could not
    // show us (outage, garbled reply): end the key step instead.
    logging::Err().Msg("Failed to retrieve key with serial");
    SetKeyDetails(std::nullopt);
    return std::nullopt;
  }

  std::optional<domain::Key> record;
  if (*found) {
    record = std::move(**found);
    if (record->Certificate && record->Certificate->DistinguishName != identity->CommonName) {
      KeyLine(logging::Level::kWarn, serial)
          .Msg("Key serial belongs to a key with another certificate; key details refused");
      SetKeyDetails(std::nullopt);
      return std::nullopt;
    }
    KeyLine(logging::Level::kDebug, serial).Msg("Updating key");
    record->BoxNo = details.key_box();
    record->Version = pb::KeyVersionToString(details.key_sw_version());
    if (details.has_position()) {
      record->Longitude = pb::FixedToDouble(details.position().longitude());
      record->Latitude = pb::FixedToDouble(details.position().latitude());
      KeyLine(logging::Level::kWarn, serial).Msgf("Longitude: {:f} Latitude: {:f}", *record->Longitude, *record->Latitude);
    } else {
      KeyLine(logging::Level::kWarn, serial).Msg("Did not receive key coordinates");
      (void)vornService->NoGpsCoordinates(record->ID);
    }
    if (auto updated = vornService->UpdateKey(*record); !updated) {
      logging::Err().Msg("Failed to update key on the system");
    }
  } else {
    KeyLine(logging::Level::kDebug, serial).Msg("Creating key");
    domain::Key created;
    created.Serial = serial;
    created.BoxNo = details.key_box();
    created.Version = pb::KeyVersionToString(details.key_sw_version());
    if (details.has_position()) {
      created.Longitude = pb::FixedToDouble(details.position().longitude());
      created.Latitude = pb::FixedToDouble(details.position().latitude());
    }
    auto added = vornService->AddKey(created);
    if (added && *added) {
      record = std::move(**added);
    } else {
      logging::Err().Msgf("Failed to add key to system {}", added ? "no key returned" : added.error().Message());
    }
  }

  if (!record) {
    SetKeyDetails(std::nullopt);
    return std::nullopt;
  }
  handleKeyCertificate(*record);
  SetKeyDetails(record);
  return record;
}

void session::handleKeyCertificate(const domain::Key& k) {
  // A key that proved itself with a token brought no certificate to record.
  if (!remotePublicCert) return;
  domain::UpdateCertificate certificate;
  certificate.DistinguishName = remotePublicCert->SubjectCommonName();
  certificate.ExpireOn = remotePublicCert->NotAfter();
  certificate.IssuedOn = remotePublicCert->NotBefore();
  certificate.KeyId = k.ID;
  if (!k.Certificate) {
    KeyLine(logging::Level::kInfo, k.Serial).Msg("Create key certificate");
  } else if (certificate.Equals(*k.Certificate)) {
    return;
  } else {
    KeyLine(logging::Level::kInfo, k.Serial).Msg("Cetificate change detected, updating it");
  }
  // The session's record keeps its old certificate field either way.
  (void)vornService->UpdateKeyCertificate(certificate);
}

void session::logKeyNotValid(const domain::Key& k) { logKeyEvent(k, domain::EventKeyNotValid); }
void session::logLoginEvent(const domain::Key& k) { logKeyEvent(k, domain::EventKeyLogin); }

}  // namespace ostrel::session
