#pragma once

// Byte streams and text maps shared by the drive API client's layers: request
// and response bodies, header and query maps whose values may be absent.
// A stream belongs to one call and is read by one thread at a time; the
// helpers below are thread-safe because they keep no state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::kettu {

// Header and query maps: a key may be present with an absent value, which is
// distinct from an empty text.
using StringMap = std::map<std::string, std::optional<std::string>>;

// A readable byte stream. Not thread-safe: one reader at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to out.size() bytes into out; 0 means the end of the stream.
  // After an error the stream is spent.
  virtual clienterror::Result<std::size_t> Read(std::span<char> out) = 0;
  // The number of bytes left when known up front (a memory stream), else
  // nullopt (the HTTP layer then sends the body chunked).
  virtual std::optional<std::int64_t> RemainingSize() const { return std::nullopt; }
  // Releases what the stream holds; streams that hold nothing ignore it.
  virtual void Close() {}
};

// A stream over bytes held in memory.
class BytesStream final : public Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  clienterror::Result<std::size_t> Read(std::span<char> out) override;
  std::optional<std::int64_t> RemainingSize() const override { return static_cast<std::int64_t>(bytes_.size() - pos_); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Reads a stream to its end. On success the stream is closed; on a read
// failure it is left open and the error is returned.
clienterror::Result<std::string> ReadAll(Stream& stream);

inline std::shared_ptr<Stream> StreamOf(std::string bytes) { return std::make_shared<BytesStream>(std::move(bytes)); }

// application/x-www-form-urlencoded escaping of one component: ASCII letters,
// digits and "-", "_", ".", "~" stay, a blank becomes "+", every other byte
// becomes "%" and two upper-case hex digits.
std::string FormEscape(std::string_view text);

// Pairs sorted by name (byte order), each "name=value" with both parts
// form-escaped, joined by "&"; an absent value counts as empty.
std::string FormEncode(const StringMap& pairs);

}  // namespace sylvane::sdk::kettu
