// Fuzz loop over what callers put into log records (messages, keys, texts,
// error texts, extreme numbers): every record stays one line of valid JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "sylvane/common/log/logger.h"
#include "tests/support/fuzz_input.h"
#include "sylvane/common/testing/log_capture.h"

namespace sylvane::log {
namespace {

SYLVANE_ERROR_CODE(ErrLogFuzz);

TEST(LogFuzzTest, EveryRecordIsOneLineOfJson) {
  // "Level" and "Message" are also keys of the record itself, so as field keys they take the
  // "ctx." path: the input "Level" is written under "ctx.Level".
  const std::vector<std::string> seeds = {"plain",
                                          "quote\" back\\slash",
                                          "ctl\x01\x1f\x7f",
                                          "bad\xff\xc3utf8",
                                          "line\nbreak\r",
                                          "Level",
                                          "Message",
                                          "\xe2\x80\xa8\xf0\x9f\x98\x80",
                                          ""};
  testutil::ScopedLogCapture cap;
  std::size_t records = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
    // The input serves as message, key, value and error text at once. Infof adds no side records
    // for odd arguments, as Infov can, so one call accounts for one record.
    Infof(in, String(in, in), ByteString("bytes", in), Strings("list", {in, in}), Float64("nan", std::nan("")),
          Float64("inf", std::numeric_limits<double>::infinity()),
          Int64("min", std::numeric_limits<std::int64_t>::min()), Duration("d", std::chrono::nanoseconds::min()),
          Time("t", TimePoint::max()), Error(clienterror::New(ErrLogFuzz, in, in, in)));
    ++records;
  });
  std::size_t parsed = 0;
  for (std::string line : cap.sink().Lines()) {
    // EmitRecord ends a record with one newline; with that removed, any newline still found came
    // through unescaped.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    // accept reports bad syntax as false instead of throwing; a bare nan or inf would fail here.
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    ++parsed;
  }
  // The loop checks only lines that arrived, so a dropped record shows up just in this count.
  EXPECT_EQ(parsed, records);
}

}  // namespace
}  // namespace sylvane::log
