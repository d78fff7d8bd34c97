// The app's player client: the channel client's argument maps and event
// decoding, the controller's value and state events against the player
// plug-in with the scripted stand-in of the player library, its polling on a
// hand-driven clock, the failures that must not leave anyone waiting, and
// the geometry helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/lib/api/geometry.h"
#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/api/selvo_player_state.h"
#include "app/lib/api/video_player_controller.h"
#include "app/lib/component/barrage/barrage.h"
#include "app/lib/core/video_player_platform.h"
#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/lumette/lumette_plugin.h"
#include "tests/app/fake_app_clock.h"
#include "tests/lumette/fake_ostreo.h"
#include "tests/lumette/stand_in.h"

namespace apptest {
namespace {

using app::Duration;
using app::Outcome;
using app::Unit;
using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;
using lumettetest::Counters;
using lumettetest::Fake;

// A registry whose player channel is served by a recorder instead of the
// plug-in: shows exactly what the client sends.
struct Recorder {
    // The handler goes onto the same channel name that the client uses, and its lambda holds this,
    // so a Recorder has to stay where it was built: a copy or move would leave the handler writing
    // into the old object's calls.
    Recorder() {
        registry.messenger().setCallHandler(std::string(embedding::kVideoPlayerChannel),
                                            [this](const embedding::MethodCall& call, embedding::MethodResult r) {
                                                // Stored as the method name, a space and the printed
                                                // arguments. In that print 64-bit integers end in L,
                                                // doubles in d and 32-bit integers have no suffix,
                                                // so the expectations check the number's type as
                                                // well as its value.
                                                calls.push_back(call.method + " " + call.arguments.debugString());
                                                // The same answer goes back whatever the method was.
                                                // It matters only where the client reads a number
                                                // from it, as getPosition does.
                                                r.success(Value(int32_t{42}));
                                            });
    }
    // The order of these members matters, because C++ initializes them as declared: the registry
    // is built from main, and the client from the registry's messenger.
    std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
    embedding::PluginRegistry registry{main};
    app::MethodChannelVideoPlayer platform{registry.messenger()};
    std::vector<std::string> calls;
};

// Runs the queued main-thread work and then looks at the future. Null means the future is still
// waiting; otherwise the Outcome tests true for success and false for failure. That is why callers
// check the pointer first and the Outcome second.
template <class T>
const Outcome<T>* settle(embedding::ManualMainThread& main, const app::Future<T>& future) {
    main.runPending();
    return future.peek();
}

// Eight operations are called but five reach the channel. The position without an id and the two
// orientation calls are answered inside the client, so the recorder must hold no line for them.
TEST(ChannelClient, ArgumentMapsOfTheOperations) {
    Recorder r;
    // 1999900 microseconds go out as 1999 milliseconds: the part below a millisecond is cut off,
    // not rounded up to 2000.
    r.platform.seekTo(7, Duration(1999900));
    // A missing speed is sent as 1.0 and not as null.
    r.platform.setSpeedRate(std::nullopt, 7);
    r.platform.setVolume(7, 0.5);
    r.platform.setOption("k", "v", 7);
    r.platform.getOption("k", "", 7);
    auto position = r.platform.getPosition(std::nullopt);
    auto portrait = r.platform.setOrientationPortrait(7);
    auto landscape = r.platform.setOrientationLandscape(7);
    r.main->runPending();
    // The vectors are compared whole, so an extra call, a missing one or a changed order fails
    // here too.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "seekTo {\"location\": 1999L, \"textureId\": 7L}",
                           "setSpeedRate {\"speed\": 1d, \"textureId\": 7L}",
                           "setVolume {\"textureId\": 7L, \"volume\": 0.5d}",
                           "setOption {\"key\": \"k\", \"textureId\": 7L, \"value\": \"v\"}",
                           "getOption {\"key\": \"k\", \"param\": \"\", \"textureId\": 7L}",
                       }));
    // Three steps on one future: peek() says it is done, *peek() that it succeeded, and **peek()
    // is the value itself.
    ASSERT_TRUE(position.peek() && *position.peek());
    EXPECT_EQ(**position.peek(), Duration(0));
    ASSERT_TRUE(portrait.peek() && *portrait.peek());
    // Portrait answers with an empty optional, while landscape below answers with a present false.
    // Callers that tell the two apart depend on this difference.
    EXPECT_EQ(**portrait.peek(), std::nullopt);
    ASSERT_TRUE(landscape.peek() && *landscape.peek());
    EXPECT_EQ(**landscape.peek(), std::optional<bool>(false));
    // The answer 42 ms is read as 42000 us.
    auto known = r.platform.getPosition(7);
    ASSERT_TRUE(settle(*r.main, known) && *known.peek());
    EXPECT_EQ(**known.peek(), Duration(42000));
}

// Checks the map that is sent for each kind of source. An asset carries asset and package but no
// uri, and only the network source has a formatHint. Settings left unset still appear: headers and
// isSystemPlayer as null, multiPlayer and mute as false, option as an empty map.
TEST(ChannelClient, CreateArgumentsPerSourceKind) {
    struct Case {
        app::DataSource source;
        const char* expected;
    };
    app::DataSource asset{.sourceType = app::DataSourceType::asset, .asset = "clip.mp4"};
    app::DataSource network{.sourceType = app::DataSourceType::network,
                            .uri = "http://h/a.m3u8",
                            .formatHint = app::VideoFormat::hls,
                            .isSystemPlayer = false,
                            .httpHeaders = std::map<std::string, std::string>{{"referer", "r"}},
                            .multiPlayer = true,
                            .options = {{"o", Value(int32_t{1})}}};
    app::DataSource file{.sourceType = app::DataSourceType::file, .uri = "file:///tmp/c.mp4"};
    const Case cases[] = {
        {asset,
         "{\"asset\": \"clip.mp4\", \"headers\": null, \"isSystemPlayer\": null, \"multiPlayer\": false, \"mute\": "
         "false, \"option\": {}, \"package\": null}"},
        {network,
         "{\"formatHint\": \"hls\", \"headers\": {\"referer\": \"r\"}, \"isSystemPlayer\": false, \"multiPlayer\": "
         "true, \"mute\": false, \"option\": {\"o\": 1}, \"uri\": \"http://h/a.m3u8\"}"},
        {file,
         "{\"headers\": null, \"isSystemPlayer\": null, \"multiPlayer\": false, \"mute\": false, \"option\": {}, "
         "\"uri\": \"file:///tmp/c.mp4\"}"},
    };
    for (const auto& c : cases) {
        // createArguments is static and works from the source alone, so no registry or channel is
        // needed. It is wrapped in a Value to get the sorted, typed print that the expected
        // strings are written in.
        EXPECT_EQ(Value(app::MethodChannelVideoPlayer::createArguments(c.source)).debugString(), c.expected);
    }
}

