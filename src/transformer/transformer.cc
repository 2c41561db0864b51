/*
 * Turns domain records into the protobuf messages of the key link. Most conversions come as a
 * pair: the form that returns a message makes an empty one and calls the form that fills a message
 * given by the caller. The filling form clears first and then sets fields, so one message can
 * serve a long run of items and keep its memory. Small helpers fit values to the narrower link
 * fields by clamping, cutting or leaving them out. Nothing here reports an error, and the debug
 * lines show what was set.
 */
#include "transformer/transformer.h"

#include <cmath>
#include <limits>
#include <memory>

#include "common/logging.h"
#include "pb/codec.h"
#include "pb/encoding.h"

namespace ostrel::transformer {
namespace {

// Every text of a converted message passes through SetText or SetCut once,
// where it enters the conversion: invalid UTF-8 (which the JSON readers
// never let through, but a record built otherwise may hold) becomes U+FFFD,
// so that nothing built from these messages needs a check of its own. The
// text is assigned to the field in place, so a message cleared and filled
// again keeps its buffers.
void SetText(std::string* field, std::string_view text) {
  // assign reuses the capacity the field already has; only the rare invalid text pays for a new
  // string.
  if (pb::ValidUTF8(text)) {
    field->assign(text);
  } else {
    *field = pb::RepairUTF8(text);
  }
}

// A display text: made valid first, then cut, so that the cut stays at a
// character boundary.
void SetCut(std::string* field, std::string_view text) {
  // Repair can lengthen a text: one bad byte becomes U+FFFD, which takes three. Cutting first
  // could therefore leave a text over the limit. Clip returns a leading part of the field, so
  // shortening the field to that size is the whole cut.
  SetText(field, text);
  field->resize(pb::Clip(*field, pb::kMaxDisplayText).size());
}

// The hitag field of a message, set in place (no text of its own in between).
template <class M>
void SetHitag(M& message, domain::RfIdType rf) {
  const auto bytes = pb::TagToBytes(static_cast<std::uint64_t>(rf));
  message.set_hitag(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A coordinate only for the values that are present.
void SetCoordinates(pb::Coordinates& c, const domain::CoordinateComponent& position) {
  // The two halves are independent. One that is missing leaves its field as cleared, not as a real
  // coordinate of 0.
  if (position.Latitude) c.set_latitude(pb::DoubleToFixed(*position.Latitude));
  if (position.Longitude) c.set_longitude(pb::DoubleToFixed(*position.Longitude));
}

// A radius in whole metres, truncated toward zero; NaN gives none, values
// outside the field are clamped.
std::optional<std::uint32_t> Radius(float r) {
  // NaN fails every comparison below and would reach the cast, where converting it is undefined.
  if (std::isnan(r)) return std::nullopt;
  if (r <= 0) return 0u;
  // As a float the limit rounds up to 4294967296, one too many for the field, so the test must be
  // >= and not >. The next smaller float is 4294967040, which fits. Infinity is caught here too,
  // and 12.9 passes on to become 12.
  if (r >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(r);
}

// A count of seconds (or an index) for an unsigned link field: a negative
// value is clamped to 0 rather than wrapped into a huge one.
std::uint32_t Unsigned(std::int64_t v) {
  if (v <= 0) return 0;
  // The comparison is made in 64 bits, so it is exact: 5000000000 gives 4294967295, where a bare
  // cast would give 705032704.
  if (v >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Adds without the undefined behaviour of signed overflow and stops at the limit instead.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum can only overflow when both numbers have the same sign, so the sign of `a` alone tells
  // which limit was passed. The largest value plus 1 stays the largest.
  if (__builtin_add_overflow(a, b, &out)) return a > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Starts a log line with the fields that the transaction messages share; the caller ends it with
// Msg or Msgf. Callers test the level first, so that the key's hex text is not built for nothing.
logging::Line Site(logging::Level level, const char* type, domain::KeySerialNumber serial) {
  logging::Line line(level);
  line.Str("module", "protobuf").Str("type", type).Str("key", domain::Hex(serial));
  return line;
}

// The parts (submessages) of a transaction message that held the previous
// item. Clearing the message would free them and the next item would
// allocate them anew, so they are taken out first and put back, emptied,
// for the parts this item has too.
struct TransactionParts {
  std::unique_ptr<pb::Coordinates> lockPos, authPos;
  std::unique_ptr<pb::TransactionLogic> logic;
  std::unique_ptr<pb::FingerprintVerification> verification;
};

// Empties the message and hands its former parts to the caller, who owns them from then on. Parts
// that the next item does not use are freed when the returned struct goes out of scope.
TransactionParts ClearKeepingParts(pb::Transaction& out) {
  TransactionParts parts;
  // On an arena the parts belong to the arena: nothing to keep.
  if (out.GetArena() == nullptr) {
    // Without an arena, release detaches the part and passes on ownership with no copy. On an
    // arena it would return a fresh heap copy, the very allocation this is meant to save.
    if (out.has_lock_pos()) parts.lockPos.reset(out.release_lock_pos());
    if (out.has_auth_pos()) parts.authPos.reset(out.release_auth_pos());
    if (out.has_logic()) parts.logic.reset(out.release_logic());
    if (out.has_verification()) parts.verification.reset(out.release_verification());
  }
  out.Clear();
  return parts;
}

// The part to fill: the kept one, emptied and attached again, or else a new
// one that the message makes.
template <class Part>
Part* Refill(std::unique_ptr<Part>& kept, void (pb::Transaction::*attach)(Part*), Part* (pb::Transaction::*make)(),
             pb::Transaction& out) {
  // `attach` and `make` must name the same field: after attaching, `make` finds the kept part and
  // returns it, and with nothing kept it allocates one. Both ways end in that one call. Releasing
  // leaves `kept` null, so the part has a single owner. Clearing it also keeps the elements of its
  // repeated fields for reuse.
  if (kept) {
    kept->Clear();
    (out.*attach)(kept.release());
  }
  return (out.*make)();
}

// For log lines only. It treats anything but OPEN as closed, just as the state number sent with a
// logic rule does.
const char* RuleName(domain::AssetRuleState rule) { return rule == domain::AssetRuleState::OPEN ? "OPEN" : "CLOSED"; }

}  // namespace

pb::TransactionType ToLinkType(domain::TransactionOperationType operation) {
  // There is no default label, so a compiler that checks switches can point out a newly added
  // operation. A value outside the list falls through to the unknown type.
  switch (operation) {
    case domain::TransactionOperationType::ACCESS: return pb::ACCESS;
    case domain::TransactionOperationType::ACCESS_COMMISSION: return pb::ACCESS_COMMISSION;
    case domain::TransactionOperationType::SYNC_SITE: return pb::SITE_SYNC;
    case domain::TransactionOperationType::LATCH_REPLACEMENT: return pb::REPLACE_LATCH;
  }
  return pb::UNKNOWN_TRANSACTION;
}

pb::LockState FromDomainLockState(domain::LockState state) {
  switch (state) {
    case domain::LockState::CLOSED: return pb::CLOSED;
    case domain::LockState::OPEN: return pb::OPEN;
    // Any state other than open or closed is reported to the key as unknown.
    default: return pb::UNKNOWN;
  }
}

// For single conversions; a caller with many items should pass its own message to the form below,
// as a new one has no parts to reuse.
pb::Transaction Convert(std::uint32_t sequence, bool ignore_gps, domain::KeySerialNumber serial,
                        const domain::Transaction& t) {
  pb::Transaction out;
  Convert(out, sequence, ignore_gps, serial, t);
  return out;
}

// Fills one site transaction. Optional parts of the record that are missing leave their fields
// cleared, except the pin code, which is always set. The message may hold an earlier transaction;
// none of its values survive.
void Convert(pb::Transaction& out, std::uint32_t sequence, bool ignore_gps, domain::KeySerialNumber serial,
             const domain::Transaction& t) {
  constexpr auto kDebug = logging::Level::kDebug;
  // Asked once, so that the many log lines below cost one test each when debugging is off.
  const bool debug = logging::Enabled(kDebug);
  // Has to come before the first setter, as it clears the message. `parts` must live to the end of
  // the function, since the Refill calls below draw on it.
  auto parts = ClearKeepingParts(out);
  out.set_sequence(sequence);
  if (debug) Site(kDebug, "site-transaction", serial).Msgf("Sequence: {}", sequence);
  if (debug) Site(kDebug, "site-transaction", serial).Msgf("Hitag: {:08X}", static_cast<std::uint64_t>(t.Lock.RfId));

  if (t.Lock.Description) {
    SetCut(out.mutable_description(), *t.Lock.Description);
    if (debug) Site(kDebug, "site-transaction", serial).Msgf("Description: {}", out.description());
  }
  // The cast keeps the bits and does not clamp as Unsigned does: a serial of -1 is sent as
  // 4294967295.
  out.set_lock_serial(static_cast<std::uint32_t>(t.Lock.Serial));
  SetHitag(out, t.Lock.RfId);
  out.set_type(static_cast<std::uint32_t>(ToLinkType(t.Operation)));

  if (t.Time) {
    // An exit lock gets a wider window: it starts at 0 and ends kExitLockExtension later than
    // stored. The sum saturates, so an end near the 64-bit limit cannot wrap round into the past.
    // A missing ExitLock counts as false, and without a Time the flag has no effect here.
    if (t.Access && t.Access->ExitLock.value_or(false)) {
      out.set_start_time(0);
      out.set_end_time(SaturatingAdd(t.Time->End, kExitLockExtension));
    } else {
      out.set_start_time(t.Time->Start);
      out.set_end_time(t.Time->End);
    }
    if (debug) {
      Site(kDebug, "site-transaction", serial).Msgf("Start: {}", out.start_time());
      Site(kDebug, "site-transaction", serial).Msgf("End: {}", out.end_time());
    }
  }

  // The lock's own position is sent even with `ignore_gps`; the flag holds back only the position
  // of the authorisation below and, with it, its radius.
  if (t.Lock.Position) {
    SetCoordinates(*Refill(parts.lockPos, &pb::Transaction::set_allocated_lock_pos, &pb::Transaction::mutable_lock_pos,
                           out),
                   *t.Lock.Position);
  }
  if (t.Position && !ignore_gps) {
    SetCoordinates(*Refill(parts.authPos, &pb::Transaction::set_allocated_auth_pos, &pb::Transaction::mutable_auth_pos,
                           out),
                   *t.Position);
    if (t.Position->Radius) {
      // A NaN radius leaves the field unset, while a negative one is sent as 0.
      if (auto r = Radius(*t.Position->Radius)) out.set_auth_radius(*r);
    }
  }

  // Each value is set only if the record has it, so a missing minimum time is not the same step as
  // a stored 0.
  if (t.Access) {
    if (t.Access->MinimumTime) out.set_cool_down(Unsigned(*t.Access->MinimumTime));
    if (t.Access->EntryType) {
      out.set_one_shot(domain::Value(*t.Access->EntryType));
      if (debug && out.one_shot() != 0) Site(kDebug, "site-transaction", serial).Msgf("One shot {}", out.one_shot());
    }
  }
  if (t.TimeDelay) {
    // All three periods are clamped, so a negative delay of -5 becomes 0 and not a wait of some
    // 4294967291.
    out.set_time_delay(Unsigned(t.TimeDelay->TimeDelay));
    out.set_grace_period(Unsigned(t.TimeDelay->TimeDelayGrace));
    if (t.TimeDelay->Duress) out.set_duress_period(Unsigned(*t.TimeDelay->Duress));
  }
  if (t.Site) {
    out.set_site_id(static_cast<std::uint32_t>(t.Site->SiteId));
    // An empty name leaves the field untouched, though the site id is still sent.
    if (!t.Site->Name.empty()) {
      SetCut(out.mutable_site_name(), t.Site->Name);
      if (debug) logging::Debug().Msgf("Site name: {}", out.site_name());
    }
  }
  if (t.JobCard) {
    SetCut(out.mutable_job_card(), *t.JobCard);
    if (debug) logging::Debug().Msgf("Jobcard: {}", out.job_card());
  }

  if (t.Logic) {
    auto* logic = Refill(parts.logic, &pb::Transaction::set_allocated_logic, &pb::Transaction::mutable_logic, out);
    // True only for AND; any other operation is sent as false.
    logic->set_and_or(t.Logic->Operation == domain::OperationAction::AND);
    if (debug) {
      Site(kDebug, "lock-logic", serial).Msg("Logic rule(s) start");
      Site(kDebug, "lock-logic", serial).Msgf("And: {}", logic->and_or());
    }
    for (const auto& rule : t.Logic->Rules) {
      // Refill has emptied the list, so the rules of an earlier transaction do not pile up. Rules
      // keep their order. AND over an open lock A and a closed lock B gives and_or true with the
      // states 1 and 0.
      auto* state = logic->add_states();
      SetHitag(*state, rule.RfId);
      state->set_state(rule.Rule == domain::AssetRuleState::OPEN ? 1 : 0);
      if (debug) {
        Site(kDebug, "lock-logic", serial)
            .Msgf("State for {:08X} should be {}", static_cast<std::uint64_t>(rule.RfId), RuleName(rule.Rule));
      }
    }
    if (debug) Site(kDebug, "lock-logic", serial).Msg("Logic rule(s) end");
  }

  if (t.Verification) {
    auto* verification = Refill(parts.verification, &pb::Transaction::set_allocated_verification,
                                &pb::Transaction::mutable_verification, out);
    verification->set_timeout(Unsigned(t.Verification->Timeout));
    for (const auto& user : t.Verification->Users) {
      auto* u = verification->add_users();
      u->set_index(Unsigned(user.Index));
      // The id is made valid but not cut. It is the value that the user and fingerprint messages
      // carry as well, and cutting it in one place would break the match; two long ids could also
      // become equal.
      SetText(u->mutable_user_id(), user.Id);
      if (debug) logging::Debug().Msgf("{} - Verify user {} {} @ {}", t.Id, user.FirstName, user.LastName, user.Index);
    }
  }

  // Set for every transaction: a lock without a pin code gets the placeholder, while a stored code
  // of 0 is sent as 0. The two cases stay apart only as long as this line runs for both.
  out.set_pin_code(t.Lock.PinCode ? static_cast<std::uint32_t>(*t.Lock.PinCode) : pb::kPinPlaceholder);
}

pb::FingerprintInformation ConvertFingerprint(std::uint32_t sequence, const std::string& id,
                                              std::span<const std::uint8_t> data, const std::string& user_id) {
  pb::FingerprintInformation out;
  ConvertFingerprint(out, sequence, id, data, user_id);
  return out;
}

// Fills a fingerprint message for one user; an empty template gives an empty data field.
void ConvertFingerprint(pb::FingerprintInformation& out, std::uint32_t sequence, const std::string& id,
                        std::span<const std::uint8_t> data, const std::string& user_id) {
  (void)id;  // the key identifies a template by its user, not by our id
  out.Clear();
  out.set_sequence(sequence);
  // Passed with its length, as the template is binary and may contain zero bytes.
  out.set_data(data.data(), data.size());
  SetText(out.mutable_user_id(), user_id);
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Logger("protobuf").Debug().Str("type", "fingerprint-information").Msgf(
        "Sequence: {} User: {}", sequence, user_id);
  }
}

pb::LockStatusInformation ConvertLockState(std::uint32_t sequence, domain::RfIdType rf_id,
                                           domain::AssetRuleState rule, domain::LockState state,
                                           const std::string& description, std::int32_t asset_id) {
  pb::LockStatusInformation out;
  ConvertLockState(out, sequence, rf_id, rule, state, description, asset_id);
  return out;
}

// The rule and the asset id are accepted but not sent: the message carries only the sequence,
// description, tag and state.
void ConvertLockState(pb::LockStatusInformation& out, std::uint32_t sequence, domain::RfIdType rf_id,
                      domain::AssetRuleState rule, domain::LockState state, const std::string& description,
                      std::int32_t asset_id) {
  (void)rule;
  (void)asset_id;
  out.Clear();
  out.set_sequence(sequence);
  SetCut(out.mutable_description(), description);
  SetHitag(out, rf_id);
  // Kept as the enum so that the log line below can print its name as well as its number.
  pb::LockState link = FromDomainLockState(state);
  out.set_state(static_cast<std::uint32_t>(link));
  if (logging::Enabled(logging::Level::kDebug)) {
    // Makes a new line for each message, as every call of Msgf below finishes its own.
    auto line = [] {
      logging::Line l(logging::Level::kDebug);
      l.Str("module", "protobuf").Str("type", "lock-information");
      return l;
    };
    line().Msgf("Sequence: {}", sequence);
    line().Msgf("Description: {}", out.description());
    line().Msgf("Hitag: {:08X}", static_cast<std::uint64_t>(rf_id));
    line().Msgf("State: {} [{}]", pb::LockState_Name(link), static_cast<int>(link));
  }
}

pb::UserInformation ConvertUserInfo(std::uint32_t sequence, const std::string& id, const std::string& first_name,
                                    const std::string& last_name) {
  pb::UserInformation out;
  ConvertUserInfo(out, sequence, id, first_name, last_name);
  return out;
}

// Fills a user message. The names are for display and are cut to the display limit; the id is an
// identifier and keeps its full length.
void ConvertUserInfo(pb::UserInformation& out, std::uint32_t sequence, const std::string& id,
                     const std::string& first_name, const std::string& last_name) {
  out.Clear();
  out.set_sequence(sequence);
  SetText(out.mutable_user_id(), id);
  SetCut(out.mutable_name(), first_name);
  SetCut(out.mutable_surname(), last_name);
  if (logging::Enabled(logging::Level::kDebug)) {
    auto line = [] {
      logging::Line l(logging::Level::kDebug);
      l.Str("module", "protobuf").Str("type", "user-information");
      return l;
    };
    line().Msgf("Sequence: {}", sequence);
    line().Msgf("Id: {}", id);
    line().Msgf("Name: {}", out.name());
    line().Msgf("Surname: {}", out.surname());
  }
}

pb::Notification ConvertNotification(const domain::KeyNotification& notification) {
  pb::Notification out;
  ConvertNotification(out, notification);
  return out;
}

// Empty texts are set as empty, so clearing a line of the notification needs no special case. The
// three texts are cut separately, each to the same limit.
void ConvertNotification(pb::Notification& out, const domain::KeyNotification& notification) {
  out.Clear();
  SetCut(out.mutable_top(), notification.Top);
  SetCut(out.mutable_bottom(), notification.Bottom);
  SetCut(out.mutable_color(), notification.Color);
}

pb::Notification ConvertUpdateNotification(const domain::KeyNotification& notification) {
  pb::Notification out;
  out.set_top(notification.Top);
  out.set_bottom(notification.Bottom);
  out.set_color(notification.Color);
  return out;
}

pb::KeyTransactionSetup ConvertTransactionConfig(std::uint32_t sequence, std::uint32_t power_down) {
  pb::KeyTransactionSetup out;
  ConvertTransactionConfig(out, sequence, power_down);
  return out;
}

// Both numbers are already unsigned 32-bit values, so they go in unchanged, with no clamping.
void ConvertTransactionConfig(pb::KeyTransactionSetup& out, std::uint32_t sequence, std::uint32_t power_down) {
  out.Clear();
  out.set_sequence(sequence);
  out.set_power_down(power_down);
}

}  // namespace ostrel::transformer
