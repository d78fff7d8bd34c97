// The HTTP layer against real peers: a Python stub server (plain and TLS with
// a client-certificate requirement), tinyproxy with Basic auth, microsocks
// with user and password.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/kettu_debug.h"
#include "sylvane/sdk/kettu/logger.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/kettu/transport.h"
#include "tests/support/peer_process.h"

namespace sylvane::sdk {
namespace {

using kettu::DoRequest;
using kettu::Request;
using kettu::Response;
using kettu::RuntimeSettingsMap;
using peertest::PeerProcess;
using peertest::TempDir;

// Tags of the client cache live for the process: give every test its own
// settings so no test inherits another's client.
std::int64_t UniqueTimeout() {
  static std::atomic<std::int64_t> next{60000};
  return next++;
}

Request MakeRequest(int port, const std::string& path, const std::string& protocol = "http") {
  Request r;
  r.Protocol = protocol;
  r.Method = "GET";
  r.Pathname = path;
  r.Headers["host"] = "127.0.0.1:" + std::to_string(port);
  return r;
}

std::string BodyOf(const Response& r) {
  auto body = kettu::ReadAll(*r.Body);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().Text());
  return body ? *body : "";
}

nlohmann::json EchoOf(const Response& r) { return nlohmann::json::parse(BodyOf(r)); }

std::optional<std::string> EchoHeader(const nlohmann::json& echo, const std::string& name) {
  for (const auto& h : echo["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable for the test's duration.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", std::nullopt}, b{"http_proxy", std::nullopt}, c{"HTTPS_PROXY", std::nullopt},
      d{"https_proxy", std::nullopt}, e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt};
};

class TransportPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = peertest::StartHttpStub().release(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  int port() const { return stub_->port(); }

  NoProxyEnv env_;
  static PeerProcess* stub_;
};
PeerProcess* TransportPeerTest::stub_ = nullptr;

TEST_F(TransportPeerTest, SendsMethodQueryHeadersAndBodyAndLowerCasesResponseHeaders) {
  Request r = MakeRequest(port(), "/echo/a");
  r.Method = "POST";
  r.Protocol = "HTTP";
  r.Query["b"] = "x y";
  r.Query["a"] = "1&2";
  r.Query["c"] = std::nullopt;
  r.Headers["user-agent"] = "probe/1";
  r.Headers["X-Mixed-Case"] = "kept";
  r.Headers["x-absent"] = std::nullopt;
  r.Headers["content-length"] = "999";
  r.Body = kettu::StreamOf("payload");
  auto resp = DoRequest(r, nullptr);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(r.Protocol, "http");
  EXPECT_EQ(r.Domain, "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->StatusMessage, "200 OK");
  EXPECT_EQ(resp->Headers["x-multi"], "a");
  EXPECT_EQ(resp->Headers["content-type"], "application/json");
  auto echo = EchoOf(*resp);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo/a?a=1%262&b=x+y&c=");
  EXPECT_EQ(echo["body"], "payload");
  EXPECT_EQ(EchoHeader(echo, "User-Agent"), "probe/1");
  EXPECT_EQ(EchoHeader(echo, "X-Mixed-Case"), "kept");
  EXPECT_EQ(EchoHeader(echo, "x-absent"), std::nullopt);
  EXPECT_EQ(EchoHeader(echo, "Content-Length"), "7");  // from the body, not the map
  EXPECT_EQ(EchoHeader(echo, "Host"), "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(EchoHeader(echo, "Accept"), std::nullopt);
  EXPECT_EQ(EchoHeader(echo, "Content-Type"), std::nullopt);
}

TEST_F(TransportPeerTest, PathWithQueryGetsTheEncodedQueryAfterAmpersandAndPortJoinsTheHost) {
  Request r = MakeRequest(port(), "/echo?z=1");
  r.Headers["host"] = "127.0.0.1";
  r.Port = port();
  r.Query["k"] = "v";
  auto resp = DoRequest(r, nullptr);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(r.Domain, "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(r.Headers["host"], "127.0.0.1");
  EXPECT_EQ(EchoOf(*resp)["path"], "/echo?z=1&k=v");
}

TEST_F(TransportPeerTest, OneConnectionServesEveryRequestOfATag) {
  RuntimeSettingsMap s;
  s.readTimeout = UniqueTimeout();
  int first_conn = 0;
  for (int i = 0; i < 4; ++i) {
    Request r = MakeRequest(port(), "/echo");
    auto resp = DoRequest(r, &s);
    ASSERT_TRUE(resp) << resp.error().Text();
    const int conn = EchoOf(*resp)["conn"];
    if (i == 0) first_conn = conn;
    EXPECT_EQ(conn, first_conn) << "request " << i;
  }
  RuntimeSettingsMap other = s;
  other.readTimeout = UniqueTimeout();
  Request r = MakeRequest(port(), "/echo");
  auto resp = DoRequest(r, &other);
  ASSERT_TRUE(resp);
  EXPECT_NE(EchoOf(*resp)["conn"], first_conn);
}

TEST_F(TransportPeerTest, ConnectionRefusedIsANoResponseFailureNamingMethodAndUrl) {
  const int dead = peertest::FreePort();
  Request r = MakeRequest(dead, "/x");
  r.Method = "POST";
  r.Query["sig"] = "secret-signature";
  auto resp = DoRequest(r, nullptr);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kettu::ErrTransport));
  EXPECT_TRUE(resp.error().Is(kettu::ErrNoResponse));
  EXPECT_FALSE(resp.error().Is(kettu::ErrTimeout));
  const std::string text = resp.error().Text();
  EXPECT_NE(text.find("Post \"http://127.0.0.1:" + std::to_string(dead) + "/x\""), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-signature"), std::string::npos) << text;
}

TEST_F(TransportPeerTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  Request r = MakeRequest(port(), "/echo");
  r.Headers["x-evil"] = "a\r\nInjected: yes";
  auto resp = DoRequest(r, nullptr);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kettu::ErrBadRequest)) << resp.error().Text();
  Request bad_method = MakeRequest(port(), "/echo");
  bad_method.Method = "GE T";
  auto resp2 = DoRequest(bad_method, nullptr);
  ASSERT_FALSE(resp2);
  EXPECT_TRUE(resp2.error().Is(kettu::ErrBadRequest));
}

TEST_F(TransportPeerTest, ABodyCutShortFailsOnReadingWithBodyReadKind) {
  Request r = MakeRequest(port(), "/cutbody");
  RuntimeSettingsMap s;
  s.readTimeout = UniqueTimeout();
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  auto body = kettu::ReadAll(*resp->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(kettu::ErrBodyRead)) << body.error().Text();
}

std::int64_t PeakRssBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::int64_t>(u.ru_maxrss) * 1024;
}

