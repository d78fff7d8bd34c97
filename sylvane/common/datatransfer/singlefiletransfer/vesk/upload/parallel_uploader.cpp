#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/parallel_uploader.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <type_traits>
#include <utility>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/stages.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/channel.h"

namespace sylvane::datatransfer::upload {

namespace {

using clienterror::Error;
using model::TransferPartPtr;
using model::TransferTask;
using PartChan = runtime::Channel<TransferPartPtr>;

// Hashes up to part_size bytes from off; returns the bytes hashed.
std::pair<std::int64_t, Error> CalculatePartHashCtx(const runtime::Context& ctx, model::ReaderAt& source,
                                                    std::int64_t off, std::int64_t part_size, hash::Sha1& sha,
                                                    std::vector<std::byte>& buf) {
  std::int64_t done = 0;
  while (!ctx.IsDone()) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(part_size - done, static_cast<std::int64_t>(buf.size())));
    if (want == 0) return {done, {}};
    model::IoResult r = source.ReadAt(std::span(buf.data(), want), off + done);
    if (r.err && !r.err.Is(model::ErrEOF)) return {done + static_cast<std::int64_t>(r.n), r.err};
    sha.Update(std::span<const std::byte>(buf.data(), r.n));
    done += static_cast<std::int64_t>(r.n);
    if (done == part_size || r.err.Is(model::ErrEOF)) return {done, {}};
  }
  return {done, ErrUploadStop};
}

std::size_t Room(const TransferTask& task) { return std::max<std::size_t>(1, task.ToDoPartList.size()); }

}  // namespace

bool ParallelBatchDue(const TransferTask& task, const std::vector<TransferPartPtr>& batch, bool whole_file_policy) {
  if (batch.empty()) return false;
  if (whole_file_policy) return batch.size() >= task.ToDoPartList.size();
  const auto n = static_cast<std::int64_t>(batch.size());
  if (batch.front()->PartNumber == 1 && n >= task.RoutineCount) return true;
  if (n * batch.front()->Size > kUrlBatchBytes) return true;
  if (batch.size() >= kMaxUrlBatch) return true;
  return !task.ToDoPartList.empty() && batch.back() == task.ToDoPartList.back();
}

// What the stages of one Upload share. Declared before the Stages object
// that runs them, so it outlives every thread.
struct FileParallelUploader::Run {
  Run(FileParallelUploader& up, TransferTask& t, model::ReaderAt& src)
      : self(up),
        task(t),
        source(src),
        whole_file(t.CalSHA1Policy == "file"),
        url_chan(Room(t)),
        err_chan(1),
        url_err_chan(1),
        part_chan(Room(t)),
        notify_chan(Room(t)),
        retry_chan(Room(t)),
        counted(1) {}

  FileParallelUploader& self;
  TransferTask& task;
  model::ReaderAt& source;
  const bool whole_file;
  PartChan url_chan;
  runtime::Channel<Error> err_chan;
  runtime::Channel<Error> url_err_chan;
  PartChan part_chan;
  PartChan notify_chan;
  PartChan retry_chan;
  runtime::Channel<bool> counted;
  std::atomic<int> live_workers{0};
  std::vector<TransferPartPtr> failed;  // counting stage only, read after `counted`
  std::string hashed_sha1;              // hashing stage only, read after err_chan

  const log::Logger& logger() const { return self.base_.Logger(); }

  Error PrepareParallelHashCtx(const runtime::Context& parent) {
    const ScopedSpan span(parent, "FileParallelUploader.PrepareParallelHashCtx");
    const runtime::Context& ctx = span.ctx();
    struct CloseUrls {
      PartChan& c;
      ~CloseUrls() { c.Close(); }
    } close_urls{url_chan};
    hash::Sha1 sha;
    // Hashed again even when every part went up in an earlier run: the
    // completion compares this SHA-1 with what the storage holds, and a
    // SHA-1 kept from that run would vouch for bytes the file may no
    // longer hold.
    std::map<int, TransferPartPtr> todo;
    for (const auto& p : task.ToDoPartList) todo[p->PartNumber] = p;
    std::vector<TransferPartPtr> batch;
    std::vector<std::byte> buf(static_cast<std::size_t>(
        std::clamp<std::int64_t>(task.PartSize, 1, static_cast<std::int64_t>(kHashBufferSize))));
    const std::int64_t part_size = task.PartSize > 0 ? task.PartSize : task.Size;
    std::int64_t pos = 0;
    for (int i = 1; i <= task.PartCount; ++i) {
      if (ctx.IsDone()) return ErrUploadStop;
      if (auto it = todo.find(i); it != todo.end()) {
        const TransferPartPtr& part = it->second;
        if (auto st = sha.State()) {
          part->ParallelCtx = std::make_shared<model::SHA1CTX>(model::SHA1CTX{st->H, part->Offset});
        }
        batch.push_back(part);
        if (ParallelBatchDue(task, batch, whole_file)) {
          for (const auto& p : batch) {
            if (ctx.IsDone()) return ErrUploadStop;
            (void)url_chan.TrySend(p);
          }
          batch.clear();
        }
      }
      if (ctx.IsDone()) return ErrUploadStop;
      const std::int64_t want = std::max<std::int64_t>(0, std::min(part_size, task.Size - pos));
      auto [n, err] = CalculatePartHashCtx(ctx, source, task.Offset + pos, want, sha, buf);
      if (err) {
        if (!err.Is(ErrUploadStop)) {
          logger().Errorf("CalculatePartHashCtxFailed", log::String("TaskID", task.TaskID), log::Int64("partNumber", i),
                          log::Error(err));
        }
        return err;
      }
      pos += n;
    }
    hashed_sha1 = sha.HexUpper();
    return {};
  }

