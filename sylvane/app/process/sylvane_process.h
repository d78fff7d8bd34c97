#pragma once

// The engine process: the `start` sequence (PID file, configuration, the
// data folder's lock, log files, trace and metric start, notification loop,
// RPC server, start line, signal wait, stop) and the `stop` command. Runs on the main thread, which
// must have blocked HUP, INT, TERM and QUIT before any other thread exists
// (BlockStopSignals), so that the signal wait sees them.

#include <iosfwd>
#include <memory>
#include <string>

#include "sylvane/app/config/config.h"
#include "sylvane/app/process/data_folder_lock.h"
#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::grpcserver {
class GrpcServer;
}

namespace sylvane::app::process {

class Process;

// Blocks the stop signals in the calling thread and every thread it starts.
void BlockStopSignals();

// "<dir of the executable>/sylvane.pid".
clienterror::Result<std::string> GetPidFilePath();

class SylvaneProcess {
 public:
  explicit SylvaneProcess(std::ostream& out);
  ~SylvaneProcess();

  // Returns after the engine has stopped, or with the error that ended the
  // start (the caller prints the failure line).
  clienterror::Error Start(const config::StartFlags& flags);
  clienterror::Error Stop();

 private:
  clienterror::Error Serve();

  std::ostream& out_;
  std::unique_ptr<Process> process_;
  // Held from the configuration's load to the process's end.
  DataFolderLock data_lock_;
  std::unique_ptr<grpcserver::GrpcServer> server_;
};

// The `stop` command: TERM to the engine recorded in the PID file.
clienterror::Error StopSylvaneProcess();

}  // namespace sylvane::app::process
