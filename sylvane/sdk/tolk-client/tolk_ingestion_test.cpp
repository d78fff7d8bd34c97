// Ingestion and export jobs against the scripted transport: the listing
// query, names in paths, the omit rules of the shared job fields, the sinks
// chosen by their kind text, and export configurations that do not decode.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "sylvane/sdk/tolk-client/client_job.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"
#include "sylvane/sdk/tolk-client/token_client_test_util.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;
using tolktest::RequestHeader;

// A configuration the decoder accepts, as the service would send it.
nlohmann::json GoodConfiguration() {
  return nlohmann::json::parse(R"({"fromTime":1,"toTime":2,"logstore":"s","parameters":{"k":"v"},
      "roleArn":"r","version":"v2","sink":{"type":"General","fields":{"n":1}}})");
}

// GetExport of a reply holding `configuration`; the error it returns.
clienterror::Error GetExportOf(const nlohmann::json& configuration, Export& out) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = nlohmann::json{{"name", "e"}, {"configuration", configuration}}.dump();
  return GetExport(ex.c, "proj", "e", out);
}

TEST(TolkIngestion, ListingQueriesInStandardOrder) {
  struct Case {
    bool exports;
    std::string logstore, name, display_name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {true, "store", "", "", "/jobs?jobName=&jobType=Export&logstore=store&offset=0&size=10"},
      {true, "", "j", "my job", "/jobs?displayName=my+job&jobName=j&jobType=Export&logstore=&offset=0&size=10"},
      {false, "a/b", "x y", "", "/jobs?jobName=x+y&jobType=Ingestion&logstore=a%2Fb&offset=0&size=10"},
  };
  for (const auto& c : cases) {
    ExampleClient ex;
    FakeTransport t({});
    t.ok_body = R"({"total":3,"count":1,"results":[{"name":"j","scheduleId":"s1"}]})";
    std::string first_name, schedule_id;
    if (c.exports) {
      ExportList page;
      ASSERT_FALSE(ListExport(ex.c, "proj", c.logstore, c.name, c.display_name, 0, 10, page));
      ASSERT_EQ(page.Results.size(), 1u);
      EXPECT_EQ(page.Total, 3);
      schedule_id = page.Results[0].ScheduleId;
    } else {
      IngestionList page;
      ASSERT_FALSE(ListIngestion(ex.c, "proj", c.logstore, c.name, c.display_name, 0, 10, page));
      ASSERT_EQ(page.Results.size(), 1u);
      EXPECT_EQ(page.Count, 1);
      schedule_id = page.Results[0].ScheduleId;
    }
    EXPECT_EQ(schedule_id, "s1");
    ASSERT_EQ(t.requests().size(), 1u);
    EXPECT_EQ(t.requests()[0].url, "http://proj.example.test" + c.url);
  }
}

TEST(TolkIngestion, PathsTakeTheirNamesFromRecordOrArgument) {
  ExampleClient ex;
  FakeTransport t({});
  Ingestion in;
  in.Name = "in/1";
  Export out;
  out.Name = "ex?1";
  ASSERT_FALSE(CreateIngestion(ex.c, "proj", in));
  ASSERT_FALSE(UpdateIngestion(ex.c, "proj", in));
  ASSERT_FALSE(DeleteIngestion(ex.c, "proj", "a b"));
  ASSERT_FALSE(CreateExport(ex.c, "proj", out));
  ASSERT_FALSE(UpdateExport(ex.c, "proj", out));
  ASSERT_FALSE(RestartExport(ex.c, "proj", out));
  ASSERT_FALSE(DeleteExport(ex.c, "proj", "a/b"));
  Ingestion got;
  ASSERT_FALSE(GetIngestion(ex.c, "proj", "g/1", got));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/jobs"},         {"PUT", "/jobs/in%2F1"}, {"DELETE", "/jobs/a%20b"},
      {"POST", "/jobs"},         {"PUT", "/jobs/ex%3F1"}, {"PUT", "/jobs/ex%3F1?action=RESTART"},
      {"DELETE", "/jobs/a%2Fb"}, {"GET", "/jobs/g%2F1"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first) << i;
    EXPECT_EQ(reqs[i].url, "http://proj.example.test" + want[i].second) << i;
  }
  EXPECT_EQ(RequestBody(reqs[5]), EncodeTolk(out).value());  // the restart sends the whole record
  EXPECT_EQ(RequestHeader(reqs[2], "X-Log-Bodyrawsize"), "0");
}

TEST(TolkIngestion, AbsentPartsAreWrittenAsNull) {
  EXPECT_EQ(EncodeTolk(Ingestion{}).value(),
            R"({"name":"","type":"","recyclable":false,"createTime":0,"lastModifyTime":0,"status":"",)"
            R"("schedule":null,"scheduleId":"","configuration":null})");
  Export job;
  job.DisplayName = "shown";
  job.ExportConfiguration.emplace();
  EXPECT_EQ(EncodeTolk(job).value(),
            R"({"name":"","displayName":"shown","type":"","recyclable":false,"createTime":0,"lastModifyTime":0,)"
            R"("status":"","schedule":null,"scheduleId":"","configuration":{"fromTime":0,"toTime":0,)"
            R"("logstore":"","parameters":null,"roleArn":"","version":"","sink":null}})");
}

