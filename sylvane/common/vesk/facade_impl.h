#pragma once

// Private to the facade's sources (facade.cpp, operations.cpp,
// anonymous.cpp): the signed-in facade and the request frame its operations
// share. Not for other packages.

#include <memory>
#include <shared_mutex>
#include <string>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/common/vesk/backoff.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/refusal_gate.h"
#include "sylvane/sdk/vesk-sdk/client.h"

namespace sylvane::vesk::v2 {

// Ends a span on every way out of an operation.
struct SpanScope {
  trace::Span span;
  ~SpanScope() { span.End(); }
};

// The request options of every action, with per-action overrides.
class ClientRuntimeProvider {
 public:
  ClientRuntimeProvider();
  RuntimeOptions Get(VESKAction action) const;
  void Set(VESKAction action, RuntimeOptions options);
  void SetProxies(const std::string& url);
  void SetTlsInsecureSkipVerify(bool flag);  // recorded; verification stays on

 private:
  mutable std::shared_mutex mu_;
  RuntimeOptions default_;
  std::map<VESKAction, RuntimeOptions> per_action_;
  bool tls_insecure_skip_verify_ = false;
};

class VeskImpl : public Vesk {
 public:
  VeskImpl(std::string domain_id, std::string user_id, log::Logger logger, FacadeEnv env);

