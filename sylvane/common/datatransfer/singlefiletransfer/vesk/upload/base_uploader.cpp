#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/utils/transfer_utils.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::upload {

namespace {

using clienterror::Error;
using model::TransferTask;

std::string FormatMilli(runtime::SysTime t) { return runtime::FormatRFC3339Milli(runtime::Time::FromSys(t)); }

runtime::SysTime ParseMilli(const std::string& text) {
  auto t = runtime::ParseRFC3339(text);
  return t ? t->ToSys() : runtime::SysTime{};
}

std::optional<v2::ParallelSha1Ctx> CtxOf(const model::TransferPart& part) {
  if (!part.ParallelCtx) return std::nullopt;
  v2::ParallelSha1Ctx c;
  c.H = std::make_shared<sdk::kettu::Int64List>(part.ParallelCtx->H);
  c.PartOffset = part.ParallelCtx->PartOffset;
  return c;
}

v2::UploadPartInfo InfoOf(const model::TransferPart& part) {
  v2::UploadPartInfo info;
  info.PartNumber = part.PartNumber;
  info.ParallelSha1Ctx = CtxOf(part);
  return info;
}

// Part infos for at most the first 100 parts of a run.
std::vector<v2::UploadPartInfo> InfosOf(std::span<const model::TransferPartPtr> run) {
  std::vector<v2::UploadPartInfo> infos;
  infos.reserve(run.size());
  for (const auto& p : run) infos.push_back(InfoOf(*p));
  return infos;
}

std::vector<v2::UserTag> DecodeUserTags(const std::string& text, Error& err) {
  std::vector<v2::UserTag> out;
  // nlohmann parses and frees without recursion, so nesting cannot exhaust the stack.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    err = clienterror::Plain("user tags are not JSON");
    return {};
  }
  if (!parsed.is_array()) {
    err = clienterror::Plain("user tags are not a JSON array");
    return {};
  }
  for (const auto& item : parsed) {
    if (!item.is_object()) {
      err = clienterror::Plain("a user tag is not a JSON object");
      return {};
    }
    v2::UserTag tag;
    const auto k = item.find("key");
    const auto v = item.find("value");
    if ((k != item.end() && !k->is_string()) || (v != item.end() && !v->is_string())) {
      err = clienterror::Plain("a user tag's key or value is not text");
      return {};
    }
    if (k != item.end()) tag.Key = k->get<std::string>();
    if (v != item.end()) tag.Value = v->get<std::string>();
    out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

model::IoResult CheckSumProgressReader::Read(std::span<std::byte> buf) {
  if (ctx_.IsDone()) return {0, ErrUploadStop};
  if (pos_ >= end_) return {0, model::ErrEOF};
  const auto want =
      static_cast<std::size_t>(std::min<std::int64_t>(end_ - pos_, static_cast<std::int64_t>(buf.size())));
  model::IoResult r = reader_.ReadAt(buf.first(want), pos_);
  pos_ += static_cast<std::int64_t>(r.n);
  task_.ChecksumProgressSize += static_cast<std::int64_t>(r.n);
  return r;
}

BaseFileUploader::BaseFileUploader(std::shared_ptr<v2::Vesk> vesk, log::Logger logger,
                                   std::shared_ptr<callback::TransferCallback> callback)
    : vesk_(std::move(vesk)), logger_(std::move(logger)), callback_(std::move(callback)) {
  if (!logger_) logger_ = log::GetDefaultLogger();
}

clienterror::Result<std::shared_ptr<model::ReaderAt>> BaseFileUploader::GetReader(TransferTask& task) const {
  if (task.LocalPath.empty()) {
    if (task.Reader) return task.Reader;
    return std::unexpected(Error(ErrLocalFileNotExist));
  }
  auto file = localfile::LocalFile::Open(task.LocalPath, O_RDONLY);
  if (!file) {
    if (file.error().Is(localfile::ErrNotFound)) return std::unexpected(Error(ErrLocalFileNotExist));
    return std::unexpected(file.error());
  }
  auto st = (*file)->Stat();
  if (!st) {
    (void)(*file)->Close();
    return std::unexpected(st.error());
  }
  const runtime::SysTime mtime = localfile::ModTime(*st);
  // A size other than the task's is a change too, also for a task made
  // while the file was missing (no time recorded): uploading the task's
  // size of it would store other bytes than the file holds.
  if ((task.LocalModifyAt != runtime::SysTime{} && task.LocalModifyAt != mtime) || task.Size != st->st_size) {
    task.Size = st->st_size;
    task.LocalModifyAt = mtime;
    (void)(*file)->Close();
    return std::unexpected(Error(ErrLocalFileModified));
  }
  return std::shared_ptr<model::ReaderAt>(std::move(*file));
}

void BaseFileUploader::CloseReader(TransferTask& task, model::ReaderAt& source) const {
  if (task.LocalPath.empty()) return;
  if (auto* f = dynamic_cast<localfile::LocalFile*>(&source)) {
    if (auto err = f->Close()) logger_.Warnf("CloseFileFailed", log::String("TaskID", task.TaskID), log::Error(err));
  }
}

bool BaseFileUploader::EndsBeforeBegin(TransferTask& task, bool mark_paused, Error& result) const {
  if (task.IsPaused()) {
    if (mark_paused) task.Error = ErrUploadStop;
    callback_->OnTaskCanceled(task);
    result = ErrUploadStop;
    return true;
  }
  if (task.State == model::TaskState::kCompleted) {
    callback_->OnTaskComplete(task);
    result = {};
    return true;
  }
  return false;
}

Error BaseFileUploader::WithSource(TransferTask& task, const std::function<Error(model::ReaderAt&)>& fn) const {
  auto source = GetReader(task);
  if (!source) return source.error();
  Error err = fn(**source);
  CloseReader(task, **source);
  return err;
}

Error BaseFileUploader::GetSha1(const runtime::Context& parent, TransferTask& task, model::ReaderAt& source) const {
  const ScopedSpan span(parent, "baseFileUploader.GetSha1");
  const runtime::Context& ctx = span.ctx();
  task.State = model::TaskState::kCheckSum;
  if (!task.LocalPath.empty() && !task.LocalSha1.empty()) {
    if (auto* f = dynamic_cast<localfile::LocalFile*>(&source)) {
      auto st = f->Stat();
      if (st && localfile::ModTime(*st) == task.LocalModifyAt) return {};
    }
  }
  CheckSumProgressReader reader(ctx, source, task, task.Offset, task.Size);
  hash::Sha1 sha;
  // No larger than the file: a small file's first sync would otherwise
  // allocate and clear the whole step's buffer for every file.
  std::vector<std::byte> buf(
      static_cast<std::size_t>(std::clamp<std::int64_t>(task.Size, 1, static_cast<std::int64_t>(kHashBufferSize))));
  for (;;) {
    model::IoResult r = reader.Read(buf);
    sha.Update(std::span<const std::byte>(buf.data(), r.n));
    if (r.err.Is(model::ErrEOF)) break;
    if (r.err) return r.err;
  }
  task.LocalSha1 = sha.HexUpper();
  return {};
}

Error BaseFileUploader::GetRapidProofCode(const runtime::Context& parent, TransferTask& task,
                                          model::ReaderAt& source) const {
  const ScopedSpan span(parent, "baseFileUploader.GetRapidProofCode");
  const runtime::Context& ctx = span.ctx();
  if (!task.RapidProof) return {};
  auto fail = [&](Error err) {
    logger_.Warnf("GetProofCodeFailed", log::String("TaskID", task.TaskID), log::Error(err));
    return err;
  };
  auto range = vesk_->GetProofCodeRange(ctx, task.Size);
  if (!range) return fail(range.error());
  const auto [start, length] = *range;
  if (start < 0 || length < 0 || length > task.Size) {
    return fail(clienterror::Plain("proof range outside the file"));
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  // The task's bytes start at Offset of the source; the range is within them.
  model::IoResult r = source.ReadAt(std::as_writable_bytes(std::span(bytes.data(), bytes.size())), task.Offset + start);
  if (r.n != bytes.size()) return fail(r.err ? r.err : Error(model::ErrUnexpectedEOF));
  auto code = vesk_->CalculateProofCode(ctx, bytes);
  if (!code) return fail(code.error());
  task.ProofCode = *code;
  return {};
}

v2::CreateFileRequest BaseFileUploader::BuildCreateFileRequest(const TransferTask& task) const {
  v2::CreateFileRequest req;
  req.SetDriveId(task.CloudDriveID);
  req.SetName(task.CloudFileName.empty() ? BaseName(task.LocalPath) : task.CloudFileName);
  req.SetType("file");
  req.SetSize(task.Size);
  req.SetParentFileId(task.CloudParentFileID);
  req.SetContentType(task.CloudContentType);
  req.SetParallelUpload(task.ParallelUpload);
  if (!task.CheckNameMode.empty())
    req.SetCheckNameMode(task.CheckNameMode == "overwrite" ? "refuse" : task.CheckNameMode);
  if (!task.LocalSha1.empty() && !task.IgnoreRapidUpload) {
    req.SetContentHashName("sha1");
    req.SetContentHash(task.LocalSha1);
  }
  if (!task.ProofCode.empty()) {
    req.SetProofCode(task.ProofCode);
    req.SetProofVersion("v1");
  }
  if (!task.Location.empty()) req.SetLocation(task.Location);
  req.SetLocalModifiedAt(FormatMilli(task.LocalModifyAt));
  if (!task.UserMeta.empty()) req.SetUserMeta(task.UserMeta);
  if (!task.UserTags.empty()) {
    Error err;
    auto tags = DecodeUserTags(task.UserTags, err);
    if (err) {
      logger_.Errorf("UnmarshalUserTagsErr", log::String("UserTagsStr", task.UserTags), log::Error(err));
    } else {
      req.SetUserTags(tags);
    }
  }
  if (!task.CloudFileID.empty()) req.SetFileId(task.CloudFileID);
  if (!task.LastRevisionID.empty()) req.SetLastRevisionId(task.LastRevisionID);
  req.SetPreHash("");
  if (!task.ToDoPartList.empty()) {
    std::vector<v2::UploadPartInfo> infos;
    for (const auto& p : task.ToDoPartList) {
      v2::UploadPartInfo info;
      info.PartNumber = p->PartNumber;
      infos.push_back(std::move(info));
      if (task.ParallelUpload) break;
    }
    req.SetPartInfoList(infos);
  }
  return req;
}

void BaseFileUploader::HandleCreateFileResponse(TransferTask& task, const v2::CreateFileResponse& resp) const {
  task.CloudFileID = resp.FileID();
  task.ActionID = resp.UploadId();
  task.RapidUpload = resp.RapidUpload();
  if (task.RapidUpload) task.CloudSha1 = task.LocalSha1;
  task.CloudFileName = resp.FileName();
  task.CloudParentFileID = resp.ParentFileID();
  task.CloudRevisionID = resp.RevisionID();
  const auto infos = resp.PartInfoList();
  for (std::size_t k = 0; k < infos.size() && k < task.ToDoPartList.size(); ++k) {
    task.ToDoPartList[k]->SetUrl(infos[k].UploadUrl);
    task.ToDoPartList[k]->SetInternalUrl(infos[k].InternalUploadUrl);
  }
  for (const auto& p : task.ToDoPartList) p->ActionID = task.ActionID;
  task.ExistedInCloud = resp.Exist();
  task.CloudModifyAt = ParseMilli(resp.UpdatedAt());
}

Error BaseFileUploader::SendCreateFile(const runtime::Context& ctx, TransferTask& task) const {
  auto resp = vesk_->CreateFile(ctx, BuildCreateFileRequest(task));
  if (!resp) {
    logger_.Errorf("CreateFileFiled", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                   log::Error(resp.error()));
    return resp.error();
  }
  HandleCreateFileResponse(task, *resp);
  return {};
}

// The file this upload revises left its name before the create came
// (another device moved or renamed it), and the cloud made a new file at
// the name. The content goes to the file where it stands now, as it does
// when the move comes between the create and the completion; kept, the new
// file would be a second copy of it. Gone or unreadable, the file leaves
// the new one as the content's only home.
Error BaseFileUploader::FollowRevisedFile(const runtime::Context& ctx, TransferTask& task,
                                          const std::string& revised) const {
  auto f = vesk_->GetFile(ctx, task.CloudDriveID, task.CloudShareID, revised, "");
  if (!f) {
    logger_.Warnf("RevisedFileNotRead", log::String("TaskID", task.TaskID), log::String("FileID", revised),
                  log::Error(f.error()));
    return {};
  }
  if (f->Trashed() || f->Type() != "file" || f->ParentFileID().empty() || f->ParentFileID() == "recyclebin") return {};
  if (auto err = vesk_->DeleteFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.CloudRevisionID)) {
    logger_.Warnf("NewFileOfAMovedRevisionKept", log::String("TaskID", task.TaskID),
                  log::String("FileID", task.CloudFileID), log::Error(err));
    return {};
  }
  logger_.Infof("UploadFollowsItsMovedFile", log::String("TaskID", task.TaskID), log::String("FileID", revised),
                log::String("ParentFileID", f->ParentFileID()), log::String("Name", f->Name()),
                log::String("DroppedFileID", task.CloudFileID));
  task.CloudFileID = revised;
  auto req = BuildCreateFileRequest(task);
  req.SetParentFileId(f->ParentFileID()).SetName(f->Name());
  auto resp = vesk_->CreateFile(ctx, req);
  if (!resp) return resp.error();
  // The task keeps the place its owner knows: the completion's answer names
  // the new one, and the owner's records follow it from there.
  const std::string parent = task.CloudParentFileID;
  const std::string name = task.CloudFileName;
  HandleCreateFileResponse(task, *resp);
  task.CloudParentFileID = parent;
  task.CloudFileName = name;
  return {};
}

bool BaseFileUploader::HeldByOwnUnfinishedCreate(const runtime::Context& ctx, const TransferTask& task) const {
  // Only a task an earlier run left with its create sent and its answer lost
  // can meet its own file here: that file still waits for its first content
  // (no content, not available) and has the size the create asked for.
  if (!task.CreateMayBeUnanswered || task.CloudFileID.empty()) return false;
  auto f = vesk_->GetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, "");
  if (!f) {
    logger_.Warnf("GetNameHolderFailed", log::String("TaskID", task.TaskID), log::Error(f.error()));
    return false;
  }
  return f->Type() == "file" && f->Status() != "available" && f->ContentHash().empty() && f->Size() == task.Size &&
         !f->Trashed();
}

Error BaseFileUploader::CreateFile(const runtime::Context& parent, TransferTask& task) const {
  ScopedSpan span(parent, "baseFileUploader.CreateFile");
  const runtime::Context& ctx = span.ctx();
  struct FileIdAttribute {
    ScopedSpan& span;
    const TransferTask& task;
    ~FileIdAttribute() {
      if (!task.CloudFileID.empty()) span.span().SetAttribute(runtime::StringAttr("CloudFileID", task.CloudFileID));
    }
  } file_id_attribute{span, task};
  if (!task.CloudFileID.empty()) {
    if (!task.ActionID.empty()) {
      logger_.Infof("FileAlreadyCreated", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath));
      return {};
    }
    if (task.RetriedCount == 0) task.IsOverwritten = true;
  }
  const std::string revised = task.CloudFileID;
  if (auto err = SendCreateFile(ctx, task)) return err;
  if (!revised.empty() && !task.ExistedInCloud && task.CloudFileID != revised)
    if (auto err = FollowRevisedFile(ctx, task, revised)) return err;
  if (task.CheckNameMode == "refuse" && task.ExistedInCloud && HeldByOwnUnfinishedCreate(ctx, task)) {
    // This task made the file, so it goes on as the file's first content.
    logger_.Infof("OwnUnfinishedCreateTakenOver", log::String("TaskID", task.TaskID),
                  log::String("LocalPath", task.LocalPath), log::String("FileID", task.CloudFileID));
    task.ExistedInCloud = false;
    if (auto err = SendCreateFile(ctx, task)) return err;
    if (task.ExistedInCloud) return clienterror::Plain("the name's holder changed while it was taken over");
  }
  if (task.CheckNameMode == "refuse" && task.ExistedInCloud) {
    logger_.Infof("SameNameFileExisted", log::String("Task", task.TaskID), log::String("LocalPath", task.LocalPath));
    return {};
  }
  if (task.CheckNameMode == "overwrite" && task.ExistedInCloud) {
    logger_.Infof("CreateFileOverwrite", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath));
    task.IsOverwritten = true;
    if (auto err = SendCreateFile(ctx, task)) {
      logger_.Errorf("CreateFileFailed", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                     log::Error(err));
      return err;
    }
  }
  if (task.RapidUpload) {
    logger_.Infof("CreateFileRapidUpload", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                  log::Int64("Size", task.Size));
  }
  // A rapid upload made the whole file already: the task's owner must learn
  // its id all the same, or a restart before the task is settled would
  // create the file a second time.
  callback_->OnFileCreated(task);
  return {};
}

