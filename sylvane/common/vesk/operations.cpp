// The signed-in facade's drive operations: each builds its request, goes
// through the frame and wraps the answer in the facade's records.

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <charconv>
#include <string>
#include <utility>

#include "sylvane/common/log/field.h"
#include "sylvane/common/vesk/facade_impl.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::vesk::v2 {

namespace {

using veskerror::ErrorEmptyResponse;
using Client = sdk::vesk::Client;

constexpr const char* kStandardFields =
    "user_meta,user_tags,description,revision_id,local_modified_at,local_created_at,crc64_hash,trashed,trashed_at,"
    "mime_type";
constexpr const char* kEmptySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

template <class O, class F>
O Apply(const std::vector<F>& fns) {
  O o;
  for (const auto& f : fns) {
    if (f) f(o);
  }
  return o;
}

template <class T>
Result<T> Empty() {
  return std::unexpected(ErrorEmptyResponse);
}

std::vector<FileInfo> Files(const std::shared_ptr<std::vector<std::shared_ptr<api::File>>>& items) {
  std::vector<FileInfo> out;
  if (items) {
    for (const auto& f : *items) out.emplace_back(f);
  }
  return out;
}

std::vector<Drive> Drives(const std::shared_ptr<std::vector<std::shared_ptr<api::Drive>>>& items) {
  std::vector<Drive> out;
  if (items) {
    for (const auto& d : *items) out.emplace_back(d);
  }
  return out;
}

UploadPartInfo ToModelPartInfo(const api::UploadPartInfo& p) {
  UploadPartInfo out;
  out.PartNumber = p.PartNumber.value_or(0);
  out.Etag = p.Etag.value_or("");
  out.PartSize = p.PartSize.value_or(0);
  out.UploadUrl = p.UploadUrl.value_or("");
  out.InternalUploadUrl = p.InternalUploadUrl.value_or("");
  if (p.ParallelSha256Ctx)
    out.ParallelSha256Ctx = ParallelSha1Ctx{p.ParallelSha256Ctx->H, p.ParallelSha256Ctx->PartOffset};
  if (p.ParallelSha1Ctx) out.ParallelSha1Ctx = ParallelSha1Ctx{p.ParallelSha1Ctx->H, p.ParallelSha1Ctx->PartOffset};
  return out;
}

template <class Ctx>
std::shared_ptr<Ctx> WireCtx(const ParallelSha1Ctx& c) {
  auto out = std::make_shared<Ctx>();
  out->H = c.H;
  out->PartOffset = c.PartOffset;
  return out;
}

}  // namespace

// ------------------------------------------------------- drives, log, tasks

Result<Drive> VeskImpl::GetDrive(const Context& ctx, S drive_id) {
  api::GetDriveRequest req;
  req.SetDriveId(drive_id);
  SYLVANE_TRY(auto resp, DoWithRetry(ctx, VESKAction::kGetDrive, req, &Client::GetDriveWithOptions));
  if (!resp || !resp->Body) return Empty<Drive>();
  return Drive(resp->Body);
}

Result<Page<Drive>> VeskImpl::ListDrives(const Context& ctx, std::int32_t limit, S marker) {
  api::ListDriveRequest req;
  req.SetLimit(limit).SetMarker(marker);
  SYLVANE_TRY(auto resp, DoWithRetry(ctx, VESKAction::kListDrive, req, &Client::ListDriveWithOptions));
  if (!resp || !resp->Body) return Empty<Page<Drive>>();
  return Page<Drive>{Drives(resp->Body->Items), resp->Body->NextMarker.value_or("")};
}

Result<Page<Drive>> VeskImpl::ListMyDrives(const Context& ctx, std::int32_t limit, S marker) {
  api::ListMyDrivesRequest req;
  req.SetLimit(limit).SetMarker(marker);
  SYLVANE_TRY(auto resp, DoWithRetry(ctx, VESKAction::kListMyDrive, req, &Client::ListMyDrivesWithOptions));
  if (!resp || !resp->Body) return Empty<Page<Drive>>();
  return Page<Drive>{Drives(resp->Body->Items), resp->Body->NextMarker.value_or("")};
}

Result<Page<Drive>> VeskImpl::ListMyGroupDrives(const Context& ctx, std::int32_t limit, S marker) {
  api::ListMyGroupDriveRequest req;
  req.SetLimit(limit).SetMarker(marker);
  SYLVANE_TRY(auto resp, DoWithRetry(ctx, VESKAction::kListMyGroupDrive, req, &Client::ListMyGroupDriveWithOptions));
  if (!resp || !resp->Body) return Empty<Page<Drive>>();
  Page<Drive> page;
  if (resp->Body->RootGroupDrive) page.Items.emplace_back(resp->Body->RootGroupDrive);
  for (auto& d : Drives(resp->Body->Items)) page.Items.push_back(std::move(d));
  page.NextMarker = resp->Body->NextMarker.value_or("");
  return page;
}