  // Operations (operations.cpp).
  Result<Drive> GetDrive(const Context& ctx, S drive_id) override;
  Result<Page<Drive>> ListDrives(const Context& ctx, std::int32_t limit, S marker) override;
  Result<Page<Drive>> ListMyDrives(const Context& ctx, std::int32_t limit, S marker) override;
  Result<Page<Drive>> ListMyGroupDrives(const Context& ctx, std::int32_t limit, S marker) override;
  Result<TolkLogInfo> GetAppLogInfo(const Context& ctx) override;
  Result<AsyncTask> GetAsyncTask(const Context& ctx, S async_task_id) override;
  Result<CreateFileResponse> CreateFile(const Context& ctx, const CreateFileRequest& req) override;
  Result<FileInfo> CompleteFile(const Context& ctx, const CompleteFileRequest& req) override;
  Error GetPartUploadUrl(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                         std::vector<UploadPartInfo>& parts) override;
  Result<PartPage> ListUploadPart(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                                  std::int32_t part_number_marker, int limit) override;
  Result<CreateFileResponse> CreateDir(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name,
                                       std::vector<CreateFileOptionFunc> opts) override;
  Result<std::string> Mkdir(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name,
                            S check_name_mode) override;
  Result<std::string> TouchFile(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name) override;
  Result<std::pair<std::int64_t, std::int64_t>> GetProofCodeRange(const Context& ctx, std::int64_t size) override;
  Result<std::string> CalculateProofCode(const Context& ctx, std::string_view data) override;
  Result<FileInfo> GetFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                           std::vector<GetFileOptionFunc> opts) override;
  Result<std::map<std::string, BatchGetFileSubResult>> BatchGetFile(const Context& ctx,
                                                                    const std::vector<std::string>& ids,
                                                                    const std::vector<std::string>& drive_ids,
                                                                    const std::vector<std::string>& share_ids,
                                                                    const std::vector<std::string>& file_ids) override;
  Result<DownloadInfo> GetFileDownloadInfo(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                                           std::vector<GetDownloadInfoOptionFunc> opts) override;
  Result<FolderInfo> GetFolderInfo(const Context& ctx, S drive_id, S file_id) override;
  Result<DirSizeInfo> GetDirSizeInfo(const Context& ctx, S drive_id, S file_id) override;
  Result<Page<RevisionInfo>> ListRevisions(const Context& ctx, S drive_id, S file_id, S marker,
                                           std::int64_t limit) override;
  Result<FileInfo> GetShareFile(const Context& ctx, S share_id, S file_id, S revision_id) override;
  Result<Page<FileInfo>> ListFileMeta(const Context& ctx, S drive_id, S share_id, S parent_file_id, S marker, int limit,
                                      std::vector<ListFileOptionFunc> opts) override;
  Result<Page<FileInfo>> ScanFileMeta(const Context& ctx, S drive_id, S marker, int limit) override;
  Result<Page<FileInfo>> SearchFile(const Context& ctx, S drive_id, S marker, int limit, S query, S order_by) override;
  Result<Page<FileInfo>> ListReceivedFile(const Context& ctx, S marker, std::int32_t limit) override;
  Error Move(const Context& ctx, S drive_id, S file_id, S to_parent_file_id, S new_name) override;
  Result<FileInfo> Rename(const Context& ctx, S drive_id, S file_id, S name) override;
  Result<FileInfo> Update(const Context& ctx, S drive_id, S file_id, std::vector<UpdateFileOptionFunc> opts) override;
  Error Trash(const Context& ctx, S drive_id, S share_id, S file_id, std::vector<TrashFileOptionFunc> opts) override;
  Error DeleteFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id) override;
  Result<TaskResult> Copy(const Context& ctx, S drive_id, S file_id, S to_parent_file_id) override;
  Result<TaskResult> CrossDriveMove(const Context& ctx, S drive_id, S file_id, S to_drive_id, S to_parent_file_id,
                                    S new_name) override;
  Result<TaskResult> CrossDriveCopy(const Context& ctx, S drive_id, S file_id, S to_drive_id,
                                    S to_parent_file_id) override;
  Result<DeltaPage> ListFileDelta(const Context& ctx, S drive_id, S sync_root_id, S cursor, int limit) override;
  Result<std::string> GetFileDeltaLatestCursor(const Context& ctx, S drive_id, S sync_root_id) override;
  Result<ShareLinkByAnonymousResponse> GetShareLinkByAnonymous(const Context& ctx, S share_id,
                                                               std::vector<GetShareLinkOptionFunc> opts) override;
  ShareTokenResult GetShareLinkToken(const Context& ctx, S share_id, S share_pwd,
                                     std::vector<GetShareTokenOptionFunc> opts) override;
  Result<BindDeviceResponse> BindDevice(const Context& ctx, S device_name, S device_type, S fs_type, S device_info,
                                        S manufacturer) override;
  Result<std::vector<DeviceItem>> ListBindDevice(const Context& ctx, std::int32_t limit, S marker) override;
  Result<CreateSyncMappingResponse> CreateSyncMapping(const Context& ctx, S drive_id, S file_id, S sync_mode, S name,
                                                      S fs_id, S local_path, S device_name,
                                                      std::vector<CreateSyncMappingOptionFunc> opts) override;
  Error DeleteSyncMapping(const Context& ctx, S sync_mode, S device_name, S drive_id, S fs_id, S local_path,
                          S sync_root_id) override;
  Result<Page<SyncMappingItem>> ListSyncMapping(const Context& ctx, S sync_mode, S device_name, std::int32_t limit,
                                                S marker) override;
  Result<FileInfo> HostingGetFile(const Context&, S, S, S, S) override { return std::unexpected(NotSupported()); }
  Result<DownloadInfo> HostingGetFileDownloadInfo(const Context&, S, S, S, S) override {
    return std::unexpected(NotSupported());
  }
  Result<Page<FileInfo>> HostingListFileMeta(const Context&, S, S, S, S, int) override {
    return std::unexpected(NotSupported());
  }
  Result<PartPage> HostingListUploadPart(const Context&, S, S, S, S, std::int32_t, int) override {
    return std::unexpected(NotSupported());
  }
  Result<std::string> HostingMkdir(const Context&, S, S, S, S) override { return std::unexpected(NotSupported()); }

  // Configuration (facade.cpp).
  Credential GetCredential() override;
  UserInfo GetUserInfo() const override { return {domain_id_, user_id_}; }
  std::string GetVESKKey() const override { return domain_id_ + "#" + user_id_; }
  std::string GetUserAgent() const override;
  void SetUserAgent(std::string ua) override;
  void SetLogger(log::Logger logger) override;
  void SetMaxRetryCnt(int retries) override { max_attempts_.store(retries + 1); }
  int MaxRetryCnt() const { return max_attempts_.load(); }
  void SetErrorPassthrough(bool on) override { passthrough_.store(on); }
  void SetProxy(std::string url) override;
  void EnableProxy(bool on) override;
  void EnableConfigProxy(bool on) override;
  bool IsProxyEnabled() const override;
  void SetHttpProxy(std::string url) override;
  std::string GetHttpProxy() const override;
  void UseVPC(bool on) override;
  bool IsUseVPC() const { return use_vpc_.load(); }
  void SetRateLimiter(VESKAction action, int per_second) override { limiter_->SetActionLimiter(action, per_second); }
  void SetShareTokenProvider(std::shared_ptr<ShareTokenProvider> provider) override;
  void SetTLSInsecureSkipVerify(bool flag) override { runtime_.SetTlsInsecureSkipVerify(flag); }
  void SetTimeoutConfig(VESKAction action, ConnectionConfig config) override;
  Error ParseError(const Context& ctx, const Error& err) override;
  Error Subscribe(EventType type, EventHandler h) override;
  Error SubscribeAsync(EventType type, EventHandler h, bool transactional) override;
  Error SubscribeOnce(EventType type, EventHandler h) override;
  Error SubscribeOnceAsync(EventType type, EventHandler h) override;
  Error Unsubscribe(EventType type, const EventHandler& h) override;

  // The frame.
  template <class Resp, class Req>
  using ApiCall = Result<std::shared_ptr<Resp>> (sdk::vesk::Client::*)(const Req&, const Headers&,
                                                                       const RuntimeOptions&);

  // Up to MaxRetryCnt attempts; null response without error: none made or
  // no body. Fixed headers (share-token operations) are used for every
  // attempt, else plain headers are made per attempt.
  template <class Resp, class Req>
  Result<std::shared_ptr<Resp>> DoWithRetry(const Context& ctx, VESKAction action, const Req& req,
                                            ApiCall<Resp, Req> call, const Headers& fixed = nullptr);
  // One rate-limit wait and one call (once more with a refreshed token when
  // the one sent was refused), no metrics; the raw error (or the gate's
  // refusal, classified already, when it stays shut too long).
  template <class Resp, class Req>
  Result<std::shared_ptr<Resp>> DoOnce(const Context& ctx, VESKAction action, const Req& req, ApiCall<Resp, Req> call,
                                       const Headers& fixed = nullptr);

  Headers GetReqHeader(const Context& ctx) const;
  // The plain headers plus "x-share-token" when a share id is given.
  Result<Headers> GetReqHeaderWithShare(const Context& ctx, const std::string& share_id,
                                        const std::optional<std::string>& share_domain,
                                        const std::optional<std::string>& share_token);
  std::pair<Context, SpanScope> Span(const Context& ctx, std::string name) const;
  log::Logger Log() const;
  const std::string& DomainID() const { return domain_id_; }
  const std::string& UserID() const { return user_id_; }
  veskclient::ClientRegistry& Registry() const { return *registry_; }
  runtime::Clock& GetClock() const { return *clock_; }
  void Metrics(VESKAction action, runtime::Duration elapsed, const Error& err) const;

 protected:
  // The client of one attempt: the registry's for this user.
  virtual Result<std::shared_ptr<sdk::vesk::Client>> AttemptClient(const Context& ctx);
  // The trace header's value; the share-link facade sends the bare trace id.
  virtual std::string TraceHeader(const trace::SpanContext& sc) const;
  // The ids the share-token provider is asked with.
  virtual std::pair<std::string, std::string> ProviderIds(const std::optional<std::string>& share_domain) const;
  static Error NotSupported() { return veskerror::ErrNotSupported; }

  const std::string domain_id_;
  const std::string user_id_;
  veskclient::ClientRegistry* registry_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<runtime::RandomSource> random_;
  std::shared_ptr<VeskRateLimiter> limiter_;
  // The cloud's last Retry-After: every attempt of every thread waits it out.
  RefusalGate gate_;
  ClientRuntimeProvider runtime_;
  std::shared_ptr<EventBus> bus_;
  metric::Int64Histogram duration_;
  metric::Int64Counter errors_;
  std::atomic<int> max_attempts_{4};
  std::atomic<bool> passthrough_{false};
  std::atomic<bool> use_vpc_{false};
  mutable std::mutex mu_;  // logger, user agent, proxy and provider
  log::Logger log_;
  std::string user_agent_;
  bool proxy_enabled_ = false;
  std::string proxy_;
  std::shared_ptr<ShareTokenProvider> provider_;
};

