#include "sylvane/common/log/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "sylvane/common/clienterror/stack.h"
#include "sylvane/common/log/encode.h"
#include "sylvane/common/log/metadata.h"
#include "sylvane/common/runtime/panic.h"

namespace sylvane::log {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

// Keys of the record itself; a field that reuses one gets the "ctx." prefix.
constexpr std::array<std::string_view, 6> kRecordKeys = {"Level",  "Timestamp", "Logger",
                                                         "Caller", "Message",   "StackTrace"};
constexpr std::string_view kPeerKeyPrefix = "ctx.";

class StdoutSinkImpl final : public Sink {
 public:
  void Write(std::string_view line, Level) override {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  clienterror::Error Flush() override { return {}; }  // nothing is buffered
};

// "dir/file:line" from a full source path.
void AppendCaller(std::string& out, std::string_view file, unsigned line) {
  std::size_t cut = 0;
  const auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const auto prev = file.rfind('/', last - 1);
    cut = prev == std::string_view::npos ? 0 : prev + 1;
  }
  file.remove_prefix(cut);
  out += '"';
  out.append(file);
  out += ':';
  out += std::to_string(line);
  out += '"';
}

bool IsFacadeFrame(const clienterror::Frame& f) {
  return f.file.ends_with("common/log/logger.h") || f.file.ends_with("common/log/logger.cpp");
}

}  // namespace

struct Core {
  std::shared_ptr<Sink> sink;
  Level level;
  TimeFormat time_format;
  NowFunc now;
  std::string name_fragment;  // ,"Logger":"<name>" or empty
};

// One key of a record and its encoding, ',"key":value'.
struct EncodedEntry {
  std::string key;
  std::string json;
  bool verbose_of_previous = false;  // goes with the error entry before it
};

struct Logger::State {
  std::shared_ptr<const Core> core;
  std::vector<EncodedEntry> attached;  // keys unique, in the order first attached
  std::vector<FieldProviderPtr> providers;
  int skip = 0;
};

std::string_view LevelName(Level level) {
  const int i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(kLevelNames.size())) return "UNKNOWN";
  return kLevelNames[static_cast<std::size_t>(i)];
}

std::optional<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const auto& n = kLevelNames[i];
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == std::toupper(static_cast<unsigned char>(b));
        })) {
      return static_cast<Level>(static_cast<int>(i) - 1);
    }
  }
  return std::nullopt;
}

std::shared_ptr<Sink> StdoutSink() {
  static const auto sink = std::make_shared<StdoutSinkImpl>();
  return sink;
}

Logger::Logger(CoreOptions o) {
  auto core = std::make_shared<Core>();
  core->sink = o.sink ? std::move(o.sink) : StdoutSink();
  core->level = o.level;
  core->time_format = o.time_format;
  core->now = o.now ? std::move(o.now) : NowFunc([] { return TimePoint(std::chrono::system_clock::now()); });
  if (!o.name.empty()) {
    core->name_fragment = ",\"Logger\":";
    clienterror::AppendJsonString(core->name_fragment, o.name, false);
  }
  auto st = std::make_shared<State>();
  st->core = std::move(core);
  s_ = std::move(st);
}

bool Logger::Enabled(Level level) const { return s_ && level >= s_->core->level; }

int Logger::CallerSkip() const { return s_ ? s_->skip : 0; }

namespace {

// The record's caller: the call site itself, or with a positive caller skip
// the frame that many calls further out.
struct CallerInfo {
  std::string_view file;
  unsigned line;
  std::string owned;
};

std::vector<Field> AskProviders(const std::vector<FieldProviderPtr>& providers) {
  std::vector<Field> out;
  for (const auto& p : providers) {
    if (!p) continue;
    auto fs = p->GetLogFields();
    std::move(fs.begin(), fs.end(), std::back_inserter(out));
  }
  return out;
}

// The entries a field writes: its key (a record key of our own gets the
// "ctx." prefix) and, for an error with a verbose form, key + "Verbose".
void AddFieldEntries(std::vector<EncodedEntry>& out, const Field& f, TimeFormat tf) {
  if (f.kind == Field::Kind::kSkip) return;
  std::string key = f.key;
  if (std::find(kRecordKeys.begin(), kRecordKeys.end(), key) != kRecordKeys.end()) key.insert(0, kPeerKeyPrefix);
  EncodedEntry e;
  e.json += ',';
  internal::AppendKey(e.json, key);
  e.json += ':';
  internal::AppendValue(e.json, f, tf);
  if (f.kind == Field::Kind::kError) {
    std::string verbose = f.err.Verbose();
    if (verbose != f.err.Text()) {
      EncodedEntry v;
      v.verbose_of_previous = true;
      v.key = key + "Verbose";
      v.json += ',';
      internal::AppendKey(v.json, v.key);
      v.json += ':';
      clienterror::AppendJsonString(v.json, verbose, false);
      e.key = std::move(key);
      out.push_back(std::move(e));
      out.push_back(std::move(v));
      return;
    }
  }
  e.key = std::move(key);
  out.push_back(std::move(e));
}

// An error replaced by a later field takes its verbose form with it.
void DropOrphanVerbose(const std::vector<const EncodedEntry*>& all, std::vector<char>& keep) {
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i]->verbose_of_previous && !keep[i - 1]) keep[i] = 0;
  }
}