Result<TolkLogInfo> VeskImpl::GetAppLogInfo(const Context& ctx) {
  // The one operation without a request record; the frame's call adapts.
  using Resp = api::GetAppLoggingInfoResponse;
  auto call = [](Client& c, const Headers& h, const RuntimeOptions& rt) {
    return c.GetAppLoggingInfoWithOptions(h, rt);
  };
  // Same loop as DoWithRetry, over the record-less call.
  ExponentialBackOff backoff(clock_, random_);
  std::shared_ptr<Resp> resp;
  Error last;
  for (int attempt = 0; attempt < MaxRetryCnt(); ++attempt) {
    if (auto refused = gate_.Await(ctx)) {
      resp = nullptr;
      last = *refused;
      break;
    }
    limiter_->Wait(VESKAction::kGetAppLogInfo);
    const auto start = clock_->SteadyNow();
    Error err;
    resp = nullptr;
    auto client = AttemptClient(ctx);
    if (!client) {
      err = client.error();
    } else if (auto r = call(**client, GetReqHeader(ctx), runtime_.Get(VESKAction::kGetAppLogInfo))) {
      resp = *r;
    } else {
      err = ParseError(ctx, r.error());
    }
    Metrics(VESKAction::kGetAppLogInfo, clock_->SteadyNow() - start, err);
    last = err;
    if (!err || !veskerror::NeedRetry(err) || attempt + 1 >= MaxRetryCnt()) break;
    clock_->SleepFor(backoff.Next());
  }
  if (last) {
    Log().Warnf("GetAppLogInfo", log::Error(last));
    return std::unexpected(last);
  }
  if (!resp || !resp->Body) return Empty<TolkLogInfo>();
  const auto& b = *resp->Body;
  TolkLogInfo info;
  info.TolkEndpoint = b.Endpoint.value_or("");
  info.Project = b.LogProject.value_or("");
  info.LogStore = b.LogStore.value_or("");
  info.AccessKeyId = b.AccessKeyId.value_or("");
  info.AccessKeySecret = b.AccessKeySecret.value_or("");
  info.SecurityToken = b.SecurityToken.value_or("");
  info.Expiration = b.Expiration.value_or("");
  info.TraceInstance = b.TraceInstance.value_or("");
  return info;
}

Result<AsyncTask> VeskImpl::GetAsyncTask(const Context& ctx, S async_task_id) {
  api::GetAsyncTaskRequest req;
  req.SetAsyncTaskId(async_task_id);
  SYLVANE_TRY(auto resp, DoWithRetry(ctx, VESKAction::kGetAsyncTask, req, &Client::GetAsyncTaskWithOptions));
  if (!resp || !resp->Body) return Empty<AsyncTask>();
  return AsyncTask(resp->Body);
}

// ---------------------------------------------------------- create, upload

Result<CreateFileResponse> VeskImpl::CreateFile(const Context& ctx, const CreateFileRequest& builder) {
  auto [c, span] = Span(ctx, "vesk.CreateFile");
  const auto& proof = builder.GetCreateFileWithProofRequest();
  if (proof->ProofCode && !proof->ProofCode->empty()) {
    auto [pc, pspan] = Span(c, "vesk.CreateFileWithProof");
    // The builder's requests are shared: the version is set in both.
    builder.GetCreateFileRequest()->SetProofVersion("v1");
    builder.GetCreateFileWithProofRequest()->SetProofVersion("v1");
    SYLVANE_TRY(auto resp, DoWithRetry(pc, VESKAction::kCreateFile, *proof, &Client::CreateFileWithProofWithOptions));
    if (!resp || !resp->Body) return Empty<CreateFileResponse>();
    return CreateFileResponse(nullptr, resp->Body);
  }
  SYLVANE_TRY(auto resp,
              DoWithRetry(c, VESKAction::kCreateFile, *builder.GetCreateFileRequest(), &Client::CreateFileWithOptions));
  if (!resp || !resp->Body) return Empty<CreateFileResponse>();
  return CreateFileResponse(resp->Body, nullptr);
}

Result<FileInfo> VeskImpl::CompleteFile(const Context& ctx, const CompleteFileRequest& req) {
  auto [c, span] = Span(ctx, "vesk.CompleteFile");
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kCompleteFile, *req.Request(), &Client::CompleteFileWithOptions));
  if (!resp || !resp->Body) {
    log::GetDefaultLogger().Debugf("CompleteFileEmptyResponse",
                                   log::String("FileID", req.Request()->FileId.value_or("")));
    return Empty<FileInfo>();
  }
  return FileInfo(resp->Body);
}

Error VeskImpl::GetPartUploadUrl(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                                 std::vector<UploadPartInfo>& parts) {
  auto [c, span] = Span(ctx, "vesk.GetPartUploadUrl");
  api::GetUploadUrlRequest req;
  if (!drive_id.empty()) req.SetDriveId(drive_id);
  if (!share_id.empty()) req.SetShareId(share_id);
  req.SetFileId(file_id).SetUploadId(upload_id);
  auto list = std::make_shared<std::vector<std::shared_ptr<api::GetUploadUrlRequestPartInfoList>>>();
  for (const auto& p : parts) {
    auto e = std::make_shared<api::GetUploadUrlRequestPartInfoList>();
    e->SetPartNumber(p.PartNumber).SetPartSize(p.PartSize);
    if (p.ParallelSha256Ctx)
      e->ParallelSha256Ctx = WireCtx<api::GetUploadUrlRequestPartInfoListParallelSha256Ctx>(*p.ParallelSha256Ctx);
    if (p.ParallelSha1Ctx)
      e->ParallelSha1Ctx = WireCtx<api::GetUploadUrlRequestPartInfoListParallelSha1Ctx>(*p.ParallelSha1Ctx);
    list->push_back(std::move(e));
  }
  req.PartInfoList = std::move(list);
  auto resp = DoWithRetry(c, VESKAction::kGetUploadUrl, req, &Client::GetUploadUrlWithOptions);
  if (!resp) return resp.error();
  if (!*resp || !(*resp)->Body || !(*resp)->Body->PartInfoList) return {};
  const auto& answer = *(*resp)->Body->PartInfoList;
  // Matched by position, as the service lists them in the order asked.
  for (std::size_t i = 0; i < answer.size() && i < parts.size(); ++i) {
    parts[i].UploadUrl = answer[i] ? answer[i]->UploadUrl.value_or("") : "";
    parts[i].InternalUploadUrl = answer[i] ? answer[i]->InternalUploadUrl.value_or("") : "";
  }
  return {};
}

