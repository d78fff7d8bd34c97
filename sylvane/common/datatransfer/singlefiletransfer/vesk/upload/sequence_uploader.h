#pragma once

// Uploaders that send a file's parts one after the other on the caller's
// thread over one part uploader: the sequential uploader (which first
// checks that the part numbers form unbroken runs) and the small-file
// uploader (the same steps for a file sent as one part). Both hash the file
// and build the proof before creating it, so every upload may end as a
// rapid upload. Stateless and thread-safe: one object serves many tasks.

#include <memory>

#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"

namespace sylvane::datatransfer::upload {

class FileSequenceUploader final : public FileUploader {
 public:
  FileSequenceUploader(BaseFileUploader base, std::shared_ptr<parttransfer::FilePartUploader> part_uploader,
                       std::shared_ptr<memorypool::MemoryPool> mem_pool)
      : base_(std::move(base)), part_uploader_(std::move(part_uploader)), mem_pool_(std::move(mem_pool)) {}
  [[nodiscard]] clienterror::Error Upload(const runtime::Context& ctx, model::TransferTask& task) override;
  const BaseFileUploader& Base() const { return base_; }

 private:
  BaseFileUploader base_;
  std::shared_ptr<parttransfer::FilePartUploader> part_uploader_;
  std::shared_ptr<memorypool::MemoryPool> mem_pool_;
};

class SmallFileUploader final : public FileUploader {
 public:
  SmallFileUploader(BaseFileUploader base, std::shared_ptr<parttransfer::FilePartUploader> part_uploader,
                    std::shared_ptr<memorypool::MemoryPool> mem_pool)
      : base_(std::move(base)), part_uploader_(std::move(part_uploader)), mem_pool_(std::move(mem_pool)) {}
  [[nodiscard]] clienterror::Error Upload(const runtime::Context& ctx, model::TransferTask& task) override;
  const BaseFileUploader& Base() const { return base_; }

 private:
  BaseFileUploader base_;
  std::shared_ptr<parttransfer::FilePartUploader> part_uploader_;
  std::shared_ptr<memorypool::MemoryPool> mem_pool_;  // held for the factory, not used
};

// The order check of the sequential uploader: consecutive part numbers in
// each list; a gap between the lists is only logged.
[[nodiscard]] clienterror::Error PartSequentialCheck(const model::TransferTask& task);

}  // namespace sylvane::datatransfer::upload
