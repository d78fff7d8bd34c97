// The player plug-in driven through its channel, with the scripted stand-in
// of the player library: the method table, the notification table, the
// frame hand-off, the held "initialized", the engine restart and the
// failure paths. After every session no player, video buffer or pixel buffer
// of the library is left alive and every retain was matched by a release.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/lumette/lumette_plugin.h"
#include "plugins/lumette/player_manager.h"
#include "plugins/lumette/velora_binding.h"
#include "plugins/lumette/velora_bridge.h"
#include "tests/lumette/fake_ostreo.h"
#include "tests/lumette/stand_in.h"

namespace lumettetest {
namespace {

using embedding::MethodReply;
using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

// A registry that refuses every texture.
class RefusingRegistry : public embedding::TextureRegistry {
 public:
  // Texture id 0 means the registration failed; the creation test expects the plug-in to give up
  // on it.
  int64_t registerTexture(std::shared_ptr<embedding::TextureSource>) override { return 0; }
};

// One life of the plug-in: a registry, a main thread whose queue runs only when told to, and the
// events received so far. Library callbacks may queue work, so a test has to call runPending
// before it looks at the result. Destroying the session ends the plug-in, also with players still
// open.
class Session {
 public:
  explicit Session(
      std::shared_ptr<embedding::TextureRegistry> textures = std::make_shared<embedding::TextureRegistry>())
      : registry(std::make_unique<embedding::PluginRegistry>(main, std::move(textures))) {
    lumette::Lumette::registerWithRegistrar(registry->registrarFor("Lumette"));
  }

  // Runs the queue before returning, so the reply has arrived and events queued earlier are
  // delivered too. The callback writes to locals of this function, which is why a missing answer
  // is reported here and a second one is caught while it can be.
  MethodReply call(const std::string& method, Value arguments = {}) {
    MethodReply got;
    bool answered = false;
    registry->messenger().invoke(std::string(embedding::kVideoPlayerChannel), {method, std::move(arguments)},
                                 [&](const MethodReply& reply) {
                                   EXPECT_FALSE(answered) << method << " answered twice";
                                   got = reply;
                                   answered = true;
                                 });
    main->runPending();
    EXPECT_TRUE(answered) << method;
    return got;
  }
  // Flattens the reply to one text, such as "success 0" or "error \"fatal\" \"...\"", so that kind
  // and value are compared together.
  std::string ask(const std::string& method, Value arguments = {}) {
    return call(method, std::move(arguments)).debugString();
  }

  // Creates a player and answers its id; listens on both channels.
  int64_t create(ValueMap arguments = {{"uri", Value("clip.mp4")}}, bool listen = true) {
    MethodReply reply = call("create", Value(std::move(arguments)));
    const Value* id = reply.value.find("textureId");
    // Answers -1 for a failed creation or an id that is no int64. The null check on `id` has to
    // come before asInt64.
    if (reply.kind != MethodReply::Kind::kSuccess || id == nullptr || id->asInt64() == nullptr) return -1;
    if (listen) {
      // `this->` is needed because the parameter `listen` hides the method.
      this->listen(*id->asInt64(), false);
      this->listen(*id->asInt64(), true);
    }
    return *id->asInt64();
  }
  void listen(int64_t id, bool extend) {
    const std::string name = extend ? embedding::extendEventsChannel(id) : embedding::videoEventsChannel(id);
    // The sink is captured by reference, so the session must stay in place while the subscription
    // lasts. Events held for a first listener arrive during the runPending below.
    auto& sink = extend ? extendEvents : videoEvents;
    embedding::listenToEvents(registry->messenger(), name,
                              [&sink](const embedding::Event& e) { sink.push_back(e.value.debugString()); });
    main->runPending();
  }
  ValueMap id(int64_t textureId) { return {{"textureId", Value(int64_t{textureId})}}; }

  // Shared, so a test can keep the queue after the registry is gone. It must stay declared before
  // `registry`, whose initialiser already uses it.
  std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
  std::unique_ptr<embedding::PluginRegistry> registry;
  std::vector<std::string> videoEvents;
  std::vector<std::string> extendEvents;
};

class LumetteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Fake(), nullptr) << "the stand-in library was not found";
    Fake()->reset();
    first = Counters().playersCreated;
  }
  // Every session leaves the library as it found it.
  void TearDown() override {
    // Runs after the test body, when its local session is already destroyed, so the plug-in's own
    // clean-up is measured too. The live counts are not cleared by reset, so an object left behind
    // also fails the tests that follow in the same process.
    const FakeOstreoCounters c = Counters();
    EXPECT_EQ(c.playersLive, 0);
    EXPECT_EQ(c.videoBuffersLive, 0);
    EXPECT_EQ(c.pixelBuffersLive, 0);
    EXPECT_EQ(c.pixelRetains, c.pixelReleases);
  }
  // Index of the n-th player made in this test.
  int player(int n = 0) const { return n; }
  int first = 0;
};

// Players are numbered by creation over the whole process.
int PlayerIndex() { return Counters().playersCreated - 1; }

