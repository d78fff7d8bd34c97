// Consumer groups and checkpoints against the scripted transport: bodies,
// the "0" size header, query order, and the null and mistyped entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client_consumer.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::FakeTransport;

using ConsumerClient = tolktest::ExampleClient;

TEST(TolkConsumer, BodiesHeadersAndQueries) {
  ConsumerClient cc;
  FakeTransport t({});
  t.ok_body = "[]";
  ShardIds granted{9};
  ASSERT_FALSE(CreateConsumerGroup(cc.c, "proj", "app", ConsumerGroup{"g", 30, true}));
  ASSERT_FALSE(UpdateConsumerGroup(cc.c, "proj", "app", ConsumerGroup{"g/1", 0, false}));
  ASSERT_FALSE(UpdateConsumerGroup(cc.c, "proj", "app", ConsumerGroup{"g", 30, true}));
  ASSERT_FALSE(HeartBeat(cc.c, "proj", "app", "g", "c 1", {}, granted));
  EXPECT_TRUE(granted.empty());
  ASSERT_FALSE(UpdateCheckpoint(cc.c, "proj", "app", "g", "c1", 2, "MTA=", false));
  ASSERT_FALSE(DeleteConsumerGroup(cc.c, "proj", "app", "g"));
  struct Want {
    std::string method, path, body;
    bool content_type;
  };
  const std::vector<Want> want = {
      {"POST", "/logstores/app/consumergroups", R"({"consumerGroup":"g","timeout":30,"order":true})", true},
      {"PUT", "/logstores/app/consumergroups/g%2F1", R"({"order":false})", true},
      {"PUT", "/logstores/app/consumergroups/g", R"({"order":true,"timeout":30})", true},
      {"POST", "/logstores/app/consumergroups/g?consumer=c+1&type=heartbeat", "[]", true},
      {"POST", "/logstores/app/consumergroups/g?consumer=c1&forceSuccess=false&type=checkpoint",
       R"({"checkpoint":"MTA=","shard":2})", true},
      {"DELETE", "/logstores/app/consumergroups/g", "", false},
  };
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].url, "http://proj.example.test" + want[i].path) << i;
    EXPECT_EQ(reqs[i].body ? kettu::ReadAll(*reqs[i].body).value() : "", want[i].body) << i;
    EXPECT_EQ(tolktest::RequestHeader(reqs[i], "X-Log-Bodyrawsize"), "0") << i;
    EXPECT_EQ(tolktest::RequestHeader(reqs[i], "Content-Type") != "<none>", want[i].content_type) << i;
  }
  EXPECT_EQ(ToString(ConsumerGroup{"g", 30, true}), "[ConsumerGroupName: g, Timeout: 30, InOrder: true]");
}

TEST(TolkConsumer, RepliesAndTheirBadEntries) {
  ConsumerClient cc;
  FakeTransport t({});
  ConsumerGroups groups;
  t.ok_body = R"([{"name":"a","timeout":5,"order":true},{"name":"b"}])";
  ASSERT_FALSE(ListConsumerGroup(cc.c, "proj", "app", groups));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ConsumerGroupName, "a");
  EXPECT_EQ(groups[0].Timeout, 5);
  EXPECT_TRUE(groups[0].InOrder);

  // A null entry is an error value with the groups before it.
  t.ok_body = R"([{"name":"a"},null,{"name":"c"}])";
  auto err = ListConsumerGroup(cc.c, "proj", "app", groups);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServiceError(err), nullptr) << "the decoder's own error";
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ConsumerGroupName, "a");

  t.ok_body = R"([{"shard":1,"checkpoint":"x","updateTime":7,"consumer":"c"},{"shard":"2"}])";
  CheckPoints points;
  ASSERT_TRUE(GetCheckpoint(cc.c, "proj", "app", "g", points));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].UpdateTime, 7);

  ShardIds granted;
  for (const char* body : {"[1,\"x\",null,3]", "{}"}) {
    t.ok_body = body;
    EXPECT_FALSE(HeartBeat(cc.c, "proj", "app", "g", "c", {0, 1}, granted)) << body;
  }
  // A reply that is not JSON grants nothing new, and says so.
  t.ok_body = "not json";
  const clienterror::Error not_json = HeartBeat(cc.c, "proj", "app", "g", "c", {0, 1}, granted);
  ASSERT_TRUE(not_json);
  ASSERT_NE(AsServiceError(not_json), nullptr);
  EXPECT_EQ(AsServiceError(not_json)->Message, "json: reply is not well-formed JSON");
  t.ok_body = "[1,\"x\",null,3]";
  ASSERT_FALSE(HeartBeat(cc.c, "proj", "app", "g", "c", {0, 1}, granted));
  EXPECT_EQ(granted, (ShardIds{1, 3}));
}

TEST(TolkConsumer, FailuresBecomeClientErrorsOrStayServiceErrors) {
  ConsumerClient cc;
  {
    FakeTransport down(std::vector<FakeTransport::Answer>(7, std::string("connection refused")));
    ConsumerGroups groups;
    CheckPoints points;
    ShardIds granted;
    const clienterror::Error errs[] = {
        CreateConsumerGroup(cc.c, "proj", "app", ConsumerGroup{}),
        UpdateConsumerGroup(cc.c, "proj", "app", ConsumerGroup{}),
        DeleteConsumerGroup(cc.c, "proj", "app", "g"),
        ListConsumerGroup(cc.c, "proj", "app", groups),
        HeartBeat(cc.c, "proj", "app", "g", "c", {}, granted),
        UpdateCheckpoint(cc.c, "proj", "app", "g", "c", 0, "", true),
        GetCheckpoint(cc.c, "proj", "app", "g", points),
    };
    for (const auto& err : errs) {
      ASSERT_NE(AsServiceError(err), nullptr) << err.Text();
      EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
      EXPECT_EQ(AsServiceError(err)->HTTPCode, -1);
    }
  }
  FakeTransport missing({404});
  missing.error_body = R"({"errorCode":"ConsumerGroupNotExist","errorMessage":"no"})";
  const auto err = DeleteConsumerGroup(cc.c, "proj", "app", "g");
  ASSERT_NE(AsServiceError(err), nullptr);
  EXPECT_EQ(AsServiceError(err)->HTTPCode, 404);
  EXPECT_EQ(AsServiceError(err)->Code, "ConsumerGroupNotExist");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