// Marks in `keep` the entries whose key does not come again later: a later
// field of the same key wins (the record's own over attached ones, and
// attached ones over a peer's log context, which comes first).
void MarkLastOfEachKey(const std::vector<const EncodedEntry*>& all, std::vector<char>& keep) {
  keep.assign(all.size(), 0);
  constexpr std::size_t kLinearUpTo = 24;
  if (all.size() <= kLinearUpTo) {
    for (std::size_t i = all.size(); i-- > 0;) {
      bool later = false;
      for (std::size_t j = i + 1; j < all.size() && !later; ++j) later = keep[j] && all[j]->key == all[i]->key;
      keep[i] = !later;
    }
    DropOrphanVerbose(all, keep);
    return;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(all.size());
  for (std::size_t i = all.size(); i-- > 0;) keep[i] = seen.insert(all[i]->key).second;
  DropOrphanVerbose(all, keep);
}

void EmitRecord(const Logger::State& st, Level level, std::string_view message, const CallerInfo& caller,
                const std::vector<Field>& provided, std::initializer_list<FieldRef> own, const Field* extra) {
  thread_local std::string line;
  line.clear();
  const Core& core = *st.core;
  line += "{\"Level\":\"";
  line += LevelName(level);
  line += "\",\"Timestamp\":";
  internal::AppendTime(line, core.now(), core.time_format);
  line += core.name_fragment;
  line += ",\"Caller\":";
  AppendCaller(line, caller.file, caller.line);
  line += ",\"Message\":";
  clienterror::AppendJsonString(line, message, false);
  // Every key appears once in a record.
  std::vector<EncodedEntry> fresh;
  std::vector<const EncodedEntry*> all;
  std::vector<char> keep;
  for (const auto& f : provided) AddFieldEntries(fresh, f, core.time_format);
  for (const auto& ref : own) {
    for (std::size_t i = 0; i < ref.size; ++i) AddFieldEntries(fresh, ref.data[i], core.time_format);
  }
  if (extra) AddFieldEntries(fresh, *extra, core.time_format);
  all.reserve(st.attached.size() + fresh.size());
  for (const auto& e : st.attached) all.push_back(&e);
  for (const auto& e : fresh) all.push_back(&e);
  MarkLastOfEachKey(all, keep);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) line += all[i]->json;
  }
  line += "}\n";
  core.sink->Write(line, level);
  if (level > Level::kError) {
    // The process is about to end: the log cannot record its own failure, so
    // say it on standard error rather than lose it silently.
    if (auto err = core.sink->Flush()) fmt::print(stderr, "log flush failed: {}\n", err.Text());
  }
}

constexpr std::string_view kIgnoredKeyMsg = "Ignored key without a value.";
constexpr std::string_view kInvalidPairsMsg = "Ignored key-value pairs with non-string keys.";

// Loose arguments turned into fields: a ready-made field as it is, a text key
// and its value as Any; a dangling last argument and the pairs whose key is
// not text are set aside for the caller to report.
struct LooseFields {
  std::vector<Field> fields;
  std::optional<Field> ignored;  // "ignored": the dangling argument
  std::optional<Field> invalid;  // "invalid": [{"position", "key", "value"}...]
};

