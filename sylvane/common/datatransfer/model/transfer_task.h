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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/runtime/clock.h"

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

// Direction of a transfer, as stored.
enum class TransferAction : int {
  kNone = 0,
  kUpload = 1,
  kDownload = 2,
};

// "upload", "download"; "" for any other value.
std::string_view TransferActionName(TransferAction a);

// What a task does; the values are those the task manager stores.
enum class TaskType : int {
  kNone = 0,
  kSmallDownload = 1,
  kMultipartDownload = 2,
  kSequentialUpload = 3,
  kParallelUpload = 4,
};

// SHA-1 state at a part's first byte: the five chaining words and the
// offset (bytes hashed so far, a whole number of 64-byte blocks).
struct SHA1CTX {
  std::vector<std::int64_t> H;
  std::int64_t PartOffset = 0;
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

 private:
  mutable std::mutex url_mu_;
  std::string url_;
  std::string internal_url_;
};

using TransferPartPtr = std::shared_ptr<TransferPart>;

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
  // Scheduling and retry bookkeeping of the task manager.
  TransferAction Action = TransferAction::kNone;
  runtime::SysTime CreateTime{};  // names this incarnation of the row in conditional updates
  runtime::SysTime NextRetryTime{};
  int MaxRetryCount = 0;
  int Priority = 0;
  std::string RetryReason;
  std::string FailReason;
  std::int64_t LastCompletedSize = 0;  // run time: bytes of parts done before this run

  bool IsPaused() const { return Paused > 0; }
};

using TransferTaskPtr = std::shared_ptr<TransferTask>;

}  // namespace sylvane::datatransfer::model
