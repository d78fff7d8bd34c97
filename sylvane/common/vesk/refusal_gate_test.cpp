#include "sylvane/common/vesk/refusal_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::vesk {
namespace {

using namespace std::chrono_literals;
namespace ve = veskerror;

TEST(RetryAfterText, SecondsAndDates) {
  // 2024-01-02T03:04:05Z, a Tuesday.
  const runtime::SysTime now{std::chrono::seconds(1704164645)};
  struct Case {
    std::string text;
    std::optional<runtime::Duration> want;
  };
  const Case cases[] = {
      {"3", 3s},
      {" 20 ", 20s},
      {"0", 0s},
      {"Tue, 02 Jan 2024 03:04:35 GMT", 30s},
      {"Tue, 02 Jan 2024 03:00:00 GMT", 0s},  // a date gone by: at once
      {"99999999999999999999999", 24h},       // held at a day
      {"864000", 24h},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 02 Jan 2024 03:04:35", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ve::ParseRetryAfter(c.text, now), c.want) << "'" << c.text << "'";
}

clienterror::Error Refused(int status, std::optional<std::string> retryAfter) {
  auto e = std::make_shared<sdk::kettu::SDKError>();
  e->Code = status == 429 ? "TooManyRequests" : "ServiceUnavailable";
  e->Message = "try later";
  e->StatusCode = status;
  e->Data = R"({"statusCode":)" + std::to_string(status) + "}";
  e->RetryAfter = std::move(retryAfter);
  return sdk::kettu::ToError(e);
}

TEST(RetryAfterText, RefusalsCarryTheirWaitAndStayWhatTheyAre) {
  const auto ctx = runtime::Context::Background(std::make_shared<runtime::FakeClock>());
  const log::Logger quiet;
  struct Case {
    int status;
    std::optional<std::string> header;
    const clienterror::Error* is;
    ve::Refusal kind;
    std::optional<runtime::Duration> wait;
  };
  const Case cases[] = {
      {503, "3", &ve::ErrServiceUnavailable, ve::Refusal::kBusy, 3s},
      {429, "20", &ve::ErrTooManyRequests, ve::Refusal::kFlowControl, 20s},
      {503, std::nullopt, &ve::ErrServiceUnavailable, ve::Refusal::kBusy, std::nullopt},
      {503, "never", &ve::ErrServiceUnavailable, ve::Refusal::kBusy, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto err = ve::ParseError(ctx, quiet, Refused(c.status, c.header));
    EXPECT_TRUE(err.Is(*c.is)) << err.Verbose();
    EXPECT_EQ(err.Text(), c.is->Text());
    EXPECT_TRUE(ve::NeedRetry(err));
    EXPECT_EQ(ve::RefusalOf(err), c.kind);
    EXPECT_EQ(ve::RetryAfterOf(err), c.wait) << c.status;
  }
  // A refusal that is not worth another call keeps no wait.
  auto forbidden = std::make_shared<sdk::kettu::SDKError>();
  forbidden->Code = "Forbidden";
  forbidden->RetryAfter = "5";
  const auto err = ve::ParseError(ctx, quiet, sdk::kettu::ToError(forbidden));
  EXPECT_EQ(err, ve::ErrForbidden);
  EXPECT_EQ(ve::RetryAfterOf(err), std::nullopt);
  EXPECT_EQ(ve::RefusalOf(ve::ErrNetworkFailed), ve::Refusal::kNone);
}

class RefusalGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  RefusalGate gate_{clock_};
  clienterror::Error why_ = ve::WithRetryAfter(ve::ErrServiceUnavailable, 3s);
};

TEST_F(RefusalGateTest, OpenGateLetsTheCallGoAtOnce) {
  EXPECT_EQ(gate_.Await(runtime::Context::Background(clock_)), std::nullopt);
  gate_.Hold(0s, why_);
  EXPECT_EQ(gate_.Remaining(), 0s);
  EXPECT_EQ(gate_.Await(runtime::Context::Background(clock_)), std::nullopt);
}

TEST_F(RefusalGateTest, CallWaitsUntilTheTimeAskedForAndALaterHoldExtendsIt) {
  gate_.Hold(3s, why_);
  gate_.Hold(1s, why_);  // shorter: the 3 s stay
  EXPECT_EQ(gate_.Remaining(), 3s);
  std::atomic<bool> through{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto r = gate_.Await(runtime::Context::Background(clock_));
    through = true;
    return r;
  });
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(2s);
  gate_.Hold(2s, why_);  // now due at 4 s from the start
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->WaitForPending(1));  // waiting again, not through
  EXPECT_FALSE(through.load());
  EXPECT_EQ(gate_.Remaining(), 1s);
  clock_->Advance(1s);
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_EQ(gate_.Remaining(), 0s);
}

TEST_F(RefusalGateTest, HoldLongerThanTheMostAWaitTakesRefusesUnsentWithTheTimeLeft) {
  gate_.Hold(RefusalGate::kMaxHold + 30s, why_);
  clock_->Advance(10s);
  auto refused = gate_.Await(runtime::Context::Background(clock_));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Is(ve::ErrServiceUnavailable));
  EXPECT_EQ(ve::RetryAfterOf(*refused), RefusalGate::kMaxHold + 20s);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(RefusalGateTest, ContextThatEndsStopsTheWaitWithTheRefusal) {
  gate_.Hold(30s, why_);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background(clock_));
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return gate_.Await(c); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  cancel();
  auto refused = waiter.get();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Is(ve::ErrServiceUnavailable));
}

}  // namespace
}  // namespace sylvane::vesk
