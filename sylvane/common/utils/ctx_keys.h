#pragma once

// Context keys under which the engine's factories put the ids an engine
// works for (values are std::string), read by metrics and logs. Key objects
// are compared by identity; these inline variables are the one instance of
// each. Read-only after start-up: any thread may use them.

#include "sylvane/common/runtime/context.h"

namespace sylvane::utils {

inline const runtime::ContextKey kSyncMappingIDCtxKey{"SyncMappingID"};
inline const runtime::ContextKey kDomainIDCtxKey{"DomainID"};
inline const runtime::ContextKey kUserIDCtxKey{"UserID"};

}  // namespace sylvane::utils