LooseFields ConvertArgs(std::initializer_list<Arg> args, TimeFormat tf) {
  LooseFields out;
  out.fields.reserve(args.size() / 2 + 1);
  std::string invalid;
  const Arg* a = args.begin();
  const std::size_t n = args.size();
  for (std::size_t i = 0; i < n;) {
    if (a[i].IsField()) {
      out.fields.push_back(a[i].AsField());
      ++i;
      continue;
    }
    if (i == n - 1) {
      out.ignored = a[i].ToField("ignored");
      break;
    }
    if (const std::string* key = a[i].Key()) {
      out.fields.push_back(a[i + 1].ToField(*key));
    } else {
      invalid += invalid.empty() ? "[" : ",";
      invalid += "{\"position\":";
      invalid += std::to_string(i);
      invalid += ",\"key\":";
      internal::AppendValue(invalid, a[i].ToField(""), tf);
      invalid += ",\"value\":";
      internal::AppendValue(invalid, a[i + 1].ToField(""), tf);
      invalid += '}';
    }
    i += 2;
  }
  if (!invalid.empty()) {
    Field f("invalid", Field::Kind::kRawJson);
    f.text = invalid + "]";
    out.invalid = std::move(f);
  }
  return out;
}

[[gnu::noinline]] void ResolveOuterCaller(CallerInfo& info, int skip) {
  // Frames: this function, the facade entry, the call site (skip 0), ...
  auto pcs = clienterror::CaptureReturnAddresses(2, static_cast<std::size_t>(skip) + 1);
  auto frames = clienterror::ResolveFrames(pcs);
  std::erase_if(frames, IsFacadeFrame);
  if (frames.empty()) return;
  const auto& f = frames[std::min(frames.size() - 1, static_cast<std::size_t>(skip))];
  if (f.file.empty()) return;  // no line information: keep the call site
  info.owned = f.file;
  info.file = info.owned;
  info.line = static_cast<unsigned>(f.line);
}

}  // namespace

[[gnu::noinline]] void Logger::Write(Level level, const Msg& m, std::initializer_list<FieldRef> fields) const {
  if (!s_) return;
  const std::vector<Field> provided = AskProviders(s_->providers);
  if (level < s_->core->level) return;
  CallerInfo caller{m.loc.file_name(), m.loc.line(), {}};
  if (s_->skip > 0) ResolveOuterCaller(caller, s_->skip);
  EmitRecord(*s_, level, m.text, caller, provided, fields, nullptr);
}

[[gnu::noinline]] void Logger::Writev(Level level, const Msg& m, std::initializer_list<Arg> args) const {
  if (!s_) return;
  const std::vector<Field> provided = AskProviders(s_->providers);
  const bool enabled = level >= s_->core->level;
  if (level < Level::kDPanic && !enabled) return;
  CallerInfo caller{m.loc.file_name(), m.loc.line(), {}};
  if (s_->skip > 0) ResolveOuterCaller(caller, s_->skip);

  const bool reports = Level::kError >= s_->core->level;
  LooseFields conv = ConvertArgs(args, s_->core->time_format);
  if (conv.ignored && reports) {
    EmitRecord(*s_, Level::kError, kIgnoredKeyMsg, caller, provided, {}, &*conv.ignored);
  }
  if (conv.invalid && reports) {
    EmitRecord(*s_, Level::kError, kInvalidPairsMsg, caller, provided, {}, &*conv.invalid);
  }
  if (!enabled) return;
  EmitRecord(*s_, level, m.text, caller, provided, {FieldRef(conv.fields)}, nullptr);
}

void Logger::RaiseAfter(const Msg& m) const { throw runtime::Panic(std::string(m.text)); }

void Logger::ExitAfter() const {
  (void)Flush();
  // _Exit skips the exit-time flush: write out every other open log too.
  (void)FlushOpenSinks();
  std::_Exit(1);
}

clienterror::Error Logger::Flush() const {
  if (!s_) return {};
  return s_->core->sink->Flush();
}

Logger Logger::WithFields(std::initializer_list<FieldRef> fields) const {
  if (!s_) return *this;
  std::size_t count = 0;
  for (const auto& r : fields) count += r.size;
  if (count == 0) return *this;
  auto st = std::make_shared<State>(*s_);
  for (const auto& r : fields) {
    for (std::size_t i = 0; i < r.size; ++i) AddFieldEntries(st->attached, r.data[i], st->core->time_format);
  }
  // A key attached again takes the place of the earlier one.
  std::vector<const EncodedEntry*> all;
  all.reserve(st->attached.size());
  for (const auto& e : st->attached) all.push_back(&e);
  std::vector<char> keep;
  MarkLastOfEachKey(all, keep);
  std::vector<EncodedEntry> unique;
  unique.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) unique.push_back(std::move(st->attached[i]));
  }
  st->attached = std::move(unique);
  return Logger(std::shared_ptr<const State>(std::move(st)));
}

