#pragma once

// The log factory of the engine: named JSON-line file loggers, one file per
// logger ("<name>.log" in the log path), rotated by size, each made once
// and kept under its name; buffered records reach their files periodically,
// on FlushAll and on every way out of the process. With a shipping sink
// every record of a logger also goes there; loggers from GetLocalLogger
// write the same files and never ship. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/tolk/rotating_file.h"
#include "sylvane/common/tolk/shipping.h"

namespace sylvane::tolk {

struct FactoryOptions {
  std::string log_path;  // directory of loggers made without a LogPath option
  std::string level = "info";
  std::vector<log::Field> fields;                         // added to every record
  std::vector<std::pair<std::string, std::string>> tags;  // added to every record after the fields
  log::NowFunc now;                                       // the system clock when empty
  // How long a buffered record waits at most for its file; zero leaves it
  // to Flush. The flusher sleeps while nothing is buffered.
  std::chrono::milliseconds flush_interval{1000};
  // Receives every record of GetLogger's loggers; none: nothing ships.
  std::shared_ptr<ShippingSink> shipping;
};

class LoggerFactory final : public log::Factory {
 public:
  explicit LoggerFactory(FactoryOptions options);
  ~LoggerFactory() override;
  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

  // The logger made earlier under the name, else a new one kept under it.
  // Never fails: a logger whose file cannot be opened drops its records.
  log::Logger GetLogger(std::string_view name, std::span<const log::LoggerOptFunc> opts) override;
  // A logger writing to the file of the logger `name` (made with the
  // factory's settings when new) that never ships: for the shipping code's
  // own records, which must not feed themselves.
  log::Logger GetLocalLogger(std::string_view name);

  // Writes out every logger's buffered records.
  clienterror::Error FlushAll();

 private:
  void FlushLoop();
  std::shared_ptr<RotatingFileSink> FileSinkLocked(std::string_view name, const log::LoggerOpt& opt);
  log::Logger MakeLogger(std::string_view name, std::shared_ptr<log::Sink> sink, log::Level level) const;

  // Shared with the sinks, which may outlive the factory inside loggers.
  struct FlushState {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool stop = false;
    void MarkPending();
  };

  const FactoryOptions options_;
  std::mutex mu_;
  std::map<std::string, log::Logger, std::less<>> loggers_;
  std::vector<std::shared_ptr<RotatingFileSink>> sinks_;
  std::map<std::string, std::shared_ptr<RotatingFileSink>, std::less<>> files_;  // by logger name
  std::map<std::string, log::Logger, std::less<>> local_loggers_;
  const std::shared_ptr<FlushState> flush_ = std::make_shared<FlushState>();
  std::thread flusher_;
};

}  // namespace sylvane::tolk
