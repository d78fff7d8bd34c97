#include "sylvane/common/log/metadata.h"

namespace sylvane::log {

namespace {
const runtime::ContextKey kIncomingMetadata{"incoming-metadata"};
}

runtime::Context WithIncomingMetadata(const runtime::Context& parent, Metadata md) {
  return runtime::WithValue(parent, kIncomingMetadata, std::make_shared<const Metadata>(std::move(md)));
}

const Metadata* IncomingMetadata(const runtime::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const Metadata>>(kIncomingMetadata);
  return p ? p->get() : nullptr;
}

}  // namespace sylvane::log
