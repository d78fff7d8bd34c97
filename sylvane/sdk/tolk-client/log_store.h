#pragma once

// The handle on one log store and its put path: a LogGroup is serialised,
// compressed as one raw LZ4 block (type 0, the default) or sent as it is
// (type 1), and posted through the project's retried request. A handle is a
// snapshot (see log_project.h); one thread uses it at a time.
//
//   auto store = tolk::ConvertLogstore(client, "proj", "app-logs");
//   if (auto err = store.PostLogStoreLogs(group, "3f2a")) ...

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/model.h"

namespace sylvane::sdk::tolk {

inline constexpr int kCompressLz4 = 0;
inline constexpr int kCompressNone = 1;

// Error code of a compression type other than 0 and 1 ("Invalid Compress Type").
const clienterror::Error& InvalidCompressError();

// Encryption of a log store and the customer's own key.
struct EncryptUserCmkConf {
  std::string CmkKeyId;  // "cmk_key_id"
  std::string Arn;       // "arn"
  std::string RegionId;  // "region_id"
};
struct EncryptConf {
  bool Enable = false;                            // "enable"
  std::string EncryptType;                        // "encrypt_type"
  std::optional<EncryptUserCmkConf> UserCmkInfo;  // "user_cmk_info", omitted when absent
};

class LogStore {
 public:
  // The JSON record, in its order (keys in the comments; "o" = omitted when empty).
  std::string Name;                              // "logstoreName"
  std::int64_t TTL = 0;                          // "ttl"
  std::int64_t ShardCount = 0;                   // "shardCount"
  bool WebTracking = false;                      // "enable_tracking" (keep this spelling)
  bool AutoSplit = false;                        // "autoSplit"
  std::int64_t MaxSplitShard = 0;                // "maxSplitShard"
  bool AppendMeta = false;                       // "appendMeta"
  std::string TelemetryType;                     // "telemetryType"
  std::int32_t HotTTL = 0;                       // "hot_ttl", o
  std::string Mode;                              // "mode", o
  std::uint32_t CreateTime = 0;                  // "createTime", o
  std::uint32_t LastModifyTime = 0;              // "lastModifyTime", o
  std::optional<tolk::EncryptConf> EncryptConf;  // "encrypt_conf", o
  std::string ProductType;                       // "productType", o

  LogProject project;

  [[nodiscard]] clienterror::Error SetPutLogCompressType(int type);
  int PutLogCompressType() const { return putLogCompressType_; }

  [[nodiscard]] clienterror::Error PutLogs(const LogGroup& group);
  // An empty or absent hash key is PutLogs.
  [[nodiscard]] clienterror::Error PostLogStoreLogs(const LogGroup& group, const std::optional<std::string>& hash_key);
  [[nodiscard]] clienterror::Error PutRawLog(const std::string& raw);
  [[nodiscard]] clienterror::Error PostRawLogs(const std::string& raw, const std::optional<std::string>& hash_key);

 private:
  clienterror::Error PostBytes(const std::string& raw, const std::string& path);
  int putLogCompressType_ = kCompressLz4;
};

LogStore ConvertLogstore(const Client& client, const std::string& project, const std::string& store);

// The puts as functions of the handle, for the Client's generated forms.
[[nodiscard]] inline clienterror::Error PutLogs(LogStore& store, const LogGroup& group) { return store.PutLogs(group); }
[[nodiscard]] inline clienterror::Error PostLogStoreLogs(LogStore& store, const LogGroup& group,
                                                         const std::optional<std::string>& hash_key) {
  return store.PostLogStoreLogs(group, hash_key);
}

// Writes src as one literal-only LZ4 sequence into dst, which must hold at
// least src.size() + src.size() / 255 + 16 bytes; returns the bytes written.
std::size_t CopyIncompressible(std::span<const char> src, std::span<char> dst);

// The LZ4 block of raw as the put path sends it (compressor output, or the
// literal-only copy when it reports no gain); a client error on failure.
clienterror::Result<std::string> CompressBlock(const std::string& raw);

// The Client's put forms: a fresh handle per call.
[[nodiscard]] clienterror::Error PutLogs(const Client& c, const std::string& project, const std::string& store,
                                         const LogGroup& group);
[[nodiscard]] clienterror::Error PostLogStoreLogs(const Client& c, const std::string& project, const std::string& store,
                                                  const LogGroup& group, const std::optional<std::string>& hash_key);
[[nodiscard]] clienterror::Error PutLogsWithCompressType(const Client& c, const std::string& project,
                                                         const std::string& store, const LogGroup& group, int type);
[[nodiscard]] clienterror::Error PutRawLogWithCompressType(const Client& c, const std::string& project,
                                                           const std::string& store, const std::string& raw, int type);
[[nodiscard]] clienterror::Error PostRawLogWithCompressType(const Client& c, const std::string& project,
                                                            const std::string& store, const std::string& raw, int type,
                                                            const std::optional<std::string>& hash_key);

}  // namespace sylvane::sdk::tolk