  void HashThread(const runtime::Context& ctx) {
    Error result;
    try {
      result = PrepareParallelHashCtx(ctx);
    } catch (const std::exception& e) {
      logger().Errorf("CalcSHA1Failed", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                      log::String("Error", e.what()), log::String("StackTrace", ""));
      result = ErrCalcSHA1Crash;
    }
    (void)err_chan.TrySend(result);
    err_chan.Close();
  }

  void UrlStage(const runtime::Context& ctx) {
    struct CloseOut {
      Run& r;
      ~CloseOut() {
        r.part_chan.Close();
        r.url_err_chan.Close();
      }
    } close_out{*this};
    std::vector<TransferPartPtr> batch;
    std::size_t taken = 0;
    while (taken < task.ToDoPartList.size()) {
      auto got = url_chan.Receive(ctx);
      if (!got) {
        if (got.error() == runtime::ChanError::kClosed) {
          logger().Infof("URLChanClosed", log::String("TaskID", task.TaskID),
                         log::Int64("Count", static_cast<std::int64_t>(taken)),
                         log::Int64("Len", static_cast<std::int64_t>(task.ToDoPartList.size())));
        }
        return;
      }
      ++taken;
      batch.push_back(std::move(*got));
      if (!ParallelBatchDue(task, batch, whole_file)) continue;
      if (auto err = self.base_.UpdateUploadUrl(ctx, task, batch)) {
        (void)url_err_chan.TrySend(err);
        return;
      }
      for (auto& p : batch) (void)part_chan.TrySend(std::move(p));
      batch.clear();
    }
  }

  Error UploadPart(const runtime::Context& ctx, const TransferPartPtr& part, parttransfer::FilePartUploader& up) {
    if (self.base_.IsUrlExpired(ctx, *part)) {
      if (auto err = self.base_.GetPartUploadUrl(ctx, task, *part)) {
        logger().Warnf("StartParallelUpload_getPartUploadUrl", log::String("TaskID", task.TaskID), log::Error(err));
        return err;
      }
    }
    return up.Upload(ctx, source, *part, PartProgress{&self.base_, &task, part},
                     parttransfer::PartOptions{task.EnableTrace});
  }

  void HandlePart(const runtime::Context& ctx, const TransferPartPtr& part, parttransfer::FilePartUploader& up) {
    Error err = UploadPart(ctx, part, up);
    if ((err.Is(parttransfer::ErrNetworkFailed) || err.Is(parttransfer::ErrVPCNetworkFailed)) && part->RetryCount > 0) {
      task.TransferredSize -= part->TransferredSize.load();
      --part->RetryCount;
      (void)retry_chan.TrySend(part);
      return;
    }
    part->Error = err;
    (void)notify_chan.TrySend(part);
  }

  void Worker(const runtime::Context& ctx) {
    try {
      parttransfer::FilePartUploader up(self.conn_, logger());
      for (;;) {
        auto got = part_chan.Receive(ctx);
        if (got) {
          HandlePart(ctx, *got, up);
          continue;
        }
        if (got.error() != runtime::ChanError::kClosed) break;
        auto retry = retry_chan.TryReceive();
        if (!retry) break;
        HandlePart(ctx, *retry, up);
      }
    } catch (const std::exception& e) {
      logger().Errorf("PartUploadError", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                      log::String("Error", e.what()), log::String("StackTrace", ""));
    }
    if (live_workers.fetch_sub(1) == 1) {
      notify_chan.Close();
      retry_chan.Close();
    }
  }

