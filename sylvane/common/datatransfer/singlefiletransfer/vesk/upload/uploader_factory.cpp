#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"

namespace sylvane::datatransfer::upload {

UploaderFactory::UploaderFactory(std::shared_ptr<memorypool::MemoryPool> mem_pool,
                                 std::shared_ptr<connpool::HttpConn> conn, std::shared_ptr<v2::Vesk> vesk,
                                 std::shared_ptr<callback::TransferCallback> callback, log::Logger logger)
    : mem_pool_(std::move(mem_pool)), conn_(std::move(conn)) {
  auto base = [&] { return BaseFileUploader(vesk, logger, callback); };
  small_ = std::make_unique<SmallFileUploader>(base(), std::make_shared<parttransfer::FilePartUploader>(conn_, logger),
                                               mem_pool_);
  seq_ = std::make_unique<FileSequenceUploader>(base(), std::make_shared<parttransfer::FilePartUploader>(conn_, logger),
                                                mem_pool_);
  parallel_ = std::make_unique<FileParallelUploader>(base(), mem_pool_, conn_);
  std::vector<std::shared_ptr<parttransfer::FilePartUploader>> uploaders;
  for (int i = 0; i < kHostingWorkers; ++i) {
    uploaders.push_back(std::make_shared<parttransfer::FilePartUploader>(conn_, logger));
  }
  hosting_ = std::make_unique<HostingModeUploader>(base(), std::move(uploaders));
}

FileUploader& UploaderFactory::GetUploader(const runtime::Context& /*ctx*/, const model::TransferTask& task) {
  if (task.DomainMode == 1) return *hosting_;
  switch (task.Type) {
    case model::TaskType::kNone:
    case model::TaskType::kSmallDownload:
    case model::TaskType::kSequentialUpload:
      return *seq_;
    default:
      return *parallel_;
  }
}

}  // namespace sylvane::datatransfer::upload