template <class Resp, class Req>
Result<std::shared_ptr<Resp>> VeskImpl::DoWithRetry(const Context& ctx, VESKAction action, const Req& req,
                                                    ApiCall<Resp, Req> call, const Headers& fixed) {
  ExponentialBackOff backoff(clock_, random_);
  std::shared_ptr<Resp> last;
  Error last_err;
  bool renewed = false;  // a refused token is refreshed once per call
  for (int attempt = 0; attempt < MaxRetryCnt(); ++attempt) {
    if (auto refused = gate_.Await(ctx)) {
      last = nullptr;
      last_err = *refused;
      break;
    }
    limiter_->Wait(action);
    const auto start = clock_->SteadyNow();
    Error err;
    last = nullptr;
    const std::string sent = registry_->CurrentAccessToken(domain_id_, user_id_);
    auto client = AttemptClient(ctx);
    if (!client) {
      err = client.error();
    } else {
      auto resp = ((**client).*call)(req, fixed ? fixed : GetReqHeader(ctx), runtime_.Get(action));
      if (resp) {
        last = std::move(*resp);
      } else {
        err = ParseError(ctx, resp.error());
      }
    }
    Metrics(action, clock_->SteadyNow() - start, err);
    last_err = err;
    if (!renewed && veskerror::IsTokenRefused(err) && !sent.empty() &&
        registry_->RefreshRefusedToken(domain_id_, user_id_, sent)) {
      // Sent again with the new token, on top of the attempts.
      renewed = true;
      --attempt;
      continue;
    }
    if (!err || !veskerror::NeedRetry(err) || attempt + 1 >= MaxRetryCnt()) break;
    // The gate adds what the cloud asked for beyond this.
    clock_->SleepFor(backoff.Next());
  }
  if (last_err) return std::unexpected(last_err);
  return last;
}

