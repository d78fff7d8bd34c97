// Shards: the list through the handle, split, merge and cursor times sent by
// the Client, and the preceding cursor, against the scripted transport.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/common/utils/aes.h"
#include "sylvane/sdk/tolk-client/client_shard.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::FakeTransport;

using ShardClient = tolktest::ExampleClient;

constexpr const char* kShards =
    R"([{"shardID":0,"status":"readwrite","inclusiveBeginKey":"00","exclusiveEndKey":"80","createTime":5},)"
    R"({"shardID":1,"status":"readonly"}])";

TEST(TolkShards, SplitMergeAndCursorQueries) {
  ShardClient sc;
  FakeTransport t({});
  t.ok_body = kShards;
  std::vector<Shard> out;
  ASSERT_FALSE(SplitShard(sc.c, "proj", "app/x", 3, "", out));
  ASSERT_FALSE(SplitShard(sc.c, "proj", "app", 3, "7f a", out));
  ASSERT_FALSE(SplitNumShard(sc.c, "proj", "app", 3, 0, out));
  ASSERT_FALSE(SplitNumShard(sc.c, "proj", "app", 3, -1, out));
  ASSERT_FALSE(SplitNumShard(sc.c, "proj", "app", 3, 2, out));
  ASSERT_FALSE(MergeShards(sc.c, "proj", "app", 4, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ExclusiveBeginKey, "80");
  EXPECT_EQ(out[0].CreateTime, 5);
  EXPECT_EQ(out[1].Status, "readonly");
  t.ok_body = "{}";
  CursorTime when;
  ASSERT_FALSE(GetCursorTime(sc.c, "proj", "app", 1, "MTA+/w==", when));
  EXPECT_EQ(when.unix_seconds, 0);
  const auto reqs = t.requests();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/logstores/app%2Fx/shards/3?action=split"},
      {"POST", "/logstores/app/shards/3?action=split&key=7f+a"},
      {"POST", "/logstores/app/shards/3?action=split"},
      {"POST", "/logstores/app/shards/3?action=split"},
      {"POST", "/logstores/app/shards/3?action=split&shardCount=2"},
      {"POST", "/logstores/app/shards/4?action=merge"},
      {"GET", "/logstores/app/shards/1?cursor=MTA%2B%2Fw%3D%3D&type=cursor_time"},
  };
  ASSERT_EQ(reqs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first) << i;
    EXPECT_EQ(reqs[i].url, "http://proj.example.test" + want[i].second) << i;
    bool content_type = false;
    for (const auto& [k, v] : reqs[i].headers) content_type |= k == "Content-Type";
    EXPECT_FALSE(content_type) << i;
  }
}

TEST(TolkShards, DecodingFailuresAreTheDecodersOwn) {
  ShardClient sc;
  FakeTransport t({});
  t.ok_body = R"({"shardID":1})";  // not a list
  std::vector<Shard> out;
  const auto err = SplitShard(sc.c, "proj", "app", 0, "", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServiceError(err), nullptr) << err.Text();
  t.ok_body = R"([{"shardID":1},{"shardID":"x","status":"kept"}])";
  ASSERT_TRUE(MergeShards(sc.c, "proj", "app", 0, out));
  ASSERT_EQ(out.size(), 2u);  // the list as far as it decoded
  EXPECT_EQ(out[1].Status, "kept");

  t.ok_body = "not json";
  auto listed = sc.c.ListShards("proj", "app");
  ASSERT_FALSE(listed);
  const auto* bad = AsBadResponse(listed.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->RespBody, "not json");
  EXPECT_EQ(bad->HTTPCode, 200);
  t.ok_body = kShards;
  listed = sc.c.ListShards("proj", "app");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(t.requests().back().url, "http://proj.example.test/logstores/app/shards");
}

TEST(TolkShards, PrecedingCursorTable) {
  struct Case {
    std::string decoded;  // the cursor's content; empty: `raw` is the cursor itself
    std::string raw;
    std::string want;  // the preceding cursor's content; empty: refused
  };
  const std::vector<Case> cases = {
      {"100", "", "99"},
      {"0", "", "-1"},
      {"+5", "", "4"},
      {"-9223372036854775807", "", "-9223372036854775808"},
      {"-9223372036854775808", "", ""},  // no integer before the smallest
      {"9223372036854775808", "", ""},   // beyond 64 bits
      {"12a", "", ""},
      {"-", "", ""},
      {" 1", "", ""},
      {"", "not base64!", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const std::string cursor = c.raw.empty() && !c.decoded.empty() ? utils::Base64Encode(c.decoded) : c.raw;
    auto got = PrevCursor(cursor);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.decoded << c.raw;
      ASSERT_NE(AsServiceError(got.error()), nullptr);
      EXPECT_EQ(AsServiceError(got.error())->Code, "ClientError");
    } else {
      ASSERT_TRUE(got) << c.decoded;
      EXPECT_EQ(utils::Base64Decode(*got).value(), c.want) << c.decoded;
    }
  }
}

TEST(TolkShards, PrecedingCursorTimeAsksForTheCursorBefore) {
  ShardClient sc;
  FakeTransport t({});
  t.ok_body = R"({"cursor_time":1700000000})";
  CursorTime when;
  ASSERT_FALSE(GetPrevCursorTime(sc.c, "proj", "app", 2, utils::Base64Encode("100"), when));
  EXPECT_EQ(when.unix_seconds, 1700000000);
  EXPECT_EQ(when.local.tm_year + 1900 >= 2023, true);
  ASSERT_EQ(t.requests().size(), 1u);
  // "99" is "OTk=": its "=" goes out percent-encoded.
  EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/logstores/app/shards/2?cursor=OTk%3D&type=cursor_time");
  ASSERT_TRUE(GetPrevCursorTime(sc.c, "proj", "app", 2, utils::Base64Encode("-9223372036854775808"), when));
  EXPECT_EQ(t.requests().size(), 1u);  // refused before sending
}

}  // namespace
}  // namespace sylvane::sdk::tolk
