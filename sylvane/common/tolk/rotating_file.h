// A log file rotated by size: when a record would take the file past its
// limit, the file is moved aside as "<stem>-<UTC time>.log" and a new one
// begun; old backups beyond the count or the age limit are removed. Thread-
// safe; buffered records are written out on every way out of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "sylvane/common/log/logger.h"

namespace sylvane::tolk {

struct RotationLimits {
  std::uint64_t max_bytes = 1024 * 1024;
  int max_backups = 1;   // 0 keeps every backup
  int max_age_days = 1;  // 0 keeps backups of any age
};

class RotatingFileSink final : public log::Sink {
 public:
  RotatingFileSink(std::filesystem::path file, RotationLimits limits, log::NowFunc now = {});
  ~RotatingFileSink() override;

  // Records are gathered in memory and written in blocks: when the block is
  // full, on Flush, on a record above Error and before a rotation.
  void Write(std::string_view line, log::Level level) override;
  clienterror::Error Flush() override;
  // Writes the buffer without waiting on a lock held elsewhere (it gives up
  // after a short while: the holder may be the crashing thread itself).
  void FlushFromSignal() noexcept override;

  const std::filesystem::path& Path() const { return file_; }

  // Called, outside the sink's lock, when a record is left buffered in an
  // empty buffer: a periodic flusher can sleep while nothing waits.
  void OnPending(std::function<void()> fn);

 private:
  clienterror::Error FlushLocked();
  void OpenLocked();
  void RotateLocked();
  void PruneLocked();

  const std::filesystem::path file_;
  const RotationLimits limits_;
  const log::NowFunc now_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the file plus bytes pending
  std::string pending_;
  std::function<void()> on_pending_;
  clienterror::Error last_error_;
  log::OpenSinkRegistration open_;  // last: unregistered before the rest goes
};

}  // namespace sylvane::tolk
