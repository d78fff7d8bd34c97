#pragma once

// A scan event as one log field (a JSON object of the fields a check
// reads), for the checker's and the validator's records. Any thread.

#include <string>

#include "sylvane/common/log/field.h"
#include "sylvane/domain/fsevent/event.h"

namespace sylvane::filechecker {

// null when there is no event.
log::Field EventField(std::string key, const fsevent::Event* evt);

}  // namespace sylvane::filechecker