Result<PartPage> VeskImpl::ListUploadPart(const Context& ctx, S drive_id, S share_id, S file_id, S upload_id,
                                          std::int32_t part_number_marker, int limit) {
  auto [c, span] = Span(ctx, "vesk.ListUploadPart");
  api::ListUploadedPartsRequest req;
  req.SetDriveId(drive_id).SetShareId(share_id).SetFileId(file_id).SetUploadId(upload_id).SetLimit(limit);
  if (part_number_marker > 0) req.SetPartNumberMarker(part_number_marker);
  auto resp = DoWithRetry(c, VESKAction::kListUploadPart, req, &Client::ListUploadedPartsWithOptions);
  if (!resp) {
    if (resp.error().Is(veskerror::ErrNotFound)) return PartPage{};
    return std::unexpected(resp.error());
  }
  if (!*resp || !(*resp)->Body) return Empty<PartPage>();
  const auto& b = *(*resp)->Body;
  PartPage page;
  const std::string marker = b.NextPartNumberMarker.value_or("");
  if (!marker.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), n);
    if (ec != std::errc() || end != marker.data() + marker.size()) {
      return std::unexpected(clienterror::Plain("strconv.ParseInt: parsing \"" + marker + "\": invalid syntax"));
    }
    page.NextMarker = static_cast<std::int32_t>(n);
  }
  if (b.UploadedParts) {
    for (const auto& p : *b.UploadedParts) {
      if (p) page.Parts.push_back(ToModelPartInfo(*p));
    }
  }
  return page;
}

Result<CreateFileResponse> VeskImpl::CreateDir(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name,
                                               std::vector<CreateFileOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.CreateDir");
  api::CreateFileRequest req;
  req.SetDriveId(drive_id).SetShareId(share_id).SetParentFileId(parent_file_id).SetName(name).SetType("folder");
  req.SetCheckNameMode("refuse");
  const auto o = Apply<CreateFileOption>(opts);
  if (o.UserMeta) req.SetUserMeta(*o.UserMeta);
  if (!o.UserTags.empty()) {
    auto tags = std::make_shared<std::vector<std::shared_ptr<api::UserTag>>>();
    for (const auto& t : o.UserTags) {
      auto w = std::make_shared<api::UserTag>();
      w->SetKey(t.Key).SetValue(t.Value);
      tags->push_back(std::move(w));
    }
    req.UserTags = std::move(tags);
  }
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kCreateFile, req, &Client::CreateFileWithOptions));
  if (!resp || !resp->Body) return Empty<CreateFileResponse>();
  return CreateFileResponse(resp->Body, nullptr);
}

Result<std::string> VeskImpl::Mkdir(const Context& ctx, S drive_id, S share_id, S parent_file_id, S name,
                                    S check_name_mode) {
  auto [c, span] = Span(ctx, "vesk.Mkdir");
  const std::string mode = check_name_mode.empty() || check_name_mode == "overwrite" ? "refuse" : check_name_mode;
  api::CreateFileRequest req;
  req.SetDriveId(drive_id).SetShareId(share_id).SetName(name).SetType("folder").SetParentFileId(parent_file_id);
  req.SetContentType("text/plain").SetAutoRename(false).SetCheckNameMode(mode);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kCreateFile, req, &Client::CreateFileWithOptions));
  if (!resp || !resp->Body) {
    Log().Debugf("CreateFileFailedEmptyResponse");
    return Empty<std::string>();
  }
  const std::string id = resp->Body->FileId.value_or("");
  Log().Debugf("MkDirSuccess", log::String("ParentFileId", parent_file_id), log::String("Path", name),
               log::String("FileId", id));
  return id;
}

Result<std::string> VeskImpl::TouchFile(const Context& ctx, S drive_id, S, S parent_file_id, S name) {
  auto [c, span] = Span(ctx, "vesk.TouchFile");
  api::CreateFileRequest req;
  req.SetDriveId(drive_id).SetName(name).SetType("file").SetParentFileId(parent_file_id);
  req.SetContentType("text/plain").SetUserMeta("").SetCheckNameMode("refuse").SetContentHashName("sha1");
  req.SetContentHash(kEmptySha1).SetSize(0);
  auto created = DoWithRetry(c, VESKAction::kCreateFile, req, &Client::CreateFileWithOptions);
  if (!created) {
    Log().Warnf("CreateFileFailed", log::String("FileName", name), log::Error(created.error()));
    return std::unexpected(created.error());
  }
  if (!*created || !(*created)->Body) {
    Log().Debugf("CreateFileFailedEmptyResponse");
    return Empty<std::string>();
  }
  const auto& body = *(*created)->Body;
  if (body.RapidUpload.value_or(false)) {
    Log().Debugf("CreateFileSuccess", log::String("ParentFileID", parent_file_id), log::String("FileName", name),
                 log::String("FileID", body.FileId.value_or("")));
    return body.FileId.value_or("");
  }
  api::CompleteFileRequest done;
  done.SetDriveId(drive_id).SetFileId(body.FileId.value_or("")).SetUploadId(body.UploadId.value_or(""));
  auto completed = DoOnce(c, VESKAction::kCompleteFile, done, &Client::CompleteFileWithOptions);
  if (!completed) {
    Log().Warnf("CreateFileFailed", log::Error(completed.error()));
    return std::unexpected(ParseError(c, completed.error()));
  }
  if (!*completed || !(*completed)->Body) {
    Log().Debugf("CreateFileFailedEmptyResponse");
    return Empty<std::string>();
  }
  return (*completed)->Body->FileId.value_or("");
}

