// The low-level SHA-1 interface is the one that shows the chaining words;
// this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"

#include <openssl/sha.h>

namespace sylvane::datatransfer::hash {

struct Sha1::Ctx {
  SHA_CTX c;
};

// The context is set up here and a copy clones it. With copy operations declared there are no
// implicit moves, so ctx_ is never left null.
Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) { SHA1_Init(&ctx_->c); }
Sha1::~Sha1() = default;
Sha1::Sha1(const Sha1& o) : ctx_(std::make_unique<Ctx>(*o.ctx_)) {}
Sha1& Sha1::operator=(const Sha1& o) {
  if (this != &o) *ctx_ = *o.ctx_;
  return *this;
}

// Besides the word count and the offset, each word must fit in 32 bits, since the casts below
// would cut off anything larger.
std::optional<Sha1> Sha1::FromState(const model::SHA1CTX& state) {
  if (state.H.size() != 5 || state.PartOffset < 0 || state.PartOffset % 64 != 0) return std::nullopt;
  for (std::int64_t w : state.H) {
    if (w < 0 || w > 0xFFFFFFFFLL) return std::nullopt;
  }
  Sha1 s;
  SHA_CTX& c = s.ctx_->c;
  c.h0 = static_cast<SHA_LONG>(state.H[0]);
  c.h1 = static_cast<SHA_LONG>(state.H[1]);
  c.h2 = static_cast<SHA_LONG>(state.H[2]);
  c.h3 = static_cast<SHA_LONG>(state.H[3]);
  c.h4 = static_cast<SHA_LONG>(state.H[4]);
  // OpenSSL counts bits in two 32-bit halves: offset 64 gives Nl 512 and Nh 0, while 512 MiB is
  // 2^32 bits and gives Nl 0 and Nh 1.
  const std::uint64_t bits = static_cast<std::uint64_t>(state.PartOffset) * 8;
  c.Nl = static_cast<SHA_LONG>(bits & 0xFFFFFFFFU);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  c.num = 0;
  return s;
}

void Sha1::Update(std::span<const std::byte> data) { SHA1_Update(&ctx_->c, data.data(), data.size()); }

// Bytes still waiting for a full block are included, as the library counts them when they are fed.
std::uint64_t Sha1::Count() const { return ((std::uint64_t{ctx_->c.Nh} << 32) | std::uint64_t{ctx_->c.Nl}) / 8; }

std::optional<model::SHA1CTX> Sha1::State() const {
  const SHA_CTX& c = ctx_->c;
  // With a partial block buffered, the chaining words do not cover all bytes fed.
  if (c.num != 0) return std::nullopt;
  model::SHA1CTX out;
  out.H = {std::int64_t{c.h0}, std::int64_t{c.h1}, std::int64_t{c.h2}, std::int64_t{c.h3}, std::int64_t{c.h4}};
  out.PartOffset = static_cast<std::int64_t>(Count());
  return out;
}

std::array<std::uint8_t, 20> Sha1::Sum() const {
  // SHA1_Final pads and changes the context it is given, so it works on a copy and Update can go
  // on afterwards.
  SHA_CTX copy = ctx_->c;
  std::array<std::uint8_t, 20> out{};
  SHA1_Final(out.data(), &copy);
  return out;
}

std::string Sha1::HexUpper() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : Sum()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace sylvane::datatransfer::hash
