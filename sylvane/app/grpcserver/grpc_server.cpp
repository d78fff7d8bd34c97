/*
 * Runs the local RPC server on the loopback address and routes generated service methods to their
 * controllers through one shared CallChain. StartGrpcServer builds Impl, which owns the chain,
 * factories, services and server, then registers the services and starts listening. A call enters
 * a service class, passes the chain and reaches the controller, whose error becomes a
 * grpc::Status. Framework streams are wrapped in small adapters, so controllers do not depend on
 * gRPC types. Impl's member order is part of the design: services hold references to members
 * declared before them, and the server is destroyed first.
 */
#include "sylvane/app/grpcserver/grpc_server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/gprccontroller/auth_controller.h"
#include "sylvane/app/gprccontroller/configuration_controller.h"
#include "sylvane/app/gprccontroller/event_stream_controller.h"
#include "sylvane/app/gprccontroller/history_controller.h"
#include "sylvane/app/gprccontroller/sync_mapping_controller.h"
#include "sylvane/app/gprccontroller/transfer_task_controller.h"
#include "sylvane/infra/veskclientfactory/vesk_factory.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/proto/auth.grpc.pb.h"
#include "sylvane/proto/configuration.grpc.pb.h"
#include "sylvane/proto/event_stream.grpc.pb.h"
#include "sylvane/proto/history.grpc.pb.h"
#include "sylvane/proto/syncmapping.grpc.pb.h"
#include "sylvane/proto/transfer_task.grpc.pb.h"

namespace sylvane::app::grpcserver {

namespace wrapped {

// The headers a propagator reads: the caller's trace context and baggage.
trace::MapCarrier TraceHeaders(const ::grpc::ServerContext& ctx) {
  trace::MapCarrier carrier;
  const auto& md = ctx.client_metadata();
  // Metadata keys arrive in lower case, so these names must be lower case too. A missing header is
  // left out of the carrier, not set to an empty value.
  for (const char* key : {"traceparent", "tracestate", "baggage"}) {
    auto it = md.find(key);
    // The value is a view into the call's metadata without a terminating null, hence the copy by
    // pointer and size.
    if (it != md.end()) carrier.Set(key, std::string(it->second.data(), it->second.size()));
  }
  return carrier;
}

// A method served by the service's controller `ctl_` behind the chain.
#define SYLVANE_UNARY_ROUTE(Svc, M, Req, Resp)                                                          \
  ::grpc::Status M(::grpc::ServerContext* ctx, const ::proto::Req* req, ::proto::Resp* resp) override { \
    return chain_.Unary(ctx->peer(), "/proto." #Svc "/" #M, TraceHeaders(*ctx), *req, *resp,            \
                        [&](const runtime::Context& c) { return ErrorStatus(ctl_.M(c, *req, resp)); }); \
  }
// The streaming twin of the route above. The chain's stream path does not validate the request,
// which goes to the controller as it came. The adapter lives on the handler's stack, so the
// controller must not keep it after returning.
#define SYLVANE_SERVER_STREAM_ROUTE(Svc, M, Req, Resp)                                                          \
  ::grpc::Status M(::grpc::ServerContext* ctx, const ::proto::Req* req, ::grpc::ServerWriter<::proto::Resp>* w) \
      override {                                                                                                \
    return chain_.Stream(ctx->peer(), "/proto." #Svc "/" #M, [&] {                                              \
      GrpcServerStream<::proto::Resp> stream(ctx, w);                                                           \
      return ErrorStatus(ctl_.M(*req, stream));                                                                 \
    });                                                                                                         \
  }

// A framework stream as the controllers see it.
template <class In, class Out>
class GrpcBidiStream final : public gprccontroller::BidiStream<In, Out> {
 public:
  // The framework names the written type first, so In and Out change places here: a service that
  // reads TokenRequestStream gets ServerReaderWriter<TokenNotifyStream, TokenRequestStream>. Both
  // pointers are borrowed and are valid until the handler returns.
  GrpcBidiStream(::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<Out, In>* rw) : ctx_(ctx), rw_(rw) {}
  // False means that no more messages will come, because the client has finished sending or the
  // call has ended.
  bool Read(In* msg) override { return rw_->Read(msg); }
  // False means that the stream is broken, so a controller should end its loop instead of writing
  // on.
  bool Write(const Out& msg) override { return rw_->Write(msg); }
  bool IsCancelled() const override { return ctx_->IsCancelled(); }

