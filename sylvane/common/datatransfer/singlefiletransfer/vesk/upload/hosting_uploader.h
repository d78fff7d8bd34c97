#pragma once

// The uploader of hosting-mode domains: the file is created without hash,
// proof or name-conflict mode, its parts are put by five workers (URLs
// refreshed just before the parts that need them are handed out), and it is
// completed without a hash. Failed parts are not retried here. Upload stops
// and joins its workers before it returns. Stateless and thread-safe.

#include <memory>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"

namespace sylvane::datatransfer::upload {

inline constexpr int kHostingWorkers = 5;

class HostingModeUploader final : public FileUploader {
 public:
  HostingModeUploader(BaseFileUploader base, std::vector<std::shared_ptr<parttransfer::FilePartUploader>> uploaders)
      : base_(std::move(base)), part_uploaders_(std::move(uploaders)) {}
  [[nodiscard]] clienterror::Error Upload(const runtime::Context& ctx, model::TransferTask& task) override;
  const BaseFileUploader& Base() const { return base_; }
  std::size_t WorkerCount() const { return part_uploaders_.size(); }

 private:
  clienterror::Error RunUpload(const runtime::Context& ctx, model::TransferTask& task, model::ReaderAt& source);

  BaseFileUploader base_;
  std::vector<std::shared_ptr<parttransfer::FilePartUploader>> part_uploaders_;
};

}  // namespace sylvane::datatransfer::upload
