// The log-service client against log_stub.py: headers and signatures as the
// stub checks them, error replies, puts decoded by the stub with its own LZ4
// and protobuf code, and the literal-only LZ4 block read by `lz4 -d`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/model.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::tolk {
namespace {

using peertest::PeerProcess;
using peertest::TempDir;

// Starts a stub per test that knows the key pair and the region region-a. Signature results come
// back in the recorded requests, so tests check them through Requests and not through the reply.
class LogStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py", "--id",
                                 "key-id", "--secret", "key-secret", "--region", "region-a"},
        true);
    // A dotted address on purpose: it makes project requests take the proxy route that the first
    // test checks. Tests needing a direct connection set a localhost endpoint.
    base_ = "http://127.0.0.1:" + std::to_string(stub_->port());
    client_.Endpoint = base_;
    client_.AccessKeyID = "key-id";
    client_.AccessKeySecret = "key-secret";
    client_.SecurityToken = "sts-token";
    (*client_.CommonHeaders)["x-log-common"] = "c1";
  }

  // Pass a JSON array; the callers wrap their answers in json::array, since bare braces can turn
  // into an object.
  void Script(const nlohmann::json& answers) {
    HeaderMap h{{"Content-Type", "application/json"}};
    auto r = SendHttp(HttpClient{}, "POST", base_ + "/_stub/script", h, answers.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  nlohmann::json Requests() {
    auto r = SendHttp(HttpClient{}, "GET", base_ + "/_stub/requests", {}, std::nullopt);
    // An empty array makes the callers' size checks fail, but it would satisfy a test that expects
    // no requests.
    if (!r) return nlohmann::json::array();
    return nlohmann::json::parse(r->body);
  }

  std::unique_ptr<PeerProcess> stub_;
  std::string base_;
  Client client_;
};

// Expects the token and common header set in SetUp, so it suits requests made with that client.
// The date header is a parameter because v1 signs with date and v4 with x-log-date.
void ExpectCoreHeaders(const nlohmann::json& rec, const std::string& date_header) {
  const auto& h = rec["headers"];
  // The stub records null when the signature matched; otherwise the streamed value tells why not.
  EXPECT_TRUE(rec["sig_error"].is_null()) << rec["sig_error"];
  EXPECT_EQ(h["x-log-apiversion"], "0.6.0");
  EXPECT_TRUE(h["user-agent"].get<std::string>().ends_with("-sdk-v0.1.0"));
  EXPECT_EQ(h["x-log-common"], "c1");
  EXPECT_EQ(h["x-vorn-security-token"], "sts-token");
  EXPECT_TRUE(h.contains("x-log-bodyrawsize"));
  EXPECT_TRUE(h.contains(date_header));
  EXPECT_TRUE(h.contains("authorization"));
  // The headers object is looked up by lower-case names, so the spelling used on the wire has to
  // be checked in this separate list.
  const auto names = rec["header_names"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Log-Apiversion"), names.end());
}

TEST_F(LogStubTest, SignedRequestsCarryTheHeadersBothVersions) {
  for (const char* version : {"v1", "v4"}) {
    client_.SetAuthVersion(version);
    // Must equal the --region given to the stub, because a v4 signature covers the region.
    client_.SetRegion("region-a");
    LogProject p = Convert(client_, "proj");
    // A new map for each round keeps headers of one version out of the other's request.
    HeaderMap h{{"x-log-bodyrawsize", "0"}};
    auto r = Request(p, "GET", "/logstores?offset=0&size=10", h, std::nullopt);
    ASSERT_TRUE(r) << r.error().Text();
    const auto recs = Requests();
    // One record per round relies on the previous read having emptied the stub's list.
    ASSERT_EQ(recs.size(), 1u);
    ExpectCoreHeaders(recs[0], std::string(version) == "v4" ? "x-log-date" : "date");
    EXPECT_TRUE(recs[0]["proxied"].get<bool>()) << "a dotted IPv4 endpoint goes through its proxy";
    // The project is put before the endpoint's host. A name like proj.127.0.0.1 can't be expected
    // to resolve, which is why the request has to reach the stub by way of the proxy.
    EXPECT_EQ(recs[0]["headers"]["host"], "proj.127.0.0.1:" + std::to_string(stub_->port()));
  }
}

// Covers the client's own Request, without a project handle. No version is set, and the date
// header expected below shows that the default is the v1 form. The size header 2 is the length of
// the body "{}".
TEST_F(LogStubTest, SingleShotRequestOverLocalhostIsSigned) {
  client_.Endpoint = "http://localhost:" + std::to_string(stub_->port());
  HeaderMap h{{"x-log-bodyrawsize", "2"}, {"Content-Type", "application/json"}};
  auto r = client_.Request("proj", "PUT", "/", h, std::string("{}"));
  ASSERT_TRUE(r) << r.error().Text();
  const auto recs = Requests();
  ASSERT_EQ(recs.size(), 1u);
  ExpectCoreHeaders(recs[0], "date");
  EXPECT_FALSE(recs[0]["proxied"].get<bool>());
}

// Guards the other tests: if the stub accepted a wrong secret, their null sig_error would prove
// nothing.
TEST_F(LogStubTest, StubRefusesAWrongSecret) {
  for (const char* version : {"v1", "v4"}) {
    client_.SetAuthVersion(version);
    client_.SetRegion("region-a");
    client_.ResetAccessKeyToken("key-id", "other-secret", "sts-token");
    LogProject p = Convert(client_, "proj");
    HeaderMap h{{"x-log-bodyrawsize", "0"}};
    // The call itself succeeds, since the stub answers normally and notes the mismatch in its
    // record.
    ASSERT_TRUE(Request(p, "GET", "/", h, std::nullopt));
    const auto recs = Requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0]["sig_error"].is_null()) << version;
  }
}

