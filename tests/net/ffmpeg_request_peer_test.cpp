// The player's network request against nginx and the fault server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_manager.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "ostreo/r2/src/download/net/ffmpeg/url_context_pool.h"
#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "tests/support/net_peers.h"
#include "tests/net/request_recorder.h"

namespace {

using net::qo::FFmpegNetRequest;
using net::qo::FFmpegUrlContextPool;
using net::qo::RequestParamsType;
using netpeer::RequestRecorder;

// Runs complete requests against a local nginx and a fault server and judges them by what a
// RequestRecorder saw: the order of events, the body bytes, the chunk sizes and the response
// parameters. Both servers start once and serve the whole suite, while each test has its own
// connection pool, installed through a static hook in SetUp and removed in TearDown. Run covers
// the usual path of start, wait and destroy; tests that steer reads or look at a live request do
// these steps themselves. Tests that count connections or lookups depend on the pool being empty
// at the right moment.
const std::string kMovie = netpeer::PatternBytes(70000, 11);
// Many chunks: more than one loop task delivers when each asks for the next.
const std::string kLong = netpeer::PatternBytes((2 << 20) + 5, 13);

// The gzip member of text, made by the gzip tool.
std::string GzipOf(const std::string& text) {
  netpeer::TempDir dir;
  dir.Write("t", text);
  // gzip replaces t with t.gz. With -n it stores neither name nor time, so the same text gives the
  // same bytes on each run, which lets a test compare a served body with a fresh result.
  netpeer::RunOrThrow("gzip -n -9 " + dir.File("t"));
  return dir.Read("t.gz");
}

class FFmpegRequestPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gz/text.txt has no .gz neighbour, so a compressed answer has to be made while sending.
    // gzs/text.txt has one that can be served as it stands, with a known length.
    nginx = new netpeer::NginxPeer({{"movie.mp4", kMovie},
                                    {"long.bin", kLong},
                                    {"small.bin", "0123456789"},
                                    {"gz/text.txt", std::string(60000, 'z')},
                                    {"gzs/text.txt", std::string(60000, 'z')},
                                    {"gzs/text.txt.gz", GzipOf(std::string(60000, 'z'))}});
    faults = netpeer::StartFaultServer().release();
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete faults;
  }
  void SetUp() override {
    // The hook gets the address of a fixture member, so TearDown must take it back before the
    // fixture is destroyed.
    FFmpegNetRequest::setUrlContextPoolForTest(&pool);
    net::urllayer::set_default_ca_file(nginx->caFile().c_str());
  }
  void TearDown() override {
    FFmpegNetRequest::setUrlContextPoolForTest(nullptr);
    FFmpegNetRequest::setDnsFetcher(nullptr);
    net::urllayer::set_default_ca_file(nullptr);
    // Idle connections of this test's pool are closed here, not by a sweep.
    while (auto e = pool.obtainUrlContext(nginx->url("/"))) FFmpegUrlContextPool::destroyUrlContextEntry(e);
  }

  // Takes idle entries out until the pool has none left for the URL. Entries are found by origin,
  // so the path does not matter: "/" also drains connections that served /small.bin.
  void Drain(const std::string& url) {
    while (auto e = pool.obtainUrlContext(url)) FFmpegUrlContextPool::destroyUrlContextEntry(e);
  }

  std::string fault(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(faults->port()) + path;
  }

  // Runs one request to its end and tears it down.
  static std::shared_ptr<RequestRecorder> Run(const std::shared_ptr<FFmpegNetRequest>& request,
                                              std::vector<std::string>* metrics = nullptr) {
    auto recorder = std::make_shared<RequestRecorder>();
    request->Start(recorder);
    // A timeout is recorded without leaving the function, so the request is still destroyed.
    EXPECT_TRUE(recorder->WaitDone());
    // Metrics are read while the request is still live, before the teardown below.
    if (metrics != nullptr) *metrics = request->GetMetricInfoArray();
    request->DestroyRequest();
    return recorder;
  }

  static inline netpeer::NginxPeer* nginx = nullptr;
  static inline netpeer::PeerProcess* faults = nullptr;
  std::shared_ptr<turbo::Looper> poolLooper = turbo::Looper::create("net_request_pool", 0);
  // Built from poolLooper, so it must stay declared after it; members are destroyed in reverse,
  // and the pool goes before the fixture's hold on the looper.
  FFmpegUrlContextPool pool{poolLooper, turbo::steadyClock()};
};