// The extend flag chooses which set of event names is known. "completed" is known only without it
// and "onDestroy" only with it, while "onStat" decodes both ways. A name outside the chosen set,
// or a map without a name, is still a successful decode, of type unknown.
TEST(ChannelClient, EventDecodingTable) {
    using T = app::VideoEventType;
    struct Case {
        ValueMap map;
        bool extend;
        T type;
        // Whether the decoded event carries the received map along. Types whose listeners need
        // more than the name, such as bufferPercent or onError, keep it; the others drop it even
        // though the type was recognized.
        bool keepsMap;
    };
    const Case cases[] = {
        {{{"event", "completed"}}, false, T::completed, false},
        {{{"event", "bufferingStart"}}, false, T::bufferingStart, false},
        {{{"event", "bufferingEnd"}}, false, T::bufferingEnd, false},
        {{{"event", "bufferPercent"}, {"percent", Value(int32_t{40})}}, false, T::bufferPercent, true},
        {{{"event", "onStart"}}, false, T::onStart, false},
        {{{"event", "onPause"}}, false, T::onPause, false},
        {{{"event", "onError"}, {"extra", Value(int64_t{5})}}, false, T::onError, true},
        {{{"event", "onStat"}}, false, T::onStat, true},
        {{{"event", "subtitlesAdded"}}, false, T::subtitlesAdded, true},
        {{{"event", "subtitlesInit"}}, false, T::subtitlesInit, false},
        {{{"event", "subtitlesStart"}}, false, T::subtitlesStart, false},
        {{{"event", "subtitlesPause"}}, false, T::subtitlesPause, false},
        {{{"event", "subtitlesStop"}}, false, T::subtitlesStop, false},
        {{{"event", "subtitlesRender"}}, false, T::subtitlesRender, true},
        {{{"event", "onAudioNoDriver"}}, false, T::onAudioNoDriver, false},
        {{{"event", "onVeloraLog"}}, false, T::onVeloraLog, true},
        {{{"event", "onDestroy"}}, false, T::unknown, false},
        {{{"event", "whatever"}}, false, T::unknown, false},
        {{}, false, T::unknown, false},
        {{{"event", "onStat"}, {"values", Value(ValueMap{})}}, true, T::onStat, true},
        {{{"event", "onDestroy"}}, true, T::onDestroy, false},
        {{{"event", "completed"}}, true, T::unknown, false},
    };
    for (const auto& c : cases) {
        auto decoded = app::decodeVideoEvent(Value(c.map), c.extend);
        ASSERT_TRUE(decoded) << Value(c.map).debugString();
        EXPECT_EQ(decoded->eventType, c.type) << Value(c.map).debugString();
        EXPECT_EQ(decoded->map.has_value(), c.keepsMap) << Value(c.map).debugString();
        if (c.keepsMap) {
            // The kept map is the whole message, including its "event" entry, and not just the
            // extra fields.
            EXPECT_EQ(Value(*decoded->map), Value(c.map));
        }
    }

    // The duration is 2 to the power of 40 milliseconds, too large for 32 bits. It must come
    // through as a 64-bit number and still be right after the multiplication by 1000 to
    // microseconds.
    auto init =
        app::decodeVideoEvent(Value(ValueMap{{"event", "initialized"}, {"duration", Value(int64_t{1} << 40)}}), false);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->duration, Duration((int64_t{1} << 40) * 1000));
    // The message had no width or height. A missing size becomes 0 by 0 and does not fail the
    // decode, unlike a missing duration.
    EXPECT_EQ(init->size, (app::VideoSize{0.0, 0.0}));
    // Width comes as an integer and height as a double, and either kind is accepted for a size.
    auto frame = app::decodeVideoEvent(
        Value(ValueMap{{"event", "firstFrame"}, {"width", Value(int32_t{16})}, {"height", Value(9.5)}}), false);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, (app::VideoSize{16.0, 9.5}));
    auto empty =
        app::decodeVideoEvent(Value(ValueMap{{"event", "bufferingUpdate"}, {"values", Value(ValueList{})}}), false);
    // An empty list of ranges gives a present but empty vector, which says that nothing is
    // buffered. An absent buffered field would say that the event has no such information.
    ASSERT_TRUE(empty && empty->buffered);
    EXPECT_TRUE(empty->buffered->empty());
    auto ranges = app::decodeVideoEvent(
        Value(ValueMap{{"event", "bufferingUpdate"},
                       {"values", Value(ValueList{Value(ValueList{Value(int32_t{0}), Value(int64_t{1500})})})}}),
        false);
    ASSERT_TRUE(ranges && ranges->buffered);
    // Each inner list is a start and an end in milliseconds, and the two may have different
    // integer widths: 0 and 1500 become 0 and 1500000 microseconds.
    EXPECT_EQ(*ranges->buffered, (std::vector<app::DurationRange>{{Duration(0), Duration(1500000)}}));
}

// An unknown name is tolerated, but a known event with a missing or mistyped field is not. The
// list covers messages that are no map, a duration that is absent, a string or a double, and
// buffer ranges that are no list, too short or hold a string.
TEST(ChannelClient, MalformedEventsAreFailures) {
    const Value bad[] = {
        Value("initialized"),
        Value(ValueList{}),
        Value(ValueMap{{"event", "initialized"}}),
        Value(ValueMap{{"event", "initialized"}, {"duration", "5000"}}),
        Value(ValueMap{{"event", "initialized"}, {"duration", Value(5000.0)}}),
        Value(ValueMap{{"event", "bufferingUpdate"}}),
        Value(ValueMap{{"event", "bufferingUpdate"}, {"values", Value(ValueList{Value(int32_t{1})})}}),
        Value(ValueMap{{"event", "bufferingUpdate"},
                       {"values", Value(ValueList{Value(ValueList{Value(int32_t{1}), Value("2")})})}}),
        Value(
            ValueMap{{"event", "bufferingUpdate"}, {"values", Value(ValueList{Value(ValueList{Value(int32_t{1})})})}}),
    };
    for (const auto& value : bad) {
        auto decoded = app::decodeVideoEvent(value, false);
        EXPECT_FALSE(decoded) << value.debugString();
        // EXPECT_FALSE does not end the test, so the error is read only when there is one. Without
        // this check, a value that decoded by mistake would have its error read.
        if (!decoded) {
            EXPECT_EQ(decoded.error().code, "decode");
        }
    }
}

