// JSON forms of the domain records that travel as JSON (the standalone
// store's files, the phone REST API, one platform call). Keys are written in
// record order; see utils/json.h for the reading rules.
#pragma once

#include "common/error.h"
#include "domain/model.h"
#include "utils/json.h"

namespace ostrel::domain {

namespace json = utils::json;

#define OSTREL_DOMAIN_JSON(T)                 \
  void ToJson(json::Object& o, const T& v);   \
  Status FromJson(const json::Value& j, T& v);

OSTREL_DOMAIN_JSON(Session)
OSTREL_DOMAIN_JSON(KeyMinimal)
OSTREL_DOMAIN_JSON(Certificate)
OSTREL_DOMAIN_JSON(Key)
OSTREL_DOMAIN_JSON(CoordinateComponent)
OSTREL_DOMAIN_JSON(Lock)
OSTREL_DOMAIN_JSON(Event)
OSTREL_DOMAIN_JSON(KeyNotification)
OSTREL_DOMAIN_JSON(KeyLogin)
OSTREL_DOMAIN_JSON(Device)
OSTREL_DOMAIN_JSON(FingerprintEnrolment)
OSTREL_DOMAIN_JSON(PasswordChangeRequest)
OSTREL_DOMAIN_JSON(LoginResponse)
OSTREL_DOMAIN_JSON(PasswordChange)
OSTREL_DOMAIN_JSON(ErrorMessage)

#undef OSTREL_DOMAIN_JSON

}  // namespace ostrel::domain
