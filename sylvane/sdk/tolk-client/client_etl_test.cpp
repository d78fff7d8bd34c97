// ETL jobs against the scripted transport: omit rules, fixed query texts,
// names as one segment, and replies that do not decode.
#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/tolk-client/client_etl.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;
using tolktest::RequestHeader;

TEST(TolkETL, EmptyJobKeepsOnlyItsAlwaysWrittenKeys) {
  EXPECT_EQ(EncodeTolk(ETL{}).value(),
            R"({"configuration":{"accessKeyId":"","accessKeySecret":"","logstore":"","script":"","version":0,)"
            R"("sinks":null},"displayName":"","name":"","schedule":{"type":""},"type":"","status":""})");
}

TEST(TolkETL, RequestsOfTheFamily) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = R"({"total":1,"count":1,"results":[{"name":"j","configuration":{"toTime":5}}]})";
  ListETLResponse page;
  ASSERT_FALSE(ListETL(ex.c, "proj", 0, 100, page));
  ASSERT_EQ(page.Results.size(), 1u);
  EXPECT_EQ(page.Results[0].Configuration.ToTime, 5);
  ASSERT_FALSE(StartETL(ex.c, "proj", "a/b?c"));
  ASSERT_FALSE(StopETL(ex.c, "proj", "j"));
  ETL job;
  job.Name = "j";
  ETLSink sink;
  sink.Name = "s";
  sink.Type = "General";
  job.Configuration.ETLSinks.push_back(sink);
  ASSERT_FALSE(RestartETL(ex.c, "proj", job));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/jobs?offset=0&size=100&jobType=ETL");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/jobs/a%2Fb%3Fc?action=START");
  EXPECT_EQ(RequestBody(reqs[1]), "");
  EXPECT_EQ(RequestHeader(reqs[1], "X-Log-Bodyrawsize"), "0");
  EXPECT_EQ(reqs[2].url, "http://proj.example.test/jobs/j?action=STOP");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].url, "http://proj.example.test/jobs/j?action=RESTART");
  EXPECT_NE(RequestBody(reqs[3]).find(R"("sinks":[{"accessKeyId":"","accessKeySecret":"","endpoint":"",)"
                                      R"("logstore":"","name":"s","project":"","type":"General"}])"),
            std::string::npos)
      << RequestBody(reqs[3]);
}

TEST(TolkETL, RepliesThatDoNotDecodeAreClientErrors) {
  ExampleClient ex;
  for (const char* body : {"not json", R"({"name":"j","createTime":4294967296})"}) {
    FakeTransport t({});
    t.ok_body = body;
    ETL job;
    auto err = GetETL(ex.c, "proj", "j", job);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
    EXPECT_EQ(AsServiceError(err)->HTTPCode, -1);
  }
  FakeTransport t({});
  t.ok_body = R"({"name":"j","createTime":4294967296})";
  ETL job;
  EXPECT_TRUE(GetETL(ex.c, "proj", "j", job));
  EXPECT_EQ(job.Name, "j");  // filled as far as it decoded
}

}  // namespace
}  // namespace sylvane::sdk::tolk