// The project becomes part of the host, so these characters would change where a request goes: a
// slash ends the host, an @ turns the part before it into user info, and a colon starts a port.
// Both request paths must refuse them.
TEST_F(LogStubTest, BadProjectNamesReachNothing) {
  for (const char* name : {"a/b", "x@h", "h:1"}) {
    LogProject p = Convert(client_, name);
    HeaderMap h{{"x-log-bodyrawsize", "0"}};
    EXPECT_FALSE(Request(p, "GET", "/", h, std::nullopt)) << name;
    HeaderMap h2{{"x-log-bodyrawsize", "0"}};
    EXPECT_FALSE(client_.Request(name, "GET", "/", h2, std::nullopt)) << name;
  }
  // Shows that the names were refused before anything was sent, not by an error reply.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(LogStubTest, ErrorReplyKeepsCodeAndRequestId) {
  Script(nlohmann::json::array({{{"status", 403},
                                 {"body", R"({"errorCode":"Unauthorized","errorMessage":"denied"})"},
                                 {"headers", {{"x-log-requestid", "RID-42"}}}}}));
  LogProject p = Convert(client_, "proj");
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = Request(p, "GET", "/", h, std::nullopt);
  ASSERT_FALSE(r);
  // The code comes from the JSON body and the request ID from a reply header, so the error has to
  // combine both sources.
  const auto* e = AsServiceError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, 403);
  EXPECT_EQ(e->Code, "Unauthorized");
  EXPECT_EQ(e->RequestID, "RID-42");
}

TEST_F(LogStubTest, PostedGroupDecodesInPythonToTheSameGroup) {
  LogGroup g;
  g.Topic = "t<&>";
  g.Source = "host-1";
  g.LogTags.push_back({"tk", "tv", ""});
  // Time and TimeNs both grow with the index, so a log that is lost or out of order shows up: log
  // 49 must carry 1700000049 and 49.
  for (int i = 0; i < 50; ++i) {
    Log l;
    l.Time = 1700000000u + static_cast<unsigned>(i);
    l.Contents = {{"level", "info", ""}, {"msg", "message number " + std::to_string(i), ""}};
    l.TimeNs = static_cast<unsigned>(i);
    g.Logs.push_back(l);
  }
  // The same group goes out compressed and plain, and the stub must decode both to equal content.
  for (int type : {kCompressLz4, kCompressNone}) {
    auto store = ConvertLogstore(client_, "proj", "app");
    ASSERT_FALSE(store.SetPutLogCompressType(type));
    // The second argument is the hash key. Its & and # must be escaped in the query, or the key
    // would be cut at "a".
    ASSERT_FALSE(store.PostLogStoreLogs(g, std::string("a&b#c")));
    const auto recs = Requests();
    ASSERT_EQ(recs.size(), 1u);
    const auto& rec = recs[0];
    EXPECT_TRUE(rec["sig_error"].is_null()) << rec["sig_error"];
    EXPECT_EQ(rec["path"], "/logstores/app/shards/route");
    EXPECT_EQ(rec["query"], "key=a%26b%23c");
    // An uncompressed post must leave the header out altogether.
    EXPECT_EQ(rec["headers"].contains("x-log-compresstype"), type == kCompressLz4);
    ASSERT_TRUE(rec.contains("group")) << rec.dump();
    const auto& got = rec["group"];
    EXPECT_EQ(got["Topic"], "t<&>");
    EXPECT_EQ(got["LogTags"][0]["Key"], "tk");
    ASSERT_EQ(got["Logs"].size(), 50u);
    EXPECT_EQ(got["Logs"][49]["Time"], 1700000049);
    EXPECT_EQ(got["Logs"][49]["TimeNs"], 49);
    EXPECT_EQ(got["Logs"][7]["Contents"][1]["Value"], "message number 7");
  }
}

