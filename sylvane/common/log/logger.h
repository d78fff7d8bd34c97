#pragma once

// The engine's logging facade: structured records written as one JSON object
// per line, keys in a fixed order: "Level", "Timestamp", "Logger" (named
// loggers only), "Caller", "Message", then the attached fields, the field
// providers' fields and the record's own fields; every key appears once.
// Loggers are immutable values usable from any thread; sinks must be
// thread-safe. The process default and factory may be swapped at any time.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/field.h"

namespace sylvane::runtime {
class Context;
}

namespace sylvane::log {

enum class Level : std::int8_t { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level);
// A level from its name in any case ("info", "WARN"); nullopt when unknown.
std::optional<Level> ParseLevel(std::string_view name);

// The message of a record together with the place that wrote it.
struct Msg {
  // clang-format off
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location where = std::source_location::current()) : text(s), loc(where) {}
  // clang-format on
  std::string_view text;
  std::source_location loc;
};

// One field or a run of them, as passed to the record operations.
struct FieldRef {
  FieldRef(const Field& f) : data(&f), size(1) {}
  FieldRef(const std::vector<Field>& v) : data(v.data()), size(v.size()) {}
  const Field* data;
  std::size_t size;
};

// Where encoded lines go. Implementations must be thread-safe: loggers on
// any thread share a sink.
class Sink {
 public:
  virtual ~Sink() = default;
  // One whole record, line ending included, in one write.
  virtual void Write(std::string_view line, Level level) = 0;
  virtual clienterror::Error Flush() = 0;
  // Writes out what is buffered from inside a crash signal handler: must be
  // async-signal-safe (no allocation, no waiting on a lock another thread may
  // never release); best effort. Sinks that buffer nothing keep this no-op.
  virtual void FlushFromSignal() noexcept {}
};

// A sink that buffers records keeps one of these while it is open, so that
// every way out of the process writes it out: exit, Fatal on any logger, the
// crash handler, and abort or a crash signal (SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE, SIGILL; the handlers are installed with the first registration and
// hand the signal on to whatever handler was there before). Make it the
// sink's last member so that it goes before the rest of the sink; its
// destructor waits for a flush of the sink that is under way.
class OpenSinkRegistration {
 public:
  explicit OpenSinkRegistration(Sink* sink) noexcept;
  ~OpenSinkRegistration();
  OpenSinkRegistration(const OpenSinkRegistration&) = delete;
  OpenSinkRegistration& operator=(const OpenSinkRegistration&) = delete;

 private:
  int slot_ = -1;  // -1: every slot was taken, the sink is not covered
};

// Flushes every registered sink; the first failure is returned. Any thread.
clienterror::Error FlushOpenSinks();
// The same from a signal handler (async-signal-safe).
void FlushOpenSinksFromSignal() noexcept;

// Standard output, one write call per record.
std::shared_ptr<Sink> StdoutSink();

enum class TimeFormat : std::uint8_t {
  kRfc3339Seconds,  // local time to the whole second
  kRfc3339Nano,     // local time with up to nine fraction digits, trailing zeros dropped
};

using NowFunc = std::function<TimePoint()>;

// Settings of the structured logger beneath a Logger.
struct CoreOptions {
  std::shared_ptr<Sink> sink;
  Level level = Level::kDebug;
  std::string name;  // written under "Logger" when not empty
  TimeFormat time_format = TimeFormat::kRfc3339Seconds;
  NowFunc now;  // the system clock when empty
};

class FieldProvider {
 public:
  virtual ~FieldProvider() = default;
  virtual std::vector<Field> GetLogFields() const = 0;
};
using FieldProviderPtr = std::shared_ptr<const FieldProvider>;

// A logger is an immutable value; copies share everything. Every With*
// operation returns a new logger. A default-made logger writes nothing.
class Logger {
 public:
  Logger() = default;
  explicit Logger(CoreOptions options);

  explicit operator bool() const noexcept { return s_ != nullptr; }
  // Same underlying state (the identity of a logger value).
  friend bool operator==(const Logger& a, const Logger& b) noexcept { return a.s_ == b.s_; }

  template <class... F>
  [[gnu::always_inline]] void DPanicf(Msg m, const F&... f) const {
    Write(Level::kDPanic, m, {FieldRef(f)...});
  }
  template <class... F>
  [[gnu::always_inline]] void Debugf(Msg m, const F&... f) const {
    Write(Level::kDebug, m, {FieldRef(f)...});
  }
  template <class... F>
  [[gnu::always_inline]] void Infof(Msg m, const F&... f) const {
    Write(Level::kInfo, m, {FieldRef(f)...});
  }
  template <class... F>
  [[gnu::always_inline]] void Warnf(Msg m, const F&... f) const {
    Write(Level::kWarn, m, {FieldRef(f)...});
  }
  template <class... F>
  [[gnu::always_inline]] void Errorf(Msg m, const F&... f) const {
    Write(Level::kError, m, {FieldRef(f)...});
  }
  // Writes the record, then throws runtime::Panic carrying the message.
  template <class... F>
  [[noreturn, gnu::always_inline]] void Panicf(Msg m, const F&... f) const {
    Write(Level::kPanic, m, {FieldRef(f)...});
    RaiseAfter(m);
  }
  // Writes the record, flushes, then ends the process with status 1.
  template <class... F>
  [[noreturn, gnu::always_inline]] void Fatalf(Msg m, const F&... f) const {
    Write(Level::kFatal, m, {FieldRef(f)...});
    ExitAfter();
  }

