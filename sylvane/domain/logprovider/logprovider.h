#pragma once

// Log-field helpers of the sync engine: the fields of the event or
// operation being handled, carried on the context, and the field sets of
// one event, one side-by-side scan pair and one operation.
// The field-set builders are pure and callable from any thread. A context's
// provider is shared by every context derived from it; appending to it while
// another thread logs through it is allowed (the list is locked), but the
// engine appends only on the thread that owns the event or operation.

#include <mutex>
#include <string_view>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/syncoperation/sync_operation.h"

namespace sylvane::logprovider {

// The context key under which the engine puts its log field provider (a
// log::FieldProviderPtr).
inline const runtime::ContextKey kLogProviderKey{"log_provider"};

// The per-context provider: an ordered list of fields that grows.
class FieldProviderImpl final : public log::FieldProvider {
 public:
  FieldProviderImpl() = default;
  explicit FieldProviderImpl(std::vector<log::Field> fields) : fields_(std::move(fields)) {}

  std::vector<log::Field> GetLogFields() const override;
  void AddFields(const std::vector<log::Field>& fields);

 private:
  mutable std::mutex mu_;
  std::vector<log::Field> fields_;
};

// The logger extended by the context's field provider, else the logger.
log::Logger WithContext(const runtime::Context& ctx, const log::Logger& logger);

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