TEST(Geometry, TimesAndFits) {
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // Below one hour the hours are left out and the minutes padded to two digits. From one hour on
    // the hours come first, unpadded, as in "1:02:03".
    EXPECT_EQ(app::duration2String(minutes(5) + seconds(7)), "05:07");
    EXPECT_EQ(app::duration2String(hours(1) + minutes(2) + seconds(3)), "1:02:03");
    EXPECT_EQ(app::duration2String(hours(12)), "12:00:00");
    EXPECT_EQ(app::duration2String(seconds(-2)), "-: negtive");
    // Minus 500 microseconds is cut to zero whole seconds before the sign matters, so it prints as
    // a zero time, while minus two seconds gets the text for negative times.
    EXPECT_EQ(app::duration2String(Duration(-500)), "00:00");

    const double inf = std::numeric_limits<double>::infinity();
    // The numbers are the least and greatest width, then the least and greatest height, so this
    // box allows up to 400 by 300.
    app::BoxConstraints box400x300{0, 400, 0, 300};
    // The ratio argument has special values. A negative one takes the video's own ratio, 1920 /
    // 1080, and infinity takes the box's, 400 / 300. With no ratio given and a video width of 0,
    // the result falls back to 1.0. An ordinary positive number such as 0.5 is used as it is,
    // whatever the video's size.
    EXPECT_DOUBLE_EQ(app::getAspectRatio(box400x300, -1.0, app::VideoSize{1920, 1080}), 16.0 / 9.0);
    EXPECT_DOUBLE_EQ(app::getAspectRatio(box400x300, inf, std::nullopt), 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(app::getAspectRatio(box400x300, std::nullopt, app::VideoSize{0, 1080}), 1.0);
    EXPECT_DOUBLE_EQ(app::getAspectRatio(box400x300, 0.5, app::VideoSize{1920, 1080}), 0.5);

    app::BoxConstraints square{0, 400, 0, 400};
    const app::VideoTextureFit two{.aspectRatio = 2.0};
    // The width is filled first: 400 wide at ratio 2.0 is 200 high, which fits the square.
    const app::Size size = app::getTxSize(square, two, std::nullopt);
    EXPECT_EQ(size, (app::Size{400, 200}));
    // The 200 left over in height are split evenly above and below, which gives a vertical offset
    // of 100.
    EXPECT_EQ(app::getTxOffset(square, size, two), (app::Offset{0, 100}));
    // Too tall for the box: cut to its height.
    EXPECT_EQ(app::getTxSize(box400x300, {.aspectRatio = 0.5}, std::nullopt), (app::Size{150, 300}));
    // An unbounded width is fitted from the height.
    EXPECT_EQ(app::getTxSize({0, inf, 0, 100}, {.aspectRatio = 1.5}, std::nullopt), (app::Size{150, 100}));
}

// The client against the plug-in and the scripted library.
class PlayerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Fake(), nullptr) << "the stand-in library was not found";
        Fake()->reset();
        lumette::Lumette::registerWithRegistrar(registry.registrarFor("Lumette"));
        platform = std::make_shared<app::MethodChannelVideoPlayer>(registry.messenger());
        auto init = platform->init();
        ASSERT_TRUE(settle(*main, init) && *init.peek());
    }
    void TearDown() override {
        // This check applies to each test of the fixture and of those derived from it. A test that
        // creates a library player therefore has to bring it to its release, usually with dispose
        // or destroy followed by statisticsAfterStop.
        const FakeOstreoCounters c = Counters();
        EXPECT_EQ(c.playersLive, 0) << "a library player was left behind";
    }

    // Builds a controller without initializing it. A platform passed in replaces the real client,
    // which is how a test puts a wrapper between the controller and the plug-in.
    std::shared_ptr<app::VideoPlayerController> make(std::shared_ptr<app::VideoPlayerPlatform> over = nullptr) {
        auto c = app::VideoPlayerController::file({over ? over : platform, clock, main}, "/media/clip.mp4");
        c->addVideoEventListener(
            [this](const app::VideoStateEvent& e) {
                // Plain value updates are left out, so the lists that tests compare hold the
                // remaining events only. A test that needs the value reads it from the controller.
                if (e.name != "onPlayerValueUpdate") events.push_back(e);
            },
            [this] { ++done; });
        return c;
    }
    // Creates the player and has the library report it prepared.
    std::shared_ptr<app::VideoPlayerController> ready(int durationMs = 5000) {
        auto c = make();
        auto init = c->initialize();
        // The create call has to be worked off first, because the library player and its number do
        // not exist before that.
        main->runPending();
        // Players are numbered from 0 in the order of their creation, so the newest one is the
        // count minus one. With three created, index is 2.
        index = Counters().playersCreated - 1;
        // The arguments are duration, width, height and position. They are set before the player
        // is reported prepared, because the controller's first duration and size come from that
        // report.
        Fake()->setMedia(index, durationMs, 320, 240, 0);
        Fake()->notify(index, 1, 0, 0, 0, nullptr, false);
        // An EXPECT is used because gtest's ASSERT macros return without a value and cannot stand
        // in a function that returns something. A failure here is noted and the test goes on.
        EXPECT_TRUE(settle(*main, init) && *init.peek());
        return c;
    }
    // Reading also empties the list, so each call covers just the events since the last one. A
    // bare names() in a test throws away what the set-up produced.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.name);
        events.clear();
        return out;
    }
    // A failed ASSERT leaves this helper but not the calling test. The second run of the main
    // thread works off what the teardown itself has queued.
    void dispose(const std::shared_ptr<app::VideoPlayerController>& c) {
        auto disposed = c->dispose();
        ASSERT_TRUE(settle(*main, disposed)) << "dispose never finished";
        main->runPending();
    }
    // The log of the library player that index names, so index must point at the test's player
    // before this is read.
    std::string calls() const { return Fake()->calls(index); }
    // The library's statistics after a stop: the controller then has the
    // plug-in release the player.
    void statisticsAfterStop() {
        // The stop has to be in the log already, so this helper belongs after dispose or destroy.
        // The report that follows is what leads to the release, and the release is checked once
        // the main thread has run.
        EXPECT_NE(calls().find("stop"), std::string::npos) << calls();
        Fake()->notify(index, 200, 906, 0, 0, "", false);
        main->runPending();
        EXPECT_TRUE(Fake()->released(index));
    }
    void advance(int64_t ms) {
        // The clock is given a way to run the main thread, so a call that a timer makes during the
        // step can be answered as part of it. Without that, polls would be sent but their
        // positions would not arrive.
        clock->advanceMs(ms, [this] { main->runPending(); });
    }

    std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
    embedding::PluginRegistry registry{main};
    std::shared_ptr<FakeAppClock> clock = std::make_shared<FakeAppClock>();
    std::shared_ptr<app::MethodChannelVideoPlayer> platform;
    std::vector<app::VideoStateEvent> events;
    int done = 0;
    int index = 0;
};

