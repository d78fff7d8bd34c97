// Metric aggregation rule sets as ETL jobs: the job a rule set becomes, the
// way back through the cast helpers (their messages and the values they
// refuse), and the listing that keeps only rule-set jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client_metric_agg.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;

// Builds a rule in which both the metric and the label list are filled, since a rule with either
// one empty does not read back.
MetricAggRuleItem AggRule(std::string name) {
  MetricAggRuleItem r;
  r.Name = std::move(name);
  r.QueryType = "sql";
  r.Query = "* | select count(1) as c, host from log group by host";
  r.TimeName = "__time__";
  r.MetricNames = {"c"};
  // Given with "host" first on purpose of no order: the std::map sorts the names, and the expected
  // text has "az" before "host".
  r.LabelNames = {{"host", "host"}, {"az", "zone"}};
  r.BeginUnixTime = 1700000000;
  r.EndUnixTime = 0;
  r.Interval = 60;
  r.DelaySeconds = 30;
  return r;
}

// The source and destination fields all hold different values, so a mix-up between any two shows
// in the comparisons. Each call builds a fresh, equal set, which lets the tests use it both as
// input and as expected result.
MetricAggRules AggRuleSet() {
  MetricAggRules rules;
  rules.ID = "cpu-by-host";
  rules.Name = "CPU by host";
  rules.Desc = "per minute";
  rules.SrcStore = "raw";
  rules.SrcAccessKeyID = "src-id";
  rules.SrcAccessKeySecret = "src-secret";
  rules.DestEndpoint = "region.example.test";
  rules.DestProject = "metrics";
  rules.DestStore = "cpu";
  rules.DestAccessKeyID = "dest-id";
  rules.DestAccessKeySecret = "dest-secret";
  rules.AggRules = {AggRule("first"), AggRule("second")};
  // Different labels make the two rules differ in more than their names, so a swap or a repeat
  // shows in the written text.
  rules.AggRules[1].LabelNames = {{"k", "v"}};
  return rules;
}

// An ETL job whose rules parameter is `text`.
ETL AggJobWithRules(const std::string& text) {
  // No sinks and no other fields are set, so a rule set read from this job has an empty
  // destination.
  ETL etl;
  etl.Name = "job";
  etl.Configuration.Parameters[std::string(kMetricAggRulesKey)] = text;
  return etl;
}

// Follows a create call down to the request body and fixes the exact form of the job, including
// the rules text character by character.
TEST(TolkMetricAgg, RuleSetBecomesAnETLJobOfAFixedShape) {
  ExampleClient ex;
  // The 900 milliseconds are there to show that FromTime is cut down to 1700000123 and not rounded
  // up to 1700000124.
  auto clock = std::make_shared<runtime::FakeClock>(runtime::SysTime(1700000123s + 900ms));
  ex.c.clock = clock;
  FakeTransport t({});
  ASSERT_FALSE(CreateMetricAggRules(ex.c, "proj", AggRuleSet()));
  ASSERT_EQ(t.requests().size(), 1u);
  EXPECT_EQ(t.requests()[0].method, "POST");
  EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/jobs");
  // ordered_json keeps the members in the order of the body, so the sinks comparison below depends
  // on their order as well.
  const auto job = nlohmann::ordered_json::parse(RequestBody(t.requests()[0]));
  EXPECT_EQ(job["name"], "cpu-by-host");
  EXPECT_EQ(job["displayName"], "CPU by host");
  EXPECT_EQ(job["description"], "per minute");
  EXPECT_EQ(job["type"], "ETL");
  EXPECT_EQ(job["schedule"], nlohmann::ordered_json::parse(R"({"type":"Resident"})"));
  const auto& conf = job["configuration"];
  EXPECT_EQ(conf["fromTime"], 1700000123);  // whole seconds of the client's clock
  EXPECT_EQ(conf["logstore"], "raw");
  // The conversion sets neither script nor version, yet both are sent with their empty values,
  // while toTime and roleArn are left out of the body.
  EXPECT_EQ(conf["script"], "");
  EXPECT_EQ(conf["version"], 0);
  EXPECT_FALSE(conf.contains("toTime") || conf.contains("roleArn"));
  EXPECT_EQ(conf["sinks"], nlohmann::ordered_json::parse(
                               R"([{"accessKeyId":"dest-id","accessKeySecret":"dest-secret",)"
                               R"("endpoint":"region.example.test","logstore":"cpu","name":"tolk-convert-metric",)"
                               R"("project":"metrics"}])"));
  ASSERT_EQ(conf["parameters"].size(), 2u);
  EXPECT_EQ(conf["parameters"]["tolk.config.job_mode"], R"({"type":"ml","source":"ScheduledSQL"})");
  // Every object of the rules text in ascending key order, compact.
  EXPECT_EQ(conf["parameters"]["config.ml.scheduled_sql"],
            R"({"agg_rules":[{"advanced_query":{"labels":{"az":"zone","host":"host"},"metric_names":["c"],)"
            R"("query":"* | select count(1) as c, host from log group by host","time_name":"__time__","type":"sql"},)"
            R"("rule_name":"first","schedule_control":{"delay":30,"from_unixtime":1700000000,"granularity":60,)"
            R"("to_unixtime":0}},{"advanced_query":{"labels":{"k":"v"},"metric_names":["c"],)"
            R"("query":"* | select count(1) as c, host from log group by host","time_name":"__time__","type":"sql"},)"
            R"("rule_name":"second","schedule_control":{"delay":30,"from_unixtime":1700000000,"granularity":60,)"
            R"("to_unixtime":0}}]})");
}

