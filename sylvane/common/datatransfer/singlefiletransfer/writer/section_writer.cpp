#include "sylvane/common/datatransfer/singlefiletransfer/writer/section_writer.h"

namespace sylvane::datatransfer::writer {

model::IoResult SectionWriter::Write(std::span<const std::byte> p) {
  if (limit_ < 0 || static_cast<std::uint64_t>(limit_) < p.size()) {
    return {0, clienterror::New(ErrTooLarge, "write passes the end of the section", "size",
                                static_cast<std::int64_t>(p.size()), "left", limit_)};
  }
  model::IoResult r = target_->WriteAt(p, off_);
  off_ += static_cast<std::int64_t>(r.n);
  limit_ -= static_cast<std::int64_t>(r.n);
  return r;
}

}  // namespace sylvane::datatransfer::writer
