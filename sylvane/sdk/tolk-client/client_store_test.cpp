// Log-store administration and the project calls against the scripted
// transport: paths, queries, bodies, existence checks and retries.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client_project.h"
#include "sylvane/sdk/tolk-client/client_store.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::FakeTransport;

struct AdminFixture {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  Client client;
  AdminFixture() {
    client.Endpoint = "http://example.test";
    client.AccessKeyID = "id";
    client.AccessKeySecret = "secret";
    client.clock = clock;
    client.random = [] { return 0.5; };
  }
  // Runs fn on a thread while this one moves the fake clock past its waits.
  void Run(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    while (!done) {
      if (clock->WaitForPending(1, 20ms)) clock->Advance(1s);
    }
    t.join();
  }
};

std::string Body(const kettu::HttpRequest& r) { return r.body ? kettu::ReadAll(*r.body).value() : std::string(); }

std::optional<std::string> HeaderOf(const kettu::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(TolkLogStore, RecordOmitsEmptyOptionalFields) {
  LogStore s;
  s.Name = "app";
  s.TTL = 30;
  s.ShardCount = 2;
  EXPECT_EQ(EncodeLogStore(s),
            R"({"logstoreName":"app","ttl":30,"shardCount":2,"enable_tracking":false,"autoSplit":false,)"
            R"("maxSplitShard":0,"appendMeta":false,"telemetryType":""})");
  s.HotTTL = 7;
  s.Mode = "standard";
  s.EncryptConf = EncryptConf{true, "default", std::nullopt};
  s.ProductType = "p<&>";
  const std::string full = EncodeLogStore(s);
  EXPECT_NE(full.find(R"("hot_ttl":7,"mode":"standard","encrypt_conf":{"enable":true,"encrypt_type":"default"})"),
            std::string::npos)
      << full;
  EXPECT_TRUE(full.ends_with(R"("productType":"p\u003c\u0026\u003e"})")) << full;
  const LogStore back = DecodeLogStore(R"({"LOGSTORENAME":"x","ttl":"bad","shardCount":4,"hot_ttl":7,"extra":1})");
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.TTL, 0);
  EXPECT_EQ(back.ShardCount, 4);
  EXPECT_EQ(back.HotTTL, 7);
}

TEST(TolkLogStore, OperationsPathsAndBodies) {
  AdminFixture f;
  FakeTransport t({});
  LogProject p = Convert(f.client, "proj");
  ASSERT_FALSE(CreateLogStore(p, "app", 30, 2, false, 0));
  ASSERT_FALSE(UpdateLogStore(p, "a/b", 7, 3));
  LogStore rec;
  rec.Name = "v2 store";
  ASSERT_FALSE(UpdateLogStoreV2(p, rec));
  ASSERT_FALSE(CreateLogStoreV2(p, rec));
  ASSERT_FALSE(DeleteLogStore(p, "a#b"));
  ASSERT_TRUE(ListLogStoreV2(p, 0, 0, "Metrics&x=1"));
  ASSERT_TRUE(ListLogStore(p));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/logstores");
  const std::string create_body = Body(reqs[0]);
  EXPECT_EQ(create_body, R"({"logstoreName":"app","ttl":30,"shardCount":2,"autoSplit":false,"maxSplitShard":0,)"
                         R"("enable_tracking":false})");
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(reqs[0], "Accept-Encoding"), "deflate");
  EXPECT_EQ(HeaderOf(reqs[0], "X-Log-Bodyrawsize"), std::to_string(create_body.size()));
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/logstores/a%2Fb");
  EXPECT_EQ(Body(reqs[1]), R"({"logstoreName":"a/b","ttl":7,"shardCount":3})");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].url, "http://proj.example.test/logstores/v2%20store");
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[4].url, "http://proj.example.test/logstores/a%23b");
  EXPECT_EQ(HeaderOf(reqs[4], "X-Log-Bodyrawsize"), "0");
  EXPECT_EQ(HeaderOf(reqs[4], "Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[5].url, "http://proj.example.test/logstores?offset=0&size=0&telemetryType=Metrics%26x%3D1");
}

TEST(TolkLogStore, GetBindsTheNameAskedAndListsNames) {
  AdminFixture f;
  FakeTransport t({});
  t.ok_body = R"({"logstoreName":"other","ttl":9,"logstores":["a","b"],"count":2})";
  LogProject p = Convert(f.client, "proj");
  auto s = GetLogStore(p, "mine");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "mine");
  EXPECT_EQ(s->TTL, 9);
  EXPECT_EQ(s->project.Name, "proj");
  EXPECT_EQ(s->PutLogCompressType(), kCompressLz4);
  auto names = ListLogStore(p);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST(TolkLogStore, CheckExistFalseOnlyForLogStoreNotExist) {
  AdminFixture f;
  LogProject p = Convert(f.client, "proj");
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"LogStoreNotExist","errorMessage":"gone"})";
    auto r = CheckLogstoreExist(p, "x");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    FakeTransport t({403});
    t.error_body = R"({"errorCode":"Unauthorized","errorMessage":"no"})";
    auto r = CheckLogstoreExist(p, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(AsServiceError(r.error())->Code, "Unauthorized");
  }
  {
    FakeTransport t({});
    auto r = CheckLogstoreExist(p, "x");
    ASSERT_TRUE(r && *r);
  }
}