Logger Logger::WithArgs(std::initializer_list<Arg> args) const {
  if (!s_ || args.size() == 0) return *this;
  // Same conversion as a record's loose arguments; the dropped ones are
  // reported by records of their own.
  LooseFields conv = ConvertArgs(args, s_->core->time_format);
  if (conv.ignored) Errorf(kIgnoredKeyMsg, *conv.ignored);
  if (conv.invalid) Errorf(kInvalidPairsMsg, *conv.invalid);
  return WithFields({FieldRef(conv.fields)});
}

Logger Logger::WithCallerSkip(int n) const {
  if (!s_) return *this;
  auto st = std::make_shared<State>(*s_);
  st->skip += n;
  return Logger(std::shared_ptr<const State>(std::move(st)));
}

Logger Logger::WithFieldProvider(std::initializer_list<FieldProviderPtr> providers) const {
  return WithFieldProvider(std::span<const FieldProviderPtr>(providers.begin(), providers.size()));
}

Logger Logger::WithFieldProvider(std::span<const FieldProviderPtr> providers) const {
  if (!s_ || providers.empty()) return *this;
  auto st = std::make_shared<State>(*s_);
  st->providers.insert(st->providers.end(), providers.begin(), providers.end());
  return Logger(std::shared_ptr<const State>(std::move(st)));
}

Logger Logger::WithContext(const runtime::Context& ctx) const {
  const Metadata* md = IncomingMetadata(ctx);
  if (!md) return *this;
  auto [lo, hi] = md->equal_range(kContextLogKey);
  std::vector<std::string> values;
  for (auto it = lo; it != hi; ++it) values.push_back(it->second);
  if (values.empty()) return *this;
  if (values.size() % 2 != 0) {
    throw runtime::Panic(fmt::format("metadata: got the odd number of input pairs for log context: {} [{}]",
                                     values.size(), fmt::join(values, " ")));
  }
  // A peer may not write the record's own keys (that would forge a record):
  // those get the "ctx." prefix; a key it repeats, or that the logger or the
  // record writes as well, appears once (the later one wins).
  std::vector<Field> fields;
  fields.reserve(values.size() / 2);
  for (std::size_t i = 0; i < values.size(); i += 2) {
    fields.push_back(String(std::move(values[i]), std::move(values[i + 1])));
  }
  return WithFields({FieldRef(fields)});
}

// ---- factories and process state --------------------------------------------------

LoggerOptFunc LogPath(std::string dir) {
  return [dir = std::move(dir)](LoggerOpt& o) { o.LogPath = dir; };
}

LoggerOptFunc LogLevel(std::string level) {
  return [level = std::move(level)](LoggerOpt& o) { o.LogLevel = level; };
}

Logger NewStdoutLogger() { return Logger(CoreOptions{}); }

Logger DefaultFactory::GetLogger(std::string_view, std::span<const LoggerOptFunc>) { return NewStdoutLogger(); }

namespace {

struct ProcessState {
  std::mutex mu;
  std::shared_ptr<Factory> factory;
  Logger default_logger;
};

ProcessState& Process() {
  static ProcessState* st = [] {
    auto* p = new ProcessState;  // never destroyed: loggers may log during exit
    p->default_logger = DefaultFactory().GetLogger("StdoutLogger", {});
    return p;
  }();
  return *st;
}

}  // namespace

Logger GetLogger(std::string_view name, std::span<const LoggerOptFunc> opts) {
  std::shared_ptr<Factory> factory;
  {
    auto& p = Process();
    std::lock_guard lock(p.mu);
    factory = p.factory;
  }
  if (!factory) return DefaultFactory().GetLogger(name, opts);
  return factory->GetLogger(name, opts);
}

void SetDefaultFactory(std::shared_ptr<Factory> factory) {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  p.factory = std::move(factory);
}

void SetDefaultLogger(Logger logger) {
  if (!logger) return;
  auto& p = Process();
  std::lock_guard lock(p.mu);
  p.default_logger = std::move(logger);
}

Logger GetDefaultLogger() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.default_logger;
}

Logger WithContext(const runtime::Context& ctx) { return GetDefaultLogger().WithContext(ctx); }

clienterror::Error Flush() { return GetDefaultLogger().Flush(); }

}  // namespace sylvane::log
