#pragma once

// Causes with which repositories report a missing or an already existing
// row; callers test for them anywhere in an error's cause chain.

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::repo {

SYLVANE_ERROR_CODE(ErrEntryNotFound);
SYLVANE_ERROR_CODE(ErrEntryAlreadyExists);
SYLVANE_ERROR_CODE(ErrSyncMappingNotFound);
SYLVANE_ERROR_CODE(ErrSyncMappingAlreadyExists);
SYLVANE_ERROR_CODE(ErrEventNotFound);
SYLVANE_ERROR_CODE(ErrEventAlreadyExists);
SYLVANE_ERROR_CODE(ErrDeltaCursorNotFound);
SYLVANE_ERROR_CODE(ErrCheckTaskNotFound);
SYLVANE_ERROR_CODE(ErrCheckTaskAlreadyExist);
SYLVANE_ERROR_CODE(ErrHealthCheckInfoNotFound);

}  // namespace sylvane::repo
