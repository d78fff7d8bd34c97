#include "sylvane/common/logprovider/field_provider.h"

#include <any>
#include <memory>

#include "sylvane/common/runtime/panic.h"

namespace sylvane::logprovider {

std::vector<log::Field> FieldProviderImpl::GetLogFields() const {
  std::lock_guard lock(mu_);
  return fields_;
}

void FieldProviderImpl::AddFields(const std::vector<log::Field>& fields) {
  std::lock_guard lock(mu_);
  fields_.insert(fields_.end(), fields.begin(), fields.end());
}

log::Logger WithContext(const runtime::Context& ctx, const log::Logger& logger) {
  const auto* provider = ctx.ValueAs<log::FieldProviderPtr>(kLogProviderKey);
  if (provider == nullptr || *provider == nullptr) return logger;
  return logger.WithFieldProvider({*provider});
}

runtime::Context ContextWithFields(const runtime::Context& ctx, const std::vector<log::Field>& fields) {
  if (const std::any* held = ctx.Value(kLogProviderKey)) {
    const auto* provider = std::any_cast<log::FieldProviderPtr>(held);
    if (provider == nullptr) {
      runtime::RaisePanic("log_provider holds a value that is not a field provider");
    }
    if (auto own = std::dynamic_pointer_cast<const FieldProviderImpl>(*provider)) {
      // Every FieldProviderImpl under the key was made here, non-const.
      std::const_pointer_cast<FieldProviderImpl>(own)->AddFields(fields);
      return ctx;
    }
    // A provider of another kind: carry its fields into one of ours below it.
    auto merged =
        std::make_shared<FieldProviderImpl>(*provider ? (*provider)->GetLogFields() : std::vector<log::Field>{});
    merged->AddFields(fields);
    return runtime::WithValue(ctx, kLogProviderKey, log::FieldProviderPtr(std::move(merged)));
  }
  auto fresh = std::make_shared<FieldProviderImpl>(fields);
  return runtime::WithValue(ctx, kLogProviderKey, log::FieldProviderPtr(std::move(fresh)));
}

}  // namespace sylvane::logprovider
