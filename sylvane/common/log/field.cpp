/*
 * Builds log fields and writes them as JSON. Each builder stores its value in the member that
 * belongs to the field's kind, and AppendValue later picks the member by that kind, so the two
 * sides must agree. Lists, JSON values and stacks become text while the field is built, whereas
 * numbers, times and errors are formatted only when encoded. The one state kept between calls is
 * the date cache in AppendTime, which each thread has to itself.
 */
#include "sylvane/common/log/field.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "sylvane/common/clienterror/stack.h"
#include "sylvane/common/log/encode.h"

namespace sylvane::log {

Field Skip() { return {}; }

Field String(std::string key, std::string value) {
  Field f(std::move(key), Field::Kind::kString);
  f.text = std::move(value);
  return f;
}

// The text is a complete JSON array, since AppendValue copies this kind without quoting or
// escaping. An empty list gives [].
Field Strings(std::string key, const std::vector<std::string>& values) {
  Field f(std::move(key), Field::Kind::kRawJson);
  f.text.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) f.text += ',';
    clienterror::AppendJsonString(f.text, values[i], false);
  }
  f.text += ']';
  return f;
}

// The bytes are copied, so the view need not outlive the field.
Field ByteString(std::string key, std::string_view bytes) { return String(std::move(key), std::string(bytes)); }

Field Bool(std::string key, bool value) {
  Field f(std::move(key), Field::Kind::kBool);
  f.b = value;
  return f;
}

// A null pointer gives a null value under the same key, so the key still appears. The pointer is
// read here and not kept.
Field Boolp(std::string key, const bool* value) {
  return value ? Bool(std::move(key), *value) : Field(std::move(key), Field::Kind::kNull);
}

Field Int64(std::string key, std::int64_t value) {
  Field f(std::move(key), Field::Kind::kInt64);
  f.i = value;
  return f;
}
// Narrower integers are widened to 64 bits, so one kind for signed and one for unsigned values
// covers them all.
Field Int32(std::string key, std::int32_t value) { return Int64(std::move(key), value); }
Field Int64p(std::string key, const std::int64_t* value) {
  return value ? Int64(std::move(key), *value) : Field(std::move(key), Field::Kind::kNull);
}

Field Uint64(std::string key, std::uint64_t value) {
  Field f(std::move(key), Field::Kind::kUint64);
  f.u = value;
  return f;
}
Field Uint8(std::string key, std::uint8_t value) { return Uint64(std::move(key), value); }
Field Uint16(std::string key, std::uint16_t value) { return Uint64(std::move(key), value); }
Field Uint32(std::string key, std::uint32_t value) { return Uint64(std::move(key), value); }
Field Uint32p(std::string key, const std::uint32_t* value) {
  return value ? Uint64(std::move(key), *value) : Field(std::move(key), Field::Kind::kNull);
}
Field Uint64p(std::string key, const std::uint64_t* value) {
  return value ? Uint64(std::move(key), *value) : Field(std::move(key), Field::Kind::kNull);
}

Field Float64(std::string key, double value) {
  Field f(std::move(key), Field::Kind::kFloat64);
  f.f = value;
  return f;
}

// Kept as a nanosecond count and encoded as a plain integer: 1.5 ms is written as 1500000.
Field Duration(std::string key, std::chrono::nanoseconds value) {
  Field f(std::move(key), Field::Kind::kDuration);
  f.i = value.count();
  return f;
}

Field Time(std::string key, TimePoint value) {
  Field f(std::move(key), Field::Kind::kTime);
  // The raw tick count is stored and AppendValue reads it back as nanoseconds, so TimePoint has to
  // tick in nanoseconds.
  f.i = value.time_since_epoch().count();
  return f;
}

Field Reflect(std::string key, const nlohmann::json& value) {
  Field f(std::move(key), Field::Kind::kRawJson);
  // The indent of -1 keeps the JSON on one line. With the replace handler, invalid UTF-8 becomes
  // the replacement character; the default handler would throw from a logging call.
  f.text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return f;
}

