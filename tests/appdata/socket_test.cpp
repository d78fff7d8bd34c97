// The host link: Socket.IO frames as a table, the event bus's rate limits
// on a hand-driven clock, and the link against a python-socketio host on
// aiohttp.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/socket_controller/qt_web_socket.h"
#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/utils/app_time.h"
#include "app/lib/utils/event_bus.h"
#include "app/lib/utils/log.h"
#include "app/lib/utils/qt_event_loop.h"
#include "tests/app/fake_app_clock.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace appdatatest {
namespace {

using app::Json;

// Each text is parsed and, where accepted, encoded again to the same text, so parser and encoder
// are held to one notation. The defaults in Case spell out what a frame may leave off: no
// namespace reads as "/", no id as nullopt, no payload as a JSON null.
TEST(SocketIoFrames, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    int type = -1;
    std::string nsp = "/";
    std::optional<int64_t> id = std::nullopt;
    std::string data = "null";
  };
  // A frame reads from left to right: "2/player,7[\"connected\"]" is type 2, namespace "/player"
  // up to the comma, id 7 from the digits before the bracket, then the payload. The refused rows
  // have an event payload that is no list, a list that does not begin with a name, cut-off JSON, a
  // binary attachment count, and an id too large for int64_t.
  const std::vector<Case> cases = {
      {"0/player,{\"sid\":\"x\"}", true, 0, "/player", std::nullopt, "{\"sid\":\"x\"}"},
      {"2/player,7[\"connected\"]", true, 2, "/player", 7, "[\"connected\"]"},
      {"2/player,[\"exit\",{\"a\":1}]", true, 2, "/player", std::nullopt, "[\"exit\",{\"a\":1}]"},
      {"3/player,12[{\"uuid\":\"w\"}]", true, 3, "/player", 12, "[{\"uuid\":\"w\"}]"},
      {"1/player,", true, 1, "/player"},
      {"2[\"e\"]", true, 2, "/", std::nullopt, "[\"e\"]"},
      {"", false},
      {"x", false},
      {"2/player,{\"not\":\"a list\"}", false},
      {"2/player,[1,2]", false},
      {"2/player,[\"e\"", false},
      {"5/player,1-[\"bin\"]", false},
      {"2/player,99999999999999999999[\"e\"]", false},
  };
  for (const auto& c : cases) {
    auto packet = app::parseSocketIoPacket(c.text);
    // ASSERT ends the table at the first row accepted or refused wrongly, while the EXPECTs below
    // report a wrong field and go on to the next.
    ASSERT_EQ(packet.has_value(), c.ok) << c.text;
    if (!packet) continue;
    EXPECT_EQ(packet->type, c.type) << c.text;
    EXPECT_EQ(packet->nsp, c.nsp) << c.text;
    EXPECT_EQ(packet->id, c.id) << c.text;
    EXPECT_EQ(packet->data.dump(), c.data) << c.text;
    // The payload text has to match what dump() writes, so new rows need compact JSON without
    // spaces.
    EXPECT_EQ(app::encodeSocketIoPacket(*packet), c.text) << "round trip";
  }
}

// A web socket that records what is sent and delivers what the test says.
class ScriptedSocket final : public app::WebSocketTransport {
 public:
  // The handlers are kept so that the test can call them itself, in the place of a network.
  void setHandlers(Handlers h) override { handlers = std::move(h); }
  void open(const std::string& u) override {
    url = u;
    ++opens;
  }
  void sendText(const std::string& text) override { sent.push_back(text); }
  void close() override { ++closes; }
  Handlers handlers;
  std::string url;
  int opens = 0, closes = 0;
  std::vector<std::string> sent;
};

