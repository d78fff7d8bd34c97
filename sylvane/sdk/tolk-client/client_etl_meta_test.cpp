// ETL metadata and service logging against the scripted transport: the
// value map as an object going out and as JSON text coming back, the
// every-tag mark, missing records and undecodable values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client_etl_meta.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;

TEST(TolkEtlMeta, RequestsOfTheFamily) {
  ExampleClient ex;
  FakeTransport t({});
  LogProject p = Convert(ex.c, "proj");
  EtlMeta meta{"n", "k", "t", {{"b", "2"}, {"a", "1"}}};
  ASSERT_FALSE(CreateEtlMeta(p, meta));
  ASSERT_FALSE(DeleteEtlMeta(p, "n m", "k/1"));
  ASSERT_TRUE(ListEtlMeta(p, "n", 3, 4));
  ASSERT_TRUE(ListEtlMetaWithTag(p, "n", "tag", 0, 10));
  ASSERT_TRUE(ListEtlMetaName(p, 5, 6));
  Logging logging{"proj2", {{"operation_log", "ops"}}};
  ASSERT_FALSE(UpdateLogging(p, logging));
  ASSERT_FALSE(CreateLogging(p, Logging{}));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/etlmetas");
  EXPECT_EQ(RequestBody(reqs[0]),
            R"({"etlMetaName":"n","etlMetaKey":"k","etlMetaTag":"t","etlMetaValue":{"a":"1","b":"2"}})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].url,
            "http://proj.example.test/etlmetas?etlMetaName=n%20m&etlMetaKey=k%2F1"
            "&etlMetaTag=__all_etl_meta_tag_match__");
  EXPECT_EQ(reqs[2].url,
            "http://proj.example.test/etlmetas?offset=3&size=4&etlMetaName=n&etlMetaKey="
            "&etlMetaTag=__all_etl_meta_tag_match__");
  EXPECT_EQ(reqs[3].url,
            "http://proj.example.test/etlmetas?offset=0&size=10&etlMetaName=n&etlMetaKey="
            "&etlMetaTag=tag");
  EXPECT_EQ(reqs[4].url, "http://proj.example.test/etlmetanames?offset=5&size=6");
  EXPECT_EQ(reqs[5].method, "PUT");
  EXPECT_EQ(RequestBody(reqs[5]),
            R"({"loggingProject":"proj2","loggingDetails":[{"type":"operation_log","logstore":"ops"}]})");
  EXPECT_EQ(RequestBody(reqs[6]), R"({"loggingProject":"","loggingDetails":null})");
}

TEST(TolkEtlMeta, ValueTextsOfTheListing) {
  ExampleClient ex;
  LogProject p = Convert(ex.c, "proj");
  struct Case {
    const char* value_text;  // the item's "etlMetaValue", as JSON text
    bool ok;
    std::map<std::string, std::string> value;
  };
  const Case cases[] = {
      {R"({\"a\":\"1\"})", true, {{"a", "1"}}},
      {"null", true, {}},
      {R"({\"a\":1})", false, {}},
      {"[]", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    FakeTransport t({});
    t.ok_body = std::string(R"({"total":3,"count":1,"etlMetaList":[{"etlMetaName":"n","etlMetaKey":"k",)") +
                R"("etlMetaTag":"t","etlMetaValue":")" + c.value_text + R"("}]})";
    auto page = ListEtlMeta(p, "n", 0, 10);
    ASSERT_EQ(page.has_value(), c.ok) << c.value_text;
    if (page) {
      EXPECT_EQ(page->total, 3);
      ASSERT_EQ(page->metas.size(), 1u);
      EXPECT_EQ(page->metas[0], (EtlMeta{"n", "k", "t", c.value}));
    } else {
      const auto* e = AsServiceError(page.error());
      ASSERT_NE(e, nullptr) << c.value_text;
      EXPECT_EQ(e->Code, "ClientError");
      EXPECT_EQ(e->HTTPCode, -1);
    }
  }
}

TEST(TolkEtlMeta, MissingRecordIsNoError) {
  ExampleClient ex;
  LogProject p = Convert(ex.c, "proj");
  for (const char* body :
       {R"({"total":0,"count":0,"etlMetaList":[]})", R"({"count":0,"etlMetaList":[{"etlMetaValue":"broken"}]})"}) {
    FakeTransport t({});
    t.ok_body = body;
    auto got = GetEtlMeta(p, "n", "k");
    ASSERT_TRUE(got) << body;
    EXPECT_FALSE(got->has_value()) << body;
    EXPECT_EQ(t.requests()[0].url,
              "http://proj.example.test/etlmetas?offset=0&size=1&etlMetaName=n&etlMetaKey=k"
              "&etlMetaTag=__all_etl_meta_tag_match__");
  }
  FakeTransport t({});
  // A reply that is not JSON is no missing record.
  t.ok_body = "not json";
  auto not_json = GetEtlMeta(p, "n", "k");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().Text().find("json: reply is not well-formed JSON"), std::string::npos);
  t.ok_body = R"({"count":1,"etlMetaList":[{"etlMetaName":"n","etlMetaValue":"{}"},{"etlMetaName":"m"}]})";
  auto got = GetEtlMeta(p, "n", "k");
  ASSERT_FALSE(got);  // the second item's empty text is not JSON
  t.ok_body = R"({"count":2,"etlMetaList":[{"etlMetaName":"n","etlMetaValue":"{}"}]})";
  got = GetEtlMeta(p, "n", "k");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->MetaName, "n");
}

TEST(TolkEtlMeta, LoggingAndNamesRead) {
  ExampleClient ex;
  LogProject p = Convert(ex.c, "proj");
  FakeTransport t({});
  t.ok_body = R"({"loggingProject":"p2","loggingDetails":[{"type":"a","logstore":"s"}],)"
              R"("total":4,"count":1,"etlMetaNameList":["x"]})";
  auto logging = GetLogging(p);
  ASSERT_TRUE(logging);
  EXPECT_EQ(*logging, (Logging{"p2", {{"a", "s"}}}));
  auto names = ListEtlMetaName(p, 0, 1);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->Total, 4);
  EXPECT_EQ(names->EtlMetaNameList, (std::vector<std::string>{"x"}));
  ASSERT_FALSE(DeleteLogging(p));
  EXPECT_EQ(t.requests()[2].method, "DELETE");
  EXPECT_EQ(t.requests()[2].url, "http://proj.example.test/logging");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