Error BaseFileUploader::CompleteFile(const runtime::Context& parent, TransferTask& task) const {
  const ScopedSpan span(parent, "baseFileUploader.CompleteFile");
  const runtime::Context& ctx = span.ctx();
  v2::CompleteFileRequest req;
  req.SetDriveId(task.CloudDriveID).SetFileId(task.CloudFileID).SetUploadId(task.ActionID);
  if (!task.LastRevisionID.empty()) req.SetLastRevisionId(task.LastRevisionID);
  auto info = vesk_->CompleteFile(ctx, req);
  // Only a file this upload brought into being may go again: a new
  // revision of an existing file would take its older content with it.
  const bool created_here = !task.IsOverwritten && task.LastRevisionID.empty();
  if (!info) {
    logger_.Errorf("CompleteFileFailed", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                   log::String("FileID", task.CloudFileID), log::String("UploadID", task.ActionID),
                   log::Error(info.error()));
    // The storage refusing a parallel upload's parts (their SHA-1 states
    // do not make up what it holds) means the file changed while they went
    // up: the same parts would be refused again, so the upload starts over.
    if (task.ParallelUpload && info.error().Is(::sylvane::vesk::veskerror::ErrInvalidParameter)) {
      if (created_here) {
        (void)vesk_->DeleteFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.CloudRevisionID);
      }
      return clienterror::Wrap(ErrSha1NotMatch, info.error(), "CompleteFile");
    }
    return info.error();
  }
  task.CloudSha1 = info->ContentHash();
  if (!task.LocalSha1.empty() && task.LocalSha1 != task.CloudSha1) {
    if (created_here) {
      (void)vesk_->DeleteFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.CloudRevisionID);
    }
    logger_.Warnf("Sha1NotMatch", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                  log::String("FileID", task.CloudFileID), log::Bool("Deleted", created_here));
    return ErrSha1NotMatch;
  }
  task.State = model::TaskState::kCompleted;
  task.CloudRevisionID = info->RevisionID();
  task.CloudModifyAt = ParseMilli(info->UpdatedAt());
  task.CompletedParentFileID = info->ParentFileID();
  task.CompletedFileName = info->Name();
  callback_->OnTaskComplete(task);
  return {};
}

