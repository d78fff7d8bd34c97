#include "sylvane/app/grpcmiddleware/validate.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "sylvane/app/grpcerror/grpc_error.h"
#include "sylvane/common/vesk/registry.h"

namespace sylvane::app::grpcmiddleware {

namespace {

using google::protobuf::FieldDescriptor;

struct UserFields {
  const FieldDescriptor* domain = nullptr;
  const FieldDescriptor* user = nullptr;
};

// Looked up once per message type; entries are never removed.
UserFields FieldsOf(const google::protobuf::Descriptor* type) {
  static std::shared_mutex mu;
  static std::map<const google::protobuf::Descriptor*, UserFields> cache;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(type); it != cache.end()) return it->second;
  }
  UserFields f;
  const auto* d = type->FindFieldByName("DomainID");
  const auto* u = type->FindFieldByName("UserID");
  auto is_text = [](const FieldDescriptor* x) {
    return x != nullptr && !x->is_repeated() && x->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
  };
  if (is_text(d) && is_text(u)) f = {d, u};
  std::unique_lock lock(mu);
  cache.emplace(type, f);
  return f;
}

}  // namespace

bool HasRegisteredClient(const std::string& domain_id, const std::string& user_id) {
  return vesk::veskclient::ClientRegistry::Process().GetClient(domain_id, user_id) != nullptr;
}

clienterror::Result<RequestUser> ValidateRequest(const google::protobuf::Message& request,
                                                 const HasClientFunc& has_client) {
  const UserFields f = FieldsOf(request.GetDescriptor());
  if (f.domain == nullptr) return RequestUser{};
  const auto* refl = request.GetReflection();
  RequestUser out{refl->GetString(request, f.domain), refl->GetString(request, f.user)};
  if (out.domain_id.empty()) return std::unexpected(grpcerror::ErrDomainIDEmpty);
  if (out.user_id.empty()) return std::unexpected(grpcerror::ErrUserDEmpty);
  if (!has_client(out.domain_id, out.user_id)) return std::unexpected(grpcerror::NoCredential);
  return out;
}

}  // namespace sylvane::app::grpcmiddleware
