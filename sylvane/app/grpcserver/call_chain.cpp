/*
 * Wraps the handlers of the local RPC server, turning refusals, controller errors and exceptions
 * into a grpc::Status. A call first has its peer's uid compared with ours, then runs inside
 * Recover. Unary adds trace context, a request id, a span, validation, a metric and a record of
 * failed calls; Stream adds nothing more. The order matters, because a refused peer leaves neither
 * span nor metric, and validation runs before the handler sees the request. Per-call state lives
 * on the stack, so handler threads share just the options and the atomic port.
 */
#include "sylvane/app/grpcserver/call_chain.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <unistd.h>

#include <exception>

#include "sylvane/app/grpcserver/peer_owner.h"
#include "sylvane/common/crashhandler/crash_handler.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"
#include "sylvane/metrics/grpcmetrics/grpc_metrics.h"

namespace sylvane::app::grpcserver {

namespace {

// "/proto.ConfigurationService/GetConfig" -> service and method parts.
std::pair<std::string, std::string> SplitMethod(std::string_view full) {
  std::string_view s = full;
  if (s.starts_with('/')) s.remove_prefix(1);
  auto slash = s.find('/');
  // Without a second slash the whole text is the service and the method is empty: "/proto.X" gives
  // {"proto.X", ""}.
  if (slash == std::string_view::npos) return {std::string(s), {}};
  return {std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
}

}  // namespace

grpc::Status ErrorStatus(const clienterror::Error& err) {
  if (!err) return grpc::Status::OK;
  // A locked database, a full disk or a read-only folder reaches the host
  // by its name, as a mapping's stop reason does, not as the store's text
  // (which the log keeps).
  if (const clienterror::Error reason = components::TransientStopReason(err)) {
    // The log line carries both the short reason and the full error, since the returned status
    // drops the latter.
    log::GetDefaultLogger().Warnf("RPCTransientFailure", log::String("Reason", reason.Text()), log::Error(err));
    return grpc::Status(grpc::StatusCode::UNKNOWN, reason.Text());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

// Fills the empty options once, so the per-call code can invoke peer_uid and has_client without
// testing them. Tests pass their own functions and uid to avoid real sockets and the registry.
CallChain::CallChain(ChainOptions options) : options_(std::move(options)) {
  if (!options_.peer_uid) {
    options_.peer_uid = [](std::string_view peer, std::uint16_t port) { return PeerUid(peer, port); };
  }
  if (!options_.has_client) options_.has_client = grpcmiddleware::HasRegisteredClient;
  if (!options_.own_uid) options_.own_uid = ::geteuid();
}

// Fails closed: a lookup that returns an error is refused just like a foreign uid, and the log
// then holds the error in place of the uid. The port is loaded on each call because it is set
// after construction.
grpc::Status CallChain::CheckPeer(std::string_view peer, std::string_view method) const {
  auto uid = options_.peer_uid(peer, port_.load());
  if (uid && *uid == options_.own_uid) return grpc::Status::OK;
  log::GetDefaultLogger().Warnf("PeerRefused", log::String("Method", std::string(method)),
                                log::String("Peer", std::string(peer)),
                                uid ? log::Int64("PeerUid", static_cast<std::int64_t>(*uid)) : log::Error(uid.error()));
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not of this user");
}

// Keeps an exception from leaving the handler and turns it into an UNKNOWN status. An exception
// not derived from std::exception has no text to read, so a fixed one is used.
grpc::Status CallChain::Recover(std::string_view method, const std::function<grpc::Status()>& call) const {
  std::string what;
  try {
    return call();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::GetDefaultLogger().Errorf("StackTrace", log::String("Method", std::string(method)), log::String("Error", what),
                                 log::String("StackTrace", crashhandler::RoutineStack()));
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

grpc::Status CallChain::Unary(std::string_view peer, std::string_view method, const trace::TextMapCarrier& metadata,
                              const google::protobuf::Message& request, const google::protobuf::Message& response,
                              const UnaryCall& call) const {
  // Done before Recover and the span, so a refused peer gets no request id, metric or access
  // record, just the log line of CheckPeer.
  if (auto st = CheckPeer(peer, method); !st.ok()) return st;
  return Recover(method, [&] {
    // Request id and access record.
    auto ctx = trace::GetTextMapPropagator()->Extract(utils::NewRPCXContext(runtime::Context::Background()), metadata);
    // Must precede the span start: span_ctx, which the handler receives, is derived from ctx.
    utils::CtxSetRequestID(ctx, utils::GenRequestId("rpc"));

    // Server span.
    auto [service, name] = SplitMethod(method);
    auto [span_ctx, span] = trace::GetTracer("grpc").Start(
        ctx, std::string(method.starts_with('/') ? method.substr(1) : method),
        {.attributes = {runtime::StringAttr("rpc.system", "grpc"), runtime::StringAttr("rpc.service", service),
                        runtime::StringAttr("rpc.method", name)},
         .kind = trace::SpanKind::kServer});
    span.AddEvent("message", {runtime::StringAttr("message.type", "RECEIVED")});

    // Validation and metric.
    const auto begin = std::chrono::steady_clock::now();
    // These locals are declared before the inner block because MeterOnExit refers to them and
    // reads them in its destructor.
    grpcmiddleware::RequestUser user;
    grpc::Status status;
    // Starts true and is cleared as the last step of the block, so any exception on the way leaves
    // it set.
    bool threw = true;
    // Reports the metric on every way out of the block, a throw included. It holds references, so
    // it sees the values as they are at the end: ids stay empty if validation refused the request,
    // and a throw is counted without an error.
    struct MeterOnExit {
      const std::chrono::steady_clock::time_point& begin;
      const grpcmiddleware::RequestUser& user;
      const grpc::Status& status;
      const bool& threw;
      std::string_view method;
      ~MeterOnExit() {
        clienterror::Error err;
        if (!threw && !status.ok()) err = clienterror::Plain(status.error_message());
        metrics::grpcmetrics::MeterGrpc(user.domain_id, user.user_id, method, std::chrono::steady_clock::now() - begin,
                                        err);
      }
    };
    {
      MeterOnExit meter{begin, user, status, threw, method};
      auto valid = grpcmiddleware::ValidateRequest(request, options_.has_client);
      if (!valid) {
        status = ErrorStatus(valid.error());
      } else {
        // Set before the call, so the metric names the user even if the handler throws.
        user = *valid;
        status = call(span_ctx);
      }
      threw = false;
    }

    span.AddEvent("message", {runtime::StringAttr("message.type", "SENT")});
    span.SetAttribute(runtime::Int64Attr("rpc.grpc.status_code", static_cast<std::int64_t>(status.error_code())));
    if (!status.ok()) span.SetStatus(trace::StatusCode::kError, status.error_message());
    span.End();

    // Successful calls leave no access record. The response is printed as the handler left it,
    // which may be partly filled.
    if (!status.ok()) {
      options_.access_logger.Warnf(
          "GRPCRequest", log::String("Method", std::string(method)), log::String("Request", request.ShortDebugString()),
          log::String("error", status.error_message()), log::String("Resp", response.ShortDebugString()));
    }
    return status;
  });
}

// Takes no request, so there is nothing here to validate: a stream's controller has to check the
// user itself if it needs one.
grpc::Status CallChain::Stream(std::string_view peer, std::string_view method, const StreamCall& call) const {
  if (auto st = CheckPeer(peer, method); !st.ok()) return st;
  return Recover(method, call);
}

}  // namespace sylvane::app::grpcserver
