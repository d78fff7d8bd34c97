#pragma once

// Validation of records by their fields' tags, before anything is sent.
// Fields are checked in declared order and, per field, the tags in the order
// require, pattern, maxLength, minLength, maximum, minimum, maxItems,
// minItems; nested records (and records in lists) are checked whole when
// their field is first reached. The first failure is returned, matching
// ErrValidation, with its exact text ("action should be setted", "The length
// of Name is 4 which is more than 3", ...). Pure; any thread.
//
//   if (auto err = kettu::Validate(&params)) return std::unexpected(err);

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/record.h"

namespace sylvane::sdk::kettu {

SYLVANE_ERROR_CODE(ErrValidation);

// The error of a failed check: its text is the message alone.
clienterror::Error MakeValidationError(std::string text);

}  // namespace sylvane::sdk::kettu