// Copies at once, because the pointer from the fake is valid only until the player's next logged
// call.
std::string CallsOf(int index) { return Fake()->calls(index); }

// The check for init comes before the method lookup: "setBrightness", which the plug-in does not
// know, gets the same refusal as "play". Only after init does it answer "not implemented". A
// second init is harmless and answers the same.
TEST_F(LumetteTest, EveryMethodBeforeInitIsRefused) {
  Session s;
  for (const char* method : {"play", "create", "position", "setBrightness", "releaseExtendChannel"}) {
    EXPECT_EQ(s.ask(method, Value(s.id(1))),
              "error \"not initialized\" \"Should call 'init' first before any other methods.\"")
        << method;
  }
  EXPECT_EQ(s.ask("init"), "success true");
  EXPECT_EQ(s.ask("init"), "success true");
  EXPECT_EQ(s.ask("setBrightness", Value(s.id(1))), "not implemented");
}

// Runs each method twice, once with an id no player has and once with a live player, and compares
// both the reply and the exact library calls. An absent player is no error: most methods then
// answer as if they had worked.
TEST_F(LumetteTest, MethodTableForAbsentAndPresentPlayers) {
  struct Case {
    const char* method;
    ValueMap args;  // "textureId" is added: the player's id, or 987 when absent
    std::string absent;
    std::string present;
    std::string call;  // the library call it makes on a present player, "" for none
  };
  // Rows worth knowing: 3000000000 does not fit an int, so seekTo clamps to 2147483647. A missing
  // volume counts as 0. A speed of 1.0 keeps its ".0", and a speed given as text passes unchanged.
  // An empty option value makes no library call. position gives 0 for an absent player but -1 for
  // one whose library has no position yet; getMetaData separates the two as null and "". dispose
  // only stops, it does not release.
  const std::vector<Case> cases = {
      {"play", {}, "success {}", "success {}", "start"},
      {"pause", {}, "success {}", "success {}", "pause"},
      {"seekTo", {{"location", Value(int32_t{1500})}}, "success {}", "success {}", "seekTo 1500"},
      {"seekTo", {{"location", Value(int64_t{3000000000})}}, "success {}", "success {}", "seekTo 2147483647"},
      {"setLooping", {{"looping", Value(true)}}, "success {}", "success {}", "setLooping 1"},
      {"setMute", {{"mute", Value(true)}}, "success {}", "success {}", "setVolume 0 0"},
      {"setMute", {{"mute", Value(false)}}, "success {}", "success {}", "setVolume 1 1"},
      {"setVolume", {{"volume", Value(0.5)}}, "success {}", "success {}", "setVolume 0.5 0.5"},
      {"setVolume", {}, "success {}", "success {}", "setVolume 0 0"},
      {"setSpeedRate",
       {{"speed", Value(1.5)}},
       "success {}",
       "success {}",
       "setOption rw.instance.set_playback_speed 1.5"},
      {"setSpeedRate",
       {{"speed", Value(1.0)}},
       "success {}",
       "success {}",
       "setOption rw.instance.set_playback_speed 1.0"},
      {"setSpeedRate",
       {{"speed", Value("1.25")}},
       "success {}",
       "success {}",
       "setOption rw.instance.set_playback_speed 1.25"},
      {"setOption",
       {{"key", Value("rw.instance.k")}, {"value", Value("v")}},
       "success {}",
       "success {}",
       "setOption rw.instance.k v"},
      {"setOption", {{"key", Value("rw.instance.k")}, {"value", Value("")}}, "success {}", "success {}", ""},
      {"getOption",
       {{"key", Value("k")}, {"param", Value("p")}},
       "success null",
       "success \"value of k\"",
       "getOption k p"},
      {"position", {}, "success 0", "success -1", ""},
      {"getMetaData", {}, "success null", "success \"\"", ""},
      {"smoothSwitchVideo",
       {{"uri", Value("next.mp4")}},
       "success {}",
       "success {}",
       "smoothSwitchVideo uri=next.mp4|h:|o:"},
      {"dispose", {}, "success {}", "success {}", "stop"},
      {"setSystemBar", {}, "not implemented", "not implemented", ""},
  };
  for (const auto& c : cases) {
    // A new session per row, so a row such as dispose cannot change what the next one sees.
    Session s;
    ASSERT_EQ(s.ask("init"), "success true");
    ValueMap absentArgs = c.args;
    // The session has created no player at this point, so no id can match.
    absentArgs["textureId"] = Value(int64_t{987});
    EXPECT_EQ(s.ask(c.method, Value(absentArgs)), c.absent) << c.method << " absent";

    const int64_t id = s.create();
    ASSERT_GT(id, 0);
    const int index = PlayerIndex();
    const std::string before = CallsOf(index);
    ValueMap presentArgs = c.args;
    presentArgs["textureId"] = Value(int64_t{id});
    EXPECT_EQ(s.ask(c.method, Value(presentArgs)), c.present) << c.method << " present";
    // The log only grows, so cutting off its earlier length leaves exactly what this method
    // caused. Comparing the whole rest also catches an extra library call.
    const std::string made = CallsOf(index).substr(before.size());
    EXPECT_EQ(made, c.call.empty() ? "" : c.call + "\n") << c.method << " " << absentArgs.size();
    // Needed after every row, dispose included: this is the call that releases the library player.
    EXPECT_EQ(s.ask("releaseExtendChannel", Value(s.id(id))), "success {}");
    EXPECT_TRUE(Fake()->released(index)) << c.method;
  }
}