TEST_F(TransportPeerTest, AnAnswerPastTheLimitFailsWithoutBeingHeld) {
  constexpr std::int64_t kMiB = 1 << 20;
  ASSERT_EQ(kettu::MaxResponseBytes(), 64 * kMiB);
  for (const char* chunked : {"0", "1"}) {
    SCOPED_TRACE(chunked);
    Request r = MakeRequest(port(), "/big");
    r.Query["bytes"] = std::to_string(256 * kMiB);
    r.Query["chunked"] = chunked;
    RuntimeSettingsMap s;
    s.readTimeout = UniqueTimeout();
    const std::int64_t before = PeakRssBytes();
    auto resp = DoRequest(r, &s);
    const std::int64_t grown = PeakRssBytes() - before;
    ASSERT_FALSE(resp);
    const kettu::SDKError* e = kettu::AsSDKError(resp.error());
    ASSERT_NE(e, nullptr) << resp.error().Text();
    EXPECT_EQ(e->Code, "ResponseTooLarge");
    EXPECT_EQ(e->Message, std::string(chunked) == "1"
                              ? "the answer is larger than the limit of 67108864 bytes"
                              : "the answer of 268435456 bytes is larger than the limit of 67108864 bytes");
    // Far below the answer itself: never more than the limit was held.
    EXPECT_LT(grown, 160 * kMiB) << grown;
  }
}