// Sends a rule set with an update and feeds the captured request body back as the answer to a get,
// so writer and reader are checked against each other without a hand-written job.
TEST(TolkMetricAgg, WrittenRuleSetReadsBackTheSame) {
  ExampleClient ex;
  // The time does not matter here: it goes into the job's FromTime, which a rule set has no field
  // for.
  auto clock = std::make_shared<runtime::FakeClock>();
  ex.c.clock = clock;
  std::string stored;
  {
    // The inner block ends this transport before the next one is set up for the get; only the body
    // is carried over in stored.
    FakeTransport t({});
    ASSERT_FALSE(UpdateMetricAggRules(ex.c, "proj", AggRuleSet()));
    ASSERT_EQ(t.requests().size(), 1u);
    EXPECT_EQ(t.requests()[0].method, "PUT");
    EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/jobs/cpu-by-host");
    stored = RequestBody(t.requests()[0]);
  }
  FakeTransport t({});
  t.ok_body = stored;
  auto back = GetMetricAggRules(ex.c, "proj", "cpu-by-host");
  ASSERT_TRUE(back) << back.error().Text();
  // The defaulted operator== compares every field of the set and of its rules, so a field lost on
  // either way fails here.
  EXPECT_EQ(*back, AggRuleSet());
  EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/jobs/cpu-by-host");
}

// An empty rules list and an empty list inside a rule are both written as null, but only the first
// reads back: the reader takes a missing list of rules as none, whereas ReadRule needs a real
// array of metric names and a real object of labels.
TEST(TolkMetricAgg, EmptyListsAreWrittenAsNullAndDoNotReadBack) {
  const auto now = runtime::SysTime(1700000000s);
  MetricAggRules none = AggRuleSet();
  none.AggRules.clear();
  auto etl = MetricAggRulesToETL(none, now);
  ASSERT_TRUE(etl);
  EXPECT_EQ(etl->Configuration.Parameters.at(std::string(kMetricAggRulesKey)), R"({"agg_rules":null})");
  auto back = MetricAggRulesFromETL(*etl);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->AggRules.empty());

  MetricAggRules rules = AggRuleSet();
  rules.AggRules[0].MetricNames.clear();
  etl = MetricAggRulesToETL(rules, now);
  ASSERT_TRUE(etl);
  EXPECT_NE(etl->Configuration.Parameters.at(std::string(kMetricAggRulesKey)).find(R"("metric_names":null)"),
            std::string::npos);
  back = MetricAggRulesFromETL(*etl);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "castInterfaceArrayToStringArray is not ok, key: metric_names, value: <nil>\n");

  // Here it is the second rule that does not read, which shows that the good first one is not
  // returned on its own.
  rules = AggRuleSet();
  rules.AggRules[1].LabelNames.clear();
  back = MetricAggRulesFromETL(MetricAggRulesToETL(rules, now).value());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "castInterfaceMapToStringMap is not ok, key: labels, value: <nil>\n");
}

// One rule whose members the case replaces.
std::string AggRulesText(const std::string& rule_name, const std::string& query, const std::string& control) {
  // The three pieces go in as raw JSON, so a text value must bring its own quotes: R"("r")" makes
  // a string, while 5 makes a number and null a null.
  return R"({"agg_rules":[{"rule_name":)" + rule_name + R"(,"advanced_query":)" + query + R"(,"schedule_control":)" +
         control + "}]}";
}
const std::string kAggQuery = R"({"type":"sql","query":"q","time_name":"t","metric_names":["m"],"labels":{"k":"v"}})";
// The four numbers differ so that a field read from the wrong key is noticeable; from_unixtime is
// 1 to match the default of Case::from.
const std::string kAggControl = R"({"from_unixtime":1,"to_unixtime":2,"granularity":3,"delay":4})";

