#pragma once

// Records of one file transfer: the task that the transfer task manager
// hands to an uploader or downloader, its parts and the SHA-1 state kept at
// a part's first byte. A task and its parts are shared by reference between
// the manager, the part workers and the callbacks; the fields that workers
// touch concurrently are atomic (counters) or guarded (a part's URLs), the
// rest belong to whoever runs the task at the time.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::ratelimiter {
class Limiter;
}  // namespace sylvane::datatransfer::ratelimiter

namespace sylvane::datatransfer::model {

enum class TaskState : int {
  kWaiting = 0,
  kCheckSum = 1,
  kProcessing = 2,
  kFail = 3,
  kCompleted = 4,
  kRetry = 5,
  kCanceled = 6,
};

// "Waiting", "CheckSum", ...; "" for a value outside the enumeration.
std::string_view TaskStateName(TaskState s);

// Lower-case hexadecimal MD5 of the text: the identity of tasks.
std::string Md5Hex(std::string_view text);

// What a task does; the values are those the task manager stores.
enum class TaskType : int {
  kNone = 0,
  kSmallDownload = 1,
  kMultipartDownload = 2,
  kSequentialUpload = 3,
  kParallelUpload = 4,
};

// Direction of a transfer, as stored; "upload", "download", "" otherwise.
enum class TransferAction : int {
  kNone = 0,
  kUpload = 1,
  kDownload = 2,
};
std::string_view TransferActionName(TransferAction a);

// SHA-1 state at a part's first byte: the five chaining words and the
// offset (bytes hashed so far, a whole number of 64-byte blocks).
struct SHA1CTX {
  std::vector<std::int64_t> H;
  std::int64_t PartOffset = 0;

  // Setters that chain: ctx.SetH(words).SetPartOffset(off).
  SHA1CTX& SetH(std::vector<std::int64_t> h) {
    H = std::move(h);
    return *this;
  }
  SHA1CTX& SetPartOffset(std::int64_t off) {
    PartOffset = off;
    return *this;
  }
};

// One part of a transfer: a contiguous byte range of the file.
struct TransferPart {
  std::string ActionID;
  int PartNumber = 0;  // from 1
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  // Read by progress reporting while the part's worker runs.
  std::atomic<bool> Completed{false};
  bool UseVPC = false;
  std::shared_ptr<SHA1CTX> ParallelCtx;
  runtime::SysTime UrlExpireTime{};
  clienterror::Error Error;
  std::atomic<std::int64_t> TransferredSize{0};
  std::atomic<std::int64_t> Speed{0};  // bytes per second of the finished download attempt
  runtime::SysTime StartTime{};
  runtime::SysTime EndTime{};
  std::string Crc64;  // decimal
  std::string Etag;
  std::string MD5;
  std::shared_ptr<ratelimiter::Limiter> Limiter;  // none: the task has no limit
  int RetryCount = 0;
  TransferAction Action = TransferAction::kNone;

  // The URL the next attempt uses. A refresh on another worker may replace
  // it at any time; readers see the old or the new value whole.
  std::string Url() const;
  std::string InternalUrl() const;
  void SetUrl(std::string url);
  void SetInternalUrl(std::string url);

  static constexpr std::string_view TableName() { return "part"; }

