/*
 * Drives the filter chain against a real GL context and compares pixels read back from the frame.
 * Two kinds of filter are used: shader programs built from filter text, which show that pictures
 * pass from one filter to the next, and a recording filter whose counters show when init, draw and
 * destroy are called. Expected pictures are computed on the CPU from the same input. Most tests
 * add filters, make a small frame, call applyFilters and then look at the frame, the counters and
 * the scratch buffer. Since applyFilters overwrites its frame, tests that need the original
 * picture again make a new one.
 */
#include "ostreo/d2/gl/gl_filter_handler.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/testing/gl_filter_test_util.h"
#include "ostreo/d2/gl/gl_static_filter.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using filtertest::Pixels;

// Halves the colour channels.
const char* const kHalfProgram = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    FragColor = vec4(c.rgb * 0.5, c.a);
})";

// Adds a quarter to the colour channels.
const char* const kQuarterProgram = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    FragColor = vec4(c.rgb + 0.25, c.a);
})";

// The program is form-encoded because the fshader value is decoded before use: the '+' in
// kQuarterProgram would otherwise turn into a space.
std::string staticFilterText(const std::string& name, const char* program, int ord) {
    return name + ":StaticFilter;fshader=" + formUrlEncode(program) + "&ord=" + std::to_string(ord);
}

// A filter of the test: counts its callbacks, can refuse to initialise, and
// either fills the output with one grey level or draws nothing.
class RecordingFilter : public GLFilter {
public:
    // The ordering travels as the text parameter "ord", the same way a filter text supplies it. A
    // negative grey selects the mode that draws nothing.
    RecordingFilter(std::string name, int ord, bool initResult, int grey)
        : GLFilter(std::move(name), {{"ord", std::to_string(ord)}}), _initResult(initResult), _grey(grey) {}
    bool onInit(const GLFilterContext&, VeloraEGLContext*) override {
        ++inits;
        return _initResult;
    }
    // Doesn't touch the two buffers it is given: the handler has already bound the scratch buffer,
    // so glClear fills that one. The return value decides whether the handler swaps.
    bool onFilter(const GLFilterContext& context, GLResizableFrameBuffer&, GLResizableFrameBuffer&) override {
        ++filters;
        seenExpectedFps = context.expectedFps;
        seenEstimatedFps = context.estimatedFps;
        if (_grey < 0) return false;
        glClearColor(_grey / 255.f, _grey / 255.f, _grey / 255.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        return true;
    }
    // Counts every teardown, whether it comes from removal, a failed init, invalidation or
    // clearing.
    void onDestroy(const GLFilterContext&) override { ++destroys; }

    int inits = 0;
    int filters = 0;
    int destroys = 0;
    // Starts at -1 so that a callback that never ran can be told from one that saw a rate of 0.
    double seenExpectedFps = -1;
    double seenEstimatedFps = -1;

private:
    bool _initResult;
    int _grey;
};

// Applies f to colour values scaled to 0..1 and converts back to bytes. Every fourth byte is alpha
// and is copied unchanged, as the shaders do.
Pixels mapChannels(const Pixels& in, double (*f)(double)) {
    Pixels out = in;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % 4 != 3) out[i] = filtertest::toByte(f(in[i] / 255.0));
    }
    return out;
}

// Builds count opaque pixels, four bytes each: greyPixels(8, 200) matches a 4 x 2 frame cleared to
// grey 200.
Pixels greyPixels(int count, int grey) {
    Pixels out;
    for (int i = 0; i < count; ++i)
        out.insert(out.end(),
                   {static_cast<uint8_t>(grey), static_cast<uint8_t>(grey), static_cast<uint8_t>(grey), 255});
    return out;
}

class FilterHandlerTest : public filtertest::GlContextFixture {};

TEST_F(FilterHandlerTest, KeepsOrderingAndRefusesDuplicateNames) {
    turbo::testkit::LogCapture log;
    GLFilterHandler handler;
    EXPECT_FALSE(handler.hasFilters());
    handler.addFilter(std::make_shared<RecordingFilter>("a", 10, true, 0));
    handler.addFilter(std::make_shared<RecordingFilter>("b", 5, true, 0));
    handler.addFilter(std::make_shared<RecordingFilter>("c", 10, true, 0));
    handler.addFilter(std::make_shared<RecordingFilter>("d", 0, true, 0));
    // d (0) and b (5) come first; a and c share 10 and keep the order in which they were added.
    EXPECT_EQ(handler.filterNames(), (std::vector<std::string>{"d", "b", "a", "c"}));
    // The second b has ordering 20, so an unchanged list shows that the first b was neither moved
    // nor replaced.
    auto duplicate = std::make_shared<RecordingFilter>("b", 20, true, 0);
    handler.addFilter(duplicate);
    EXPECT_EQ(handler.filterNames(), (std::vector<std::string>{"d", "b", "a", "c"}));
    EXPECT_EQ(log.matching("filter with name(b) already exists, remove it first").size(), 1u);
    // A null pointer is ignored and adds no entry.
    handler.addFilter(nullptr);
    EXPECT_EQ(handler.filterNames().size(), 4u);
}

