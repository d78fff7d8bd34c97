// The project handle's own surface: its options, the unretried RawRequest,
// the refusals of the retried path, the back-off's 15-minute end on a fake
// clock, and the reply dump.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::FakeTransport;

LogProject ProjectHandle() {
  Client c;
  c.Endpoint = "http://example.test";
  c.AccessKeyID = "id";
  c.AccessKeySecret = "secret";
  return Convert(c, "proj");
}

TEST(TolkProjectHandle, OptionsChangeOnlyThisHandle) {
  LogProject p = ProjectHandle();
  ASSERT_EQ(p.httpClient, DefaultHttpClient());
  LogProject& same = p.WithToken("tok").WithRequestTimeout(7s).WithRetryTimeout(3s);
  EXPECT_EQ(&same, &p);
  EXPECT_EQ(p.SecurityToken, "tok");
  EXPECT_EQ(p.retryTimeout, 3s);
  ASSERT_NE(p.httpClient, DefaultHttpClient());
  EXPECT_EQ(p.httpClient->timeout, 7s);
  EXPECT_EQ(DefaultHttpClient()->timeout, 60s);  // the shared client is untouched

  // A client of the handle's own keeps its proxy and takes the new time-out.
  auto own = std::make_shared<HttpClient>();
  own->proxy = "http://127.0.0.1:3128";
  p.httpClient = own;
  p.WithRequestTimeout(9s);
  EXPECT_EQ(p.httpClient->timeout, 9s);
  EXPECT_EQ(p.httpClient->proxy, own->proxy);
  EXPECT_EQ(own->timeout, 60s);  // another holder of that client sees no change

  FakeTransport t({});
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  ASSERT_TRUE(p.RawRequest("GET", "/logstores", h, std::nullopt));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 1u);
  bool token = false;
  for (const auto& [k, v] : reqs[0].headers) token |= k == "X-Vorn-Security-Token" && v == "tok";
  EXPECT_TRUE(token);
}

TEST(TolkProjectHandle, RefusedHeaderMapsSendNothing) {
  FakeTransport t({});
  struct Case {
    const char* name;
    HeaderMap headers;
    std::optional<std::string> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no body size", {}, std::nullopt, "Can't find 'x-log-bodyrawsize' header"},
      {"body without type", {{"x-log-bodyrawsize", "2"}}, std::string("{}"), "Can't find 'Content-Type' header"},
  };
  for (const auto& c : cases) {
    for (bool raw : {true, false}) {
      LogProject p = ProjectHandle();
      HeaderMap h = c.headers;
      auto r = raw ? p.RawRequest("POST", "/logstores", h, c.body) : Request(p, "POST", "/logstores", h, c.body);
      ASSERT_FALSE(r) << c.name;
      const auto* e = AsServiceError(r.error());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Code, "ClientError") << c.name;
      EXPECT_EQ(e->Message, c.text) << c.name;
    }
  }
  EXPECT_TRUE(t.requests().empty());
}

TEST(TolkProjectHandle, RawRequestNeitherRetriesNorWraps) {
  FakeTransport t({503, std::string("connection refused")});
  LogProject p = ProjectHandle();
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto busy = p.RawRequest("GET", "/logstores", h, std::nullopt);
  ASSERT_FALSE(busy);
  ASSERT_NE(AsServiceError(busy.error()), nullptr);
  EXPECT_EQ(AsServiceError(busy.error())->HTTPCode, 503);
  auto down = p.RawRequest("GET", "/logstores", h, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(AsServiceError(down.error()), nullptr);  // the transport failure as it came
  EXPECT_EQ(t.requests().size(), 2u);
}

TEST(TolkProjectHandle, BackOffGivesUpAfterFifteenMinutes) {
  auto clock = std::make_shared<runtime::FakeClock>();
  Client c;
  c.Endpoint = "http://example.test";
  c.AccessKeyID = "id";
  c.AccessKeySecret = "secret";
  c.clock = clock;
  c.random = [] { return 0.5; };
  c.RetryTimeOut = 2h;  // far beyond the back-off's own end
  FakeTransport t(std::vector<FakeTransport::Answer>(500, 503));
  LogProject p = Convert(c, "proj");
  const auto start = clock->SteadyNow();
  std::atomic<bool> done{false};
  std::optional<Result<Reply>> out;
  std::thread worker([&] {
    HeaderMap h{{"x-log-bodyrawsize", "0"}};
    out = Request(p, "GET", "/logstores", h, std::nullopt);
    done = true;
  });
  while (!done) {
    if (clock->WaitForPending(1, 20ms)) clock->Advance(1s);
  }
  worker.join();
  // Fake time: the loop moves the clock only while the request sleeps, one
  // second a step, so the bounds below hold on any machine (each sleep ends
  // at most a second late, about two dozen sleeps in all).
  const auto elapsed = clock->SteadyNow() - start;
  ASSERT_FALSE(*out);
  const auto* e = AsServiceError(out->error());
  ASSERT_NE(e, nullptr) << out->error().Text();  // the last reply, not the deadline text
  EXPECT_EQ(e->HTTPCode, 503);
  EXPECT_GE(elapsed, 15min - 61s);
  EXPECT_LE(elapsed, 15min + 61s);
  // 0.5 s growing by half up to the 60 s cap fills 15 minutes in about two dozen tries.
  EXPECT_GT(t.requests().size(), 15u);
  EXPECT_LT(t.requests().size(), 40u);
}

TEST(TolkProjectHandle, ReplyDumpAtDebugLevelFive) {
  std::mutex mu;
  std::string logged;
  SetLogger([&](std::string_view, const std::vector<std::string>& kv) {
    std::lock_guard l(mu);
    for (const auto& s : kv) logged += s + "\n";
  });
  FakeTransport t({});
  t.ok_body = R"({"logstores":[]})";
  LogProject p = ProjectHandle();
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  ASSERT_TRUE(Request(p, "GET", "/logstores", h, std::nullopt));
  EXPECT_TRUE(logged.empty());  // level 0 logs nothing
  GlobalDebugLevel = 5;
  ASSERT_TRUE(Request(p, "GET", "/logstores", h, std::nullopt));
  GlobalDebugLevel = 0;
  SetLogger(nullptr);
  EXPECT_NE(logged.find("HTTP Response:\n%v"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"({"logstores":[]})"), std::string::npos) << logged;
  EXPECT_NE(logged.find("X-Log-Requestid: rid-7"), std::string::npos) << logged;
}

}  // namespace
}  // namespace sylvane::sdk::tolk
