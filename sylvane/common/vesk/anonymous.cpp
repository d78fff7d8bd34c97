// The share-link facade: reads other people's share links for the user
// "anonymous". Its five reachable operations name the share's domain by an
// option and use that domain's token-less client; everything else answers
// ErrNotSupported without a request.

#include "sylvane/common/log/field.h"
#include "sylvane/common/vesk/facade_impl.h"

namespace sylvane::vesk::v2 {

namespace {

// The share domain of the operation in flight, for the attempt's client.
const runtime::ContextKey kShareDomainKey{"vesk-share-domain"};

// Each supported operation applies its options to a local struct to learn the share's domain,
// stores that domain on a derived context and calls the base version. AttemptClient later takes
// the domain from the context to choose the client. The domain travels with the call and not in a
// member, so calls for different domains do not disturb each other.
class AnonymousVesk final : public VeskImpl {
 public:
  // The ids given to the base are fixed words; the domain that selects a client comes with each
  // call.
  AnonymousVesk(log::Logger logger, FacadeEnv env) : VeskImpl("anonymous", "anonymous", std::move(logger), env) {}

  Result<FileInfo> GetFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                           std::vector<GetFileOptionFunc> opts) override {
    GetFileOption o;
    // The options are run here only to read the domain. The same list is handed on to the base
    // call below, so an option function must bear being run more than once.
    for (auto& f : opts) f(o);
    // Without a domain no client can be chosen, so the call ends here with ErrEmptyDomainID and
    // the base is not entered.
    if (!o.DomainID) return Spanned<FileInfo>(ctx, "vesk.GetFile");
    // The qualified name calls the base version; an unqualified call would come back to this
    // override.
    return VeskImpl::GetFile(WithDomain(ctx, *o.DomainID), drive_id, share_id, file_id, revision_id, opts);
  }
  Result<DownloadInfo> GetFileDownloadInfo(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                                           std::vector<GetDownloadInfoOptionFunc> opts) override {
    GetDownloadInfoOption o;
    for (auto& f : opts) f(o);
    if (!o.DomainID) return Spanned<DownloadInfo>(ctx, "vesk.GetFileDownloadInfo");
    // With the domain "d1", the context carries "d1" and AttemptClient asks the registry for the
    // pair "d1" and "anonymous".
    return VeskImpl::GetFileDownloadInfo(WithDomain(ctx, *o.DomainID), drive_id, share_id, file_id, revision_id, opts);
  }
  Result<Page<FileInfo>> ListFileMeta(const Context& ctx, S drive_id, S share_id, S parent_file_id, S marker, int limit,
                                      std::vector<ListFileOptionFunc> opts) override {
    ListFileOption o;
    for (auto& f : opts) f(o);
    if (!o.DomainID) return Spanned<Page<FileInfo>>(ctx, "vesk.ListFileMeta");
    // Only the context differs from what the caller passed; marker, limit and options go on
    // unchanged.
    return VeskImpl::ListFileMeta(WithDomain(ctx, *o.DomainID), drive_id, share_id, parent_file_id, marker, limit,
                                  opts);
  }
  Result<ShareLinkByAnonymousResponse> GetShareLinkByAnonymous(const Context& ctx, S share_id,
                                                               std::vector<GetShareLinkOptionFunc> opts) override {
    GetShareLinkOption o;
    // Each operation has its own option type, which is why this step is repeated in every method.
    for (auto& f : opts) f(o);
    if (!o.DomainID) return Spanned<ShareLinkByAnonymousResponse>(ctx, "vesk.GetShareLinkByAnonymous");
    return VeskImpl::GetShareLinkByAnonymous(WithDomain(ctx, *o.DomainID), share_id, opts);
  }
  ShareTokenResult GetShareLinkToken(const Context& ctx, S share_id, S share_pwd,
                                     std::vector<GetShareTokenOptionFunc> opts) override {
    GetShareTokenOption o;
    for (auto& f : opts) f(o);
    if (!o.DomainID) {
      // This result has three parts and is no Result<T>, so Spanned cannot build it and the span
      // is opened by hand. It is a named local, so it lives until the return.
      auto [c, span] = Span(ctx, "vesk.GetShareLinkToken");
      return {{}, false, veskerror::ErrEmptyDomainID};
    }
    return VeskImpl::GetShareLinkToken(WithDomain(ctx, *o.DomainID), share_id, share_pwd, opts);
  }