Result<std::pair<std::int64_t, std::int64_t>> VeskImpl::GetProofCodeRange(const Context& ctx, std::int64_t size) {
  auto [c, span] = Span(ctx, "vesk.GetProofCodeRange");
  if (size <= 0) return std::pair<std::int64_t, std::int64_t>{0, 0};
  auto client = registry_->GetClient(domain_id_, user_id_);
  const std::string token = client && client->Credential ? client->Credential->GetBearerToken().value_or("") : "";
  if (token.empty()) return std::unexpected(veskerror::ErrAccessTokenInvalid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_md5(), nullptr);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  const auto usize = static_cast<std::uint64_t>(size);
  const std::uint64_t start = v % usize;
  const std::uint64_t end = std::min(start + 8, usize);
  return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(start),
                                               static_cast<std::int64_t>(end - start)};
}

Result<std::string> VeskImpl::CalculateProofCode(const Context&, std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (!data.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  }
  return out;
}

// ------------------------------------------------------------------ queries

Result<FileInfo> VeskImpl::GetFile(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                                   std::vector<GetFileOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.GetFile");
  api::GetFileRequest req;
  req.SetDriveId(drive_id).SetShareId(share_id).SetFileId(file_id);
  if (!revision_id.empty()) req.SetRevisionId(revision_id);
  const auto o = Apply<GetFileOption>(opts);
  if (o.Fields) req.SetFields(*o.Fields);
  SYLVANE_TRY(auto headers, GetReqHeaderWithShare(c, share_id, o.DomainID, o.ShareToken));
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kGetFile, req, &Client::GetFileWithOptions, headers));
  if (!resp || !resp->Body) return Empty<FileInfo>();
  return FileInfo(resp->Body);
}

Result<std::map<std::string, BatchGetFileSubResult>> VeskImpl::BatchGetFile(const Context& ctx,
                                                                            const std::vector<std::string>& ids,
                                                                            const std::vector<std::string>& drive_ids,
                                                                            const std::vector<std::string>& share_ids,
                                                                            const std::vector<std::string>& file_ids) {
  auto [c, span] = Span(ctx, "vesk.BatchGetFile");
  if (ids.size() != drive_ids.size() || ids.size() != share_ids.size() || ids.size() != file_ids.size()) {
    return std::unexpected(veskerror::ErrInvalidParameter);
  }
  api::BatchRequest req;
  req.SetResource("file");
  auto list = std::make_shared<std::vector<std::shared_ptr<api::BatchRequestRequests>>>();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto sub = std::make_shared<api::BatchRequestRequests>();
    sub->SetId(ids[i]).SetMethod("POST").SetUrl("/file/get");
    sub->Body = std::make_shared<sdk::kettu::Json::Object>(
        sdk::kettu::Json::Object{{"drive_id", sdk::kettu::Json(drive_ids[i])},
                                 {"share_id", sdk::kettu::Json(share_ids[i])},
                                 {"file_id", sdk::kettu::Json(file_ids[i])},
                                 {"fields", sdk::kettu::Json(kStandardFields)}});
    list->push_back(std::move(sub));
  }
  req.Requests = std::move(list);
  auto resp = DoOnce(c, VESKAction::kBatch, req, &Client::BatchWithOptions);
  if (!resp) {
    auto err = ParseError(c, resp.error());
    Log().Errorf("BatchGetFilesErr", log::Error(err));
    return std::unexpected(err);
  }
  if (!*resp || !(*resp)->Body) return Empty<std::map<std::string, BatchGetFileSubResult>>();
  std::map<std::string, BatchGetFileSubResult> out;
  if (!(*resp)->Body->Responses) return out;
  for (const auto& r : *(*resp)->Body->Responses) {
    if (!r) continue;
    BatchGetFileSubResult sub;
    sub.Id = r->Id.value_or("");
    const sdk::kettu::Json body(r->Body ? *r->Body : sdk::kettu::Json::Object{});
    if (r->Status.value_or(0) == 200) {
      auto file = std::make_shared<api::File>();
      if (auto err = sdk::kettu::Convert(body, *file)) {
        Log().Errorf("UnmarshalFileErr", log::Error(err));
        Log().Errorf("parseSubRespToFileInfoErr", log::Error(err));
        return std::unexpected(err);
      }
      sub.File = FileInfo(std::move(file));
    } else {
      // The sub-response's body is a service error: code, message, data.
      const auto* code = body.Find("code") ? body.Find("code") : body.Find("Code");
      const auto* message = body.Find("message") ? body.Find("message") : body.Find("Message");
      const auto* data = body.Find("data") ? body.Find("data") : body.Find("Data");
      if ((code && !code->IsString() && !code->IsNull()) || (message && !message->IsString() && !message->IsNull()) ||
          (data && !data->IsString() && !data->IsNull())) {
        auto err = clienterror::Plain("sub-response " + sub.Id + " is not a service error");
        Log().Errorf("UnmarshalErr", log::Error(err));
        Log().Errorf("parseSubRespToSDKErrFailed", log::Error(err));
        return std::unexpected(err);
      }
      auto e = std::make_shared<sdk::kettu::SDKError>();
      if (code && code->AsString()) e->Code = *code->AsString();
      if (message && message->AsString()) e->Message = *message->AsString();
      if (data && data->AsString()) e->Data = *data->AsString();
      e->StatusCode = r->Status.value_or(0);
      sub.Err = ParseError(c, sdk::kettu::ToError(std::move(e)));
    }
    out[sub.Id] = std::move(sub);
  }
  return out;
}