// Halving and adding don't commute, so the picture reveals the order: a channel of 0.4 becomes
// 0.45 when halved first and 0.325 when the quarter is added first.
TEST_F(FilterHandlerTest, EachFilterReadsThePreviousOutput) {
    const Pixels input = filtertest::gradientPixels(4, 2);
    struct Case {
        int halfOrd;
        int quarterOrd;
        double (*expected)(double);
    };
    const Case cases[] = {
        {5, 10, [](double v) { return v * 0.5 + 0.25; }},
        {10, 5, [](double v) { return (std::min(v + 0.25, 1.0)) * 0.5; }},
    };
    for (const Case& c : cases) {
        GLFilterHandler handler;
        handler.addFilter(GLFilterHelper::create(staticFilterText("half", kHalfProgram, c.halfOrd)));
        handler.addFilter(GLFilterHelper::create(staticFilterText("quarter", kQuarterProgram, c.quarterOrd)));
        auto frame = filtertest::makeFrame(4, 2, input);
        ASSERT_TRUE(frame);
        handler.applyFilters(egl(), *frame, 30, 29);
        // A tolerance of one level absorbs the rounding to bytes after each of the two passes.
        EXPECT_TRUE(filtertest::pixelsNear(mapChannels(input, c.expected), filtertest::readFrame(*frame), 1))
            << "half ord " << c.halfOrd;
        EXPECT_EQ(handler.context().expectedFps, 30);
        EXPECT_EQ(handler.context().estimatedFps, 29);
        // The scratch buffer outlives the call and has taken the frame's size.
        ASSERT_NE(handler.scratchBuffer(), nullptr);
        EXPECT_EQ(handler.scratchBuffer()->getWidth(), 4);
        EXPECT_EQ(handler.scratchBuffer()->getHeight(), 2);
    }
}

TEST_F(FilterHandlerTest, AFilterThatFailsToInitLeavesTheChainAndMayComeBack) {
    turbo::testkit::LogCapture log;
    GLFilterHandler handler;
    auto failing = std::make_shared<RecordingFilter>("f", 10, false, 0);
    handler.addFilter(failing);
    // Without an fshader parameter this one fails to initialise too, so the chain loses two
    // neighbours in one pass, which exercises the erase without advancing.
    handler.addFilter(std::make_shared<GLStaticFilter>("nofshader", FilterParameters{}));
    const Pixels input = filtertest::gradientPixels(4, 2);
    auto frame = filtertest::makeFrame(4, 2, input);
    ASSERT_TRUE(frame);
    handler.applyFilters(egl(), *frame, 0, 0);
    EXPECT_FALSE(handler.hasFilters());
    EXPECT_EQ(failing->inits, 1);
    // onDestroy runs even though init returned false, so a filter's teardown must cope with a
    // partial setup.
    EXPECT_EQ(failing->destroys, 1);
    EXPECT_EQ(failing->filters, 0);
    // Compared exactly, without tolerance: with no filter left to draw, not a single byte may
    // change.
    EXPECT_EQ(filtertest::readFrame(*frame), input);
    EXPECT_EQ(log.matching("failed to init filter, name:nofshader").size(), 1u);

    // The failed filter freed its name, so a new one called f is accepted and draws.
    handler.addFilter(std::make_shared<RecordingFilter>("f", 10, true, 200));
    EXPECT_EQ(handler.filterNames(), std::vector<std::string>{"f"});
    handler.applyFilters(egl(), *frame, 0, 0);
    EXPECT_EQ(filtertest::readFrame(*frame), greyPixels(8, 200));
}

TEST_F(FilterHandlerTest, InitFiltersDropsTheOnesThatFail) {
    GLFilterHandler handler;
    auto good = std::make_shared<RecordingFilter>("good", 1, true, 0);
    auto bad = std::make_shared<RecordingFilter>("bad", 2, false, 0);
    handler.addFilter(good);
    handler.addFilter(bad);
    handler.initFilters(egl());
    // The second call must not initialise good again, hence one init in total; bad was already
    // erased by the first call and isn't destroyed twice.
    handler.initFilters(egl());
    EXPECT_EQ(handler.filterNames(), std::vector<std::string>{"good"});
    EXPECT_EQ(good->inits, 1);
    EXPECT_EQ(bad->destroys, 1);
}

