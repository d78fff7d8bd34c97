// The recorders on the fake clock and hand-built item trees: frame spans,
// the touch latch, the viewport search, runs of frames, the error hooks and
// the contentful check.

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/monitor/recorders.h"

namespace monitortest {
namespace {

using namespace app::high_available;
using Kind = RenderNode::Kind;

// Holds the fake clock, the monitor and the item tree shared by the tests. The clock is declared
// before the monitor because members are built in declaration order and the monitor takes the
// clock. Time moves only when a test advances it, so the expected durations can be exact.
struct Recorders : ::testing::Test {
    std::shared_ptr<FakeMonitorClock> clock = std::make_shared<FakeMonitorClock>();
    Performance monitor{clock};
    std::shared_ptr<FakeNode> root = FakeNode::make(Kind::plain, LogicalSize{1000, 800});

    // Runs one whole frame. The clock moves only between begin and end, so the argument is the
    // exact duration to expect. The end event carries the root, which is what gives a recorder a
    // tree to search for viewports.
    void frameSpan(int64_t us) {
        monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
        clock->advanceUs(us);
        monitor.pushEvent(RenderEvent(RenderEventType::endFrame, root));
    }
    // Sends a down and then an up, leaving the pointer released. Frames after it still count as
    // touched, because the recorders latch the down and don't follow the pointer's current state.
    void press() {
        monitor.pushEvent(UserInputEvent({PointerEvent::Kind::down, 1, 1}));
        monitor.pushEvent(UserInputEvent({PointerEvent::Kind::up, 1, 1}));
    }
};

TEST_F(Recorders, FrameSpansAndTheTouchLatch) {
    FpsRecorder fps(monitor);
    Collector out(monitor, {}, typesOf<FrameData, RawFrameData>());
    root->add(FakeNode::make(Kind::viewport, LogicalSize{500, 500}));
    frameSpan(5000);
    // A move alone must not set the latch, so the frame after it still gives only a raw record.
    monitor.pushEvent(UserInputEvent({PointerEvent::Kind::move, 1, 1}));
    frameSpan(6000);
    EXPECT_EQ(out.of<RawFrameData>().size(), 2u);
    EXPECT_TRUE(out.of<FrameData>().empty());
    // Before the first touch the offsets are absent, not an empty list.
    EXPECT_FALSE(out.of<RawFrameData>()[0]->scrollOffsets);
    press();
    frameSpan(7000);
    ASSERT_EQ(out.of<FrameData>().size(), 1u);
    EXPECT_EQ(out.of<FrameData>()[0]->duration, 7000);
    EXPECT_EQ(out.of<RawFrameData>().back()->duration, 7000);
    // The 500 by 500 viewport covers 250000 of the root's 800000 square pixels, about 31 percent,
    // so it is large enough to be listed.
    EXPECT_EQ(out.of<FrameData>()[0]->scrollOffsets->size(), 1u);
    // An end without a begin records nothing.
    monitor.pushEvent(RenderEvent(RenderEventType::endFrame, root));
    EXPECT_EQ(out.of<RawFrameData>().size(), 3u);
}

TEST_F(Recorders, TheQuarterRule) {
    // At full height, a width of 250 out of 1000 is exactly a quarter of the root and counts; 200
    // is a fifth and is left out. The limit itself is therefore inside the accepted range.
    for (double width : {200.0, 250.0}) {
        auto r = FakeNode::make(Kind::plain, LogicalSize{1000, 800});
        r->add(FakeNode::make(Kind::viewport, LogicalSize{width, 800}));
        EXPECT_EQ(getScrollRenderObject(r).size(), width == 250.0 ? 1u : 0u) << width;
    }
    EXPECT_TRUE(tooSmall({1000, 800}, {0, 800}));
    // With a root of no size there is no share to work out, and the viewport counts as too small.
    EXPECT_TRUE(tooSmall({0, 0}, {10, 10}));
}

TEST_F(Recorders, TenSearchesThenNone) {
    FpsRecorder fps(monitor);
    press();
    // The root holds no viewport, so each search comes back empty and is tried again on the next
    // frame. After kMaxSearchCount tries the tracker gives up, and the last two of the twelve
    // frames don't walk the tree.
    for (int i = 0; i < 12; ++i) frameSpan(1000);
    EXPECT_EQ(fps.tracker().searchCount(), 10);
    EXPECT_EQ(*root->visits, 10);
}

TEST_F(Recorders, OnlyOnStageRoutesAreSearchedAndNestedViewportsCount) {
    auto overlay = root->add(FakeNode::make());
    overlay->routeOverlay = true;
    auto hidden = overlay->add(FakeNode::make());
    hidden->onStage = false;
    // Large enough to pass the size rule, so only the off-stage parent can keep it out of the
    // result.
    hidden->add(FakeNode::make(Kind::viewport, LogicalSize{900, 800}));
    auto shown = overlay->add(FakeNode::make());
    auto outer = shown->add(FakeNode::make(Kind::viewport, LogicalSize{900, 800}));
    // Finding the outer viewport must not end the descent: this one, at 560000 of 800000 square
    // pixels, counts as well. Together they make the expected two.
    outer->add(FakeNode::make(Kind::viewport, LogicalSize{800, 700}));
    outer->add(FakeNode::make(Kind::viewport, std::nullopt));  // not laid out
    EXPECT_EQ(getScrollRenderObject(root).size(), 2u);
}

TEST_F(Recorders, ADetachedViewportStartsANewSearch) {
    FpsRecorder fps(monitor);
    Collector out(monitor, {}, typesOf<FrameData>());
    auto list = root->add(FakeNode::make(Kind::viewport, LogicalSize{500, 500}));
    press();
    frameSpan(1000);
    // The node stays in the tree and only its attached flag drops, so the tracker has to notice
    // this on the viewport it has cached.
    list->isAttached = false;
    frameSpan(1000);
    frameSpan(1000);
    const auto frames = out.of<FrameData>();
    ASSERT_EQ(frames.size(), 3u);
    // Present but empty: the window has been touched, yet no attached viewport was left to read.
    EXPECT_EQ(frames[1]->scrollOffsets->size(), 0u);
    // Two walks for three frames: one frame was served from the cache without a search.
    EXPECT_EQ(*root->visits, 2);
}

TEST_F(Recorders, ARunOfFramesGivesItsRate) {
    FrameFpsNewRecorder runs(monitor);
    Collector out(monitor, {}, typesOf<FrameTimingDataNew>());
    press();
    // Idle before the first end: the first begin only starts the run.
    monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
    monitor.pushEvent(RenderEvent(RenderEventType::endFrame, root));
    // Sixty steps of 16666 microseconds add up to 999.96 ms, just short of a second, so the run
    // must not have been reported yet.
    for (int i = 0; i < 60; ++i) {
        clock->advanceUs(16666);
        monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
        monitor.pushEvent(RenderEvent(RenderEventType::endFrame, root));
    }
    EXPECT_TRUE(out.records.empty());
    // Brings the run to 1010.96 ms, and the next begin closes it. Sixty begins in the loop plus
    // this one make 61 frames; the very first begin is not counted. The rate is then 61 * 1000 /
    // 1010, about 60.4, and the tolerance leaves room for times kept in whole milliseconds.
    clock->advanceMs(11);
    monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
    const auto runsSeen = out.of<FrameTimingDataNew>();
    ASSERT_EQ(runsSeen.size(), 1u);
    EXPECT_NEAR(runsSeen[0]->fps, 61 * 1000.0 / 1010, 0.5);
}

TEST_F(Recorders, TheTimingsGateAndLatch) {
    struct Toolkit final : ToolkitServices {
        void addTimingsCallback(std::function<void(const std::vector<FrameTiming>&)> c) override { callback = c; }
        std::function<void(const std::vector<FrameTiming>&)> callback;
    } toolkit;
    // Must come before the recorder is made, since the recorder hands over its timings callback
    // while it is being constructed. The assertion below checks that it did.
    monitor.setToolkit(&toolkit);
    FrameFpsRecorder timings(monitor);
    Collector out(monitor, {}, typesOf<FrameTimingData>());
    ASSERT_TRUE(toolkit.callback);
    toolkit.callback({{0, 1, 0, 1}});
    press();
    toolkit.callback({});
    toolkit.callback({{0, 1, 0, 1}});
    // Three calls, one record: the first came before any touch and the second brought an empty
    // batch.
    EXPECT_EQ(out.records.size(), 1u);
}

TEST_F(Recorders, AFailingUploaderDoesNotEscapeTheTimingsCallback) {
    struct Toolkit final : ToolkitServices {
        void addTimingsCallback(std::function<void(const std::vector<FrameTiming>&)> c) override { callback = c; }
        std::function<void(const std::vector<FrameTiming>&)> callback;
    } toolkit;
    struct Thrower final : DataObserver {
        void process(const std::shared_ptr<BaseData>&) override { throw std::runtime_error("processor"); }
    } thrower;
    monitor.setToolkit(&toolkit);
    FrameFpsRecorder timings(monitor);
    monitor.dataCenter().registerProcessor(&thrower, typesOf<FrameTimingData>());
    // Needed for the check to mean anything: without a touch no record would be made, and the
    // throwing processor would never run.
    press();
    EXPECT_NO_THROW(toolkit.callback({{0, 1, 0, 1}}));
}

TEST_F(Recorders, ErrorHooksRecordThenPassOn) {
    std::vector<std::string> earlier;
    // This handler and the builder below are installed before the recorder, so that its hooks find
    // them in place and can pass errors on to them.
    setFrameworkErrorHandler([&earlier](const ErrorDetails& d) { earlier.push_back(d.exception); });
    setErrorWidgetBuilder([](const ErrorDetails&) { return std::any(std::string("placeholder")); });
    ExceptionRecorder errors(monitor);
    Collector out(monitor, typesOf<ExceptionUploadData>());
    try {
        throw std::runtime_error("recoverable");
    } catch (...) {
        reportUiError(ErrorDetails::current());
    }
    try {
        // std::out_of_range is a std::logic_error, while the std::runtime_error above is not. The
        // two are recorded under different types, the first as an exception and this one as an
        // error.
        throw std::out_of_range("a bug");
    } catch (...) {
        reportUiError(ErrorDetails::current());
    }
    // The result still comes from the earlier builder; the recorder's hook only adds a record on
    // the way.
    EXPECT_EQ(std::any_cast<std::string>(buildErrorWidget({"no build", std::nullopt, false})), "placeholder");
    reportUncaughtError({"late", "stack"});
    // An uncaught error needs both a message and a stack. With a single entry it gives no record,
    // which is why five are expected and not six.
    reportUncaughtError({"only one"});
    monitor.pushEvent(ExceptionEvent("pushed", "s"));
    const auto records = out.of<ExceptionUploadData>();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]->type, kFrameworkExceptionType);
    EXPECT_EQ(records[1]->type, kFrameworkErrorType);
    EXPECT_EQ(records[2]->type, kErrorWidgetType);
    // A missing stack becomes the text "null", because the record's stack is a plain string that
    // can't be absent.
    EXPECT_EQ(records[2]->stack, "null");
    EXPECT_EQ(records[3]->message, "late");
    EXPECT_EQ(records[3]->type, kFrameworkErrorType);
    // A pushed event carries no type, and the recorder doesn't fill one in.
    EXPECT_FALSE(records[4]->type);
    // Only the two UI errors reach the earlier framework handler; widget build failures and
    // uncaught errors take other paths.
    EXPECT_EQ(earlier, (std::vector<std::string>{"recoverable", "a bug"}));
}

