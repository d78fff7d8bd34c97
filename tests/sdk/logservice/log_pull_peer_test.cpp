// Log pulls against log_stub.py, the replies compressed by Python's own lz4
// (one raw block, no stored size): the decoded groups, the query order, the
// reply headers checked in order, and hostile or broken sizes and blocks
// refused as error values without a large allocation.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sylvane/common/utils/aes.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/log_store_pull.h"
#include "sylvane/sdk/tolk-client/model.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::tolk {
namespace {

// Gives each test its own stub process and a client pointed at it. A test queues replies with
// Script, calls the client, then reads what the stub recorded through Requests, so the reply
// handling and the request on the wire are checked in one place.
class PullStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<peertest::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py", "--id",
                                 "key-id", "--secret", "key-secret"},
        true);
    // Uses the name localhost because a dotted IPv4 endpoint is sent through a proxy, as the peer
    // test in logservice_peer_test.cpp shows.
    base_ = "http://localhost:" + std::to_string(stub_->port());
    client_.Endpoint = base_;
    client_.AccessKeyID = "key-id";
    client_.AccessKeySecret = "key-secret";
  }
  // A JSON list of answers (a single braced answer would be the object itself).
  void Script(const nlohmann::json& answers) {
    // A failed ASSERT here returns from Script alone. The test is marked failed but goes on
    // running with no answer queued, so later failures in the same test may be mere consequences.
    ASSERT_TRUE(answers.is_array());
    HeaderMap h{{"Content-Type", "application/json"}};
    auto r = SendHttp(HttpClient{}, "POST", base_ + "/_stub/script", h, answers.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  // If the stub can't be reached this yields an empty array, which a following size check reports.
  // Tests expect a read to start a fresh record, so read once per step and keep the result.
  nlohmann::json Requests() {
    auto r = SendHttp(HttpClient{}, "GET", base_ + "/_stub/requests", {}, std::nullopt);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
  }
  // A pull answer: the bytes compressed by the stub, with these headers.
  static nlohmann::json Answer(const std::string& raw, nlohmann::json headers) {
    // The raw bytes go as Base64 because encoded groups may hold bytes that are not valid in a
    // JSON string.
    return {{"status", 200}, {"lz4_of", utils::Base64Encode(raw)}, {"headers", std::move(headers)}};
  }

  std::unique_ptr<peertest::PeerProcess> stub_;
  std::string base_;
  Client client_;
};

// Builds three groups, t0 to t2, of 50 logs each. Values are runs of 40 equal letters that cycle
// through the alphabet (log 27 holds 'b'), so the compressor has matches to emit and the decoder
// is tested on more than literals.
LogGroupList SampleGroups() {
  LogGroupList list;
  for (int g = 0; g < 3; ++g) {
    LogGroup group;
    group.Topic = "t" + std::to_string(g);
    for (int i = 0; i < 50; ++i) {
      Log log;
      log.Time = 1700000000 + i;
      LogContent kv;
      kv.Key = "line";
      kv.Value = std::string(40, static_cast<char>('a' + i % 26));
      log.Contents.push_back(kv);
      group.Logs.push_back(log);
    }
    list.LogGroups.push_back(group);
  }
  return list;
}

TEST_F(PullStubTest, PythonBlockDecodesToTheSameGroups) {
  const LogGroupList want = SampleGroups();
  const std::string raw = Encode(want);
  // The announced size is that of the uncompressed encoding, which the client needs because the
  // block itself doesn't store it.
  Script(nlohmann::json::array({Answer(raw, {{"X-Log-Compresstype", "lz4"},
                                             {"X-Log-Cursor", "next-1"},
                                             {"X-Log-Bodyrawsize", std::to_string(raw.size())}})}));
  PulledLogs got;
  auto err = client_.PullLogs("proj", "app", 2, "c+/=", "", 10, got);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.groups, want);
  EXPECT_EQ(got.next_cursor, "next-1");
  const auto recs = Requests();
  ASSERT_EQ(recs.size(), 1u);
  // The empty end cursor is left out of the query, and the characters +, / and = of the cursor are
  // escaped; an unescaped + would read as a space.
  EXPECT_EQ(recs[0]["query"], "count=10&cursor=c%2B%2F%3D&type=logs");
  EXPECT_EQ(recs[0]["headers"]["accept-encoding"], "lz4");
  EXPECT_EQ(recs[0]["headers"]["accept"], "application/x-protobuf");

  // Leaves the count unset and the cursor empty. Both still appear in the query checked below, as
  // count=0 and cursor=, unlike the empty end cursor above.
  PullLogRequest all;
  all.Project = "proj";
  all.Logstore = "app";
  all.Cursor = "";
  all.EndCursor = "e";
  all.Query = "* | where a";
  all.PullMode = "scan";
  Script(nlohmann::json::array(
      {Answer("", {{"X-Log-Compresstype", "lz4"}, {"X-Log-Cursor", "n"}, {"X-Log-Bodyrawsize", "0"}})}));
  // Reuses got on purpose: it still holds the three groups of the first pull, so the empty list
  // below shows that a pull replaces old results instead of adding to them.
  ASSERT_FALSE(client_.PullLogsV2(all, got));
  EXPECT_TRUE(got.groups.LogGroups.empty());
  EXPECT_EQ(got.next_cursor, "n");
  EXPECT_EQ(Requests()[0]["query"], "count=0&cursor=&end_cursor=e&pullMode=scan&query=%2A+%7C+where+a&type=logs");
}