Result<DownloadInfo> VeskImpl::GetFileDownloadInfo(const Context& ctx, S drive_id, S share_id, S file_id, S revision_id,
                                                   std::vector<GetDownloadInfoOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.GetFileDownloadInfo");
  api::GetDownloadUrlRequest req;
  req.SetDriveId(drive_id).SetShareId(share_id).SetFileId(file_id).SetExpireSec(14400);
  if (!revision_id.empty()) req.SetRevisionId(revision_id);
  const auto o = Apply<GetDownloadInfoOption>(opts);
  if (!o.SignToken.empty()) req.SetSignToken(o.SignToken);
  SYLVANE_TRY(auto headers, GetReqHeaderWithShare(c, share_id, o.DomainID, o.ShareToken));
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kGetDownloadUrl, req, &Client::GetDownloadUrlWithOptions, headers));
  if (!resp || !resp->Body) return Empty<DownloadInfo>();
  const auto& b = *resp->Body;
  DownloadInfo info;
  const std::string internal = b.InternalUrl.value_or("");
  info.Url = IsUseVPC() && !internal.empty() ? internal : b.Url.value_or("");
  info.Size = b.Size.value_or(0);
  info.ContentHash = b.ContentHash.value_or("");
  info.CloudCrc64 = b.Crc64Hash.value_or("");
  info.RevisionID = b.RevisionId.value_or("");
  info.Expiration = b.Expiration.value_or("");
  return info;
}

Result<FolderInfo> VeskImpl::GetFolderInfo(const Context& ctx, S drive_id, S file_id) {
  auto [c, span] = Span(ctx, "vesk.GetFolderInfo");
  api::GetFolderInfoRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kGetFolderInfo, req, &Client::GetFolderInfoWithOptions));
  if (!resp || !resp->Body) return Empty<FolderInfo>();
  return FolderInfo{resp->Body->TotalSize.value_or(0), resp->Body->UsedSize.value_or(0)};
}

Result<DirSizeInfo> VeskImpl::GetDirSizeInfo(const Context& ctx, S drive_id, S file_id) {
  auto [c, span] = Span(ctx, "vesk.GetDirSizeInfo");
  api::GetDirSizeInfoRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kGetDirSizeInfo, req, &Client::GetDirSizeInfoWithOptions));
  if (!resp || !resp->Body) return Empty<DirSizeInfo>();
  const auto& b = *resp->Body;
  return DirSizeInfo{b.Size.value_or(0), b.DirCount.value_or(0), b.FileCount.value_or(0)};
}

Result<Page<RevisionInfo>> VeskImpl::ListRevisions(const Context& ctx, S drive_id, S file_id, S marker,
                                                   std::int64_t limit) {
  auto [c, span] = Span(ctx, "vesk.ListRevisions");
  api::ListRevisionRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetMarker(marker).SetLimit(limit).SetFields(kStandardFields);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kListRevision, req, &Client::ListRevisionWithOptions));
  if (!resp || !resp->Body) return Empty<Page<RevisionInfo>>();
  Page<RevisionInfo> page;
  page.NextMarker = resp->Body->NextMarker.value_or("");
  if (resp->Body->Items) {
    for (const auto& r : *resp->Body->Items) {
      if (!r) continue;
      RevisionInfo i;
      i.DomainId = r->DomainId.value_or("");
      i.DriveId = r->DriveId.value_or("");
      i.FileId = r->FileId.value_or("");
      i.ContentHash = r->ContentHash.value_or("");
      i.ContentHashName = r->ContentHashName.value_or("");
      i.Crc64Hash = r->Crc64Hash.value_or("");
      i.IsLatestVersion = r->IsLatestVersion.value_or(false);
      i.KeepForever = r->KeepForever.value_or(false);
      i.RevisionDescription = r->RevisionDescription.value_or("");
      i.RevisionId = r->RevisionId.value_or("");
      i.RevisionName = r->RevisionName.value_or("");
      i.RevisionVersion = r->RevisionVersion.value_or(0);
      i.Size = r->Size.value_or(0);
      i.CreatedAt = r->CreatedAt.value_or("");
      i.UpdatedAt = r->UpdatedAt.value_or("");
      page.Items.push_back(std::move(i));
    }
  }
  return page;
}

Result<FileInfo> VeskImpl::GetShareFile(const Context& ctx, S share_id, S file_id, S revision_id) {
  auto [c, span] = Span(ctx, "vesk.GetShareFile");
  api::GetFileRequest req;
  req.SetShareId(share_id).SetFileId(file_id);
  if (!revision_id.empty()) req.SetRevisionId(revision_id);
  SYLVANE_TRY(auto resp, DoOnce(c, VESKAction::kGetFile, req, &Client::GetFileWithOptions));
  if (!resp || !resp->Body) return Empty<FileInfo>();
  return FileInfo(resp->Body);
}

Result<Page<FileInfo>> VeskImpl::ListFileMeta(const Context& ctx, S drive_id, S share_id, S parent_file_id, S marker,
                                              int limit, std::vector<ListFileOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.ListFileMeta");
  api::ListFileRequest req;
  req.SetParentFileId(parent_file_id).SetMarker(marker).SetLimit(limit).SetFields(kStandardFields).SetOrderBy("name");
  if (share_id.empty()) {
    req.SetDriveId(drive_id);
  } else {
    req.SetShareId(share_id);
  }
  const auto o = Apply<ListFileOption>(opts);
  if (o.Fields) req.SetFields(*o.Fields);
  if (o.Type) req.SetType(*o.Type);
  if (o.OrderBy) req.SetOrderBy(*o.OrderBy);
  if (o.OrderDirection) req.SetOrderDirection(*o.OrderDirection);
  if (o.Status) req.SetStatus(*o.Status);
  if (o.Location) req.SetLocation(*o.Location);
  SYLVANE_TRY(auto headers, GetReqHeaderWithShare(c, share_id, o.DomainID, o.ShareToken));
  auto resp = DoWithRetry(c, VESKAction::kListFile, req, &Client::ListFileWithOptions, headers);
  if (!resp) {
    if (resp.error().Is(veskerror::ErrNotFound)) return Page<FileInfo>{};
    return std::unexpected(resp.error());
  }
  if (!*resp || !(*resp)->Body) {
    Log().Debugf("ListFileMetaEmptyResponse", log::String("ParentFileID", parent_file_id),
                 log::String("Marker", marker), log::Int64("Limit", limit));
    return Empty<Page<FileInfo>>();
  }
  return Page<FileInfo>{Files((*resp)->Body->Items), (*resp)->Body->NextMarker.value_or("")};
}