TEST_F(LumetteTest, TextureIdIsReadFromNumbersAndTexts) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  // 4321 serves as a marker: "success 4321" proves that the id found the player, while "success 0"
  // is the answer for no player.
  Fake()->setMedia(index, 0, 0, 0, 4321);
  struct Case {
    const char* name;
    Value textureId;
    bool reaches;
  };
  // Text is read like a C number: leading spaces, a sign and trailing letters are accepted. A
  // double is cut, not rounded: id 1 sent as 1.7 still means 1, where rounding would give 2. A
  // double far outside the int64 range must match nothing, because converting it directly is
  // undefined in C++.
  const std::vector<Case> cases = {
      {"int64", Value(int64_t{id}), true},
      {"int32", Value(static_cast<int32_t>(id)), true},
      {"text", Value(std::to_string(id)), true},
      {"text with spaces and sign", Value("  +" + std::to_string(id) + "abc"), true},
      {"double", Value(static_cast<double>(id) + 0.7), true},
      {"text not a number", Value("abc"), false},
      {"list", Value(ValueList{Value(int64_t{id})}), false},
      {"null", Value(), false},
      {"huge double", Value(1e300), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.ask("position", Value(ValueMap{{"textureId", c.textureId}})), c.reaches ? "success 4321" : "success 0")
        << c.name;
  }
  // Arguments that are no map at all reach no player and do not fail.
  for (const Value& args : {Value(), Value("12"), Value(ValueList{})}) {
    EXPECT_EQ(s.ask("position", args), "success 0");
    EXPECT_EQ(s.ask("play", args), "success {}");
    EXPECT_EQ(s.ask("getMetaData", args), "success null");
  }
  s.ask("releaseExtendChannel", Value(s.id(id)));
  // The same id that reached the player above is unknown once the player is released.
  EXPECT_EQ(s.ask("position", Value(s.id(id))), "success 0");
}

TEST_F(LumetteTest, CreateReadsSourceHeadersAndOptions) {
  struct Case {
    ValueMap args;
    std::string setDataSource;
  };
  // "asset" wins over "uri", and with neither the player is still created on an empty address.
  // Headers come out as a then b because the fake's map sorts its keys. An option that is not
  // text, like the number 3, arrives as an empty value ("n="). "formatHint" leaves no trace in the
  // source.
  const std::vector<Case> cases = {
      {{{"asset", Value("a.mp4")}, {"uri", Value("u.mp4")}}, "setDataSource uri=a.mp4|h:|o:"},
      {{{"uri", Value("u.mp4")}}, "setDataSource uri=u.mp4|h:|o:"},
      {{}, "setDataSource uri=|h:|o:"},
      {{{"uri", Value("u")},
        {"headers", Value(ValueMap{{"b", Value("2")}, {"a", Value("1")}})},
        {"option", Value(ValueMap{{"rw.instance.x", Value("y")}, {"n", Value(int32_t{3})}})},
        {"formatHint", Value("hls")}},
       "setDataSource uri=u|h:a=1,b=2|o:n=,rw.instance.x=y"},
  };
  for (const auto& c : cases) {
    Session s;
    s.ask("init");
    // Created without listening, so the handlers found below were set up by the plug-in and not by
    // a subscription.
    const int64_t id = s.create(c.args, false);
    ASSERT_GT(id, 0);
    const int index = PlayerIndex();
    // Exact match: the source is set before prepareAsync, and creation makes no other logged call.
    EXPECT_EQ(CallsOf(index), c.setDataSource + "\nprepareAsync\n");
    EXPECT_NE(std::string(Fake()->globalOptions()).find("rw.global.runtime_loglevel=7;"), std::string::npos);
    // The channel names are written out here, not built by the helper, so a change to the helper
    // that breaks the UI's names fails this test.
    EXPECT_TRUE(s.registry->messenger().hasCallHandler("pellam.io/videoPlayer/videoEvents" + std::to_string(id)));
    EXPECT_TRUE(s.registry->messenger().hasCallHandler("pellam.io/videoPlayer/extendEvents" + std::to_string(id)));
    s.ask("releaseExtendChannel", Value(s.id(id)));
    EXPECT_FALSE(s.registry->messenger().hasCallHandler(embedding::videoEventsChannel(id)));
  }
}