 private:
  ::grpc::ServerContext* ctx_;
  ::grpc::ServerReaderWriter<Out, In>* rw_;
};

// The one-way form for handlers whose single request has already been read; it borrows its
// pointers in the same way.
template <class Out>
class GrpcServerStream final : public gprccontroller::ServerStream<Out> {
 public:
  GrpcServerStream(::grpc::ServerContext* ctx, ::grpc::ServerWriter<Out>* w) : ctx_(ctx), w_(w) {}
  bool Write(const Out& msg) override { return w_->Write(msg); }
  bool IsCancelled() const override { return ctx_->IsCancelled(); }

 private:
  ::grpc::ServerContext* ctx_;
  ::grpc::ServerWriter<Out>* w_;
};

// The pattern for the service classes below: a borrowed chain, which must outlive the service, and
// a controller owned by value. The framework may run several handlers at once on the same object,
// so the controller is shared between threads.
class AuthServiceImpl final : public proto::AuthService::Service {
 public:
  AuthServiceImpl(const CallChain& chain, gprccontroller::AuthOptions options) : chain_(chain), ctl_(options) {}
  ::grpc::Status Token(::grpc::ServerContext* ctx,
                       ::grpc::ServerReaderWriter<proto::TokenNotifyStream, proto::TokenRequestStream>* rw) override {
    // Token hands back no error, so the stream ends with OK unless the controller throws, which
    // the chain turns into an UNKNOWN status.
    return chain_.Stream(ctx->peer(), "/proto.AuthService/Token", [&] {
      GrpcBidiStream<proto::TokenRequestStream, proto::TokenNotifyStream> stream(ctx, rw);
      ctl_.Token(stream);
      return ::grpc::Status::OK;
    });
  }
  ::grpc::Status LogOff(::grpc::ServerContext* ctx, const proto::LogOffRequest* req,
                        proto::LogOffResponse* resp) override {
    return chain_.Unary(ctx->peer(), "/proto.AuthService/LogOff", TraceHeaders(*ctx), *req, *resp,
                        [&](const runtime::Context& c) { return ErrorStatus(ctl_.LogOff(c, *req, resp)); });
  }

 private:
  // Refers to the chain inside Impl, which is declared before the services and so is destroyed
  // after them.
  const CallChain& chain_;
  gprccontroller::AuthController ctl_;
};

class HistoryServiceImpl final : public proto::HistoryService::Service {
 public:
  HistoryServiceImpl(const CallChain& chain, app::factory::SyncMappingServiceFactory* services)
      : chain_(chain), ctl_(services) {}
  // The method name serves three times: as the override, as the controller method and in the path.
  // This line yields "/proto.HistoryService/ListHistory", so renaming a method in the proto
  // requires the same name in the controller.
  SYLVANE_UNARY_ROUTE(HistoryService, ListHistory, ListHistoryRequest, ListHistoryResponse)
  SYLVANE_UNARY_ROUTE(HistoryService, ClearHistory, ClearHistoryRequest, ClearHistoryResponse)
  SYLVANE_UNARY_ROUTE(HistoryService, DeleteHistory, DeleteHistoryRequest, DeleteHistoryResponse)

 private:
  const CallChain& chain_;
  gprccontroller::HistoryController ctl_;
};

// Its controller takes no options, so this service depends on nothing but the chain. The routes
// are written out, with the same steps as the unary macro.
class ConfigurationServiceImpl final : public proto::ConfigurationService::Service {
 public:
  explicit ConfigurationServiceImpl(const CallChain& chain) : chain_(chain) {}
  ::grpc::Status UpdateConfig(::grpc::ServerContext* ctx, const proto::UpdateConfigRequest* req,
                              proto::UpdateConfigResponse* resp) override {
    return chain_.Unary(ctx->peer(), "/proto.ConfigurationService/UpdateConfig", TraceHeaders(*ctx), *req, *resp,
                        [&](const runtime::Context& c) { return ErrorStatus(ctl_.UpdateConfig(c, *req, resp)); });
  }
  ::grpc::Status GetConfig(::grpc::ServerContext* ctx, const proto::GetConfigRequest* req,
                           proto::GetConfigResponse* resp) override {
    // This path is a literal that the compiler does not check against the method. It labels the
    // span, the metric and the access records, so it must be kept in step by hand.
    return chain_.Unary(ctx->peer(), "/proto.ConfigurationService/GetConfig", TraceHeaders(*ctx), *req, *resp,
                        [&](const runtime::Context& c) { return ErrorStatus(ctl_.GetConfig(c, *req, resp)); });
  }

