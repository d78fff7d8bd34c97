#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"

#include <algorithm>
#include <cstring>

namespace sylvane::datatransfer::hash {

namespace {

constexpr std::array<std::uint32_t, 5> kSha1Init = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};

constexpr std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() : h_(kSha1Init) {}

std::optional<Sha1> Sha1::FromState(const model::SHA1CTX& ctx) {
  if (ctx.H.size() != 5 || ctx.PartOffset < 0 || ctx.PartOffset % 64 != 0) return std::nullopt;
  Sha1 s;
  for (std::size_t i = 0; i < 5; ++i) {
    if (ctx.H[i] < 0 || ctx.H[i] > 0xFFFFFFFFLL) return std::nullopt;
    s.h_[i] = static_cast<std::uint32_t>(ctx.H[i]);
  }
  s.count_ = static_cast<std::uint64_t>(ctx.PartOffset);
  return s;
}

void Sha1::Block(const std::uint8_t* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) | (std::uint32_t{p[4 * i + 2]} << 8) |
           std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999U;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1U;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCU;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6U;
    }
    const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void Sha1::Update(std::span<const std::byte> data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  count_ += n;
  if (buf_len_ > 0) {
    const std::size_t take = std::min(n, buf_.size() - buf_len_);
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
    if (buf_len_ < buf_.size()) return;
    Block(buf_.data());
    buf_len_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) Block(p);
  if (n > 0) {
    std::memcpy(buf_.data(), p, n);
    buf_len_ = n;
  }
}

std::optional<model::SHA1CTX> Sha1::State() const {
  if (buf_len_ != 0) return std::nullopt;
  model::SHA1CTX ctx;
  for (std::uint32_t v : h_) ctx.H.push_back(std::int64_t{v});
  ctx.PartOffset = static_cast<std::int64_t>(count_);
  return ctx;
}

std::array<std::uint8_t, 20> Sha1::Sum() const {
  Sha1 s = *this;
  const std::uint64_t bits = count_ * 8;
  std::array<std::uint8_t, 72> pad{};
  pad[0] = 0x80;
  const std::size_t pad_len = (buf_len_ < 56 ? 56 : 120) - buf_len_;
  s.Update(std::as_bytes(std::span(pad.data(), pad_len)));
  std::array<std::uint8_t, 8> len{};
  for (int i = 0; i < 8; ++i) len[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  s.Update(std::as_bytes(std::span(len)));
  std::array<std::uint8_t, 20> out{};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(s.h_[i] >> (24 - 8 * j));
  }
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
