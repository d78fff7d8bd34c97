#include "sylvane/sdk/kettu/lenient.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace sylvane::sdk::kettu {

namespace {

std::unexpected<DecodeFailure> LenientFail(std::string op, std::string msg) {
  return std::unexpected(DecodeFailure{std::move(op), std::move(msg)});
}

bool LenientIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct LenientKindInfo {
  const char* range_op;  // float path: "fuzzy decode int8"
  const char* read_op;   // integer path overflow: "ReadInt8"
  bool is_signed;
  int bits;
};

LenientKindInfo LenientKind(IntKind kind) {
  switch (kind) {
    case IntKind::kInt:
      return {"fuzzy decode int", "ReadInt64", true, 64};
    case IntKind::kUint:
      return {"fuzzy decode uint", "ReadUint64", false, 64};
    case IntKind::kInt8:
      return {"fuzzy decode int8", "ReadInt8", true, 8};
    case IntKind::kUint8:
      return {"fuzzy decode uint8", "ReadUint8", false, 8};
    case IntKind::kInt16:
      return {"fuzzy decode int16", "ReadInt16", true, 16};
    case IntKind::kUint16:
      return {"fuzzy decode uint16", "ReadUint16", false, 16};
    case IntKind::kInt32:
      return {"fuzzy decode int32", "ReadInt32", true, 32};
    case IntKind::kUint32:
      return {"fuzzy decode uint32", "ReadUint32", false, 32};
    case IntKind::kInt64:
      return {"fuzzy decode int64", "ReadInt64", true, 64};
    case IntKind::kUint64:
      return {"fuzzy decode uint64", "ReadUint64", false, 64};
  }
  return {"fuzzy decode int", "ReadInt64", true, 64};
}

// Whether a number text too big or too small for a double is at least 1 in
// magnitude (overflow) rather than below it (underflow).
bool LenientMagnitudeAtLeastOne(std::string_view run) {
  const std::size_t e_pos = run.find_first_of("eE");
  const std::string_view mantissa = run.substr(0, e_pos);
  long long exp = 0;
  if (e_pos != std::string_view::npos) {
    std::size_t j = e_pos + 1;
    bool neg = false;
    if (j < run.size() && (run[j] == '+' || run[j] == '-')) neg = run[j++] == '-';
    for (; j < run.size() && exp < 1000000; ++j) exp = exp * 10 + (run[j] - '0');
    if (neg) exp = -exp;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const std::size_t first = int_part.find_first_not_of('0');
  long long power;
  if (first != std::string_view::npos) {
    power = static_cast<long long>(int_part.size() - first) - 1;
  } else {
    const std::size_t j = frac.find_first_not_of('0');
    if (j == std::string_view::npos) return false;
    power = -static_cast<long long>(j) - 1;
  }
  return power + exp >= 0;
}

// Reads a number the way the second reader does: white space first, then the
// longest run of number characters, which must parse completely.
Decoded<double> LenientReadFloat64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && LenientIsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t start = i;
  while (i < text.size()) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      ++i;
    } else {
      break;
    }
  }
  std::string_view run = text.substr(start, i - start);
  if (run.empty()) return LenientFail("readNumberAsString", "invalid number");
  if (run.front() == '+') run.remove_prefix(1);  // a leading sign of the exponent kind only
  double v = 0;
  auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  if (run.empty() || ec == std::errc::invalid_argument || p != run.data() + run.size()) {
    return LenientFail("readFloat64SlowPath",
                       "strconv.ParseFloat: parsing \"" + std::string(run) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    if (!LenientMagnitudeAtLeastOne(run)) {
      v = 0;  // underflow reads as zero
    } else {
      return LenientFail("readFloat64SlowPath",
                         "strconv.ParseFloat: parsing \"" + std::string(run) + "\": value out of range");
    }
  }
  return negative ? -v : v;
}

Decoded<float> LenientReadFloat32(std::string_view text) {
  auto v = LenientReadFloat64(text);
  if (!v) return std::unexpected(v.error());
  if (std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return LenientFail("readFloat32SlowPath", "strconv.ParseFloat: value out of range");
  }
  return static_cast<float>(*v);
}

// The integer reader: white space, an optional "-" (signed kinds), digits
// up to the first non-digit ("0" stands alone).
Decoded<std::uint64_t> LenientReadDigits(std::string_view text, std::size_t& i, const char* op) {
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    const std::string shown = i < text.size() ? std::string(1, text[i]) : std::string("EOF");
    return LenientFail(op, "unexpected character: " + shown);
  }
  if (text[i] == '0') {
    ++i;
    return std::uint64_t{0};
  }
  std::uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return LenientFail(op, "overflow");
    v = v * 10 + d;
    ++i;
  }
  return v;
}