template <class Resp, class Req>
Result<std::shared_ptr<Resp>> VeskImpl::DoOnce(const Context& ctx, VESKAction action, const Req& req,
                                               ApiCall<Resp, Req> call, const Headers& fixed) {
  if (auto refused = gate_.Await(ctx)) return std::unexpected(*refused);
  limiter_->Wait(action);
  const std::string sent = registry_->CurrentAccessToken(domain_id_, user_id_);
  SYLVANE_TRY(auto client, AttemptClient(ctx));
  auto resp = ((*client).*call)(req, fixed ? fixed : GetReqHeader(ctx), runtime_.Get(action));
  // A refused token is refreshed once and the call sent again with it; the
  // caller classifies (and logs) what comes back.
  if (resp || sent.empty() || !veskerror::IsTokenRefused(veskerror::ParseError(ctx, log::Logger{}, resp.error())) ||
      !registry_->RefreshRefusedToken(domain_id_, user_id_, sent)) {
    return resp;
  }
  SYLVANE_TRY(client, AttemptClient(ctx));
  return ((*client).*call)(req, fixed ? fixed : GetReqHeader(ctx), runtime_.Get(action));
}

// The share-link facade (anonymous.cpp).
std::shared_ptr<Vesk> NewAnonymousVesk(log::Logger logger, FacadeEnv env);

}  // namespace sylvane::vesk::v2