TEST_F(TransportPeerTest, TheLimitIsASettingAndZeroLiftsIt) {
  Request r = MakeRequest(port(), "/big");
  r.Query["bytes"] = std::to_string(3 << 20);
  r.Query["chunked"] = "1";
  RuntimeSettingsMap s;
  s.readTimeout = UniqueTimeout();
  s.maxResponseBytes = 2 << 20;
  auto refused = DoRequest(r, &s);
  ASSERT_FALSE(refused);
  ASSERT_NE(kettu::AsSDKError(refused.error()), nullptr) << refused.error().Text();
  s.maxResponseBytes = 3 << 20;  // exactly the size: fits
  auto exact = DoRequest(r, &s);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(BodyOf(*exact).size(), std::size_t{3} << 20);
  s.maxResponseBytes = 0;  // a body its caller streams
  kettu::SetMaxResponseBytes(1 << 20);
  auto lifted = DoRequest(r, &s);
  s.maxResponseBytes.reset();  // the package limit, now 1 MiB
  auto package = DoRequest(r, &s);
  kettu::SetMaxResponseBytes(kettu::kDefaultMaxResponseBytes);
  ASSERT_TRUE(lifted) << lifted.error().Text();
  EXPECT_EQ(BodyOf(*lifted).size(), std::size_t{3} << 20);
  ASSERT_FALSE(package);
  EXPECT_NE(kettu::AsSDKError(package.error()), nullptr);

  // A HEAD answer names the length of a body it does not carry.
  Request head = MakeRequest(port(), "/big");
  head.Method = "HEAD";
  head.Query["bytes"] = std::to_string(3 << 20);
  s.maxResponseBytes = 1 << 20;
  auto named = DoRequest(head, &s);
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->Headers["content-length"], std::to_string(3 << 20));
}

TEST_F(TransportPeerTest, TotalTimeOutBoundsTheExchangeAndConnectTimeOutOnlyTheConnection) {
  {
    RuntimeSettingsMap s;
    s.readTimeout = 300;
    Request r = MakeRequest(port(), "/delay/3000");
    auto resp = DoRequest(r, &s);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(kettu::ErrTimeout)) << resp.error().Text();
    EXPECT_TRUE(resp.error().Is(kettu::ErrTransport));
  }
  {
    // A connect time-out shorter than the answer's delay does not end it.
    RuntimeSettingsMap s;
    s.connectTimeout = 200;
    s.readTimeout = UniqueTimeout();
    Request r = MakeRequest(port(), "/delay/600");
    auto resp = DoRequest(r, &s);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusCode, 200);
  }
  {
    auto hole = peertest::StartHttpStub({"--blackhole"});
    RuntimeSettingsMap s;
    s.connectTimeout = 300;
    Request r = MakeRequest(hole->port(), "/x");
    const auto start = std::chrono::steady_clock::now();
    auto resp = DoRequest(r, &s);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(kettu::ErrTimeout)) << resp.error().Text();
    // A hang guard: the peer never accepts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

TEST_F(TransportPeerTest, LocalAddressIsBoundOrEveryConnectionFails) {
  RuntimeSettingsMap s;
  s.localAddr = "127.0.0.1";
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(port(), "/echo");
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  RuntimeSettingsMap bad = s;
  bad.localAddr = "not-an-address";
  Request r2 = MakeRequest(port(), "/echo");
  auto failed = DoRequest(r2, &bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kettu::ErrNoResponse)) << failed.error().Text();
}

TEST_F(TransportPeerTest, ProgressListenerSeesStartAndCompletionOrFailure) {
  struct Recorder : kettu::ProgressListener {
    std::vector<kettu::ProgressEvent> events;
    void ProgressChanged(const kettu::ProgressEvent& e) override { events.push_back(e); }
  };
  auto rec = std::make_shared<Recorder>();
  RuntimeSettingsMap s;
  s.listener = rec;
  s.tracker = std::make_shared<kettu::ReaderTracker>(kettu::ReaderTracker{42});
  Request r = MakeRequest(port(), "/echo");
  r.Headers["content-length"] = "17";
  ASSERT_TRUE(DoRequest(r, &s));
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[0].EventType, kettu::kTransferStartedEvent);
  EXPECT_EQ(rec->events[0].TotalBytes, 17);
  EXPECT_EQ(rec->events[1].EventType, kettu::kTransferCompletedEvent);
  EXPECT_EQ(rec->events[1].ConsumedBytes, 42);
  rec->events.clear();
  Request dead = MakeRequest(peertest::FreePort(), "/x");
  ASSERT_FALSE(DoRequest(dead, &s));
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[1].EventType, kettu::kTransferFailedEvent);
}

