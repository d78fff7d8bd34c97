// The index and shippers of a log store against the scripted transport:
// the index's omit rules, the shipper's one target type, the headers of each
// request and the failures that come back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/log_store_index.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;
using tolktest::RequestHeader;

std::string Encoded(const Index& index) { return EncodeTolk(index).value(); }

TEST(TolkIndex, OmitRules) {
  EXPECT_EQ(Encoded(Index{}), R"({"log_reduce":false})");
  Index index;
  index.Keys["b"].Type = "long";
  index.Keys["a"].Token = std::vector<std::string>{};
  index.Keys["a"].Alias = "x";
  index.Keys["a"].JsonKeys["s"] = JsonKey{"text", "", true};
  index.Keys["a"].JsonKeys["n"] = std::nullopt;
  index.Line = IndexLine{std::vector<std::string>{",", " "}, true, {"k"}, {}, false};
  index.Ttl = 7;
  index.LogReduceBlackListDict = {"w"};
  EXPECT_EQ(Encoded(index), R"({"keys":{"a":{"token":[],"caseSensitive":false,"type":"","alias":"x","chn":false,)"
                            R"("json_keys":{"n":null,"s":{"type":"text","doc_value":true}}},)"
                            R"("b":{"token":null,"caseSensitive":false,"type":"long","chn":false}},)"
                            R"("line":{"token":[","," "],"caseSensitive":true,"include_keys":["k"],"chn":false},)"
                            R"("ttl":7,"log_reduce":false,"log_reduce_black_list":["w"]})");
  Index back;
  ASSERT_FALSE(DecodeTolk(Encoded(index), back));
  EXPECT_EQ(back, index);
}

TEST(TolkIndex, RequestsAndExistence) {
  ExampleClient ex;
  LogStore store = ConvertLogstore(ex.c, "proj", "app");
  {
    FakeTransport t({});
    ASSERT_FALSE(CreateIndexString(store, "{not json"));
    ASSERT_FALSE(DeleteIndex(store));
    const auto reqs = t.requests();
    EXPECT_EQ(reqs[0].url, "http://proj.example.test/logstores/app/index");
    EXPECT_EQ(RequestBody(reqs[0]), "{not json");
    for (const auto& r : reqs) {
      EXPECT_EQ(RequestHeader(r, "Content-Type"), "application/json");
      EXPECT_EQ(RequestHeader(r, "Accept-Encoding"), "deflate");
    }
    EXPECT_EQ(RequestHeader(reqs[1], "X-Log-Bodyrawsize"), "0");
  }
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"IndexConfigNotExist","errorMessage":"none"})";
    auto r = CheckIndexExist(store);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"LogStoreNotExist","errorMessage":"none"})";
    auto r = CheckIndexExist(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(AsServiceError(r.error())->Code, "LogStoreNotExist");  // unchanged, not a client error
  }
  {
    FakeTransport t({});
    t.ok_body = R"({"ttl":"seven"})";
    auto r = GetIndex(store);
    ASSERT_FALSE(r);
    ASSERT_NE(AsBadResponse(r.error()), nullptr);
    auto text = GetIndexString(store);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, t.ok_body);
  }
}

TEST(TolkShipper, OnlyPelkDecodes) {
  const std::string pelk =
      R"({"shipperName":"s","targetType":"pelk","targetConfiguration":{"pelkBucket":"b","bufferSize":5,)"
      R"("extra":1,"storage":{"format":"json","detail":{"enableTag":true}}}})";
  Shipper s;
  ASSERT_FALSE(DecodeTolk(pelk, s));
  ASSERT_TRUE(s.TargetConfiguration);
  EXPECT_EQ(s.TargetConfiguration->PelkBucket, "b");
  EXPECT_EQ(s.TargetConfiguration->BufferSize, 5);
  EXPECT_EQ(s.TargetConfiguration->Storage.Detail, nlohmann::json({{"enableTag", true}}));
  EXPECT_NE(s.RawTargetConfiguration.find("extra"), std::string::npos);
  // Written back, the typed configuration drops what it does not know.
  const std::string out = EncodeTolk(s).value();
  EXPECT_EQ(out.find("extra"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with(R"({"shipperName":"s","targetType":"pelk","targetConfiguration":{"pelkBucket":"b",)"))
      << out;
  EXPECT_EQ(EncodeTolk(Shipper{"n", "pelk", "", std::nullopt}).value(),
            R"({"shipperName":"n","targetType":"pelk","targetConfiguration":null})");

  const Shipper before = s;
  for (const char* type : {"PELK", "other"}) {
    auto err = DecodeTolk(std::string(R"({"shipperName":"t","targetType":")") + type + R"("})", s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(std::string("unknown target type ") + type), std::string::npos) << err.Text();
    EXPECT_EQ(s, before);
  }
  EXPECT_TRUE(DecodeTolk(R"({"targetType":"pelk","targetConfiguration":{"bufferSize":"x"}})", s));
  EXPECT_EQ(s, before);
}

TEST(TolkShipper, RequestsAndReplies) {
  ExampleClient ex;
  LogStore store = ConvertLogstore(ex.c, "proj", "app");
  FakeTransport t({});
  Shipper s{"a/b", "pelk", "", PELKShipperConfig{}};
  ASSERT_FALSE(CreateShipper(store, s));
  ASSERT_FALSE(UpdateShipper(store, s));
  ASSERT_FALSE(DeleteShipper(store, "a/b"));
  t.ok_body = R"({"shipperName":"x","targetType":"other"})";
  auto got = GetShipper(store, "x");
  ASSERT_FALSE(got);
  EXPECT_NE(AsBadResponse(got.error()), nullptr);
  t.ok_body = R"({"count":2,"shipper":["s1","s2"]})";
  auto names = ListShipper(store);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"s1", "s2"}));
  t.ok_body = "not json";
  names = ListShipper(store);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/logstores/app/shipper");
  EXPECT_EQ(RequestHeader(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/logstores/app/shipper/a%2Fb");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(RequestHeader(reqs[2], "Content-Type"), "<none>");
  EXPECT_EQ(RequestHeader(reqs[2], "X-Log-Bodyrawsize"), "0");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
