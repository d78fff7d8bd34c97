#pragma once

// The engine's process-wide configuration registry. Keys are
// case-insensitive; "table.key" addresses a key inside a TOML table. A value
// is looked up in this order: set in memory (Set*), a flag given on the
// command line, the configuration file "sylvane.toml", the flag's default.
// Reads never fail: a missing or unusable value reads as 0, false or "", and
// each getter below applies its own default. Thread-safe: readers and the
// per-user setters may run on any thread at once.
//
//   StartFlags flags;                 // filled by the command line
//   flags.port = 5000;
//   if (auto err = InitConfig(flags)) { ... }   // file read or parse error
//   int port = GetInt(kPort);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::config {

// Flag keys, as bound into the registry under their own names.
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kDataPath = "dataPath";
inline constexpr std::string_view kLogPath = "logPath";
inline constexpr std::string_view kDevName = "devName";
inline constexpr std::string_view kConfigPath = "configPath";
inline constexpr std::string_view kStartPolicy = "startPolicy";

inline constexpr std::string_view kConfigFileName = "sylvane.toml";
inline constexpr std::int64_t kDefaultPort = 4100;
inline constexpr std::string_view kAutoStart = "AutoStart";

// File keys.
// Where traces and metrics are exported ("host:port" or "https://host:port";
// empty: nowhere).
inline constexpr std::string_view kOtlpEndpoint = "otlp_endpoint";
// The share of new traces recorded (0 to 1; absent: 1).
inline constexpr std::string_view kTraceSampleRatio = "trace_sample_ratio";
inline constexpr std::string_view kDeltaCursorExpTime = "delta_cursor_exp_time";
inline constexpr std::string_view kMinCheckInterval = "health_monitor.min_check_interval";
inline constexpr std::string_view kMaxCheckInterval = "health_monitor.max_check_interval";
inline constexpr std::string_view kMinFirstCheckDelay = "health_monitor.min_first_check_delay";
inline constexpr std::string_view kMaxFirstCheckDelay = "health_monitor.max_first_check_delay";
inline constexpr std::string_view kMaxSplitTreeLevel = "health_monitor.max_split_tree_level";
inline constexpr std::string_view kMaxSplitTreeDirCnt = "health_monitor.max_split_tree_dir_cnt";
inline constexpr std::string_view kMaxSplitTreeChildrenCnt = "health_monitor.max_split_tree_children_cnt";
// OAuth client of the sign-in; the build values are the defaults.
inline constexpr std::string_view kClientID = "oauth.client_id";
inline constexpr std::string_view kClientSecret = "oauth.client_secret";

// Per-user key names, joined as "<domain>#<user>#<name>".
inline constexpr std::string_view kUserMeta = "user_meta";
inline constexpr std::string_view kUserTags = "user_tags";
inline constexpr std::string_view kEnableRapidProof = "enable_rapid_proof";
inline constexpr std::string_view kMaxFilePathDepth = "max_file_path_depth";

// The folders of a start without path flags: "sylvane" in the XDG data,
// state and configuration folders ($XDG_DATA_HOME, $XDG_STATE_HOME,
// $XDG_CONFIG_HOME when they hold absolute paths, else ~/.local/share,
// ~/.local/state and ~/.config), read from the environment at each call.
// The configuration folder is the default only when no data folder is
// given; a given data folder alone also holds the configuration.
std::string DefaultDataPath();
std::string DefaultLogPath();
std::string DefaultConfigPath();

// The flags of `start` as the command line gave them: empty when absent.
struct StartFlags {
  std::optional<std::string> dataPath;
  std::optional<std::int64_t> port;
  std::optional<std::string> logPath;
  std::optional<std::string> devName;
  std::optional<std::string> configPath;
  std::optional<std::string> startPolicy;
};

using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

class Registry {
 public:
  // Flags: a given flag and the flag's default are kept apart, so the file
  // sits between them.
  void BindFlags(const StartFlags& flags);
  // Parses a TOML text into the file layer (replacing it).
  clienterror::Error LoadToml(std::string_view text, std::string_view source_name);
  clienterror::Error ReadFile(const std::filesystem::path& path);
  void Set(std::string_view key, Value value);

  Value Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  // Negative and unusable values read as 0.
  std::uint64_t GetUint(std::string_view key) const;
  bool GetBool(std::string_view key) const;

  // Forgets everything (tests).
  void Reset();

 private:
  using Layer = std::map<std::string, Value, std::less<>>;
  mutable std::shared_mutex mu_;
  Layer memory_, flags_, file_, defaults_;
};

// The process-wide registry.
Registry& Process();

// Start-up: binds the flags, creates the data directory (and the
// configuration directory when configPath is set), creates an empty
// "sylvane.toml" when missing and reads it. A directory that cannot be made
// is a fatal record ("CreateDataPathErr", "CreateConfigPathErr"); a file that
// cannot be read or parsed logs "EvtReadConfigFailed" and is returned.
clienterror::Error InitConfig(const StartFlags& flags);
// The same on a given registry, without the fatal exit: a directory error is
// returned (tests).
clienterror::Error InitConfigOn(Registry& reg, const StartFlags& flags, bool fatal_on_dir_error);
// The configuration file InitConfig chose for these flags.
std::filesystem::path ConfigFilePath(const StartFlags& flags);

std::string UserKey(std::string_view domain_id, std::string_view user_id, std::string_view name);

std::string GetUserMeta(std::string_view domain_id, std::string_view user_id);
void SetUserMeta(std::string_view domain_id, std::string_view user_id, std::string value);
std::string GetUserTags(std::string_view domain_id, std::string_view user_id);
void SetUserTags(std::string_view domain_id, std::string_view user_id, std::string value);
bool GetEnableRapidProof(std::string_view domain_id, std::string_view user_id);
void SetEnableRapidProof(std::string_view domain_id, std::string_view user_id, bool value);
// 50 unless the stored value is above 0.
std::int32_t GetMaxFilePathDepth(std::string_view domain_id, std::string_view user_id);
void SetMaxFilePathDepth(std::string_view domain_id, std::string_view user_id, std::int32_t value);

std::chrono::nanoseconds GetMaxHealthCheckInterval();
std::chrono::nanoseconds GetMaxFirstCheckDelay();

// The OAuth client of sign-ins: the configured value, else the build value.
std::string GetClientID();
std::string GetClientSecret();

// The same readers over a given registry (tests and callers that hold one).
std::int32_t MaxFilePathDepthOf(const Registry& reg, std::string_view domain_id, std::string_view user_id);
std::chrono::nanoseconds MaxHealthCheckIntervalOf(const Registry& reg);
std::chrono::nanoseconds MaxFirstCheckDelayOf(const Registry& reg);

}  // namespace sylvane::app::config
