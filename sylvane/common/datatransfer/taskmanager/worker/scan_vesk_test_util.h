#pragma once

// Test helper: a drive facade for the folder scans. It answers the listing
// calls (ListFileMeta, HostingListFileMeta) and the folder creations (Mkdir,
// HostingMkdir) from scripted functions and records each call with its
// options applied. Every other call fails. Thread-safe; tests of this
// package only.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/vesk/facade.h"

namespace sylvane::scantest {

using namespace ::sylvane::vesk;      // actions and events
using namespace ::sylvane::vesk::v2;  // the facade's own shorthands (S, Context, ...)

inline const clienterror::Code ErrScanFakeUnused{"ErrScanFakeUnused"};

struct ScanListCall {
  std::string driveID, shareID, parentID, marker;
  int limit = 0;
  bool hosting = false;
  std::optional<std::string> fields, domainID;
};
struct MkdirCall {
  std::string driveID, shareID, parentID, name, checkNameMode;
  bool hosting = false;
};

class RecordingScanVesk final : public Vesk {
 public:
  // Answers; by default an empty listing and a folder id "dir-<n>", the
  // same for the same parent and name.
  std::function<Result<Page<FileInfo>>(const ScanListCall&)> onList;
  std::function<Result<std::string>(const MkdirCall&)> onMkdir;

  std::vector<ScanListCall> ListCalls() const {
    std::lock_guard lock(mu_);
    return listCalls_;
  }
  std::vector<MkdirCall> MkdirCalls() const {
    std::lock_guard lock(mu_);
    return mkdirCalls_;
  }

  Result<Page<FileInfo>> ListFileMeta(const Context&, S drive_id, S share_id, S parent_file_id, S marker, int limit,
                                      std::vector<ListFileOptionFunc> opts) override {
    ListFileOption o;
    for (auto& f : opts) f(o);
    return List({drive_id, share_id, parent_file_id, marker, limit, false, o.Fields, o.DomainID});
  }
  Result<Page<FileInfo>> HostingListFileMeta(const Context&, S drive_id, S share_id, S parent_file_id, S marker,
                                             int limit) override {
    return List({drive_id, share_id, parent_file_id, marker, limit, true, std::nullopt, std::nullopt});
  }
  Result<std::string> Mkdir(const Context&, S drive_id, S share_id, S parent_file_id, S name,
                            S check_name_mode) override {
    return MakeDir({drive_id, share_id, parent_file_id, name, check_name_mode, false});
  }
  Result<std::string> HostingMkdir(const Context&, S drive_id, S share_id, S parent_file_id, S name) override {
    return MakeDir({drive_id, share_id, parent_file_id, name, "", true});
  }

