/*
 * Answers every setting from four layers of lower-case keys, which start-up fills and the typed
 * getters search and convert. InitConfigOn binds the flags first, then makes the folders, creates
 * the file if it is missing and reads it into its own layer; only then can a data folder named in
 * the file be seen. All access to the layers goes through one shared mutex: readers copy a value
 * out under a shared lock, writers hold it alone. The free functions at the end add key names and
 * fallbacks on top of the process-wide registry.
 */
#include "sylvane/app/config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <toml++/toml.h>

#include "sylvane/appinfo/appinfo.h"
#include "sylvane/common/log/logger.h"

namespace sylvane::app::config {

namespace {

// Tries $HOME, then the user's entry in the password database, and takes only absolute paths from
// either.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry; `found` is null then, so both are
  // checked.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    // `pw_dir` points into `buf`, so it has to be copied into the returned string before this
    // function ends.
    return found->pw_dir;
  }
  // The last resort is the working directory: the data folder becomes ./.local/share/sylvane.
  return ".";
}

// A relative value of the variable counts as unset.
std::string XdgFolder(const char* variable, std::string_view under_home) {
  // XDG_DATA_HOME=/srv/data gives /srv/data/sylvane. Unset, empty or "data" gives
  // .local/share/sylvane under the home folder.
  const char* value = std::getenv(variable);
  std::string base =
      value != nullptr && value[0] == '/' ? std::string(value) : HomeFolder() + "/" + std::string(under_home);
  return base + "/sylvane";
}

// A data folder given alone keeps holding the configuration, as it always
// has; only a start without either flag takes the configuration folder.
std::string DefaultConfigPathFor(const StartFlags& f) { return f.dataPath ? std::string() : DefaultConfigPath(); }

// The one place where keys are normalised. Storing and looking up both go through it, so a key
// that bypassed it would not be found. The lambda takes an unsigned char because tolower is
// undefined for negative values other than EOF.
std::string LowerKey(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Tables become dotted keys; arrays are not addressable and are left out.
void FlattenTable(const toml::table& table, const std::string& prefix, std::map<std::string, Value, std::less<>>& out) {
  for (const auto& [k, node] : table) {
    // `Min_Check_Interval` in a table `Health_Monitor` is stored as
    // "health_monitor.min_check_interval", the form of the key constants after LowerKey.
    std::string key = prefix.empty() ? LowerKey(k.str()) : prefix + "." + LowerKey(k.str());
    if (const auto* sub = node.as_table()) {
      FlattenTable(*sub, key, out);
    } else if (const auto* s = node.as_string()) {
      out[key] = s->get();
    } else if (const auto* i = node.as_integer()) {
      out[key] = static_cast<std::int64_t>(i->get());
    } else if (const auto* f = node.as_floating_point()) {
      out[key] = f->get();
    } else if (const auto* b = node.as_boolean()) {
      out[key] = b->get();
    } else if (node.is_date() || node.is_time() || node.is_date_time()) {
      // Value has no date type, so dates and times are kept as their TOML text.
      std::ostringstream text;
      node.visit([&](const auto& n) { text << n; });
      out[key] = text.str();
    }
  }
}

// Accepts a text only as a whole: "4100" and "+5" are numbers, while "", "12x", " 12" and a number
// beyond 64 bits give nullopt.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const char* begin = text.data();
  // from_chars does not take a leading plus sign, so it is skipped here.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// mkdir -p with mode 0777 before the umask.
std::error_code MakeDirs(const std::filesystem::path& dir) {
  // The error_code overload does not throw on file system errors, and a folder that already exists
  // is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
}

}  // namespace