// Runs rules texts through MetricAggRulesFromETL and not through the helpers directly, so the
// cases also cover the decoding, the shape check and the order of the reads.
TEST(TolkMetricAgg, CastHelpersReadOrRefuseEachValue) {
  struct Case {
    std::string what, text, error;  // error empty: the rule reads
    // The BeginUnixTime expected of the first rule, looked at only in cases that read and yield a
    // rule.
    std::int64_t from = 1;
  };
  // The cases up to "a null rule" get past the shape check and mostly fail in a cast helper, whose
  // message shows the value found; from "not an object" on, the text is refused before any rule is
  // read. In "a label not text" the message lists a before k although the input has them the other
  // way round, because the decoded object is sorted. In "the first failing read wins" the empty
  // schedule_control is bad too, but rule_name is read earlier.
  const std::vector<Case> cases = {
      {"a fraction truncates",
       AggRulesText(R"("r")", kAggQuery,
                    R"({"from_unixtime":12.7,"to_unixtime":2,)"
                    R"("granularity":3,"delay":4})"),
       "", 12},
      {"toward zero",
       AggRulesText(R"("r")", kAggQuery,
                    R"({"from_unixtime":-12.7,"to_unixtime":2,"granularity":3,)"
                    R"("delay":4})"),
       "", -12},
      {"rule name not text", AggRulesText("5", kAggQuery, kAggControl),
       "castInterfaceToString is not ok, key: rule_name, value: 5\n"},
      {"query not an object", AggRulesText(R"("r")", R"("q")", kAggControl),
       "castInterfaceToMap is not ok, key: advanced_query, value: q\n"},
      {"a metric name not text",
       AggRulesText(R"("r")",
                    R"({"type":"sql","query":"q","time_name":"t",)"
                    R"("metric_names":["m",1,true],"labels":{}})",
                    kAggControl),
       "castInterfaceArrayToStringArray is not ok, key: metric_names, value: [m 1 true]\n"},
      {"a label not text",
       AggRulesText(R"("r")",
                    R"({"type":"sql","query":"q","time_name":"t",)"
                    R"("metric_names":[],"labels":{"k":{"x":1.5},"a":"b"}})",
                    kAggControl),
       "castInterfaceMapToStringMap is not ok, key: labels, value: map[a:b k:map[x:1.5]]\n"},
      {"a time as text",
       AggRulesText(R"("r")", kAggQuery,
                    R"({"from_unixtime":"12","to_unixtime":2,"granularity":3,)"
                    R"("delay":4})"),
       "castInterfaceToInt is not ok, key: from_unixtime, value: 12\n"},
      {"a time beyond 64 bits",
       AggRulesText(R"("r")", kAggQuery,
                    R"({"from_unixtime":1e300,"to_unixtime":2,)"
                    R"("granularity":3,"delay":4})"),
       "castInterfaceToInt is not ok, key: from_unixtime, value: 1e+300\n"},
      {"an integer beyond 64 bits",
       AggRulesText(R"("r")", kAggQuery,
                    R"({"from_unixtime":18446744073709551615,)"
                    R"("to_unixtime":2,"granularity":3,"delay":4})"),
       "castInterfaceToInt is not ok, key: from_unixtime, value: 1.8446744073709552e+19\n"},
      {"a missing delay", AggRulesText(R"("r")", kAggQuery, R"({"from_unixtime":1,"to_unixtime":2,"granularity":3})"),
       "castInterfaceToInt is not ok, key: delay, value: <nil>\n"},
      {"the first failing read wins", AggRulesText("null", kAggQuery, R"({})"),
       "castInterfaceToString is not ok, key: rule_name, value: <nil>\n"},
      {"a null rule", R"({"agg_rules":[null]})", "castInterfaceToString is not ok, key: rule_name, value: <nil>\n"},
      {"a missing rules list", R"({"other":[]})", ""},
      {"not an object", R"([])", "json: cannot decode array into metric aggregation rules"},
      {"another member not a list", R"({"agg_rules":[],"other":5})",
       "json: cannot decode number into metric aggregation rules member \"other\""},
      {"a rule not an object", R"({"agg_rules":["r"]})",
       "json: cannot decode string into metric aggregation rules member \"agg_rules\""},
      {"no text", "", "unexpected end of JSON input"},
      {"deep nesting", R"({"agg_rules":[{"rule_name":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
       "json: exceeded max depth"},
  };
  for (const auto& c : cases) {
    const auto back = MetricAggRulesFromETL(AggJobWithRules(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(back) << c.what << ": " << back.error().Text();
      // A text without "agg_rules" reads well but gives no rules, so there is no first element to
      // look at.
      if (!back->AggRules.empty()) {
        EXPECT_EQ(back->AggRules[0].BeginUnixTime, c.from) << c.what;
      }
      continue;
    }
    ASSERT_FALSE(back) << c.what;
    EXPECT_EQ(back.error().Text(), c.error) << c.what;
    // AsServiceError gives null for an error that did not come from the service, which is how a
    // caller can tell a conversion failure from a failed request.
    EXPECT_EQ(AsServiceError(back.error()), nullptr) << c.what << ": a plain error";
  }
}

TEST(TolkMetricAgg, DefaultValueTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "<nil>"},
      {"12", "12"},
      {"12.7", "12.7"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"true", "true"},
      {R"("a b")", "a b"},
      {"[]", "[]"},
      {R"({"b":[1,"x"],"a":null})", "map[a:<nil> b:[1 x]]"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(DefaultValueText(nlohmann::json::parse(json)), text) << json;
  }
}