Result<Page<FileInfo>> VeskImpl::ScanFileMeta(const Context& ctx, S drive_id, S marker, int limit) {
  auto [c, span] = Span(ctx, "vesk.ScanFileMeta");
  api::ScanFileRequest req;
  req.SetDriveId(drive_id).SetMarker(marker).SetLimit(limit).SetFields(kStandardFields);
  auto resp = DoOnce(c, VESKAction::kScanFile, req, &Client::ScanFileWithOptions);
  if (!resp) {
    auto err = ParseError(c, resp.error());
    if (err.Is(veskerror::ErrNotFound)) return Page<FileInfo>{};
    return std::unexpected(err);
  }
  if (!*resp || !(*resp)->Body) {
    Log().Debugf("ScanFileMetaEmptyResponse", log::String("Marker", marker), log::Int64("Limit", limit));
    return Empty<Page<FileInfo>>();
  }
  return Page<FileInfo>{Files((*resp)->Body->Items), (*resp)->Body->NextMarker.value_or("")};
}

Result<Page<FileInfo>> VeskImpl::SearchFile(const Context& ctx, S drive_id, S marker, int limit, S query, S order_by) {
  auto [c, span] = Span(ctx, "vesk.SearchFile");
  api::SearchFileRequest req;
  req.SetDriveId(drive_id).SetMarker(marker).SetLimit(limit).SetQuery(query).SetOrderBy(order_by);
  auto resp = DoWithRetry(c, VESKAction::kSearchFile, req, &Client::SearchFileWithOptions);
  if (!resp) {
    if (resp.error().Is(veskerror::ErrNotFound)) return Page<FileInfo>{};
    return std::unexpected(resp.error());
  }
  if (!*resp || !(*resp)->Body) {
    Log().Debugf("SearchFileEmptyResponse", log::String("Query", query), log::String("Marker", marker),
                 log::Int64("Limit", limit));
    return Empty<Page<FileInfo>>();
  }
  return Page<FileInfo>{Files((*resp)->Body->Items), (*resp)->Body->NextMarker.value_or("")};
}

Result<Page<FileInfo>> VeskImpl::ListReceivedFile(const Context& ctx, S marker, std::int32_t limit) {
  auto [c, span] = Span(ctx, "vesk.ListReceivedFile");
  api::ListReceivedFileRequest req;
  req.SetMarker(marker).SetLimit(limit);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kListReceivedFile, req, &Client::ListReceivedFileWithOptions));
  if (!resp || !resp->Body) return Empty<Page<FileInfo>>();
  return Page<FileInfo>{Files(resp->Body->Items), resp->Body->NextMarker.value_or("")};
}

// ---------------------------------------------------------------- mutations

Error VeskImpl::Move(const Context& ctx, S drive_id, S file_id, S to_parent_file_id, S new_name) {
  auto [c, span] = Span(ctx, "vesk.Move");
  api::MoveFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetToParentFileId(to_parent_file_id).SetCheckNameMode("auto_rename");
  if (!new_name.empty()) req.SetNewName(new_name);
  auto resp = DoOnce(c, VESKAction::kMoveFile, req, &Client::MoveFileWithOptions);
  if (!resp) {
    Log().Warnf("MoveFileFailed", log::Error(resp.error()));
    return ParseError(c, resp.error());
  }
  return {};
}

Result<FileInfo> VeskImpl::Rename(const Context& ctx, S drive_id, S file_id, S name) {
  auto [c, span] = Span(ctx, "vesk.Rename");
  api::UpdateFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetName(name);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kUpdateFile, req, &Client::UpdateFileWithOptions));
  if (!resp || !resp->Body) {
    Log().Debugf("RenameFileFailedEmptyResponse");
    return Empty<FileInfo>();
  }
  return FileInfo(resp->Body);
}

Result<FileInfo> VeskImpl::Update(const Context& ctx, S drive_id, S file_id, std::vector<UpdateFileOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.Update");
  api::UpdateFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id);
  const auto o = Apply<UpdateFileOption>(opts);
  if (o.UserMeta) req.SetUserMeta(*o.UserMeta);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kUpdateFile, req, &Client::UpdateFileWithOptions));
  if (!resp || !resp->Body) {
    Log().Debugf("UpdateFileFailedEmptyResponse");
    return Empty<FileInfo>();
  }
  return FileInfo(resp->Body);
}

Error VeskImpl::Trash(const Context& ctx, S drive_id, S, S file_id, std::vector<TrashFileOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.Trash");
  api::TrashFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id);
  const auto o = Apply<TrashFileOption>(opts);
  if (o.RevisionID) req.SetLastRevisionId(*o.RevisionID);
  if (o.CheckFolderEmpty) req.SetCheckFolderEmpty(*o.CheckFolderEmpty);
  auto resp = DoOnce(c, VESKAction::kTrashFile, req, &Client::TrashFileWithOptions);
  if (!resp) {
    Log().Warnf("TrashFileFailed", log::Error(resp.error()));
    return ParseError(c, resp.error());
  }
  return {};
}

Error VeskImpl::DeleteFile(const Context& ctx, S drive_id, S share_id, S file_id, S) {
  auto [c, span] = Span(ctx, "vesk.DeleteFile");
  if (!share_id.empty()) return veskerror::ErrNotSupported;
  api::DeleteFileRequest req;
  req.SetFileId(file_id);
  if (!drive_id.empty()) req.SetDriveId(drive_id);
  auto resp = DoWithRetry(c, VESKAction::kDeleteFile, req, &Client::DeleteFileWithOptions);
  return resp ? Error{} : resp.error();
}