// Follows one player through its whole life. Each names() call also proves that the steps before
// it raised no further events, so moving a step changes what a later check covers.
TEST_F(PlayerClientTest, PlaysPollsSeeksAndCompletes) {
    auto c = ready(5000);
    EXPECT_EQ(c->value().duration, Duration(5000000));
    EXPECT_EQ(c->value().size, (app::VideoSize{320, 240}));
    // The speed is applied during initialization and announced before "onInit". That happens even
    // though no speed was asked for, and the library gets the default 1.0.
    EXPECT_EQ(names(), (std::vector<std::string>{"onSpeedChange", "onInit"}));
    EXPECT_NE(calls().find("setOption rw.instance.set_playback_speed 1.0"), std::string::npos) << calls();

    c->play();
    main->runPending();
    // Play reports the current position once before "onStart", ahead of the first timed poll.
    EXPECT_EQ(names(), (std::vector<std::string>{"onProgressUpdate", "onStart"}));
    EXPECT_NE(calls().find("start"), std::string::npos);

    // One poll per 300 ms of the app's clock, each with the library's position.
    Fake()->setMedia(index, 5000, 320, 240, 1200);
    // One millisecond short of the interval, to show that the first poll comes neither early nor
    // at once.
    advance(299);
    EXPECT_TRUE(names().empty());
    advance(1);
    EXPECT_EQ(c->value().position, Duration(1200000));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "onProgressUpdate");
    // The event gives its times in milliseconds as 64-bit integers, while the controller's value
    // holds microseconds.
    EXPECT_EQ(Value(events[0].params).debugString(), "{\"duration\": 5000L, \"position\": 1200L}");
    advance(600);
    // Another 600 ms bring two polls. The third name is the update checked above, which was read
    // from events directly and so was not cleared.
    EXPECT_EQ(names().size(), 3u);

    struct Seek {
        int64_t toMs;
        int64_t landsMs;
    };
    // Targets are limited to the range from 0 to the duration before they are sent. 9000 lands on
    // 5000 and -20 on 0, and the library's log must show the limited number too.
    for (const Seek s : {Seek{9000, 5000}, Seek{-20, 0}, Seek{2500, 2500}}) {
        auto sought = c->seekTo(std::chrono::milliseconds(s.toMs));
        ASSERT_TRUE(settle(*main, sought));
        EXPECT_EQ(c->value().position, std::chrono::milliseconds(s.landsMs)) << s.toMs;
        EXPECT_NE(calls().find("seekTo " + std::to_string(s.landsMs)), std::string::npos) << calls();
    }
    // Volume is limited to 1.0 as well, in the controller's value and in what the library
    // receives.
    c->setVolume(1.5);
    main->runPending();
    EXPECT_EQ(c->value().volume, 1.0);
    EXPECT_NE(calls().find("setVolume 1 1"), std::string::npos) << calls();

    // Buffering is reported as started twice and ended once. The repeated start is swallowed, so
    // listeners see one start and one end.
    Fake()->notify(index, 200, 701, 0, 0, nullptr, false);
    Fake()->notify(index, 200, 701, 0, 0, nullptr, false);
    Fake()->notify(index, 200, 702, 0, 0, nullptr, false);
    main->runPending();
    // The list also shows that the seeks and the volume change above raised no events of their
    // own.
    EXPECT_EQ(names(), (std::vector<std::string>{"onBufferStart", "onBufferEnd"}));

    c->pause();
    main->runPending();
    EXPECT_EQ(names(), (std::vector<std::string>{"onPause"}));
    // Long enough for three polls, had the timer survived the pause.
    advance(900);
    EXPECT_TRUE(names().empty()) << "polling goes on after pause";
    // Playing is resumed so that the completion below meets a running timer; otherwise the check
    // that polling stops would prove nothing.
    c->play();
    main->runPending();
    names();

    Fake()->notify(index, 2, 0, 0, 0, nullptr, false);
    main->runPending();
    EXPECT_EQ(names(), (std::vector<std::string>{"onComplete"}));
    // The last position the controller had was the seek's 2500 ms, so it is the completion that
    // moves it to the full 5000 ms.
    EXPECT_EQ(c->value().position, c->value().duration);
    EXPECT_FALSE(c->value().isPlaying);
    EXPECT_TRUE(c->value().completed);
    advance(900);
    EXPECT_TRUE(names().empty()) << "polling goes on after completion";

    dispose(c);
    EXPECT_EQ(names(), (std::vector<std::string>{"onDestroy"}));
    statisticsAfterStop();
    // The clock still knows its active timers, so a poll or wait left behind by the teardown shows
    // up here.
    EXPECT_EQ(clock->activeTimers(), 0u);
}

// The controller is never initialized, so there is no native player to send to. Volume and playing
// are kept in the value, whereas a seek is answered without moving the position. Its future must
// still complete, and dispose must finish with nothing to release.
TEST_F(PlayerClientTest, CommandsBeforeReadinessStayLocal) {
    auto c = make();
    c->setVolume(0.25);
    c->play();
    auto sought = c->seekTo(std::chrono::seconds(1));
    main->runPending();
    EXPECT_EQ(c->value().volume, 0.25);
    EXPECT_TRUE(c->value().isPlaying);
    EXPECT_EQ(c->value().position, Duration(0));
    EXPECT_TRUE(sought.isCompleted());
    dispose(c);
    EXPECT_TRUE(c->isDisposed());
}

// The player here is prepared but not playing, so the statistics close the stream at once. The
// next test covers the states in which the stream waits for an error first.
TEST_F(PlayerClientTest, StatisticsEventClosesTheStateStream) {
    auto c = ready();
    names();
    Fake()->notify(index, 200, 906, 0, 0, "k=v", false);
    main->runPending();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "onStat");
    EXPECT_TRUE(events[0].value.has_value()) << "the statistics carry the play's value";
    // The library's text "k=v" arrives as a map under "values", already split into key and value.
    EXPECT_EQ(Value(events[0].params).find("values")->debugString(), "{\"k\": \"v\"}");
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(c->eventStreamClosed());
    names();
    // Once the stream is closed, events are dropped without a failure. Changes to the controller's
    // value, such as full screen, still take effect.
    c->sendEvent({"onAnything", {}, std::nullopt});
    c->enterFullScreen();
    main->runPending();
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(c->value().fullScreen) << "the value keeps working";
    dispose(c);
}

