#pragma once

// What crosses the drive facade: read-only views over the service's answer
// records (an absent field reads as the zero value: "", 0, false, empty
// list), plain records of upload parts and tags, the create and complete
// request builders, and the result records of the operations. Views share
// the answer record and never change it: read them from any thread as long
// as nobody writes the record. Builders belong to one thread until handed
// to an operation.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/sdk/credentials/credential.h"
#include "sylvane/sdk/vesk-sdk/models.h"

namespace sylvane::vesk::v2 {

namespace api = ::sylvane::sdk::vesk;

// The file record: (getter, answer field) for texts, flags and numbers.
// clang-format off
#define SYLVANE_VESK_FILE_TEXTS(X) \
  X(Category, Category) \
  X(ContentHash, ContentHash) \
  X(ContentHashName, ContentHashName) \
  X(ContentType, ContentType) \
  X(Crc64Hash, Crc64Hash) \
  X(CreatedAt, CreatedAt) \
  X(CreatorId, CreatorId) \
  X(CreatorName, CreatorName) \
  X(CreatorType, CreatorType) \
  X(Description, Description) \
  X(DomainID, DomainId) \
  X(DownloadUrl, DownloadUrl) \
  X(DriveID, DriveId) \
  X(FileID, FileId) \
  X(LastModifierID, LastModifierId) \
  X(LastModifierName, LastModifierName) \
  X(LastModifierType, LastModifierType) \
  X(LocalCreatedAt, LocalCreatedAt) \
  X(LocalModifiedAt, LocalModifiedAt) \
  X(MimeType, MimeType) \
  X(Name, Name) \
  X(ParentFileID, ParentFileId) \
  X(RevisionID, RevisionId) \
  X(Status, Status) \
  X(Thumbnail, Thumbnail) \
  X(TrashedAt, TrashedAt) \
  X(Type, Type) \
  X(UpdatedAt, UpdatedAt) \
  X(UploadID, UploadId) \
  X(UserMeta, UserMeta)
// clang-format on
#define SYLVANE_VESK_FILE_FLAGS(X) X(Hidden, Hidden) X(Starred, Starred) X(Trashed, Trashed)
#define SYLVANE_VESK_FILE_NUMBERS(X) X(RevisionVersion, RevisionVersion) X(Size, Size)

class FileInfo {
 public:
  FileInfo() = default;
  explicit FileInfo(std::shared_ptr<const api::File> f) : f_(std::move(f)) {}
  bool Present() const { return f_ != nullptr; }
  const std::shared_ptr<const api::File>& Record() const { return f_; }

#define SYLVANE_VESK_TEXT_GETTER(g, f) \
  std::string g() const { return f_ && f_->f ? *f_->f : std::string(); }
#define SYLVANE_VESK_FLAG_GETTER(g, f) \
  bool g() const { return f_ && f_->f ? *f_->f : false; }
#define SYLVANE_VESK_NUMBER_GETTER(g, f) \
  std::int64_t g() const { return f_ && f_->f ? *f_->f : 0; }
  SYLVANE_VESK_FILE_TEXTS(SYLVANE_VESK_TEXT_GETTER)
  SYLVANE_VESK_FILE_FLAGS(SYLVANE_VESK_FLAG_GETTER)
  SYLVANE_VESK_FILE_NUMBERS(SYLVANE_VESK_NUMBER_GETTER)

  std::vector<std::string> ActionList() const;
  // The record's own map, null when absent.
  std::shared_ptr<const sdk::kettu::Json::Object> ExFieldsInfo() const;
  // New maps on each call; empty when absent.
  std::map<std::string, std::string> ThumbnailUrls() const;
  std::map<std::string, std::string> UserTags() const;

