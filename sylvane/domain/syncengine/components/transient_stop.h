#pragma once

// Stops that last only as long as their cause: a full disk (the mapping's
// or the engine's data folder), a database that another program keeps
// locked past the busy time-out, an engine folder that cannot be written
// (mounted read-only), and the cloud refusing calls for longer than the
// retries of a call and of its task (too many requests, or a service busy
// or unavailable). An engine stops with one of these reasons
// instead of a crash reason, and the mapping's owner starts it again later.
// Pure functions; any thread.
//
//   if (auto reason = TransientStopReason(err)) engine.AbnormalStop(reason);

#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/sqlite/database_file.h"

namespace sylvane::components {

// A database that another connection held locked for longer than we wait.
SYLVANE_ERROR_CODE(ErrDbLocked);
// A database the engine may read but not write.
SYLVANE_ERROR_CODE(ErrDbReadOnly);

// ErrDbNoSpace ("ErrNoSpace") for a full disk, ErrDbLocked for a locked
// database, ErrDbReadOnly for one that cannot be written, the facade's
// ErrCloudFlowControl or ErrCloudBusy for a cloud that refuses, looked for
// through the whole chain of causes; empty otherwise.
clienterror::Error TransientStopReason(const clienterror::Error& err);
// Whether a stop reason, as the state callbacks hand it on, is one of those.
bool IsTransientStopReason(std::string_view reason);

}  // namespace sylvane::components