TEST_F(Recorders, AFailingUploaderInAnErrorHookStaysThere) {
    struct Thrower final : BaseUploader {
        void upload(const std::shared_ptr<BaseUploadData>&) override { throw std::runtime_error("uploader"); }
    } thrower;
    int earlier = 0;
    setFrameworkErrorHandler([&earlier](const ErrorDetails&) { ++earlier; });
    ExceptionRecorder errors(monitor);
    monitor.dataCenter().registerUploader(&thrower, typesOf<ExceptionUploadData>());
    // The uploader throws while the error is being recorded. The exception must stop inside the
    // hook, and the earlier handler must still run exactly once.
    reportUiError({"x", std::nullopt, true});
    EXPECT_EQ(earlier, 1);
}

TEST_F(Recorders, CustomEventsBecomeRecords) {
    CustomRecorder custom(monitor);
    Collector out(monitor, typesOf<CustomUploadData>());
    CustomEvent event;
    event.msg = "video_play_error";
    event.category = 100;
    event.c1 = "The video cannot be played";
    monitor.pushEvent(event);
    const auto records = out.of<CustomUploadData>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->msg, "video_play_error");
    EXPECT_EQ(records[0]->category, 100);
    EXPECT_EQ(records[0]->c1, "The video cannot be played");
    // The event never set success, and the record must not turn that into true.
    EXPECT_FALSE(records[0]->success);
}

