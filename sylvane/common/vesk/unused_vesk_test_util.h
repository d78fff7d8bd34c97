#pragma once

// Test helper: a drive facade of which every call fails with the code it
// was made with (and the setters do nothing). A test's fake derives from it
// and overrides only the calls its package makes. Thread-safe as far as
// this base goes; tests only.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/vesk/facade.h"

namespace sylvane::vesktest {

using namespace ::sylvane::vesk;      // actions and events
using namespace ::sylvane::vesk::v2;  // the facade's own shorthands (S, Context, ...)

class UnusedVesk : public Vesk {
 public:
  explicit UnusedVesk(clienterror::Code unused) : unused_(std::move(unused)) {}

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
  Result<Page<FileInfo>> ListFileMeta(const Context&, S, S, S, S, int, std::vector<ListFileOptionFunc>) override {
    return std::unexpected(Unused());
  }
  Result<Page<FileInfo>> HostingListFileMeta(const Context&, S, S, S, S, int) override {
    return std::unexpected(Unused());
  }
  Result<std::string> Mkdir(const Context&, S, S, S, S, S) override { return std::unexpected(Unused()); }
  Result<std::string> HostingMkdir(const Context&, S, S, S, S) override { return std::unexpected(Unused()); }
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

 protected:
  Error Unused() const { return unused_; }

 private:
  clienterror::Code unused_;
};

}  // namespace sylvane::vesktest