// Rebuilds the flag and default layers from `f`. Values set in memory and those read from the file
// stay, so it may be called before or after a file is loaded.
void Registry::BindFlags(const StartFlags& f) {
  std::unique_lock lock(mu_);
  defaults_.clear();
  flags_.clear();
  defaults_[LowerKey(kDataPath)] = DefaultDataPath();
  defaults_[LowerKey(kPort)] = kDefaultPort;
  defaults_[LowerKey(kLogPath)] = DefaultLogPath();
  defaults_[LowerKey(kDevName)] = std::string();
  defaults_[LowerKey(kConfigPath)] = DefaultConfigPathFor(f);
  defaults_[LowerKey(kStartPolicy)] = std::string(kAutoStart);
  // Only flags that were given enter this layer. `--port 4100` therefore beats `port = 5000` in
  // the file although it equals the default; without the flag, the file's 5000 wins.
  if (f.dataPath) flags_[LowerKey(kDataPath)] = *f.dataPath;
  if (f.port) flags_[LowerKey(kPort)] = *f.port;
  if (f.logPath) flags_[LowerKey(kLogPath)] = *f.logPath;
  if (f.devName) flags_[LowerKey(kDevName)] = *f.devName;
  if (f.configPath) flags_[LowerKey(kConfigPath)] = *f.configPath;
  if (f.startPolicy) flags_[LowerKey(kStartPolicy)] = *f.startPolicy;
}

clienterror::Error Registry::LoadToml(std::string_view text, std::string_view source_name) {
  // Filled without the lock and swapped in at the end, so readers never see half a file and a
  // parse error leaves the earlier file layer as it was.
  Layer parsed;
  try {
    toml::table table = toml::parse(text, source_name);
    FlattenTable(table, "", parsed);
  } catch (const toml::parse_error& e) {
    // One line: the host reads the failure as a single line.
    std::ostringstream msg;
    msg << source_name << ": line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
        << e.description();
    return clienterror::Plain(msg.str());
  }
  std::unique_lock lock(mu_);
  file_ = std::move(parsed);
  return {};
}

clienterror::Error Registry::ReadFile(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO put in place of the file must not hang the
  // start; anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return clienterror::Plain("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file tested is the one that is read. A
  // directory can be opened for reading and is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return clienterror::Plain("read " + path.string() + ": not a regular file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return clienterror::Plain("read " + path.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return LoadToml(text, path.string());
}

// Writes to the layer that is searched first, so the value hides a flag or a file entry of the
// same key until Reset.
void Registry::Set(std::string_view key, Value value) {
  std::unique_lock lock(mu_);
  memory_[LowerKey(key)] = std::move(value);
}

// Returns a copy, since a reference into a layer could dangle once the lock is released. A missing
// key gives the empty alternative, monostate.
Value Registry::Get(std::string_view key) const {
  const std::string k = LowerKey(key);
  std::shared_lock lock(mu_);
  for (const Layer* layer : {&memory_, &flags_, &file_, &defaults_}) {
    // The first layer that has the key decides, whatever the type of its value. `port = "abc"` in
    // the file makes GetInt return 0, not the default 4100 from the layer below.
    if (auto it = layer->find(k); it != layer->end()) return it->second;
  }
  return {};
}

std::string Registry::GetString(std::string_view key) const {
  Value v = Get(key);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&v)) {
    std::ostringstream out;
    // The stream's default precision keeps six significant digits: 0.123456789 reads as
    // "0.123457".
    out << *d;
    return out.str();
  }
  return {};
}

std::int64_t Registry::GetInt(std::string_view key) const {
  Value v = Get(key);
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return ParseInt(*s).value_or(0);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v)) {
    // Converting a double that does not fit is undefined, so infinities, NaN and anything from
    // 9.2e18 up, just under the 64-bit limit, read as 0. Other values lose their fraction: 2.9
    // becomes 2.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

std::uint64_t Registry::GetUint(std::string_view key) const {
  std::int64_t v = GetInt(key);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

bool Registry::GetBool(std::string_view key) const {
  Value v = Get(key);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    // Case does not matter: "TRUE", "T" and "1" are true, any other text such as "yes" is false. A
    // floating-point value reads as false.
    std::string l = LowerKey(*s);
    return l == "true" || l == "1" || l == "t";
  }
  return false;
}

void Registry::Reset() {
  std::unique_lock lock(mu_);
  memory_.clear();
  flags_.clear();
  file_.clear();
  defaults_.clear();
}

std::string DefaultDataPath() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string DefaultLogPath() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }
std::string DefaultConfigPath() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

