#pragma once

// Moves one part of a file between the disk and object storage: an upload
// PUTs the part's bytes to its pre-signed URL once and records the stored
// part's ETag and CRC-64; a download GETs the part's range (up to three
// attempts on a short body or a reset connection) into the file at the
// part's offset and records the CRC-64 of exactly the bytes written. Both
// throttle through the part's limiter, report each piece to the progress
// callback, stop with ErrTransferStopped when the context ends, and turn
// the storage's error answers into the values of errors.h. One part belongs
// to one worker for the call; the HttpConn, the limiters and a task's
// UrlUpdater are shared by all workers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::parttransfer {

// Called on the transferring worker with the bytes of each piece, and once
// more with 0 when the part is complete or stopped. Must be thread-safe.
using ProgressListen = std::function<void(const runtime::Context&, model::TransferPart&, std::int64_t)>;

// Keeps a download task's URL fresh: a refresh runs once the URL is within
// 10 seconds of its expiry, and only the first worker that finds it due
// fetches a new one. Thread-safe.
class UrlUpdater {
 public:
  // Fetches a new download URL, stores it into the task's parts and returns
  // its expiry.
  using UpdateFunc = std::function<clienterror::Result<runtime::SysTime>(model::TransferPart&)>;
  UrlUpdater(runtime::SysTime expire, UpdateFunc fn, std::shared_ptr<runtime::Clock> clock);

  [[nodiscard]] clienterror::Error UpdateUrl(model::TransferPart& part);
  runtime::SysTime ExpireTime() const;

 private:
  bool DueLocked() const;
  UpdateFunc fn_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  runtime::SysTime expire_;
};

// Options of one part transfer. Request tracing is accepted and not yet
// recorded anywhere.
struct PartOptions {
  bool trace = false;
};

class FilePartUploader {
 public:
  // Without a logger the process default is used.
  explicit FilePartUploader(std::shared_ptr<connpool::HttpConn> conn, log::Logger logger = {})
      : conn_(std::move(conn)), logger_(std::move(logger)) {}
  // Sends the part's `Size` bytes from `Offset` of `source` to the part's
  // URL, once.
  [[nodiscard]] clienterror::Error Upload(const runtime::Context& ctx, model::ReaderAt& source,
                                          model::TransferPart& part, const ProgressListen& progress,
                                          const PartOptions& opts = {});

 private:
  std::shared_ptr<connpool::HttpConn> conn_;
  log::Logger logger_;
};

struct DownloadResult {
  std::int64_t bytes = 0;  // copied by the last failed attempt; 0 after success
  clienterror::Error err;
};

class FilePartDownloader {
 public:
  FilePartDownloader(std::shared_ptr<connpool::HttpConn> conn, std::shared_ptr<UrlUpdater> updater,
                     log::Logger logger = {})
      : conn_(std::move(conn)), updater_(std::move(updater)), logger_(std::move(logger)) {}
  // Fetches bytes Offset .. Offset+Size-1 of the part's URL into `target`
  // at the same offsets; succeeds only with exactly Size bytes.
  DownloadResult Download(const runtime::Context& ctx, model::WriterAt& target, model::TransferPart& part,
                          const ProgressListen& progress, const PartOptions& opts = {});

 private:
  std::shared_ptr<connpool::HttpConn> conn_;
  std::shared_ptr<UrlUpdater> updater_;
  log::Logger logger_;
};

// The error of an answer that is not a 2xx success, from its status,
// headers and body; none for a 2xx answer.
clienterror::Error ErrorFromAnswer(const connpool::HttpResponse& resp, const std::string& body);

}  // namespace sylvane::datatransfer::parttransfer
