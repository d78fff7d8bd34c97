#pragma once

// Log fields carried on a context: the provider the engine hangs under
// kLogProviderKey and the logger that picks it up. A context's provider is
// shared by every context derived from it; appending to it while another
// thread logs through it is allowed (the list is locked). Knows nothing of
// what the fields describe: the engine's field sets build on it.

#include <mutex>
#include <utility>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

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

// The context whose provider also holds `fields`: the same context when it
// already has one of ours (appended in place), else a child holding a new
// one (carrying over the fields of a provider of another kind). Raises
// runtime::Panic when the key holds something that is not a provider.
runtime::Context ContextWithFields(const runtime::Context& ctx, const std::vector<log::Field>& fields);

}  // namespace sylvane::logprovider
