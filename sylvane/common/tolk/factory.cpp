#include "sylvane/common/tolk/factory.h"

#include <pthread.h>

#include <algorithm>

namespace sylvane::tolk {

namespace {

// A logger's name becomes a file name; keep it one plain path element.
std::string FileStem(std::string_view name) {
  std::string stem(name);
  std::replace(stem.begin(), stem.end(), '/', '_');
  std::replace(stem.begin(), stem.end(), '\0', '_');
  if (stem.empty() || stem == "." || stem == "..") stem = "_" + stem;
  return stem;
}

int OrDefault(const std::optional<int>& v) { return v ? *v : 1; }

}  // namespace

LoggerFactory::LoggerFactory(FactoryOptions options) : options_(std::move(options)) {
  if (options_.flush_interval.count() > 0) {
    flusher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tolk-flush");
      FlushLoop();
    });
  }
}

LoggerFactory::~LoggerFactory() {
  {
    std::lock_guard lock(flush_->mu);
    flush_->stop = true;
  }
  flush_->cv.notify_all();
  if (flusher_.joinable()) flusher_.join();
  (void)FlushAll();
}

void LoggerFactory::FlushState::MarkPending() {
  {
    std::lock_guard lock(mu);
    if (pending) return;
    pending = true;
  }
  cv.notify_all();
}

void LoggerFactory::FlushLoop() {
  FlushState& st = *flush_;
  std::unique_lock lock(st.mu);
  while (!st.stop) {
    // Idle until a record is buffered, then give it at most one interval.
    st.cv.wait(lock, [&] { return st.stop || st.pending; });
    if (st.stop) break;
    st.cv.wait_for(lock, options_.flush_interval, [&] { return st.stop; });
    // Cleared before flushing: a record buffered meanwhile marks it again.
    st.pending = false;
    lock.unlock();
    (void)FlushAll();
    lock.lock();
  }
}

clienterror::Error LoggerFactory::FlushAll() {
  std::vector<std::shared_ptr<RotatingFileSink>> sinks;
  {
    std::lock_guard lock(mu_);
    sinks = sinks_;
  }
  clienterror::Error first;
  for (const auto& s : sinks) {
    auto err = s->Flush();
    if (err && !first) first = err;
  }
  return first;
}

log::Logger LoggerFactory::GetLogger(std::string_view name, std::span<const log::LoggerOptFunc> opts) {
  std::lock_guard lock(mu_);
  if (auto it = loggers_.find(name); it != loggers_.end()) return it->second;

  log::LoggerOpt opt;
  for (const auto& fn : opts) {
    if (fn) fn(opt);
  }
  const std::string dir = opt.LogPath ? *opt.LogPath : options_.log_path;
  const auto level = log::ParseLevel(opt.LogLevel ? *opt.LogLevel : options_.level);
  RotationLimits limits;
  limits.max_bytes = static_cast<std::uint64_t>(std::max(OrDefault(opt.MaxSize), 1)) * 1024 * 1024;
  limits.max_backups = std::max(OrDefault(opt.MaxBackups), 0);
  limits.max_age_days = std::max(OrDefault(opt.MaxAge), 0);

  auto sink =
      std::make_shared<RotatingFileSink>(std::filesystem::path(dir) / (FileStem(name) + ".log"), limits, options_.now);
  log::CoreOptions core;
  core.sink = sink;
  core.level = level.value_or(log::Level::kInfo);
  core.name = std::string(name);
  core.time_format = log::TimeFormat::kRfc3339Nano;
  core.now = options_.now;

  std::vector<log::Field> fields = options_.fields;
  for (const auto& [k, v] : options_.tags) fields.push_back(log::String(k, v));
  log::Logger logger = log::Logger(std::move(core)).With(fields);

  if (options_.flush_interval.count() > 0) sink->OnPending([st = flush_] { st->MarkPending(); });
  sinks_.push_back(std::move(sink));
  loggers_.emplace(std::string(name), logger);
  return logger;
}

}  // namespace sylvane::tolk
