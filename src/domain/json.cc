/*
 * Turns domain records into JSON and back from one key list per record, so the written and the
 * read form cannot drift apart. A ToJson or FromJson overload goes through Write or Read, which
 * wraps the JSON side in a writer or reader and hands it to the record's Fields list. Errors
 * travel in the reader, since Fields returns nothing, and come out as the status. Event can also
 * be read from a simdjson element with the same list; ErrorMessage is coded by hand because its
 * data is raw JSON text.
 */
#include "domain/json.h"

#include <concepts>
#include <type_traits>

#include "domain/json_dom.h"

namespace ostrel::domain {
namespace {

// Each record's keys, once, in the order they are written.
#define FIELDS(T) \
  template <class F, class V>                               \
    requires std::same_as<std::remove_const_t<V>, T>        \
  void Fields(F& f, V& v)

// V is deduced as const T when writing and as T when reading, so one list takes both. The same_as
// constraint ties each Fields template to its own record; without it they would all be definitions
// of the same template.
FIELDS(Session) { f("secret", v.Secret)("number", v.No); }
FIELDS(KeyMinimal) { f("serial", v.Serial)("boxNo", v.BoxNo)("keyId", v.KeyId); }
FIELDS(Certificate) {
  f("id", v.Id)("dn", v.DistinguishName)("expireOn", v.ExpireOn)("issuedOn", v.IssuedOn)("key", v.Key);
}
FIELDS(Key) {
  f("id", v.ID)("serial", v.Serial)("version", v.Version)("boxNo", v.BoxNo)("longitude", v.Longitude)(
      "latitude", v.Latitude);
  f.Omit("active", v.Active);
  f("userId", v.UserID);
  f.Omit("allowACL", v.AllowACL);
  f("validated", v.Validated)("logLoginEvent", v.LogLoginEvent)("certificate", v.Certificate)("ca", v.CA)(
      "session", v.Session);
}
FIELDS(CoordinateComponent) { f.Omit("longitude", v.Longitude).Omit("latitude", v.Latitude).Omit("radius", v.Radius); }
// flaggedForReplacement is not listed, so reading a lock leaves that member as it was.
FIELDS(Lock) {
  f.Omit("id", v.Id);
  f("serial", v.Serial)("rfId", v.RfId);
  f.Omit("description", v.Description);
  f("state", v.State)("commissionState", v.CommissionState);
  f.Omit("position", v.Position)
      .Omit("communication", v.Communication)
      .Omit("featureVersion", v.FeatureVersion)
      .Omit("privatePin", v.PinCode)
      .Omit("pendingPin", v.PendingPinCode);
}
// "keySerialNo" is the key's serial and "serial" the lock's. A change here affects the writer and
// both readers.
FIELDS(Event) {
  f.Omit("id", v.ID).Omit("keyId", v.KeyId);
  f("keySerialNo", v.KeySerial);
  f.Omit("type", v.Type)
      .Omit("rfId", v.RF)
      .Omit("serial", v.Serial)
      .Omit("time", v.Time)
      .Omit("longitude", v.Longitude)
      .Omit("latitude", v.Latitude)
      .Omit("userId", v.UserId)
      .Omit("fingerprint", v.Fingerprint)
      .Omit("logAction", v.LogAction);
  f("featureVersion", v.FeatureVersion)("batteryLow", v.BatteryLow)("batteryHigh", v.BatteryHigh);
}
FIELDS(KeyNotification) { f("top", v.Top)("bottom", v.Bottom)("color", v.Color); }
FIELDS(KeyLogin) { f("serial", v.Serial)("boxNo", v.Box); }
// A phone record has no JSON keys of its own: it is written under its field
// names and read without regard to case.
FIELDS(Device) { f("Id", v.Id)("UserId", v.UserId)("Name", v.Name)("Version", v.Version)("OS", v.OS); }
FIELDS(FingerprintEnrolment) { f("date", v.Id)("data", v.Data)("userId", v.UserId)("enrolledOn", v.EnrolledOn); }
FIELDS(PasswordChangeRequest) { f("resetToken", v.ResetToken); }
// SessionCookie and PasswordChangeRequest stay out of the list, so a read does not touch them
// either.
FIELDS(LoginResponse) {
  f("userId", v.UserID)("token", v.Token)("exp", v.ExpireAt)("expIn", v.ExpireIn);
  f.Omit("keyActive", v.KeyActive);
  f("roles", v.Roles)("session", v.Session);
}
FIELDS(PasswordChange) { f("password", v.Password)("newPassword", v.NewPassword)("confirmPassword", v.ConfirmPassword); }

#undef FIELDS

template <class T>
void Write(json::Object& o, const T& v) {
  json::FieldWriter w(o);
  Fields(w, v);
}

// Fields fills v in place, not a copy, so nothing here restores v when the status is an error.
template <class T>
Status Read(const json::Value& j, T& v) {
  json::FieldReader r(j);
  Fields(r, v);
  return r.status();
}

template <class T>
Status Read(json::dom::Element j, T& v) {
  json::dom::FieldReader r(j);
  Fields(r, v);
  return r.status();
}

}  // namespace

#define OSTREL_DOMAIN_JSON_IMPL(T)                              \
  void ToJson(json::Object& o, const T& v) { Write(o, v); }     \
  Status FromJson(const json::Value& j, T& v) { return Read(j, v); }

OSTREL_DOMAIN_JSON_IMPL(Session)
OSTREL_DOMAIN_JSON_IMPL(KeyMinimal)
OSTREL_DOMAIN_JSON_IMPL(Certificate)
OSTREL_DOMAIN_JSON_IMPL(Key)
OSTREL_DOMAIN_JSON_IMPL(CoordinateComponent)
OSTREL_DOMAIN_JSON_IMPL(Lock)
OSTREL_DOMAIN_JSON_IMPL(Event)
OSTREL_DOMAIN_JSON_IMPL(KeyNotification)
OSTREL_DOMAIN_JSON_IMPL(KeyLogin)
OSTREL_DOMAIN_JSON_IMPL(Device)
OSTREL_DOMAIN_JSON_IMPL(FingerprintEnrolment)
OSTREL_DOMAIN_JSON_IMPL(PasswordChangeRequest)
OSTREL_DOMAIN_JSON_IMPL(LoginResponse)
OSTREL_DOMAIN_JSON_IMPL(PasswordChange)

#undef OSTREL_DOMAIN_JSON_IMPL

Status FromJson(json::dom::Element j, Event& v) { return Read(j, v); }

// The data is any JSON value, kept as text: absent leaves the key out.
void ToJson(json::Object& o, const ErrorMessage& v) {
  o.Field("sfc", v.Sfc).Field("message", v.Message);
  // Raw passes the text on as JSON, not as a string to quote: {"a":1} goes out as an object, and a
  // JSON string must bring its own quotes.
  if (v.Data) o.Field("data", json::Raw{*v.Data});
}
Status FromJson(const json::Value& j, ErrorMessage& v) {
  json::Reader r(j);
  r.Field("sfc", v.Sfc).Field("message", v.Message);
  // Data is set only if the fields before it were read without error. An absent key does not reset
  // it, so a reused v keeps its old Data.
  if (const json::Value* d = r.Find("data"); d != nullptr && r.status()) v.Data = d->dump();
  return r.status();
}

}  // namespace ostrel::domain
