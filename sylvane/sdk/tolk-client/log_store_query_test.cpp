// Log queries against the scripted transport: the query text, reply
// headers, the JSON query's optional LZ4 body, the keys of the query info,
// and the repeat-until-complete loop on a fake clock.
#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/log_store_query.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::FakeTransport;

// The fake clock goes into the client before ConvertLogstore, so the store is made from a client
// that already runs on it. Tests then move or read time through `clock`.
struct QueryStore {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  Client c;
  LogStore store;
  QueryStore() {
    c.Endpoint = "http://example.test";
    c.AccessKeyID = "id";
    c.AccessKeySecret = "secret";
    c.clock = clock;
    store = ConvertLogstore(c, "proj", "app");
  }
};

// Takes the text after the first '?'. For a URL without one, find gives npos, npos + 1 wraps to 0
// and the whole URL comes back, so a comparison fails visibly instead of throwing.
std::string QueryOf(const kettu::HttpRequest& r) { return r.url.substr(r.url.find('?') + 1); }

TEST(TolkQuery, QueryTextAndReplyHeaders) {
  QueryStore q;
  FakeTransport t({});
  t.ok_body = R"([{"a":"1"},{"b":"2"}])";
  t.ok_headers = {{"x-log-count", "2"},
                  {"x-log-progress", "Complete"},
                  {"x-log-has-sql", "TRUE"},
                  {"x-log-query-info", R"({"keys":["a","b"]})"}};
  GetLogsResponse r;
  ASSERT_FALSE(GetLogs(q.store, "", 10, 20, "a and b", 5, 0, false, r));
  // The whole text is compared, so parameter order counts as well: a space becomes '+', and the
  // empty topic is still sent.
  EXPECT_EQ(QueryOf(t.requests().back()),
            "from=10&fromNs=0&line=5&offset=0&powerSql=false&query=a+and+b&reverse=false&to=20&toNs=0&topic=&type=log");
  EXPECT_EQ(r.Count, 2);
  EXPECT_TRUE(r.IsComplete());
  EXPECT_FALSE(r.HasSQL);  // only "true" itself
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs[1].at("b"), "2");
  EXPECT_EQ(r.GetKeys().value(), (std::vector<std::string>{"a", "b"}));

  // Nanosecond bounds are split into seconds and a remainder: 1700000001000000002 becomes
  // to=1700000001 and toNs=2, with no zero padding.
  ASSERT_FALSE(GetLogsByNano(q.store, "t", 1700000000123456789, 1700000001000000002, "*", 1, 2, true, r));
  EXPECT_EQ(QueryOf(t.requests().back()),
            "from=1700000000&fromNs=123456789&line=1&offset=2&powerSql=false&query=%2A&reverse=true&to=1700000001&"
            "toNs=2&topic=t&type=log");

  GetLogLinesResponse lines;
  ASSERT_FALSE(GetLogLines(q.store, "", 0, 1, "*", 1, 0, false, lines));
  // Each line keeps the element's own JSON text, where GetLogs turns the same body into maps.
  EXPECT_EQ(lines.Lines, (std::vector<std::string>{R"({"a":"1"})", R"({"b":"2"})"}));

  // `r` still holds two logs from the call before, so the empty list shows that an empty body
  // replaces old results. GetLogLines refuses the same body as a bad response.
  t.ok_body = "";
  EXPECT_FALSE(GetLogs(q.store, "", 0, 1, "*", 1, 0, false, r));
  EXPECT_TRUE(r.Logs.empty());
  EXPECT_NE(AsBadResponse(GetLogLines(q.store, "", 0, 1, "*", 1, 0, false, lines)), nullptr);
}

TEST(TolkQuery, MissingOrBadHeadersAreErrorValues) {
  QueryStore q;
  FakeTransport t({});
  t.ok_body = "[]";
  GetLogsResponse r;
  GetHistogramsResponse h;
  // The count is present and the body is a valid list, so only the absent progress header can
  // cause these errors.
  t.ok_headers = {{"x-log-count", "1"}};  // no progress
  EXPECT_EQ(GetLogs(q.store, "", 0, 1, "*", 1, 0, false, r).Text(), "can't find 'x-log-progress' header");
  EXPECT_EQ(GetHistograms(q.store, "", 0, 1, "*", h).Text(), "can't find 'x-log-progress' header");
  t.ok_headers = {{"x-log-progress", "Complete"}};  // no count
  EXPECT_TRUE(GetLogs(q.store, "", 0, 1, "*", 1, 0, false, r));
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold. GetLogs refuses it, while
  // GetHistograms carries the count in full.
  t.ok_headers = {{"x-log-progress", "Complete"}, {"x-log-count", "4294967296"}};
  EXPECT_TRUE(GetLogs(q.store, "", 0, 1, "*", 1, 0, false, r));  // beyond 32 bits
  EXPECT_FALSE(GetHistograms(q.store, "", 0, 1, "*", h));
  EXPECT_EQ(h.Count, 4294967296);
  t.ok_headers = {{"x-log-progress", "Complete"}, {"x-log-count", "1"}};
  t.ok_body = R"([{"a":1}])";  // a map member that is not text
  EXPECT_NE(AsBadResponse(GetLogs(q.store, "", 0, 1, "*", 1, 0, false, r)), nullptr);
}