 private:
  std::shared_ptr<const api::File> f_;
};

// In the recycle bin: trashed, or directly under "recyclebin".
bool IsTrashedFile(const FileInfo& f);

struct ParallelSha1Ctx {
  std::shared_ptr<sdk::kettu::Int64List> H;
  std::optional<std::int64_t> PartOffset;
};
using ParallelSha256Ctx = ParallelSha1Ctx;

struct UploadPartInfo {
  std::string Etag;
  std::string InternalUploadUrl;
  std::optional<v2::ParallelSha1Ctx> ParallelSha1Ctx;
  std::optional<v2::ParallelSha256Ctx> ParallelSha256Ctx;
  std::int32_t PartNumber = 0;
  std::int64_t PartSize = 0;
  std::string UploadUrl;
};

struct UserTag {
  std::string Key;
  std::string Value;
};

// The answer to a create request: plain or with-proof body, exactly one set.
class CreateFileResponse {
 public:
  CreateFileResponse() = default;
  CreateFileResponse(std::shared_ptr<const api::CreateFileResponseBody> plain,
                     std::shared_ptr<const api::CreateFileWithProofResponseBody> proof)
      : plain_(std::move(plain)), proof_(std::move(proof)) {}
// clang-format off
#define SYLVANE_VESK_CREATE_TEXTS(X) \
  X(ContentUri, ContentUri) \
  X(CreatedAt, CreatedAt) \
  X(DomainID, DomainId) \
  X(DriveID, DriveId) \
  X(EncryptMode, EncryptMode) \
  X(FileID, FileId) \
  X(FileName, FileName) \
  X(Location, Location) \
  X(ParentFileID, ParentFileId) \
  X(RevisionID, RevisionId) \
  X(Status, Status) \
  X(Type, Type) \
  X(UpdatedAt, UpdatedAt) \
  X(UploadId, UploadId)
// clang-format on
#define SYLVANE_VESK_CREATE_GETTER(g, f, T, zero)        \
  T g() const {                                          \
    if (plain_) return plain_->f ? T(*plain_->f) : zero; \
    return proof_ && proof_->f ? T(*proof_->f) : zero;   \
  }
#define SYLVANE_VESK_CREATE_TEXT(g, f) SYLVANE_VESK_CREATE_GETTER(g, f, std::string, std::string())
  SYLVANE_VESK_CREATE_TEXTS(SYLVANE_VESK_CREATE_TEXT)
  SYLVANE_VESK_CREATE_GETTER(Exist, Exist, bool, false)
  SYLVANE_VESK_CREATE_GETTER(RapidUpload, RapidUpload, bool, false)
#undef SYLVANE_VESK_CREATE_TEXT
  std::vector<UploadPartInfo> PartInfoList() const;

 private:
  std::shared_ptr<const api::CreateFileResponseBody> plain_;
  std::shared_ptr<const api::CreateFileWithProofResponseBody> proof_;
};

class Drive {
 public:
  Drive() = default;
  explicit Drive(std::shared_ptr<const api::Drive> d) : d_(std::move(d)) {}
// clang-format off
#define SYLVANE_VESK_DRIVE_TEXTS(X) \
  X(GetCreatedAt, CreatedAt) \
  X(GetCreator, Creator) \
  X(GetDescription, Description) \
  X(GetDomainId, DomainId) \
  X(GetDriveId, DriveId) \
  X(GetDriveName, DriveName) \
  X(GetDriveType, DriveType) \
  X(GetOwner, Owner) \
  X(GetOwnerType, OwnerType) \
  X(GetStatus, Status)
// clang-format on
#define SYLVANE_VESK_VIEW_TEXT(g, f) \
  std::string g() const { return d_ && d_->f ? *d_->f : std::string(); }
#define SYLVANE_VESK_VIEW_NUMBER(g, f) \
  std::int64_t g() const { return d_ && d_->f ? *d_->f : 0; }
  SYLVANE_VESK_DRIVE_TEXTS(SYLVANE_VESK_VIEW_TEXT)
  SYLVANE_VESK_VIEW_NUMBER(GetTotalSize, TotalSize)
  SYLVANE_VESK_VIEW_NUMBER(GetUsedSize, UsedSize)

 private:
  std::shared_ptr<const api::Drive> d_;
};

class ExtInfo {
 public:
  ExtInfo() = default;
  explicit ExtInfo(std::shared_ptr<const api::ListDeltaResponseBodyItemsExtInfo> d) : d_(std::move(d)) {}
  SYLVANE_VESK_VIEW_TEXT(MoveType, MoveType)
  SYLVANE_VESK_VIEW_TEXT(SrcParenFileID, SrcParentFileId)  // keep this spelling

 private:
  std::shared_ptr<const api::ListDeltaResponseBodyItemsExtInfo> d_;
};

class FileDelta {
 public:
  FileDelta() = default;
  explicit FileDelta(std::shared_ptr<const api::ListDeltaResponseBodyItems> d) : d_(std::move(d)) {}
  vesk::v2::ExtInfo ExtInfo() const { return vesk::v2::ExtInfo(d_ ? d_->ExtInfo : nullptr); }
  FileInfo File() const { return FileInfo(d_ ? d_->File : nullptr); }
  SYLVANE_VESK_VIEW_TEXT(Operation, Op)

 private:
  std::shared_ptr<const api::ListDeltaResponseBodyItems> d_;
};

class AsyncTask {
 public:
  AsyncTask() = default;
  explicit AsyncTask(std::shared_ptr<const api::GetAsyncTaskResponseBody> d) : d_(std::move(d)) {}
  SYLVANE_VESK_VIEW_TEXT(ID, AsyncTaskId)
  std::string State() const {
    if (!d_) return {};
    if (d_->State) return *d_->State;
    return d_->Status.value_or("");
  }