  ShareTokenResult GetShareLinkToken(const Context&, S, S, std::vector<GetShareTokenOptionFunc>) override {
    ShareTokenResult r;
    r.Err = Unused();
    return r;
  }
  Result<Drive> GetDrive(const Context&, S) override { return std::unexpected(Unused()); }
  Result<Page<Drive>> ListDrives(const Context&, std::int32_t, S) override { return std::unexpected(Unused()); }
  Result<Page<Drive>> ListMyDrives(const Context&, std::int32_t, S) override { return std::unexpected(Unused()); }
  Result<Page<Drive>> ListMyGroupDrives(const Context&, std::int32_t, S) override { return std::unexpected(Unused()); }
  Result<TolkLogInfo> GetAppLogInfo(const Context&) override { return std::unexpected(Unused()); }
  Result<AsyncTask> GetAsyncTask(const Context&, S) override { return std::unexpected(Unused()); }
  Result<CreateFileResponse> CreateFile(const Context&, const CreateFileRequest&) override {
    return std::unexpected(Unused());
  }
  Result<FileInfo> CompleteFile(const Context&, const CompleteFileRequest&) override {
    return std::unexpected(Unused());
  }
  Error GetPartUploadUrl(const Context&, S, S, S, S, std::vector<UploadPartInfo>&) override { return Unused(); }
  Result<PartPage> ListUploadPart(const Context&, S, S, S, S, std::int32_t, int) override {
    return std::unexpected(Unused());
  }
  Result<CreateFileResponse> CreateDir(const Context&, S, S, S, S, std::vector<CreateFileOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Result<std::string> TouchFile(const Context&, S, S, S, S) override { return std::unexpected(Unused()); }
  Result<std::pair<std::int64_t, std::int64_t>> GetProofCodeRange(const Context&, std::int64_t) override {
    return std::unexpected(Unused());
  }
  Result<std::string> CalculateProofCode(const Context&, std::string_view) override {
    return std::unexpected(Unused());
  }
  Result<FileInfo> GetFile(const Context&, S, S, S, S, std::vector<GetFileOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Result<std::map<std::string, BatchGetFileSubResult>> BatchGetFile(const Context&, const std::vector<std::string>&,
                                                                    const std::vector<std::string>&,
                                                                    const std::vector<std::string>&,
                                                                    const std::vector<std::string>&) override {
    return std::unexpected(Unused());
  }
  Result<DownloadInfo> GetFileDownloadInfo(const Context&, S, S, S, S,
                                           std::vector<GetDownloadInfoOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Result<FolderInfo> GetFolderInfo(const Context&, S, S) override { return std::unexpected(Unused()); }
  Result<DirSizeInfo> GetDirSizeInfo(const Context&, S, S) override { return std::unexpected(Unused()); }
  Result<Page<RevisionInfo>> ListRevisions(const Context&, S, S, S, std::int64_t) override {
    return std::unexpected(Unused());
  }
  Result<FileInfo> GetShareFile(const Context&, S, S, S) override { return std::unexpected(Unused()); }
  Result<Page<FileInfo>> ScanFileMeta(const Context&, S, S, int) override { return std::unexpected(Unused()); }
  Result<Page<FileInfo>> SearchFile(const Context&, S, S, int, S, S) override { return std::unexpected(Unused()); }
  Result<Page<FileInfo>> ListReceivedFile(const Context&, S, std::int32_t) override {
    return std::unexpected(Unused());
  }
  Error Move(const Context&, S, S, S, S) override { return Unused(); }
  Result<FileInfo> Rename(const Context&, S, S, S) override { return std::unexpected(Unused()); }
  Result<FileInfo> Update(const Context&, S, S, std::vector<UpdateFileOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Error Trash(const Context&, S, S, S, std::vector<TrashFileOptionFunc>) override { return Unused(); }
  Error DeleteFile(const Context&, S, S, S, S) override { return Unused(); }
  Result<TaskResult> Copy(const Context&, S, S, S) override { return std::unexpected(Unused()); }
  Result<TaskResult> CrossDriveMove(const Context&, S, S, S, S, S) override { return std::unexpected(Unused()); }
  Result<TaskResult> CrossDriveCopy(const Context&, S, S, S, S) override { return std::unexpected(Unused()); }
  Result<DeltaPage> ListFileDelta(const Context&, S, S, S, int) override { return std::unexpected(Unused()); }
  Result<std::string> GetFileDeltaLatestCursor(const Context&, S, S) override { return std::unexpected(Unused()); }
  Result<ShareLinkByAnonymousResponse> GetShareLinkByAnonymous(const Context&, S,
                                                               std::vector<GetShareLinkOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Result<BindDeviceResponse> BindDevice(const Context&, S, S, S, S, S) override { return std::unexpected(Unused()); }
  Result<std::vector<DeviceItem>> ListBindDevice(const Context&, std::int32_t, S) override {
    return std::unexpected(Unused());
  }
  Result<CreateSyncMappingResponse> CreateSyncMapping(const Context&, S, S, S, S, S, S, S,
                                                      std::vector<CreateSyncMappingOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Error DeleteSyncMapping(const Context&, S, S, S, S, S, S) override { return Unused(); }
  Result<Page<SyncMappingItem>> ListSyncMapping(const Context&, S, S, std::int32_t, S) override {
    return std::unexpected(Unused());
  }
  Result<FileInfo> HostingGetFile(const Context&, S, S, S, S) override { return std::unexpected(Unused()); }
  Result<DownloadInfo> HostingGetFileDownloadInfo(const Context&, S, S, S, S) override {
    return std::unexpected(Unused());
  }
  Result<PartPage> HostingListUploadPart(const Context&, S, S, S, S, std::int32_t, int) override {
    return std::unexpected(Unused());
  }
  Credential GetCredential() override { return {}; }
  UserInfo GetUserInfo() const override { return {}; }
  std::string GetVESKKey() const override { return {}; }
  std::string GetUserAgent() const override { return {}; }
  void SetUserAgent(std::string) override {}
  void SetLogger(log::Logger) override {}
  void SetMaxRetryCnt(int) override {}
  void SetErrorPassthrough(bool) override {}
  void SetProxy(std::string) override {}
  void EnableProxy(bool) override {}
  void EnableConfigProxy(bool) override {}
  bool IsProxyEnabled() const override { return {}; }
  void SetHttpProxy(std::string) override {}
  std::string GetHttpProxy() const override { return {}; }
  void UseVPC(bool) override {}
  void SetRateLimiter(VESKAction, int) override {}
  void SetShareTokenProvider(std::shared_ptr<ShareTokenProvider>) override {}
  void SetTLSInsecureSkipVerify(bool) override {}
  void SetTimeoutConfig(VESKAction, ConnectionConfig) override {}
  Error ParseError(const Context&, const Error&) override { return Unused(); }
  Error Subscribe(EventType, EventHandler) override { return Unused(); }
  Error SubscribeAsync(EventType, EventHandler, bool) override { return Unused(); }
  Error SubscribeOnce(EventType, EventHandler) override { return Unused(); }
  Error SubscribeOnceAsync(EventType, EventHandler) override { return Unused(); }
  Error Unsubscribe(EventType, const EventHandler&) override { return Unused(); }

 private:
  static Error Unused() { return ErrScanFakeUnused; }

  Result<Page<FileInfo>> List(ScanListCall call) {
    {
      std::lock_guard lock(mu_);
      listCalls_.push_back(call);
    }
    if (onList) return onList(call);
    return Page<FileInfo>{};
  }
  Result<std::string> MakeDir(MkdirCall call) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      mkdirCalls_.push_back(call);
      // Like the service: the same name under the same parent is the same folder.
      auto [it, fresh] = folders_.try_emplace(call.parentID + "/" + call.name, "");
      if (fresh) it->second = "dir-" + std::to_string(folders_.size());
      id = it->second;
    }
    if (onMkdir) return onMkdir(call);
    return id;
  }

  mutable std::mutex mu_;
  std::vector<ScanListCall> listCalls_;
  std::vector<MkdirCall> mkdirCalls_;
  std::map<std::string, std::string> folders_;
};

}  // namespace sylvane::scantest
