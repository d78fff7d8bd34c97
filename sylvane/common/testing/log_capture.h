#pragma once

// Test helper: installs a default logger that keeps every record as parsed
// JSON, and restores the previous default when it goes. Tests only; the sink
// is thread-safe, the scope belongs to the test's thread. The JSON library is
// declared only: most tests read the lines or messages, and its full header
// is a second of compile time in every unity batch that includes this one.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sylvane/common/log/logger.h"

namespace sylvane::testutil {

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view line, log::Level) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  clienterror::Error Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    return {};
  }
  // Every record parsed; a caller that reads them includes the JSON library.
  std::vector<nlohmann::json> Records() const;
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const;
  int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int flushes_ = 0;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : previous_(log::GetDefaultLogger()), sink_(std::make_shared<CaptureSink>()) {
    log::CoreOptions opts;
    opts.sink = sink_;
    opts.level = log::Level::kDebug;
    log::SetDefaultLogger(log::Logger(opts));
  }
  ~ScopedLogCapture() { log::SetDefaultLogger(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureSink& sink() { return *sink_; }

 private:
  log::Logger previous_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace sylvane::testutil
