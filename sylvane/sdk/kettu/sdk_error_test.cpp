// SDK errors and the policy between attempts.

#include <gtest/gtest.h>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/retry.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::sdk::kettu {
namespace {

// EXPECT lets the helper return a value after a parse failure: the test is marked failed and goes
// on with a default Json.
Json SdkErrorJson(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value());
  return j ? *j : Json();
}

// An absent status prints as 0 and absent texts print as nothing, so the layout stays the same
// whichever fields are set.
TEST(SdkErrorText, FiveLinesWithEmptyValuesWhenNothingIsSet) {
  SDKError e;
  EXPECT_EQ(e.Error(), "SDKError:\n   StatusCode: 0\n   Code: \n   Message: \n   Data: \n");
}

TEST(SdkErrorText, IsCachedAndReplacedBySetErrMsg) {
  auto e = std::make_shared<SDKError>();
  e->Code = "C";
  const std::string first = e->Error();
  // The first Error() call has already fixed the text with "C", so changing the field to "D" must
  // not show.
  e->Code = "D";
  EXPECT_EQ(e->Error(), first);
  e->SetErrMsg("exact text");
  EXPECT_EQ(e->Error(), "exact text");
  // ToError shares the node instead of copying it, so the replaced text shows through err, and the
  // lookup below must return the very pointer held by e.
  clienterror::Error err = ToError(e);
  EXPECT_EQ(err.Text(), "exact text");
  EXPECT_TRUE(err.Is(ErrSDK));
  EXPECT_FALSE(err.Is(ErrTransport));
  EXPECT_EQ(AsSDKError(err), e.get());
  EXPECT_EQ(AsSDKError(clienterror::Plain("x")), nullptr);
}

