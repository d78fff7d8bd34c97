#include "sylvane/sdk/kettu-utils/utils.h"

#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace sylvane::sdk::kettu_utils {
namespace {

std::int64_t UtilsNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::int64_t kUtilsProcessStartMillis = UtilsNowMillis();
std::atomic<std::uint64_t> g_utils_nonce_counter{0};

}  // namespace

std::string GetNonce() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  const std::uint64_t random63 = engine() >> 1;
  const auto tid = static_cast<std::int64_t>(syscall(SYS_gettid));
  const std::string text = fmt::format("{}-{}-{}-{}-{}", kUtilsProcessStartMillis, tid, UtilsNowMillis(),
                                       g_utils_nonce_counter.fetch_add(1) + 1, random63);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string GetDateUTCString(const runtime::Clock& clock) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now()));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string GetDateUTCString() { return GetDateUTCString(*runtime::SystemClock()); }

}  // namespace sylvane::sdk::kettu_utils
