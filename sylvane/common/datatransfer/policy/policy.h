#pragma once

// Transfer policies prepare a file task for its transfer: task type, part
// size, parallel routines, the parts still to do and the speed limiter; an
// upload begun earlier first learns from the drive which parts it already
// holds. One download and one upload policy per task manager; several
// workers prepare tasks on one policy at once, so every operation is
// thread-safe (settings may change at any time and count for tasks
// prepared afterwards).
//
//   auto base = std::make_shared<BasePolicy>(clock);
//   FileUploadPolicy up(base, parts);   // parts: the drive's upload listing
//   up.InitTransferTask(ctx, task);     // task.ToDoPartList, RoutineCount, ...

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/ratelimiter/limiter.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/vesk/model.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace sylvane::vesk::v2 {
class Vesk;
struct PartPage;
}  // namespace sylvane::vesk::v2

namespace sylvane::datatransfer::policy {

inline constexpr std::int64_t kMiB = std::int64_t{1} << 20;
inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;
inline constexpr std::int64_t kTiB = std::int64_t{1} << 40;
// Speed one routine is given: 90 KiB/s.
inline constexpr std::int64_t kBytesPerRoutine = 92160;
inline constexpr std::int64_t kDefaultSmallFileSize = 4 * kMiB;
inline constexpr std::int64_t kDefaultMiddleFileSize = kGiB;
inline constexpr int kDefaultMaxRetryCount = 3;
inline constexpr int kPartRetryCount = 5;
inline constexpr int kListUploadPartPageSize = 100;

inline const clienterror::Code ErrUploadSizeExceedLimit{"ErrUploadSizeExceedLimit"};
inline const clienterror::Code ErrFileExtNotPermitted{"ErrFileExtNotPermitted"};

// The size tables.
std::int64_t DownloadPartSize(std::int64_t size);
int DownloadRoutineCount(std::int64_t size);
std::int64_t UploadPartSize(std::int64_t size, std::int64_t smallFileSize);
int UploadRoutineCount(std::int64_t size);
// limit / 92160, at least 1.
int RoutinesForLimit(std::int64_t limit);

// Fills ToDoPartList with the parts not in CompletedPartList, numbered from
// 1, and sets PartCount. A task without a part size but with bytes to send
// cannot be cut: it gets no parts and PartCount 0.
void BuildPartList(model::TransferTask& task);

// Speed and trace settings shared by the policies of one direction.
class BasePolicy {
 public:
  explicit BasePolicy(std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());

  bool EnableTrace() const { return enableTrace_.load(); }
  void SetEnableTrace(bool on) { enableTrace_.store(on); }
  // Bytes per second for the whole direction; negative: unlimited.
  void SetMaxSpeed(std::int64_t v);
  // Null until the first SetMaxSpeed.
  std::shared_ptr<ratelimiter::Limiter> ParentRateLimiter() const;
  // A task with a speed of its own gets a limiter under the direction's;
  // any other shares the direction's.
  std::shared_ptr<ratelimiter::Limiter> TaskLimiter(const model::TransferTask& task) const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::atomic<bool> enableTrace_{false};
  mutable std::mutex mu_;
  std::shared_ptr<ratelimiter::Limiter> parentRateLimiter_;
};

class FileDownloadPolicy {
 public:
  explicit FileDownloadPolicy(std::shared_ptr<BasePolicy> base, std::int64_t smallFileSize = kDefaultSmallFileSize,
                              std::shared_ptr<runtime::RandomSource> random = nullptr);

  void InitTransferTask(const runtime::Context& ctx, model::TransferTask& task) const;
  clienterror::Error ValidateTask(const runtime::Context& ctx, model::TransferTask& task) const;
  bool UseInternalUrl() const { return useInternalUrl_.load(); }
  void SetUseInternalUrl(bool on) { useInternalUrl_.store(on); }
  BasePolicy& Base() const { return *base_; }

 private:
  std::shared_ptr<BasePolicy> base_;
  std::int64_t smallFileSize_;
  std::atomic<bool> useInternalUrl_{false};
  std::shared_ptr<runtime::RandomSource> random_;
};

// What the drive says about the cloud file of an upload.
struct CloudUploadFile {
  std::string UploadID;
  std::string Status;
};

// The drive calls that resume an upload; the task's DomainMode picks the
// hosting-mode calls. Must be thread-safe.
class UploadPartSource {
 public:
  virtual ~UploadPartSource() = default;
  virtual clienterror::Result<::sylvane::vesk::v2::PartPage> ListUploadPart(const runtime::Context& ctx,
                                                                            const model::TransferTask& task,
                                                                            std::int32_t partNumberMarker,
                                                                            int limit) = 0;
  virtual clienterror::Result<CloudUploadFile> GetFile(const runtime::Context& ctx,
                                                       const model::TransferTask& task) = 0;
};

// The source over the drive facade.
std::shared_ptr<UploadPartSource> NewVeskUploadPartSource(std::shared_ptr<::sylvane::vesk::v2::Vesk> facade);

class FileUploadPolicy {
 public:
  FileUploadPolicy(std::shared_ptr<BasePolicy> base, std::shared_ptr<UploadPartSource> parts,
                   std::int64_t smallFileSize = kDefaultSmallFileSize,
                   std::int64_t middleFileSize = kDefaultMiddleFileSize);
  ~FileUploadPolicy();

  void InitTransferTask(const runtime::Context& ctx, model::TransferTask& task);
  clienterror::Error ValidateTask(const runtime::Context& ctx, model::TransferTask& task) const;
  // Learns from the drive which parts of the task's upload it holds.
  void ResumeUploadTask(const runtime::Context& ctx, model::TransferTask& task) const;
  static bool ValidateListedPart(const model::TransferPart& stored, const ::sylvane::vesk::v2::UploadPartInfo& listed);
  static model::TransferPartPtr GetUploadPartFromCloudPath(const ::sylvane::vesk::v2::UploadPartInfo& listed);
  void SetCalcSHA1Policy(model::TransferTask& task) const;
  void SetMaxFileSize(std::int64_t n) { maxFileSize_.store(n); }
  // RE2 syntax; a bad expression clears the setting and is returned.
  clienterror::Error SetAllowUploadFileCategoryRegexp(const std::string& expr);
  bool UseInternalUrl() const { return useInternalUrl_.load(); }
  void SetUseInternalUrl(bool on) { useInternalUrl_.store(on); }
  void SetRapidUploadProof(bool on) { rapidUploadProof_.store(on); }
  bool ParallelUpload() const { return parallelUpload_.load(); }
  BasePolicy& Base() const { return *base_; }

 private:
  std::shared_ptr<BasePolicy> base_;
  std::shared_ptr<UploadPartSource> parts_;
  std::atomic<std::int64_t> maxFileSize_{-1};
  std::int64_t smallFileSize_;
  std::int64_t middleFileSize_;
  std::atomic<bool> parallelUpload_{true};
  std::atomic<bool> useInternalUrl_{false};
  mutable std::mutex regexMu_;
  std::shared_ptr<const re2::RE2> fileListWhiteList_;
  std::atomic<bool> rapidUploadProof_{false};
};

}  // namespace sylvane::datatransfer::policy
