#pragma once

// One instance of each uploader for one signed-in user, all over the same
// facade, callback, logger, connection pool and memory pool, and the rule
// that picks the uploader for a task. Read-only after construction: any
// thread may call GetUploader and use what it returns.

#include <memory>

#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/hosting_uploader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/parallel_uploader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/sequence_uploader.h"

namespace sylvane::datatransfer::upload {

class UploaderFactory {
 public:
  UploaderFactory(std::shared_ptr<memorypool::MemoryPool> mem_pool, std::shared_ptr<connpool::HttpConn> conn,
                  std::shared_ptr<v2::Vesk> vesk, std::shared_ptr<callback::TransferCallback> callback,
                  log::Logger logger);

  // Hosting-mode domains get the hosting uploader; task types 0, 1 and 3
  // the sequential one; every other type the parallel one.
  FileUploader& GetUploader(const runtime::Context& ctx, const model::TransferTask& task);

  SmallFileUploader& Small() { return *small_; }
  FileSequenceUploader& Sequence() { return *seq_; }
  FileParallelUploader& Parallel() { return *parallel_; }
  HostingModeUploader& Hosting() { return *hosting_; }

 private:
  std::shared_ptr<memorypool::MemoryPool> mem_pool_;
  std::shared_ptr<connpool::HttpConn> conn_;
  std::unique_ptr<SmallFileUploader> small_;
  std::unique_ptr<FileSequenceUploader> seq_;
  std::unique_ptr<FileParallelUploader> parallel_;
  std::unique_ptr<HostingModeUploader> hosting_;
};

}  // namespace sylvane::datatransfer::upload
