/*
 * Builds named loggers on top of rotating file sinks and runs the thread that flushes them. A
 * logger is assembled once under the factory's mutex: options give a level and a file sink, the
 * sink is wrapped for shipping if configured, and the result is cached by name. A buffered record
 * marks a shared flush state, which wakes the flusher; that state has its own mutex, so marking
 * does not contend with logger creation. The destructor stops the thread before a last flush.
 */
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
  // "" becomes "_" and ".." becomes "_.."; "../escape" has already become ".._escape" above.
  if (stem.empty() || stem == "." || stem == "..") stem = "_" + stem;
  return stem;
}

// The 1 stands for a different unit in each use: one MiB, one backup, one day. An explicit 0 is
// passed through.
int OrDefault(const std::optional<int>& v) { return v ? *v : 1; }

// Writes the file and hands the same record to the log service's queue.
class ShippingTee final : public log::Sink {
 public:
  ShippingTee(std::shared_ptr<log::Sink> file, std::shared_ptr<ShippingSink> ship, std::string name)
      : file_(std::move(file)), ship_(std::move(ship)), name_(std::move(name)) {}
  void Write(std::string_view line, log::Level level) override {
    file_->Write(line, level);
    // The file gets the line as it came; the queue gets it without its line end, so "{...}\n"
    // ships as "{...}".
    std::string_view record = line;
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.remove_suffix(1);
    ship_->Ship(name_, record);
  }
  // Both flushes concern the file only; queued records are left to the shipping sink.
  clienterror::Error Flush() override { return file_->Flush(); }
  void FlushFromSignal() noexcept override { file_->FlushFromSignal(); }

 private:
  const std::shared_ptr<log::Sink> file_;
  const std::shared_ptr<ShippingSink> ship_;
  const std::string name_;
};

}  // namespace

LoggerFactory::LoggerFactory(FactoryOptions options) : options_(std::move(options)) {
  if (options_.flush_interval.count() > 0) {
    // Started in the body, once all members the loop uses are built.
    flusher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tolk-flush");
      FlushLoop();
    });
  }
}

LoggerFactory::~LoggerFactory() {
  {
    // Set under the lock, so the flusher cannot check the flag, miss the notification and then
    // sleep on.
    std::lock_guard lock(flush_->mu);
    flush_->stop = true;
  }
  flush_->cv.notify_all();
  // The loop uses this object's members, so it must have ended before they are destroyed.
  if (flusher_.joinable()) flusher_.join();
  (void)FlushAll();
}

void LoggerFactory::FlushState::MarkPending() {
  {
    std::lock_guard lock(mu);
    // Only the first record of a batch wakes the flusher; later ones return here until the flag is
    // cleared.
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
    // Collects a batch: at 1000 ms, a record at 0 ms and one at 900 ms leave in the same flush.
    // Only a stop cuts this short, not further records.
    st.cv.wait_for(lock, options_.flush_interval, [&] { return st.stop; });
    // Cleared before flushing: a record buffered meanwhile marks it again.
    st.pending = false;
    // Released while files are written, or each thread marking a record would wait for the disk.
    lock.unlock();
    (void)FlushAll();
    lock.lock();
  }
}

clienterror::Error LoggerFactory::FlushAll() {
  std::vector<std::shared_ptr<RotatingFileSink>> sinks;
  {
    std::lock_guard lock(mu_);
    // Copied so that GetLogger is not held up by file writes.
    sinks = sinks_;
  }
  clienterror::Error first;
  for (const auto& s : sinks) {
    auto err = s->Flush();
    // A failing sink does not keep the others from being flushed; the first error is the one
    // reported.
    if (err && !first) first = err;
  }
  return first;
}

// The caller holds mu_. One sink per name serves both the shipping and the local logger, so
// whichever is made first fixes the path and limits.
std::shared_ptr<RotatingFileSink> LoggerFactory::FileSinkLocked(std::string_view name, const log::LoggerOpt& opt) {
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  const std::string dir = opt.LogPath ? *opt.LogPath : options_.log_path;
  RotationLimits limits;
  // Clamped before the cast, since a negative size would turn into a huge unsigned one; widened
  // before multiplying, since 2048 MiB no longer fits an int.
  limits.max_bytes = static_cast<std::uint64_t>(std::max(OrDefault(opt.MaxSize), 1)) * 1024 * 1024;
  limits.max_backups = std::max(OrDefault(opt.MaxBackups), 0);
  limits.max_age_days = std::max(OrDefault(opt.MaxAge), 0);
  auto sink =
      std::make_shared<RotatingFileSink>(std::filesystem::path(dir) / (FileStem(name) + ".log"), limits, options_.now);
  // Captures the shared state, not `this`: a record written after the factory is gone still finds
  // a live mutex, just no thread to wake.
  if (options_.flush_interval.count() > 0) sink->OnPending([st = flush_] { st->MarkPending(); });
  sinks_.push_back(sink);
  files_.emplace(std::string(name), sink);
  return sink;
}

log::Logger LoggerFactory::MakeLogger(std::string_view name, std::shared_ptr<log::Sink> sink, log::Level level) const {
  log::CoreOptions core;
  core.sink = std::move(sink);
  core.level = level;
  core.name = std::string(name);
  core.time_format = log::TimeFormat::kRfc3339Nano;
  core.now = options_.now;
  std::vector<log::Field> fields = options_.fields;
  for (const auto& [k, v] : options_.tags) fields.push_back(log::String(k, v));
  return log::Logger(std::move(core)).With(fields);
}

log::Logger LoggerFactory::GetLogger(std::string_view name, std::span<const log::LoggerOptFunc> opts) {
  // Held from lookup to insertion, so two threads asking for a new name cannot both build it.
  std::lock_guard lock(mu_);
  if (auto it = loggers_.find(name); it != loggers_.end()) return it->second;

  log::LoggerOpt opt;
  for (const auto& fn : opts) {
    if (fn) fn(opt);
  }
  const auto level = log::ParseLevel(opt.LogLevel ? *opt.LogLevel : options_.level);
  std::shared_ptr<log::Sink> sink = FileSinkLocked(name, opt);
  if (options_.shipping) sink = std::make_shared<ShippingTee>(std::move(sink), options_.shipping, std::string(name));
  // A level text that does not parse means info, even if the factory's own level is another.
  log::Logger logger = MakeLogger(name, std::move(sink), level.value_or(log::Level::kInfo));
  loggers_.emplace(std::string(name), logger);
  return logger;
}

log::Logger LoggerFactory::GetLocalLogger(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = local_loggers_.find(name); it != local_loggers_.end()) return it->second;
  const auto level = log::ParseLevel(options_.level);
  // Empty options give the factory's log path and the default limits. The logger gets the bare
  // file sink, without the tee, and its own cache, so GetLogger cannot return it.
  log::Logger logger = MakeLogger(name, FileSinkLocked(name, {}), level.value_or(log::Level::kInfo));
  local_loggers_.emplace(std::string(name), logger);
  return logger;
}

}  // namespace sylvane::tolk