Result<TaskResult> VeskImpl::Copy(const Context& ctx, S drive_id, S file_id, S to_parent_file_id) {
  auto [c, span] = Span(ctx, "vesk.Copy");
  api::CopyFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetToParentFileId(to_parent_file_id);
  auto resp = DoWithRetry(c, VESKAction::kCopyFile, req, &Client::CopyFileWithOptions);
  if (!resp) {
    Log().Warnf("CopyFailed", log::Error(resp.error()));
    return std::unexpected(resp.error());
  }
  if (!*resp || !(*resp)->Body) return Empty<TaskResult>();
  return TaskResult{(*resp)->Body->FileId.value_or(""), (*resp)->Body->AsyncTaskId.value_or("")};
}

Result<TaskResult> VeskImpl::CrossDriveMove(const Context& ctx, S drive_id, S file_id, S to_drive_id,
                                            S to_parent_file_id, S new_name) {
  auto [c, span] = Span(ctx, "vesk.CrossDriveMove");
  api::MoveFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetToDriveId(to_drive_id).SetToParentFileId(to_parent_file_id);
  req.SetCheckNameMode("auto_rename");
  if (!new_name.empty()) req.SetNewName(new_name);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kMoveFile, req, &Client::MoveFileWithOptions));
  if (!resp || !resp->Body) return Empty<TaskResult>();
  return TaskResult{resp->Body->FileId.value_or(""), resp->Body->AsyncTaskId.value_or("")};
}

Result<TaskResult> VeskImpl::CrossDriveCopy(const Context& ctx, S drive_id, S file_id, S to_drive_id,
                                            S to_parent_file_id) {
  auto [c, span] = Span(ctx, "vesk.CrossDriveCopy");
  api::CopyFileRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetToDriveId(to_drive_id).SetToParentFileId(to_parent_file_id);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kCopyFile, req, &Client::CopyFileWithOptions));
  if (!resp || !resp->Body) {
    Log().Debugf("CopyFileFailedEmptyResponse");
    return Empty<TaskResult>();
  }
  return TaskResult{resp->Body->FileId.value_or(""), resp->Body->AsyncTaskId.value_or("")};
}

// -------------------------------------------------------------- change feed

Result<DeltaPage> VeskImpl::ListFileDelta(const Context& ctx, S drive_id, S sync_root_id, S cursor, int limit) {
  auto [c, span] = Span(ctx, "vesk.ListFileDelta");
  api::ListDeltaRequest req;
  req.SetDriveId(drive_id).SetSyncRootId(sync_root_id).SetCursor(cursor).SetLimit(limit);
  auto resp = DoOnce(c, VESKAction::kListDelta, req, &Client::ListDeltaWithOptions);
  if (!resp) return std::unexpected(ParseError(c, resp.error()));
  if (!*resp || !(*resp)->Body) return Empty<DeltaPage>();
  const auto& b = *(*resp)->Body;
  DeltaPage page;
  if (b.Items) {
    for (const auto& item : *b.Items) page.Items.emplace_back(item);
  }
  page.Cursor = b.Cursor.value_or("");
  page.HasMore = b.HasMore.value_or(false);
  return page;
}

Result<std::string> VeskImpl::GetFileDeltaLatestCursor(const Context& ctx, S drive_id, S sync_root_id) {
  auto [c, span] = Span(ctx, "vesk.GetFileDeltaLatestCursor");
  api::DeltaGetLastCursorRequest req;
  req.SetDriveId(drive_id).SetSyncRootId(sync_root_id);
  const auto start = clock_->SteadyNow();
  auto resp = DoOnce(c, VESKAction::kGetLastCursor, req, &Client::DeltaGetLastCursorWithOptions);
  if (!resp) {
    Log().Warnf("GetFileDeltaLatestCursorFailed", log::Error(resp.error()),
                log::Duration("Duration", clock_->SteadyNow() - start), log::String("DriveID", drive_id),
                log::String("SyncRootID", sync_root_id));
    return std::unexpected(ParseError(c, resp.error()));
  }
  if (!*resp || !(*resp)->Body) return Empty<std::string>();
  return (*resp)->Body->Cursor.value_or("");
}

// -------------------------------------------------------------- share links

Result<ShareLinkByAnonymousResponse> VeskImpl::GetShareLinkByAnonymous(const Context& ctx, S share_id,
                                                                       std::vector<GetShareLinkOptionFunc>) {
  auto [c, span] = Span(ctx, "vesk.GetShareLinkByAnonymous");
  api::GetShareLinkByAnonymousRequest req;
  req.SetShareId(share_id);
  auto resp = DoWithRetry(c, VESKAction::kGetShareLinkByAnonymous, req, &Client::GetShareLinkByAnonymousWithOptions);
  if (!resp) {
    Log().Warnf("GetShareLinkByAnonymousFailed", log::Error(resp.error()));
    return std::unexpected(resp.error());
  }
  if (!*resp || !(*resp)->Body) return Empty<ShareLinkByAnonymousResponse>();
  return ShareLinkByAnonymousResponse(share_id, (*resp)->Body);
}

ShareTokenResult VeskImpl::GetShareLinkToken(const Context& ctx, S share_id, S share_pwd,
                                             std::vector<GetShareTokenOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.GetShareLinkToken");
  const auto o = Apply<GetShareTokenOption>(opts);
  api::GetShareLinkTokenRequest req;
  req.SetShareId(share_id).SetSharePwd(share_pwd);
  if (o.ExpireSec) req.SetExpireSec(*o.ExpireSec);
  auto resp = DoWithRetry(c, VESKAction::kGetShareLinkToken, req, &Client::GetShareLinkTokenWithOptions);
  if (!resp) {
    Log().Warnf("GetShareLinkTokenFailed", log::Error(resp.error()));
    return {{}, resp.error().Is(veskerror::ErrInvalidQuorvParam), resp.error()};
  }
  if (!*resp || !(*resp)->Body) return {{}, false, ErrorEmptyResponse};
  const auto now = runtime::Time::Now(*clock_);
  const auto in = (*resp)->Body->ExpiresIn.value_or(0);
  return {ShareLinkToken((*resp)->Body, now.Add(std::chrono::seconds(in))), false, {}};
}

