/*
 * Turns a task's size and the current settings into a transfer plan: type, part size, routine
 * count, limiter and the parts still to do. Both InitTransferTask methods set the part size before
 * anything counted from it and finish in BuildPartList, which leaves out the parts in
 * CompletedPartList. An upload that already has an ActionID first passes through ResumeUploadTask,
 * which asks the drive through UploadPartSource and may end the preparation early by finding the
 * upload completed. Policy settings are atomics or guarded by a mutex, but the task is not locked,
 * so one thread at a time may prepare it.
 */
#include "sylvane/common/datatransfer/policy/policy.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/log/field.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/utils/aes.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::datatransfer::policy {

using model::TaskState;
using model::TaskType;
using model::TransferAction;
using model::TransferPart;
using model::TransferPartPtr;
using model::TransferTask;

// Bounds are inclusive up to 1 TiB: exactly 2 GiB gives 512 parts of 4 MiB, one byte more gives
// 257 parts of 8 MiB. The 4 TiB bound is exclusive, so exactly 4 TiB already takes 5 GiB parts.
std::int64_t DownloadPartSize(std::int64_t size) {
  if (size <= 2 * kGiB) return 4 * kMiB;
  if (size <= 5 * kGiB) return 8 * kMiB;
  if (size <= 10 * kGiB) return 16 * kMiB;
  if (size <= 50 * kGiB) return 32 * kMiB;
  if (size <= 100 * kGiB) return 64 * kMiB;
  if (size <= kTiB) return kGiB;
  if (size < 4 * kTiB) return 4 * kGiB;
  return 5 * kGiB;
}

// All bounds are exclusive, unlike most of those for the part size: 5 GiB exactly gets 5 routines.
// The result is a ceiling that the caller lowers under a speed limit.
int DownloadRoutineCount(std::int64_t size) {
  if (size < 5 * kGiB) return 3;
  if (size < 10 * kGiB) return 5;
  if (size < 50 * kGiB) return 10;
  if (size < 100 * kGiB) return 20;
  return 25;
}

std::int64_t UploadPartSize(std::int64_t size, std::int64_t smallFileSize) {
  // A small file is a single part. An empty file therefore gets part size 0, which CeilDiv and
  // BuildPartList both have to accept.
  if (size <= smallFileSize) return size;
  if (size < 20 * kMiB) return kMiB;
  if (size < kGiB) return 4 * kMiB;
  if (size < 5 * kGiB) return 32 * kMiB;
  if (size < 10 * kGiB) return 64 * kMiB;
  if (size < 50 * kGiB) return 128 * kMiB;
  if (size < 100 * kGiB) return 256 * kMiB;
  // 4 MiB above the round size, as the drive expects.
  if (size < kTiB) return 1028 * kMiB;
  if (size < 4 * kTiB) return 4100 * kMiB;
  return 5 * kGiB;
}

int UploadRoutineCount(std::int64_t size) {
  if (size < kGiB) return 5;
  if (size < 5 * kGiB) return 15;
  if (size < 10 * kGiB) return 20;
  if (size < 50 * kGiB) return 25;
  if (size < 100 * kGiB) return 30;
  return 40;
}