TEST_F(TransportPeerTest, DebugTraceMasksEveryCredentialHeader) {
  std::mutex mu;
  std::vector<std::string> lines;
  kettu::debug::SetPrintHook([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  kettu::SetKettuDebugLog(kettu::debug::Tracer(true));
  Request r = MakeRequest(port(), "/echo");
  r.Method = "POST";
  r.Headers["Authorization"] = "Bearer tok-1";
  r.Headers["x-vorn-bearer-token"] = "tok-2";
  r.Headers["x-vorn-security-token"] = "tok-3";
  r.Headers["x-share-token"] = "tok-4";
  r.Headers["X-Api-Secret"] = "tok-5";
  r.Headers["Proxy-Authorization"] = "Basic tok-6";
  r.Headers["x-plain"] = "visible";
  auto resp = DoRequest(r, nullptr);
  kettu::SetKettuDebugLog(std::nullopt);
  kettu::debug::SetPrintHook(nullptr);
  ASSERT_TRUE(resp);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(lines.front(), "> POST http://127.0.0.1:" + std::to_string(port()) + "/echo");
  EXPECT_NE(all.find("> x-plain: visible\n"), std::string::npos) << all;
  EXPECT_NE(all.find("> host: 127.0.0.1:"), std::string::npos) << all;
  EXPECT_NE(all.find("> x-share-token: ******\n"), std::string::npos) << all;
  EXPECT_NE(all.find("< HTTP/1.1 200 OK\n"), std::string::npos) << all;
  EXPECT_NE(all.find("< X-Multi: ab\n"), std::string::npos) << all;
  EXPECT_NE(all.find("< X-Share-Token: ******\n"), std::string::npos) << all;
  for (const char* secret : {"tok-1", "tok-2", "tok-3", "tok-4", "tok-5", "tok-6", "srv-secret-token"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " leaked:\n" << all;
  }
}

TEST_F(TransportPeerTest, LoggerLineFillsPlaceholdersAndMasksCredentials) {
  std::vector<std::string> written;
  auto logger = std::make_shared<kettu::Logger>(
      "P:", "{method} {uri} {target} {host} {code} {version} {res_body}|{req_headers}|{error}|{cost}",
      [&](std::string_view l) { written.emplace_back(l); });
  RuntimeSettingsMap s;
  s.logger = logger;
  Request r = MakeRequest(port(), "/echo/x");
  r.Query["q"] = "1";
  r.Headers["x-vorn-bearer-token"] = "tok-9";
  r.Headers["x-b"] = "2";
  ASSERT_TRUE(DoRequest(r, &s));
  ASSERT_EQ(written.size(), 1u);
  const std::string host = "127.0.0.1:" + std::to_string(port());
  const std::string expected_head = "P:GET /echo/x?q=1 /echo/xq=1 " + host + " 200 1.1 |" +
                                    "{\"x-b\":[\"2\"],\"x-vorn-bearer-token\":[\"******\"]}||";
  EXPECT_EQ(written[0].substr(0, expected_head.size()), expected_head) << written[0];
  EXPECT_EQ(logger->LastLogMsg(), written[0].substr(2));
  logger->SetOpen(false);
  Request dead = MakeRequest(peertest::FreePort(), "/gone");
  ASSERT_FALSE(DoRequest(dead, &s));
  EXPECT_EQ(written.size(), 1u);  // closed: kept, not written
  EXPECT_NE(logger->LastLogMsg().find("|Get \"http://127.0.0.1:"), std::string::npos) << logger->LastLogMsg();
}

// ---- TLS ------------------------------------------------------------------

class TlsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string cmd = peertest::PeerDir() + "/make_tls.sh " + dir_->path();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tls_ = peertest::StartHttpStub(
               {"--tls", dir_->File("server.pem"), dir_->File("server.key"), "--client-ca", dir_->File("ca.pem")})
               .release();
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete dir_;
  }
  RuntimeSettingsMap WithClientCert(const std::string& ca_file = "ca.pem") const {
    RuntimeSettingsMap s;
    s.ca = dir_->Read(ca_file);
    s.cert = dir_->Read("client.pem");
    s.key = dir_->Read("client.key");
    s.readTimeout = 10000;
    return s;
  }

  NoProxyEnv env_;
  static TempDir* dir_;
  static PeerProcess* tls_;
};
TempDir* TlsPeerTest::dir_ = nullptr;
PeerProcess* TlsPeerTest::tls_ = nullptr;

TEST_F(TlsPeerTest, ClientCertificateAndOwnCaReachAServerThatRequiresThem) {
  auto s = WithClientCert();
  Request r = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
}

TEST_F(TlsPeerTest, WithoutClientCertificateTheHandshakeFails) {
  RuntimeSettingsMap s;
  s.ca = dir_->Read("ca.pem");
  Request r = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r, &s);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kettu::ErrNoResponse)) << resp.error().Text();
}

