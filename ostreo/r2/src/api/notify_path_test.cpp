// The whole road of a notification: a fake core calls the wrapper's observer,
// the public player posts to the main thread, the player bridge hands it to
// a host listener written against the C tables.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/platform/platform_task_queue.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/api/testing/api_test_support.h"
#include "ostreo/r2/src/api/c_bridge.h"
#include "ostreo/r2/src/api/cxx_media_player.h"
#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

// A host string object over a std::string.
struct PathHostString {
    // Must stay the first member: the table functions receive a pointer to it and cast that back
    // to the whole object.
    IStringC base;
    std::string text;
};
const char* pathGetString(IStringC* self) { return reinterpret_cast<PathHostString*>(self)->text.c_str(); }
int pathSetString(IStringC* self, const char* text) {
    // Null becomes an empty text, because assigning a null pointer to a std::string is undefined.
    reinterpret_cast<PathHostString*>(self)->text = text != nullptr ? text : "";
    return 0;
}
// The number in the header equals the count of functions that follow it: 2 here, 6 in the listener
// table below.
const IStringCVTable kPathStringTable = {{{'v', 'l', 'v', 't'}, 2, {}}, &pathGetString, &pathSetString};

// The base comes first for the same cast as in the string object. The mutex guards seen and
// allOnMain, which the test thread reads.
struct PathHostListener {
    IMediaPlayerListenerC base;
    std::mutex mutex;
    std::vector<std::string> seen;
    bool allOnMain = true;
};

// Turns one notification into a line of text that can be compared: what/ext1, ext2, ext3, the
// quoted text and, when there is a map, its entries in braces. A video size of 320 by 240 gives
// "5/320 240 0 ''".
void pathNotify(IMediaPlayerListenerC* self, const IMediaPlayerC*, int what, int ext1, int64_t ext2, int64_t ext3,
                const char* text, const IStringMapC* map) {
    auto* host = reinterpret_cast<PathHostListener*>(self);
    std::string line = std::to_string(what) + "/" + std::to_string(ext1) + " " + std::to_string(ext2) + " " +
                       std::to_string(ext3) + " '" + text + "'";
    if (map != nullptr) {
        auto* m = const_cast<IStringMapC*>(map);
        // The map writes each entry into these two host strings through their own table. They are
        // reused for every index because setting a text replaces the old one.
        PathHostString key{{&kPathStringTable}, ""};
        PathHostString value{{&kPathStringTable}, ""};
        line += " {";
        // Enumeration ends at the first index for which the map returns zero.
        for (int i = 0; m->vtable->enumerate(m, i, &key.base, &value.base); ++i)
            line += key.text + "=" + value.text + ";";
        line += "}";
    }
    std::lock_guard lock(host->mutex);
    // Once false it stays false, so a single call off the main thread is enough to fail the test.
    host->allOnMain = host->allOnMain && d2::MainThreadLoop::instance().isCurrent();
    host->seen.push_back(line);
}
void* pathNull(IMediaPlayerListenerC*, const IMediaPlayerC*) { return nullptr; }
IVideoRendererC* pathNoVideo(IMediaPlayerListenerC*, const IMediaPlayerC*) { return nullptr; }
ISubtitleRendererC* pathNoSubtitle(IMediaPlayerListenerC*, const IMediaPlayerC*) { return nullptr; }
const IMediaPlayerListenerCVTable kPathListenerTable = {
    {{'v', 'l', 'v', 't'}, 6, {}}, &pathNotify, &pathNull, &pathNull, &pathNoVideo, &pathNoSubtitle, &pathNull};

class PathAction : public IVeloraAction {
public:
    int execute(void*, void*) override { return 0; }
};

// Queues a marker on the main loop and blocks until it has run, relying on tasks running in the
// order they were queued. Calling it on the main loop's own thread could block for good.
void drainMainThread() {
    std::promise<void> done;
    d2::MainThreadLoop::instance().dispatch([&] { done.set_value(); });
    done.get_future().wait();
}

TEST(NotifyPathTest, CoreEventsReachACHostOnTheMainThreadUntilRelease) {
    PathHostListener host;
    host.base.vtable = &kPathListenerTable;
    // Other tests may share these process-wide counters, so later checks compare with the values
    // found here and not with zero.
    const int64_t bridgesBefore = MediaPlayerCImpl::liveCount();
    const int playersBefore = CxxMediaPlayer::playerCount();
    apitest::FakeCorePlayer core;
    MediaPlayerInstance* instance = nullptr;
    // Not deleted in this test: the release through the C table below ends it.
    auto* bridge = new MediaPlayerCImpl(&host.base);
    bridge->setPlayer(CxxMediaPlayer::createMediaPlayer(bridge, [&](std::shared_ptr<CxxMediaPlayer> owner) {
        instance = new MediaPlayerInstance(std::move(owner));
        return instance;
    }));
    IMediaPlayerC* player = bridge->cobject();
    core.setObserver(instance);

    core.post([](velora::MediaPlayerObserver& o) { o.onVideoSizeChanged(nullptr, 320, 240); });
    // Expected as "200/602 9 0 ''" with the map {endMs=2;startMs=1;}: the first argument travels
    // as ext2, and the other two become map entries in key order.
    core.post([](velora::MediaPlayerObserver& o) { o.onStatT3(nullptr, 9, 1, 2); });
    // The wrapper reports a finished preparation once its own core is
    // prepared; this fake core stands for that report.
    core.post([&](velora::MediaPlayerObserver&) { instance->callOnPrepared(); });
    // The core is drained first because its events are what post to the main thread; in the
    // opposite order the main queue could be found empty too early.
    core.drain();
    drainMainThread();
    {
        std::lock_guard lock(host.mutex);
        EXPECT_EQ(host.seen,
                  (std::vector<std::string>{"5/320 240 0 ''", "200/602 9 0 '' {endMs=2;startMs=1;}", "1/0 0 0 ''"}));
        EXPECT_TRUE(host.allOnMain);
        // Emptied so that the last check sees only what arrived after this point.
        host.seen.clear();
    }
    EXPECT_EQ(static_cast<CxxMediaPlayer*>(bridge->player())->state(), CxxMediaPlayer::kPrepared);

    // The C form removes the type's action whatever object it is given.
    const std::string group = instance->getVeloraSetting("rw.instance.velora_instance_id", "");
    // Registered first, so that the null lookup below proves a removal and not merely a slot that
    // was never filled.
    ASSERT_TRUE(VeloraActionManager::getInstance().setAction(group, "DNS_RESOLVE", std::make_shared<PathAction>()));
    IMediaPlayerActionC hostAction{&host};
    EXPECT_EQ(player->vtable->setAction(player, VELORA_ACTION_DNS_RESOLVE, &hostAction), 0);
    EXPECT_EQ(VeloraActionManager::getInstance().getAction(group, "DNS_RESOLVE"), nullptr);

    // Detached before the release, so the fake core cannot call a wrapper that is on its way to
    // destruction.
    core.setObserver(nullptr);
    EXPECT_EQ(player->vtable->release(player), 0);
    // The bridge is gone as soon as release returns, so this count is compared at once, unlike the
    // player count below.
    EXPECT_EQ(MediaPlayerCImpl::liveCount(), bridgesBefore);
    // The wrapper and the player go on the release loop; nothing is told.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return CxxMediaPlayer::playerCount() == playersBefore; }));
    // Runs whatever may still have been posted during destruction, so that an unwanted
    // notification would be in seen before it is checked.
    drainMainThread();
    std::lock_guard lock(host.mutex);
    EXPECT_TRUE(host.seen.empty());
}

}  // namespace
}  // namespace r2
