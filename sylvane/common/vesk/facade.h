#pragma once

// The drive facade of one user: every drive API call goes through one frame
// (span "vesk.<Op>", headers, per-action rate limit and request options,
// up to `maxRetryCnt` attempts with back-off while the classified error is
// worth another and never sooner than an answer's Retry-After asked (which
// holds every call of the user), one more with a refreshed token when the
// cloud refused the one sent, metrics "api_duration" and "api_error_count" on the meter
// "vesk", the role-changed "auth" event) and answers the facade's records
// and error values. The client of each attempt comes from the registry, so
// a refreshed or replaced token is used at once. A facade is shared by all
// tasks of its user: every operation and setter may run on any thread.
//
//   auto v = NewVesk(domain, user, logger);           // "anonymous" twice:
//   SYLVANE_TRY(auto file, v->GetFile(ctx, drive, "", id, ""));  // share links

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/vesk/action.h"
#include "sylvane/common/vesk/events.h"
#include "sylvane/common/vesk/model.h"
#include "sylvane/common/vesk/ratelimit.h"
#include "sylvane/common/vesk/registry.h"
#include "sylvane/sdk/kettu-utils/runtime_options.h"

namespace sylvane::vesk::v2 {

using RuntimeOptions = sdk::kettu_utils::RuntimeOptions;
using Headers = std::shared_ptr<sdk::kettu::StringMap>;

// Headers copied into every request of a context: a std::map<string,string>.
inline const runtime::ContextKey kCustomHeaderKey{"x-vesk-custom-header"};

// Options. Each operation applies its option functions in order to a fresh
// record; unset fields are not sent, a set text is sent even when empty.
struct CommonOption {
  std::optional<std::string> DomainID;
  std::optional<std::string> ShareToken;
};
struct GetFileOption : CommonOption {
  std::optional<std::string> Fields;
};
struct ListFileOption : CommonOption {
  std::optional<std::string> Category, Fields, Location, OrderBy, OrderDirection, Status, Type;
};
struct GetDownloadInfoOption : CommonOption {
  std::string SignToken;
};
struct GetShareLinkOption : CommonOption {};
struct GetShareTokenOption : CommonOption {
  std::optional<std::int32_t> ExpireSec;
};
struct CreateFileOption {
  std::optional<std::string> UserMeta;
  std::vector<UserTag> UserTags;
};
struct TrashFileOption {
  std::optional<std::string> RevisionID;
  std::optional<bool> CheckFolderEmpty;
};
struct UpdateFileOption {
  std::optional<std::string> UserMeta;
};
struct CreateSyncMappingOption {
  std::optional<std::string> AdditionData;
  std::optional<bool> Hidden;
};
template <class O>
using OptionFunc = std::function<void(O&)>;
using GetFileOptionFunc = OptionFunc<GetFileOption>;
using ListFileOptionFunc = OptionFunc<ListFileOption>;
using GetDownloadInfoOptionFunc = OptionFunc<GetDownloadInfoOption>;
using GetShareLinkOptionFunc = OptionFunc<GetShareLinkOption>;
using GetShareTokenOptionFunc = OptionFunc<GetShareTokenOption>;
using CreateFileOptionFunc = OptionFunc<CreateFileOption>;
using TrashFileOptionFunc = OptionFunc<TrashFileOption>;
using UpdateFileOptionFunc = OptionFunc<UpdateFileOption>;
using CreateSyncMappingOptionFunc = OptionFunc<CreateSyncMappingOption>;

GetFileOptionFunc WithFields(std::string fields);
ListFileOptionFunc ListWithFields(std::string fields);
ListFileOptionFunc ListWithDomainID(std::string domain_id);
ListFileOptionFunc ListWithShareToken(std::string token);
GetDownloadInfoOptionFunc GetDownloadInfoWithDomainID(std::string domain_id);
GetShareTokenOptionFunc GetShareTokenWithDomainID(std::string domain_id);
GetShareTokenOptionFunc GetShareTokenWithExpireSec(std::int32_t seconds);
CreateFileOptionFunc CreateWithUserMeta(std::string meta);
CreateFileOptionFunc CreateWithUserTags(std::vector<UserTag> tags);
TrashFileOptionFunc TrashWithRevisionID(std::string revision_id);
TrashFileOptionFunc TrashWithCheckFolderEmpty(bool check);
UpdateFileOptionFunc UpdateWithUserMeta(std::string meta);
CreateSyncMappingOptionFunc CreateSyncMappingWithAdditionData(std::string data);

// Hands out share tokens for share links (the transfer task manager owns the
// implementation). Must be thread-safe.
class ShareTokenProvider {
 public:
  virtual ~ShareTokenProvider() = default;
  virtual clienterror::Result<std::string> GetShareToken(const runtime::Context& ctx, const std::string& domain_id,
                                                         const std::string& user_id, const std::string& share_id) = 0;
};

struct BatchGetFileSubResult {
  std::string Id;
  std::optional<FileInfo> File;
  clienterror::Error Err;
  bool IsFileNotFount() const;  // keep this spelling
  bool IsDriveDisabled() const;
  bool IsFileNoPermission() const;
};

struct ConnectionConfig {
  int Timeout = 0;            // ms, the whole request
  int ConnectionTimeout = 0;  // ms, connection set-up
};

template <class T>
struct Page {
  std::vector<T> Items;
  std::string NextMarker;
};
struct DeltaPage {
  std::vector<FileDelta> Items;
  std::string Cursor;
  bool HasMore = false;
};
struct TaskResult {
  std::string FileID;
  std::string AsyncTaskID;
};
struct PartPage {
  std::vector<UploadPartInfo> Parts;
  std::int32_t NextMarker = 0;
};
struct ShareTokenResult {
  ShareLinkToken Token;
  bool NeedsVerification = false;
  clienterror::Error Err;
};

using clienterror::Error;
using clienterror::Result;
using runtime::Context;
using S = const std::string&;

class Vesk {
 public:
  virtual ~Vesk() = default;

