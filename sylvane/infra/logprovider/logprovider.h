#pragma once

// Log-field helpers of the sync engine: the fields of the event or
// operation being handled, carried on the context, and the field sets of
// one event.

#include <string_view>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"

namespace sylvane::logprovider {

// The context key under which the engine puts its log field provider (a
// log::FieldProviderPtr).
inline const runtime::ContextKey kLogProviderKey{"log_provider"};

// The logger extended by the context's field provider, else the logger.
log::Logger WithContext(const runtime::Context& ctx, const log::Logger& logger);

// Every field of the event worth a log line; empty for a missing event.
std::vector<log::Field> LogFsEventDetail(const fsevent::Event* evt);
inline std::vector<log::Field> LogFsEventDetail(const fsevent::EventPtr& evt) { return LogFsEventDetail(evt.get()); }

// "evtID", "fID" and "Type"; empty for a missing event.
std::vector<log::Field> LogFsEventSummery(const fsevent::Event* evt);
inline std::vector<log::Field> LogFsEventSummery(const fsevent::EventPtr& evt) { return LogFsEventSummery(evt.get()); }

}  // namespace sylvane::logprovider