TEST_F(FFmpegRequestPeerTest, WholeBodyInChunksThenSuccess) {
  std::vector<std::string> metrics;
  auto recorder = Run(FFmpegNetRequest::CreateRequest(nginx->url("/movie.mp4")), &metrics);
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"started", "succeeded"}));
  EXPECT_EQ(recorder->body(), kMovie);
  EXPECT_EQ(recorder->bytesAtEnd(), 70000);
  for (int32_t size : recorder->chunkSizes()) {
    EXPECT_LE(size, net::urllayer::kUrlMaxBlock);
  }
  // Eleven entries make index 10 the last one; it carries the address the request connected to.
  ASSERT_EQ(metrics.size(), 11u);
  EXPECT_EQ(metrics[10], "127.0.0.1");
  EXPECT_EQ(metrics[5], "");
  EXPECT_EQ(recorder->params()->GetContentLen(), 70000);
}

TEST_F(FFmpegRequestPeerTest, ChunksAskedForDuringADeliveryComeWholeAndInOrder) {
  auto recorder = Run(FFmpegNetRequest::CreateRequest(nginx->url("/long.bin")));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"started", "succeeded"}));
  EXPECT_EQ(recorder->bytesAtEnd(), static_cast<int64_t>(kLong.size()));
  EXPECT_TRUE(recorder->body() == kLong);
  const auto sizes = recorder->chunkSizes();
  // The division rounds down, so the bound also holds when the last chunk is only partly filled.
  // More chunks are fine, since a chunk may be smaller than the maximum.
  EXPECT_GE(sizes.size(), kLong.size() / net::urllayer::kUrlMaxBlock);
  for (int32_t size : sizes) EXPECT_LE(size, net::urllayer::kUrlMaxBlock);
}

// During a delivery the request tells what it holds behind the chunk; the
// next chunks take exactly that before any new bytes come in.
TEST_F(FFmpegRequestPeerTest, HeldBytesAreToldDuringDeliveriesAndComeNext) {
  auto request = FFmpegNetRequest::CreateRequest(nginx->url("/long.bin"));
  EXPECT_EQ(request->BufferedBodyBytes(), 0) << "nothing before a response";
  auto recorder = std::make_shared<RequestRecorder>();
  request->Start(recorder);
  ASSERT_TRUE(recorder->WaitDone());
  const auto sizes = recorder->chunkSizes();
  const auto following = recorder->following();
  ASSERT_EQ(following.size(), sizes.size());
  int64_t received = 0;
  bool held = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Includes chunk i itself, so the size of the body minus received is the most that can still
    // be held behind it.
    received += sizes[i];
    ASSERT_GE(following[i], 0) << i;
    ASSERT_LE(following[i], static_cast<int64_t>(kLong.size()) - received) << i;
    if (following[i] > 0) {
      held = true;
      // Bytes held behind the last chunk would never have been delivered; the check also keeps the
      // i + 1 lookups in range.
      ASSERT_LT(i + 1, sizes.size());
      // With 100 bytes held and a larger kUrlMaxBlock, the next chunk must be exactly 100 bytes
      // and report 0 behind it. With more than a block held, a full block comes next and the rest
      // is reported.
      EXPECT_EQ(sizes[i + 1], std::min<int64_t>(following[i], net::urllayer::kUrlMaxBlock)) << i;
      EXPECT_EQ(following[i + 1], following[i] - sizes[i + 1]) << i;
    }
  }
  EXPECT_TRUE(held) << "a long body on the loopback comes in pieces larger than a chunk";
  EXPECT_EQ(following.back(), 0);
  // Asked from outside the request's loop, it tells nothing.
  EXPECT_EQ(request->BufferedBodyBytes(), 0);
  request->DestroyRequest();
}

