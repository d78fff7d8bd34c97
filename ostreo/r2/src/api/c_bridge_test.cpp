/*
 * Drives the C function-table bridge from both ends: library tables are read as raw bytes by a C
 * helper, and fake C hosts with tables of their own are called through the C++ bridge classes. The
 * fakes record the pointers and count the calls they get, so a test can tell an object that is
 * reused from one that is made anew. Buffers passed to a host are given up through the release
 * slot of their C object, and an outside counter shows when the wrapped C++ buffer goes.
 */
#include "ostreo/r2/src/api/c_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostreo/r2/src/api/pixel_buffer_c.h"
#include "ostreo/r2/src/api/string_objects.h"

// C linkage must match the definition, which is compiled as C; a C++ declaration would look for a
// mangled name and fail to link.
extern "C" int veloraTableHeaderIs(const void* table, uint32_t count);

namespace r2 {
namespace {

// Passes the tables as untyped pointers so that their bytes are checked, not their C++ types. A
// count of 5, for example, must be stored as 05 00 00 00 right after the four magic characters.
TEST(CTablesTest, LibraryTablesReadFromCHaveMagicCountAndZeros) {
    struct Case {
        const char* name;
        const void* table;
        uint32_t count;
    };
    const Case cases[] = {
        {"string", &StringCImpl::gVTable, 2},
        {"string map", &StringMapCImpl::gVTable, 3},
        {"video buffer", &VideoBufferCImpl::gVTable, 5},
        {"subtitle bitmap", &SubtitleBitmapCImpl::gVTable, 6},
        {"subtitle buffer", &SubtitleBufferCImpl::gVTable, 6},
        {"player", &MediaPlayerCImpl::gVTable, 24},
        {"pixel buffer", &PixelBufferCImpl::gVTable, 7},
    };
    for (const Case& c : cases) EXPECT_TRUE(veloraTableHeaderIs(c.table, c.count)) << c.name;
}

// A host video renderer that records the C objects it gets.
struct HostRenderer {
    // Must stay the first member: the callbacks get a pointer to it and cast that back to
    // HostRenderer, which works only while both have the same address.
    IVideoRendererC base;
    std::vector<IVideoBufferC*> preRendered;
    std::vector<IVideoBufferC*> rendered;
};

_videoformat_t hostPreferred(IVideoRendererC*) { return {0, 0, VELORA_VIDEO_FORMAT_NATIVE_BUFFER}; }
int hostInit(IVideoRendererC*, const _videoformat_t*) { return 0; }
int hostOk(IVideoRendererC*) { return 0; }
// Keeps the pointer without releasing it, so the test that reads the list has to do the release.
int hostPreRender(IVideoRendererC* self, IVideoBufferC* buffer) {
    reinterpret_cast<HostRenderer*>(self)->preRendered.push_back(buffer);
    return 0;
}
int hostRender(IVideoRendererC* self, IVideoBufferC* buffer) {
    reinterpret_cast<HostRenderer*>(self)->rendered.push_back(buffer);
    return 0;
}
// Deliberately no magic: tables are used by position only.
const IVideoRendererCVTable kHostRendererTable = {
    {{'x', 'x', 'x', 'x'}, 0, {}}, &hostPreferred, &hostInit, &hostOk, &hostOk, &hostOk, &hostPreRender, &hostRender};

// Must be created with new, because release deletes the object. The count lives outside it so that
// it can still be read afterwards.
class CountedBuffer : public velora::IVideoBuffer {
public:
    explicit CountedBuffer(int* released) : _released(released) {}
    ::_videoformat_t getVideoFormat() const override { return {2, 2, 1}; }
    uint8_t* const* getData() const override { return nullptr; }
    const int32_t* getLineSize() const override { return nullptr; }
    int getDataSize() const override { return 16; }
    void release() override {
        ++*_released;
        delete this;
    }

private:
    // Not owned; the counter has to outlive the buffer.
    int* _released;
};

// The host must see one C object for both calls on a frame and a different one for the next frame.
// If each call made its own object, the host could not tell which one to release.
TEST(CBridgeTest, OneVideoBufferObjectPerFrameForPreRenderAndRender) {
    HostRenderer host{{&kHostRendererTable}, {}, {}};
    VideoRendererCBridge bridge(&host.base);
    int released = 0;
    auto* first = new CountedBuffer(&released);
    auto* second = new CountedBuffer(&released);
    EXPECT_EQ(bridge.preRender(first), 0);
    EXPECT_EQ(bridge.render(first), 0);
    EXPECT_EQ(bridge.preRender(second), 0);
    EXPECT_EQ(bridge.render(second), 0);
    // An assertion that ends the test here, since the lines below index the list.
    ASSERT_EQ(host.preRendered.size(), 2u);
    EXPECT_EQ(host.preRendered[0], host.rendered[0]);
    EXPECT_EQ(host.preRendered[1], host.rendered[1]);
    EXPECT_NE(host.preRendered[0], host.preRendered[1]);
    EXPECT_TRUE(veloraTableHeaderIs(host.preRendered[0]->vtable, 5));
    EXPECT_EQ(host.preRendered[0]->vtable->getDataSize(host.preRendered[0]), 16);
    // Each object was handed over twice but is released once, so the total is 2 and not 4.
    for (IVideoBufferC* object : {host.preRendered[0], host.preRendered[1]}) object->vtable->release(object);
    EXPECT_EQ(released, 2);
}

// After the first frame is deleted, the allocator may give its address to the second. A bridge
// that recognised frames by address alone would then pass on the freed C object; whichever address
// comes back, the host must get a live one.
TEST(CBridgeTest, AReleasedObjectIsNotPassedAgainForTheSameAddress) {
    HostRenderer host{{&kHostRendererTable}, {}, {}};
    VideoRendererCBridge bridge(&host.base);
    int released = 0;
    auto* frame = new CountedBuffer(&released);
    bridge.preRender(frame);
    // The host releases early; the same buffer pointer passed again must not
    // reach it through the freed C object.
    IVideoBufferC* first = host.preRendered[0];
    first->vtable->release(first);
    auto* again = new CountedBuffer(&released);
    bridge.render(again);
    ASSERT_EQ(host.rendered.size(), 1u);
    EXPECT_EQ(host.rendered[0]->vtable->getDataSize(host.rendered[0]), 16);
    host.rendered[0]->vtable->release(host.rendered[0]);
    EXPECT_EQ(released, 2);
}

// A host listener that counts each slot.
struct HostListener {
    // First member for the same reason as in HostRenderer: hostOf casts from its address.
    IMediaPlayerListenerC base;
    int notifies = 0;
    int videoAsks = 0;
    int subtitleAsks = 0;
    int contextAsks = 0;
    int audioAsks = 0;
    bool lastMapWasNull = false;
    std::string lastValue;
    IVideoRendererC* renderer = nullptr;
};

HostListener* hostOf(IMediaPlayerListenerC* self) { return reinterpret_cast<HostListener*>(self); }
void hostNotify(IMediaPlayerListenerC* self, const IMediaPlayerC*, int, int, int64_t, int64_t, const char*,
                const IStringMapC* map) {
    HostListener* h = hostOf(self);
    ++h->notifies;
    h->lastMapWasNull = map == nullptr;
    if (map != nullptr) {
        StringImpl value;
        StringCImpl out(&value);
        // The getValue slot takes a map that is not const, while the notification delivers a const
        // one.
        auto* mutableMap = const_cast<IStringMapC*>(map);
        // A result of 0 means the key was found; otherwise lastValue keeps what an earlier
        // notification left there.
        if (mutableMap->vtable->getValue(mutableMap, "k", out.cobject()) == 0) h->lastValue = value.text();
    }
}
// Fills both audio slots of the table, so one counter covers the two.
void* hostAudio(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    ++hostOf(self)->audioAsks;
    return nullptr;
}
IVideoRendererC* hostVideo(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    ++hostOf(self)->videoAsks;
    return hostOf(self)->renderer;
}
ISubtitleRendererC* hostSubtitle(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    ++hostOf(self)->subtitleAsks;
    return nullptr;
}
// Returns the listener itself, which gives the test a known address to compare with.
void* hostContext(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    ++hostOf(self)->contextAsks;
    return self;
}
const IMediaPlayerListenerCVTable kHostListenerTable = {
    {{'v', 'l', 'v', 't'}, 6, {}}, &hostNotify, &hostAudio, &hostAudio, &hostVideo, &hostSubtitle, &hostContext};

// The slots follow three rules: audio requests are answered with null without asking the host, a
// video renderer is kept once the host gives one, and the platform context is asked for on each
// call.
TEST(CBridgeTest, ListenerSlotsOfThePlayerBridge) {
    HostListener host;
    host.base.vtable = &kHostListenerTable;
    MediaPlayerCImpl bridge(&host.base);
    EXPECT_EQ(bridge.getAudioRenderer(nullptr), nullptr);
    EXPECT_EQ(bridge.getAudioPostProcessor(nullptr), nullptr);
    EXPECT_EQ(host.audioAsks, 0);

    // No renderer: asked again next time; once given, never asked again.
    EXPECT_EQ(bridge.getVideoRenderer(nullptr), nullptr);
    EXPECT_EQ(bridge.getVideoRenderer(nullptr), nullptr);
    EXPECT_EQ(host.videoAsks, 2);
    HostRenderer renderer{{&kHostRendererTable}, {}, {}};
    host.renderer = &renderer.base;
    velora::IVideoRenderer* kept = bridge.getVideoRenderer(nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(bridge.getVideoRenderer(nullptr), kept);
    // Two asks were answered with null, the third gave the renderer, and the repeated call was
    // served without a fourth.
    EXPECT_EQ(host.videoAsks, 3);

    EXPECT_EQ(bridge.getPlatformContext(nullptr), &host.base);
    EXPECT_EQ(bridge.getPlatformContext(nullptr), &host.base);
    EXPECT_EQ(host.contextAsks, 2);

    bridge.onNotify(nullptr, 1, 0, 0, 0, "", nullptr);
    EXPECT_TRUE(host.lastMapWasNull);
    StringMapImpl map(StringMapImpl::Map{{"k", "v"}});
    bridge.onNotify(nullptr, 200, 602, 0, 0, "", &map);
    EXPECT_FALSE(host.lastMapWasNull);
    EXPECT_EQ(host.lastValue, "v");
    EXPECT_EQ(host.notifies, 2);
}

// The four geometry getters return different numbers, so a C slot wired to the wrong getter shows
// up in the result.
class FakeBitmap : public velora::ISubtitleBitmap {
public:
    int getX() const override { return 1; }
    int getY() const override { return 2; }
    int getWidth() const override { return 3; }
    int getHeight() const override { return 4; }
    const void* getData() const override { return this; }
    int getDataSize() const override { return 48; }
};

class FakeSubtitle : public velora::ISubtitleBuffer {
public:
    explicit FakeSubtitle(int count) : _count(count) {}
    int getSubtitleType() const override { return 0; }
    int64_t getStartTimeMs() const override { return 1; }
    int64_t getEndTimeMs() const override { return 2; }
    const char* getText() const override { return "t"; }
    int getBitmapCount() const override { return _count; }
    velora::ISubtitleBitmap* const* getBitmaps() const override { return _count > 0 ? _pointers : nullptr; }

private:
    int _count;
    FakeBitmap _bitmaps[2];
    // Points into this same object, so a copy would still refer to the bitmaps of the original.
    // There are two entries, which limits the count to 2.
    velora::ISubtitleBitmap* _pointers[2] = {&_bitmaps[0], &_bitmaps[1]};
};

// No bitmaps must give a null array. With two, a second call must return the same array as the
// first, so a pointer the host already holds stays good while the object lives.
TEST(CBridgeTest, SubtitleBitmapsArrayIsBuiltOnce) {
    FakeSubtitle none(0);
    SubtitleBufferCImpl empty(&none);
    EXPECT_EQ(empty.base.vtable->getBitmaps(empty.cobject()), nullptr);

    FakeSubtitle two(2);
    SubtitleBufferCImpl object(&two);
    ISubtitleBitmapC** first = object.base.vtable->getBitmaps(object.cobject());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(object.base.vtable->getBitmaps(object.cobject()), first);
    EXPECT_TRUE(veloraTableHeaderIs(first[0]->vtable, 6));
    // Reads the second element, so that more than the start of the array is checked.
    EXPECT_EQ(first[1]->vtable->getHeight(first[1]), 4);
    EXPECT_EQ(first[1]->vtable->getDataSize(first[1]), 48);
}

}  // namespace
}  // namespace r2