 private:
  std::shared_ptr<const api::GetAsyncTaskResponseBody> d_;
};

class ShareLinkByAnonymousResponse {
 public:
  ShareLinkByAnonymousResponse() = default;
  ShareLinkByAnonymousResponse(std::string share_id, std::shared_ptr<const api::GetShareLinkByAnonymousResponseBody> d)
      : share_id_(std::move(share_id)), d_(std::move(d)) {}
  SYLVANE_VESK_VIEW_TEXT(CreatorId, CreatorId)
  SYLVANE_VESK_VIEW_TEXT(CreatorName, CreatorName)
  SYLVANE_VESK_VIEW_TEXT(CreatorPhone, CreatorPhone)
  bool DisableDownload() const { return d_ && d_->DisableDownload.value_or(false); }
  SYLVANE_VESK_VIEW_TEXT(Expiration, Expiration)
  bool RequireLogin() const { return d_ && d_->RequireLogin.value_or(false); }
  const std::string& ShareId() const { return share_id_; }
  SYLVANE_VESK_VIEW_TEXT(ShareName, ShareName)
  SYLVANE_VESK_VIEW_TEXT(UpdatedAt, UpdatedAt)

 private:
  std::string share_id_;
  std::shared_ptr<const api::GetShareLinkByAnonymousResponseBody> d_;
};

class ShareLinkToken {
 public:
  ShareLinkToken() = default;
  ShareLinkToken(std::shared_ptr<const api::GetShareLinkTokenResponseBody> d, runtime::Time expire)
      : d_(std::move(d)), expire_(expire) {}
  SYLVANE_VESK_VIEW_NUMBER(ExpiresIn, ExpiresIn)
  runtime::Time ExpiresTime() const { return expire_; }
  SYLVANE_VESK_VIEW_TEXT(ShareToken, ShareToken)

 private:
  std::shared_ptr<const api::GetShareLinkTokenResponseBody> d_;
  runtime::Time expire_;
};
#undef SYLVANE_VESK_VIEW_TEXT
#undef SYLVANE_VESK_VIEW_NUMBER

// The user's credential as the facade hands it out.
class Credential {
 public:
  Credential() = default;
  Credential(std::shared_ptr<sdk::credentials::Credential> c, runtime::Time expiration)
      : c_(std::move(c)), expiration_(expiration) {}
  runtime::Time Expiration() const { return expiration_; }
  // Read anew on each call (may refresh an expiring token first).
  std::string GetAccessToken() const { return c_ ? c_->GetBearerToken().value_or("") : std::string(); }
  std::string GetType() const { return "AccessToken"; }

 private:
  std::shared_ptr<sdk::credentials::Credential> c_;
  runtime::Time expiration_;
};

// Describes a file to create; every setter writes both the plain and the
// with-proof request, so either form can be sent.
class CreateFileRequest {
 public:
  CreateFileRequest();
// clang-format off
#define SYLVANE_VESK_CREATE_SETTERS(X) \
  X(SetCheckNameMode, SetCheckNameMode, std::string) \
  X(SetContentHash, SetContentHash, std::string) \
  X(SetContentHashName, SetContentHashName, std::string) \
  X(SetContentMd5, SetContentMd5, std::string) \
  X(SetContentType, SetContentType, std::string) \
  X(SetCreateReason, SetCreateReason, std::string) \
  X(SetDescription, SetDescription, std::string) \
  X(SetDriveId, SetDriveId, std::string) \
  X(SetEncryptMode, SetEncryptMode, std::string) \
  X(SetFileId, SetFileId, std::string) \
  X(SetLastRevisionId, SetLastRevisionId, std::string) \
  X(SetLastUpdatedAt, SetLastUpdatedAt, std::string) \
  X(SetLocalCreatedAt, SetLocalCreatedAt, std::string) \
  X(SetLocalModifiedAt, SetLocalModifiedAt, std::string) \
  X(SetLocation, SetLocation, std::string) \
  X(SetMeta, SetMeta, std::string) \
  X(SetName, SetName, std::string) \
  X(SetParentFileId, SetParentFileId, std::string) \
  X(SetParentFileIdPath, SetParentFileIdPath, std::string) \
  X(SetPreHash, SetPreHash, std::string) \
  X(SetProofCode, SetProofCode, std::string) \
  X(SetProofVersion, SetProofVersion, std::string) \
  X(SetShareId, SetShareId, std::string) \
  X(SetStoreId, SetStoreId, std::string) \
  X(SetType, SetType, std::string) \
  X(SetUploadType, SetUploadType, std::string) \
  X(SetUserMeta, SetUserMeta, std::string) \
  X(SetAutoRename, SetAutoRename, bool) \
  X(SetForceUploadToLocation, SetForceUploadToLocation, bool) \
  X(SetHidden, SetHidden, bool) \
  X(SetNeedMergePeriodRevision, SetNeedMergePeriodRevision, bool) \
  X(SetParallelUpload, SetParallelUpload, bool) \
  X(SetSize, SetSize, std::int64_t)
// clang-format on
#define SYLVANE_VESK_CREATE_SETTER(s, f, T) \
  CreateFileRequest& s(T v) {               \
    plain_->f(v);                           \
    proof_->f(v);                           \
    return *this;                           \
  }
  SYLVANE_VESK_CREATE_SETTERS(SYLVANE_VESK_CREATE_SETTER)
#undef SYLVANE_VESK_CREATE_SETTER
  CreateFileRequest& SetAdditionData(std::shared_ptr<sdk::kettu::StringMap> m);
  CreateFileRequest& SetLabels(std::shared_ptr<sdk::kettu::TextList> labels);
  CreateFileRequest& SetUserTags(const std::vector<UserTag>& tags);
  void SetPartInfoList(const std::vector<UploadPartInfo>& parts);