bool BaseFileUploader::IsUrlExpired(const runtime::Context& ctx, const model::TransferPart& part) const {
  return part.Url().empty() || ctx.GetClock().Now() > part.UrlExpireTime;
}

Error BaseFileUploader::UpdateUploadUrl(const runtime::Context& ctx, TransferTask& task,
                                        std::span<const model::TransferPartPtr> parts) const {
  if (task.ActionID.empty()) {
    logger_.Warnf("EmptyActionID", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath));
    return clienterror::New(ErrUploadIDIsEmpty, "part URLs wanted before the upload id is known");
  }
  const auto run = parts.first(std::min(parts.size(), kMaxUrlBatch));
  std::vector<v2::UploadPartInfo> infos = InfosOf(run);
  if (auto err =
          vesk_->GetPartUploadUrl(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.ActionID, infos)) {
    logger_.Errorf("UpdateUploadUrlFailed", log::String("TaskID", task.TaskID), log::Error(err));
    return err;
  }
  if (infos.empty()) return {};
  const runtime::SysTime expire = vesk::utils::GetDownloadUrlExpireTime(infos.front().UploadUrl, ctx.GetClock().Now());
  for (std::size_t k = 0; k < infos.size() && k < run.size(); ++k) {
    model::TransferPart& p = *run[k];
    p.SetInternalUrl(infos[k].InternalUploadUrl);
    p.SetUrl(task.UseInternalUrl && !infos[k].InternalUploadUrl.empty() ? infos[k].InternalUploadUrl
                                                                        : infos[k].UploadUrl);
    p.UrlExpireTime = expire;
  }
  return {};
}

