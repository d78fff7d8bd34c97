#include "sylvane/common/datatransfer/dao/models.h"

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/task_log.h"
#include "sylvane/common/runtime/timetext.h"

namespace sylvane::datatransfer::dao {

namespace {
using model::TransferTask;
constexpr sqlite::FieldOptions kDatetime{false, false, "datetime"};
constexpr sqlite::FieldOptions kNumeric{false, false, "numeric"};
}  // namespace

std::string TimeText(runtime::SysTime t) {
  if (t == runtime::SysTime{}) return runtime::FormatDbTime(runtime::Time{});
  return runtime::FormatDbTime(runtime::Time::FromSys(t));
}

bool ParseTimeText(const std::string& text, runtime::SysTime& out) {
  auto parsed = runtime::ParseDbTime(text);
  if (!parsed) return false;
  out = parsed->IsZero() ? runtime::SysTime{} : parsed->ToSys();
  return true;
}

const sqlite::Model<TransferTask>& TaskModel() {
  using T = TransferTask;
  static const auto* m = new sqlite::Model<T>(sqlite::Model<T>("TransferTask")
                                                  .Table("task")
                                                  .Field("TaskID", &T::TaskID, sqlite::kPrimaryKey)
                                                  .Field("ParentTaskID", &T::ParentTaskID)
                                                  .Field("LocalPath", &T::LocalPath)
                                                  .Field("Action", &T::Action)
                                                  .Field("ActionID", &T::ActionID)
                                                  .Field("CreateTime", &T::CreateTime, kDatetime)
                                                  .Field("CreateID", &T::CreateID)
                                                  .Field("TraceID", &T::TraceID)
                                                  .Field("MountPoint", &T::MountPoint)
                                                  .Field("Ino", &T::Ino)
                                                  .Field("Size", &T::Size)
                                                  .Field("LocalModifyAt", &T::LocalModifyAt, kDatetime)
                                                  .Field("IsDir", &T::IsDir, kNumeric)
                                                  .Field("IsHidden", &T::IsHidden, kNumeric)
                                                  .Field("IsReadable", &T::IsReadable, kNumeric)
                                                  .Field("IsSymlink", &T::IsSymlink, kNumeric)
                                                  .Field("Owner", &T::Owner)
                                                  .Field("Group", &T::Group)
                                                  .Field("LocalSha1", &T::LocalSha1)
                                                  .Field("PreHash", &T::PreHash)
                                                  .Field("CloudDriveID", &T::CloudDriveID)
                                                  .Field("CloudShareID", &T::CloudShareID)
                                                  .Field("CloudParentFileID", &T::CloudParentFileID)
                                                  .Field("CloudFileID", &T::CloudFileID)
                                                  .Field("CloudRevisionID", &T::CloudRevisionID)
                                                  .Field("LastRevisionID", &T::LastRevisionID)
                                                  .Field("CloudFileName", &T::CloudFileName)
                                                  .Field("CloudSha1", &T::CloudSha1)
                                                  .Field("CloudContentType", &T::CloudContentType)
                                                  .Field("CloudFileSize", &T::CloudFileSize)
                                                  .Field("CloudModifyAt", &T::CloudModifyAt, kDatetime)
                                                  .Field("DomainMode", &T::DomainMode)
                                                  .Field("DomainID", &T::DomainID)
                                                  .Field("UserID", &T::UserID)
                                                  .Field("ApiEndpoint", &T::ApiEndpoint)
                                                  .Field("ApiVPCEndpoint", &T::ApiVPCEndpoint)
                                                  .Field("PartSize", &T::PartSize)
                                                  .Field("PartCount", &T::PartCount)
                                                  .Field("MaxCurrency", &T::MaxCurrency)
                                                  .Field("MaxSpeed", &T::MaxSpeed)
                                                  .Field("MaxRetryCount", &T::MaxRetryCount)
                                                  .Field("RetriedCount", &T::RetriedCount)
                                                  .Field("NextRetryTime", &T::NextRetryTime, kDatetime)
                                                  .Field("Priority", &T::Priority)
                                                  .Field("RetryReason", &T::RetryReason)
                                                  .Field("CalSHA1Policy", &T::CalSHA1Policy)
                                                  .Field("AlwaysGetLatest", &T::AlwaysGetLatest, kNumeric)
                                                  .Field("TotalChildrenNum", &T::TotalChildrenNum)
                                                  .Field("TotalChildrenSize", &T::TotalChildrenSize)
                                                  .Field("CompletedChildrenSize", &T::CompletedChildrenSize)
                                                  .Field("CompletedChildrenNum", &T::CompletedChildrenNum)
                                                  // The field is Type in the record.
                                                  .Field("TaskType", &T::Type)
                                                  .Field("Paused", &T::Paused)
                                                  .Field("State", &T::State)
                                                  .Field("StartTime", &T::StartTime, kDatetime)
                                                  .Field("EndTime", &T::EndTime, kDatetime)
                                                  .Field("IgnoreRapidUpload", &T::IgnoreRapidUpload, kNumeric)
                                                  .Field("FailReason", &T::FailReason)
                                                  .Field("CheckNameMode", &T::CheckNameMode)
                                                  .Field("Location", &T::Location)
                                                  .Field("UserMeta", &T::UserMeta)
                                                  .Field("UserTags", &T::UserTags)
                                                  .Field("RapidProof", &T::RapidProof, kNumeric)
                                                  .Field("CustomInfo", &T::CustomInfo)
                                                  .Field("CloudCrc64", &T::CloudCrc64)
                                                  .Field("SeqID", &T::SeqID)
                                                  .Field("IsOverwritten", &T::IsOverwritten, kNumeric)
                                                  .Field("Offset", &T::Offset)
                                                  .Field("TraceInfo", &T::TraceInfo)
                                                  .Index("dsus", {"DomainID", "CloudShareID", "UserID", "State"})
                                                  .Index("spn", {"State", "Paused", "NextRetryTime", "Priority"}));
  return *m;
}

const sqlite::Model<model::TransferPart>& PartModel() {
  using P = model::TransferPart;
  static const auto* m = new sqlite::Model<P>(sqlite::Model<P>("TransferPart")
                                                  .Table("part")
                                                  .Field("ActionID", &P::ActionID)
                                                  .Field("PartNumber", &P::PartNumber)
                                                  .Field("Etag", &P::Etag)
                                                  .Field("Offset", &P::Offset)
                                                  .Field("Size", &P::Size)
                                                  .Field("MD5", &P::MD5)
                                                  .Field("Action", &P::Action)
                                                  .Field("Completed", &P::Completed, kNumeric)
                                                  .Field("Crc64", &P::Crc64)
                                                  .Field("RetryCount", &P::RetryCount)
                                                  .CompositeKey({"ActionID", "PartNumber"}));
  return *m;
}

const sqlite::Model<model::HistoryEntry>& HistoryModel() {
  using H = model::HistoryEntry;
  static const auto* m = new sqlite::Model<H>(sqlite::Model<H>("HistoryEntry")
                                                  .Table("history")
                                                  .Field("ID", &H::ID, sqlite::kPrimaryKey)
                                                  .Field("LocalPath", &H::LocalPath)
                                                  .Field("FileName", &H::FileName)
                                                  .Field("Action", &H::Action)
                                                  .Field("FileType", &H::FileType)
                                                  .Field("DomainID", &H::DomainID)
                                                  .Field("UserID", &H::UserID)
                                                  .Field("DriveID", &H::DriveID)
                                                  .Field("CloudParentFileID", &H::CloudParentFileID)
                                                  .Field("CloudFileID", &H::CloudFileID)
                                                  .Field("ShareID", &H::ShareID)
                                                  .Field("ShareLinkID", &H::ShareLinkID)
                                                  .Field("IsRapidUpload", &H::IsRapidUpload, kNumeric)
                                                  .Field("StartTime", &H::StartTime, kDatetime)
                                                  .Field("EndTime", &H::EndTime, kDatetime)
                                                  .Field("FileSize", &H::FileSize)
                                                  .Field("TransSpeed", &H::TransSpeed)
                                                  .Field("State", &H::State)
                                                  .Field("Error", &H::Error)
                                                  .Field("CustomInfo", &H::CustomInfo));
  return *m;
}

// The first eighteen columns of both scan tables.
template <class S>
sqlite::Model<S>& AddScanTaskHead(sqlite::Model<S>& m) {
  return m.Field("TaskID", &S::TaskID, sqlite::kPrimaryKey)
      .Field("ParentTaskID", &S::ParentTaskID)
      .Field("CreateTime", &S::CreateTime, kDatetime)
      .Field("LocalPath", &S::LocalPath)
      .Field("Ino", &S::Ino)
      .Field("LocalModifyAt", &S::LocalModifyAt, kDatetime)
      .Field("CloudDriveID", &S::CloudDriveID)
      .Field("CloudShareID", &S::CloudShareID)
      .Field("CloudParentFileID", &S::CloudParentFileID)
      .Field("CloudFileID", &S::CloudFileID)
      .Field("CloudRevisionID", &S::CloudRevisionID)
      .Field("CloudFileName", &S::CloudFileName)
      .Field("MaxCurrency", &S::MaxCurrency)
      .Field("MaxSpeed", &S::MaxSpeed)
      .Field("MaxRetryCount", &S::MaxRetryCount)
      .Field("RetriedCount", &S::RetriedCount)
      .Field("NextRetryTime", &S::NextRetryTime, kDatetime)
      .Field("Priority", &S::Priority);
}

const sqlite::Model<model::UploadScanTask>& UploadScanModel() {
  using S = model::UploadScanTask;
  static const auto* m = new sqlite::Model<S>(AddScanTaskHead(sqlite::Model<S>("UploadScanTask").Table("ust"))
                                                  .Field("CheckNameMode", &S::CheckNameMode)
                                                  .Field("IsPaused", &S::IsPaused)
                                                  .Field("State", &S::State)
                                                  .Field("Error", &S::Error)
                                                  .Field("DomainMode", &S::DomainMode)
                                                  .Field("IgnoreRapidUpload", &S::IgnoreRapidUpload, kNumeric)
                                                  .Field("CustomInfo", &S::CustomInfo)
                                                  .Field("TraceID", &S::TraceID));
  return *m;
}

const sqlite::Model<model::DownloadScanTask>& DownloadScanModel() {
  using S = model::DownloadScanTask;
  static const auto* m = new sqlite::Model<S>(AddScanTaskHead(sqlite::Model<S>("DownloadScanTask").Table("dst"))
                                                  .Field("IsPaused", &S::IsPaused)
                                                  .Field("State", &S::State)
                                                  .Field("Error", &S::Error)
                                                  .Field("CheckNameMode", &S::CheckNameMode)
                                                  .Field("DomainMode", &S::DomainMode)
                                                  .Field("DomainID", &S::DomainID)
                                                  .Field("UserID", &S::UserID)
                                                  .Field("ApiEndpoint", &S::ApiEndpoint)
                                                  .Field("ApiVPCEndpoint", &S::ApiVPCEndpoint)
                                                  .Field("CustomInfo", &S::CustomInfo)
                                                  .Field("TraceID", &S::TraceID));
  return *m;
}

namespace {

// One record's stored fields under their field names.
template <class T>
nlohmann::ordered_json StoredFieldsObject(const sqlite::Model<T>& m, const T& rec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto& cols = m.Info().Columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const sqlite::Value v = m.Get(rec, i);
    auto& slot = out[cols[i].field];
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      if (cols[i].declType == "numeric") {
        slot = *n != 0;
      } else {
        slot = *n;
      }
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      slot = *s;
    } else if (const auto* d = std::get_if<double>(&v)) {
      slot = *d;
    } else {
      slot = nullptr;
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json TaskLogObject(const TransferTask& t) {
  auto out = StoredFieldsObject(TaskModel(), t);
  out["SeqID"] = {{"Epoch", t.SeqID.Epoch}, {"Num", t.SeqID.Num}};
  auto parts = nlohmann::ordered_json::array();
  for (const auto& p : t.CompletedPartList)
    if (p) parts.push_back(StoredFieldsObject(PartModel(), *p));
  out["CompletedPartList"] = std::move(parts);
  out["ToDoPartCount"] = t.ToDoPartList.size();
  out["LastCompletedSize"] = t.LastCompletedSize;
  out["ChecksumProgressSize"] = t.ChecksumProgressSize.load();
  out["TransferredSize"] = t.TransferredSize.load();
  out["Progress"] = t.Progress.load();
  out["UseInternalUrl"] = t.UseInternalUrl;
  out["RoutineCount"] = t.RoutineCount;
  out["Error"] = t.Error ? t.Error.Text() : std::string();
  out["DownloadUrl"] = t.DownloadUrl;
  out["RapidUpload"] = t.RapidUpload;
  out["ParallelUpload"] = t.ParallelUpload;
  out["ProofCode"] = t.ProofCode;
  out["ExistedInCloud"] = t.ExistedInCloud;
  out["LocalCrc64"] = t.LocalCrc64;
  out["EnableTrace"] = t.EnableTrace;
  out["SkipRenameTempFile"] = t.SkipRenameTempFile;
  return out;
}

}  // namespace sylvane::datatransfer::dao
