#pragma once

// Counters of one direction's task manager, as reported to its callers.
// A plain value: copy it freely.

#include <cstdint>

namespace sylvane::datatransfer::statistics {

struct Statistics {
  std::int64_t TaskCount = 0;
  std::int64_t FailedTaskCount = 0;
  std::int64_t CompletedFileSize = 0;
  std::int64_t TransferredSize = 0;
  std::int64_t TotalSize = 0;

  // Percent done: TransferredSize * 100 / TotalSize, or 100 with nothing
  // to transfer.
  std::int64_t GetProgress() const { return TotalSize > 0 ? TransferredSize * 100 / TotalSize : 100; }
};

}  // namespace sylvane::datatransfer::statistics