  const std::shared_ptr<api::CreateFileRequest>& GetCreateFileRequest() const { return plain_; }
  const std::shared_ptr<api::CreateFileWithProofRequest>& GetCreateFileWithProofRequest() const { return proof_; }

 private:
  std::shared_ptr<api::CreateFileRequest> plain_;
  std::shared_ptr<api::CreateFileWithProofRequest> proof_;
};

class CompleteFileRequest {
 public:
  CompleteFileRequest() : r_(std::make_shared<api::CompleteFileRequest>()) {}
  CompleteFileRequest& SetContentHash(std::string v) { return r_->SetContentHash(std::move(v)), *this; }
  CompleteFileRequest& SetContentHashName(std::string v) { return r_->SetContentHashName(std::move(v)), *this; }
  CompleteFileRequest& SetDriveId(std::string v) { return r_->SetDriveId(std::move(v)), *this; }
  CompleteFileRequest& SetFileId(std::string v) { return r_->SetFileId(std::move(v)), *this; }
  CompleteFileRequest& SetLastRevisionId(std::string v) { return r_->SetLastRevisionId(std::move(v)), *this; }
  CompleteFileRequest& SetUploadId(std::string v) { return r_->SetUploadId(std::move(v)), *this; }
  CompleteFileRequest& SetPartInfoList(const std::vector<UploadPartInfo>& parts);
  const std::shared_ptr<api::CompleteFileRequest>& Request() const { return r_; }
  // The request's JSON, three blanks per level.
  std::string String() const { return r_->String(); }

 private:
  std::shared_ptr<api::CompleteFileRequest> r_;
};

struct DownloadInfo {
  std::string Url;
  std::int64_t Size = 0;
  std::string ContentHash, CloudCrc64, RevisionID, Expiration;
};
struct FolderInfo {
  std::int64_t TotalSize = 0, UsedSize = 0;
};
struct DirSizeInfo {
  std::int64_t Size = 0, DirCount = 0, FileCount = 0;
};
struct RevisionInfo {
  std::string DomainId, DriveId, FileId, ContentHash, ContentHashName, Crc64Hash;
  bool IsLatestVersion = false, KeepForever = false;
  std::string RevisionDescription, RevisionId, RevisionName;
  std::int64_t RevisionVersion = 0, Size = 0;
  std::string CreatedAt, UpdatedAt;
};
struct TolkLogInfo {
  std::string TolkEndpoint, Project, LogStore, AccessKeyId, AccessKeySecret, SecurityToken, Expiration, TraceInstance;
  runtime::Time ExpireTime;
};
struct BindDeviceResponse {
  std::optional<std::string> CreatedAt, DeviceId, DeviceInfo, DeviceName, DeviceType, UpdatedAt;
};
using DeviceItem = BindDeviceResponse;
struct CreateSyncMappingResponse {
  std::optional<std::string> DriveId;
  std::optional<bool> Exist;
  std::optional<std::string> FileId, Name, AdditionData, CreatedAt, UpdatedAt;
};
struct SyncMappingItem {
  std::optional<std::string> CreatedAt, CustomMeta, DeviceName, DriveId, FileId, FsId, LocalPath, SyncMode, UpdatedAt,
      AdditionData;
};
struct UserInfo {
  std::string DomainID, UserID;
};

}  // namespace sylvane::vesk::v2
