#pragma once

// The steps every uploader shares around the transfer of a file's bytes:
// open the source, hash it, build the rapid-upload proof, create the cloud
// file (which may turn out to be a rapid upload or a refused name), fetch
// and refresh part URLs, count progress and complete the upload. The
// uploader holds no per-task state: all it learns goes into the task, so
// one instance serves many uploads at once from any threads. Progress
// (OnPartUploadProgress) runs on part workers concurrently.
//
//   BaseFileUploader base(vesk, logger, callback);
//   SYLVANE_TRY(auto src, base.GetReader(task));
//   if (auto err = base.GetSha1(ctx, task, *src)) ...

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::datatransfer::upload {

namespace v2 = ::sylvane::vesk::v2;

// The values the task manager's failure tables key on.
using model::ErrLocalFileModified;
using model::ErrLocalFileNotExist;
using model::ErrSha1NotMatch;
using model::ErrUploadStop;

inline const clienterror::Code ErrCalcSHA1Crash{"CalcSHA1Crash"};
inline const clienterror::Code ErrUploadIDIsEmpty{"UploadIDIsEmpty"};
inline const clienterror::Code ErrUploadFailed{"UploadFailed"};
inline const clienterror::Code ErrPartListNotSequential{"PartListNotSequential"};

// Bytes read per hashing step.
inline constexpr std::size_t kHashBufferSize = 4 * 1024 * 1024;
// Parts per URL request.
inline constexpr std::size_t kMaxUrlBatch = 100;

// The uploaders' interface: the whole upload of one task on the caller's
// thread. Implementations are thread-safe and keep no per-task state.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  [[nodiscard]] virtual clienterror::Error Upload(const runtime::Context& ctx, model::TransferTask& task) = 0;
};

// Reads a source front to back from a start offset, counting the bytes into
// the task's ChecksumProgressSize; stops with ErrUploadStop once the
// context has ended. One thread.
class CheckSumProgressReader final : public model::Reader {
 public:
  CheckSumProgressReader(const runtime::Context& ctx, model::ReaderAt& reader, model::TransferTask& task,
                         std::int64_t start, std::int64_t length)
      : ctx_(ctx), reader_(reader), task_(task), pos_(start), end_(start + length) {}
  model::IoResult Read(std::span<std::byte> buf) override;

 private:
  const runtime::Context& ctx_;
  model::ReaderAt& reader_;
  model::TransferTask& task_;
  std::int64_t pos_;
  std::int64_t end_;
};

class BaseFileUploader {
 public:
  BaseFileUploader(std::shared_ptr<v2::Vesk> vesk, log::Logger logger,
                   std::shared_ptr<callback::TransferCallback> callback);

  // The byte source: the local file (checked against LocalModifyAt), or
  // the task's Reader when it has no local path.
  clienterror::Result<std::shared_ptr<model::ReaderAt>> GetReader(model::TransferTask& task) const;
  // Closes a file GetReader opened; a Reader handed in is left open.
  void CloseReader(model::TransferTask& task, model::ReaderAt& source) const;

  [[nodiscard]] clienterror::Error GetSha1(const runtime::Context& ctx, model::TransferTask& task,
                                           model::ReaderAt& source) const;
  [[nodiscard]] clienterror::Error GetRapidProofCode(const runtime::Context& ctx, model::TransferTask& task,
                                                     model::ReaderAt& source) const;
  [[nodiscard]] clienterror::Error CreateFile(const runtime::Context& ctx, model::TransferTask& task) const;
  [[nodiscard]] clienterror::Error CompleteFile(const runtime::Context& ctx, model::TransferTask& task) const;
  // New URLs for the first 100 parts of the run.
  [[nodiscard]] clienterror::Error UpdateUploadUrl(const runtime::Context& ctx, model::TransferTask& task,
                                                   std::span<const model::TransferPartPtr> parts) const;
  [[nodiscard]] clienterror::Error GetPartUploadUrl(const runtime::Context& ctx, model::TransferTask& task,
                                                    model::TransferPart& part) const;
  void OnPartUploadProgress(model::TransferTask& task, const model::TransferPartPtr& part, std::int64_t n) const;
  bool IsUrlExpired(const runtime::Context& ctx, const model::TransferPart& part) const;

  // The reduced steps of hosting-mode domains.
  [[nodiscard]] clienterror::Error HostingCreateFile(const runtime::Context& ctx, model::TransferTask& task) const;
  [[nodiscard]] clienterror::Error HostingUpdateUploadUrl(const runtime::Context& ctx, model::TransferTask& task,
                                                          std::span<const model::TransferPartPtr> parts) const;
  [[nodiscard]] clienterror::Error HostingCompleteFile(const runtime::Context& ctx, model::TransferTask& task) const;

  // The checks before an upload begins: a paused task is canceled (its
  // Error set to ErrUploadStop when `mark_paused`) and ends with
  // ErrUploadStop, a completed one is reported complete. True when the
  // upload ends here, with its result in `result`.
  bool EndsBeforeBegin(model::TransferTask& task, bool mark_paused, clienterror::Error& result) const;
  // Opens the source, runs `fn` on it and closes it again (`fn` must have
  // ended every use of the source when it returns).
  [[nodiscard]] clienterror::Error WithSource(model::TransferTask& task,
                                              const std::function<clienterror::Error(model::ReaderAt&)>& fn) const;

  // The creation request for the task as it stands.
  v2::CreateFileRequest BuildCreateFileRequest(const model::TransferTask& task) const;

  const log::Logger& Logger() const { return logger_; }
  callback::TransferCallback& Callback() const { return *callback_; }
  v2::Vesk& Vesk() const { return *vesk_; }

 private:
  bool HeldByOwnUnfinishedCreate(const runtime::Context& ctx, const model::TransferTask& task) const;
  [[nodiscard]] clienterror::Error SendCreateFile(const runtime::Context& ctx, model::TransferTask& task) const;
  [[nodiscard]] clienterror::Error FollowRevisedFile(const runtime::Context& ctx, model::TransferTask& task,
                                                     const std::string& revised) const;
  void HandleCreateFileResponse(model::TransferTask& task, const v2::CreateFileResponse& resp) const;

  std::shared_ptr<v2::Vesk> vesk_;
  log::Logger logger_;
  std::shared_ptr<callback::TransferCallback> callback_;
};

// A span of the transfer's tracer that ends with the scope; ctx() carries it.
class ScopedSpan {
 public:
  ScopedSpan(const runtime::Context& parent, std::string name, runtime::Attributes attrs = {}) {
    auto [c, s] = trace::GetTracer("singlefiletransfer").Start(parent, std::move(name));
    ctx_ = std::move(c);
    span_ = std::move(s);
    if (!attrs.empty()) span_.SetAttributes(attrs);
  }
  ~ScopedSpan() { span_.End(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  const runtime::Context& ctx() const { return ctx_; }
  trace::Span& span() { return span_; }

 private:
  runtime::Context ctx_;
  trace::Span span_;
};

// The last element of a path ("" for none).
std::string BaseName(const std::string& path);

// The progress listener of the part transfer bound to a task and part.
struct PartProgress {
  const BaseFileUploader* base;
  model::TransferTask* task;
  model::TransferPartPtr part;
  void operator()(const runtime::Context&, model::TransferPart&, std::int64_t n) const {
    base->OnPartUploadProgress(*task, part, n);
  }
};

}  // namespace sylvane::datatransfer::upload