int RoutinesForLimit(std::int64_t limit) {
  // Whole routines only: 1 MiB/s is 1048576 / 92160 = 11. Zero and negative limits come out as 1,
  // so callers test for a positive limit first; otherwise an unlimited transfer would run on one
  // routine.
  const std::int64_t n = limit / kBytesPerRoutine;
  if (n < 1) return 1;
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

namespace {

// 10 bytes in parts of 4 give 13 / 4 = 3. The zero case serves empty uploads, whose part size is
// 0.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }

int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// Walks the file in steps of PartSize. With 10 MiB in 4 MiB parts and part 2 done, it plans part 1
// (offset 0, 4 MiB) and part 3 (offset 8 MiB, 2 MiB), and PartCount becomes 3.
void BuildPartList(TransferTask& task) {
  std::map<int, std::int64_t> done;
  for (const auto& p : task.CompletedPartList) {
    // If a part number occurs twice, the later entry's size counts.
    if (p) done[p->PartNumber] = p->Size;
  }
  // Built anew each time: a task prepared again must not carry its parts twice.
  task.ToDoPartList.clear();
  std::int64_t remaining = task.Size;
  if (task.PartSize <= 0 && remaining > 0) {
    // No part size: the walk would never advance.
    task.PartCount = 0;
    return;
  }
  std::int64_t offset = task.Offset;
  int number = 1;
  // The test for the end sits at the bottom, so an empty file still gets one part of size 0.
  for (;;) {
    if (auto it = done.find(number); it != done.end()) {
      // A done part is subtracted with its recorded size, while the offset below moves by PartSize
      // for done and new parts alike.
      remaining -= it->second;
    } else {
      auto part = std::make_shared<TransferPart>();
      part->PartNumber = number;
      part->Offset = offset;
      part->Size = remaining <= task.PartSize ? remaining : task.PartSize;
      part->Action = task.Action;
      part->ActionID = task.ActionID;
      part->UseVPC = task.UseInternalUrl;
      // The parts share the task's limiter, so its speed holds for all of them together and not
      // for each.
      part->Limiter = task.Limiter;
      part->RetryCount = kPartRetryCount;
      remaining -= part->Size;
      task.ToDoPartList.push_back(std::move(part));
    }
    if (remaining <= 0) break;
    ++number;
    offset += task.PartSize;
  }
  // The loop ends before the number is raised, so this is the number of the last part, done or
  // not. It replaces the estimate made by the caller.
  task.PartCount = number;
}

BasePolicy::BasePolicy(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

// The first call creates the limiter; later calls change that same object, so tasks already
// holding it follow the new speed. Tasks prepared before the first call were given no limiter of
// the direction and are not reached.
void BasePolicy::SetMaxSpeed(std::int64_t v) {
  std::lock_guard l(mu_);
  if (!parentRateLimiter_) {
    parentRateLimiter_ = ratelimiter::FileLimiterImpl::New(clock_, nullptr, v, v);
    return;
  }
  parentRateLimiter_->SetLimit(v);
  parentRateLimiter_->SetBurst(v);
}

std::shared_ptr<ratelimiter::Limiter> BasePolicy::ParentRateLimiter() const {
  std::lock_guard l(mu_);
  return parentRateLimiter_;
}

// The result is null when the task has no speed of its own and SetMaxSpeed was not called yet, so
// callers check it before asking for its limit.
std::shared_ptr<ratelimiter::Limiter> BasePolicy::TaskLimiter(const TransferTask& task) const {
  auto parent = ParentRateLimiter();
  if (task.MaxSpeed > 0) return ratelimiter::FileLimiterImpl::New(clock_, parent, task.MaxSpeed, task.MaxSpeed);
  return parent;
}

FileDownloadPolicy::FileDownloadPolicy(std::shared_ptr<BasePolicy> base, std::int64_t smallFileSize,
                                       std::shared_ptr<runtime::RandomSource> random)
    : base_(std::move(base)),
      smallFileSize_(smallFileSize),
      random_(random ? std::move(random) : runtime::SystemRandom()) {}

void FileDownloadPolicy::InitTransferTask(const runtime::Context& /*ctx*/, TransferTask& task) const {
  task.UseInternalUrl = UseInternalUrl();
  task.EnableTrace = base_->EnableTrace();
  // Zero means unset, so a task cannot ask for no retries by passing 0.
  if (task.MaxRetryCount == 0) task.MaxRetryCount = kDefaultMaxRetryCount;
  task.Action = TransferAction::kDownload;
  // An id the task already carries is kept. A new one is the base64 of the UUID's 16 raw bytes,
  // not of its printed form.
  if (task.ActionID.empty()) {
    const auto id = runtime::Uuid::NewV4(*random_);
    task.ActionID =
        utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
  task.Limiter = base_->TaskLimiter(task);
  // A file of exactly smallFileSize_ still counts as small.
  task.Type = task.Size > smallFileSize_ ? TaskType::kMultipartDownload : TaskType::kSmallDownload;
  // A part size already on the task must stay: completed parts were cut with it, and another size
  // would shift the offsets of the remaining ones.
  if (task.PartSize == 0) task.PartSize = DownloadPartSize(task.Size);
  task.PartCount = ClampInt(CeilDiv(task.Size, task.PartSize));
  task.RoutineCount = DownloadRoutineCount(task.Size);
  // The lower figure wins. A 60 GiB file wants 20 routines, but at 1 MiB/s it gets 11. This uses
  // the limiter set above, so a speed of the task's own counts too.
  if (task.Limiter && task.Limiter->Limit() > 0) {
    task.RoutineCount = std::min(task.RoutineCount, RoutinesForLimit(task.Limiter->Limit()));
  }
  BuildPartList(task);
  // Reset before summing, so preparing the task again doesn't count the same parts twice.
  task.LastCompletedSize = 0;
  for (const auto& p : task.CompletedPartList) {
    if (p) task.LastCompletedSize += p->Size;
  }
}

// Downloads have no rule to break: the empty error means every task is accepted.
clienterror::Error FileDownloadPolicy::ValidateTask(const runtime::Context& /*ctx*/, TransferTask& /*task*/) const {
  return {};
}

namespace {

// Narrows the drive facade to the two calls a resume needs, so the upload policy depends on the
// interface alone. DomainMode is looked at on each call, which lets one source serve tasks of both
// modes.
class VeskUploadPartSource final : public UploadPartSource {
 public:
  explicit VeskUploadPartSource(std::shared_ptr<vesk::v2::Vesk> facade) : facade_(std::move(facade)) {}

  clienterror::Result<vesk::v2::PartPage> ListUploadPart(const runtime::Context& ctx, const TransferTask& task,
                                                         std::int32_t marker, int limit) override {
    if (task.DomainMode == 1) {
      return facade_->HostingListUploadPart(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.ActionID,
                                            marker, limit);
    }
    return facade_->ListUploadPart(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.ActionID, marker,
                                   limit);
  }

  clienterror::Result<CloudUploadFile> GetFile(const runtime::Context& ctx, const TransferTask& task) override {
    auto file =
        task.DomainMode == 1
            ? facade_->HostingGetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.CloudRevisionID)
            : facade_->GetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.CloudRevisionID,
                               {vesk::v2::WithFields("head_revision_id")});
    if (!file) return std::unexpected(file.error());
    return CloudUploadFile{file->UploadID(), file->Status()};
  }

 private:
  std::shared_ptr<vesk::v2::Vesk> facade_;
};

}  // namespace

std::shared_ptr<UploadPartSource> NewVeskUploadPartSource(std::shared_ptr<vesk::v2::Vesk> facade) {
  return std::make_shared<VeskUploadPartSource>(std::move(facade));
}

FileUploadPolicy::FileUploadPolicy(std::shared_ptr<BasePolicy> base, std::shared_ptr<UploadPartSource> parts,
                                   std::int64_t smallFileSize, std::int64_t middleFileSize)
    : base_(std::move(base)),
      parts_(std::move(parts)),
      smallFileSize_(smallFileSize),
      middleFileSize_(middleFileSize) {}

FileUploadPolicy::~FileUploadPolicy() = default;

void FileUploadPolicy::SetCalcSHA1Policy(TransferTask& task) const {
  // The bound is exclusive: with the default, a file of exactly 1 GiB still gets "file".
  task.CalSHA1Policy = task.Size > middleFileSize_ ? "part" : "file";
}

void FileUploadPolicy::InitTransferTask(const runtime::Context& ctx, TransferTask& task) {
  task.UseInternalUrl = UseInternalUrl();
  task.EnableTrace = base_->EnableTrace();
  // Either side can turn the proof on; the policy's switch being off doesn't clear what the task
  // asks for.
  task.RapidProof = rapidUploadProof_.load() || task.RapidProof;
  // One task's refusal changes the whole policy: new uploads prepared afterwards are sequential,
  // and nothing here turns parallel upload back on. A resumed upload keeps the type it has.
  if (task.RetryReason == vesk::veskerror::ErrParallelUploadNotSupported.Text()) parallelUpload_.store(false);
  if (task.MaxRetryCount == 0) task.MaxRetryCount = kDefaultMaxRetryCount;
  task.Limiter = base_->TaskLimiter(task);
  SetCalcSHA1Policy(task);
  // Size must be above zero here because part size 0 is normal for an empty file and no reason to
  // start over.
  if (!task.ActionID.empty() && task.PartSize <= 0 && task.Size > 0) {
    // Its size changed after the upload began: the stored parts cannot be
    // walked, so the upload starts over.
    log::GetDefaultLogger().Warnf("RestartUploadWithoutPartSize", log::String("TaskID", task.TaskID),
                                  log::String("ActionID", task.ActionID), log::Int64("Size", task.Size));
    task.ActionID.clear();
    task.CompletedPartList.clear();
  }
  if (!task.ActionID.empty()) {
    // This may also clear ActionID and the completed parts when the drive no longer knows the
    // upload. The task then goes on below with the part size it has, and all its parts are planned
    // again.
    ResumeUploadTask(ctx, task);
    // Routine count and part list stay as they came in, so a caller has to look at State before
    // using them.
    if (task.State == TaskState::kCompleted) return;
  } else {
    // A new upload: parts stored for an earlier upload id (a retry that
    // keeps no check point) belong to no part of this one.
    task.CompletedPartList.clear();
    task.PartSize = UploadPartSize(task.Size, smallFileSize_);
    task.Type =
        task.Size > smallFileSize_ && parallelUpload_.load() ? TaskType::kParallelUpload : TaskType::kSequentialUpload;
    task.PartCount = ClampInt(CeilDiv(task.Size, task.PartSize));
  }
  // The direction's limit decides here, not a speed of the task's own. A figure of 1 to 25
  // replaces the table's even when it is higher: 1 MiB/s gives 11 routines for a 100 MiB file,
  // where the table says 5. Above 25, or without a limit, the table applies.
  int routines = 0;
  const auto parent = base_->ParentRateLimiter();
  if (parent && parent->Limit() > 0) routines = RoutinesForLimit(parent->Limit());
  if (routines == 0 || routines > 25) routines = UploadRoutineCount(task.Size);
  // More routines than parts would have nothing to do: a file small enough for one part gets one
  // routine. PartCount must therefore be set before this line.
  task.RoutineCount = std::min(routines, task.PartCount);
  BuildPartList(task);
}

bool FileUploadPolicy::ValidateListedPart(const TransferPart& stored, const vesk::v2::UploadPartInfo& listed) {
  // The caller has already paired the two by part number, so only size and content tag are
  // compared.
  return stored.Size == listed.PartSize && stored.Etag == listed.Etag;
}

TransferPartPtr FileUploadPolicy::GetUploadPartFromCloudPath(const vesk::v2::UploadPartInfo& listed) {
  auto p = std::make_shared<TransferPart>();
  p->Action = TransferAction::kUpload;
  p->Size = listed.PartSize;
  p->PartNumber = listed.PartNumber;
  // The drive's tag is kept so that a later resume can check this part against a new listing.
  p->Etag = listed.Etag;
  p->Offset = static_cast<std::int64_t>(listed.PartNumber - 1) * listed.PartSize;
  p->Completed = true;  // the drive holds it
  return p;
}

// Merges the drive's listing into CompletedPartList. It needs an upload id, a file id and at least
// one of drive and share id; without them the task stays untouched and its stored parts stand.
void FileUploadPolicy::ResumeUploadTask(const runtime::Context& ctx, TransferTask& task) const {
  if (task.ActionID.empty() || (task.CloudDriveID.empty() && task.CloudShareID.empty()) || task.CloudFileID.empty() ||
      !parts_) {
    return;
  }
  std::vector<vesk::v2::UploadPartInfo> listed;
  clienterror::Error err;
  // Marker 0 both asks for the first page and, when returned, says that there are no more. With
  // 100 parts a page, 250 parts take at least three calls.
  std::int32_t marker = 0;
  for (;;) {
    auto page = parts_->ListUploadPart(ctx, task, marker, kListUploadPartPageSize);
    if (!page) {
      err = page.error();
      break;
    }
    listed.insert(listed.end(), page->Parts.begin(), page->Parts.end());
    marker = page->NextMarker;
    if (marker == 0) break;
  }
  // Only an unknown upload id is handled specially. After any other error the pages read before it
  // are still merged and the upload goes on.
  if (err && err.Is(vesk::veskerror::ErrNotfoundUploadId)) {
    log::GetDefaultLogger().Infof("UploadIDNotFound", log::String("TaskID", task.TaskID),
                                  log::String("LocalPath", task.LocalPath), log::String("FileID", task.CloudFileID),
                                  log::String("ActionID", task.ActionID));
    auto file = parts_->GetFile(ctx, task);
    const bool hosting = task.DomainMode == 1;
    // An unknown id can mean that the upload already finished. The cloud file carrying this very
    // upload id shows that; outside hosting mode its status must be "available" as well.
    if (file && file->UploadID == task.ActionID && (hosting || file->Status == "available")) {
      task.State = TaskState::kCompleted;
      return;
    }
    // The next upload gets a new id: parts of the old one must not count
    // for it (in either mode), or the new file would miss them.
    task.CompletedPartList.clear();
    task.ActionID.clear();
    return;
  }
  std::map<int, TransferPartPtr> stored;
  for (const auto& p : task.CompletedPartList) {
    if (p && p->Completed.load()) {
      stored[p->PartNumber] = p;
      task.LastCompletedSize += p->Size;
    }
  }
  for (const auto& l : listed) {
    if (auto it = stored.find(l.PartNumber); it != stored.end()) {
      if (!ValidateListedPart(*it->second, l)) it->second->Completed = false;
      // A part known on both sides is already in the list and counted, so it must not be appended
      // or added to LastCompletedSize again.
      continue;
    }
    auto part = GetUploadPartFromCloudPath(l);
    task.LastCompletedSize += part->Size;
    auto& list = task.CompletedPartList;
    list.push_back(part);
    const bool sequential = task.Type == TaskType::kSequentialUpload || task.Type == TaskType::kNone;
    // The lower bound of 0 keeps a part number below 1 from wrapping to a huge unsigned index.
    const auto want = static_cast<std::size_t>(std::max(l.PartNumber - 1, 0));
    // For a sequential upload the appended part moves to index PartNumber - 1. With parts 1 and 3
    // stored and 2 listed, [1, 3, 2] becomes [1, 2, 3]. A part whose place lies at or past the end
    // stays last.
    if (sequential && want < list.size() - 1) {
      std::rotate(list.begin() + static_cast<std::ptrdiff_t>(want), list.end() - 1, list.end());
    }
  }
}

clienterror::Error FileUploadPolicy::ValidateTask(const runtime::Context& /*ctx*/, TransferTask& task) const {
  const std::int64_t maxSize = maxFileSize_.load();
  // Zero or a negative limit, such as the initial -1, switches the check off. A file of exactly
  // the limit passes.
  if (maxSize > 0 && task.Size > maxSize) {
    task.Error = ErrUploadSizeExceedLimit;
    return task.Error;
  }
  // The pointer is copied under the lock and used after it, so a long match doesn't block the
  // setter, and an expression replaced meanwhile lives until this call is done with it.
  std::shared_ptr<const re2::RE2> expr;
  {
    std::lock_guard l(regexMu_);
    expr = fileListWhiteList_;
  }
  if (expr) {
    std::string ext;
    // The extension includes its dot and is only the last one: "/a/b.tar.gz" gives ".gz". A dot in
    // a directory name doesn't count, so "/a.d/file" leaves it empty, and the empty text is still
    // matched.
    if (const auto dot = task.LocalPath.rfind('.');
        dot != std::string::npos && task.LocalPath.find('/', dot) == std::string::npos) {
      ext = task.LocalPath.substr(dot);
    }
    if (re2::RE2::PartialMatch(ext, *expr)) {
      task.Error = ErrFileExtNotPermitted;
      return task.Error;
    }
  }
  return {};
}

clienterror::Error FileUploadPolicy::SetAllowUploadFileCategoryRegexp(const std::string& text) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Compiled before taking the lock, so tasks being validated don't wait for it.
  auto expr = std::make_shared<const re2::RE2>(text, opts);
  std::lock_guard l(regexMu_);
  if (!expr->ok()) {
    // The earlier expression goes too, which leaves the extension check off until a valid one is
    // set.
    fileListWhiteList_.reset();
    return clienterror::Plain("error parsing regexp: " + expr->error());
  }
  fileListWhiteList_ = std::move(expr);
  return {};
}

}  // namespace sylvane::datatransfer::policy