TEST(SdkErrorNew, FromAMap) {
  struct Case {
    const char* map;
    std::optional<std::string> code;
    std::optional<std::int64_t> status;
    std::optional<std::string> data;
  };
  // The rows cover the kinds a value may have. A code of 1.5 and a status of 12.50 or true are
  // dropped, "429" at the top beats "503" inside data, and "x5" sets no status although data is
  // still kept as text. The expected data also pins sorted keys and unescaped "<b>&".
  const std::vector<Case> cases = {
      {R"({"code":404})", "404", std::nullopt, std::nullopt},
      {R"({"code":"NotFound"})", "NotFound", std::nullopt, std::nullopt},
      {R"({"code":1.5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"data":{"statusCode":503,"message":"m"}})", std::nullopt, 503, R"({"message":"m","statusCode":503})"},
      {R"({"data":{"statusCode":"503"},"statusCode":"429"})", std::nullopt, 429, R"({"statusCode":"503"})"},
      {R"({"data":{"statusCode":"x5"},"statusCode":true})", std::nullopt, std::nullopt, R"({"statusCode":"x5"})"},
      {R"({"data":{"a":"<b>&"}})", std::nullopt, std::nullopt, R"({"a":"<b>&"})"},
      {R"({"data":[1,2]})", std::nullopt, std::nullopt, "[1,2]"},
      {R"({"statusCode":12.50})", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each row streams its input map, so a failure names the map that caused it.
  for (const auto& c : cases) {
    auto e = NewSDKError(SdkErrorJson(c.map));
    EXPECT_EQ(e->Code, c.code) << c.map;
    EXPECT_EQ(e->StatusCode, c.status) << c.map;
    EXPECT_EQ(e->Data, c.data) << c.map;
  }
  // With all parts given at once, the nested object becomes compact JSON text and the data keys
  // appear in sorted order inside the full error text.
  auto full = NewSDKError(
      SdkErrorJson(R"({"code":"C","message":"M","description":"D","accessDeniedDetail":{"k":1},"statusCode":404,
                      "data":{"code":"C","requestId":"R","statusCode":404}})"));
  EXPECT_EQ(full->Message, "M");
  EXPECT_EQ(full->Description, "D");
  EXPECT_EQ(full->AccessDeniedDetail, R"({"k":1})");
  EXPECT_EQ(full->Error(),
            "SDKError:\n   StatusCode: 404\n   Code: C\n   Message: M\n   Data: "
            "{\"code\":\"C\",\"requestId\":\"R\",\"statusCode\":404}\n");
}

TEST(RetryPolicy, AllowRetryTable) {
  struct Case {
    std::optional<RetrySettings> retry;
    std::optional<std::int64_t> n;
    bool want;
  };
  // Attempt 0, or no number at all, runs even without a policy. With a maximum of 3, number 3
  // still runs and 4 does not, which makes four attempts in total. A missing retryable flag or a
  // missing maximum refuses a repeat just as false or 0 does.
  const std::vector<Case> cases = {
      {std::nullopt, 0, true},
      {std::nullopt, std::nullopt, true},
      {std::nullopt, 1, false},
      {RetrySettings{true, 0}, 1, false},
      {RetrySettings{true, 3}, 3, true},
      {RetrySettings{true, 3}, 4, false},
      {RetrySettings{false, 3}, 1, false},
      {RetrySettings{std::nullopt, 3}, 1, false},
      {RetrySettings{true, std::nullopt}, 1, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(AllowRetry(cases[i].retry, cases[i].n), cases[i].want) << "case " << i;
  }
}

TEST(RetryPolicy, BackoffUsesTheRandomSourceOverTheGrowingRange) {
  std::vector<std::int64_t> bounds;
  // Returns the largest value allowed and records the bound, so the results below are the longest
  // possible pauses and the calls can be counted.
  auto top = [&](std::int64_t bound) {
    bounds.push_back(bound);
    return bound - 1;
  };
  const BackoffSettings every{"exponential", 5};
  EXPECT_EQ(GetBackoffTime(BackoffSettings{"no", 5}, 3, top), 0);
  EXPECT_EQ(GetBackoffTime(BackoffSettings{std::nullopt, 5}, 3, top), 0);
  EXPECT_EQ(GetBackoffTime(BackoffSettings{"any", 0}, 3, top), 0);
  EXPECT_EQ(GetBackoffTime(std::nullopt, 3, top), 0);
  // The four cases above must return before drawing a random number.
  EXPECT_TRUE(bounds.empty());
  EXPECT_EQ(GetBackoffTime(every, 1, top), 0);   // range [0, 1): at once
  EXPECT_EQ(GetBackoffTime(every, 2, top), 10);  // r in [0, 3)
  EXPECT_EQ(GetBackoffTime(every, 3, top), 30);  // r in [0, 7)
  // Just two bounds are recorded, 2^2 - 1 and 2^3 - 1: retry number 1 has the single value 0 in
  // its range and asks for no random number. The largest draws are 2 and 6, which times the period
  // 5 give 10 and 30.
  EXPECT_EQ(bounds, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(GetBackoffTime(every, 0, top), 0);
  EXPECT_GE(GetBackoffTime(BackoffSettings{"x", INT64_MAX}, 200, top), 0);  // no overflow
  // Uses the default random source, so the check is on the set of possible values: r is 0, 1 or 2,
  // times the period 5.
  for (int i = 0; i < 50; ++i) {
    const auto v = GetBackoffTime(every, 2);
    EXPECT_TRUE(v == 0 || v == 5 || v == 10) << v;
  }
}

// The status decides for an SDKError, with 500 as the lowest that may be repeated; a missing
// status counts as not repeatable. Time-outs and decode errors carry no such status and may be
// repeated.
TEST(RetryPolicy, RetryableByErrorKind) {
  auto sdk = [](std::optional<std::int64_t> status) {
    auto e = std::make_shared<SDKError>();
    e->StatusCode = status;
    return ToError(e);
  };
  EXPECT_FALSE(Retryable({}));
  EXPECT_TRUE(Retryable(sdk(503)));
  EXPECT_TRUE(Retryable(sdk(500)));
  EXPECT_FALSE(Retryable(sdk(404)));
  EXPECT_FALSE(Retryable(sdk(std::nullopt)));
  EXPECT_TRUE(Retryable(MakeTransportError(TransportFailure::kTimeout, "t")));
  EXPECT_TRUE(Retryable(MakeDecodeError("not json")));
}

TEST(RetryPolicy, SleepGoesThroughTheHook) {
  std::vector<std::int64_t> slept;
  SetSleepHook([&](std::int64_t s) { slept.push_back(s); });
  Sleep(7);
  // The hook is shared by the process and refers to the local vector, so it must be removed before
  // the test ends.
  SetSleepHook(nullptr);
  EXPECT_EQ(slept, std::vector<std::int64_t>{7});
}

TEST(RetryPolicy, MergeLaterPresentValuesWin) {
  StringMap a{{"a", "1"}, {"b", "x"}};
  StringMap b{{"a", std::nullopt}, {"c", "3"}};
  StringMap c{{"b", "y"}};
  // The absent "a" in the second map does not erase the "1" from the first. In the next check "b"
  // becomes "y", because the third map holds a present value, and the null pointer changes
  // nothing.
  EXPECT_EQ(Merge({&a, &b}), (StringMap{{"a", "1"}, {"b", "x"}, {"c", "3"}}));
  EXPECT_EQ(Merge({&a, &b, &c, nullptr}), (StringMap{{"a", "1"}, {"b", "y"}, {"c", "3"}}));
  EXPECT_EQ(Merge({}), StringMap{});
}

}  // namespace
}  // namespace sylvane::sdk::kettu
