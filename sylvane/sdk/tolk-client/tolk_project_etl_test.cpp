// ETL jobs of a project handle against the scripted transport: the
// parameter that arrives as JSON text, absent parts written as null, the
// update path, the name listing, and failures returned as they came.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/etl_job_project.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;

Result<ETLJob> GetJobOf(const std::string& reply) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = reply;
  LogProject p = Convert(ex.c, "proj");
  return GetETLJob(p, "j");
}

TEST(TolkProjectETL, ParameterTextBecomesItsObject) {
  auto job = GetJobOf(R"({"etlJobName":"j","functionParameter":"{\"a\":1}","enable":true})");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->FunctionParameter, nlohmann::json({{"a", 1}}));
  EXPECT_TRUE(job->Enable);
  const std::string again = EncodeTolk(*job).value();
  EXPECT_NE(again.find(R"("functionParameter":{"a":1})"), std::string::npos) << again;
}

TEST(TolkProjectETL, OtherParameterKindsStayAsDecoded) {
  for (const char* value : {R"({"a":[1,{"b":null}]})", "5", "[1,2]", "true", "null"}) {
    auto job = GetJobOf(std::string(R"({"functionParameter":)") + value + "}");
    ASSERT_TRUE(job) << value;
    EXPECT_EQ(job->FunctionParameter, nlohmann::json::parse(value)) << value;
  }
}

// A text that is not a JSON object fails the whole read with the parser's
// error (not a client error); one nested beyond a reply's bound is refused
// before parsing.
TEST(TolkProjectETL, ParameterTextThatIsNoObjectFailsTheRead) {
  const std::string deep = "{\\\"a\\\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string("7"), deep}) {
    auto job = GetJobOf(R"({"etlJobName":"j","functionParameter":")" + text + R"("})");
    ASSERT_FALSE(job) << text.substr(0, 20);
    EXPECT_EQ(AsServiceError(job.error()), nullptr) << job.error().Text();
  }
}

TEST(TolkProjectETL, AbsentPartsAreWrittenAsNull) {
  ETLJob job;
  job.JobName = "j";
  job.SourceConfig.emplace();
  job.SourceConfig->LogstoreName = "src";
  EXPECT_EQ(EncodeTolk(job).value(),
            R"({"etlJobName":"j","sourceConfig":{"logstoreName":"src"},"triggerConfig":null,)"
            R"("functionConfig":null,"functionParameter":null,"logConfig":null,"enable":false,)"
            R"("createTime":0,"updateTime":0})");
}

TEST(TolkProjectETL, RequestsOfTheHandle) {
  ExampleClient ex;
  FakeTransport t({});
  LogProject p = Convert(ex.c, "proj");
  ETLJob job;
  job.JobName = "old";
  job.FunctionParameter = {{"k", "v"}};
  ASSERT_FALSE(CreateETLJob(p, job));
  ASSERT_FALSE(UpdateETLJob(p, "new/1", job));
  ASSERT_FALSE(DeleteETLJob(p, "a b"));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/etljobs");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/etljobs/new%2F1");
  const auto body = nlohmann::json::parse(RequestBody(reqs[1]));
  EXPECT_EQ(body["etlJobName"], "old");
  EXPECT_EQ(body["functionParameter"]["k"], "v");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].url, "http://proj.example.test/etljobs/a%20b");
}

TEST(TolkProjectETL, ListingReturnsTheNamesOrNone) {
  struct Case {
    std::string reply;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {R"({"etlJobNameList":["a","b"],"total":2})", {"a", "b"}},
      {"{}", {}},
      {R"({"etlJobNameList":null})", {}},
  };
  for (const auto& c : cases) {
    ExampleClient ex;
    FakeTransport t({});
    t.ok_body = c.reply;
    LogProject p = Convert(ex.c, "proj");
    auto names = ListETLJobs(p);
    ASSERT_TRUE(names) << c.reply;
    EXPECT_EQ(*names, c.names) << c.reply;
    EXPECT_EQ(t.requests().at(0).url, "http://proj.example.test/etljobs");
  }
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = R"({"etlJobNameList":"a"})";
  LogProject p = Convert(ex.c, "proj");
  auto names = ListETLJobs(p);
  ASSERT_FALSE(names);
  EXPECT_EQ(AsServiceError(names.error()), nullptr);  // the decoder's own failure
}

// Unlike the other handle operations, a failure is not made a client error.
TEST(TolkProjectETL, FailuresComeBackAsTheyCame) {
  ExampleClient ex;
  {
    FakeTransport t({std::string("connection refused")});
    LogProject p = Convert(ex.c, "proj");
    auto err = CreateETLJob(p, ETLJob{});
    ASSERT_TRUE(err);
    EXPECT_EQ(AsServiceError(err), nullptr) << err.Text();
    EXPECT_TRUE(err.Is(kettu::ErrTransport)) << err.Text();
    EXPECT_EQ(t.requests().size(), 1u);  // a POST is not repeated after a transport failure
  }
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"JobNotExist","errorMessage":"no such job"})";
    LogProject p = Convert(ex.c, "proj");
    auto job = GetETLJob(p, "j");
    ASSERT_FALSE(job);
    ASSERT_NE(AsServiceError(job.error()), nullptr);
    EXPECT_EQ(AsServiceError(job.error())->Code, "JobNotExist");
    EXPECT_EQ(AsServiceError(job.error())->HTTPCode, 404);
  }
  auto job = GetJobOf("not json");
  ASSERT_FALSE(job);
  EXPECT_EQ(AsServiceError(job.error()), nullptr);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
