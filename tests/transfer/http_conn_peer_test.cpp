/*
 * Runs the HTTP connection pool against a local storage stub and an nginx peer, and its stage
 * tracer against a fake clock. Most requests go through Fetch, which turns a failed request into a
 * text starting with "error: ", so a comparison of the body also catches a failure. Facts about
 * the sockets come from the pool's Stats() and from nginx's access log, so both are read after the
 * requests. The tracing tests install their own tracer provider through TraceCapture and compare
 * the names of the ended spans in order.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/testing/wait.h"
#include "sylvane/common/trace/tracer.h"
#include "tests/support/net_peers.h"
#include "tests/transfer/transfer_peers.h"

namespace sylvane::datatransfer::connpool {
namespace {

using namespace std::chrono_literals;

// The pool runs on the system clock, so a timeout here would pass in real time.
std::shared_ptr<HttpConn> NewConn(ConnConfig c) {
  auto r = HttpConn::New(c, runtime::SystemClock());
  EXPECT_TRUE(r.has_value());
  return r ? *r : nullptr;
}

// GET of url; the body as text, or the error's text.
std::string Fetch(HttpConn& conn, const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
                  int* status = nullptr) {
  std::string body;
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  // The body may come in several pieces, so each is appended; the empty Error reports that the
  // piece was accepted.
  auto r = conn.Do(req, [&](const HttpResponse&, std::span<const std::byte> b) {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return clienterror::Error{};
  });
  // A failed request leaves *status untouched, so the caller still sees the value it put there.
  if (!r) return "error: " + r.error().ErrorChain();
  if (status != nullptr) *status = r->status;
  return body;
}

// Version 3 is refused when the pool is built, before any request, while 1, 2 and even 7 give a
// pool that serves the same range.
TEST(HttpConnTest, Http3IsAClearErrorAndOtherVersionsBuild) {
  ConnConfig c;
  c.HttpVersion = 3;
  auto h3 = HttpConn::New(c, runtime::SystemClock());
  ASSERT_FALSE(h3.has_value());
  EXPECT_TRUE(h3.error().Is(ErrUnsupportedHttpVersion));

  auto stub = transferpeer::StartStorageStub();
  const std::string url = "http://127.0.0.1:" + std::to_string(stub->port()) + "/data/ok/v";
  for (int version : {1, 2, 7}) {
    c.HttpVersion = version;
    auto conn = NewConn(c);
    int status = 0;
    // Range ends are inclusive, so 0-3 is four bytes. The explicit length is needed because the
    // literal starts with a NUL, which would otherwise end the string at once.
    EXPECT_EQ(Fetch(*conn, url, {{"Range", "bytes=0-3"}}, &status), std::string("\0\1\2\3", 4)) << version;
    EXPECT_EQ(status, 206);
  }
}

TEST(HttpConnTest, SocketBuffersFollowTheConfiguration) {
  auto stub = transferpeer::StartStorageStub();
  const std::string url = "http://127.0.0.1:" + std::to_string(stub->port()) + "/ua";
  ConnConfig sized;
  sized.TCPSendBufferSize = 65536;
  sized.TCPReceiveBufferSize = 32768;
  auto conn = NewConn(sized);
  // The buffer sizes in Stats() belong to the last connection, so a request has to go out before
  // they are read.
  Fetch(*conn, url);
  // Linux reports twice the size asked for (its bookkeeping share).
  EXPECT_EQ(conn->Stats().last_send_buffer, 2 * 65536);
  EXPECT_EQ(conn->Stats().last_receive_buffer, 2 * 32768);

  auto plain = NewConn(ConnConfig{});
  Fetch(*plain, url);
  // With no size configured the reading must differ from the 131072 of the sized pool, yet be
  // above zero, which shows that a socket was really read.
  EXPECT_NE(plain->Stats().last_send_buffer, 2 * 65536);
  EXPECT_GT(plain->Stats().last_send_buffer, 0);
}

TEST(HttpConnTest, UserAgentReplacesTheRequestsOwnOnlyWhenSet) {
  auto stub = transferpeer::StartStorageStub();
  const std::string url = "http://127.0.0.1:" + std::to_string(stub->port()) + "/ua";
  auto conn = NewConn(ConnConfig{});
  EXPECT_EQ(Fetch(*conn, url, {{"User-Agent", "mine"}}), "mine");
  // The agent is set on a pool already in use and takes effect from the next request, replacing
  // the header the request brings along.
  conn->SetUserAgent("pool-agent");
  EXPECT_EQ(Fetch(*conn, url, {{"User-Agent", "mine"}}), "pool-agent");
}

TEST(HttpConnTest, ConnectionsAreReusedAcrossThreadsAndCappedPerHost) {
  netpeer::NginxPeer nginx({{"file.bin", netpeer::PatternBytes(100000, 1)}});
  ConnConfig c;
  // Six threads share two connections, so workers have to wait for one another's connection to
  // come free.
  c.MaxConnsPerHost = 2;
  c.MaxIdleConns = 100;
  auto conn = NewConn(c);
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        // An error text from Fetch is far shorter than 100000 characters, so the length alone
        // tells success; 6 threads with 5 requests each make 30.
        if (Fetch(*conn, nginx.url("/file.bin")).size() == 100000) ++ok;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 30);
  // Never more than two connections at once, and they were kept for reuse.
  EXPECT_LE(conn->Stats().connects, 2);
  std::set<std::string> connections;
  // nginx writes a request's line after the answer went out.
  std::vector<std::string> log;
  sylvane::testutil::WaitUntil([&] { return (log = nginx.accessLog()).size() >= 30; }, std::chrono::seconds(30));
  // The text before a line's first space identifies the connection, so the set's size is the
  // number of distinct connections nginx saw.
  for (const std::string& line : log) connections.insert(line.substr(0, line.find(' ')));
  EXPECT_LE(connections.size(), 2U);
}

TEST(HttpConnTest, CertificatesStayVerifiedWhateverTheFlag) {
  netpeer::NginxPeer nginx({{std::string("file.bin"), std::string("tls")}});
  auto conn = NewConn(ConnConfig{});
  // The flag asks for verification to be skipped, but the self-signed certificate must still end
  // the request as a transport error.
  conn->SetTLSInsecureSkipVerify(true);
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.selfSignedPort()) + "/file.bin";
  HttpRequest req;
  req.url = url;
  auto r = conn->Do(req, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTransport));
}

// Spans of the stage hooks go to a recording exporter for the test's length.
class TraceCapture {
 public:
  // The previous provider is saved before the new one is installed, and the destructor puts it
  // back, so captures must end in the reverse order of their start.
  TraceCapture() : previous_(trace::GetTracerProvider()) {
    auto provider = std::make_shared<trace::TracerProvider>();
    provider->AddExporter(exporter_);
    trace::SetTracerProvider(provider);
  }
  ~TraceCapture() { trace::SetTracerProvider(previous_); }
  std::vector<std::string> Ended() const {
    std::vector<std::string> names;
    for (const auto& s : exporter_->Spans()) names.push_back(s.name);
    return names;
  }

 private:
  std::shared_ptr<trace::TracerProvider> previous_;
  std::shared_ptr<trace::RecordingExporter> exporter_ = std::make_shared<trace::RecordingExporter>();
};

TEST(RequestTracerTest, HooksOpenAndEndTheirStageSpans) {
  TraceCapture capture;
  auto clock = std::make_shared<runtime::FakeClock>();
  RequestTraceInfo info;
  RequestTracerImpl t(&info, clock);

  t.DNSStart();
  clock->Advance(5ms);
  t.DNSDone(kNotMeasured);
  EXPECT_EQ(info.dnsDuration, 5ms) << "unmeasured: the time since the stage began";
  t.ConnectStart();
  // The fake clock does not move between start and end here, so 3 ms can only come from the
  // argument.
  t.ConnectDone(3ms);
  EXPECT_EQ(info.connectDuration, 3ms) << "measured by the HTTP library: taken as it is";

  t.TLSHandshakeStart();
  clock->Advance(7ms);
  t.TLSHandshakeDone(kNotMeasured);
  EXPECT_EQ(info.tlsDuration, 7ms);
  EXPECT_EQ(info.curStage, "WriteHeaders");
  EXPECT_TRUE(info.curSpan.IsRecording()) << "the handshake's end opens the header stage";
  t.WroteHeaders();
  EXPECT_EQ(info.curStage, "WroteRequest");
  EXPECT_TRUE(info.curSpan.IsRecording());

  t.PutIdleConn();
  EXPECT_EQ(info.curStage, "PutIdleConn");
  EXPECT_FALSE(info.curSpan.IsRecording()) << "opened and ended in one step";
  // WroteRequest is missing because its span was opened but never ended; PutIdleConn took its
  // place as the current one without ending it.
  const std::vector<std::string> want = {"DNS", "Connect", "TLSHandshake", "WriteHeaders", "PutIdleConn"};
  EXPECT_EQ(capture.Ended(), want);
}

TEST(HttpConnTest, TracingRecordsEachStageOfARequest) {
  auto stub = transferpeer::StartStorageStub();
  const std::string url = "http://127.0.0.1:" + std::to_string(stub->port()) + "/data/ok/v";
  {
    // The block ends this capture before the next one starts, so the spans of the two pools cannot
    // mix.
    TraceCapture capture;
    auto plain = NewConn(ConnConfig{});
    Fetch(*plain, url, {{"Range", "bytes=0-3"}});
    EXPECT_TRUE(capture.Ended().empty()) << "no tracing unless asked";
  }

  TraceCapture capture;
  ConnConfig c;
  c.TraceEnable = true;
  auto conn = NewConn(c);
  EXPECT_EQ(Fetch(*conn, url, {{"Range", "bytes=0-3"}}), std::string("\0\1\2\3", 4));
  const std::vector<std::string> fresh = {"DNS", "Connect", "WroteRequest", "GotFirstResponseByte", "PutIdleConn"};
  EXPECT_EQ(capture.Ended(), fresh) << "a new connection: lookup, connect, the exchange";

  // A record of the caller's own, on the pool's kept connection: the stages
  // go into both records, so each span is there twice.
  RequestTraceInfo mine;
  HttpRequest req;
  req.url = url;
  req.headers = {{"Range", "bytes=0-3"}};
  auto r = conn->Do(req, nullptr, &mine);
  ASSERT_TRUE(r.has_value()) << r.error().ErrorChain();
  EXPECT_TRUE(mine.connReused);
  EXPECT_EQ(mine.curStage, "PutIdleConn");
  auto ended = capture.Ended();
  // The exporter still holds the first request's five spans; they are dropped so that only the
  // second request's remain.
  ended.erase(ended.begin(), ended.begin() + static_cast<std::ptrdiff_t>(fresh.size()));
  const std::vector<std::string> reused = {
      "GetConn",     "GetConn",    "WroteRequest", "WroteRequest", "GotFirstResponseByte", "GotFirstResponseByte",
      "PutIdleConn", "PutIdleConn"};
  EXPECT_EQ(ended, reused) << "a kept connection: no lookup or connect";
}

}  // namespace
}  // namespace sylvane::datatransfer::connpool