TEST_F(LumetteTest, GlobalOptionsPassThrough) {
  Session s;
  s.ask("init");
  EXPECT_EQ(s.ask("setGlobalOption", Value(ValueMap{{"key", Value("rw.global.a")}, {"value", Value("1")}})),
            "success {}");
  // Reads back what the line above stored. The fake ignores `param`, so it may be empty or, as in
  // the next check, left out.
  EXPECT_EQ(s.ask("getGlobalOption", Value(ValueMap{{"key", Value("rw.global.a")}, {"param", Value("")}})),
            "success \"1\"");
  // The library answers success without writing the text, and the plug-in passes that on as "",
  // not as null or an error.
  EXPECT_EQ(s.ask("getGlobalOption", Value(ValueMap{{"key", Value("rw.global.none")}})), "success \"\"");
  EXPECT_STREQ(velora::getVersion(), "2.20.5.109");
}

TEST_F(LumetteTest, NotificationTable) {
  struct Case {
    int what;
    int ext1;
    int64_t ext2;
    const char* map;  // null: none
    std::string video;
    std::string extend;
  };
  // An empty expected text means that channel must stay silent. 905 turns its map into number
  // pairs: "0=15000;60000=90000" becomes [[0, 15000], [60000, 90000]], and a null map gives the
  // same empty list as an empty one. 906 is the one notification here that goes to the extend
  // channel. 630 passes ext2 on when it is negative, but reports 1 for 0.
  const std::vector<Case> cases = {
      {1, 0, 0, nullptr, "{\"duration\": 5000, \"event\": \"initialized\", \"height\": 1080, \"width\": 1920}", ""},
      {2, 0, 0, nullptr, "{\"event\": \"completed\"}", ""},
      {3, 42, 0, nullptr, "{\"event\": \"bufferPercent\", \"percent\": 42}", ""},
      {4, 0, 0, nullptr, "", ""},
      {5, 0, 0, nullptr, "", ""},
      {6, 0, 0, nullptr, "{\"event\": \"onStart\"}", ""},
      {7, 0, 0, nullptr, "{\"event\": \"onPause\"}", ""},
      {8, 0, 0, nullptr, "", ""},
      {100, -1, -10000, nullptr, "{\"event\": \"onError\", \"extra\": -10000L, \"what\": -1}", ""},
      {200, 3, 0, nullptr, "{\"event\": \"firstFrame\", \"height\": 1080, \"width\": 1920}", ""},
      {200, 630, 0, "subtitle_id=7;subtitle_index=0",
       "{\"event\": \"subtitlesAdded\", \"success\": 1, \"values\": {\"subtitle_id\": \"7\", \"subtitle_index\": "
       "\"0\"}}",
       ""},
      {200, 630, -3, nullptr, "{\"event\": \"subtitlesAdded\", \"success\": -3L, \"values\": {}}", ""},
      {200, 701, 0, nullptr, "{\"event\": \"bufferingStart\"}", ""},
      {200, 702, 0, nullptr, "{\"event\": \"bufferingEnd\"}", ""},
      {200, 905, 0, "0=15000;60000=90000",
       "{\"event\": \"bufferingUpdate\", \"values\": [[0L, 15000L], [60000L, 90000L]]}", ""},
      {200, 905, 0, "", "{\"event\": \"bufferingUpdate\", \"values\": []}", ""},
      {200, 905, 0, nullptr, "{\"event\": \"bufferingUpdate\", \"values\": []}", ""},
      {200, 906, 0, "a=1", "", "{\"event\": \"onStat\", \"values\": {\"a\": \"1\"}}"},
      {200, 906, 0, nullptr, "", "{\"event\": \"onStat\", \"values\": {}}"},
      {200, 907, 0, nullptr, "{\"event\": \"onAudioNoDriver\"}", ""},
      {200, 601, 0, nullptr, "", ""},
      {200, 703, 0, nullptr, "", ""},
  };
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  // Set before the notifications, because "initialized" and "firstFrame" carry the size (and the
  // first the duration) that the player answers, not values from the notification.
  Fake()->setMedia(index, 5000, 1920, 1080, -1);
  // The whole table runs on the test thread and again on a worker; both must give the same events
  // once the queue has run.
  for (bool onThread : {false, true}) {
    for (const auto& c : cases) {
      s.videoEvents.clear();
      s.extendEvents.clear();
      Fake()->notify(index, c.what, c.ext1, c.ext2, 99, c.map, onThread);
      s.main->runPending();
      // Turns the expected text into a list of none or one, so an unexpected second event fails as
      // well as a missing one.
      const auto one = [](const std::string& e) { return e.empty() ? std::vector<std::string>{} : std::vector{e}; };
      EXPECT_EQ(s.videoEvents, one(c.video)) << c.what << "/" << c.ext1 << " thread " << onThread;
      EXPECT_EQ(s.extendEvents, one(c.extend)) << c.what << "/" << c.ext1 << " thread " << onThread;
    }
  }
  // Without a player size the fields are 0.
  Fake()->setMedia(index, 0, 0, 0, -1);
  s.videoEvents.clear();
  // With a size of 0 the fake's width and height calls answer -1; the event must still be sent,
  // with zeros.
  Fake()->notify(index, 1, 0, 0, 0, nullptr, false);
  s.main->runPending();
  EXPECT_EQ(s.videoEvents,
            std::vector<std::string>{"{\"duration\": 0, \"event\": \"initialized\", \"height\": 0, \"width\": 0}"});
  // Once released, the player is refused by liveRecord, so the notification below ends inside the
  // fake and does not touch the listener.
  s.ask("releaseExtendChannel", Value(s.id(id)));
  // After the release the library is gone; a late notification finds nothing.
  Fake()->notify(index, 6, 0, 0, 0, nullptr, false);
  s.main->runPending();
}