// The library sends a failed play's statistics before its error, on the
// other channel: the error still reaches the listeners, and the stream
// closes after it.
TEST_F(PlayerClientTest, AnErrorAfterTheStatisticsOfAFailedPlayStillArrives) {
    struct Case {
        const char* name;
        bool prepared;  // "initialized" came before
        bool playing;
    };
    for (const Case k : {Case{"open failed", false, false}, Case{"failed while playing", true, true}}) {
        SCOPED_TRACE(k.name);
        // The listeners write to the fixture, which lives through both cases, so the events and
        // the closing count are cleared for each.
        events.clear();
        done = 0;
        std::shared_ptr<app::VideoPlayerController> c;
        // Filled only in the case that is not prepared; ready() waits for its own initialization
        // and keeps that future to itself.
        app::Future<Unit> init;
        if (k.prepared) {
            c = ready();
        } else {
            // ready() cannot serve here because it would report the player as prepared.
            c = make();
            init = c->initialize();
            main->runPending();
            index = Counters().playersCreated - 1;
        }
        if (k.playing) c->play();
        main->runPending();
        names();
        Fake()->notify(index, 200, 906, 0, 0, "k=v", false);
        main->runPending();
        // Between the two reports the stream must stay open. Closing it on the statistics alone
        // would lose the error that follows.
        EXPECT_EQ(done, 0) << "closed before the play's error";
        Fake()->notify(index, 100, 0, -1094995529, 0, nullptr, false);
        main->runPending();
        EXPECT_EQ(names(), (std::vector<std::string>{"onStat", "onError"}));
        EXPECT_EQ(done, 1);
        EXPECT_TRUE(c->eventStreamClosed());
        if (!k.prepared) {
            ASSERT_TRUE(init.peek()) << "initialize waits on";
            // The wait for readiness ends as a success although the open failed. The failure is
            // told through the "onError" event, so a caller that looks at this future alone does
            // not learn of it.
            EXPECT_TRUE(*init.peek());
        }
        dispose(c);
        // Elsewhere dispose raises "onDestroy", but here the stream has closed already.
        EXPECT_TRUE(names().empty()) << "nothing after the close";
    }
}

TEST_F(PlayerClientTest, FailedCreateNeverLeavesDisposeWaiting) {
    // The refusal must last until the main thread has run, because the create call is carried out
    // there and not inside initialize(). It is lifted before any check can end the test.
    Fake()->refuseCreate(true);
    auto c = make();
    auto init = c->initialize();
    main->runPending();
    Fake()->refuseCreate(false);
    ASSERT_TRUE(init.peek());
    ASSERT_FALSE(*init.peek());
    EXPECT_EQ(init.peek()->error().code, "fatal");
    // With no native player there is no id to dispose and no release to wait for, yet the future
    // must still finish.
    dispose(c);
    EXPECT_TRUE(c->isDisposed());
}

// The player has been created, so the id is known, but it was never reported prepared. A failure
// on its event channel must then end initialize, since no "initialized" can be expected any more.
TEST_F(PlayerClientTest, StreamErrorFailsTheWaitForReadiness) {
    auto c = make();
    auto init = c->initialize();
    main->runPending();
    index = Counters().playersCreated - 1;
    ASSERT_TRUE(c->textureId());
    registry.messenger().sendEvent(embedding::videoEventsChannel(*c->textureId()),
                                   {embedding::Event::Kind::kError, {}, "broken", "the stream broke", {}});
    main->runPending();
    ASSERT_TRUE(init.peek()) << "initialize still waits after the stream failed";
    ASSERT_FALSE(*init.peek());
    // The stream error's code becomes the code of the failed future, and its message becomes the
    // value's errorDescription.
    EXPECT_EQ(init.peek()->error().code, "broken");
    EXPECT_EQ(c->value().errorDescription, "the stream broke");
    dispose(c);
    // Only the Dart-like start has failed from the controller's view; the library player exists
    // and has to be stopped and released like any other.
    statisticsAfterStop();
}

// The channel client with a video-event subscription whose cancellation
// never answers.
class StuckCancel final : public app::VideoPlayerPlatform {
public:
    StuckCancel(std::shared_ptr<app::VideoPlayerPlatform> real, std::shared_ptr<embedding::MainThread> main)
        : _real(std::move(real)), _main(std::move(main)) {}
    std::shared_ptr<app::EventSubscription> videoEventsFor(int64_t id, app::VideoEventCallback onEvent,
                                                           app::VideoErrorCallback onError) override {
        struct Stuck final : app::EventSubscription {
            app::Completer<Unit> never;
            explicit Stuck(std::shared_ptr<embedding::MainThread> main) : never(std::move(main)) {}
            app::Future<Unit> cancel() override { return never.future(); }
        };
        // The real subscription is opened and kept, so the controller gets its events as usual and
        // can become ready. Only the object handed back differs, and its cancel() returns a future
        // that nothing completes.
        _inner = _real->videoEventsFor(id, std::move(onEvent), std::move(onError));
        return std::make_shared<Stuck>(_main);
    }
    // From here on the calls pass straight to the real client, so the cancellation is the one
    // difference the controller meets.
    app::Future<Unit> init() override { return _real->init(); }
    app::Future<int64_t> create(const app::DataSource& s) override { return _real->create(s); }
    app::Future<Unit> dispose(int64_t id) override { return _real->dispose(id); }
    std::shared_ptr<app::EventSubscription> extendEventsFor(int64_t id, app::VideoEventCallback e,
                                                            app::VideoErrorCallback f) override {
        return _real->extendEventsFor(id, std::move(e), std::move(f));
    }
    app::Future<Unit> play(int64_t id) override { return _real->play(id); }
    app::Future<Unit> pause(int64_t id) override { return _real->pause(id); }
    app::Future<Unit> setLooping(int64_t id, bool b) override { return _real->setLooping(id, b); }
    app::Future<Unit> setMute(int64_t id, bool b) override { return _real->setMute(id, b); }
    app::Future<Unit> setVolume(int64_t id, double v) override { return _real->setVolume(id, v); }
    app::Future<Unit> setSpeedRate(std::optional<double> s, int64_t id) override { return _real->setSpeedRate(s, id); }
    app::Future<Unit> seekTo(int64_t id, Duration p) override { return _real->seekTo(id, p); }
    app::Future<Duration> getPosition(std::optional<int64_t> id) override { return _real->getPosition(id); }
    app::Future<std::optional<std::string>> getMetaData(int64_t id) override { return _real->getMetaData(id); }
    app::Future<Unit> setOption(const std::string& k, const std::string& v, int64_t id) override {
        return _real->setOption(k, v, id);
    }
    app::Future<std::optional<std::string>> getOption(const std::string& k, const std::string& p, int64_t id) override {
        return _real->getOption(k, p, id);
    }
    app::Future<Unit> setBrightness(double p) override { return _real->setBrightness(p); }
    app::Future<double> getWinCurrentBrightness() override { return _real->getWinCurrentBrightness(); }
    app::Future<double> getCurrentVolumePercent() override { return _real->getCurrentVolumePercent(); }
    app::Future<Unit> setSystemVolume(double p) override { return _real->setSystemVolume(p); }
    app::Future<std::optional<bool>> setOrientationPortrait(int64_t id) override {
        return _real->setOrientationPortrait(id);
    }
    app::Future<std::optional<bool>> setOrientationLandscape(int64_t id) override {
        return _real->setOrientationLandscape(id);
    }
    app::Future<Unit> setSystemBar(bool show) override { return _real->setSystemBar(show); }
    app::Future<Unit> releaseExtendChannel(int64_t id) override { return _real->releaseExtendChannel(id); }