TEST(SocketIoFrames, JunkFramesAreDroppedNotFatal) {
  // The client's timeouts run on this clock, so the 45 seconds further down pass without any
  // waiting.
  auto clock = std::make_shared<apptest::FakeAppClock>();
  app::setAppClock(clock);
  auto socket = std::make_shared<ScriptedSocket>();
  app::SocketIoClient io(socket, {.url = "http://127.0.0.1:4000/player"});
  int calls = 0;
  io.on("changeVideo", [&](const Json&, app::SocketIoClient::Ack) { ++calls; });
  // Emitted before connect(), so it has to be held back; it may go out only once the namespace is
  // joined. The array is the argument list, and the event name is put in front of it on the wire.
  io.emitEvent("keepScreenOn", Json::array({{{"value", true}}}));
  io.connect();
  // The http address turns into ws, and its path "/player" is not requested: it becomes the
  // namespace, while the request goes to /socket.io/.
  EXPECT_EQ(socket->url, "ws://127.0.0.1:4000/socket.io/?EIO=4&transport=websocket");
  socket->handlers.onOpen();
  // The first digit is the Engine.IO packet type (0 open, 2 ping, 3 pong, 4 message), and after a
  // 4 comes the Socket.IO packet. None of these is a valid open packet, so the client must stay in
  // handshaking.
  for (const char* junk : {"", "0not json", "9", "4", "4x", "42/player,{}"}) socket->handlers.onText(junk);
  socket->handlers.onBinary();
  EXPECT_EQ(io.state(), app::SocketIoClient::State::handshaking);
  // The first valid open packet makes the client ask to join its namespace. Its two times add up
  // to the 45,000 ms of silence tested below.
  socket->handlers.onText(R"(0{"sid":"s","pingInterval":25000,"pingTimeout":20000})");
  ASSERT_EQ(socket->sent.back(), "40/player,");
  socket->handlers.onText("40/player,{\"sid\":\"n\"}");
  EXPECT_EQ(io.state(), app::SocketIoClient::State::connected);
  EXPECT_EQ(socket->sent.back(), "42/player,[\"keepScreenOn\",{\"value\":true}]") << "buffered until joined";
  socket->handlers.onText("2");
  EXPECT_EQ(socket->sent.back(), "3");
  socket->handlers.onText("42/player,[\"changeVideo\",{}]");
  // The same event in another namespace must not reach the handler, so the count stays at 1.
  socket->handlers.onText("42/other,[\"changeVideo\",{}]");
  EXPECT_EQ(calls, 1);
  // No ping for interval + timeout: the link is taken down and reopened.
  clock->advanceMs(45'000);
  EXPECT_EQ(socket->closes, 1);
  // ScriptedSocket::close() only counts, so the test itself has to report the closing before the
  // client plans its reconnect.
  socket->handlers.onClosed("ping timeout");
  EXPECT_EQ(io.state(), app::SocketIoClient::State::waitingToReconnect);
  clock->advanceMs(1'000);
  EXPECT_EQ(socket->opens, 2);
  // The app clock is global; without this a later test would run on the stopped one.
  app::setAppClock(nullptr);
}

TEST(EventBusLimits, RateLimitedSubscriptions) {
  auto clock = std::make_shared<apptest::FakeAppClock>();
  app::setAppClock(clock);
  app::EventBus bus;
  int limited = 0, plain = 0;
  bus.on(
      "onTapM", [&](const Json&) { ++limited; }, std::chrono::milliseconds(500));
  bus.on("onTapM", [&](const Json&) { ++plain; });
  bus.emitEvent("onTapM");
  clock->advanceMs(200);
  bus.emitEvent("onTapM");
  EXPECT_EQ(limited, 1) << "200 ms apart: once";
  EXPECT_EQ(plain, 2);
  // The emits fall at 0, 200 and 800 ms. The limited handler runs at 0, skips 200 as inside its
  // 500 ms, and runs again at 800; the plain one runs all three times.
  clock->advanceMs(600);
  bus.emitEvent("onTapM");
  EXPECT_EQ(limited, 2) << "600 ms apart: twice";
  // Removing or emitting a name that nobody subscribed to must do no harm.
  bus.off("never-registered");
  bus.emitEvent("never-registered");
  // off() works by name and takes both subscriptions away, so the last emit leaves plain at 3.
  bus.off("onTapM");
  bus.emitEvent("onTapM");
  EXPECT_EQ(plain, 3);
  app::setAppClock(nullptr);
}

// The python-socketio host, its output lines read while Qt's events run.
class HostPeer {
 public:
  explicit HostPeer(std::vector<std::string> extra = {}) {
    // Qt's event loop and sockets need an application object, so it comes before anything else
    // here.
    app::ensureQtCoreApplication();
    clock = std::make_shared<apptest::FakeAppClock>();
    app::setAppClock(clock);
    // Debian's interpreter: the one python3-socketio is installed for.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(testsupport::SourceDir()) + "/tests/appdata/socket_host.py"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sylvane::sdk::peertest::PeerProcess::ReadyLine ready;
    ready.prefix = "PORT ";
    host = std::make_unique<sylvane::sdk::peertest::PeerProcess>(argv, ready);
    // The five characters of "PORT " are skipped: "PORT 40123" gives 40123.
    port = std::stoi(host->readyLine().substr(5));
    auto& controller = app::SocketController::instance();
    controller.reset();
    // The hooks record calls instead of acting on them, exitProcess among them, which would
    // otherwise end the test run. They capture this, so they must not outlive the peer.
    controller.setHooks({.makeTransport = [] { return app::makeQtWebSocketTransport(); },
                         .bringToFront = [this] { ++fronts; },
                         .focusPlayer = [this] { ++focuses; },
                         .changeVideo = [this](const app::SimpleVideoFileModel& v) { changed.push_back(v); },
                         .exitProcess = [this](int code) { exits.push_back(code); }});
  }
  // The link is taken down first, while the hooks still point at a living object; then the hooks
  // go, and the clock last.
  ~HostPeer() {
    app::SocketController::instance().reset();
    app::SocketController::instance().setHooks({});
    app::setAppClock(nullptr);
  }
  // Lines are read with a zero timeout, so Qt's events keep running between reads. The count
  // covers all lines since the peer started, not just those new in this call; false means 20
  // seconds went by.
  bool waitLine(const std::string& prefix, size_t count = 1) {
    return app::runQtEventsUntil(
        [&] {
          while (auto line = host->ReadLine(std::chrono::milliseconds(0))) lines.push_back(*line);
          return linesWith(prefix).size() >= count;
        },
        std::chrono::seconds(20));
  }
  // Reads no host output: a test that wants to count lines must call waitLine first.
  bool waitFor(const std::function<bool()>& done) { return app::runQtEventsUntil(done, std::chrono::seconds(20)); }
  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  std::shared_ptr<apptest::FakeAppClock> clock;
  std::unique_ptr<sylvane::sdk::peertest::PeerProcess> host;
  int port = 0;
  int fronts = 0, focuses = 0;
  std::vector<app::SimpleVideoFileModel> changed;
  std::vector<int> exits;
  std::vector<std::string> lines;
};

TEST(HostLink, GreetingAuthAndReplay) {
  HostPeer peer;
  auto& controller = app::SocketController::instance();
  controller.initSocket(peer.port, "window-7");
  // Sent before the host has confirmed the link, so it is kept for replay as well and reaches the
  // host twice.
  controller.sendMessage("keepScreenOn", Json{{"value", true}});
  ASSERT_TRUE(peer.waitLine("ACK "));
  EXPECT_EQ(peer.linesWith("ACK ")[0], R"(ACK {"uuid": "window-7"})");
  ASSERT_TRUE(peer.waitFor([&] { return controller.isAuthenticated(); }));
  // Sent after the confirmation, so it arrives once. Waiting for it before counting keepScreenOn
  // gives the earlier messages time to arrive, since one link keeps their order.
  controller.sendMessage("isFullScreen", Json{{"value", false}});
  ASSERT_TRUE(peer.waitLine("EVENT isFullScreen"));
  const auto screen = peer.linesWith("EVENT keepScreenOn");
  ASSERT_EQ(screen.size(), 2u) << "once before and once after the host's confirmation";
  EXPECT_EQ(screen[0], R"(EVENT keepScreenOn {"value": true})");
  EXPECT_EQ(peer.linesWith("EVENT isFullScreen").size(), 1u);
  EXPECT_EQ(controller.pendingMessages(), 0u);
  EXPECT_EQ(peer.linesWith("CONNECT").size(), 1u);
}

// The host turns down the first authentication. The controller has to drop that link and connect
// anew, which gives two CONNECT lines, two ACK lines and one DISCONNECT.
TEST(HostLink, RefusedAuthReconnectsOnce) {
  HostPeer peer({"--refuse", "1"});
  auto& controller = app::SocketController::instance();
  controller.initSocket(peer.port, "w");
  ASSERT_TRUE(peer.waitFor([&] { return controller.isAuthenticated(); }));
  ASSERT_TRUE(peer.waitLine("ACK ", 2));
  EXPECT_EQ(peer.linesWith("CONNECT").size(), 2u);
  EXPECT_EQ(peer.linesWith("DISCONNECT").size(), 1u);
}

TEST(HostLink, CommandsFromTheHost) {
  HostPeer peer;
  auto& controller = app::SocketController::instance();
  std::vector<Json> picked;
  // The host's subtitlesSelectorResult comes out on the event bus with an underscore in front. The
  // handler holds a reference to the local list, hence the off() at the end.
  app::eventBus().on("_subtitlesSelectorResult", [&](const Json& data) { picked.push_back(data); });
  controller.initSocket(peer.port, "w");
  ASSERT_TRUE(peer.waitFor([&] { return controller.isAuthenticated(); }));
  peer.host->WriteLine(R"(EMIT changeVideo {"driveId": "d2", "fileId": "f2", "startSeconds": 3})");
  peer.host->WriteLine(R"(EMIT changeVideo {"driveId": 5})");
  peer.host->WriteLine(R"(EMIT subtitlesSelectorResult {"driveId": "d", "fileId": "s", "fileName": "a.srt"})");
  peer.host->WriteLine("EMIT exit");
  peer.host->WriteLine("EMIT logout");
  // exit and logout are written last and each ends in exitProcess(0), so two recorded exits mean
  // that the commands before them have been handled too.
  ASSERT_TRUE(peer.waitFor([&] { return peer.exits.size() == 2; }));
  ASSERT_EQ(peer.changed.size(), 1u) << "a payload that does not decode changes nothing";
  EXPECT_EQ(peer.changed[0].fileId, "f2");
  EXPECT_EQ(peer.changed[0].startSeconds, 3);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["fileName"], "a.srt");
  EXPECT_EQ(peer.exits, (std::vector<int>{0, 0}));
  EXPECT_EQ(peer.fronts, 2);
  app::eventBus().off("_subtitlesSelectorResult");
}

TEST(HostLink, NoPortNoLink) {
  std::vector<std::string> console;
  app::Log::setConsole([&](const std::string& line) { console.push_back(line); });
  auto& controller = app::SocketController::instance();
  controller.reset();
  // Port 0 means there is no host: an error is logged and no socket is made.
  controller.initSocket(0, "w");
  controller.sendMessage("probe", std::nullopt);
  // The console handler refers to the local vector, so it is taken out before the checks.
  app::Log::setConsole({});
  EXPECT_EQ(controller.socket(), nullptr);
  const auto has = [&](const std::string& text) {
    return std::any_of(console.begin(), console.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The two texts say "no port number", from initSocket, and "not connected yet", from
  // sendMessage.
  EXPECT_TRUE(has("[LogLevel.error]: 没有端口号"));
  EXPECT_TRUE(has("[LogLevel.error]: 尚未连接"));
  // The message is kept although there is no link, and the reset() after it keeps "probe" from
  // going out in a later test.
  EXPECT_EQ(controller.pendingMessages(), 1u);
  controller.reset();
}

}  // namespace
}  // namespace appdatatest
