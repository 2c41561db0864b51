// The domain records that are also read in one simdjson parse
// (utils/json_dom.h), by the same key lists and rules as domain/json.h: the
// standalone store's events, of which its log holds many.
#pragma once

#include "common/error.h"
#include "domain/model.h"
#include "utils/json_dom.h"

namespace ostrel::domain {

Status FromJson(utils::json::dom::Element j, Event& v);

}  // namespace ostrel::domain