// Which text the integer decoders read: the JSON value's own text, or a
// failure for lists and objects.
Decoded<std::string_view> LenientIntegerText(const JsonScalar& value) {
  switch (value.kind) {
    case Json::Kind::kString:
      return value.text.empty() ? std::string_view("0") : value.text;
    case Json::Kind::kNumber:
      return value.text;
    case Json::Kind::kNull:
      return std::string_view("0");
    case Json::Kind::kBool:
      return std::string_view(value.b ? "1" : "0");
    default:
      return LenientFail("fuzzyIntegerDecoder", "not number or string");
  }
}

bool LenientLooksFractional(std::string_view s) { return s.find_first_of(".eE") != std::string_view::npos; }

// Doubles hold every integer below 2^53 exactly; from there on a number
// with a fraction or an exponent has its integer part read from its digits,
// since a double rounds it ("9007199254740993.0" is 9007199254740992 as a
// double). The range check stays the double's.
constexpr double kLenientExactDoubles = 9007199254740992.0;

// The integer part of a number text, exactly. nullopt when the text is not
// a plain decimal number or its integer part passes 2^64 - 1.
struct LenientWhole {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<LenientWhole> LenientExactWhole(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && LenientIsSpace(text[i])) ++i;
  LenientWhole out;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::string digits;  // every digit of the mantissa, in order
  std::size_t int_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++], ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  }
  if (digits.empty()) return std::nullopt;
  long long point = static_cast<long long>(int_digits);  // digits before the decimal point
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long exp = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exp = std::min(exp * 10 + (text[i] - '0'), 100000LL);
    point += neg ? -exp : exp;
  }
  if (i != text.size()) return std::nullopt;
  const long long n = static_cast<long long>(digits.size());
  for (long long k = 0; k < point; ++k) {
    const std::uint64_t d = k < n ? static_cast<std::uint64_t>(digits[static_cast<std::size_t>(k)] - '0') : 0;
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    out.magnitude = out.magnitude * 10 + d;
  }
  return out;
}

// The exact whole part when it fits the kind; nullopt otherwise.
std::optional<std::int64_t> LenientExactSigned(std::string_view text, const LenientKindInfo& k) {
  const auto w = LenientExactWhole(text);
  if (!w) return std::nullopt;
  const std::uint64_t max = (std::uint64_t{1} << (k.bits - 1)) - 1;
  if (w->negative) {
    if (w->magnitude > max + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - w->magnitude);
  }
  if (w->magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(w->magnitude);
}

std::optional<std::uint64_t> LenientExactUnsigned(std::string_view text, const LenientKindInfo& k) {
  const auto w = LenientExactWhole(text);
  if (!w || (w->negative && w->magnitude != 0)) return std::nullopt;
  const std::uint64_t max = k.bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << k.bits) - 1;
  if (w->magnitude > max) return std::nullopt;
  return w->magnitude;
}

// Bounds of a kind as doubles; 64-bit upper bounds are exclusive (2^63 and
// 2^64 themselves do not fit), the others inclusive.
bool LenientFloatFits(double v, const LenientKindInfo& k) {
  if (k.is_signed) {
    if (k.bits == 64) return v >= -9223372036854775808.0 && v < 9223372036854775808.0;
    const double max = std::ldexp(1.0, k.bits - 1) - 1;
    return v >= -max - 1 && v <= max;
  }
  if (k.bits == 64) return v >= 0 && v < 18446744073709551616.0;
  const double max = std::ldexp(1.0, k.bits) - 1;
  return v >= 0 && v <= max;
}

// The float decoders differ only in width: a number or a non-empty string
// is read, an empty string and null are 0, a bool is 0 or 1.
template <class F>
Decoded<F> LenientFuzzyFloat(const JsonScalar& value, Decoded<F> (*read)(std::string_view), const char* op) {
  switch (value.kind) {
    case Json::Kind::kNumber:
      return read(value.text);
    case Json::Kind::kString:
      if (value.text.empty()) return F{0};
      return read(value.text);
    case Json::Kind::kBool:
      return value.b ? F{1} : F{0};
    case Json::Kind::kNull:
      return F{0};
    default:
      return LenientFail(op, "not number or string");
  }
}

// A fractional text as an integer of the kind: truncated toward zero when
// it fits, read exactly where a double would round a whole value.
template <class T, class Exact>
Decoded<T> LenientFromFraction(std::string_view text, const LenientKindInfo& k, Exact exact) {
  auto f = LenientReadFloat64(text);
  if (!f) return std::unexpected(f.error());
  if (!LenientFloatFits(*f, k)) return LenientFail(k.range_op, "exceed range");
  if (std::fabs(*f) >= kLenientExactDoubles) {
    if (auto whole = exact(text, k)) return *whole;
  }
  return static_cast<T>(*f);  // in range: truncation toward zero is defined
}

// A whole text after its leading space: an optional minus (where allowed)
// and the digits, at most the 32-bit range for a kind of 32 bits or fewer.
Decoded<LenientWhole> LenientReadWhole(std::string_view s, const LenientKindInfo& k, bool allowMinus) {
  std::size_t i = 0;
  while (i < s.size() && LenientIsSpace(s[i])) ++i;
  LenientWhole whole;
  whole.negative = allowMinus && i < s.size() && s[i] == '-';
  if (whole.negative) ++i;
  auto digits = LenientReadDigits(s, i, k.bits > 32 ? "readUint64" : "readUint32");
  if (!digits) return std::unexpected(digits.error());
  if (k.bits <= 32 && *digits > std::numeric_limits<std::uint32_t>::max()) return LenientFail("readUint32", "overflow");
  whole.magnitude = *digits;
  return whole;
}

}  // namespace

