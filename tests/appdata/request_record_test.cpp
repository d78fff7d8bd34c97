// The performance monitor's request recorder on the app's own HTTP and web
// socket transports: REST calls and subtitle downloads against the Python
// REST stub, a refused port, an answer that never comes, and the socket
// client's handshake with the python-socketio host.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/monitor/request_recorder.h"
#include "app/lib/network/recording_transport.h"
#include "app/lib/socket_controller/qt_web_socket.h"
#include "app/lib/subtitle/file_cache.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "tests/appdata/rest_peer.h"

namespace appdatatest::recording {
namespace {

namespace ha = app::high_available;
using app::Json;

// A loopback port nothing listens on.
int closedPort() {
  // The zero-initialised address leaves the port at 0, so bind takes a free port of the kernel's
  // choice and getsockname reads it back. The socket never listens and is closed before the
  // return, so a connect to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order; unswapped on a little-endian machine, 8080 (0x1F90)
  // would read as 36895 (0x901F).
  return ntohs(address.sin_port);
}

// Names are compared exactly, case included: "x-canary" would not match a stored "X-Canary".
bool hasHeader(const ha::Headers& headers, const std::string& name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// The monitor with its request recorder installed; members go in reverse,
// so clients made by a test's peer are gone before the recorder.
struct Recorded : ::testing::Test {
  // The members are built in this order before the test body runs: the monitor takes the clock,
  // then the recorder and the collector take the monitor. The recorder is thus in place before a
  // test's clients are made, which matters because a transport made with no recorder installed
  // stays unwrapped.
  std::shared_ptr<monitortest::FakeMonitorClock> clock = std::make_shared<monitortest::FakeMonitorClock>();
  ha::Performance monitor{clock};
  ha::RequestRecorder recorder{monitor};
  monitortest::Collector out{monitor, ha::typesOf<ha::RequestUploadData>()};
  std::vector<std::shared_ptr<ha::RequestUploadData>> records() const { return out.of<ha::RequestUploadData>(); }
};

TEST_F(Recorded, ARestCallAnswered404IsRecordedWithItsReasonPhrase) {
  RestPeer peer(
      Json::array({{{"path", "/v2/file/get"},
                    {"answers", {{{"status", 404}, {"json", {{"code", "NotFound.File"}, {"message", "m"}}}}}}}}));
  std::optional<app::RestResult<Json>> result;
  app::Request::instance().post("/v2/file/get", Json{{"drive_id", "d"}}, std::nullopt,
                                [&](app::RestResult<Json> r) { result = std::move(r); });
  // Runs Qt events until the callback has filled the result, or the 20 s guard ends the wait. The
  // records are read only after that.
  ASSERT_TRUE(peer.waitFor([&] { return result.has_value(); }));
  ASSERT_FALSE(*result) << "the caller still gets its failure";
  ASSERT_TRUE(result->error().app());
  EXPECT_EQ(result->error().app()->errorCode(), "NotFound.File");
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->statusCode, 404);
  // The text comes from the status and its reason phrase; the body's "m" and its code stay out of
  // the record.
  EXPECT_EQ(seen[0]->message, "status 404: Not Found");
  EXPECT_EQ(seen[0]->method, "POST");
  EXPECT_EQ(seen[0]->uri, peer.base + "/v2/file/get");
  ASSERT_TRUE(seen[0]->headers);
  EXPECT_TRUE(hasHeader(*seen[0]->headers, "x-canary")) << "the headers as the interceptors left them";
}

TEST_F(Recorded, ASubtitleDownloadIsRecordedToo) {
  RestPeer peer(Json::array({{{"path", "/subs/a.srt"},
                              {"answers", {{{"status", 200}, {"text", "1\n00:00:00,000 --> 00:00:01,000\nx\n"}}}}}}));
  // A fresh cache directory makes the load go to the network; a file found in the cache would send
  // no request and leave nothing to record.
  sylvane::sdk::peertest::TempDir cache;
  app::FileCache::instance().setDirectory(cache.path());
  // The outer optional says that the callback ran, the inner one holds what it delivered, so an
  // empty delivery still ends the wait.
  std::optional<std::optional<std::string>> got;
  app::SubtitleHelper::loadAndPlaySubtitle(peer.base + "/subs/a.srt", std::string("chi"), std::nullopt, std::nullopt,
                                           [&](std::optional<std::string> d) { got = std::move(d); });
  ASSERT_TRUE(peer.waitFor([&] { return got.has_value(); }));
  app::FileCache::instance().setDirectory("");
  EXPECT_TRUE(*got);
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->message, "status 200: OK");
  EXPECT_EQ(seen[0]->uri, peer.base + "/subs/a.srt");
}

TEST_F(Recorded, ARefusedPortGivesMinusOneAndTheCallersOwnError) {
  // The script is empty because the request goes elsewhere; the peer is here for the transport it
  // installs and for its event wait.
  RestPeer peer(Json::array());
  auto client =
      app::HttpClientFactory::instance().make({.baseUrl = "http://127.0.0.1:" + std::to_string(closedPort())}, {});
  app::HttpRequest request;
  request.method = "GET";
  request.path = "/x";
  // The space in the key tells an encoded uri from a raw one: "a b" has to be recorded as "a%20b".
  request.query = {{"a b", "1"}};
  std::optional<app::HttpResult> result;
  client->send(request, [&](app::HttpResult r) { result = std::move(r); });
  ASSERT_TRUE(peer.waitFor([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_FALSE(result->error().response);
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  // With no response there is no status to record, so -1 stands in for it and the message is the
  // very text the caller got.
  EXPECT_EQ(seen[0]->statusCode, -1);
  EXPECT_EQ(seen[0]->message, result->error().message);
  EXPECT_FALSE(seen[0]->message->empty());
  EXPECT_EQ(seen[0]->method, "GET");
  // The uri is cut at "/x" because the port before it changes from run to run.
  EXPECT_EQ(seen[0]->uri.substr(seen[0]->uri.find("/x")), "/x?a%20b=1");
  EXPECT_FALSE(seen[0]->headers);
}

TEST_F(Recorded, AnAnswerThatNeverComesIsNotRecorded) {
  RestPeer peer(Json::array(
      {{{"path", "/slow"}, {"answers", {{{"status", 200}, {"json", Json::object()}, {"delay_ms", 20000}}}}}}));
  auto client = app::HttpClientFactory::instance().make({.baseUrl = peer.base}, {});
  app::HttpRequest request;
  request.path = "/slow";
  request.receiveTimeoutMs = 300;  // ends the wait: the stub never answers in time
  std::optional<app::HttpResult> result;
  client->send(request, [&](app::HttpResult r) { result = std::move(r); });
  ASSERT_TRUE(peer.waitFor([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().opened) << result->error().toString();
  // A refused port leaves a record with -1, but a wait that ends by timeout leaves none, although
  // the caller gets an error in both cases.
  EXPECT_TRUE(records().empty());
}

TEST(RecordingTransport, NoRecorderNoWrapping) {
  // This is a plain TEST, not a Recorded one: the fixture would install a recorder and the pointer
  // comparison below would no longer show the unwrapped case.
  ASSERT_EQ(ha::RequestRecorder::installed(), nullptr);
  auto inner = app::makeQtHttpTransport();
  EXPECT_EQ(app::recordingTransport(inner), inner) << "clients made before the monitor starts send as they are";
}

TEST_F(Recorded, TheSocketHandshakeIsRecordedAs101) {
  // No RestPeer is made in this test, so the Qt application its constructor would have set up is
  // asked for here.
  app::ensureQtCoreApplication();
  sylvane::sdk::peertest::PeerProcess::ReadyLine ready;
  // The host announces itself with a line such as "PORT 8123"; the prefix is five characters long,
  // so substr(5) below leaves "8123" for the url.
  ready.prefix = "PORT ";
  sylvane::sdk::peertest::PeerProcess host(
      {"/usr/bin/python3", std::string(testsupport::SourceDir()) + "/tests/appdata/socket_host.py"}, ready);
  const std::string url = "ws://127.0.0.1:" + host.readyLine().substr(5) + "/socket.io/?EIO=4&transport=websocket";
  auto socket = app::makeQtWebSocketTransport();
  bool opened = false;
  app::WebSocketTransport::Handlers handlers;
  handlers.onOpen = [&] { opened = true; };
  socket->setHandlers(std::move(handlers));
  socket->open(url);
  ASSERT_TRUE(app::runQtEventsUntil([&] { return opened; }, kHangGuard));
  socket->close();
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->statusCode, 101);
  EXPECT_EQ(seen[0]->message, "status 101: Switching Protocols");
  EXPECT_EQ(seen[0]->uri, url);
  // The socket handshake is recorded with a lower-case method, unlike the "GET" and "POST" of the
  // REST records, so code that compares methods has to expect both.
  EXPECT_EQ(seen[0]->method, "get");
}

}  // namespace
}  // namespace appdatatest::recording