  // Drives, app log, async tasks.
  virtual Result<Drive> GetDrive(const Context& ctx, S drive_id) = 0;
  virtual Result<Page<Drive>> ListDrives(const Context& ctx, std::int32_t limit, S marker) = 0;
  virtual Result<Page<Drive>> ListMyDrives(const Context& ctx, std::int32_t limit, S marker) = 0;
  virtual Result<Page<Drive>> ListMyGroupDrives(const Context& ctx, std::int32_t limit, S marker) = 0;
  virtual Result<TolkLogInfo> GetAppLogInfo(const Context& ctx) = 0;
  virtual Result<AsyncTask> GetAsyncTask(const Context& ctx, S async_task_id) = 0;
  // Creation and upload.
  virtual Result<CreateFileResponse> CreateFile(const Context& ctx, const CreateFileRequest& req) = 0;
  virtual Result<FileInfo> CompleteFile(const Context& ctx, const CompleteFileRequest& req) = 0;
  virtual Error GetPartUploadUrl(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                                 std::vector<UploadPartInfo>& parts) = 0;
  virtual Result<PartPage> ListUploadPart(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                                          std::int32_t part_number_marker, int limit) = 0;
  virtual Result<CreateFileResponse> CreateDir(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name,
                                               std::vector<CreateFileOptionFunc> opts = {}) = 0;
  virtual Result<std::string> Mkdir(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name,
                                    S check_name_mode) = 0;
  virtual Result<std::string> TouchFile(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name) = 0;
  virtual Result<std::pair<std::int64_t, std::int64_t>> GetProofCodeRange(const Context& ctx, std::int64_t size) = 0;
  virtual Result<std::string> CalculateProofCode(const Context& ctx, std::string_view data) = 0;
  // Queries.
  virtual Result<FileInfo> GetFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                                   std::vector<GetFileOptionFunc> opts = {}) = 0;
  virtual Result<std::map<std::string, BatchGetFileSubResult>> BatchGetFile(
      const Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& drive_ids,
      const std::vector<std::string>& share_ids, const std::vector<std::string>& file_ids) = 0;
  virtual Result<DownloadInfo> GetFileDownloadInfo(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                                                   std::vector<GetDownloadInfoOptionFunc> opts = {}) = 0;
  virtual Result<FolderInfo> GetFolderInfo(const Context& ctx, S drive_id, S file_id) = 0;
  virtual Result<DirSizeInfo> GetDirSizeInfo(const Context& ctx, S drive_id, S file_id) = 0;
  virtual Result<Page<RevisionInfo>> ListRevisions(const Context& ctx, S drive_id, S file_id, S marker,
                                                   std::int64_t limit) = 0;
  virtual Result<FileInfo> GetShareFile(const Context& ctx, S share_id, S file_id, S revision_id) = 0;
  virtual Result<Page<FileInfo>> ListFileMeta(const Context& ctx, S drive_id, S share_id, S parent_file_id, S marker,
                                              int limit, std::vector<ListFileOptionFunc> opts = {}) = 0;
  virtual Result<Page<FileInfo>> ScanFileMeta(const Context& ctx, S drive_id, S marker, int limit) = 0;
  virtual Result<Page<FileInfo>> SearchFile(const Context& ctx, S drive_id, S marker, int limit, S query,
                                            S order_by) = 0;
  virtual Result<Page<FileInfo>> ListReceivedFile(const Context& ctx, S marker, std::int32_t limit) = 0;
  // Mutations.
  virtual Error Move(const Context& ctx, S drive_id, S file_id, S to_parent_file_id, S new_name) = 0;
  virtual Result<FileInfo> Rename(const Context& ctx, S drive_id, S file_id, S name) = 0;
  virtual Result<FileInfo> Update(const Context& ctx, S drive_id, S file_id,
                                  std::vector<UpdateFileOptionFunc> opts = {}) = 0;
  virtual Error Trash(const Context& ctx, S drive_id, S share_id, S file_id,
                      std::vector<TrashFileOptionFunc> opts = {}) = 0;
  virtual Error DeleteFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id) = 0;
  virtual Result<TaskResult> Copy(const Context& ctx, S drive_id, S file_id, S to_parent_file_id) = 0;
  virtual Result<TaskResult> CrossDriveMove(const Context& ctx, S drive_id, S file_id, S to_drive_id,
                                            S to_parent_file_id, S new_name) = 0;
  virtual Result<TaskResult> CrossDriveCopy(const Context& ctx, S drive_id, S file_id, S to_drive_id,
                                            S to_parent_file_id) = 0;
  // Change feed.
  virtual Result<DeltaPage> ListFileDelta(const Context& ctx, S drive_id, S sync_root_id, S cursor, int limit) = 0;
  virtual Result<std::string> GetFileDeltaLatestCursor(const Context& ctx, S drive_id, S sync_root_id) = 0;
  // Share links.
  virtual Result<ShareLinkByAnonymousResponse> GetShareLinkByAnonymous(
      const Context& ctx, S share_id, std::vector<GetShareLinkOptionFunc> opts = {}) = 0;
  virtual ShareTokenResult GetShareLinkToken(const Context& ctx, S share_id, S share_pwd,
                                             std::vector<GetShareTokenOptionFunc> opts = {}) = 0;
  // Devices and sync mappings.
  virtual Result<BindDeviceResponse> BindDevice(const Context& ctx, S device_name, S device_type, S fs_type,
                                                S device_info, S manufacturer) = 0;
  virtual Result<std::vector<DeviceItem>> ListBindDevice(const Context& ctx, std::int32_t limit, S marker) = 0;
  virtual Result<CreateSyncMappingResponse> CreateSyncMapping(const Context& ctx, S drive_id, S file_id, S sync_mode,
                                                              S name, S fs_id, S local_path, S device_name,
                                                              std::vector<CreateSyncMappingOptionFunc> opts = {}) = 0;
  virtual Error DeleteSyncMapping(const Context& ctx, S sync_mode, S device_name, S drive_id, S fs_id, S local_path,
                                  S sync_root_id) = 0;
  virtual Result<Page<SyncMappingItem>> ListSyncMapping(const Context& ctx, S sync_mode, S device_name,
                                                        std::int32_t limit, S marker) = 0;
  // Hosting-mode operations (not offered by these facades).
  virtual Result<FileInfo> HostingGetFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id) = 0;
  virtual Result<DownloadInfo> HostingGetFileDownloadInfo(const Context& ctx, S a, S b, S c, S d) = 0;
  virtual Result<Page<FileInfo>> HostingListFileMeta(const Context& ctx, S drive_id, S share_id, S parent_file_id,
                                                     S marker, int limit) = 0;
  virtual Result<PartPage> HostingListUploadPart(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                                                 std::int32_t marker, int limit) = 0;
  virtual Result<std::string> HostingMkdir(const Context& ctx, S a, S b, S c, S d) = 0;

  // Configuration, events and the rest (no request).
  virtual Credential GetCredential() = 0;
  virtual UserInfo GetUserInfo() const = 0;
  virtual std::string GetVESKKey() const = 0;
  virtual std::string GetUserAgent() const = 0;
  virtual void SetUserAgent(std::string ua) = 0;
  virtual void SetLogger(log::Logger logger) = 0;
  virtual void SetMaxRetryCnt(int retries) = 0;
  virtual void SetErrorPassthrough(bool on) = 0;
  virtual void SetProxy(std::string url) = 0;
  virtual void EnableProxy(bool on) = 0;
  // Plain field access: the runtime options are left as they are.
  virtual void EnableConfigProxy(bool on) = 0;
  virtual bool IsProxyEnabled() const = 0;
  virtual void SetHttpProxy(std::string url) = 0;
  virtual std::string GetHttpProxy() const = 0;
  virtual void UseVPC(bool on) = 0;
  virtual void SetRateLimiter(VESKAction action, int per_second) = 0;
  virtual void SetShareTokenProvider(std::shared_ptr<ShareTokenProvider> provider) = 0;
  virtual void SetTLSInsecureSkipVerify(bool flag) = 0;
  virtual void SetTimeoutConfig(VESKAction action, ConnectionConfig config) = 0;
  virtual Error ParseError(const Context& ctx, const Error& err) = 0;
  virtual Error Subscribe(EventType type, EventHandler h) = 0;
  virtual Error SubscribeAsync(EventType type, EventHandler h, bool transactional) = 0;
  virtual Error SubscribeOnce(EventType type, EventHandler h) = 0;
  virtual Error SubscribeOnceAsync(EventType type, EventHandler h) = 0;
  virtual Error Unsubscribe(EventType type, const EventHandler& h) = 0;
};

// What a facade needs besides its ids: the registry, the clock and
// randomness of its back-off and rate limits. Defaults: the process's.
struct FacadeEnv {
  veskclient::ClientRegistry* registry = nullptr;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<runtime::RandomSource> random;
};

// A share-link facade for "anonymous"/"anonymous", else a signed-in one.
std::shared_ptr<Vesk> NewVesk(const std::string& domain_id, const std::string& user_id, log::Logger logger = {},
                              FacadeEnv env = {});

}  // namespace sylvane::vesk::v2