// ------------------------------------------------------ devices and mappings

Result<BindDeviceResponse> VeskImpl::BindDevice(const Context& ctx, S device_name, S device_type, S fs_type,
                                                S device_info, S manufacturer) {
  auto [c, span] = Span(ctx, "vesk.BindDevice");
  api::BindDeviceRequest req;
  req.SetDeviceName(device_name).SetDeviceType(device_type).SetFsType(fs_type).SetDeviceInfo(device_info);
  req.SetManufacturer(manufacturer);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kBindDevice, req, &Client::BindDeviceWithOptions));
  if (!resp || !resp->Body) {
    Log().Debugf("BindDeviceEmptyResponse");
    return Empty<BindDeviceResponse>();
  }
  const auto& b = *resp->Body;
  return BindDeviceResponse{b.CreatedAt, b.DeviceId, b.DeviceInfo, b.DeviceName, b.DeviceType, b.UpdatedAt};
}

Result<std::vector<DeviceItem>> VeskImpl::ListBindDevice(const Context& ctx, std::int32_t limit, S marker) {
  auto [c, span] = Span(ctx, "vesk.ListBindDevice");
  api::ListDeviceRequest req;
  req.SetLimit(limit).SetMarker(marker);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kListBindDevice, req, &Client::ListDeviceWithOptions));
  if (!resp || !resp->Body) return Empty<std::vector<DeviceItem>>();
  std::vector<DeviceItem> out;
  if (resp->Body->Items) {
    for (const auto& d : *resp->Body->Items) {
      if (d) out.push_back({d->CreatedAt, d->DeviceId, d->DeviceInfo, d->DeviceName, d->DeviceType, d->UpdatedAt});
    }
  }
  return out;
}

Result<CreateSyncMappingResponse> VeskImpl::CreateSyncMapping(const Context& ctx, S drive_id, S file_id, S sync_mode,
                                                              S name, S fs_id, S local_path, S device_name,
                                                              std::vector<CreateSyncMappingOptionFunc> opts) {
  auto [c, span] = Span(ctx, "vesk.CreateSyncMapping");
  api::CreateSyncMappingRequest req;
  req.SetDriveId(drive_id).SetFileId(file_id).SetSyncMode(sync_mode).SetName(name).SetFsId(fs_id);
  req.SetLocalPath(local_path).SetDeviceName(device_name);
  const auto o = Apply<CreateSyncMappingOption>(opts);
  if (o.AdditionData) req.SetAdditionData(*o.AdditionData);
  if (o.Hidden) req.SetHidden(*o.Hidden);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kCreateSyncMapping, req, &Client::CreateSyncMappingWithOptions));
  if (!resp || !resp->Body) return Empty<CreateSyncMappingResponse>();
  const auto& b = *resp->Body;
  return CreateSyncMappingResponse{b.DriveId, b.Exist, b.FileId, b.Name, b.AdditionData, b.CreatedAt, b.UpdatedAt};
}

Error VeskImpl::DeleteSyncMapping(const Context& ctx, S sync_mode, S device_name, S drive_id, S fs_id, S local_path,
                                  S sync_root_id) {
  auto [c, span] = Span(ctx, "vesk.DeleteSyncMapping");
  api::DeleteSyncMappingRequest req;
  req.SetSyncMode(sync_mode).SetDeviceName(device_name).SetDriveId(drive_id).SetFsId(fs_id);
  req.SetLocalPath(local_path).SetSyncRootId(sync_root_id);
  auto resp = DoOnce(c, VESKAction::kDeleteSyncMapping, req, &Client::DeleteSyncMappingWithOptions);
  if (resp) return {};
  Log().Warnf("DeleteSyncMappingErr", log::Error(resp.error()));
  auto err = ParseError(c, resp.error());
  // Already gone or changed meanwhile: the mapping no longer stands.
  if (err.Is(veskerror::ErrConcurrencyUpdateConflict) || err.Is(veskerror::ErrStatusConflict) ||
      err.Is(veskerror::ErrFileNotFound) || err.Is(veskerror::ErrDriveNotFound)) {
    return {};
  }
  return err;
}

Result<Page<SyncMappingItem>> VeskImpl::ListSyncMapping(const Context& ctx, S sync_mode, S device_name,
                                                        std::int32_t limit, S marker) {
  auto [c, span] = Span(ctx, "vesk.ListSyncMapping");
  api::ListSyncMappingRequest req;
  req.SetSyncMode(sync_mode).SetDeviceName(device_name).SetLimit(limit).SetMarker(marker);
  SYLVANE_TRY(auto resp, DoWithRetry(c, VESKAction::kListSyncMapping, req, &Client::ListSyncMappingWithOptions));
  if (!resp || !resp->Body) return Empty<Page<SyncMappingItem>>();
  Page<SyncMappingItem> page;
  page.NextMarker = resp->Body->Marker.value_or("");
  if (resp->Body->Items) {
    for (const auto& m : *resp->Body->Items) {
      if (!m) continue;
      page.Items.push_back({m->CreatedAt, m->CustomMeta, m->DeviceName, m->DriveId, m->FileId, m->FsId, m->LocalPath,
                            m->SyncMode, m->UpdatedAt, m->AdditionData});
    }
  }
  return page;
}

}  // namespace sylvane::vesk::v2