TEST_F(LumetteTest, InitializedIsHeldUntilTheUiListensAndDeliveredOnce) {
  Session s;
  s.ask("init");
  // No listener yet, so whatever the library reports from here on has to wait or be dropped.
  const int64_t id = s.create({{"uri", Value("u")}}, false);
  const int index = PlayerIndex();
  Fake()->setMedia(index, 1000, 16, 8, -1);
  Fake()->notify(index, 1, 0, 0, 0, nullptr, false);
  // A different duration marks the second "initialized": the 2000 expected below shows that the
  // later event replaced the held one.
  Fake()->setMedia(index, 2000, 16, 8, -1);
  Fake()->notify(index, 1, 0, 0, 0, nullptr, true);
  Fake()->notify(index, 2, 0, 0, 0, nullptr, false);  // never delivered
  // Runs the queue while nobody listens, so the events really meet a missing sink and are not just
  // still queued when the UI subscribes.
  s.main->runPending();
  s.listen(id, false);
  s.listen(id, true);
  EXPECT_EQ(s.videoEvents,
            std::vector<std::string>{"{\"duration\": 2000, \"event\": \"initialized\", \"height\": 8, \"width\": 16}"});
  // Cancelling and listening again checks that the held event was used up by its first delivery.
  embedding::cancelEvents(s.registry->messenger(), embedding::videoEventsChannel(id));
  s.main->runPending();
  s.listen(id, false);
  EXPECT_EQ(s.videoEvents.size(), 1u) << "delivered once only";
  Fake()->notify(index, 6, 0, 0, 0, nullptr, false);
  s.main->runPending();
  EXPECT_EQ(s.videoEvents.back(), "{\"event\": \"onStart\"}") << "the new sink receives";
  s.ask("releaseExtendChannel", Value(s.id(id)));
}

// An input refused at once fails before the UI listens: its error waits as
// the prepared event does (the last of each, prepared first), and goes when
// the UI listens, once. Without an error nothing but the prepared event waits.
TEST_F(LumetteTest, AnErrorBeforeTheUiListensIsHeldUntilItDoes) {
  const std::string prepared = "{\"duration\": 1000, \"event\": \"initialized\", \"height\": 8, \"width\": 16}";
  const std::string error = "{\"event\": \"onError\", \"extra\": -1094995529L, \"what\": -1}";
  struct Case {
    const char* name;
    bool initialized;
    int errors;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"an error alone", false, 1, {error}},
      {"the last of two errors", false, 2, {error}},
      {"prepared, then an error", true, 1, {prepared, error}},
      {"prepared alone", true, 0, {prepared}},
  };
  // Each row has its own session, since an event that was held and delivered would otherwise spoil
  // the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.ask("init");
    const int64_t id = s.create({{"uri", Value("u")}}, false);
    const int index = PlayerIndex();
    Fake()->setMedia(index, 1000, 16, 8, -1);
    if (c.initialized) Fake()->notify(index, 1, 0, 0, 0, nullptr, true);
    // Only the last error carries -1094995529; earlier ones carry -5. With two errors the first
    // sends -5, so finding only the other value proves that the later error replaced it.
    for (int i = 0; i < c.errors; ++i)
      Fake()->notify(index, 100, -1, i + 1 < c.errors ? -5 : -1094995529, 0, nullptr, true);
    Fake()->notify(index, 200, 701, 0, 0, nullptr, false);  // not held
    s.main->runPending();
    s.listen(id, false);
    // Compares the whole list, which fixes the order (prepared before error) and also shows that
    // the buffering event was dropped.
    EXPECT_EQ(s.videoEvents, c.delivered);
    embedding::cancelEvents(s.registry->messenger(), embedding::videoEventsChannel(id));
    s.main->runPending();
    s.listen(id, false);
    EXPECT_EQ(s.videoEvents, c.delivered) << "delivered once only";
    s.ask("releaseExtendChannel", Value(s.id(id)));
  }
}

TEST_F(LumetteTest, SubtitleCuesBecomeEvents) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  // The first cue makes the fake call init on the renderer, hence one "subtitlesInit" ahead of
  // both cues and none before the second.
  EXPECT_EQ(Fake()->subtitle(index, 1500, 3200, "Hello <i>there</i>"), 0);
  EXPECT_EQ(Fake()->subtitle(index, -40, 10, ""), 0);
  s.main->runPending();
  // Times are sent as text, a negative start passes unchanged, an empty cue still makes an event,
  // and markup in the text is not touched.
  EXPECT_EQ(s.videoEvents,
            (std::vector<std::string>{
                "{\"event\": \"subtitlesInit\"}",
                "{\"endTime\": \"3200\", \"event\": \"subtitlesRender\", \"startTime\": \"1500\", \"text\": "
                "\"Hello <i>there</i>\"}",
                "{\"endTime\": \"10\", \"event\": \"subtitlesRender\", \"startTime\": \"-40\", \"text\": \"\"}"}));
  s.ask("releaseExtendChannel", Value(s.id(id)));
}