Field Any(std::string key, const clienterror::Value& value) {
  struct Visitor {
    // Each overload moves the key out through this reference, which works because std::visit calls
    // exactly one of them.
    std::string& key;
    Field operator()(std::monostate) const { return Field(std::move(key), Field::Kind::kNull); }
    Field operator()(bool b) const { return Bool(std::move(key), b); }
    Field operator()(std::int64_t n) const { return Int64(std::move(key), n); }
    Field operator()(std::uint64_t n) const { return Uint64(std::move(key), n); }
    Field operator()(double d) const { return Float64(std::move(key), d); }
    Field operator()(const std::string& s) const { return String(std::move(key), s); }
    Field operator()(const clienterror::Error& e) const {
      // An empty error is turned into a null here because NamedError would return a Skip field and
      // lose the key.
      if (!e) return Field(std::move(key), Field::Kind::kNull);
      return NamedError(std::move(key), e);
    }
    Field operator()(const std::vector<std::string>& list) const { return Strings(std::move(key), list); }
    Field operator()(std::chrono::nanoseconds d) const { return Duration(std::move(key), d); }
    Field operator()(const std::shared_ptr<const clienterror::DetailObject>& o) const {
      if (!o) return Field(std::move(key), Field::Kind::kNull);
      // The object is rendered now, so the field holds its text and not the object.
      return String(std::move(key), o->Text());
    }
  };
  return std::visit(Visitor{key}, value.Get());
}

Field NamedError(std::string key, clienterror::Error err) {
  if (!err) return Skip();
  Field f(std::move(key), Field::Kind::kError);
  f.err = std::move(err);
  return f;
}

Field Error(clienterror::Error err) { return NamedError("error", std::move(err)); }

namespace {

// A frame takes two lines, the function and then a tab with file:line, and a missing name becomes
// a question mark. The separator goes before each frame but the first, so the text has no trailing
// newline.
Field StackText(std::string key, const std::vector<void*>& pcs) {
  std::string text;
  for (const auto& fr : clienterror::ResolveFrames(pcs)) {
    if (!text.empty()) text += '\n';
    text += fr.function.empty() ? "?" : fr.function;
    text += "\n\t";
    text += fr.file.empty() ? "?" : fr.file;
    text += ':';
    text += std::to_string(fr.line);
  }
  return String(std::move(key), std::move(text));
}

constexpr std::size_t kMaxLogStack = 512;

}  // namespace

// Must stay a real frame: if it were inlined, the extra 1 in the skip count would drop the
// caller's frame instead. A skip of 2 is passed on as 3, and a negative skip counts as 0.
[[gnu::noinline]] Field StackSkip(std::string key, int skip) {
  // Skip this function's own frame as well.
  auto pcs = clienterror::CaptureReturnAddresses(1 + std::max(skip, 0), kMaxLogStack);
  return StackText(std::move(key), pcs);
}

// Captures by itself, because going through StackSkip with 0 would leave this function's own frame
// at the start of the stack.
[[gnu::noinline]] Field Stack(std::string key) {
  auto pcs = clienterror::CaptureReturnAddresses(1, kMaxLogStack);
  return StackText(std::move(key), pcs);
}

Field Arg::ToField(std::string key) const {
  // Times have no case in Any, so they are held as a prepared field that only needs its key. It is
  // copied, which leaves the argument reusable under another key.
  if (is_time_) {
    Field f = field_;
    f.key = std::move(key);
    return f;
  }
  return Any(std::move(key), value_);
}

// ---- encoding --------------------------------------------------------------------

