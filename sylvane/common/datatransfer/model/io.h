#pragma once

// Byte streams of the transfer: a sequential reader and positional readers
// and writers over a file (or memory in tests). A read returns the count it
// moved and, at the end of the stream, ErrEOF (possibly with a count above
// 0); a stream that ends before its announced length fails with
// ErrUnexpectedEOF. Implementations say whether they are thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::datatransfer::model {

SYLVANE_ERROR_CODE(ErrEOF);
SYLVANE_ERROR_CODE(ErrUnexpectedEOF);

struct IoResult {
  std::size_t n = 0;
  clienterror::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<std::byte> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills buf from off; fewer bytes than asked come with ErrEOF.
  virtual IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  // Writes all of buf at off unless it fails; n is what reached the target.
  virtual IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) = 0;
};

}  // namespace sylvane::datatransfer::model