Registry& Process() {
  static Registry* reg = new Registry();  // outlives every reader thread
  return *reg;
}

// Must choose the same folder as InitConfigOn makes. With only dataPath=/d, the configuration
// folder is empty and the result is /d/sylvane.toml; without flags it is the default configuration
// folder. An explicitly empty configPath also falls back to the data folder.
std::filesystem::path ConfigFilePath(const StartFlags& flags) {
  std::string data = flags.dataPath.value_or(DefaultDataPath());
  std::string conf = flags.configPath.value_or(DefaultConfigPathFor(flags));
  return std::filesystem::path(conf.empty() ? data : conf) / kConfigFileName;
}

namespace {
// Makes `dir` and its parents; a failure is logged as `event` (fatally when
// asked) and returned.
clienterror::Error MakeFolder(const std::string& dir, const char* event, bool fatal, log::Logger& logger) {
  auto ec = MakeDirs(dir);
  if (!ec) return {};
  auto err = clienterror::Plain("mkdir " + dir + ": " + ec.message());
  // Only the fatal case writes a log record; otherwise the caller just receives the error.
  if (fatal) logger.Fatalf(event, log::Error(err));
  return err;
}
}  // namespace

// Each step relies on the one before: the folders must exist before the file can be created, and
// the file before it is read. The last step asks the registry for the data folder, where a flag
// ranks above the file, so a `dataPath` in the file counts only when the flag is absent.
clienterror::Error InitConfigOn(Registry& reg, const StartFlags& flags, bool fatal_on_dir_error) {
  reg.BindFlags(flags);
  auto logger = log::GetDefaultLogger();
  // The file is chosen from the flags or their defaults: paths written in
  // the file itself do not move it.
  const std::string data = flags.dataPath.value_or(DefaultDataPath());
  if (auto err = MakeFolder(data, "CreateDataPathErr", fatal_on_dir_error, logger)) return err;
  const std::string conf = flags.configPath.value_or(DefaultConfigPathFor(flags));
  // Empty means that the file lives in the data folder, which has just been made.
  if (!conf.empty())
    if (auto err = MakeFolder(conf, "CreateConfigPathErr", fatal_on_dir_error, logger)) return err;
  const auto path = ConfigFilePath(flags);
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link counts as present and nothing is
  // created; the read below then reports it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // O_EXCL: never truncate a file that appeared meanwhile; failures show
    // up in the read below.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The new file is left empty. It parses as an empty table, so a first start runs on flags and
    // defaults.
    if (fd >= 0) ::close(fd);
  }
  // A failed read is returned after a warning, even with `fatal_on_dir_error`; that flag covers
  // folders only.
  if (auto err = reg.ReadFile(path)) {
    logger.Warnf("EvtReadConfigFailed", log::String("ConfigPath", path.string()), log::Error(err));
    return err;
  }
  // A data folder named in the file is made as the flag's is: the lock file
  // and the databases go there, and nothing else makes it.
  if (const std::string named = reg.GetString(kDataPath); !named.empty() && named != data)
    if (auto err = MakeFolder(named, "CreateDataPathErr", fatal_on_dir_error, logger)) return err;
  return {};
}

clienterror::Error InitConfig(const StartFlags& flags) { return InitConfigOn(Process(), flags, true); }

std::string UserKey(std::string_view domain_id, std::string_view user_id, std::string_view name) {
  std::string key;
  // The 2 stands for the two "#" separators.
  key.reserve(domain_id.size() + user_id.size() + name.size() + 2);
  key.append(domain_id).append("#").append(user_id).append("#").append(name);
  return key;
}

// The per-user getters search all layers, so a value can also come from the file, but the setters
// write to memory only and their values end with the process.
std::string GetUserMeta(std::string_view d, std::string_view u) {
  return Process().GetString(UserKey(d, u, kUserMeta));
}
void SetUserMeta(std::string_view d, std::string_view u, std::string v) {
  Process().Set(UserKey(d, u, kUserMeta), std::move(v));
}
std::string GetUserTags(std::string_view d, std::string_view u) {
  return Process().GetString(UserKey(d, u, kUserTags));
}
void SetUserTags(std::string_view d, std::string_view u, std::string v) {
  Process().Set(UserKey(d, u, kUserTags), std::move(v));
}
bool GetEnableRapidProof(std::string_view d, std::string_view u) {
  return Process().GetBool(UserKey(d, u, kEnableRapidProof));
}
void SetEnableRapidProof(std::string_view d, std::string_view u, bool v) {
  Process().Set(UserKey(d, u, kEnableRapidProof), v);
}