TEST(TolkIngestion, DataSourcePassesThroughBothWays) {
  Ingestion job;
  job.Name = "in";
  job.IngestionConfiguration.emplace();
  job.IngestionConfiguration->DataSource =
      nlohmann::json::parse(R"({"type":"pelk","list":[1,2.5,true,null,"x"],"nested":{"deep":{}}})");
  const std::string body = EncodeTolk(job).value();
  EXPECT_NE(body.find(R"("source":{"list":[1,2.5,true,null,"x"],"nested":{"deep":{}},"type":"pelk"})"),
            std::string::npos)
      << body;
  Ingestion back;
  ASSERT_FALSE(DecodeTolk(body, back));
  EXPECT_EQ(back, job);
}

// Each kind of sink makes the round trip through its own record.
TEST(TolkIngestion, SinksRoundTripByTheirKind) {
  TessalyPelkSink pelk;
  pelk.Type = "TessalyPelk";
  pelk.Bucket = "b";
  pelk.BufferSize = 256;
  pelk.ContentDetail = {{"enableTag", true}};
  TessalyJarnSink jarn;
  jarn.Type = "TessalyJarn";
  jarn.JarnAccessSecret = "s3cret";
  jarn.Fields = {"a", "b"};
  TessalyGeneralSink general;
  general.Type = "General";
  general.Fields = {{"n", 1}, {"o", {{"k", "v"}}}};
  for (const DataSink& sink : {DataSink(pelk), DataSink(jarn), DataSink(general)}) {
    Export job;
    job.Name = "e";
    job.ExportConfiguration.emplace();
    job.ExportConfiguration->FromTime = 1700000000;
    job.ExportConfiguration->Parameters = {{"p", "q"}};
    job.ExportConfiguration->DataSink = sink;
    const std::string body = EncodeTolk(job).value();
    Export back;
    ASSERT_FALSE(DecodeTolk(body, back)) << body;
    EXPECT_EQ(back, job) << body;
    EXPECT_EQ(back.ExportConfiguration->DataSink->index(), sink.index());
  }
  Export jarn_job;
  jarn_job.ExportConfiguration.emplace();
  jarn_job.ExportConfiguration->DataSink = jarn;
  EXPECT_NE(EncodeTolk(jarn_job).value().find(R"("jarnAccessAecret":"s3cret")"), std::string::npos);
}

TEST(TolkIngestion, SinkKindIsComparedExactly) {
  auto config = GoodConfiguration();
  Export job;
  ASSERT_FALSE(GetExportOf(config, job));
  ASSERT_TRUE(job.ExportConfiguration && job.ExportConfiguration->DataSink);
  const auto* general = std::get_if<TessalyGeneralSink>(&*job.ExportConfiguration->DataSink);
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->Fields.at("n"), 1);
  EXPECT_EQ(DataSinkType(*job.ExportConfiguration->DataSink), "General");

  config["sink"]["type"] = "general";
  auto err = GetExportOf(config, job);
  ASSERT_TRUE(err);
  ASSERT_NE(AsServiceError(err), nullptr);
  EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
  EXPECT_EQ(AsServiceError(err)->HTTPCode, -1);
  EXPECT_EQ(AsServiceError(err)->Message, "unsupported sink type:general");
}

TEST(TolkIngestion, DataSinkTypeIsFixedPerRecord) {
  TessalyJarnSink jarn;
  jarn.Type = "General";  // the encoder writes this; the kind stays the record's
  EXPECT_EQ(DataSinkType(DataSink(jarn)), "TessalyJarn");
  EXPECT_EQ(DataSinkType(DataSink(TessalyPelkSink{})), "TessalyPelk");
}

TEST(TolkIngestion, TimesAreTruncatedTowardZero) {
  auto config = GoodConfiguration();
  config["fromTime"] = 12.9;
  config["toTime"] = -0.5;
  Export job;
  ASSERT_FALSE(GetExportOf(config, job));
  EXPECT_EQ(job.ExportConfiguration->FromTime, 12);
  EXPECT_EQ(job.ExportConfiguration->ToTime, 0);
  config["toTime"] = -7.99;
  ASSERT_FALSE(GetExportOf(config, job));
  EXPECT_EQ(job.ExportConfiguration->ToTime, -7);
}

// What the encoder writes for an empty configuration decodes again: null
// parameters and a null sink are none, not failures.
TEST(TolkIngestion, NullParametersAndSinkDecodeToNone) {
  Export job;
  job.Name = "e";
  job.ExportConfiguration.emplace();
  job.ExportConfiguration->LogStore = "s";
  Export back;
  ASSERT_FALSE(DecodeTolk(EncodeTolk(job).value(), back));
  EXPECT_EQ(back, job);
}