Error BaseFileUploader::GetPartUploadUrl(const runtime::Context& ctx, TransferTask& task,
                                         model::TransferPart& part) const {
  std::vector<v2::UploadPartInfo> infos{InfoOf(part)};
  if (auto err =
          vesk_->GetPartUploadUrl(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.ActionID, infos)) {
    logger_.Warnf("GetPartUploadUrl", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                  log::String("UploadID", task.ActionID), log::String("FileID", task.CloudFileID),
                  log::Int64("UploadPartNumber", part.PartNumber), log::Error(err));
    return err;
  }
  if (infos.empty()) return {};
  part.SetInternalUrl(infos[0].InternalUploadUrl);
  part.SetUrl(task.UseInternalUrl && !infos[0].InternalUploadUrl.empty() ? infos[0].InternalUploadUrl
                                                                         : infos[0].UploadUrl);
  part.UrlExpireTime = vesk::utils::GetDownloadUrlExpireTime(infos[0].UploadUrl, ctx.GetClock().Now());
  return {};
}

void BaseFileUploader::OnPartUploadProgress(TransferTask& task, const model::TransferPartPtr& part,
                                            std::int64_t n) const {
  if (task.Size > 0 && task.TransferredSize.load() < task.Size) task.TransferredSize += n;
  if (part->Completed) {
    {
      std::lock_guard lock(task.ProcessingMu);
      if (task.ProcessingPartMap.erase(part->PartNumber) == 0) return;
    }
    callback_->OnPartCompleted(runtime::Context::Background(), task, *part);
    return;
  }
  std::lock_guard lock(task.ProcessingMu);
  task.ProcessingPartMap[part->PartNumber] = part;
}