  void ProcessUploadedCount(const runtime::Context& ctx) {
    struct Signal {
      runtime::Channel<bool>& c;
      ~Signal() { c.Close(); }
    } signal{counted};
    if (task.ToDoPartList.empty() && task.CompletedPartList.size() == static_cast<std::size_t>(task.PartCount)) return;
    std::size_t count = 0;
    for (;;) {
      auto got = notify_chan.Receive(ctx);
      if (!got) {
        if (got.error() == runtime::ChanError::kClosed) {
          logger().Infof("UploadedPartChanClosed", log::String("TaskID", task.TaskID),
                         log::Int64("Count", static_cast<std::int64_t>(count)),
                         log::Int64("Len", static_cast<std::int64_t>(task.ToDoPartList.size())));
        }
        return;
      }
      ++count;
      const TransferPartPtr& part = *got;
      if (part->Error) {
        logger().Infof("ProcessUploadedCount", log::String("TaskID", task.TaskID),
                       log::Int64("Count", static_cast<std::int64_t>(count)),
                       log::Int64("Len", static_cast<std::int64_t>(task.ToDoPartList.size())),
                       log::Int64("Size", part->TransferredSize.load()), log::String("ActionID", part->ActionID),
                       log::Int64("PartNumber", part->PartNumber), log::NamedError("PartError", part->Error));
        failed.push_back(part);
      } else {
        logger().Infof("ProcessUploadedCount", log::String("TaskID", task.TaskID),
                       log::Int64("Count", static_cast<std::int64_t>(count)),
                       log::Int64("Len", static_cast<std::int64_t>(task.ToDoPartList.size())),
                       log::Int64("Size", part->TransferredSize.load()), log::String("ActionID", part->ActionID),
                       log::Int64("PartNumber", part->PartNumber));
        task.CompletedPartList.push_back(part);
      }
      if (count == task.ToDoPartList.size()) return;
    }
  }
};

// Waits for one result of a stage: its error, none when it closed without
// one, ErrUploadStop when the context ended first.
template <class T>
Error AwaitStage(const runtime::Context& ctx, runtime::Channel<T>& ch) {
  auto got = ch.Receive(ctx);
  if (got) {
    if constexpr (std::is_same_v<T, Error>) return *got;
    return {};
  }
  return got.error() == runtime::ChanError::kCanceled ? Error(ErrUploadStop) : Error{};
}

Error FileParallelUploader::RunUpload(const runtime::Context& parent, TransferTask& task, model::ReaderAt& source) {
  Run run(*this, task, source);
  Stages stages(parent);
  const runtime::Context& ctx = stages.ctx();
  if (run.whole_file) {
    if (auto err = run.PrepareParallelHashCtx(ctx)) return err;
    if (!run.hashed_sha1.empty()) task.LocalSha1 = run.hashed_sha1;
    if (auto err = base_.GetRapidProofCode(ctx, task, source)) return err;
    run.err_chan.Close();
  } else {
    stages.Spawn("sft-up-hash", [&run, &ctx] { run.HashThread(ctx); });
  }
  if (auto err = base_.CreateFile(ctx, task)) return err;
  if (task.RapidUpload || (task.CheckNameMode == "refuse" && task.ExistedInCloud)) {
    stages.Stop();
    base_.Callback().OnTaskComplete(task);
    return {};
  }
  if (ctx.IsDone()) return ErrUploadStop;
  stages.Spawn("sft-up-urls", [&run, &ctx] { run.UrlStage(ctx); });
  const int workers = std::max(1, task.RoutineCount);
  run.live_workers = workers;
  for (int i = 0; i < workers; ++i) {
    stages.Spawn("sft-up-part" + std::to_string(i), [&run, &ctx] { run.Worker(ctx); });
  }
  stages.Spawn("sft-up-count", [&run, &ctx] { run.ProcessUploadedCount(ctx); });

  if (auto err = AwaitStage(ctx, run.err_chan)) return err;
  if (!run.whole_file && !run.hashed_sha1.empty()) task.LocalSha1 = run.hashed_sha1;
  if (auto err = AwaitStage(ctx, run.url_err_chan)) return err;
  if (auto err = AwaitStage(ctx, run.counted)) return err;
  if (ctx.IsDone()) return ErrUploadStop;
  if (!run.failed.empty()) return run.failed.front()->Error;
  if (task.CompletedPartList.size() == static_cast<std::size_t>(task.PartCount)) {
    stages.Stop();
    return base_.CompleteFile(parent, task);
  }
  base_.Logger().Warnf("UploadFailed",
                       log::Int64("CompletedPartList", static_cast<std::int64_t>(task.CompletedPartList.size())),
                       log::Int64("PartCount", task.PartCount), log::Int64("Size", task.Size));
  return clienterror::New(ErrUploadFailed, "not every part was uploaded");
}

Error FileParallelUploader::Upload(const runtime::Context& parent, TransferTask& task) {
  const ScopedSpan span(parent, "FileParallelUploader.Upload");
  const runtime::Context& ctx = span.ctx();
  Error err;
  if (base_.EndsBeforeBegin(task, true, err)) return err;
  task.ParallelUpload = true;
  base_.Logger().Infof("BeginToParallelUpload", log::String("TaskID", task.TaskID),
                       log::String("ParentTaskID", task.ParentTaskID), log::String("LocalPath", task.LocalPath),
                       log::String("FileID", task.CloudFileID), log::Int64("Retry", task.RetriedCount));
  base_.Callback().OnTaskBegin(task);
  // Every stage has ended when RunUpload returns.
  err = base_.WithSource(task, [&](model::ReaderAt& source) { return RunUpload(ctx, task, source); });
  if (err) {
    task.Error = err;
    base_.Callback().OnTaskCanceled(task);
  }
  return err;
}

}  // namespace sylvane::datatransfer::upload