namespace internal {

namespace {

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars can't
  // run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes two digits with a leading zero, 7 as 07. The value must be from 0 to 99, or the
// characters are not digits.
void Append2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

struct SecondCache {
  // No nanosecond count divided down to seconds can reach INT64_MIN, so the first call on a thread
  // finds no match and fills the cache.
  std::int64_t sec = INT64_MIN;
  char date[19];  // 2006-01-02T15:04:05
  char zone[6];   // Z or +hh:mm
  std::size_t zone_len = 0;
};

}  // namespace

void AppendKey(std::string& out, std::string_view key) { clienterror::AppendJsonString(out, key, false); }

void AppendTime(std::string& out, TimePoint t, TimeFormat tf) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a correction: -1 ns gives second 0 and
  // fraction -1, which becomes second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  // Local-time conversion takes a lock in libc; do it once per second per thread.
  thread_local SecondCache cache;
  // The test is for equality, so a time that goes backwards also refreshes the cache. The zone is
  // renewed with the date, so a daylight-saving change shows from its first second.
  if (cache.sec != sec) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int year = tm.tm_year + 1900;
    char* d = cache.date;
    d[0] = static_cast<char>('0' + (year / 1000) % 10);
    d[1] = static_cast<char>('0' + (year / 100) % 10);
    Append2(d + 2, year % 100);
    d[4] = '-';
    Append2(d + 5, tm.tm_mon + 1);
    d[7] = '-';
    Append2(d + 8, tm.tm_mday);
    d[10] = 'T';
    Append2(d + 11, tm.tm_hour);
    d[13] = ':';
    Append2(d + 14, tm.tm_min);
    d[16] = ':';
    Append2(d + 17, tm.tm_sec);
    // The offset is taken in whole minutes: 19800 seconds is 330, written +05:30.
    long off = tm.tm_gmtoff / 60;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zone_len = 1;
    } else {
      cache.zone[0] = off < 0 ? '-' : '+';
      // The sign is already written, and Append2 can't take negative values: -210 becomes 210 and
      // gives -03:30.
      if (off < 0) off = -off;
      Append2(cache.zone + 1, static_cast<int>(off / 60));
      cache.zone[3] = ':';
      Append2(cache.zone + 4, static_cast<int>(off % 60));
      cache.zone_len = 6;
    }
    cache.sec = sec;
  }
  out += '"';
  out.append(cache.date, sizeof cache.date);
  // The fraction is left out altogether in other formats and on a whole second.
  if (tf == TimeFormat::kRfc3339Nano && frac != 0) {
    char digits[10];
    digits[0] = '.';
    std::int64_t v = frac;
    // All nine digits are written from the right, keeping leading zeros, then trailing zeros are
    // cut: 120000000 ends as .12. The cut stops at a digit because the fraction isn't zero.
    for (int i = 9; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  out.append(cache.zone, cache.zone_len);
  out += '"';
}

void AppendValue(std::string& out, const Field& f, TimeFormat tf) {
  switch (f.kind) {
    // Even a skipped field writes a value if it gets here, so a key already written is not left
    // without one.
    case Field::Kind::kSkip:
    case Field::Kind::kNull:
      out += "null";
      break;
    case Field::Kind::kString:
      clienterror::AppendJsonString(out, f.text, false);
      break;
    case Field::Kind::kBool:
      out += f.b ? "true" : "false";
      break;
    case Field::Kind::kInt64:
    case Field::Kind::kDuration:
      AppendInt(out, f.i);
      break;
    case Field::Kind::kUint64:
      AppendInt(out, f.u);
      break;
    case Field::Kind::kFloat64:
      // JSON has no number for NaN or the infinities, so they are written as quoted strings.
      if (std::isnan(f.f)) {
        out += "\"NaN\"";
      } else if (std::isinf(f.f)) {
        out += f.f > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else {
        // fmt's default form is the shortest text that reads back as the same double, so 0.1 stays
        // 0.1.
        fmt::format_to(std::back_inserter(out), "{}", f.f);
      }
      break;
    case Field::Kind::kTime:
      AppendTime(out, TimePoint(std::chrono::nanoseconds(f.i)), tf);
      break;
    case Field::Kind::kRawJson:
      // Copied as it stands, so whatever builds this kind must supply valid JSON.
      out += f.text;
      break;
    case Field::Kind::kError:
      clienterror::AppendJsonString(out, f.err.Text(), false);
      break;
  }
}

}  // namespace internal

}  // namespace sylvane::log