TEST_F(FilterHandlerTest, AFilterThatDrawsNothingLeavesTheFrame) {
    GLFilterHandler handler;
    // Grey -1 makes onFilter return false, so the handler must not swap: the scratch buffer holds
    // no picture of this filter.
    auto idle = std::make_shared<RecordingFilter>("idle", 10, true, -1);
    handler.addFilter(idle);
    const Pixels input = filtertest::gradientPixels(4, 2);
    auto frame = filtertest::makeFrame(4, 2, input);
    ASSERT_TRUE(frame);
    handler.applyFilters(egl(), *frame, 24, 23.5);
    EXPECT_EQ(idle->filters, 1);
    // The rates given to applyFilters reach the filter through the context within the same call.
    EXPECT_EQ(idle->seenExpectedFps, 24);
    EXPECT_EQ(idle->seenEstimatedFps, 23.5);
    EXPECT_EQ(filtertest::readFrame(*frame), input);
}

TEST_F(FilterHandlerTest, DisablingTheLastEnabledFilterReleasesTheScratchBuffer) {
    turbo::testkit::LogCapture log;
    GLFilterHandler handler;
    auto first = std::make_shared<RecordingFilter>("first", 10, true, 100);
    handler.addFilter(first);
    const Pixels input = filtertest::gradientPixels(4, 2);
    auto frame = filtertest::makeFrame(4, 2, input);
    ASSERT_TRUE(frame);
    handler.applyFilters(egl(), *frame, 0, 0);
    ASSERT_NE(handler.scratchBuffer(), nullptr);

    // first is the only enabled filter, so disabling it leaves the buffer without a user.
    handler.setFilterEnabled("first", false);
    EXPECT_EQ(handler.scratchBuffer(), nullptr);
    auto fresh = filtertest::makeFrame(4, 2, input);
    handler.applyFilters(egl(), *fresh, 0, 0);
    // The count stays at 1 from the earlier frame, and no buffer is allocated for a chain with
    // nothing enabled.
    EXPECT_EQ(first->filters, 1);
    EXPECT_EQ(handler.scratchBuffer(), nullptr);
    EXPECT_EQ(filtertest::readFrame(*fresh), input);

    // Enabling allocates nothing by itself; the next applyFilters creates the buffer again.
    handler.setFilterEnabled("first", true);
    handler.applyFilters(egl(), *fresh, 0, 0);
    EXPECT_NE(handler.scratchBuffer(), nullptr);
    EXPECT_EQ(filtertest::readFrame(*fresh), greyPixels(8, 100));

    // An unknown name only logs a warning.
    handler.setFilterEnabled("ghost", true);
    EXPECT_EQ(log.matching("filter not found:[ghost], enabled:1").size(), 1u);
}

TEST_F(FilterHandlerTest, RemovingTheLastFilterDestroysItAndTheScratchBuffer) {
    GLFilterHandler handler;
    auto a = std::make_shared<RecordingFilter>("a", 10, true, 50);
    auto b = std::make_shared<RecordingFilter>("b", 11, true, 60);
    handler.addFilter(a);
    handler.addFilter(b);
    auto frame = filtertest::makeFrame(4, 2, filtertest::gradientPixels(4, 2));
    ASSERT_TRUE(frame);
    handler.applyFilters(egl(), *frame, 0, 0);
    handler.removeFilter(nullptr, "missing");
    EXPECT_EQ(handler.filterNames().size(), 2u);
    // With a null context the teardown runs in the context that is already current.
    handler.removeFilter(nullptr, "a");
    EXPECT_EQ(a->destroys, 1);
    // b is still in the chain, so the buffer must survive the removal of a.
    EXPECT_NE(handler.scratchBuffer(), nullptr);
    // With a context it is made current for the teardown.
    handler.removeFilter(egl(), "b");
    // removeFilter ended with cancelCurrent, so the context is made current again before the frame
    // is torn down.
    egl()->makeCurrent();
    EXPECT_EQ(b->destroys, 1);
    EXPECT_FALSE(handler.hasFilters());
    EXPECT_EQ(handler.scratchBuffer(), nullptr);
}

TEST_F(FilterHandlerTest, InvalidatedFiltersInitAgainAtTheNextFrame) {
    GLFilterHandler handler;
    auto filter = std::make_shared<RecordingFilter>("f", 10, true, 10);
    handler.addFilter(filter);
    auto frame = filtertest::makeFrame(2, 2, filtertest::gradientPixels(2, 2));
    ASSERT_TRUE(frame);
    handler.applyFilters(egl(), *frame, 0, 0);
    // Without a context the call returns at once, so the filter is neither destroyed nor marked
    // for a new init.
    handler.invalidateFilters(nullptr);
    EXPECT_EQ(filter->destroys, 0);
    handler.invalidateFilters(egl());
    // Invalidation tears the filter down but keeps it in the chain; the next frame brings the
    // second init.
    EXPECT_EQ(filter->destroys, 1);
    handler.applyFilters(egl(), *frame, 0, 0);
    EXPECT_EQ(filter->inits, 2);

    handler.clearFilters();
    // One destroy came from the invalidation, the second comes from clearing the chain.
    EXPECT_EQ(filter->destroys, 2);
    EXPECT_FALSE(handler.hasFilters());
    // clearFilters leaves the buffer alone, unlike removing the last filter; only the reset below
    // releases it.
    EXPECT_NE(handler.scratchBuffer(), nullptr);
    handler.reset();
    EXPECT_EQ(handler.scratchBuffer(), nullptr);
}

