// The `sylvane` executable: `start` runs the engine until a stop signal,
// `stop` signals a running engine, `version` prints the build information.
// A failed start or stop prints its failure line (the host reads standard
// output) and ends with status 1, so that a service manager sees it too.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/app/config/config.h"
#include "sylvane/app/process/sylvane_process.h"
#include "sylvane/appinfo/appinfo.h"
#include "sylvane/common/log/logger.h"

namespace {

using sylvane::app::config::StartFlags;

// Where `stop` sends its log records: its one failure line is its answer.
class DiscardSink final : public sylvane::log::Sink {
 public:
  void Write(std::string_view, sylvane::log::Level) override {}
  sylvane::clienterror::Error Flush() override { return {}; }
};

void PrintVersion(std::ostream& out) {
  namespace ai = sylvane::appinfo;
  // Each label ends with a blank and one more separates it from the value.
  out << "Sylvane:\n"
      << "Version = " << ' ' << ai::Version() << '\n'
      << "OS = " << ' ' << ai::OS() << '\n'
      << "ARCH = " << ' ' << ai::Arch() << '\n'
      << "GitTag = " << ' ' << ai::GitTag() << '\n'
      << "ClientID = " << ' ' << ai::ClientID() << '\n'
      << "RedirectURL = " << ' ' << ai::ClientRedirectUrl() << '\n'
      << std::flush;
}

int Run(int argc, char** argv) {
  CLI::App app{"Sylvane", "Sylvane"};
  app.footer("");
  auto* version = app.add_subcommand("version", "");
  auto* start = app.add_subcommand("start", "start Sylvane");
  auto* stop = app.add_subcommand("stop", "stop Sylvane");
  app.require_subcommand(0, 1);

  std::string log_path, data_path, dev_name, config_path, start_policy = "AutoStart";
  std::int64_t port = 4100;
  auto* o_log = start->add_option("--logPath", log_path, "log path");
  auto* o_data = start->add_option("--dataPath", data_path, "data path");
  auto* o_port = start->add_option("--port", port, "port")->capture_default_str();
  auto* o_dev = start->add_option("--devName", dev_name, "custom device name");
  auto* o_conf = start->add_option("--configPath", config_path, "config path for sync mapping and system config");
  auto* o_policy =
      start->add_option("--startPolicy", start_policy, "start policy for sync mapping")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, std::cout, std::cout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // Parser errors print the message and usage, and still end with 0.
    app.exit(e, std::cout, std::cout);
    std::cout << app.help() << std::flush;
    return 0;
  }

  if (*version) {
    PrintVersion(std::cout);
    return 0;
  }
  if (*stop) {
    sylvane::log::CoreOptions quiet;
    quiet.sink = std::make_shared<DiscardSink>();
    sylvane::log::SetDefaultLogger(sylvane::log::Logger(std::move(quiet)));
    if (auto err = sylvane::app::process::StopSylvaneProcess()) {
      std::cout << "Stop Sylvane Process Failed: " << err.Text() << std::endl;
      return 1;
    }
    return 0;
  }
  if (*start) {
    StartFlags flags;
    if (o_log->count() > 0) flags.logPath = log_path;
    if (o_data->count() > 0) flags.dataPath = data_path;
    if (o_port->count() > 0) flags.port = port;
    if (o_dev->count() > 0) flags.devName = dev_name;
    if (o_conf->count() > 0) flags.configPath = config_path;
    if (o_policy->count() > 0) flags.startPolicy = start_policy;
    sylvane::app::process::SylvaneProcess proc(std::cout);
    if (auto err = proc.Start(flags)) {
      std::cout << "Start Sylvane Process Failed: " << err.Text() << std::endl;
      return 1;
    }
    return 0;
  }
  std::cout << app.help() << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the signal wait receives them.
  sylvane::app::process::BlockStopSignals();
  return Run(argc, argv);
}