 private:
  mutable std::mutex url_mu_;
  std::string url_;
  std::string internal_url_;
};

using TransferPartPtr = std::shared_ptr<TransferPart>;

// Sorts parts by PartNumber ascending (the CRC-64 fold needs file order).
void SortPartList(std::vector<TransferPartPtr>& parts);

struct TransferTask;

// Per-task callbacks of the task's creator; an empty entry is skipped.
// Called on worker and part threads after the manager's own callbacks.
struct TaskCallback {
  std::function<void(TransferTask&)> OnFileCreated;
  std::function<void(TransferTask&)> OnTaskBegin;
  std::function<void(TransferTask&, TransferPart&)> OnPartCompleted;
  std::function<void(TransferTask&)> OnFileComplete;
  std::function<void(TransferTask&)> OnTaskCanceled;
};

// One upload or download of one file.
struct TransferTask {
  std::string TaskID;
  std::string ParentTaskID;
  std::string LocalPath;
  std::shared_ptr<ReaderAt> Reader;  // used when LocalPath is empty
  std::shared_ptr<WriterAt> Writer;
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  std::uint64_t Ino = 0;
  runtime::SysTime LocalModifyAt{};
  std::string LocalSha1;   // 40 upper-case hexadecimal digits when set
  std::string LocalCrc64;  // decimal
  std::string PreHash;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string LastRevisionID;
  std::string CloudFileName;
  std::string CloudSha1;
  std::string CloudCrc64;  // decimal
  std::string CloudContentType;
  runtime::SysTime CloudModifyAt{};
  // Where the completion's answer puts the file: another device may have
  // moved or renamed it since the create. Empty before the completion.
  std::string CompletedParentFileID;
  std::string CompletedFileName;
  int DomainMode = 0;  // 1: hosting-mode domain
  std::string DomainID;
  std::string ActionID;
  std::vector<TransferPartPtr> CompletedPartList;
  std::vector<TransferPartPtr> ToDoPartList;
  std::map<int, TransferPartPtr> ProcessingPartMap;  // guard with ProcessingMu
  std::mutex ProcessingMu;
  std::atomic<std::int64_t> ChecksumProgressSize{0};
  std::atomic<std::int64_t> TransferredSize{0};
  std::int64_t PartSize = 0;
  int PartCount = 0;
  bool UseInternalUrl = false;
  int RoutineCount = 0;
  int RetriedCount = 0;
  clienterror::Error Error;
  bool AlwaysGetLatest = false;
  std::string CalSHA1Policy;  // "file" or "part"
  TaskType Type = TaskType::kNone;
  int Paused = 0;
  TaskState State = TaskState::kWaiting;
  bool IgnoreRapidUpload = false;
  bool RapidUpload = false;
  bool ParallelUpload = false;
  bool RapidProof = false;
  bool ExistedInCloud = false;
  // Left running by an earlier run before its create's answer was kept: the
  // cloud may hold this very upload, unfinished, at the name.
  bool CreateMayBeUnanswered = false;
  bool IsOverwritten = false;
  bool EnableTrace = false;
  bool SkipRenameTempFile = false;
  std::string CheckNameMode;
  std::string Location;
  std::string UserMeta;
  std::string UserTags;  // JSON array of {"key","value"} objects
  std::string ProofCode;
  std::int64_t MaxSpeed = 0;  // bytes per second; 0 or less: no limit of its own
  std::shared_ptr<ratelimiter::Limiter> Limiter;

  // Stored by the task store (the fields above that it also stores: ids,
  // paths, cloud names, sizes, Type as "task_type", Paused, State, ...).
  TransferAction Action = TransferAction::kNone;
  runtime::SysTime CreateTime{};  // set by the insert; guards later updates
  std::int64_t CreateID = 0;      // grows with every insert into a store
  std::string TraceID;
  std::string MountPoint;
  bool IsDir = false;
  bool IsHidden = false;
  bool IsReadable = false;
  bool IsSymlink = false;
  std::string Owner;
  std::string Group;
  std::int64_t CloudFileSize = 0;
  std::string UserID;
  std::string ApiEndpoint;
  std::string ApiVPCEndpoint;
  int MaxCurrency = 0;
  int MaxRetryCount = 0;
  runtime::SysTime NextRetryTime{};
  int Priority = 0;
  std::string RetryReason;
  std::int64_t TotalChildrenNum = 0;
  std::int64_t TotalChildrenSize = 0;
  std::int64_t CompletedChildrenSize = 0;
  std::int64_t CompletedChildrenNum = 0;
  runtime::SysTime StartTime{};
  runtime::SysTime EndTime{};
  std::string FailReason;
  std::string CustomInfo;
  idgenerator::SequenceID SeqID;
  std::string TraceInfo;  // JSON trace context

  // Run time only.
  std::int64_t LastCompletedSize = 0;
  std::atomic<std::int64_t> Progress{0};
  std::string DownloadUrl;
  std::shared_ptr<TaskCallback> Callback;

  bool IsPaused() const { return Paused > 0; }

  // The task id: TaskID when set, else "u-"/"d-" and the MD5 of the task's
  // identity, stored into TaskID.
  const std::string& GetTaskID();
  // CloudFileName, or the base name of LocalPath when that is empty.
  std::string GetFileName() const;
  // Where a download is written before it is renamed into place: beside
  // the target, within the 260-character path and 255-character name limits.
  std::string GetDownloadTempPath();

  // Stores the trace context of `ctx` (all zero without one) in TraceInfo
  // as JSON, marked remote.
  void SetTraceInfo(const runtime::Context& ctx);
  // `ctx` with the stored trace context as its remote parent, so spans of
  // the transfer join the trace that made the task; an empty or unreadable
  // TraceInfo gives an invalid parent (new traces).
  runtime::Context WithTraceInfo(const runtime::Context& ctx) const;

  int PriorityIndex() const { return priority_index_; }
  void SetPriorityIndex(int i) { priority_index_ = i; }

  static constexpr std::string_view TableName() { return "task"; }

 private:
  int priority_index_ = 0;  // position in an in-memory priority queue
};

using TransferTaskPtr = std::shared_ptr<TransferTask>;

}  // namespace sylvane::datatransfer::model