TEST_F(LumetteTest, FramesAreHandedOffAndGivenBackOnce) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  auto& textures = *s.registry->textures();
  EXPECT_FALSE(textures.copyFrame(id, [](IVeloraPixelBufferC*) {})) << "no frame yet";

  // The third frame comes from a worker thread; the hand-off must not depend on which thread
  // delivers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, false, i == 2),
              0);
  }
  EXPECT_EQ(Counters().videoBuffersLive, 1) << "the first two went back";
  EXPECT_EQ(Counters().pixelBuffersLive, 1);
  s.main->runPending();
  // The queue ran only after all three frames, yet there are three signals: replaced frames are
  // still signalled, not merged.
  EXPECT_EQ(textures.frameSignals(id), 3);
  void* newest = Fake()->lastPixelBuffer(index);
  EXPECT_EQ(Fake()->retainCount(newest), 2) << "its video buffer and the wrapper";
  int uploads = 0;
  // The extra retain covers just the callback, so the count goes 2, 3, 2 and the view can read the
  // pixels even if a new frame arrives meanwhile.
  EXPECT_TRUE(textures.copyFrame(id, [&](IVeloraPixelBufferC* p) {
    ++uploads;
    EXPECT_EQ(p, newest);
    EXPECT_EQ(Fake()->retainCount(newest), 3) << "one more for the upload";
  }));
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(Fake()->retainCount(newest), 2);

  // The same pixel buffer again: still one retain of the wrapper, and a signal.
  EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, true, false), 0);
  s.main->runPending();
  // Traced: the count is 2, the new video buffer adds one, and giving back the old video buffer
  // takes one away, so it is 2 again. A wrapper that retained the same pixels twice would show 3.
  EXPECT_EQ(Fake()->retainCount(newest), 2);
  EXPECT_EQ(textures.frameSignals(id), 4);

  // Frames that are no BGRA pixel buffer are refused and not shown.
  struct Refused {
    int type;
    uint32_t pixels;
  };
  // Three frames without a native pixel buffer, then a native one in the wrong pixel format. Each
  // must answer -1 from preRender.
  for (const Refused r : {Refused{0, 0}, Refused{1000, 0}, Refused{1, 0},
                          Refused{VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_NV12}}) {
    EXPECT_EQ(Fake()->deliverFrame(index, r.type, r.pixels, false, false), -1) << r.type;
    s.main->runPending();
    EXPECT_EQ(textures.frameSignals(id), 4) << r.type;
    // The first refused frame has already replaced the video buffer that carried `newest`, so
    // these pixels now live by the wrapper's own retain alone.
    EXPECT_TRUE(textures.copyFrame(id, [&](IVeloraPixelBufferC* p) { EXPECT_EQ(p, newest); }));
    EXPECT_EQ(Counters().videoBuffersLive, 1) << "a refused frame is held in place of the last";
  }
  // dispose takes the texture out of the registry; the frame still held goes back with the release
  // after it.
  s.ask("dispose", Value(s.id(id)));
  EXPECT_FALSE(textures.isRegistered(id));
  s.ask("releaseExtendChannel", Value(s.id(id)));
}

// What the view would show, looked at while the library draws a frame.
struct DrawProbe {
  Session* session;
  int64_t id;
  // Starts at -1 so that a hook that never ran cannot pass for zero signals.
  int64_t signalsWhileDrawing = -1;
};

TEST_F(LumetteTest, FrameIsSignalledOnlyOnceTheLibraryHasDrawnIt) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  DrawProbe probe{&s, id};
  // The hook is a plain function pointer, so the lambda captures nothing and gets the probe
  // through `arg`.
  Fake()->setDrawHook(
      [](void* arg) {
        auto* p = static_cast<DrawProbe*>(arg);
        // Running the queue inside the hook brings out a signal that was queued too early, in
        // preRender. Without this it would stay hidden until after the drawing.
        p->session->main->runPending();
        p->signalsWhileDrawing = p->session->registry->textures()->frameSignals(p->id);
      },
      &probe);
  EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, false, false), 0);
  // The hook is global to the fake and survives reset, while the probe is a local, so it has to be
  // removed before the test ends.
  Fake()->setDrawHook(nullptr, nullptr);
  EXPECT_EQ(probe.signalsWhileDrawing, 0) << "signalled before the pixels were drawn";
  s.main->runPending();
  EXPECT_EQ(s.registry->textures()->frameSignals(id), 1);
  // A fresh buffer starts with 0 and the fake never draws 0, so any other value shows that the
  // copy was taken after drawing.
  uint8_t shown = 0;
  s.registry->textures()->copyFrame(
      id, [&](IVeloraPixelBufferC* p) { shown = static_cast<const uint8_t*>(p->vtable->getBaseAddress(p))[0]; });
  EXPECT_NE(shown, 0) << "the drawn picture is what the view copies";
  s.ask("releaseExtendChannel", Value(s.id(id)));
}