// Members missing or of another kind, and times a 64-bit integer cannot
// hold: each an error value, never the end of the process.
TEST(TolkIngestion, BrokenConfigurationsAreClientErrors) {
  const std::vector<std::string> missing = {"sink",     "parameters", "fromTime", "toTime",
                                            "logstore", "roleArn",    "version"};
  std::vector<std::pair<std::string, nlohmann::json>> broken;
  for (const auto& key : missing) {
    auto config = GoodConfiguration();
    config.erase(key);
    broken.emplace_back("no " + key, config);
  }
  const std::vector<std::pair<std::string, std::pair<nlohmann::json::json_pointer, nlohmann::json>>> changed = {
      {"sink text", {"/sink"_json_pointer, "General"}},
      {"sink list", {"/sink"_json_pointer, nlohmann::json::array()}},
      {"no sink type", {"/sink"_json_pointer, nlohmann::json::object()}},
      {"sink type number", {"/sink/type"_json_pointer, 3}},
      {"sink type null", {"/sink/type"_json_pointer, nullptr}},
      {"sink field mistyped", {"/sink/fields"_json_pointer, "x"}},
      {"parameters list", {"/parameters"_json_pointer, nlohmann::json::array()}},
      {"parameter number", {"/parameters/k"_json_pointer, 5}},
      {"parameter null", {"/parameters/k"_json_pointer, nullptr}},
      {"fromTime text", {"/fromTime"_json_pointer, "1"}},
      {"fromTime null", {"/fromTime"_json_pointer, nullptr}},
      {"toTime huge", {"/toTime"_json_pointer, 1e300}},
      {"fromTime 2^63", {"/fromTime"_json_pointer, 9223372036854775808.0}},
      {"logstore number", {"/logstore"_json_pointer, 1}},
      {"roleArn object", {"/roleArn"_json_pointer, nlohmann::json::object()}},
      {"version null", {"/version"_json_pointer, nullptr}},
  };
  for (const auto& [what, change] : changed) {
    auto config = GoodConfiguration();
    config[change.first] = change.second;
    broken.emplace_back(what, config);
  }
  broken.emplace_back("configuration text", "config");
  for (const auto& [what, config] : broken) {
    Export job;
    auto err = GetExportOf(config, job);
    ASSERT_TRUE(err) << what;
    ASSERT_NE(AsServiceError(err), nullptr) << what;
    EXPECT_EQ(AsServiceError(err)->Code, "ClientError") << what;
    EXPECT_EQ(job.Name, "e") << what;  // filled as far as it decoded
  }
}

TEST(TolkIngestion, OneBrokenConfigurationFailsTheListing) {
  ExampleClient ex;
  FakeTransport t({});
  auto bad = GoodConfiguration();
  bad.erase("sink");
  t.ok_body =
      nlohmann::json{
          {"total", 2},
          {"count", 2},
          {"results",
           {{{"name", "a"}, {"configuration", GoodConfiguration()}}, {{"name", "b"}, {"configuration", bad}}}}}
          .dump();
  ExportList page;
  auto err = ListExport(ex.c, "proj", "s", "", "", 0, 10, page);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
  ASSERT_EQ(page.Results.size(), 2u);
  EXPECT_TRUE(page.Results[0].ExportConfiguration->DataSink.has_value());
}

// The token client forwards the job rows: a 401, a fetch and a good second
// try make two tries; a 403 is the only try.
TEST(TolkIngestion, TokenClientRetriesTheJobRowsAfterAFetch) {
  using namespace std::chrono_literals;
  const std::vector<std::pair<std::string, std::function<clienterror::Error(TokenAutoUpdateClient&)>>> ops = {
      {"GetExport",
       [](TokenAutoUpdateClient& c) {
         Export out;
         return c.GetExport("p", "e", out);
       }},
      {"ListIngestion",
       [](TokenAutoUpdateClient& c) {
         IngestionList out;
         return c.ListIngestion("p", "s", "", "", 0, 10, out);
       }},
      {"RestartExport", [](TokenAutoUpdateClient& c) { return c.RestartExport("p", Export{}); }},
  };
  for (int refused_status : {401, 403}) {
    for (const auto& [name, call] : ops) {
      auto clock = std::make_shared<runtime::FakeClock>();
      auto inner = std::make_shared<tokentest::FakeInner>();
      tokentest::CountingTokens tokens{clock};
      TokenAutoUpdateClient client(inner, tokens.Function(), std::make_shared<ShutdownSignal>(), clock->Now() + 1h,
                                   clock, TokenAutoUpdateClient::Options{});
      inner->answer = [&inner, refused_status] {
        return inner->calls == 1 ? MakeError(refused_status, "Refused", "") : clienterror::Error();
      };
      clock->Advance(5s);  // past the fetch gate of a fresh client
      const auto err = call(client);
      EXPECT_EQ(static_cast<bool>(err), refused_status == 403) << name;
      EXPECT_EQ(inner->calls.load(), refused_status == 401 ? 2 : 1) << name;
      EXPECT_EQ(tokens.calls->load(), refused_status == 401 ? 1 : 0) << name;
    }
  }
}

}  // namespace
}  // namespace sylvane::sdk::tolk
