#pragma once

// Log-field sets of the sync engine: the fields of one event, one
// side-by-side scan pair and one operation, and the event or operation being
// handled put on the context's provider (common/logprovider). The builders
// are pure and callable from any thread; the engine appends to a context's
// provider only on the thread that owns the event or operation.

#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/logprovider/field_provider.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/syncoperation/sync_operation.h"

namespace sylvane::logprovider {

// Every field of the event worth a log line; empty for a missing event.
std::vector<log::Field> LogFsEventDetail(const fsevent::Event* evt);
inline std::vector<log::Field> LogFsEventDetail(const fsevent::EventPtr& evt) { return LogFsEventDetail(evt.get()); }

// "evtID", "fID" and "Type"; empty for a missing event.
std::vector<log::Field> LogFsEventSummery(const fsevent::Event* evt);
inline std::vector<log::Field> LogFsEventSummery(const fsevent::EventPtr& evt) { return LogFsEventSummery(evt.get()); }

// The local half's "L*" keys, then the cloud half's "R*" keys; empty for a
// missing pair or one with neither half.
std::vector<log::Field> LogFsCombineEventDetail(const fsevent::CombineScanEvent* evt);
inline std::vector<log::Field> LogFsCombineEventDetail(const fsevent::CombineScanEventPtr& evt) {
  return LogFsCombineEventDetail(evt.get());
}

// The operation's field set; empty for a missing operation.
std::vector<log::Field> LogOperationDetail(const syncoperation::SyncOperation* op);
inline std::vector<log::Field> LogOperationDetail(const syncoperation::SyncOperationPtr& op) {
  return LogOperationDetail(op.get());
}

// The logger with the event's full field set attached.
log::Logger WithEventDetail(const log::Logger& logger, const fsevent::EventPtr& evt);

// The context whose provider also holds the event's short set: the same
// context when it already has a provider (appended in place), else a child
// holding a new one. Raises runtime::Panic when the key holds another kind.
runtime::Context ContextWithEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt);

// As above with the operation's "opID" and "evtID"; the context unchanged
// for a missing operation.
runtime::Context ContextWithOperation(const runtime::Context& ctx, const syncoperation::SyncOperationPtr& op);

}  // namespace sylvane::logprovider