TEST_F(LumetteTest, VideoRendererIsMissingUntilPreparedThenTheSameObject) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  // The one miss is the lookup the fake makes inside prepareAsync, which the plug-in must answer
  // with null without failing.
  EXPECT_EQ(Fake()->videoRendererMisses(index), 1) << "asked while preparing, before the renderer exists";
  EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, false, false), 0);
  void* first = Fake()->lastVideoRenderer(index);
  ASSERT_NE(first, nullptr);
  // Asked again from a worker thread: the library may keep the pointer, so the answer has to be
  // the same object.
  EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, false, true), 0);
  EXPECT_EQ(Fake()->lastVideoRenderer(index), first);
  EXPECT_EQ(Fake()->videoRendererMisses(index), 1);
  s.ask("releaseExtendChannel", Value(s.id(id)));
}

TEST_F(LumetteTest, FailedCreationReleasesTheLibraryPlayer) {
  struct Case {
    const char* name;
    int setDataSource;
    int prepareAsync;
    bool refuseTexture;
    bool refuseCreate;
  };
  // Each row fails at a different step of creation, so each leaves something else to undo. The
  // last row has no library player at all.
  const std::vector<Case> cases = {
      {"data source refused", -1, 0, false, false},
      {"prepare refused", 0, -1, false, false},
      {"texture refused", 0, 0, true, false},
      {"no player", 0, 0, false, true},
  };
  for (const auto& c : cases) {
    // Clears the refusals of the row before, so that only this row's failure is active.
    Fake()->reset();
    Fake()->setDataSourceResult(c.setDataSource);
    Fake()->setPrepareAsyncResult(c.prepareAsync);
    Fake()->refuseCreate(c.refuseCreate);
    std::shared_ptr<embedding::TextureRegistry> textures =
        c.refuseTexture ? std::make_shared<RefusingRegistry>() : std::make_shared<embedding::TextureRegistry>();
    Session s(textures);
    s.ask("init");
    EXPECT_EQ(s.ask("create", Value(ValueMap{{"uri", Value("u")}})), "error \"fatal\" \"video player create failed.\"")
        << c.name;
    // The reply is the same for all rows; the library player, the texture and the channel handlers
    // are what could be left behind, so each is checked.
    EXPECT_EQ(Counters().playersLive, 0) << c.name << ": the library player must be released";
    EXPECT_EQ(s.registry->textures()->registeredCount(), 0u) << c.name;
    EXPECT_EQ(s.registry->messenger().hasCallHandler(embedding::videoEventsChannel(1)), false) << c.name;
    EXPECT_EQ(s.ask("position", Value(s.id(1))), "success 0") << c.name;
  }
  // Leaves no refusal scripted for whatever runs next in this process.
  Fake()->reset();
}

TEST_F(LumetteTest, ReleaseWithoutDisposeUnregistersAndStopsFirst) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  s.ask("play", Value(s.id(id)));
  EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, false, false), 0);
  ASSERT_TRUE(s.registry->textures()->isRegistered(id));
  // Skips dispose on purpose, with a frame still held: the release has to do the work of both.
  s.ask("releaseExtendChannel", Value(s.id(id)));
  EXPECT_FALSE(s.registry->textures()->isRegistered(id)) << "the registry would keep the wrapper";
  const std::string calls = CallsOf(index);
  ASSERT_NE(calls.find("release\n"), std::string::npos);
  // The two lines must be adjacent, which shows that the player is stopped directly before it is
  // released.
  EXPECT_NE(calls.find("stop\nrelease\n"), std::string::npos) << calls;
}

TEST_F(LumetteTest, DisposedPlayerStillAnswersUntilReleased) {
  Session s;
  s.ask("init");
  const int64_t id = s.create();
  const int index = PlayerIndex();
  Fake()->setMedia(index, 0, 0, 0, 700);
  s.ask("dispose", Value(s.id(id)));
  // A second dispose must be harmless, since the player stays known to the plug-in until it is
  // released.
  s.ask("dispose", Value(s.id(id)));
  // 700 is the scripted position, so the library player is still there behind a disposed id.
  EXPECT_EQ(s.ask("position", Value(s.id(id))), "success 700");
  // Events also keep flowing after dispose; only the release ends them.
  Fake()->notify(index, 200, 906, 0, 0, "k=v", false);
  s.main->runPending();
  EXPECT_EQ(s.extendEvents, std::vector<std::string>{"{\"event\": \"onStat\", \"values\": {\"k\": \"v\"}}"});
  s.ask("releaseExtendChannel", Value(s.id(id)));
  EXPECT_EQ(s.ask("position", Value(s.id(id))), "success 0");
}

