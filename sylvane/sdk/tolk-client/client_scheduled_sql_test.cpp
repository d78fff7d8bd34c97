// Scheduled SQL jobs against the scripted transport: the time range of a
// new job, the one run state the client sets, the fixed query texts and the
// records' own omit rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client_scheduled_sql.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/token_client_test_util.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;
using tolktest::RequestHeader;

ScheduledSQL SqlJobFrom(std::int64_t from, std::int64_t to) {
  ScheduledSQL job;
  job.Name = "hourly";
  job.Configuration.emplace();
  job.Configuration->FromTime = from;
  job.Configuration->ToTime = to;
  return job;
}

TEST(TolkScheduledSQL, CreationChecksTheTimeRangeFirst) {
  struct Case {
    std::int64_t from, to;
    bool sent;
  };
  const std::vector<Case> cases = {
      {1451577601, 0, true},
      {1451577601, 1451577602, true},
      {1451577601, 1451577601, false},
      {1451577600, 0, false},
      {1700000000, 1600000000, false},
      {1700000000, -1, false},
      {-9223372036854775807 - 1, 0, false},
  };
  ExampleClient ex;
  for (const auto& c : cases) {
    FakeTransport t({});
    const auto err = CreateScheduledSQL(ex.c, "proj", SqlJobFrom(c.from, c.to));
    EXPECT_EQ(t.requests().size(), c.sent ? 1u : 0u) << c.from << " " << c.to;
    if (c.sent) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(t.requests()[0].method, "POST");
      EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/jobs");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(AsServiceError(err), nullptr) << "a plain error, not a client error";
    EXPECT_EQ(err.Text(), "invalid fromTime: " + std::to_string(c.from) + " toTime: " + std::to_string(c.to) +
                              ", please ensure fromTime more than 1451577600");
  }
}

TEST(TolkScheduledSQL, CreationWithoutAConfigurationIsRefusedUnsent) {
  ExampleClient ex;
  FakeTransport t({});
  ScheduledSQL job;
  job.Name = "hourly";
  const auto err = CreateScheduledSQL(ex.c, "proj", job);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("configuration"), std::string::npos) << err.Text();
  EXPECT_TRUE(t.requests().empty());
}

TEST(TolkScheduledSQL, UpdateSendsAnyTimeRange) {
  ExampleClient ex;
  FakeTransport t({});
  ASSERT_FALSE(UpdateScheduledSQL(ex.c, "proj", SqlJobFrom(0, 0)));
  ScheduledSQL bare;
  bare.Name = "a/b?c";
  ASSERT_FALSE(UpdateScheduledSQL(ex.c, "proj", bare));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/jobs/hourly");
  EXPECT_NE(RequestBody(reqs[0]).find(R"("fromTime":0,"toTime":0,)"), std::string::npos) << RequestBody(reqs[0]);
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/jobs/a%2Fb%3Fc");
}

TEST(TolkScheduledSQL, RecordsKeepTheirOwnOmitRules) {
  // Display name and description stay when empty; a zero creation time and
  // absent parameters go; absent records are null.
  EXPECT_EQ(EncodeTolk(ScheduledSQL{}).value(),
            R"({"name":"","displayName":"","description":"","status":"","scheduleId":"","configuration":null,)"
            R"("schedule":null,"type":""})");
  ScheduledSQL job = SqlJobFrom(1700000000, 0);
  job.CreateTime = 5;
  job.Schedule.emplace().Type = "FixedRate";
  EXPECT_EQ(EncodeTolk(job).value(),
            R"({"name":"hourly","displayName":"","description":"","status":"","scheduleId":"","configuration":{)"
            R"("sourceLogstore":"","destProject":"","destEndpoint":"","destLogstore":"","script":"","sqlType":"",)"
            R"("resourcePool":"","roleArn":"","destRoleArn":"","fromTimeExpr":"","toTimeExpr":"",)"
            R"("maxRunTimeInSeconds":0,"maxRetries":0,"fromTime":1700000000,"toTime":0,"dataFormat":""},)"
            R"("schedule":{"type":"FixedRate","interval":"","cronExpression":"","delay":0,"dayOfWeek":0,"hour":0,)"
            R"("runImmediately":false},"createTime":5,"type":""})");
  job.Configuration->Parameters.emplace().MetricName = "m";
  EXPECT_NE(EncodeTolk(job).value().find(R"("dataFormat":"","parameters":{"metricName":"m"}},)"), std::string::npos);
  ScheduledSQLJobInstance run;
  EXPECT_EQ(EncodeTolk(run).value(),
            R"({"instanceId":"","createTimeInMillis":0,"scheduleTimeInMillis":0,"updateTimeInMillis":0,)"
            R"("state":"","errorCode":"","errorMessage":""})");
}

