#pragma once

// The interceptor chain that wraps every generated handler of the local RPC
// server (the framework's own interceptor API is experimental here). Unary
// calls pass, outermost first: the peer-owner check, recovery, request id
// with the access record, a server span, then validation and the call
// metric; streams pass the peer-owner check and recovery only. Immutable
// after construction; any number of handler threads may use it at once.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/app/grpcmiddleware/validate.h"
#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/trace/propagation.h"

namespace grpc {
class Status;
}
namespace google::protobuf {
class Message;
}

namespace sylvane::app::grpcserver {

// The uid owning the peer's socket (peer text as the framework gives it).
using PeerUidFunc = std::function<clienterror::Result<uid_t>(std::string_view peer, std::uint16_t server_port)>;

struct ChainOptions {
  log::Logger access_logger;                 // "GRPCRequest" records of failed unary calls
  PeerUidFunc peer_uid;                      // empty: the kernel's socket tables
  std::optional<uid_t> own_uid;              // peers of other uids are refused; empty: ours
  grpcmiddleware::HasClientFunc has_client;  // empty: the client registry
};

class CallChain {
 public:
  using UnaryCall = std::function<grpc::Status(const runtime::Context&)>;
  using StreamCall = std::function<grpc::Status()>;

  explicit CallChain(ChainOptions options);

  // The listening port, set once the listener is bound.
  void SetPort(std::uint16_t port) { port_.store(port); }

  // `metadata`: the call's headers, from which the process-wide propagator
  // takes the caller's trace context and baggage.
  grpc::Status Unary(std::string_view peer, std::string_view method, const trace::TextMapCarrier& metadata,
                     const google::protobuf::Message& request, const google::protobuf::Message& response,
                     const UnaryCall& call) const;
  grpc::Status Stream(std::string_view peer, std::string_view method, const StreamCall& call) const;

 private:
  grpc::Status CheckPeer(std::string_view peer, std::string_view method) const;
  grpc::Status Recover(std::string_view method, const std::function<grpc::Status()>& call) const;

  ChainOptions options_;
  std::atomic<std::uint16_t> port_{0};
};

// A failed controller result as the host sees it: status 2 with the text.
grpc::Status ErrorStatus(const clienterror::Error& err);

}  // namespace sylvane::app::grpcserver