TEST_F(LumetteTest, EngineRestartStopsAllThenReleaseStillClears) {
  Session s;
  s.ask("init");
  const int64_t a = s.create();
  const int indexA = PlayerIndex();
  const int64_t b = s.create();
  const int indexB = PlayerIndex();
  // Goes through the process-wide notification centre, not the channel, and has to reach both
  // players in one post.
  lumette::NotificationCenter::defaultCenter().post(lumette::kEngineRestartNotification);
  EXPECT_FALSE(s.registry->textures()->isRegistered(a));
  EXPECT_FALSE(s.registry->textures()->isRegistered(b));
  EXPECT_NE(CallsOf(indexA).find("stop\n"), std::string::npos);
  EXPECT_NE(CallsOf(indexB).find("stop\n"), std::string::npos);
  // -1 is the answer of a known player without a position; 0 would mean that the restart had
  // already dropped it.
  EXPECT_EQ(s.ask("position", Value(s.id(a))), "success -1");
  // The restart stops and unregisters but releases nothing, so the UI's later release has to find
  // each player still.
  s.ask("releaseExtendChannel", Value(s.id(a)));
  s.ask("releaseExtendChannel", Value(s.id(b)));
  EXPECT_TRUE(Fake()->released(indexA));
  EXPECT_TRUE(Fake()->released(indexB));
}

TEST_F(LumetteTest, FrameSignalAfterThePluginIsGoneDoesNothing) {
  auto s = std::make_unique<Session>();
  s->ask("init");
  const int64_t id = s->create();
  const int index = PlayerIndex();
  // Delivered from a worker with the queue left unrun, so the frame signal is still waiting when
  // the plug-in ends.
  EXPECT_EQ(Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, false, true), 0);
  // Both are kept by the test, because the registry is destroyed next and the waiting signal must
  // run after that.
  auto main = s->main;
  auto textures = s->registry->textures();
  // The plug-in ends with the player still filed: it is stopped and cleared.
  s->registry.reset();
  main->runPending();
  // The signal ran with its plug-in gone and had to do nothing: neither a crash nor a count.
  EXPECT_EQ(textures->frameSignals(id), 0);
  EXPECT_TRUE(Fake()->released(index));
}

class LogLines : public velora::IVeloraLogListener {
 public:
  // Keeps a copy, since the line belongs to the library's call.
  void onLog(const char* line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST_F(LumetteTest, GlobalLogListenerIsDetachedBeforeTheNextOne) {
  // These calls go to the binding directly, without a plug-in, so the library has to be bound
  // first.
  ASSERT_TRUE(velora::initVeloraPlayer());
  auto first = std::make_shared<LogLines>();
  auto second = std::make_shared<LogLines>();
  EXPECT_EQ(velora::setGlobalLogListener(first), 0);
  Fake()->log("one");
  EXPECT_EQ(velora::setGlobalLogListener(second), 0);
  Fake()->log("two");
  FakeOstreoCounters c = Counters();
  // Traced: the first listener is one install; the second is a removal and then an install. That
  // makes two installs and one removal, where replacing without detaching would leave the removals
  // at 0.
  EXPECT_EQ(c.logListenerInstalls, 2);
  EXPECT_EQ(c.logListenerRemovals, 1);
  second.reset();
  Fake()->log("dropped: the listener is gone");
  EXPECT_EQ(velora::setGlobalLogListener(nullptr), 0);
  EXPECT_EQ(Counters().logListenerRemovals, 2);
  // "two" must not show up here, as it was logged after the second listener had taken over.
  EXPECT_EQ(first->lines, std::vector<std::string>{"one"});
}

TEST(LumetteBinding, WithoutTheLibraryEveryCallFailsCleanly) {
  const std::string probe = ExeDir() + "/lumette_unbound_probe";
  // Needs a process of its own: the loader reads LD_LIBRARY_PATH at program start, so unsetting it
  // here would not hide the library. popen captures standard output only, so the probe has to
  // print its lines there.
  FILE* pipe = popen(("env -u LD_LIBRARY_PATH " + probe).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  // A crash or a non-zero exit of the probe fails here, with its output so far shown.
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Asserted, because the checks below index the lines directly.
  ASSERT_EQ(lines.size(), 9u) << out;
  // rfind with position 0 tests a prefix, which leaves the end of the loader's message open.
  EXPECT_EQ(lines[0].rfind("dlopen fail:libostreo.so: cannot open shared object file", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "bind 0");
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3], "bind 0");
  EXPECT_EQ(lines[4], lines[0]) << "one line per binding attempt, the manager's included";
  // init does not depend on the library; the failure appears first at create, with the same error
  // as any other failed creation.
  EXPECT_EQ(lines[5], "init success true");
  EXPECT_EQ(lines[6], "create error \"fatal\" \"video player create failed.\"");
  EXPECT_EQ(lines[7], "getGlobalOption success \"\"");
  EXPECT_EQ(lines[8], "version '' option -1");
}

}  // namespace
}  // namespace lumettetest