// A validator keeps its finding in a member, so each row makes a new one and no result can carry
// over to the next.
TEST(ContentfulValidatorTest, Table) {
    auto empty = FakeNode::make();
    // A text node without text is not content, whether directly under the root or one level
    // deeper.
    empty->add(FakeNode::make(Kind::text));
    empty->add(FakeNode::make())->add(FakeNode::make(Kind::text));
    EXPECT_FALSE(ContentfulValidator().isValid(empty));
    auto deep = FakeNode::make();
    auto wrapper = deep->add(FakeNode::make(Kind::excludeSemantics));
    // add returns the child it was given, so the text sits three levels below the root. The search
    // has to go through both the wrapper and the plain node to reach it.
    wrapper->add(FakeNode::make())->add(FakeNode::make(Kind::text))->text = "hello";
    EXPECT_TRUE(ContentfulValidator().isValid(deep));
    auto offStage = FakeNode::make();
    auto hiddenText = offStage->add(FakeNode::make(Kind::text));
    hiddenText->text = "hidden";
    // The text itself is not empty; being off stage is what disqualifies it.
    hiddenText->onStage = false;
    EXPECT_FALSE(ContentfulValidator().isValid(offStage));
    EXPECT_TRUE(ContentfulValidator().isValid(FakeNode::make(Kind::texture)));
}

}  // namespace
}  // namespace monitortest