  template <class... A>
  [[gnu::always_inline]] void DPanicv(Msg m, A&&... a) const {
    Writev(Level::kDPanic, m, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[gnu::always_inline]] void Debugv(Msg m, A&&... a) const {
    Writev(Level::kDebug, m, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[gnu::always_inline]] void Infov(Msg m, A&&... a) const {
    Writev(Level::kInfo, m, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[gnu::always_inline]] void Warnv(Msg m, A&&... a) const {
    Writev(Level::kWarn, m, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[gnu::always_inline]] void Errorv(Msg m, A&&... a) const {
    Writev(Level::kError, m, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[noreturn, gnu::always_inline]] void Panicv(Msg m, A&&... a) const {
    Writev(Level::kPanic, m, {Arg(std::forward<A>(a))...});
    RaiseAfter(m);
  }
  template <class... A>
  [[noreturn, gnu::always_inline]] void Fatalv(Msg m, A&&... a) const {
    Writev(Level::kFatal, m, {Arg(std::forward<A>(a))...});
    ExitAfter();
  }

  clienterror::Error Flush() const;

  template <class... F>
  Logger With(const F&... f) const {
    return WithFields({FieldRef(f)...});
  }
  template <class... A>
  [[gnu::always_inline]] Logger Withv(A&&... a) const {
    return WithArgs({Arg(std::forward<A>(a))...});
  }
  // Records the caller n frames further out (n may be negative).
  Logger WithCallerSkip(int n) const;
  // Adds the log context that a local request carries in its incoming
  // metadata under "x-vorn-context-log"; the receiver itself when there is
  // none. Throws runtime::Panic on an odd number of values.
  Logger WithContext(const runtime::Context& ctx) const;
  Logger WithFieldProvider(std::initializer_list<FieldProviderPtr> providers) const;
  Logger WithFieldProvider(std::span<const FieldProviderPtr> providers) const;

  bool Enabled(Level level) const;
  int CallerSkip() const;

  // Out-of-line record entry points behind the inline operations above.
  void Write(Level level, const Msg& m, std::initializer_list<FieldRef> fields) const;
  void Writev(Level level, const Msg& m, std::initializer_list<Arg> args) const;
  Logger WithFields(std::initializer_list<FieldRef> fields) const;
  Logger WithArgs(std::initializer_list<Arg> args) const;

  struct State;

 private:
  explicit Logger(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  [[noreturn]] void RaiseAfter(const Msg& m) const;
  [[noreturn]] void ExitAfter() const;

  std::shared_ptr<const State> s_;
};

// ---- factories -----------------------------------------------------------------

// Optional settings read by a factory.
struct LoggerOpt {
  std::optional<std::string> LogPath;
  std::optional<std::string> LogLevel;
  std::optional<int> MaxSize;
  std::optional<int> MaxBackups;
  std::optional<int> MaxAge;
};
using LoggerOptFunc = std::function<void(LoggerOpt&)>;
LoggerOptFunc LogPath(std::string dir);
LoggerOptFunc LogLevel(std::string level);

class Factory {
 public:
  virtual ~Factory() = default;
  virtual Logger GetLogger(std::string_view name, std::span<const LoggerOptFunc> opts) = 0;
};

// Makes a new standard-output logger whatever the name and options.
class DefaultFactory final : public Factory {
 public:
  Logger GetLogger(std::string_view name, std::span<const LoggerOptFunc> opts) override;
};

// A JSON-line logger on standard output at level Debug, local time to the
// whole second, no name.
Logger NewStdoutLogger();

// ---- process state and shortcuts ---------------------------------------------------

// The installed factory's logger, or a new standard-output logger.
Logger GetLogger(std::string_view name, std::span<const LoggerOptFunc> opts = {});
inline Logger GetLogger(std::string_view name, std::initializer_list<LoggerOptFunc> opts) {
  return GetLogger(name, std::span<const LoggerOptFunc>(opts.begin(), opts.size()));
}
void SetDefaultFactory(std::shared_ptr<Factory> factory);
// An empty logger leaves the default unchanged.
void SetDefaultLogger(Logger logger);
Logger GetDefaultLogger();
Logger WithContext(const runtime::Context& ctx);
template <class... F>
Logger With(const F&... f) {
  return GetDefaultLogger().WithFields({FieldRef(f)...});
}

template <class... F>
[[gnu::always_inline]] inline void Debugf(Msg m, const F&... f) {
  GetDefaultLogger().Write(Level::kDebug, m, {FieldRef(f)...});
}
template <class... A>
[[gnu::always_inline]] inline void Debugv(Msg m, A&&... a) {
  GetDefaultLogger().Writev(Level::kDebug, m, {Arg(std::forward<A>(a))...});
}
template <class... F>
[[gnu::always_inline]] inline void Infof(Msg m, const F&... f) {
  GetDefaultLogger().Write(Level::kInfo, m, {FieldRef(f)...});
}
template <class... A>
[[gnu::always_inline]] inline void Infov(Msg m, A&&... a) {
  GetDefaultLogger().Writev(Level::kInfo, m, {Arg(std::forward<A>(a))...});
}
template <class... F>
[[gnu::always_inline]] inline void Warnf(Msg m, const F&... f) {
  GetDefaultLogger().Write(Level::kWarn, m, {FieldRef(f)...});
}
template <class... F>
[[gnu::always_inline]] inline void Errorf(Msg m, const F&... f) {
  GetDefaultLogger().Write(Level::kError, m, {FieldRef(f)...});
}
template <class... F>
[[noreturn, gnu::always_inline]] inline void Panicf(Msg m, const F&... f) {
  GetDefaultLogger().Panicf(m, f...);
}
template <class... F>
[[noreturn, gnu::always_inline]] inline void Fatalf(Msg m, const F&... f) {
  GetDefaultLogger().Fatalf(m, f...);
}
clienterror::Error Flush();

}  // namespace sylvane::log