std::int32_t MaxFilePathDepthOf(const Registry& reg, std::string_view d, std::string_view u) {
  std::int64_t v = reg.GetInt(UserKey(d, u, kMaxFilePathDepth));
  // A 32-bit read: values beyond it wrap as the stored type would.
  auto v32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
  // A missing value reads as 0 and gives 50. Because of the wrap, 4294967297 gives 1, while
  // 2147483648 turns negative and gives 50.
  return v32 > 0 ? v32 : 50;
}
std::int32_t GetMaxFilePathDepth(std::string_view d, std::string_view u) { return MaxFilePathDepthOf(Process(), d, u); }
void SetMaxFilePathDepth(std::string_view d, std::string_view u, std::int32_t v) {
  // Widened to the integer type that Value holds and GetInt looks for.
  Process().Set(UserKey(d, u, kMaxFilePathDepth), static_cast<std::int64_t>(v));
}

namespace {
// Returns the maximum if it is above the minimum, else three times the minimum. With 432000 and
// 259200 the result is 432000 s; if the file raises only the minimum to 500000, it is 1500000 s.
std::chrono::nanoseconds MaxOfPair(const Registry& reg, std::string_view max_key, std::uint64_t max_default,
                                   std::string_view min_key, std::uint64_t min_default) {
  std::uint64_t max_s = reg.GetUint(max_key);
  // GetUint gives 0 for missing, negative and unusable values alike, so all of them take the
  // default, as does a written 0.
  if (max_s == 0) max_s = max_default;
  std::uint64_t min_s = reg.GetUint(min_key);
  if (min_s == 0) min_s = min_default;
  // Seconds beyond what nanoseconds can hold are clamped rather than wrapped.
  constexpr std::uint64_t kMaxSeconds = 3'000'000'000ULL;
  // The limit leaves room for the tripling below: 3 * 3000000000 s is 9e18 ns, still under the
  // 64-bit maximum of about 9.22e18.
  max_s = std::min(max_s, kMaxSeconds);
  min_s = std::min(min_s, kMaxSeconds);
  std::chrono::nanoseconds max_ns = std::chrono::seconds(static_cast<std::int64_t>(max_s));
  std::chrono::nanoseconds min_ns = std::chrono::seconds(static_cast<std::int64_t>(min_s));
  return min_ns < max_ns ? max_ns : 3 * min_ns;
}
}  // namespace

// Without settings this is 432000 s, five days, as the default maximum is above the default
// minimum of three days.
std::chrono::nanoseconds MaxHealthCheckIntervalOf(const Registry& reg) {
  return MaxOfPair(reg, kMaxCheckInterval, 432000, kMinCheckInterval, 259200);
}
// The defaults are five hours and one hour, so without settings the result is five hours.
std::chrono::nanoseconds MaxFirstCheckDelayOf(const Registry& reg) {
  return MaxOfPair(reg, kMaxFirstCheckDelay, 18000, kMinFirstCheckDelay, 3600);
}
std::chrono::nanoseconds GetMaxHealthCheckInterval() { return MaxHealthCheckIntervalOf(Process()); }
std::chrono::nanoseconds GetMaxFirstCheckDelay() { return MaxFirstCheckDelayOf(Process()); }

// An empty text in the configuration counts as absent, so the build value cannot be blanked out
// from the file.
std::string GetClientID() {
  std::string v = Process().GetString(kClientID);
  return v.empty() ? std::string(appinfo::ClientID()) : v;
}
std::string GetClientSecret() {
  std::string v = Process().GetString(kClientSecret);
  return v.empty() ? std::string(appinfo::ClientSecret()) : v;
}

}  // namespace sylvane::app::config