  // Not offered.
  Result<Drive> GetDrive(const Context&, S) override { return No(); }
  // No() converts itself to the result type of whichever method returns it, so the refusals need
  // no type of their own.
  Result<Page<Drive>> ListDrives(const Context&, std::int32_t, S) override { return No(); }
  Result<Page<Drive>> ListMyDrives(const Context&, std::int32_t, S) override { return No(); }
  Result<Page<Drive>> ListMyGroupDrives(const Context&, std::int32_t, S) override { return No(); }
  Result<TolkLogInfo> GetAppLogInfo(const Context&) override { return No(); }
  Result<AsyncTask> GetAsyncTask(const Context&, S) override { return No(); }
  Result<CreateFileResponse> CreateFile(const Context&, const CreateFileRequest&) override { return No(); }
  Result<FileInfo> CompleteFile(const Context&, const CompleteFileRequest&) override { return No(); }
  // Methods that return a bare Error use NotSupported(), because the conversion behind No() yields
  // only Result types. The list of parts is left as it was.
  Error GetPartUploadUrl(const Context&, S, S, S, S, std::vector<UploadPartInfo>&) override { return NotSupported(); }
  Result<PartPage> ListUploadPart(const Context&, S, S, S, S, std::int32_t, int) override { return No(); }
  Result<CreateFileResponse> CreateDir(const Context&, S, S, S, S, std::vector<CreateFileOptionFunc>) override {
    return No();
  }
  Result<std::string> Mkdir(const Context&, S, S, S, S, S) override { return No(); }
  Result<std::string> TouchFile(const Context&, S, S, S, S) override { return No(); }
  Result<std::pair<std::int64_t, std::int64_t>> GetProofCodeRange(const Context&, std::int64_t) override {
    return No();
  }
  Result<std::string> CalculateProofCode(const Context&, std::string_view) override { return No(); }
  Result<std::map<std::string, BatchGetFileSubResult>> BatchGetFile(const Context&, const std::vector<std::string>&,
                                                                    const std::vector<std::string>&,
                                                                    const std::vector<std::string>&,
                                                                    const std::vector<std::string>&) override {
    return No();
  }
  Result<FolderInfo> GetFolderInfo(const Context&, S, S) override { return No(); }
  Result<DirSizeInfo> GetDirSizeInfo(const Context&, S, S) override { return No(); }
  Result<Page<RevisionInfo>> ListRevisions(const Context&, S, S, S, std::int64_t) override { return No(); }
  Result<FileInfo> GetShareFile(const Context&, S, S, S) override { return No(); }
  Result<Page<FileInfo>> ScanFileMeta(const Context&, S, S, int) override { return No(); }
  Result<Page<FileInfo>> SearchFile(const Context&, S, S, int, S, S) override { return No(); }
  Result<Page<FileInfo>> ListReceivedFile(const Context&, S, std::int32_t) override { return No(); }
  Error Move(const Context&, S, S, S, S) override { return NotSupported(); }
  Result<FileInfo> Rename(const Context&, S, S, S) override { return No(); }
  Result<FileInfo> Update(const Context&, S, S, std::vector<UpdateFileOptionFunc>) override { return No(); }
  Error Trash(const Context&, S, S, S, std::vector<TrashFileOptionFunc>) override { return NotSupported(); }
  Error DeleteFile(const Context&, S, S, S, S) override { return NotSupported(); }
  Result<TaskResult> Copy(const Context&, S, S, S) override { return No(); }
  Result<TaskResult> CrossDriveMove(const Context&, S, S, S, S, S) override { return No(); }
  Result<TaskResult> CrossDriveCopy(const Context&, S, S, S, S) override { return No(); }
  Result<DeltaPage> ListFileDelta(const Context&, S, S, S, int) override { return No(); }
  Result<std::string> GetFileDeltaLatestCursor(const Context&, S, S) override { return No(); }
  Result<BindDeviceResponse> BindDevice(const Context&, S, S, S, S, S) override { return No(); }
  Result<std::vector<DeviceItem>> ListBindDevice(const Context&, std::int32_t, S) override { return No(); }
  Result<CreateSyncMappingResponse> CreateSyncMapping(const Context&, S, S, S, S, S, S, S,
                                                      std::vector<CreateSyncMappingOptionFunc>) override {
    return No();
  }
  Error DeleteSyncMapping(const Context&, S, S, S, S, S, S) override { return NotSupported(); }
  Result<Page<SyncMappingItem>> ListSyncMapping(const Context&, S, S, std::int32_t, S) override { return No(); }
  // The return type has no room for an error, so the answer is a default-made Credential.
  Credential GetCredential() override { return {}; }