TEST_F(FilterHandlerTest, ParameterUpdatesReachTheProgramAtTheNextFrame) {
    turbo::testkit::LogCapture log;
    GLFilterHandler handler;
    const std::string program = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
uniform float gain;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    FragColor = vec4(c.rgb * gain, c.a);
})";
    // The key f_gain sets the uniform gain. It stands before fshader in the list, so the value is
    // known before the program has been built.
    handler.addFilter(GLFilterHelper::create("g:StaticFilter;f_gain=0.5&fshader=" + formUrlEncode(program)));
    const Pixels input = filtertest::gradientPixels(4, 2);
    auto frame = filtertest::makeFrame(4, 2, input);
    ASSERT_TRUE(frame);
    handler.applyFilters(egl(), *frame, 0, 0);
    EXPECT_TRUE(
        filtertest::pixelsNear(mapChannels(input, [](double v) { return v * 0.5; }), filtertest::readFrame(*frame), 1));

    // Only the gain is sent, with replace false: the earlier fshader must remain for the filter to
    // keep drawing.
    handler.updateFilterParameters("g", {{"f_gain", "0.25"}}, false);
    // A new frame is needed because the first one already holds the halved picture.
    auto next = filtertest::makeFrame(4, 2, input);
    handler.applyFilters(egl(), *next, 0, 0);
    EXPECT_TRUE(
        filtertest::pixelsNear(mapChannels(input, [](double v) { return v * 0.25; }), filtertest::readFrame(*next), 1));

    handler.updateFilterParameters("nobody", {{"f_gain", "1"}}, false);
    EXPECT_EQ(log.matching("filter not found:[nobody]").size(), 1u);
}

TEST_F(FilterHandlerTest, FollowsAFrameDrawnAtItsBackingSize) {
    GLFilterHandler handler;
    handler.addFilter(GLFilterHelper::create(staticFilterText("half", kHalfProgram, 10)));
    auto frame = filtertest::makeFrame(4, 2, filtertest::gradientPixels(4, 2));
    ASSERT_TRUE(frame);
    // The first pass creates the scratch buffer at 4 x 2, so the second pass has to adapt an
    // existing one.
    handler.applyFilters(egl(), *frame, 0, 0);
    // The next picture is smaller: the frame draws it into its backing.
    ASSERT_TRUE(frame->resizeAndBind(2, 2));
    glClearColor(0.8f, 0.4f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    handler.applyFilters(egl(), *frame, 0, 0);
    // After the swap frame is the former scratch buffer, so a size of 2 x 2 proves that it was
    // resized before the draw.
    EXPECT_EQ(frame->getWidth(), 2);
    EXPECT_EQ(frame->getHeight(), 2);
    Pixels expected;
    // Half of 0.8, 0.4 and 1.0 is 0.4, 0.2 and 0.5, in bytes 102, 51 and 127.5; the tolerance of 1
    // accepts either rounding of the last.
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {102, 51, 128, 255});
    EXPECT_TRUE(filtertest::pixelsNear(expected, filtertest::readFrame(*frame), 1));
}

// Uses a fake clock, so the durations are exact. The filter on runs for 2000 + 3000 us, pauses,
// then runs 4000 us more: 9 ms. The filter off stops after 2000 us: 2 ms.
TEST_F(FilterHandlerTest, FeatureTimeIsCollectedPerFilter) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    GLFilterHandler handler(clock);
    handler.addFilter(std::make_shared<RecordingFilter>("on", 10, true, 0));
    handler.addFilter(std::make_shared<RecordingFilter>("off", 10, true, 0));
    clock->advanceUs(2000);
    handler.setFilterEnabled("off", false);
    clock->advanceUs(3000);
    handler.deactivateFilters();
    clock->advanceUs(50000);  // inactive: not counted
    // Restarts only on; off is still disabled, so the next 4000 us must not be added to it.
    handler.activateFilters();
    clock->advanceUs(4000);
    velora::VeloraStat stat(0xFFFF);
    // on is still running here, and its last 4000 us must be part of the reported total.
    handler.collectStat(&stat);
    velora::StatMap values;
    stat.getStat(values);
    EXPECT_EQ(values["an_ft_dur_on"], "9");
    EXPECT_EQ(values["an_ft_dur_off"], "2");
}

}  // namespace
}  // namespace d2