TEST_F(FFmpegRequestPeerTest, EachReadFromOutsideADeliveryGivesOneChunk) {
  // The count below only works if the recorder asks for nothing itself, so that each chunk answers
  // one ReadData call of this test.
  auto recorder = std::make_shared<RequestRecorder>(false);
  auto request = FFmpegNetRequest::CreateRequest(nginx->url("/long.bin"));
  request->Start(recorder);
  ASSERT_TRUE(recorder->WaitStarted());
  for (size_t chunks = 1; chunks <= 12; ++chunks) {
    const size_t before = recorder->body().size();
    request->ReadData();
    // A chunk's size is not known beforehand, so one new byte is enough to tell that it came; the
    // chunk count then shows that no second one came with it.
    ASSERT_TRUE(recorder->WaitBodyBytes(before + 1));
    EXPECT_EQ(recorder->chunkSizes().size(), chunks);
  }
  // The body is deliberately left unfinished, so it is compared with a prefix of the same length.
  EXPECT_TRUE(recorder->body() == kLong.substr(0, recorder->body().size()));
  request->DestroyRequest();
}

TEST_F(FFmpegRequestPeerTest, RangesNeedHeaderText) {
  struct Case {
    std::string headers;
    // Both ends are inclusive, as in an HTTP range: 5 to 999 is 995 bytes, and 69990 to the end of
    // 70000 is 10. A value of -1 leaves that parameter unset.
    int64_t start, last;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"User-Agent: t\r\n", 5, 999, 206, kMovie.substr(5, 995)},
      {"User-Agent: t\r\n", 0, 999, 206, kMovie.substr(0, 1000)},
      {"User-Agent: t\r\n", 69990, -1, 206, kMovie.substr(69990)},
      {"User-Agent: t\r\n", 5, INT64_MAX, 206, kMovie.substr(5)},  // no overflow past the last byte
      {"User-Agent: t\r\n", -1, -1, 200, kMovie},                  // not seekable: no Range at all
      {"", 5, 999, 206, kMovie},  // no header text: the range is not sent, the layer asks from 0
  };
  for (const Case& c : cases) {
    auto request = FFmpegNetRequest::CreateRequest(nginx->url("/movie.mp4"));
    if (!c.headers.empty()) request->AddHeaders(c.headers);
    if (c.start >= 0) request->SetRequestParams(RequestParamsType::kRangeStart, c.start);
    if (c.last >= 0) request->SetRequestParams(RequestParamsType::kRangeEnd, c.last);
    auto recorder = Run(request);
    ASSERT_NE(recorder->params(), nullptr);
    EXPECT_EQ(recorder->params()->GetResponseCode(), c.status) << c.start << "-" << c.last;
    EXPECT_EQ(recorder->body(), c.body) << c.start << "-" << c.last;
    if (c.status == 206) {
      // This is the size of the whole file, not of the slice: the 995-byte answer reports 70000 as
      // well.
      EXPECT_EQ(recorder->params()->GetLengthFromContentRange(), 70000);
    }
  }
}

TEST_F(FFmpegRequestPeerTest, RedirectsAreReportedAndOnlyHttpTargetsAccepted) {
  const std::string abs = nginx->url("/movie.mp4");
  struct Case {
    std::string url;
    // A redirect is the last event of its request. The target is reported as the location but not
    // fetched, so /loop ends after one step instead of going round.
    std::vector<std::string> events;
    std::string location;
  };
  const Case cases[] = {
      {nginx->url("/redirect"), {"redirect 302"}, nginx->url("/file.bin")},
      {nginx->url("/redirect-abs"), {"redirect 301"}, nginx->url("/file.bin")},
      {fault("/loop"), {"redirect 302"}, fault("/loop")},
      {fault("/noloc"), {"error 20901"}, ""},
      {fault("/local"), {"error 20901"}, ""},            // a server never sends us to a local file
      {fault("/notmod"), {"started", "succeeded"}, ""},  // 304 is no redirect, even with a Location
  };
  for (const Case& c : cases) {
    auto recorder = Run(FFmpegNetRequest::CreateRequest(c.url));
    EXPECT_EQ(recorder->events(), c.events) << c.url;
    EXPECT_EQ(recorder->location(), c.location) << c.url;
  }
}

