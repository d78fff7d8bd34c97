#include "sylvane/app/grpcserver/trace_context.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace sylvane::app::grpcserver {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

template <std::size_t N>
bool DecodeHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::optional<trace::SpanContext> ParseTraceParent(std::string_view h) {
  // version "-" trace id "-" span id "-" flags
  if (h.size() != 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  if (h.substr(0, 2) != "00") return std::nullopt;
  if (HexDigit(h[53]) < 0 || HexDigit(h[54]) < 0) return std::nullopt;
  trace::SpanContext ctx;
  if (!DecodeHex(h.substr(3, 32), ctx.trace_id) || !DecodeHex(h.substr(36, 16), ctx.span_id)) return std::nullopt;
  return ctx;
}

}  // namespace sylvane::app::grpcserver