 protected:
  // Gives the client for the domain that WithDomain put on the context. A missing domain and a
  // domain without a client end the same way, with a warning and ErrNilClient.
  Result<std::shared_ptr<sdk::vesk::Client>> AttemptClient(const Context& ctx) override {
    // Null when the call did not come through WithDomain; the lookup is then skipped and the
    // warning shows an empty domain.
    const auto* domain = ctx.ValueAs<std::string>(kShareDomainKey);
    auto client = domain ? Registry().GetClient(*domain, "anonymous") : nullptr;
    if (!client) {
      Log().Warnf("NilAnonymousClient", log::String("ClientDomainID", domain ? *domain : ""));
      return std::unexpected(veskerror::ErrNilClient);
    }
    return client;
  }
  // Only the trace id is used, in hex; the span id is left out.
  std::string TraceHeader(const trace::SpanContext& sc) const override { return sc.TraceIdHex(); }
  // The domain is the share's own, or empty when none is given; the user is the same word that
  // AttemptClient looks clients up by.
  std::pair<std::string, std::string> ProviderIds(const std::optional<std::string>& share_domain) const override {
    return {share_domain.value_or(""), "anonymous"};
  }

 private:
  // Stands for a refusal whose type is not chosen yet. In a method returning Result<FileInfo>,
  // `return No();` picks T = FileInfo and yields an unexpected holding ErrNotSupported. A new
  // method that returns some Result works without further code.
  struct NotSupportedValue {
    template <class T>
    operator Result<T>() const {  // NOLINT: converts to every result type
      return std::unexpected(veskerror::ErrNotSupported);
    }
  };
  static NotSupportedValue No() { return {}; }

  static Context WithDomain(const Context& ctx, const std::string& domain) {
    // The caller's context stays as it is; only the derived one has the domain. It is stored as
    // std::string, the type AttemptClient asks for, and the two must stay the same.
    return runtime::WithValue(ctx, kShareDomainKey, domain);
  }
  // A call without the domain option: the span opens and ends, nothing else.
  template <class T>
  Result<T> Spanned(const Context& ctx, std::string name) {
    // The span needs a name to live until the return; an unnamed temporary would be gone at once.
    auto [c, span] = Span(ctx, std::move(name));
    return std::unexpected(veskerror::ErrEmptyDomainID);
  }
};

}  // namespace

// The class is local to this file, so this function is the way to get one, and callers see just
// the Vesk interface.
std::shared_ptr<Vesk> NewAnonymousVesk(log::Logger logger, FacadeEnv env) {
  return std::make_shared<AnonymousVesk>(std::move(logger), std::move(env));
}

}  // namespace sylvane::vesk::v2