TEST_F(FFmpegRequestPeerTest, BodyLengthAndStatusOutcomes) {
  struct Case {
    std::string url;
    std::vector<std::string> events;
    // The body bytes reported at the end, or -1 to leave them unchecked.
    int64_t bytes;
  };
  // A body that ends at the wrong length and a connection that breaks while reading give different
  // errors. In both cases "started" comes first, and the bytes received until then are still
  // reported.
  const Case cases[] = {
      {fault("/short"), {"started", "error " + std::to_string(velora::status::kNetErrorLengthMismatch)}, 999},
      {fault("/cut"), {"started", "error " + std::to_string(velora::status::kNetErrorRead)}, 50},
      {fault("/accepted"), {"started", "succeeded"}, 5},
      {fault("/close"), {"started", "succeeded"}, 10},
      {nginx->url("/missing"), {"started", "succeeded"}, -1},
  };
  for (const Case& c : cases) {
    auto recorder = Run(FFmpegNetRequest::CreateRequest(c.url));
    EXPECT_EQ(recorder->events(), c.events) << c.url;
    if (c.bytes >= 0) {
      EXPECT_EQ(recorder->bytesAtEnd(), c.bytes) << c.url;
    }
  }
  // An HTTP error status is not a failed request: the 404 page arrives as a normal body, and the
  // caller has to look at the response code.
  auto notFound = Run(FFmpegNetRequest::CreateRequest(nginx->url("/missing")));
  EXPECT_EQ(notFound->params()->GetResponseCode(), 404);
}

// Reads each log line as connection id, number of the request on that connection, and URI. The
// result keeps log order and holds exact URI matches only.
std::vector<std::pair<std::string, int>> ConnectionsOf(const netpeer::NginxPeer& peer, const std::string& uri) {
  std::vector<std::pair<std::string, int>> out;
  for (const std::string& line : peer.accessLog()) {
    std::istringstream in(line);
    std::string conn, u;
    int count = 0;
    in >> conn >> count >> u;
    if (u == uri) out.emplace_back(conn, count);
  }
  return out;
}

TEST_F(FFmpegRequestPeerTest, KeptAliveConnectionIsReused) {
  for (int i = 0; i < 2; ++i) {
    auto recorder = Run(FFmpegNetRequest::CreateRequest(nginx->url("/small.bin")));
    EXPECT_EQ(recorder->body(), "0123456789");
    // One entry after both rounds: the second request took the idle connection and gave it back
    // instead of adding another.
    EXPECT_EQ(pool.idleCount(), 1u);
  }
  const auto connections = ConnectionsOf(*nginx, "/small.bin");
  ASSERT_GE(connections.size(), 2u);
  // The nginx log is shared by the whole suite and other tests fetch /small.bin too, so only the
  // last two entries belong to this test.
  const auto& first = connections[connections.size() - 2];
  const auto& second = connections.back();
  EXPECT_EQ(first.first, second.first);
  // The per-connection counter moves by one, for example from 1 to 2, which shows that nothing
  // else used the connection in between.
  EXPECT_EQ(second.second, first.second + 1);

  // "Connection: close" is not pooled.
  while (auto e = pool.obtainUrlContext(nginx->url("/"))) FFmpegUrlContextPool::destroyUrlContextEntry(e);
  // The pool was emptied just before, so the count of 0 below speaks for this request alone.
  Run(FFmpegNetRequest::CreateRequest(fault("/close")));
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(FFmpegRequestPeerTest, UnusableIdleEntryFallsBackToANewConnection) {
  auto first = Run(FFmpegNetRequest::CreateRequest(fault("/accepted")));
  ASSERT_EQ(first->events(), (std::vector<std::string>{"started", "succeeded"}));
  EXPECT_EQ(pool.idleCount(), 1u);
  auto second = Run(FFmpegNetRequest::CreateRequest(fault("/accepted")));
  EXPECT_EQ(second->body(), "hello");
  // The first run's entry was taken out, and only the second run's connection is idle now.
  EXPECT_EQ(pool.idleCount(), 1u);
  while (auto e = pool.obtainUrlContext(fault("/"))) FFmpegUrlContextPool::destroyUrlContextEntry(e);

  auto stale = std::make_shared<net::qo::UrlContextEntry>();
  // The origin must match scheme, host and port of the nginx URL requested below, or the pool
  // would not offer this entry. Its weak pointer is empty, so it belongs to no request.
  stale->origin = "http://127.0.0.1:" + std::to_string(nginx->port());
  stale->opaque = std::make_unique<net::qo::UrlContextOpaque>(std::weak_ptr<FFmpegNetRequest>());
  ASSERT_TRUE(pool.recycleUrlContext(stale));  // no connection at all
  auto recorder = Run(FFmpegNetRequest::CreateRequest(nginx->url("/small.bin")));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"started", "succeeded"}));
}