// Starts with no sinks, which leaves the destination empty without an error, then adds two and
// expects the values of the second.
TEST(TolkMetricAgg, DestinationIsTheLastSink) {
  ETL etl = AggJobWithRules(R"({"agg_rules":null})");
  auto back = MetricAggRulesFromETL(etl);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DestProject, "");
  // Project and store are derived from the same word, so a destination pieced together from two
  // sinks would not match.
  for (const char* project : {"first", "second"}) {
    ETLSink sink;
    sink.Project = project;
    sink.Logstore = std::string(project) + "-store";
    etl.Configuration.ETLSinks.push_back(sink);
  }
  back = MetricAggRulesFromETL(etl);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DestProject, "second");
  EXPECT_EQ(back->DestStore, "second-store");
}

// Two ways for a get to fail: the job exists but lacks the rules parameter, which is a conversion
// error, or the service answers 404, which must come through as a service error with its code
// intact.
TEST(TolkMetricAgg, GetOfAJobThatIsNoRuleSet) {
  ExampleClient ex;
  {
    FakeTransport t({});
    t.ok_body = R"({"name":"plain-etl","configuration":{"parameters":{"other":"x"}}})";
    const auto r = GetMetricAggRules(ex.c, "proj", "plain-etl");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected end of JSON input");
  }
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"JobNotExist","errorMessage":"no such job"})";
    const auto r = GetMetricAggRules(ex.c, "proj", "gone");
    ASSERT_FALSE(r);
    ASSERT_NE(AsServiceError(r.error()), nullptr);
    EXPECT_EQ(AsServiceError(r.error())->Code, "JobNotExist");
  }
}

// Lists ten jobs of which three hold rules, then breaks one of the three and expects an error in
// place of the list.
TEST(TolkMetricAgg, ListingKeepsOnlyRuleSetJobs) {
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    nlohmann::json job = {{"name", "job-" + std::to_string(i)}};
    // The rule-set jobs are spread out, with the last one at the very end, so a listing that
    // stopped at the first other job would come up short.
    if (i == 2 || i == 5 || i == 9) {
      job["configuration"]["parameters"][std::string(kMetricAggRulesKey)] =
          AggRulesText(R"("r")", kAggQuery, kAggControl);
    } else {
      job["configuration"]["parameters"]["other"] = "x";
    }
    results.push_back(job);
  }
  ExampleClient ex;
  {
    FakeTransport t({});
    t.ok_body = nlohmann::json{{"total", 10}, {"count", 10}, {"results", results}}.dump();
    // Size 10 counts jobs, not rule sets, so all ten are asked for to get three.
    const auto list = ListMetricAggRules(ex.c, "proj", 0, 10);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ID, "job-2");
    EXPECT_EQ((*list)[1].ID, "job-5");
    EXPECT_EQ((*list)[2].ID, "job-9");
    // The delay of 4 comes from kAggControl and shows that the rules themselves were converted,
    // not just the job names.
    EXPECT_EQ((*list)[2].AggRules.at(0).DelaySeconds, 4);
    EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/jobs?offset=0&size=10&jobType=ETL");
  }
  // One job that does not convert fails the whole listing.
  results[5]["configuration"]["parameters"][std::string(kMetricAggRulesKey)] = R"({"agg_rules":[{}]})";
  FakeTransport t({});
  t.ok_body = nlohmann::json{{"total", 10}, {"count", 10}, {"results", results}}.dump();
  // Job-2 still converts and comes before the broken job-5, yet it is not returned: the error of
  // job-5 takes the place of the whole result.
  const auto list = ListMetricAggRules(ex.c, "proj", 0, 10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "castInterfaceToString is not ok, key: rule_name, value: <nil>\n");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
