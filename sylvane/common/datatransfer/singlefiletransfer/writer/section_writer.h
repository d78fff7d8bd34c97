#pragma once

// A bounded writer at an offset of a positional target: each write lands
// where the previous one ended, and a write that does not fit in what is
// left is refused whole ("TooLarge"), so a part never spills into the next.
// Belongs to one worker.

#include <cstdint>
#include <span>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"

namespace sylvane::datatransfer::writer {

inline const clienterror::Code ErrTooLarge{"TooLarge"};

class SectionWriter {
 public:
  SectionWriter(model::WriterAt& target, std::int64_t off, std::int64_t limit)
      : off_(off), limit_(limit), target_(&target) {}

  model::IoResult Write(std::span<const std::byte> p);

  std::int64_t Offset() const { return off_; }
  std::int64_t Remaining() const { return limit_; }

 private:
  std::int64_t off_;
  std::int64_t limit_;
  model::WriterAt* target_;
};

}  // namespace sylvane::datatransfer::writer