JsonScalar JsonScalar::Of(const Json& v) {
  JsonScalar s;
  s.kind = v.kind();
  if (const std::string* t = v.AsString()) {
    s.text = *t;
  } else if (const std::string* n = v.NumberLiteral()) {
    s.text = *n;
  } else if (const bool* b = v.AsBool()) {
    s.b = *b;
  }
  return s;
}

Decoded<std::string> FuzzyString(const Json& value) { return FuzzyString(JsonScalar::Of(value)); }
Decoded<bool> FuzzyBool(const Json& value) { return FuzzyBool(JsonScalar::Of(value)); }
Decoded<float> FuzzyFloat32(const Json& value) { return FuzzyFloat32(JsonScalar::Of(value)); }
Decoded<double> FuzzyFloat64(const Json& value) { return FuzzyFloat64(JsonScalar::Of(value)); }
Decoded<std::int64_t> FuzzySigned(const Json& value, IntKind kind) { return FuzzySigned(JsonScalar::Of(value), kind); }
Decoded<std::uint64_t> FuzzyUnsigned(const Json& value, IntKind kind) {
  return FuzzyUnsigned(JsonScalar::Of(value), kind);
}

Decoded<std::string> FuzzyString(const JsonScalar& value) {
  switch (value.kind) {
    case Json::Kind::kString:
    case Json::Kind::kNumber:
      return std::string(value.text);
    case Json::Kind::kNull:
      return std::string();
    case Json::Kind::kBool:
      return std::string(value.b ? "true" : "false");
    default:
      return LenientFail("fuzzyStringDecoder", "not number or string or bool");
  }
}

Decoded<bool> FuzzyBool(const JsonScalar& value) {
  switch (value.kind) {
    case Json::Kind::kBool:
      return value.b;
    case Json::Kind::kNumber: {
      const std::string_view lit = value.text;
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (ec != std::errc() || p != lit.data() + lit.size()) {
        return LenientFail("fuzzyBoolDecoder", "get value from json.number failed");
      }
      return n != 0;
    }
    case Json::Kind::kString: {
      std::string lower(value.text);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "true") return true;
      if (lower == "false" || lower.empty()) return false;
      return LenientFail("fuzzyBoolDecoder", "unsupported bool value: " + lower);
    }
    case Json::Kind::kNull:
      return false;
    default:
      return LenientFail("fuzzyBoolDecoder", "not number or string or nil");
  }
}

Decoded<float> FuzzyFloat32(const JsonScalar& value) {
  return LenientFuzzyFloat<float>(value, &LenientReadFloat32, "nullableFuzzyFloat32Decoder");
}

Decoded<double> FuzzyFloat64(const JsonScalar& value) {
  return LenientFuzzyFloat<double>(value, &LenientReadFloat64, "nullableFuzzyFloat64Decoder");
}

Decoded<std::int64_t> FuzzySigned(const JsonScalar& value, IntKind kind) {
  const LenientKindInfo k = LenientKind(kind);
  auto text = LenientIntegerText(value);
  if (!text) return std::unexpected(text.error());
  if (LenientLooksFractional(*text)) return LenientFromFraction<std::int64_t>(*text, k, &LenientExactSigned);
  auto whole = LenientReadWhole(*text, k, true);
  if (!whole) return std::unexpected(whole.error());
  const std::uint64_t max = (std::uint64_t{1} << (k.bits - 1)) - 1;
  if (whole->negative) {
    if (whole->magnitude > max + 1) return LenientFail(k.read_op, "overflow: -" + std::to_string(whole->magnitude));
    // -(max + 1) is the kind's minimum; negate in unsigned space.
    return static_cast<std::int64_t>(0 - whole->magnitude);
  }
  if (whole->magnitude > max) return LenientFail(k.read_op, "overflow: " + std::to_string(whole->magnitude));
  return static_cast<std::int64_t>(whole->magnitude);
}

Decoded<std::uint64_t> FuzzyUnsigned(const JsonScalar& value, IntKind kind) {
  const LenientKindInfo k = LenientKind(kind);
  auto text = LenientIntegerText(value);
  if (!text) return std::unexpected(text.error());
  if (LenientLooksFractional(*text)) return LenientFromFraction<std::uint64_t>(*text, k, &LenientExactUnsigned);
  auto whole = LenientReadWhole(*text, k, false);
  if (!whole) return std::unexpected(whole.error());
  const std::uint64_t max = k.bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << k.bits) - 1;
  if (whole->magnitude > max) return LenientFail(k.read_op, "overflow: " + std::to_string(whole->magnitude));
  return whole->magnitude;
}

}  // namespace sylvane::sdk::kettu
