#pragma once

// Sends one file's parts over several connections at once. The file is
// hashed front to back once; each part to send carries the SHA-1 state at
// its first byte, so the service can check the whole file although parts
// arrive in any order. Stages: hashing (on the caller's thread under the
// "file" policy, else a thread of its own), URL batches, RoutineCount part
// workers that retry network failures, and a counting stage. Upload stops
// and joins every stage before it returns. Stateless and thread-safe: one
// object serves all parallel uploads.

#include <memory>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"

namespace sylvane::datatransfer::upload {

// Bytes above which a URL batch closes.
inline constexpr std::int64_t kUrlBatchBytes = 100LL * 1024 * 1024;

class FileParallelUploader final : public FileUploader {
 public:
  FileParallelUploader(BaseFileUploader base, std::shared_ptr<memorypool::MemoryPool> mem_pool,
                       std::shared_ptr<connpool::HttpConn> conn)
      : base_(std::move(base)), mem_pool_(std::move(mem_pool)), conn_(std::move(conn)) {}
  [[nodiscard]] clienterror::Error Upload(const runtime::Context& ctx, model::TransferTask& task) override;
  const BaseFileUploader& Base() const { return base_; }

 private:
  struct Run;
  clienterror::Error RunUpload(const runtime::Context& ctx, model::TransferTask& task, model::ReaderAt& source);

  BaseFileUploader base_;
  std::shared_ptr<memorypool::MemoryPool> mem_pool_;
  std::shared_ptr<connpool::HttpConn> conn_;
};

// Whether a batch of to-do parts is due for its URL request.
bool ParallelBatchDue(const model::TransferTask& task, const std::vector<model::TransferPartPtr>& batch,
                      bool whole_file_policy);

}  // namespace sylvane::datatransfer::upload