    // Public so that the test can cancel the real subscription itself, since the controller's own
    // cancel does not reach it.
    std::shared_ptr<app::EventSubscription> _inner;

private:
    std::shared_ptr<app::VideoPlayerPlatform> _real;
    std::shared_ptr<embedding::MainThread> _main;
};

// Dispose waits for the event subscription to be cancelled, but for 300 ms of the app's clock at
// most. After that it goes on to the native player, so a cancellation without an answer cannot
// hold the player and its texture.
TEST_F(PlayerClientTest, SlowCancelStillDisposesTheNativePlayer) {
    auto stuck = std::make_shared<StuckCancel>(platform, main);
    auto c = make(stuck);
    auto init = c->initialize();
    main->runPending();
    index = Counters().playersCreated - 1;
    Fake()->setMedia(index, 5000, 16, 16, 0);
    Fake()->notify(index, 1, 0, 0, 0, nullptr, false);
    ASSERT_TRUE(settle(*main, init) && *init.peek());
    // Taken before dispose, so that the texture can still be looked up by its id afterwards.
    const int64_t id = *c->textureId();
    auto disposed = c->dispose();
    main->runPending();
    EXPECT_FALSE(disposed.isCompleted());
    advance(299);
    EXPECT_FALSE(disposed.isCompleted());
    // 299 + 1 = 300: the wait ends exactly at its limit, and dispose then counts as a success and
    // not as a timeout.
    advance(1);
    ASSERT_TRUE(disposed.isCompleted());
    EXPECT_TRUE(*disposed.peek());
    EXPECT_FALSE(registry.textures()->isRegistered(id)) << "the texture stays registered";
    statisticsAfterStop();
    stuck->_inner->cancel();
    main->runPending();
}

TEST_F(PlayerClientTest, NotImplementedAnswersAreMissingImplementationFailures) {
    // These three operations have no implementation in the plug-in. The futures must still
    // complete, with a failure that callers can recognize through notImplemented() and pass over.
    for (auto future : {platform->setSystemBar(true), platform->setBrightness(50), platform->setSystemVolume(10)}) {
        ASSERT_TRUE(settle(*main, future));
        ASSERT_FALSE(*future.peek());
        EXPECT_TRUE(future.peek()->error().notImplemented());
    }
}

TEST_F(PlayerClientTest, AnUnknownPlayerIdReachesNobody) {
    auto c = ready();
    names();
    const int64_t mine = *c->textureId();
    // No player has this id. The plug-in and this client therefore have to ignore it, and the
    // test's own player must notice nothing.
    const int64_t stranger = mine + 1000;
    // Commands for an id the plug-in does not know do nothing and fail nowhere.
    for (auto future : {platform->play(stranger), platform->pause(stranger), platform->seekTo(stranger, Duration(5)),
                        platform->setVolume(stranger, 0.5), platform->dispose(stranger)}) {
        ASSERT_TRUE(settle(*main, future));
        EXPECT_TRUE(*future.peek()) << future.peek()->error().code;
    }
    // The test's own player was never told to play, so a start in its log could only come from the
    // command meant for the other id.
    EXPECT_EQ(calls().find("start"), std::string::npos) << calls();
    // Events on the channels of an id nobody listens to are dropped; the
    // player's own channel still works.
    embedding::Event completed;
    completed.value = Value(ValueMap{{"event", "completed"}});
    registry.messenger().sendEvent(embedding::videoEventsChannel(stranger), completed);
    embedding::Event stat;
    stat.value = Value(ValueMap{{"event", "onStat"}});
    registry.messenger().sendEvent(embedding::extendEventsChannel(stranger), stat);
    main->runPending();
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(c->value().completed);
    // The same completion, now reported for the real player, must arrive. This shows that the
    // silence above came from the id and not from a dead channel.
    Fake()->notify(index, 2, 0, 0, 0, nullptr, false);
    main->runPending();
    EXPECT_EQ(names(), (std::vector<std::string>{"onComplete"}));
    dispose(c);
    statisticsAfterStop();
}

// The facade over the same plug-in and library.
class FacadeTest : public PlayerClientTest {
protected:
    std::shared_ptr<app::SelvoPlayerController> facade(app::DataSourceType kind = app::DataSourceType::network) {
        // The observer is added after create() has returned, so seen holds nothing that the facade
        // raised while it was being built.
        auto f = app::SelvoPlayerController::create(
            {platform, clock, main}, app::VideoSource{.url = "http://h/clip.mp4", .dataSourceType = kind});
        f->addVideoObserver([this](const app::VideoStateEvent& e) {
            if (e.name != "onPlayerValueUpdate") seen.push_back(e.name);
        });
        return f;
    }
    // The library reports the newest player prepared.
    void prepared(int durationMs = 4000) {
        // Unlike ready(), this creates nothing: the facade must already have made its player, for
        // instance through playSmart() and a run of the main thread.
        index = Counters().playersCreated - 1;
        Fake()->setMedia(index, durationMs, 64, 48, 0);
        Fake()->notify(index, 1, 0, 0, 0, nullptr, false);
        main->runPending();
    }
    void destroy(const std::shared_ptr<app::SelvoPlayerController>& f) {
        auto destroyed = f->destroy();
        ASSERT_TRUE(settle(*main, destroyed)) << "destroy never finished";
    }
    std::vector<std::string> seen;
};

TEST_F(FacadeTest, PlaySmartStartsOnceThenOnlyPlays) {
    auto f = facade();
    const int created = Counters().playersCreated;
    auto started = f->playSmart();
    main->runPending();
    // The shell turns to the video before the library reports the player prepared, while the
    // future of playSmart is still open.
    EXPECT_EQ(f->store().state().shellState, app::ShellState::Video);
    prepared();
    ASSERT_TRUE(started.peek() && *started.peek());
    EXPECT_TRUE(f->isPrepared());
    EXPECT_TRUE(f->isPlaying());
    // Play starts once the player is ready; "onInit" follows the option calls.
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::initialized);
    ASSERT_TRUE(f->store().state().playerValue);
    EXPECT_EQ(f->store().state().playerValue->duration, std::chrono::milliseconds(4000));
    f->player()->pause();
    main->runPending();
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::paused);
    // On a paused player playSmart() only resumes. The count of created players stays one above
    // its start, and "onStartLoading" appears once in the list below.
    auto again = f->playSmart();
    main->runPending();
    EXPECT_EQ(Counters().playersCreated, created + 1) << "a second player was made";
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::started);
    // The observers see the routed events in order.
    EXPECT_EQ(seen, (std::vector<std::string>{"onStartLoading", "onProgressUpdate", "onStart", "onSpeedChange",
                                              "onInit", "onPause", "onProgressUpdate", "onStart"}));
    destroy(f);
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::end);
    statisticsAfterStop();
}

