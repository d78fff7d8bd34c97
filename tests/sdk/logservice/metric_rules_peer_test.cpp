// A metric aggregation rule set through log_stub.py: the job the stub
// receives, parsed by Python, and the same job served back reads as the
// rule set that was written.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/client_metric_agg.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::tolk {
namespace {

// Every object of the tree has its members in ascending key order.
bool KeysAscend(const nlohmann::ordered_json& j) {
  // Elements are checked one by one, but their own order is free. An array then passes the next
  // test, since it is not an object.
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!KeysAscend(e)) return false;
    }
  }
  if (!j.is_object()) return true;
  std::string last;
  // The first key has nothing before it to compare with, so the order test starts at the second.
  bool first = true;
  for (const auto& [k, v] : j.items()) {
    if ((!first && k <= last) || !KeysAscend(v)) return false;
    last = k;
    first = false;
  }
  return true;
}

// Writes a rule set, inspects the job the stub received, then serves that job back and reads it.
// The steps depend on each other: the served reply is built from the recorded request.
TEST(TolkMetricAggStub, RuleSetRoundTripsThroughTheStub) {
  peertest::PeerProcess stub(
      {"/usr/bin/python3", std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py", "--id",
       "key-id", "--secret", "key-secret"},
      true);
  const std::string base = "http://localhost:" + std::to_string(stub.port());
  Client client;
  client.Endpoint = base;
  client.AccessKeyID = "key-id";
  client.AccessKeySecret = "key-secret";
  // A fake clock keeps the test independent of the real time.
  client.clock = std::make_shared<runtime::FakeClock>();

  MetricAggRules rules;
  rules.ID = "cpu by host";
  rules.Name = "CPU <by> host";
  rules.SrcStore = "raw";
  rules.DestProject = "metrics";
  rules.DestStore = "cpu";
  MetricAggRuleItem rule;
  rule.Name = "per-minute";
  rule.QueryType = "sql";
  rule.Query = R"(* | select count(1) as "c", host group by host)";
  rule.TimeName = "__time__";
  rule.MetricNames = {"c", "d"};
  rule.LabelNames = {{"zone", "az"}, {"host", "host"}};
  rule.BeginUnixTime = 1700000000;
  rule.Interval = 60;
  rule.DelaySeconds = 30;
  rules.AggRules = {rule};

  ASSERT_FALSE(client.CreateMetricAggRules("proj", rules));
  HeaderMap none;
  auto recorded = SendHttp(HttpClient{}, "GET", base + "/_stub/requests", none, std::nullopt);
  ASSERT_TRUE(recorded);
  // ordered_json keeps members as they stand in the text. Plain json would sort them, and the key
  // order check below would pass whatever was sent.
  auto recs = nlohmann::ordered_json::parse(recorded->body);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0]["sig_error"].is_null()) << recs[0]["sig_error"];
  auto& job = recs[0]["json"];
  EXPECT_EQ(job["configuration"]["sinks"].size(), 1u);
  EXPECT_EQ(job["configuration"]["sinks"][0]["name"], "tolk-convert-metric");
  EXPECT_EQ(job["schedule"]["type"], "Resident");
  std::vector<std::string> keys;
  for (const auto& [k, v] : job["configuration"]["parameters"].items()) keys.push_back(k);
  // Compares the whole list, so an extra or missing parameter fails too, as does a different
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"config.ml.scheduled_sql", "tolk.config.job_mode"}));
  // The rules travel as JSON text inside a string parameter, so they need a second parse before
  // the order of their keys can be checked.
  const auto text = job["configuration"]["parameters"]["config.ml.scheduled_sql"].get<std::string>();
  EXPECT_TRUE(KeysAscend(nlohmann::ordered_json::parse(text))) << text;

  // The job as Python wrote it back.
  HeaderMap h{{"Content-Type", "application/json"}};
  // A list with one answer. The job is dumped to a string because the stub sends the body as text.
  const nlohmann::json answers = {{{"status", 200}, {"body", job.dump()}}};
  ASSERT_TRUE(SendHttp(HttpClient{}, "POST", base + "/_stub/script", h, answers.dump()));
  const auto back = client.GetMetricAggRules("proj", rules.ID);
  ASSERT_TRUE(back) << back.error().Text();
  // Compares the whole rule set, so a field that is lost or altered on the way out or back makes
  // the test fail, even if it isn't checked above.
  EXPECT_EQ(*back, rules);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
