#pragma once

// SHA-1 whose inner state can be read after any number of whole blocks: the
// parallel uploader sends the five chaining words and the byte count at
// each part's first byte, so the service can join parts hashed apart. A
// state read back can also start a hasher in the middle of a file. The
// block function is OpenSSL's (hardware-accelerated where the CPU has it).
// One owner at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sylvane/common/datatransfer/model/transfer_task.h"

namespace sylvane::datatransfer::hash {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1& o);
  Sha1& operator=(const Sha1& o);
  // Resumes from a state taken at a block boundary; nullopt when the state
  // is not one (five words, offset a multiple of 64).
  static std::optional<Sha1> FromState(const model::SHA1CTX& ctx);

  void Update(std::span<const std::byte> data);
  // The state after the bytes fed so far; only meaningful at a block
  // boundary (bytes fed a multiple of 64), nullopt otherwise.
  std::optional<model::SHA1CTX> State() const;
  std::uint64_t Count() const;
  // The digest of everything fed; the hasher itself is left as it was.
  std::array<std::uint8_t, 20> Sum() const;
  // Sum() as 40 upper-case hexadecimal digits.
  std::string HexUpper() const;

 private:
  struct Ctx;  // the library's context, kept out of this header
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace sylvane::datatransfer::hash