// The second destroy must finish as well, without raising events or needing another report from
// the library.
TEST_F(FacadeTest, DestroyTwiceRepeatsOnlyTheCleanUp) {
    auto f = facade();
    f->playSmart();
    main->runPending();
    prepared();
    destroy(f);
    EXPECT_TRUE(f->destroyed());
    EXPECT_TRUE(f->player()->isDisposed());
    statisticsAfterStop();
    seen.clear();
    destroy(f);
    main->runPending();
    EXPECT_TRUE(seen.empty()) << "the closed stream takes no more events";
    EXPECT_TRUE(f->destroyed());
}

// The overlays' layer gives every play a barrage of its own, switched off:
// no bullet source exists.
TEST_F(FacadeTest, EveryPlayStartsWithItsOwnBarrageSwitchedOff) {
    auto one = facade();
    auto two = facade();
    // The lookup is by name and returns a general controller. The cast gives null when the name is
    // unknown or the type differs, which the ASSERT below catches.
    auto first = std::dynamic_pointer_cast<app::BarrageController>(one->getSelvoController("widgetBarrage"));
    auto second = std::dynamic_pointer_cast<app::BarrageController>(two->getSelvoController("widgetBarrage"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->config().enabled, std::optional<bool>(false));
    EXPECT_EQ(second->config().enabled, std::optional<bool>(false));
    destroy(one);
    destroy(two);
}

TEST_F(FacadeTest, FullScreenScenesNeverTwiceInARow) {
    auto f = facade();
    f->player()->enterFullScreen();
    // Entering twice must add the scene once; a second entry would be left behind when full screen
    // is hidden.
    f->player()->enterFullScreen();
    main->runPending();
    EXPECT_EQ(f->scenes().scenes(), (std::vector<int>{1000}));
    f->player()->sendEvent({"onFullScreenHide"});
    main->runPending();
    // The scene is taken away 800 ms after the hide event: it is still there at 799 and gone one
    // millisecond later.
    advance(799);
    EXPECT_EQ(f->scenes().scenes().size(), 1u);
    advance(1);
    EXPECT_TRUE(f->scenes().scenes().empty());
    destroy(f);
}

TEST_F(FacadeTest, TheLastAttachedWidgetIsAnnounced) {
    auto f = facade();
    std::vector<int64_t> announced;
    f->addVideoObserver([&](const app::VideoStateEvent& e) {
        // The params must contain "hashCode", because at() throws on a missing key.
        if (e.name == "onAttach") announced.push_back(*e.params.at("hashCode").asInt64());
    });
    f->attachController(11);
    f->attachController(22);
    f->detachController(22);
    f->detachController(11);
    // Detaching 22 makes 11 the last attached again, so 11 is announced a second time. Detaching
    // 11 leaves nobody and announces nothing. The main thread is not run before this check, so the
    // announcements come within the calls themselves.
    EXPECT_EQ(announced, (std::vector<int64_t>{11, 22, 11}));
    EXPECT_TRUE(f->attached().empty());
    destroy(f);
}

TEST_F(FacadeTest, PlayerErrorsBecomeTheStoresError) {
    auto f = facade();
    f->playSmart();
    main->runPending();
    prepared();
    // The fourth argument, 5, is the code that ends up in the store's error and, as text, in the
    // statistics.
    Fake()->notify(index, 100, 1, 5, 0, nullptr, false);
    main->runPending();
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::error);
    EXPECT_EQ(f->store().state().error, (app::ErrorInfo{app::ErrorType::player, 5}));
    EXPECT_EQ(f->store().state().statistics->code, "5");
    // An error without parameters is a network error.
    f->player()->sendEvent({.name = "onError", .hasParams = false});
    main->runPending();
    EXPECT_EQ(f->store().state().error, (app::ErrorInfo{app::ErrorType::net, std::nullopt}));
    EXPECT_EQ(f->store().state().statistics->code, "-1") << "the statistics get no error";
    destroy(f);
    statisticsAfterStop();
}

// A file that is not media: the library's statistics, then its error.
TEST_F(FacadeTest, AFailedOpenReachesTheErrorState) {
    auto f = facade(app::DataSourceType::file);
    auto started = f->playSmart();
    main->runPending();
    index = Counters().playersCreated - 1;
    // Both reports are queued before the main thread runs, so they are handled in one go and their
    // order alone decides the outcome.
    Fake()->notify(index, 200, 906, 0, 0, "k=v", false);
    Fake()->notify(index, 100, 0, -1094995529, 0, nullptr, false);
    main->runPending();
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::error);
    EXPECT_EQ(f->store().state().error, (app::ErrorInfo{app::ErrorType::player, -1094995529}));
    ASSERT_TRUE(started.peek()) << "the start waits on";
    destroy(f);
    // A play that ends normally goes to the state end on destroy. After an error the state is left
    // alone, so the message is not wiped by the clean-up.
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::error) << "the error stays shown";
}

// The page lets go of a play as soon as its destroy has started.
TEST_F(FacadeTest, DestroyOfAFacadeLetGoOfFinishes) {
    auto f = facade();
    f->playSmart();
    main->runPending();
    prepared();
    auto destroyed = f->destroy();
    // Watches the facade without keeping it alive. After the reset only the running destroy can
    // hold it, and it must do so until the teardown is through and then let go.
    std::weak_ptr<app::SelvoPlayerController> gone = f;
    f.reset();
    ASSERT_TRUE(settle(*main, destroyed)) << "destroy never finished";
    EXPECT_TRUE(*destroyed.peek());
    EXPECT_NE(calls().find("stop"), std::string::npos) << calls();
    main->runPending();
    EXPECT_TRUE(gone.expired()) << "the facade is kept past its teardown";
    // Nobody is left to hear the library's statistics: the player is
    // released all the same.
    EXPECT_TRUE(Fake()->released(index));
}

TEST_F(FacadeTest, VideoParseSourceFailsAtOnceWithoutACrash) {
    auto f = facade(app::DataSourceType::ums);
    // The error is set inside create(): the main thread has not run yet, and playSmart() was not
    // called.
    EXPECT_EQ(f->store().state().playerState, app::PlayerState::error);
    EXPECT_EQ(f->store().state().error, (app::ErrorInfo{app::ErrorType::vps, -2}));
    destroy(f);
    EXPECT_TRUE(f->destroyed());
}

