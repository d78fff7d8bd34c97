#pragma once

// The engine's one local RPC server on 127.0.0.1: registers the six
// services of the interface, each method wrapped by the call chain
// (call_chain.h) and served by its controller. Start on the start-up
// thread; Stop from any thread, once.
//
//   auto server = StartGrpcServer({.port = 4100, .data_path = d, .log_path = l});
//   if (!server) ...;              // e.g. the port is taken
//   (*server)->Stop();

#include <cstdint>
#include <memory>
#include <string>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/grpcserver/call_chain.h"
#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::grpcserver {

struct ServerOptions {
  int port = 4100;  // 0: any free port (tests)
  std::string data_path;
  std::string log_path;
  std::string config_path;
  std::string start_policy = "AutoStart";
  // The constructor of a user's mapping service; empty: sign-ins succeed
  // but the user's services cannot be built yet.
  app::factory::NewSyncMappingServiceFunc new_mapping_service;
  // A user's cloud-state watcher and health monitor; empty: none.
  app::factory::NewSyncMappingWatcherFunc new_mapping_watcher;
  app::factory::NewSyncHealthMonitorFunc new_health_monitor;
  // Parts left empty: the "access" logger, the kernel's socket tables, this
  // process's uid and the client registry.
  ChainOptions chain;
};

class GrpcServer {
 public:
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // The bound port.
  int Port() const;
  // Closes the listener and cuts open calls and streams at once; handlers
  // still running are not waited for beyond their cancellation.
  void Stop();

  struct Impl;

 private:
  friend clienterror::Result<std::unique_ptr<GrpcServer>> StartGrpcServer(ServerOptions options);
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:<port> and serves on the framework's threads. Fails when
// the address cannot be bound.
clienterror::Result<std::unique_ptr<GrpcServer>> StartGrpcServer(ServerOptions options);

}  // namespace sylvane::app::grpcserver