TEST_F(TlsPeerTest, IgnoreSslKeepsVerificationOn) {
  auto s = WithClientCert();
  s.ignoreSSL = true;
  Request r = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r, &s);
  ASSERT_FALSE(resp) << "an untrusted server certificate was accepted";
  EXPECT_TRUE(resp.error().Is(kettu::ErrNoResponse)) << resp.error().Text();
}

TEST_F(TlsPeerTest, ALaterRequestWithAnotherCaDoesNotReuseTheFirstClient) {
  auto good = WithClientCert();
  Request r1 = MakeRequest(tls_->port(), "/echo", "https");
  ASSERT_TRUE(DoRequest(r1, &good));
  // Same settings but a CA that did not sign the server: must fail.
  auto other = WithClientCert("other_ca.pem");
  Request r2 = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r2, &other);
  ASSERT_FALSE(resp) << "the pinned CA was bypassed by a cached client";
  // And a different client key is no reason to share either.
  EXPECT_NE(kettu::GetClientTag(kettu::NewRuntimeObject(&good), "h"),
            kettu::GetClientTag(kettu::NewRuntimeObject(&other), "h"));
}

// A list of roots, as the trusted roots of a whole system are: the signer
// may come anywhere in it, and every later connection of the client trusts
// the same list.
TEST_F(TlsPeerTest, ARootListWithTheSignerAfterOthersVerifiesEveryConnection) {
  auto s = WithClientCert();
  s.ca = dir_->Read("other_ca.pem") + dir_->Read("ca.pem");
  s.readTimeout = UniqueTimeout();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Request r = MakeRequest(tls_->port(), "/echo", "https");
    r.Headers["connection"] = "close";  // the next request dials again
    auto resp = DoRequest(r, &s);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusCode, 200);
  }
}

TEST_F(TlsPeerTest, UnparsableCaFailsThenAGoodCaSucceeds) {
  auto s = WithClientCert();
  s.ca = "not a certificate";
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r, &s);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Failed to parse root certificate");
  s.ca = dir_->Read("ca.pem");
  Request r2 = MakeRequest(tls_->port(), "/echo", "https");
  auto ok = DoRequest(r2, &s);
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(TlsPeerTest, MismatchedClientPairFailsWithTheTlsError) {
  auto s = WithClientCert();
  s.key = dir_->Read("server.key");
  Request r = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r, &s);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "tls: private key does not match public key");
}

// ---- proxies --------------------------------------------------------------

std::unique_ptr<PeerProcess> StartTinyproxy(const TempDir& dir) {
  const int port = peertest::FreePort();
  dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                  "BasicAuth proxyuser proxy-pass\nLogLevel Critical\nDisableViaHeader No\n");
  return std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")},
                                       false, port);
}

std::unique_ptr<PeerProcess> StartMicrosocks() {
  const int port = peertest::FreePort();
  return std::make_unique<PeerProcess>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "sockuser", "-P",
                               "sock pass"},
      false, port);
}

class ProxyPeerTest : public TlsPeerTest {
 protected:
  void SetUp() override {
    plain_ = peertest::StartHttpStub();
    proxy_ = StartTinyproxy(*dir_);
  }
  std::string ProxyUrl(const std::string& pass = "proxy-pass") const {
    return "http://proxyuser:" + pass + "@127.0.0.1:" + std::to_string(proxy_->port());
  }

  std::unique_ptr<PeerProcess> plain_;
  std::unique_ptr<PeerProcess> proxy_;
};

TEST_F(ProxyPeerTest, HttpRequestGoesThroughTheProxyWithBasicAuth) {
  RuntimeSettingsMap s;
  s.httpProxy = ProxyUrl();
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(plain_->port(), "/echo");
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->StatusCode, 200);
  auto echo = EchoOf(*resp);
  EXPECT_NE(EchoHeader(echo, "Via").value_or("").find("tinyproxy"), std::string::npos) << echo.dump();
  EXPECT_EQ(EchoHeader(echo, "Proxy-Authorization"), std::nullopt);  // never passed on

  RuntimeSettingsMap wrong = s;
  wrong.httpProxy = ProxyUrl("nope");
  wrong.readTimeout = UniqueTimeout();
  Request r2 = MakeRequest(plain_->port(), "/echo");
  auto refused = DoRequest(r2, &wrong);
  ASSERT_TRUE(refused) << refused.error().Text();
  // The proxy refuses (tinyproxy answers plain requests with 401, not 407).
  EXPECT_TRUE(refused->StatusCode == 407 || refused->StatusCode == 401) << refused->StatusCode.value_or(0);
}