TEST(TolkQuery, KeysOfTheQueryInfo) {
  struct Case {
    std::string contents;
    bool fails;
    std::vector<std::string> keys;
  };
  // Absent "keys" is an empty list and no error, but empty contents are an error because they are
  // not JSON. One element that is not text fails the whole call, even after a good one.
  const std::vector<Case> cases = {
      {R"({"keys":["x","y"],"other":[1]})", false, {"x", "y"}},
      {R"({"other":[]})", false, {}},
      {"", true, {}},
      {R"({"keys":["x",2]})", true, {}},
      {R"({"keys":"x"})", true, {}},
  };
  for (const auto& c : cases) {
    GetLogsResponse r;
    r.Contents = c.contents;
    auto keys = r.GetKeys();
    EXPECT_EQ(!keys, c.fails) << c.contents;
    // Only a successful result may be dereferenced; the failing cases hold an error instead of a
    // list.
    if (keys) {
      EXPECT_EQ(*keys, c.keys) << c.contents;
    }
  }
}

TEST(TolkQuery, JsonQueryDecompressesOnlyWithASizeHeader) {
  QueryStore q;
  FakeTransport t({});
  const std::string plain = R"({"meta":{"progress":"Complete","count":1,"cpuSec":0.5},"data":[{"k":"v"}]})";
  // The buffer starts at LZ4's worst-case size and is then cut to the length the compressor
  // returns, so the body has no trailing bytes.
  std::string block(LZ4_compressBound(static_cast<int>(plain.size())), '\0');
  block.resize(
      LZ4_compress_default(plain.data(), block.data(), static_cast<int>(plain.size()), static_cast<int>(block.size())));
  GetLogRequest req;
  req.Query = "*";
  GetLogsV3Response r;

  // Without the size header the body is parsed as plain JSON.
  t.ok_body = plain;
  ASSERT_FALSE(GetLogsV3(q.store, req, r));
  EXPECT_EQ(r.Meta.Count, 1);
  EXPECT_EQ(r.Meta.CpuSec, 0.5);
  const auto sent = t.requests().back();
  EXPECT_EQ(sent.method, "POST");
  // Comparing the full URL also shows that no query parameters are appended to it for this POST.
  EXPECT_EQ(sent.url, "http://proj.example.test/logstores/app/logs");

  t.ok_body = block;
  // The header carries the size before compression, which is what the receiver needs to size its
  // output.
  t.ok_headers = {{"x-log-bodyrawsize", std::to_string(plain.size())}};
  ASSERT_FALSE(GetLogsV3(q.store, req, r));
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].at("k"), "v");

  // Sizes a hostile or broken reply announces: each a BadResponseError.
  const std::vector<std::string> sizes = {"0", "-1", "1099511627776", "12x", std::to_string(plain.size() + 1)};
  // In turn: zero, negative, 2^40 bytes, a number with trailing text, and a well-formed size one
  // larger than the block yields. The last shows that the decompressed length must match exactly.
  // The error keeps the reply's HTTP status, 200.
  for (const auto& size : sizes) {
    t.ok_headers = {{"x-log-bodyrawsize", size}};
    const auto err = GetLogsV3(q.store, req, r);
    ASSERT_NE(AsBadResponse(err), nullptr) << size << ": " << err.Text();
    EXPECT_EQ(AsBadResponse(err)->HTTPCode, 200);
  }
  // The size 100 is well formed, so the refusal has to come from the body, seven bytes that do not
  // expand to 100.
  t.ok_body = "not lz4";
  t.ok_headers = {{"x-log-bodyrawsize", "100"}};
  EXPECT_NE(AsBadResponse(GetLogsV3(q.store, req, r)), nullptr);
}