TEST(TolkLogStore, OperationsAreRetriedAndFailAsClientErrors) {
  AdminFixture f;
  FakeTransport t({503, 200, std::string("reset by peer")});
  LogProject p = Convert(f.client, "proj");
  clienterror::Error del, create;
  f.Run([&] {
    del = DeleteLogStore(p, "x");
    create = CreateLogStore(p, "x", 1, 1, false, 0);
  });
  EXPECT_FALSE(del);
  ASSERT_TRUE(create);
  ASSERT_NE(AsServiceError(create), nullptr);
  EXPECT_EQ(AsServiceError(create)->HTTPCode, -1);
  EXPECT_EQ(t.requests().size(), 3u);
}

TEST(TolkProject, SevenCalls) {
  AdminFixture f;
  FakeTransport t({});
  t.ok_body = R"({"projectName":"p1","description":"d","status":"Normal","projects":[{"projectName":"p1"},)"
              R"({"projectName":"p2","region":"r"}],"count":2,"total":5})";
  ASSERT_TRUE(CreateProject(f.client, "p1", "d<>"));
  ASSERT_TRUE(UpdateProject(f.client, "p1", "e"));
  auto got = GetProject(f.client, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->project.Status, "Normal");
  EXPECT_FALSE(got->decode_error);
  auto names = ListProject(f.client);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"p1", "p2"}));
  auto page = ListProjectV2(f.client, 0, 5);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->count, 2);
  EXPECT_EQ(page->total, 5);
  ASSERT_EQ(page->projects.size(), 2u);
  EXPECT_EQ(page->projects[1].Region, "r");
  ASSERT_TRUE(CheckProjectExist(f.client, "p1"));
  EXPECT_FALSE(DeleteProject(f.client, "p1"));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].url, "http://p1.example.test/");
  EXPECT_EQ(Body(reqs[0]), R"({"projectName":"p1","description":"d\u003c\u003e"})");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(Body(reqs[1]), R"({"description":"e"})");
  EXPECT_EQ(reqs[3].url, "http://example.test/");
  EXPECT_EQ(reqs[4].url, "http://example.test/?offset=0&size=5");
  EXPECT_EQ(reqs[6].method, "DELETE");
}

TEST(TolkProject, CheckAndFailures) {
  AdminFixture f;
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"ProjectNotExist","errorMessage":"none"})";
    auto r = CheckProjectExist(f.client, "p1");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    FakeTransport t({404});
    t.error_body = "not json";
    auto r = GetProject(f.client, "p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(AsServiceError(r.error())->HTTPCode, -1);
  }
  {
    FakeTransport t({});
    t.ok_body = "[1]";
    auto r = GetProject(f.client, "p1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->decode_error);
  }
}

}  // namespace
}  // namespace sylvane::sdk::tolk
