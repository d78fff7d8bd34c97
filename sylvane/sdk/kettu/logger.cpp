#include "sylvane/sdk/kettu/logger.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fmt/format.h>

namespace sylvane::sdk::kettu {
namespace {

constexpr const char* kLoggerPlaceholders[] = {
    "{time}",   "{start_time}",  "{ts}",       "{channel}",     "{pid}",      "{host}",
    "{method}", "{uri}",         "{version}",  "{target}",      "{hostname}", "{code}",
    "{error}",  "{req_headers}", "{res_body}", "{res_headers}", "{cost}"};

// Nothing sets the channel.
const std::string kLoggerChannel;

std::string LoggerLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Fraction digits of v (scaled by 10^prec) without trailing zeros: ".5", "".
std::string LoggerFraction(std::uint64_t frac, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

LogParams NewLogParams() {
  LogParams p;
  for (const char* k : kLoggerPlaceholders) p.emplace(k, "");
  return p;
}

Logger::Logger(std::string prefix, std::string format_template, Writer writer, std::shared_ptr<runtime::Clock> clock)
    : prefix_(std::move(prefix)),
      template_(std::move(format_template)),
      writer_(std::move(writer)),
      clock_(clock ? std::move(clock) : runtime::SystemClock()) {}

void Logger::SetOpen(bool open) {
  std::lock_guard lock(mu_);
  open_ = open;
}

std::string Logger::LastLogMsg() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Logger::PrintLog(LogParams& params, const clienterror::Error& err) {
  if (err) params["{error}"] = err.Text();
  const auto now = clock_->Now();
  params["{time}"] = LocalTimeText(now);
  params["{ts}"] = UtcIsoText(now);
  params["{channel}"] = kLoggerChannel;
  std::string line = template_;
  for (const auto& [key, value] : params) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const auto hit = line.find(key, pos);
      if (hit == std::string::npos) break;
      out.append(line, pos, hit - pos);
      out += value;
      pos = hit + key.size();
    }
    out.append(line, pos, std::string::npos);
    line = std::move(out);
  }
  std::lock_guard lock(mu_);
  last_ = line;
  if (open_ && writer_) writer_(prefix_ + line);
}

bool IsCredentialHeader(std::string_view name) {
  const std::string lower = LoggerLower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" || lower == "set-cookie" ||
         lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

std::string MaskedHeaderValue(std::string_view name, std::string_view value) {
  return IsCredentialHeader(name) ? std::string(kHeaderMask) : std::string(value);
}

std::string LocalTimeText(runtime::SysTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string UtcIsoText(runtime::SysTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  std::uint64_t u = 0;
  if (ns < 0) {
    sign = "-";
    u = static_cast<std::uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(ns);
  }
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + LoggerFraction(u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + LoggerFraction(u % 1000000, 6) + "ms";
  const std::uint64_t secs = u / 1000000000;
  const std::string frac = LoggerFraction(u % 1000000000, 9);
  const std::uint64_t h = secs / 3600;
  const std::uint64_t m = (secs / 60) % 60;
  const std::uint64_t s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + frac + "s";
  return out;
}

}  // namespace sylvane::sdk::kettu