// Accepts connections and closes them at once, counting them.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    // The address was bound with port 0, which lets the system choose a free port; only this call
    // tells which one it was.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        // A failing accept is the thread's way out, brought about by the destructor.
        if (c < 0) return;
        // Counted before the close, so a client that has seen its connection end finds it already
        // in the count.
        ++accepted_;
        close(c);
      }
    });
  }
  ~ClosingListener() {
    // On Linux, shutdown wakes a thread blocked in accept, which close alone does not do; without
    // it the join below could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the accepting thread and read by the test's thread.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(FFmpegRequestPeerTest, RetriesUpToTheMaximumThenOneError) {
  ClosingListener listener;
  auto request = FFmpegNetRequest::CreateRequest("http://127.0.0.1:" + std::to_string(listener.port()) + "/x");
  request->SetRequestParams(RequestParamsType::kMaxRetryCount, int64_t{2});
  auto recorder = Run(request);
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"error " + std::to_string(velora::status::kNetErrorConnect2)}));
  // One first attempt plus two retries makes three connections, yet the recorder sees a single
  // error at the end.
  EXPECT_EQ(listener.accepted(), 3);
  EXPECT_FALSE(recorder->message().empty());
}

TEST_F(FFmpegRequestPeerTest, TlsVerifiedAndSelfSignedRefused) {
  auto ok =
      Run(FFmpegNetRequest::CreateRequest("https://localhost:" + std::to_string(nginx->tlsPort()) + "/small.bin"));
  EXPECT_EQ(ok->events(), (std::vector<std::string>{"started", "succeeded"}));
  EXPECT_EQ(ok->body(), "0123456789");
  // The handshake fails before any response, so there is no "started" event. The code differs from
  // the one for a closed connection (kNetErrorConnect2) and for a failed lookup
  // (kNetErrorConnect1).
  auto refused = Run(
      FFmpegNetRequest::CreateRequest("https://127.0.0.1:" + std::to_string(nginx->selfSignedPort()) + "/small.bin"));
  EXPECT_EQ(refused->events(),
            (std::vector<std::string>{"error " + std::to_string(velora::status::kNetErrorConnect3)}));
}