 private:
  const CallChain& chain_;
  gprccontroller::ConfigurationController ctl_;
};

class NotifyServiceImpl final : public proto::NotifyService::Service {
 public:
  NotifyServiceImpl(const CallChain& chain, gprccontroller::NotifyOptions options) : chain_(chain), ctl_(options) {}
  ::grpc::Status KeepAlive(::grpc::ServerContext* ctx,
                           ::grpc::ServerReaderWriter<proto::KeepAliveResponse, proto::KeepAliveRequest>* rw) override {
    // Both handlers of this class are streams, so they get the peer check and recovery but no
    // span, metric or user validation.
    return chain_.Stream(ctx->peer(), "/proto.NotifyService/KeepAlive", [&] {
      GrpcBidiStream<proto::KeepAliveRequest, proto::KeepAliveResponse> stream(ctx, rw);
      ctl_.KeepAlive(stream);
      return ::grpc::Status::OK;
    });
  }
  ::grpc::Status ErrorNotify(::grpc::ServerContext* ctx, const proto::ErrorEventRequest* req,
                             ::grpc::ServerWriter<proto::ErrorEventResponse>* w) override {
    // The request is captured by reference, which is fine because the lambda runs before this
    // handler returns.
    return chain_.Stream(ctx->peer(), "/proto.NotifyService/ErrorNotify", [&] {
      GrpcServerStream<proto::ErrorEventResponse> stream(ctx, w);
      if (auto err = ctl_.ErrorNotify(*req, stream)) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, err.Text());
      return ::grpc::Status::OK;
    });
  }

 private:
  const CallChain& chain_;
  gprccontroller::EventStreamController ctl_;
};

class SyncMappingServiceImpl final : public proto::SyncMappingService::Service {
 public:
  SyncMappingServiceImpl(const CallChain& chain, gprccontroller::SyncMappingControllerOptions options)
      : chain_(chain), ctl_(std::move(options)) {}
  // The seven unary routes of this service are validated by the chain before the controller runs;
  // the progress stream at the end is not.
  SYLVANE_UNARY_ROUTE(SyncMappingService, CreateSyncMapping, CreateSyncMappingRequest, CreateSyncMappingResponse)
  SYLVANE_UNARY_ROUTE(SyncMappingService, DeleteSyncMapping, DeleteSyncMappingRequest, DeleteSyncMappingResponse)
  SYLVANE_UNARY_ROUTE(SyncMappingService, GetSyncMapping, GetSyncMappingRequest, GetSyncMappingResponse)
  SYLVANE_UNARY_ROUTE(SyncMappingService, ListSyncMapping, ListSyncMappingRequest, ListSyncMappingResponse)
  SYLVANE_UNARY_ROUTE(SyncMappingService, PauseSyncMapping, PauseSyncMappingRequest, PauseSyncMappingResponse)
  SYLVANE_UNARY_ROUTE(SyncMappingService, ResumeSyncMapping, ResumeSyncMappingRequest, ResumeSyncMappingResponse)
  SYLVANE_UNARY_ROUTE(SyncMappingService, UpdateSyncMappingConfig, UpdateSyncMappingConfigRequest,
                      UpdateSyncMappingConfigResponse)
  SYLVANE_SERVER_STREAM_ROUTE(SyncMappingService, SyncMappingProgress, SyncMappingProgressRequest,
                              SyncMappingProgressResponse)

 private:
  const CallChain& chain_;
  gprccontroller::SyncMappingController ctl_;
};

class TransferTaskServiceImpl final : public proto::TransferTaskService::Service {
 public:
  // The options are taken by value and moved on, which spares a second copy of the hasClient
  // function in them.
  TransferTaskServiceImpl(const CallChain& chain, gprccontroller::TransferTaskControllerOptions options)
      : chain_(chain), ctl_(std::move(options)) {}
  SYLVANE_UNARY_ROUTE(TransferTaskService, PauseTransferTask, PauseTransferTaskRequest, PauseTransferTaskResponse)
  SYLVANE_UNARY_ROUTE(TransferTaskService, ResumeTransferTask, ResumeTransferTaskRequest, ResumeTransferTaskResponse)
  SYLVANE_UNARY_ROUTE(TransferTaskService, ResolveFailedTask, ResolveFailedTaskRequest, ResolveFailedTaskResponse)
  SYLVANE_UNARY_ROUTE(TransferTaskService, ListTransferTask, ListTransferTaskRequest, ListTransferTaskResponse)
  SYLVANE_SERVER_STREAM_ROUTE(TransferTaskService, TransferTaskProgress, TransferTaskProgressRequest,
                              TransferTaskProgressResponse)