// The creation call fetches sts-1, the first 401 triggers a fetch of sts-2, and the retry gets the
// second 401, which goes back to the caller. Without a limit on refetching, a server that keeps
// answering 401 would cause a fetch per reply.
TEST_F(LogStubTest, TokenClientRefetchesOnceUnderFast401s) {
  auto clock = std::make_shared<runtime::FakeClock>();
  int fetches = 0;
  // Captures fetches and clock by reference. Both are declared before the client, so they are
  // destroyed after it.
  auto fetch = [&]() -> clienterror::Result<TokenResult> {
    ++fetches;
    // Numbering the tokens lets the checks below tell which fetch each request used.
    return TokenResult{"key-id", "key-secret", "sts-" + std::to_string(fetches), clock->Now() + std::chrono::hours(1)};
  };
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto made = CreateTokenAutoUpdateClient(base_, fetch, shutdown, clock);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string unauthorized = R"({"errorCode":"Unauthorized","errorMessage":"token expired"})";
  // Two answers are queued because the retry must fail as well; with one, the put could succeed on
  // the second try.
  Script(nlohmann::json::array({{{"status", 401}, {"body", unauthorized}}, {{"status", 401}, {"body", unauthorized}}}));
  LogGroup g;
  g.Logs.push_back(Log{1700000000, {{"k", "v", ""}}, std::nullopt, ""});
  const auto err = (*made)->PutLogs("proj", "app", g);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServiceError(err)->HTTPCode, 401);
  const auto recs = Requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(fetches, 2);  // the creation call and one refetch
  EXPECT_EQ(recs[0]["headers"]["x-vorn-security-token"], "sts-1");
  EXPECT_EQ(recs[1]["headers"]["x-vorn-security-token"], "sts-2");
  // The retry has to be signed again, as the security token it carries has changed.
  EXPECT_TRUE(recs[1]["sig_error"].is_null());
  shutdown->Close();
}

// xxHash32 of a short input (the frame descriptor's checksum).
std::uint32_t Xxh32Short(const unsigned char* p, std::size_t n) {
  // Matches xxHash32 with seed 0 for inputs under 16 bytes. Longer ones need the four-lane loop,
  // which is left out here.
  constexpr std::uint32_t k1 = 2654435761U, k2 = 2246822519U, k3 = 3266489917U, k4 = 668265263U, k5 = 374761393U;
  // r must be from 1 to 31; with 0 the right shift would be by 32, which is undefined.
  auto rotl = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  std::uint32_t h = k5 + static_cast<std::uint32_t>(n);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Reads a little-endian word whatever the host's byte order. The top byte is cast first
    // because shifting a promoted int of 128 or more by 24 would reach the sign bit.
    const std::uint32_t v = p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (static_cast<std::uint32_t>(p[i + 3]) << 24);
    h = rotl(h + v * k3, 17) * k4;
  }
  // Takes the bytes left after the whole words. For the two-byte descriptor hashed below, this is
  // the one loop that runs.
  for (; i < n; ++i) h = rotl(h + p[i] * k5, 11) * k1;
  h ^= h >> 15;
  h *= k2;
  h ^= h >> 13;
  h *= k3;
  h ^= h >> 16;
  return h;
}

TEST(LogLz4Tool, LiteralCopyDecodesWithTheLz4Tool) {
  TempDir dir;
  // The sizes sit on the edges of the literal length coding: 14 fits in the token, 15 needs one
  // extra byte, 269 = 15 + 254 is the last to fit in that byte, and 270 needs a second.
  for (std::size_t n : {0u, 14u, 15u, 269u, 270u, 100000u}) {
    std::string src(n, '\0');
    // Neighbouring bytes differ (3, 200, 144, ...) and the pattern repeats after 253, so a copy
    // shifted by a few bytes is noticed.
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<char>((i * 197 + 3) % 253);
    // Room for the worst case: the literals, a length byte per 255 of them and some slack. 100000
    // bytes get 100000 + 392 + 16 = 100408.
    std::string block(n + n / 255 + 16, '\0');
    block.resize(CopyIncompressible(src, block));
    // One LZ4 frame around the raw block: independent blocks, 4 MB maximum.
    std::string frame("\x04\x22\x4d\x18\x60\x70", 6);
    // The header checksum is the second-lowest byte of the hash over the descriptor, which starts
    // after the four magic bytes. The tool rejects the frame if it is wrong.
    frame.push_back(
        static_cast<char>((Xxh32Short(reinterpret_cast<const unsigned char*>(frame.data() + 4), 2) >> 8) & 0xFF));
    // The frame stores the block size in little-endian order. Its top bit would mark the data as
    // uncompressed; these sizes stay far below that, so the tool really decodes the block.
    const auto size = static_cast<std::uint32_t>(block.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    frame += block;
    // A block size of zero ends the frame. No content checksum follows, as the descriptor doesn't
    // announce one.
    frame.append(4, '\0');
    dir.Write("in.lz4", frame);
    // The -f is needed because each round writes the same out file again.
    const std::string cmd = "lz4 -d -q -f " + dir.File("in.lz4") + " " + dir.File("out") + " 2>" + dir.File("err");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << n << ": " << dir.Read("err");
    EXPECT_EQ(dir.Read("out"), src) << n;
  }
}

}  // namespace
}  // namespace sylvane::sdk::tolk