TEST_F(FFmpegRequestPeerTest, NameResolutionThroughPreResolveAndFetcher) {
  const std::string named = "http://media.test:" + std::to_string(nginx->port()) + "/small.bin";
  auto pre = FFmpegNetRequest::CreateRequest(named);
  // Names under .test are reserved and do not resolve publicly, so a body can only arrive through
  // the addresses given here. The first one in the list is where nginx listens.
  pre->AddPreResolveDns("media.test", "127.0.0.1,10.0.0.1");
  EXPECT_EQ(Run(pre)->body(), "0123456789");
  Drain(named);  // a kept-alive connection would need no resolution

  std::atomic<int> asked{0};
  // The callback holds a reference to the local counter, so it must not stay installed after this
  // test; the second setDnsFetcher call below replaces it.
  FFmpegNetRequest::setDnsFetcher([&](const std::string& host, int port, net::urllayer::AVIOAddrInfo* result,
                                      int64_t timeoutUs, const std::function<bool()>& cancel) {
    ++asked;
    EXPECT_EQ(host, "media.test");
    EXPECT_EQ(port, nginx->port());
    EXPECT_EQ(timeoutUs, FFmpegNetRequest::kDnsTimeoutUs);
    EXPECT_FALSE(cancel());
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&result->ipv4[0], loopback, 4);
    // Tells how many entries of ipv4 are filled; together with the return value 0 this makes the
    // lookup a success.
    result->ipv4Count = 1;
    return 0;
  });
  EXPECT_EQ(Run(FFmpegNetRequest::CreateRequest(named))->body(), "0123456789");
  EXPECT_EQ(asked.load(), 1);
  Drain(named);

  // Any lookup that returns nonzero counts as failed here; the pool was drained first, because a
  // reused connection would never ask.
  FFmpegNetRequest::setDnsFetcher(
      [](const std::string&, int, net::urllayer::AVIOAddrInfo*, int64_t, const std::function<bool()>&) { return 4; });
  EXPECT_EQ(Run(FFmpegNetRequest::CreateRequest(named))->events(),
            (std::vector<std::string>{"error " + std::to_string(velora::status::kNetErrorConnect1)}));
}

TEST_F(FFmpegRequestPeerTest, GzipBodyPassesAsWireBytesAndItsLengthChecks) {
  // Compressed on the fly (chunked) and served pre-compressed with a length:
  // both arrive as wire bytes, and the length check counts those.
  for (const char* path : {"/gz/text.txt", "/gzs/text.txt"}) {
    auto request = FFmpegNetRequest::CreateRequest(nginx->url(path));
    request->AddHeaders("Accept-Encoding: gzip\r\n");
    request->SetLoadFlagExt(net::qo::kLoadFlagRawGzipBody);
    auto recorder = Run(request);
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"started", "succeeded"})) << path;
    const std::string body = recorder->body();
    ASSERT_GE(body.size(), 2u);
    // 0x1f 0x8b opens every gzip stream, so the body was not inflated on the way.
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
    // 60000 equal letters shrink far below 6000 bytes, so a body of plain text could not pass.
    EXPECT_LT(body.size(), 60000u / 10);
    EXPECT_EQ(recorder->bytesAtEnd(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(recorder->params()->GetHeaderValue("content-encoding"), "gzip");
    // Only the ready-made file comes with a Content-Length and fixed bytes; a chunked answer
    // announces no length, and its compressed bytes depend on the server's settings.
    if (std::string(path) == "/gzs/text.txt") {
      EXPECT_EQ(recorder->params()->GetContentLen(), static_cast<int64_t>(body.size()));
      EXPECT_EQ(body, GzipOf(std::string(60000, 'z')));
    }
  }
}

TEST_F(FFmpegRequestPeerTest, ModuleAnswers) {
  net::qo::FFmpegNetManager module;
  // A newly built module must be ready without a separate initialising call.
  EXPECT_TRUE(module.IsInited());
  EXPECT_EQ(module.GetNetModuleType(), net::qo::NetModuleType::kFFmpeg);
  EXPECT_TRUE(module.IsFeatureSupported(net::qo::NetFeatureType::kFeature0));
  EXPECT_TRUE(module.IsFeatureSupported(net::qo::NetFeatureType::kRawGzipBody));  // bodies are never inflated
  EXPECT_FALSE(module.IsFeatureSupported(net::qo::NetFeatureType::kForceStatReport));
  auto request = module.CreateRequest(nginx->url("/small.bin").c_str());
  ASSERT_NE(request, nullptr);
  auto recorder = std::make_shared<RequestRecorder>();
  request->Start(recorder);
  ASSERT_TRUE(recorder->WaitDone());
  request->DestroyRequest();
  // The recorder is owned by the test and keeps the received bytes, so it can be read after the
  // request is destroyed.
  EXPECT_EQ(recorder->body(), "0123456789");
}

}  // namespace