// Each case breaks one step, and the expected text tells which check came first: type present,
// type equal to lz4 in lower case, cursor present, size present, size numeric. The first case
// lacks both type and cursor, and the type error wins.
TEST_F(PullStubTest, ReplyHeadersAreCheckedInOrder) {
  const std::string raw = Encode(SampleGroups());
  const std::string size = std::to_string(raw.size());
  struct Case {
    const char* name;
    nlohmann::json headers;
    std::string text;
    // The next_cursor expected after the failure. A missing size leaves it at c2, while a size
    // that doesn't parse leaves it empty, so callers can't take a set cursor as a sign of success.
    std::string cursor;
  };
  const std::vector<Case> cases = {
      {"no type, no cursor", {{"X-Log-Bodyrawsize", size}}, "can't find 'x-log-compresstype' header", ""},
      {"capital LZ4", {{"X-Log-Compresstype", "LZ4"}}, "unexpected compress type:LZ4", ""},
      {"no cursor",
       {{"X-Log-Compresstype", "lz4"}, {"X-Log-Bodyrawsize", size}},
       "can't find 'x-log-cursor' header",
       ""},
      {"no size keeps the cursor",
       {{"X-Log-Compresstype", "lz4"}, {"X-Log-Cursor", "c2"}},
       "can't find 'x-log-bodyrawsize' header",
       "c2"},
      {"size not a number",
       {{"X-Log-Compresstype", "lz4"}, {"X-Log-Cursor", "c2"}, {"X-Log-Bodyrawsize", "12x"}},
       "invalid raw size \"12x\"",
       ""},
  };
  for (const auto& c : cases) {
    Script(nlohmann::json::array({Answer(raw, c.headers)}));
    // Declared inside the loop so that a cursor or bytes from an earlier case can't satisfy the
    // checks.
    PulledBytes got;
    const auto err = client_.GetLogsBytes("proj", "app", 0, "c", "", 1, got);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    EXPECT_EQ(got.next_cursor, c.cursor) << c.name;
    EXPECT_TRUE(got.bytes.empty()) << c.name;
  }
}

TEST_F(PullStubTest, HostileAndBrokenBlocksAreErrorValues) {
  const std::string raw = Encode(SampleGroups());
  // Type and cursor are valid here, so a refusal can come just from the size or the block.
  const auto headers = [](const std::string& size) {
    return nlohmann::json{{"X-Log-Compresstype", "lz4"}, {"X-Log-Cursor", "c"}, {"X-Log-Bodyrawsize", size}};
  };
  struct Case {
    const char* name;
    nlohmann::json answer;
    bool bad_response;  // else the decoder's own error
  };
  // The block for "abc" takes 4 bytes, a token and three literals, which allows 4 * 255 + 16 =
  // 1036 bytes, below the announced 4096. The last case has 6 bytes, which allows 1546, so its 500
  // passes the size limit and the decoder has to fail instead. Its string is built with an
  // explicit length because it contains a zero byte.
  const std::vector<Case> cases = {
      // Sizes no block of this length can hold: refused before any buffer.
      {"negative size", Answer(raw, headers("-1")), true},
      {"2^40 bytes", Answer(raw, headers("1099511627776")), true},
      {"beyond 255 per byte", Answer("abc", headers("4096")), true},
      {"block shorter than announced", Answer(raw, headers(std::to_string(raw.size() + 100))), true},
      {"not LZ4 at all",
       {{"status", 200},
        {"body_b64", utils::Base64Encode(std::string("\xff\xff\xff\xff\x00\x01", 6))},
        {"headers", headers("500")}},
       false},
  };
  for (const auto& c : cases) {
    Script(nlohmann::json::array({c.answer}));
    PulledLogs got;
    const auto err = client_.PullLogs("proj", "app", 0, "c", "", 1, got);
    ASSERT_TRUE(err) << c.name;
    // Compares both ways: a decoder failure must not turn up as a bad response either.
    EXPECT_EQ(AsBadResponse(err) != nullptr, c.bad_response) << c.name << ": " << err.Text();
    if (const auto* bad = AsBadResponse(err)) {
      EXPECT_EQ(bad->HTTPCode, 200) << c.name;
    }
    EXPECT_TRUE(got.groups.LogGroups.empty()) << c.name;
  }
  // The limits checked here fit 255 * n + 16, so 10 bytes give 2566. The last check shows the cap
  // of 256 MiB, which holds however long the block is.
  EXPECT_EQ(MaxPullRawSize(0), 16u);
  EXPECT_EQ(MaxPullRawSize(10), 2566u);
  EXPECT_EQ(MaxPullRawSize(std::size_t{1} << 40), std::size_t{256} << 20);
}

TEST_F(PullStubTest, CursorReplies) {
  // The reply's key is accepted in different letter cases.
  for (const char* key : {"cursor", "Cursor", "CURSOR"}) {
    // The outermost braces make the list and the next pair the one answer object. With a level
    // fewer, Script would get an object and its array check would fail.
    Script({{{"status", 200}, {"body", nlohmann::json{{key, "MTA="}}.dump()}}});
    auto got = client_.GetCursor("proj", "app", 1, "begin");
    ASSERT_TRUE(got) << key << ": " << got.error().Text();
    EXPECT_EQ(*got, "MTA=") << key;
  }
  // Three requests are on record, all alike; the first stands for them.
  EXPECT_EQ(Requests()[0]["query"], "type=cursor&from=begin");
  Script({{{"status", 200}, {"body", "not json"}}});
  auto bad = client_.GetCursor("proj", "app", 1, "end");
  ASSERT_FALSE(bad);
  ASSERT_NE(AsBadResponse(bad.error()), nullptr);
  // The error keeps the unparsed body, so a caller can see what the server sent.
  EXPECT_EQ(AsBadResponse(bad.error())->RespBody, "not json");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