// Runs a repeating query on a thread while this one moves the fake clock.
template <class Call>
clienterror::Error OnFakeTime(runtime::FakeClock& clock, Call call) {
  // `err` is written before `done` and read only after join, so the two threads never touch it at
  // the same time.
  std::atomic<bool> done{false};
  clienterror::Error err;
  std::thread worker([&] {
    err = call();
    done = true;
  });
  while (!done) {
    // Time moves only when WaitForPending reports a waiter, in steps of 100 ms. The waits of the
    // loop are multiples of that, so the elapsed time comes out exact. A call that returns without
    // waiting ends the loop through `done`.
    if (clock.WaitForPending(1, 20ms)) clock.Advance(100ms);
  }
  worker.join();
  return err;
}

TEST(TolkQuery, RepeatsUntilCompleteOnTheClock) {
  struct Case {
    const char* name;
    std::string progress;
    std::vector<FakeTransport::Answer> answers;
    int requests;
    bool fails;
  };
  // Running out of tries is not an error: the call succeeds and leaves "Incomplete" in the
  // response, so callers have to look at the progress. In the last case the count of 3 shows that
  // the 404 is not retried.
  const std::vector<Case> cases = {
      {"never complete", "Incomplete", {}, 20, false},
      {"complete at once", "Complete", {}, 1, false},
      {"a failing attempt ends it", "Incomplete", {200, 200, 404}, 3, true},
  };
  for (const auto& c : cases) {
    QueryStore q;
    FakeTransport t(c.answers);
    t.error_body = R"({"errorCode":"LogStoreNotExist","errorMessage":"gone"})";
    t.ok_body = "[]";
    t.ok_headers = {{"x-log-count", "0"}, {"x-log-progress", c.progress}};
    const auto start = q.clock->SteadyNow();
    GetLogsResponse r;
    const auto err = OnFakeTime(*q.clock, [&] { return GetLogsToCompleted(q.store, "", 0, 1, "*", 1, 0, false, r); });
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << err.Text();
    EXPECT_EQ(static_cast<int>(t.requests().size()), c.requests) << c.name;
    // Seven short and 13 long waits make 20, one per request, so a wait follows the last try too.
    // The total of 142.7 s is below the five-minute limit, so it is the try count that ends the
    // loop.
    if (c.requests == 20) {
      EXPECT_EQ(r.Progress, "Incomplete");
      // 100 ms doubling to 10 s: 0.1+0.2+...+6.4 = 12.7 s, then 13 waits of 10 s.
      EXPECT_EQ(q.clock->SteadyNow() - start, 12700ms + 13 * 10s) << c.name;
    }
  }
  // The histogram form stops the same way.
  QueryStore q;
  FakeTransport t({});
  t.ok_body = R"([{"progress":"Complete","count":3,"from":0,"to":1}])";
  // Lower-case "complete" also counts as complete, as the single request shows.
  t.ok_headers = {{"x-log-count", "3"}, {"x-log-progress", "complete"}};
  GetHistogramsResponse h;
  ASSERT_FALSE(OnFakeTime(*q.clock, [&] { return GetHistogramsToCompleted(q.store, "", 0, 1, "*", h); }));
  EXPECT_EQ(t.requests().size(), 1u);
  ASSERT_EQ(h.Histograms.size(), 1u);
  EXPECT_EQ(h.Histograms[0].Count, 3);
  EXPECT_EQ(QueryOf(t.requests()[0]), "from=0&query=%2A&to=1&topic=&type=histogram");
}

TEST(TolkQuery, ContextLogs) {
  QueryStore q;
  FakeTransport t({});
  // Progress stands in the body here, and the test sets no reply headers. The slash in the pack id
  // must arrive as %2F.
  t.ok_body = R"({"progress":"Complete","total_lines":2,"back_lines":1,"forward_lines":1,"logs":[{"a":"b"}]})";
  GetContextLogsResponse r;
  ASSERT_FALSE(GetContextLogs(q.store, 1, 1, "pack/1", "m", r));
  EXPECT_EQ(QueryOf(t.requests()[0]), "back_lines=1&forward_lines=1&pack_id=pack%2F1&pack_meta=m&type=context_log");
  EXPECT_TRUE(IsComplete(r));
  EXPECT_EQ(r.TotalLines, 2);
  // A list where an object is expected is a bad response, even though it is valid JSON.
  t.ok_body = "[]";
  EXPECT_NE(AsBadResponse(GetContextLogs(q.store, 1, 1, "p", "m", r)), nullptr);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