TEST_F(ProxyPeerTest, HttpsGoesThroughAnAuthenticatedConnectTunnel) {
  auto s = WithClientCert();
  s.httpsProxy = ProxyUrl();
  s.httpProxy = "http://127.0.0.1:1";  // not the one for https
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(tls_->port(), "/echo", "https");
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(EchoHeader(EchoOf(*resp), "Proxy-Authorization"), std::nullopt);  // the tunnel's only

  auto wrong = s;
  wrong.httpsProxy = ProxyUrl("nope");
  wrong.readTimeout = UniqueTimeout();
  Request r2 = MakeRequest(tls_->port(), "/echo", "https");
  auto refused = DoRequest(r2, &wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kettu::ErrNoResponse)) << refused.error().Text();
}

TEST_F(ProxyPeerTest, EnvironmentProxyAndExactNoProxyMatch) {
  const std::string host = "127.0.0.1:" + std::to_string(plain_->port());
  ScopedEnv proxy_env("HTTP_PROXY", ProxyUrl());
  auto via = [&](std::optional<std::string> no_proxy_env) {
    ScopedEnv np("NO_PROXY", no_proxy_env);
    RuntimeSettingsMap s;
    s.readTimeout = UniqueTimeout();  // a new entry reads the environment afresh
    Request r = MakeRequest(plain_->port(), "/echo");
    auto resp = DoRequest(r, &s);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? EchoHeader(EchoOf(*resp), "Via").has_value() : false;
  };
  EXPECT_TRUE(via(std::nullopt));
  EXPECT_FALSE(via("other," + host));
  EXPECT_TRUE(via("127.0.0.1"));  // no port: no match
  EXPECT_TRUE(via("127.0.0.1:1"));
}

TEST_F(ProxyPeerTest, Socks5CarriesTheConnectionToTheHttpProxy) {
  auto socks = StartMicrosocks();
  RuntimeSettingsMap s;
  s.httpProxy = ProxyUrl();
  s.socks5Proxy = "socks5://sockuser:sock%20pass@127.0.0.1:" + std::to_string(socks->port());
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(plain_->port(), "/echo");
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->StatusCode, 200);
  EXPECT_TRUE(EchoHeader(EchoOf(*resp), "Via").has_value());
  socks->Stop();  // with the SOCKS5 hop gone, a new client cannot reach the proxy
  s.readTimeout = UniqueTimeout();
  Request r2 = MakeRequest(plain_->port(), "/echo");
  auto failed = DoRequest(r2, &s);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kettu::ErrNoResponse)) << failed.error().Text();
}

TEST_F(ProxyPeerTest, BadProxyTextFailsBeforeAnythingIsSent) {
  RuntimeSettingsMap s;
  s.httpProxy = "http://[::1";
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(plain_->port(), "/echo");
  auto resp = DoRequest(r, &s);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().Is(kettu::ErrTransport));
}

class SocksPeerTest : public ::testing::Test {
 protected:
  NoProxyEnv env_;
};

TEST_F(SocksPeerTest, Socks5WithUserAndPasswordCarriesTheRequest) {
  auto stub = peertest::StartHttpStub();
  auto socks = StartMicrosocks();
  const std::string base = "127.0.0.1:" + std::to_string(socks->port());
  RuntimeSettingsMap s;
  s.socks5Proxy = "socks5://sockuser:sock%20pass@" + base;
  s.socks5NetWork = "TCP";
  s.readTimeout = UniqueTimeout();
  Request r = MakeRequest(stub->port(), "/echo");
  auto resp = DoRequest(r, &s);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);

  RuntimeSettingsMap wrong = s;
  wrong.socks5Proxy = "socks5://sockuser:bad@" + base;
  wrong.readTimeout = UniqueTimeout();
  Request r2 = MakeRequest(stub->port(), "/echo");
  auto refused = DoRequest(r2, &wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kettu::ErrNoResponse)) << refused.error().Text();
}

}  // namespace
}  // namespace sylvane::sdk
