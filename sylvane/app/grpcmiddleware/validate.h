#pragma once

// Request validation of unary calls: a request type that has both a
// "DomainID" and a "UserID" field (found through its descriptor, once per
// type) must carry both, and the user must have a client in the client
// registry (a signed-in user). Thread-safe.

#include <functional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace google::protobuf {
class Message;
}

namespace sylvane::app::grpcmiddleware {

struct RequestUser {
  std::string domain_id;
  std::string user_id;
};

// Answers whether the user has a registered cloud client.
using HasClientFunc = std::function<bool(const std::string& domain_id, const std::string& user_id)>;

// The process registry's answer.
bool HasRegisteredClient(const std::string& domain_id, const std::string& user_id);

// Empty ids and no error for a type without the two fields. Errors:
// "ErrDomainIDIsEmpty", "ErrUserIDIsEmpty" (checked in this order), then
// "NoCredential".
clienterror::Result<RequestUser> ValidateRequest(const google::protobuf::Message& request,
                                                 const HasClientFunc& has_client = HasRegisteredClient);

}  // namespace sylvane::app::grpcmiddleware