TEST(TolkScheduledSQL, OnlyTheRunningStateIsSet) {
  ExampleClient ex;
  FakeTransport t({});
  for (const char* state : {"running", "RUNNING ", "", "STOPPED"}) {
    const auto err = ModifyScheduledSQLJobInstanceState(ex.c, "proj", "hourly", "i-1", state);
    ASSERT_NE(AsServiceError(err), nullptr) << state;
    EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
    EXPECT_EQ(AsServiceError(err)->Message, "Invalid state: " + std::string(state) + ", state must be RUNNING.");
  }
  EXPECT_TRUE(t.requests().empty());
  ASSERT_FALSE(ModifyScheduledSQLJobInstanceState(ex.c, "proj", "a/b", "i 1", "RUNNING"));
  ASSERT_EQ(t.requests().size(), 1u);
  EXPECT_EQ(t.requests()[0].method, "PUT");
  EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/jobs/a%2Fb/jobinstances/i%201?state=RUNNING");
  EXPECT_EQ(RequestBody(t.requests()[0]), "");
  EXPECT_EQ(RequestHeader(t.requests()[0], "X-Log-Bodyrawsize"), "0");
}

TEST(TolkScheduledSQL, FixedQueryTexts) {
  ExampleClient ex;
  FakeTransport t({});
  ScheduledSQLJobInstance run;
  ASSERT_FALSE(GetScheduledSQLJobInstance(ex.c, "proj", "hourly", "i-1", false, run));
  ScheduledSqlList jobs;
  ASSERT_FALSE(ListScheduledSQL(ex.c, "proj", "", "", 0, 10, jobs));
  ASSERT_FALSE(ListScheduledSQL(ex.c, "proj", "a&b", "Daily sum", 5, 20, jobs));
  ScheduledSqlJobInstances runs;
  InstanceStatus filter{1700000000, 1700003600, 0, 50, ""};
  ASSERT_FALSE(ListScheduledSQLJobInstances(ex.c, "proj", "hourly", filter, runs));
  filter.State = "FAILED";
  ASSERT_FALSE(ListScheduledSQLJobInstances(ex.c, "proj", "hourly", filter, runs));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string base = "http://proj.example.test/jobs";
  EXPECT_EQ(reqs[0].url, base + "/hourly/jobinstances/i-1?result=false");
  EXPECT_EQ(reqs[1].url, base + "?jobName=&jobType=ScheduledSQL&offset=0&size=10");
  EXPECT_EQ(reqs[2].url, base + "?displayName=Daily+sum&jobName=a%26b&jobType=ScheduledSQL&offset=5&size=20");
  EXPECT_EQ(reqs[3].url,
            base + "/hourly/jobinstances?end=1700003600&jobType=ScheduledSQL&offset=0&size=50&start=1700000000");
  EXPECT_EQ(reqs[4].url, base +
                             "/hourly/jobinstances?end=1700003600&jobType=ScheduledSQL&offset=0&size=50"
                             "&start=1700000000&state=FAILED");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
  }
}

TEST(TolkScheduledSQL, RepliesDecodeOrAreClientErrors) {
  ExampleClient ex;
  {
    FakeTransport t({});
    t.ok_body = R"({"total":1099511627776,"count":1,"results":[{"instanceId":"i-1","state":"RUNNING",)"
                R"("createTimeInMillis":1700000000123}]})";
    ScheduledSqlJobInstances runs;
    ASSERT_FALSE(ListScheduledSQLJobInstances(ex.c, "proj", "hourly", {}, runs));
    EXPECT_EQ(runs.Total, 1099511627776);
    ASSERT_EQ(runs.Results.size(), 1u);
    EXPECT_EQ(runs.Results[0].State, "RUNNING");
    EXPECT_EQ(runs.Results[0].CreateTimeInMillis, 1700000000123);
  }
  {
    FakeTransport t({});
    t.ok_body = R"({"name":"hourly","configuration":{"fromTime":"soon"}})";
    ScheduledSQL job;
    const auto err = GetScheduledSQL(ex.c, "proj", "hourly", job);
    ASSERT_NE(AsServiceError(err), nullptr);
    EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
    EXPECT_EQ(job.Name, "hourly");  // filled as far as it decoded
  }
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"JobNotExist","errorMessage":"no such job"})";
    ScheduledSQL job;
    const auto err = GetScheduledSQL(ex.c, "proj", "hourly", job);
    ASSERT_NE(AsServiceError(err), nullptr);
    EXPECT_EQ(AsServiceError(err)->Code, "JobNotExist");
    EXPECT_EQ(AsServiceError(err)->HTTPCode, 404);
  }
}

TEST(TolkScheduledSQL, TokenClientRepeatsAfterAFetch) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto inner = std::make_shared<tokentest::FakeInner>();
  tokentest::CountingTokens tokens{clock};
  TokenAutoUpdateClient client(inner, tokens.Function(), std::make_shared<ShutdownSignal>(), clock->Now() + 1h, clock,
                               TokenAutoUpdateClient::Options{});
  int answers = 0;
  inner->answer = [&answers] {
    return ++answers == 1 ? MakeError(401, "Unauthorized", "expired") : clienterror::Error();
  };
  clock->Advance(5s);  // past the fetch gate
  EXPECT_FALSE(client.ModifyScheduledSQLJobInstanceState("proj", "hourly", "i-1", "RUNNING"));
  EXPECT_EQ(inner->calls.load(), 2);
  EXPECT_EQ(tokens.calls->load(), 1);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
