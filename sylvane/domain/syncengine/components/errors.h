#pragma once

// Error values of the sync engine, its state machine and its components.
// Plain codes compared by identity through the chain of causes; the texts
// are what callers and stored records see. Safe to use from any thread.

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::components {

SYLVANE_ERROR_CODE(ErrCurrentStateNotInFromState);
SYLVANE_ERROR_CODE(ErrCurrentStateNotReentrant);
inline const ::sylvane::clienterror::Code ErrInvalidEventID{"InvalidEventID"};
SYLVANE_ERROR_CODE(ErrLocalRootPathRemoved);
// Keep these two spellings: the owner compares the texts.
inline const ::sylvane::clienterror::Code ErrCloudRootPathNoPermission{"ForbiddenNoPermission.File"};
inline const ::sylvane::clienterror::Code ErrSyncRootPathRemoved{"ErrSyncRootIDRemoved"};
SYLVANE_ERROR_CODE(ErrSyncEngineAlreadyStarted);
SYLVANE_ERROR_CODE(ErrNilTaskManager);
SYLVANE_ERROR_CODE(ErrNilRepoFactory);
SYLVANE_ERROR_CODE(ErrProgressProcessorNotStopped);

}  // namespace sylvane::components