Error BaseFileUploader::HostingCreateFile(const runtime::Context& parent, TransferTask& task) const {
  const ScopedSpan span(parent, "baseFileUploader.HostingCreateFile");
  const runtime::Context& ctx = span.ctx();
  v2::CreateFileRequest req;
  req.SetDriveId(task.CloudDriveID);
  req.SetName(task.CloudFileName.empty() ? BaseName(task.LocalPath) : task.CloudFileName);
  req.SetType("file");
  req.SetSize(task.Size);
  req.SetParentFileId(task.CloudParentFileID);
  req.SetContentType(task.CloudContentType);
  auto resp = vesk_->CreateFile(ctx, req);
  if (!resp) {
    logger_.Errorf("hostingCreateFileFail", log::String("TaskID", task.TaskID), log::String("Task", task.TaskID),
                   log::Error(resp.error()));
    return resp.error();
  }
  task.CloudFileID = resp->FileID();
  task.ActionID = resp->UploadId();
  const auto infos = resp->PartInfoList();
  for (std::size_t k = 0; k < infos.size() && k < task.ToDoPartList.size(); ++k) {
    task.ToDoPartList[k]->SetUrl(infos[k].UploadUrl);
  }
  task.RapidUpload = false;
  callback_->OnFileCreated(task);
  return {};
}