// A page stack by hand: the full-screen page stays until the test closes it.
class HandNavigator final : public app::PageNavigator {
public:
    explicit HandNavigator(std::shared_ptr<embedding::MainThread> main) : _main(std::move(main)) {}
    app::Future<Unit> push(const std::string& routeName) override {
        routes.push_back(routeName);
        // Each push starts a new future, and close() completes the one of the latest push. close()
        // must not be called before a push, as there is nothing to complete.
        _open.emplace(_main);
        return _open->future();
    }
    bool screenIsPortrait() const override { return false; }
    void close() { _open->complete(Unit{}); }
    std::vector<std::string> routes;

private:
    std::shared_ptr<embedding::MainThread> _main;
    std::optional<app::Completer<Unit>> _open;
};

TEST_F(FacadeTest, FullScreenOnTheDesktopRunsToItsEnd) {
    auto f = facade();
    f->playSmart();
    main->runPending();
    prepared();
    auto navigator = std::make_shared<HandNavigator>(main);
    // The handler is tied to the facade's event manager, so posting the event's name is enough to
    // open the page.
    app::EventHandler handler(f, navigator);
    f->eventManager()->postEvent(std::string("enterFullScreen"));
    main->runPending();
    ASSERT_EQ(navigator->routes, (std::vector<std::string>{"videoFullScreen"}));
    f->player()->enterFullScreen();
    main->runPending();
    EXPECT_EQ(f->scenes().scenes(), (std::vector<int>{1000}));
    // The posted event gives nothing to wait on, so the method is called directly to get a future
    // that shows how leaving full screen ends.
    auto entered = handler.enterFullScreen();
    main->runPending();
    navigator->close();
    main->runPending();
    ASSERT_TRUE(entered.peek());
    // The plug-in does not implement the system bars, and that failure must not stop the way out
    // of full screen. The error after the << is read only if the check fails, so it is not touched
    // on success.
    EXPECT_TRUE(*entered.peek()) << "leaving full screen stopped at the system bars: " << entered.peek()->error().code;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "onFullScreenHide"), 1);
    advance(800);
    EXPECT_TRUE(f->scenes().scenes().empty());
    destroy(f);
    statisticsAfterStop();
}

TEST_F(FacadeTest, OfTwoWidgetsTheLastAttachedShowsThePlayer) {
    auto f = facade();
    // Both widgets count into the same number, so it tells that some widget was rebuilt but not
    // which one.
    int rebuilds = 0;
    auto first = std::make_unique<app::SelvoPlayerState>(f, [&] { ++rebuilds; });
    EXPECT_FALSE(first->showsVideo()) << "nothing plays yet";
    f->playSmart();
    main->runPending();
    prepared();
    EXPECT_TRUE(first->showsVideo());
    auto second = std::make_unique<app::SelvoPlayerState>(f, [&] { ++rebuilds; });
    main->runPending();
    EXPECT_TRUE(second->showsVideo());
    EXPECT_FALSE(first->showsVideo()) << "the earlier widget gives the player up";
    const int before = rebuilds;
    // The widget is destroyed without a call to dispose(), so its destructor alone must give the
    // player back to the first widget. The handover waits for the next run of the main thread.
    second.reset();
    EXPECT_FALSE(first->showsVideo()) << "shown again only after the current frame";
    main->runPending();
    EXPECT_TRUE(first->showsVideo());
    EXPECT_GT(rebuilds, before);
    first->dispose();
    destroy(f);
    statisticsAfterStop();
}

// A play from a start position seeks before it plays while the library may
// already show the video's first picture: the widget shows no picture until
// the play's first frame after the start's seek.
TEST_F(FacadeTest, APictureHeldForTheStartShowsFromThePlaysFirstFrame) {
    struct Case {
        const char* name;
        int movedToMs;      // where the polls find the play once the seek is shown
        int64_t heldForMs;  // app time after the seek's answer while still hidden
    };
    // The library reports the seek's target as its position until the seek's
    // first frame; a play that stays there shows after the bounded wait.
    for (const Case& c : {Case{"moves on", 2100, 2400}, Case{"stays at the start", 2000, 2900}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own facade, because the hold ends once per play and cannot be reused.
        auto f = facade();
        // Set before the play starts, so there is no moment in which the video could be shown
        // unheld.
        f->holdPictureUntilFirstFrame();
        int rebuilds = 0;
        auto widget = std::make_unique<app::SelvoPlayerState>(f, [&] { ++rebuilds; });
        f->playSmart();
        main->runPending();
        prepared();
        EXPECT_EQ(f->store().state().shellState, app::ShellState::Video);
        EXPECT_FALSE(widget->showsVideo()) << "shown before the start's picture";
        // On a loaded machine the video's first frame can come before the
        // start's seek is answered: that frame is not the start's.
        Fake()->notify(index, 200, 3, 0, 0, nullptr, false);  // the video's first frame
        main->runPending();
        EXPECT_FALSE(widget->showsVideo()) << "shown before the start's seek was answered";
        auto sought = f->player()->seekTo(std::chrono::seconds(2));
        ASSERT_TRUE(settle(*main, sought));
        // Called only after the seek has been answered. Frames reported earlier belong to the
        // position before the seek and must not end the hold.
        f->startSought();
        main->runPending();
        EXPECT_FALSE(widget->showsVideo()) << "shown while the player still showed its earlier picture";
        Fake()->setMedia(index, 4000, 64, 48, 2000);
        // The widget is checked 2100 ms after the seek in the first case and 2600 ms in the
        // second. The play has reported 2000 ms all along, so neither the polls nor the time
        // passed may have shown it yet.
        advance(c.heldForMs - 300);
        EXPECT_FALSE(widget->showsVideo()) << "shown while the play stood at the seek's target";
        const int before = rebuilds;
        Fake()->setMedia(index, 4000, 64, 48, c.movedToMs);
        // Two more polls. In the first case they find 2100 ms, which is past the target, and the
        // picture shows. In the second the position stays at 2000 ms, and the bounded wait has to
        // run out by 3200 ms.
        advance(600);
        EXPECT_TRUE(widget->showsVideo());
        EXPECT_GT(rebuilds, before) << "the widget never learnt it";
        // A later seek back to the start hides nothing again.
        Fake()->setMedia(index, 4000, 64, 48, 2000);
        advance(300);
        EXPECT_TRUE(widget->showsVideo());
        widget->dispose();
        destroy(f);
        statisticsAfterStop();
    }
}

}  // namespace
}  // namespace apptest
