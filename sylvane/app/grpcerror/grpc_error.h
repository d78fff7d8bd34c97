#pragma once

// Errors that the local RPC interface answers with: plain values whose text
// is their name, which is what the host tells them apart by.

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::grpcerror {

SYLVANE_ERROR_CODE(NoCredential);
// keep these spellings: the variable names differ from their texts
inline const clienterror::Code ErrDomainIDEmpty{"ErrDomainIDIsEmpty"};
inline const clienterror::Code ErrUserDEmpty{"ErrUserIDIsEmpty"};
SYLVANE_ERROR_CODE(ErrUserTagsInvalidFormat);
SYLVANE_ERROR_CODE(ErrInvalidSyncFileSize);
SYLVANE_ERROR_CODE(ErrInvalidSyncFileExt);
SYLVANE_ERROR_CODE(ErrInvalidSyncFileCategory);
SYLVANE_ERROR_CODE(ErrSyncMappingExceedQuota);
SYLVANE_ERROR_CODE(ErrUnsupportedSyncConfig);
// A configuration update without its settings.
SYLVANE_ERROR_CODE(ErrConfigIsEmpty);

}  // namespace sylvane::app::grpcerror