 private:
  const CallChain& chain_;
  gprccontroller::TransferTaskController ctl_;
};

#undef SYLVANE_UNARY_ROUTE
#undef SYLVANE_SERVER_STREAM_ROUTE

// Why the framework could not listen: it reports no reason, so try the
// bind ourselves for the system's word on it.
std::string BindFailureReason(int port) {
  // A plain IPv4 socket that exists just for this probe; close-on-exec keeps it out of any child
  // process started meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast loses nothing, since StartGrpcServer has already refused ports outside 0 to 65535.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Must be the address the server asks for, or the probe could succeed where the server failed.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays as the answer if the probe can bind, for example with port 0 or when the port has been
  // freed in the meantime.
  std::string reason = "the server did not start";
  // The error text is taken before close, which may overwrite errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) reason = std::strerror(errno);
  ::close(fd);
  return reason;
}

}  // namespace wrapped

namespace wrapped {

// Called from Impl's constructor. The factory gets a bare pointer to vesks, so vesks has to be
// built before the factory and outlive it.
app::factory::ServiceFactoryOptions FactoryOptions(const ServerOptions& o, veskclientfactory::VeskFactory* vesks) {
  app::factory::ServiceFactoryOptions f;
  f.veskFactory = vesks;
  f.dbPath = o.data_path;
  f.logPath = o.log_path;
  f.configPath = o.config_path;
  f.startPolicy = o.start_policy;
  f.newService = o.new_mapping_service;
  f.newWatcher = o.new_mapping_watcher;
  f.newMonitor = o.new_health_monitor;
  return f;
}

// Both pointers are borrowed from Impl, which declares their targets before the auth service.
gprccontroller::AuthOptions AuthOptionsOf(veskclientfactory::VeskFactory* vesks,
                                          app::factory::SyncMappingServiceFactory* services) {
  gprccontroller::AuthOptions a;
  a.vesks = vesks;
  a.services = services;
  return a;
}

// has_client is passed on as the caller gave it and may be empty. The chain replaces an empty one
// in its own options, not in this copy.
gprccontroller::SyncMappingControllerOptions MappingOptionsOf(app::factory::SyncMappingServiceFactory* services,
                                                              const grpcmiddleware::HasClientFunc& has_client) {
  gprccontroller::SyncMappingControllerOptions m;
  m.services = services;
  m.hasClient = has_client;
  return m;
}

// Takes the same factory as the mapping service, so both controllers work on one set of mapping
// services.
gprccontroller::TransferTaskControllerOptions TransferOptionsOf(app::factory::SyncMappingServiceFactory* services,
                                                                const grpcmiddleware::HasClientFunc& has_client) {
  gprccontroller::TransferTaskControllerOptions t;
  t.services = services;
  t.hasClient = has_client;
  return t;
}

// Hands over the context that Stop cancels, which is how the streams of the notify service can
// learn that the server is going down.
gprccontroller::NotifyOptions NotifyOptionsOf(const runtime::Context& stopping) {
  gprccontroller::NotifyOptions n;
  n.stopping = stopping;
  return n;
}

}  // namespace wrapped

