// The log client's request core without a network: signing vectors, error
// texts, the codec, the LZ4 literal copy, and the retried path on a fake
// clock through the transport's send hook.
#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/model.h"
#include "sylvane/sdk/tolk-client/signer.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::FakeTransport;

TEST(TolkSigner, V1VectorIsFixed) {
  HeaderMap h{{"Content-Type", "application/x-protobuf"},
              {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"},
              {"x-log-bodyrawsize", "5"},
              {"x-log-apiversion", "0.6.0"},
              {"x-vorn-security-token", "tok"},
              {"Host", "proj.example.test"}};
  ASSERT_FALSE(SignerV1("id1", "sec1").Sign("POST", "/logstores/app/shards/route?z=1&key=a%26b", h, "hello"));
  EXPECT_EQ(h["Authorization"], "LOG id1://Zrlg/4/5qQFCypFZrBSVSfb9A=");
  EXPECT_EQ(h["Content-MD5"], "5D41402ABC4B2A76B9719D911017C592");
  EXPECT_EQ(h["x-log-signaturemethod"], "hmac-sha1");
}

TEST(TolkSigner, V4VectorIsFixed) {
  HeaderMap h{{"Content-Type", "application/x-protobuf"},
              {"x-log-date", "20060102T150405Z"},
              {"x-log-bodyrawsize", "5"},
              {"x-log-apiversion", "0.6.0"},
              {"Host", "https://proj.example.test"}};
  ASSERT_FALSE(SignerV4("id1", "sec1", "region-a").Sign("POST", "/logstores/app", h, "hello"));
  EXPECT_EQ(h["Host"], "proj.example.test");
  EXPECT_EQ(h["Authorization"],
            "TOLK4-HMAC-SHA256 Credential=id1/20060102/region-a/tolk/tolk_request,"
            "Signature=e5eb20079938081132480b43a34fb9647056c77b0d2a6a297b292cf19d8212b7");
}

TEST(TolkSigner, MissingDateOrRegionFails) {
  HeaderMap h{{"x-log-date", "20060102T150405Z"}};
  EXPECT_TRUE(SignerV4("id", "s", "").Sign("GET", "/", h, ""));
  EXPECT_EQ(h.count("Authorization"), 0u);
  HeaderMap h1;
  EXPECT_TRUE(SignerV1("id", "s").Sign("GET", "/", h1, ""));
}

TEST(TolkErrors, ErrorTextIsIndentedJsonWithEscapes) {
  auto err = MakeError(404, "ProjectNotExist", "a<b>&c", "rid-1");
  EXPECT_EQ(err.Text(),
            "{\n    \"httpCode\": 404,\n    \"errorCode\": \"ProjectNotExist\",\n    \"errorMessage\": "
            "\"a\\u003cb\\u003e\\u0026c\",\n    \"requestID\": \"rid-1\"\n}");
}

TEST(TolkErrors, BadResponseTextListsSortedHeaders) {
  auto err = MakeBadResponse("oops", {{"X-B", {"2"}}, {"A", {"1", "x"}}}, 502);
  EXPECT_EQ(err.Text(),
            "{\n    \"RespBody\": \"oops\",\n    \"RespHeader\": {\n        \"A\": [\n            \"1\",\n"
            "            \"x\"\n        ],\n        \"X-B\": [\n            \"2\"\n        ]\n    },\n"
            "    \"HTTPCode\": 502\n}");
  EXPECT_EQ(MakeBadResponse("", {}, 500).Text(),
            "{\n    \"RespBody\": \"\",\n    \"RespHeader\": {},\n    \"HTTPCode\": 500\n}");
}

TEST(TolkErrors, NewClientErrorKeepsServiceErrors) {
  EXPECT_FALSE(NewClientError(clienterror::Error()));
  auto service = MakeError(403, "Denied", "no");
  EXPECT_EQ(NewClientError(service), service);
  auto wrapped = NewClientError(clienterror::Plain("boom"));
  ASSERT_NE(AsServiceError(wrapped), nullptr);
  EXPECT_EQ(AsServiceError(wrapped)->HTTPCode, -1);
  EXPECT_EQ(AsServiceError(wrapped)->Code, "ClientError");
  EXPECT_EQ(AsServiceError(wrapped)->Message, "boom");
}

TEST(TolkNames, EscapeAndProjectCheck) {
  EXPECT_EQ(EscapeName("a-b_c.d~9"), "a-b_c.d~9");
  EXPECT_EQ(EscapeName("a&b#c"), "a%26b%23c");
  EXPECT_EQ(EscapeName("x/y ?"), "x%2Fy%20%3F");
  EXPECT_EQ(EscapeName("3f2a9b"), "3f2a9b");
  for (const char* bad : {"a/b", "x@h", "h:1", "a.b", "p?q", "p#q", "a_b"}) EXPECT_FALSE(ValidProjectName(bad)) << bad;
  for (const char* good : {"", "proj-1", "ABC"}) EXPECT_TRUE(ValidProjectName(good)) << good;
}

TEST(TolkTimes, HeaderTimeTexts) {
  const runtime::SysTime t{std::chrono::seconds(1136214245)};  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(Rfc1123(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(CompactIso(t), "20060102T150405Z");
}

LogGroup SampleGroup() {
  LogGroup g;
  g.Topic = "topic";
  g.Source = "10.0.0.1";
  g.LogTags.push_back({"tag", "v", ""});
  Log a;
  a.Time = 1700000000;
  a.Contents = {{"k", "v", ""}, {"empty", "", ""}};
  a.TimeNs = 123;
  g.Logs.push_back(a);
  Log b;
  b.Time = 1;
  g.Logs.push_back(b);
  return g;
}

TEST(TolkModel, RoundTripKeepsUnknownFields) {
  LogGroup g = SampleGroup();
  std::string wire = Encode(g);
  // Field 9 (varint 7) and field 10 (fixed64) unknown to LogGroup.
  wire += std::string("\x48\x07", 2) + std::string("\x51\x01\x02\x03\x04\x05\x06\x07\x08", 9);
  auto back = DecodeLogGroup(wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Logs, g.Logs);
  EXPECT_EQ(back->Topic, g.Topic);
  EXPECT_EQ(back->unknown.size(), 11u);
  EXPECT_EQ(Encode(*back), wire);
  LogGroupList list;
  list.LogGroups = {g, g};
  auto lb = DecodeLogGroupList(Encode(list));
  ASSERT_TRUE(lb);
  EXPECT_EQ(*lb, list);
  auto empty = DecodeLogGroupList("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->LogGroups.empty());
}

TEST(TolkModel, MalformedInputTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const std::string eleven_ff(10, '\xff');
  const std::vector<Case> list_cases = {
      {"overflow", "\x0a" + eleven_ff + "\x01", "proto: integer overflow"},
      {"negative length", "\x0a" + std::string(9, '\xff') + "\x01", "proto: negative length found during unmarshaling"},
      {"length past end", std::string("\x0a\x05\x01", 3), "unexpected EOF"},
      {"truncated tag", std::string("\x80", 1), "unexpected EOF"},
      {"wrong wire type", std::string("\x08\x01", 2), "proto: wrong wireType = 0 for field LogGroups"},
      {"tag zero", std::string("\x02\x00", 2), "proto: LogGroupList: illegal tag 0 (wire type 2)"},
      {"end group", std::string("\x0c", 1), "proto: LogGroupList: wiretype end group for non-group"},
      {"illegal wire type", std::string("\x16", 1), "proto: illegal wireType 6"},
      {"nested log without time", std::string("\x0a\x02\x0a\x00", 4), "proto: required field \"Time\" not set"},
      {"content cut short", std::string("\x0a\x07\x0a\x05\x08\x01\x12\x01\x0a", 9) + "", "unexpected EOF"},
  };
  for (const auto& c : list_cases) {
    auto r = DecodeLogGroupList(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  auto pair = DecodeLogContent(std::string("\x0a\x01k", 3));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Text(), "proto: required field \"Value\" not set");
  auto ns = DecodeLog(std::string("\x08\x01\x20\x01", 4));
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Text(), "proto: wrong wireType = 0 for field TimeNs");
  auto tag = DecodeLogTag(std::string("\x0a\x01k\x1c", 4));
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Text(), "proto: LogTag: wiretype end group for non-group");
}

TEST(TolkLz4, LiteralCopyDecodes) {
  for (std::size_t n : {0u, 14u, 15u, 269u, 270u, 100000u}) {
    std::string src(n, '\0');
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<char>((i * 131 + 7) % 251);
    std::string dst(n + n / 255 + 16, '\0');
    const std::size_t written = CopyIncompressible(src, dst);
    ASSERT_LE(written, dst.size());
    std::string out(n, '\0');
    const int got = LZ4_decompress_safe(dst.data(), out.data(), static_cast<int>(written), static_cast<int>(n));
    EXPECT_EQ(got, static_cast<int>(n)) << n;
    EXPECT_EQ(out, src) << n;
  }
}

struct RetryFixture {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  Client client;
  RetryFixture() {
    client.Endpoint = "http://example.test";
    client.AccessKeyID = "id";
    client.AccessKeySecret = "secret";
    client.clock = clock;
    client.random = [] { return 0.5; };  // every wait at its nominal value
  }
  // Runs the retried request on a thread while this one moves the clock.
  Result<Reply> Run(const std::string& method) {
    LogProject p = Convert(client, "proj");
    std::atomic<bool> done{false};
    std::optional<Result<Reply>> out;
    std::thread t([&] {
      HeaderMap h{{"x-log-bodyrawsize", "0"}};
      out = Request(p, method, "/logstores", h, std::nullopt);
      done = true;
    });
    while (!done) {
      if (clock->WaitForPending(1, 20ms)) clock->Advance(1s);
    }
    t.join();
    return std::move(*out);
  }
};

TEST(TolkRetry, RetryTable) {
  struct Case {
    std::string name;
    std::string method;
    FakeTransport::Answer first;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"GET transport failure", "GET", std::string("connection refused"), true},
      {"GET 503", "GET", 503, true},
      {"POST 503", "POST", 503, true},
      {"POST 500", "POST", 500, true},
      {"GET 504", "GET", 504, true},
      {"POST 504", "POST", 504, false},
      {"DELETE 502", "DELETE", 502, true},
      {"POST transport failure", "POST", std::string("connection reset"), false},
      {"GET 404", "GET", 404, false},
      {"POST 404", "POST", 404, false},
  };
  for (const auto& c : cases) {
    RetryFixture f;
    FakeTransport t({c.first, 200});
    auto r = f.Run(c.method);
    EXPECT_EQ(t.requests().size(), c.retried ? 2u : 1u) << c.name;
    EXPECT_EQ(r.has_value(), c.retried) << c.name;
  }
}

TEST(TolkRetry, SwitchOffRetriesNoErrorReply) {
  RetryOnServerErrorEnabled = false;
  for (const char* method : {"GET", "POST"}) {
    RetryFixture f;
    FakeTransport t({503, 200});
    auto r = f.Run(method);
    EXPECT_FALSE(r) << method;
    EXPECT_EQ(t.requests().size(), 1u) << method;
  }
  RetryOnServerErrorEnabled = true;
}

TEST(TolkRetry, DeadlineGivesStoppedRetrying) {
  RetryFixture f;
  FakeTransport t(std::vector<FakeTransport::Answer>(100, 503));
  const auto start = f.clock->SteadyNow();
  auto r = f.Run("POST");
  ASSERT_FALSE(r);
  const std::string text = r.error().Text();
  EXPECT_EQ(text.rfind("stopped retrying err: {\n    \"httpCode\": 503,", 0), 0u) << text;
  EXPECT_NE(text.find("\"requestID\": \"rid-7\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}: context deadline exceeded")) << text;
  // Waits 0.5 s, x1.5: twelve attempts fit into 90 s, the thirteenth would not.
  EXPECT_EQ(t.requests().size(), 12u);
  EXPECT_GE(f.clock->SteadyNow() - start, 90s);
}

TEST(TolkRetry, UndecodableErrorBodyIsBadResponse) {
  RetryFixture f;
  FakeTransport t({404});
  t.error_body = "<html>";
  auto r = f.Run("GET");
  ASSERT_FALSE(r);
  const auto* bad = AsBadResponse(r.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->RespBody, "<html>");
  EXPECT_EQ(bad->HTTPCode, 404);
}

TEST(TolkRetry, DeeplyNestedErrorBodyIsAnErrorNotACrash) {
  RetryFixture f;
  FakeTransport t({404});
  t.error_body = std::string(100000, '[') + std::string(100000, ']');
  auto r = f.Run("GET");
  ASSERT_FALSE(r);
  EXPECT_NE(AsBadResponse(r.error()), nullptr);
}

TEST(TolkRequest, RefusalsSendNothing) {
  FakeTransport t({});
  Client c;
  c.Endpoint = "example.test";
  HeaderMap none;
  auto r1 = c.Request("p", "GET", "/", none, std::nullopt);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Text(), "Can't find 'x-log-bodyrawsize' header");
  HeaderMap h{{"x-log-bodyrawsize", "2"}};
  auto r2 = c.Request("p", "POST", "/", h, std::string("{}"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "Can't find 'Content-Type' header");
  for (const char* name : {"a/b", "x@h", "h:1"}) {
    HeaderMap hh{{"x-log-bodyrawsize", "0"}};
    auto r = c.Request(name, "GET", "/", hh, std::nullopt);
    ASSERT_FALSE(r) << name;
    ASSERT_NE(AsServiceError(r.error()), nullptr);
    EXPECT_EQ(AsServiceError(r.error())->Code, "ClientError");
    LogProject p = Convert(c, name);
    HeaderMap hp{{"x-log-bodyrawsize", "0"}};
    auto rp = Request(p, "GET", "/", hp, std::nullopt);
    ASSERT_FALSE(rp) << name;
    EXPECT_EQ(AsServiceError(rp.error())->Code, "ClientError");
  }
  EXPECT_TRUE(t.requests().empty());
}

TEST(TolkRequest, DebugDumpMasksTheToken) {
  std::mutex mu;
  std::string logged;
  SetLogger([&](std::string_view, const std::vector<std::string>& kv) {
    std::lock_guard l(mu);
    for (const auto& s : kv) logged += s + "\n";
  });
  GlobalDebugLevel = 5;
  FakeTransport t({});
  Client c;
  c.Endpoint = "http://example.test";
  c.AccessKeyID = "id";
  c.AccessKeySecret = "very-secret";
  c.SecurityToken = "sts-secret-token";
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  ASSERT_TRUE(c.Request("p", "GET", "/", h, std::nullopt));
  GlobalDebugLevel = 0;
  SetLogger(nullptr);
  EXPECT_NE(logged.find("HTTP Request:\n%v"), std::string::npos) << logged;
  EXPECT_NE(logged.find("X-Vorn-Security-Token: ***"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sts-secret-token"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("very-secret"), std::string::npos) << logged;
}

TEST(TolkRequest, UrlTable) {
  struct Case {
    std::string endpoint;
    std::string project;
    bool force_http;
    bool using_http;
    std::string url;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"example.test", "p", false, false, "https://p.example.test", std::nullopt},
      {"https://example.test", "p", false, false, "https://p.example.test", std::nullopt},
      {"http://example.test", "p", false, false, "http://p.example.test", std::nullopt},
      {"https://example.test", "p", true, false, "http://p.example.test", std::nullopt},
      {"example.test", "p", false, true, "http://p.example.test", std::nullopt},
      {"example.test", "", false, false, "https://example.test", std::nullopt},
      {"http://127.0.0.1:8080", "p", false, false, "http://p.127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    GlobalForceUsingHTTP = c.force_http;
    Client client;
    client.Endpoint = c.endpoint;
    LogProject p = Convert(client, c.project);
    p.UsingHTTP = c.using_http;
    p.ParseEndpoint();
    EXPECT_EQ(p.baseURL, c.url) << c.endpoint;
    EXPECT_EQ(p.httpClient->proxy, c.proxy) << c.endpoint;
  }
  GlobalForceUsingHTTP = false;
}

TEST(TolkPut, CompressTypesAndEmptyGroups) {
  FakeTransport t({});
  Client c;
  c.Endpoint = "http://example.test";
  c.AccessKeyID = "id";
  c.AccessKeySecret = "s";
  auto err = PutLogsWithCompressType(c, "p", "store", SampleGroup(), 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Invalid Compress Type");
  EXPECT_FALSE(PutLogs(c, "p", "store", LogGroup{}));
  EXPECT_FALSE(PostRawLogWithCompressType(c, "p", "store", "", 0, std::string("k")));
  EXPECT_TRUE(t.requests().empty());

  ASSERT_FALSE(PutLogsWithCompressType(c, "p", "st/ore", SampleGroup(), kCompressNone));
  ASSERT_FALSE(PostLogStoreLogs(c, "p", "store", SampleGroup(), std::string("a&b#c")));
  auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, "http://p.example.test/logstores/st%2Fore");
  EXPECT_EQ(reqs[1].url, "http://p.example.test/logstores/store/shards/route?key=a%26b%23c");
  auto header = [](const kettu::HttpRequest& r, const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(header(reqs[0], "X-Log-Compresstype"), std::nullopt);
  EXPECT_EQ(header(reqs[1], "X-Log-Compresstype"), "lz4");
  const std::string raw = Encode(SampleGroup());
  EXPECT_EQ(header(reqs[0], "X-Log-Bodyrawsize"), std::to_string(raw.size()));
  EXPECT_EQ(header(reqs[1], "X-Log-Bodyrawsize"), std::to_string(raw.size()));
  EXPECT_EQ(kettu::ReadAll(*reqs[0].body).value(), raw);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