Error BaseFileUploader::HostingUpdateUploadUrl(const runtime::Context& ctx, TransferTask& task,
                                               std::span<const model::TransferPartPtr> parts) const {
  const auto run = parts.first(std::min(parts.size(), kMaxUrlBatch));
  std::vector<v2::UploadPartInfo> infos = InfosOf(run);
  if (auto err =
          vesk_->GetPartUploadUrl(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.ActionID, infos)) {
    logger_.Errorf("hostingUpdateUploadUrlFailed", log::String("TaskID", task.TaskID), log::String("Task", task.TaskID),
                   log::Error(err));
    return err;
  }
  if (infos.empty()) return {};
  const runtime::SysTime expire = vesk::utils::GetDownloadUrlExpireTime(infos.front().UploadUrl, ctx.GetClock().Now());
  for (std::size_t k = 0; k < infos.size() && k < run.size(); ++k) {
    // Hosting mode always puts to the public URL.
    run[k]->SetUrl(infos[k].UploadUrl);
    run[k]->SetInternalUrl(infos[k].UploadUrl);
    run[k]->UrlExpireTime = expire;
  }
  return {};
}

Error BaseFileUploader::HostingCompleteFile(const runtime::Context& parent, TransferTask& task) const {
  const ScopedSpan span(parent, "baseFileUploader.HostingCompleteFile");
  const runtime::Context& ctx = span.ctx();
  v2::CompleteFileRequest req;
  req.SetDriveId(task.CloudDriveID).SetFileId(task.CloudFileID).SetUploadId(task.ActionID);
  auto info = vesk_->CompleteFile(ctx, req);
  if (!info) {
    logger_.Errorf("hostingCompleteFileFailed", log::String("TaskID", task.TaskID), log::String("Task", task.TaskID),
                   log::Error(info.error()));
    return info.error();
  }
  callback_->OnTaskComplete(task);
  return {};
}

}  // namespace sylvane::datatransfer::upload