// Everything that must live as long as the server. Members are built from top to bottom and
// destroyed in reverse, so each one may use those above it; moving a member can leave a reference
// to something not yet built or already gone. It sits on the heap and never moves, which keeps the
// addresses given to services and framework valid.
struct GrpcServer::Impl {
  // has_client is copied before o is moved into the chain. That order comes from the declarations
  // below, not from this list, so has_client must stay above chain. For the same reason vesks,
  // which is not listed here, already exists when services takes its address.
  Impl(ChainOptions o, const ServerOptions& server)
      : has_client(o.has_client), chain(std::move(o)), services(wrapped::FactoryOptions(server, &vesks)) {}
  grpcmiddleware::HasClientFunc has_client;  // empty: the client registry
  // Shared by reference among all six services.
  CallChain chain;
  veskclientfactory::VeskFactoryImpl vesks{log::GetDefaultLogger()};
  app::factory::SyncMappingServiceFactoryImpl services;
  wrapped::SyncMappingServiceImpl sync_mapping{chain, wrapped::MappingOptionsOf(&services, has_client)};
  wrapped::AuthServiceImpl auth{chain, wrapped::AuthOptionsOf(&vesks, &services)};
  wrapped::HistoryServiceImpl history{chain, &services};
  wrapped::ConfigurationServiceImpl configuration{chain};
  // Declared above notify, whose options take its context during construction.
  runtime::CancelableContext stopping = runtime::WithCancel(runtime::Context::Background());
  wrapped::NotifyServiceImpl notify{chain, wrapped::NotifyOptionsOf(stopping.ctx)};
  wrapped::TransferTaskServiceImpl transfer_task{chain, wrapped::TransferOptionsOf(&services, has_client)};
  // The port really bound, which differs from the requested one when that was 0.
  int port = 0;
  // Lets Stop be called by the owner and again by the destructor, with the work done once.
  std::once_flag stopped;
  std::unique_ptr<grpc::Server> server;  // last: stops before the services go
};

// Takes over an Impl whose server is already running; Stop relies on that and uses the server
// pointer without a test.
GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping here means that no handler is still running when the services are destroyed.
GrpcServer::~GrpcServer() { Stop(); }

int GrpcServer::Port() const { return impl_->port; }

// A second caller that arrives during the first stop waits until it is done. It must not be called
// from a handler, since it waits for the handlers to return and would wait for itself.
void GrpcServer::Stop() {
  std::call_once(impl_->stopped, [this] {
    // Cancelled before the shutdown, so that long-lived streams watching this context can end;
    // shutdown cannot finish while a handler is still running.
    impl_->stopping.cancel();
    // A deadline already passed: pending calls are cancelled at once.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    // Returns once the server has fully shut down, after which the services may go.
    impl_->server->Wait();
  });
}

// Returns a running server or an error, never a half-started one: on failure the local impl is
// destroyed with everything it built. Port 0 asks the system for a free port, which Port() then
// reports.
clienterror::Result<std::unique_ptr<GrpcServer>> StartGrpcServer(ServerOptions options) {
  if (options.port < 0 || options.port > 65535) {
    return std::unexpected(clienterror::Plain("invalid port " + std::to_string(options.port)));
  }
  // Takes just the chain part out of options; the remaining fields are still read by Impl's
  // constructor below.
  ChainOptions chain = std::move(options.chain);
  // Filled in here because the chain's constructor gives defaults to its other options but not to
  // the access logger.
  if (!chain.access_logger) chain.access_logger = log::GetLogger("access");
  auto impl = std::make_unique<GrpcServer::Impl>(std::move(chain), options);
  const std::string address = "127.0.0.1:" + std::to_string(options.port);
  grpc::ServerBuilder builder;
  // Written by the framework during BuildAndStart, not by AddListeningPort, so it has to stay
  // alive until then. A value of 0 afterwards means that nothing was bound.
  int selected = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selected);
  // The framework shares ports with SO_REUSEPORT by default: two engines
  // would then both listen on one port. A taken port must fail the start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The builder keeps bare pointers to the services, which is why impl has to outlive the server
  // it is about to own.
  builder.RegisterService(&impl->sync_mapping);
  builder.RegisterService(&impl->auth);
  builder.RegisterService(&impl->history);
  builder.RegisterService(&impl->configuration);
  builder.RegisterService(&impl->notify);
  builder.RegisterService(&impl->transfer_task);
  impl->server = builder.BuildAndStart();
  // Both tests are needed: a failed start may give a null server, and a port left at 0 also counts
  // as failure. If a server does exist, it is shut down before impl is released.
  if (!impl->server || selected == 0) {
    if (impl->server) impl->server->Shutdown();
    return std::unexpected(
        clienterror::Plain("listen tcp " + address + ": bind: " + wrapped::BindFailureReason(options.port)));
  }
  impl->port = selected;
  // The chain needs the port really bound, because the peer lookup takes it together with the
  // peer's address. With a requested port of 0, options.port would be useless for this.
  impl->chain.SetPort(static_cast<std::uint16_t>(selected));
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

}  // namespace sylvane::app::grpcserver
