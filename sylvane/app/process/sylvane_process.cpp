#include "sylvane/app/process/sylvane_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <ostream>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/factory/user/user_services.h"
#include "sylvane/app/grpcserver/grpc_server.h"
#include "sylvane/app/process/data_folder_lock.h"
#include "sylvane/app/process/pid_file.h"
#include "sylvane/app/process/process_info.h"
#include "sylvane/app/process/telemetry.h"
#include "sylvane/app/process/tls_trust.h"
#include "sylvane/appinfo/appinfo.h"
#include "sylvane/common/crashhandler/crash_handler.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/notification/notification.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/tolk/factory.h"

namespace sylvane::app::process {

namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

void InitLog(const std::string& log_path, const std::string& data_path) {
  std::error_code ec;
  std::filesystem::create_directories(log_path, ec);
  std::filesystem::create_directories(data_path, ec);
  tolk::FactoryOptions opts;
  opts.log_path = runtime::CleanPath(log_path);
  opts.level = "info";
  opts.tags = {
      {"app_version", std::string(appinfo::Version())}, {"os", std::string(appinfo::OS())}, {"host", HostName()}};
  opts.shipping = StartLogShipping(opts.tags, HostName());
  auto factory = std::make_shared<tolk::LoggerFactory>(std::move(opts));
  RouteShippingLogs(*factory);
  log::SetDefaultFactory(factory);
  log::SetDefaultLogger(factory->GetLogger("sylvane", {}));
  log::Infof("InitLogger", log::String("Version", std::string(appinfo::Version())),
             log::String("GitTag", std::string(appinfo::GitTag())));
}

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

clienterror::Result<std::string> GetPidFilePath() {
  SYLVANE_TRY(auto exe, SelfExePath());
  return (std::filesystem::path(exe).parent_path() / kPidFileName).string();
}

SylvaneProcess::SylvaneProcess(std::ostream& out) : out_(out) {}
SylvaneProcess::~SylvaneProcess() = default;

clienterror::Error SylvaneProcess::Start(const config::StartFlags& flags) {
  auto pid_path = GetPidFilePath();
  if (!pid_path) {
    log::Errorf("EvtAppStartFailed", log::Error(pid_path.error()));
    return pid_path.error();
  }
  auto process = NewProcessWithPidFile(*pid_path);
  if (!process) {
    log::Errorf("EvtAppStartFailed", log::Error(process.error()));
    return process.error();
  }
  process_ = std::move(*process);
  if (auto err = config::InitConfig(flags)) return err;
  // Before anything opens the engine's databases or writes into the folder.
  auto data_lock = DataFolderLock::Acquire(config::Process().GetString(config::kDataPath), ::getpid());
  if (!data_lock) {
    log::Errorf("EvtAppStartFailed", log::Error(data_lock.error()));
    return data_lock.error();
  }
  data_lock_ = std::move(*data_lock);
  if (auto err = InstallTlsTrust()) {
    log::Errorf("InstallTlsTrustErr", log::Error(err));
    return err;
  }

  auto& reg = config::Process();
  const std::string data_path = reg.GetString(config::kDataPath);
  const std::string log_path = reg.GetString(config::kLogPath);
  InitLog(log_path, data_path);
  TelemetryTarget telemetry;
  telemetry.otlp_endpoint = reg.GetString(config::kOtlpEndpoint);
  if (const std::string ratio = reg.GetString(config::kTraceSampleRatio); !ratio.empty()) {
    // Text that is not a number is out of range.
    char* end = nullptr;
    telemetry.sample_ratio = std::strtod(ratio.c_str(), &end);
    if (end == ratio.c_str() || *end != '\0') telemetry.sample_ratio = -1;
  }
  if (auto err = InitTrace("sylvane", appinfo::Version(), telemetry)) log::Errorf("InitTraceErr", log::Error(err));
  log::Infof("InitTrace", log::String("Version", std::string(appinfo::Version())),
             log::String("GitTag", std::string(appinfo::GitTag())));
  if (auto err = InitMetric("sylvane", appinfo::Version(), std::chrono::seconds(300), telemetry)) {
    log::Errorf("InitMetricErr", log::Error(err));
  }
  log::Infof("InitMetrics", log::String("Version", std::string(appinfo::Version())),
             log::String("GitTag", std::string(appinfo::GitTag())));
  notification::GetNotificationMgr().Start();
  log::Infof("NotificationMgrStarted");

  // From here a failure is caught here: logged, a crash file written, and
  // (unlike a silent success) returned, so the host sees the failure line.
  clienterror::Error failure;
  std::string stack;
  try {
    failure = Serve();
    if (!failure) return {};
    stack = crashhandler::RoutineStack();
  } catch (const std::exception& e) {
    failure = clienterror::Plain(e.what());
    stack = crashhandler::RoutineStack();
  } catch (...) {
    failure = clienterror::Plain("unknown exception");
  }
  log::Errorf("EvtProcessPanic", log::String("StackTrace", stack), log::String("Error", failure.Text()));
  crashhandler::CrashHandler(log_path, "sylvane", clienterror::Value(failure));
  log::Infof("SylvaneExit");
  return failure;
}

clienterror::Error SylvaneProcess::Serve() {
  auto& reg = config::Process();
  const auto port = reg.GetInt(config::kPort);
  const std::string data_path = reg.GetString(config::kDataPath);
  const std::string log_path = reg.GetString(config::kLogPath);
  const std::string config_path = reg.GetString(config::kConfigPath);
  const std::string policy = reg.GetString(config::kStartPolicy);

  // Checked before the narrowing, so the message names the value given.
  if (port < 0 || port > 65535) return clienterror::Plain("invalid port " + std::to_string(port));
  grpcserver::ServerOptions opts;
  opts.port = static_cast<int>(port);
  opts.data_path = data_path;
  opts.log_path = log_path;
  opts.config_path = config_path;
  opts.start_policy = policy;
  {
    factory::ServiceFactoryOptions slots;
    factory::FillUserServiceSlots(slots);
    opts.new_mapping_service = std::move(slots.newService);
    opts.new_mapping_watcher = std::move(slots.newWatcher);
    opts.new_health_monitor = std::move(slots.newMonitor);
  }
  // The users' device services look their disks up in the one watcher.
  SYLVANE_TRY(auto watcher, factory::GetLocalDeviceWatcherSingleInstance());
  if (auto err = watcher->Start()) log::Errorf("LocalDeviceWatcherStartErr", log::Error(err));
  SYLVANE_TRY(server_, grpcserver::StartGrpcServer(std::move(opts)));

  // The bound port: the same as the one asked for, except that port 0 lets
  // the system pick one, which the host can only learn from this line.
  out_ << "SylvaneStarted " << server_->Port() << ' ' << data_path << ' ' << log_path << ' ' << config_path << ' '
       << policy << '\n'
       << std::flush;
  log::Infof("SylvaneStarted", log::String("Version", std::string(appinfo::Version())),
             log::String("GitTag", std::string(appinfo::GitTag())), log::Int64("Port", server_->Port()),
             log::String("DataPath", data_path), log::String("LogPath", log_path),
             log::String("ConfigPath", config_path), log::String("StartPolicy", policy));

  process_->GracefullyExit([this] { return Stop(); });
  log::Infof("SylvaneExit");
  StopTelemetryExport();
  StopLogShipping();
  (void)log::GetDefaultLogger().Flush();
  return {};
}

clienterror::Error SylvaneProcess::Stop() {
  if (server_) server_->Stop();
  if (auto watcher = factory::GetLocalDeviceWatcherSingleInstance()) (*watcher)->Stop();
  notification::GetNotificationMgr().Close();
  log::Warnf("SylvaneExit", log::Int64("Pid", ::getpid()));
  return {};
}

clienterror::Error StopSylvaneProcess() {
  SYLVANE_TRY(auto pid_path, GetPidFilePath());
  SYLVANE_TRY(auto proc, LoadProcessWithPidFile(pid_path));
  return proc->Terminate();
}

}  // namespace sylvane::app::process
