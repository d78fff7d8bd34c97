#pragma once

// Error codes of the SQLite repositories, one per failed operation; the
// cause chain carries the mapped database failure. Constants only.

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::repoimpl {

SYLVANE_ERROR_CODE(ErrNewSyncMappingRepoFailed);
SYLVANE_ERROR_CODE(ErrInsertSyncMappingFailed);
SYLVANE_ERROR_CODE(ErrDeleteSyncMappingFailed);
SYLVANE_ERROR_CODE(ErrGetSyncMappingFailed);
SYLVANE_ERROR_CODE(ErrUpdateSyncMappingFailed);
SYLVANE_ERROR_CODE(ErrListSyncMappingFailed);

SYLVANE_ERROR_CODE(ErrNewHistoryRepoFailed);
SYLVANE_ERROR_CODE(ErrInsertHistoryFailed);
SYLVANE_ERROR_CODE(ErrListHistoryFailed);
SYLVANE_ERROR_CODE(ErrClearHistoryFailed);
SYLVANE_ERROR_CODE(ErrDeleteHistoryFailed);

SYLVANE_ERROR_CODE(ErrNewDeltaCursorRepoFailed);
SYLVANE_ERROR_CODE(ErrGetDeltaCursorFailed);
SYLVANE_ERROR_CODE(ErrSaveDeltaCursorFailed);

SYLVANE_ERROR_CODE(ErrNewEventRepoFailed);
SYLVANE_ERROR_CODE(ErrSaveEventFailed);
SYLVANE_ERROR_CODE(ErrPopEventFailed);
SYLVANE_ERROR_CODE(ErrGetEvtCountFailed);
SYLVANE_ERROR_CODE(ErrClearEventFailed);

SYLVANE_ERROR_CODE(ErrNewCheckTaskFailed);
SYLVANE_ERROR_CODE(ErrInsertCheckTaskFailed);
SYLVANE_ERROR_CODE(ErrUpdateCheckTaskFailed);
SYLVANE_ERROR_CODE(ErrListCheckTaskFailed);
SYLVANE_ERROR_CODE(ErrNewHealthCheckInfoRepoFailed);
SYLVANE_ERROR_CODE(ErrInsertHealthCheckInfoFailed);
SYLVANE_ERROR_CODE(ErrUpdateHealthCheckInfoFailed);
SYLVANE_ERROR_CODE(ErrGetLatestHealthInfoFailed);
// Distinct from the value of package repo with the same text.
SYLVANE_ERROR_CODE(ErrHealthCheckInfoNotFound);

SYLVANE_ERROR_CODE(ErrNewSnapshotRepoFailed);
SYLVANE_ERROR_CODE(ErrTransactionFailed);
SYLVANE_ERROR_CODE(ErrClearEntryFailed);
// Distinct from repo::ErrEntryNotFound, which is the cause of a missing row.
SYLVANE_ERROR_CODE(ErrEntryNotFound);
SYLVANE_ERROR_CODE(ErrInsertEntryFailed);
SYLVANE_ERROR_CODE(ErrDeleteEntryFailed);
SYLVANE_ERROR_CODE(ErrListEntryFailed);
// An order text that is not "column [asc|desc]" terms.
SYLVANE_ERROR_CODE(ErrInvalidOrderBy);

}  // namespace sylvane::repoimpl
