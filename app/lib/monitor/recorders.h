#pragma once

// The recorders: turn events into records. The frame recorders time the UI
// work of each frame, pass the toolkit's timing batches on and count runs of
// frames, each with the scroll offsets of the window's large viewports; the
// exception recorder installs the error hooks; the custom recorder copies
// the app's custom events; the page recorders keep their small dormant
// state. Each subscribes when made. UI thread only.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "app/lib/core/clock.h"
#include "app/lib/monitor/error_hooks.h"
#include "app/lib/monitor/performance.h"

namespace app::high_available {

class BaseRecorder : public TimingObserver {
public:
    explicit BaseRecorder(Performance& monitor) : _monitor(monitor) {}
    void onReceivedEvent(const BaseEvent&) override {}

protected:
    void subscribeTo(const TypeList& types) { _monitor.eventCenter().subscribe(this, types); }
    Performance& _monitor;
};

// A last-in-first-out stack over a double-ended queue.
class ListStack {
public:
    void push(RenderNodePtr node) { _items.push_back(std::move(node)); }
    RenderNodePtr pop();
    bool isEmpty() const { return _items.empty(); }

private:
    std::deque<RenderNodePtr> _items;
};

bool tooSmall(LogicalSize root, LogicalSize viewport);
// The large viewports under `root`, depth first, last-visited child first.
std::vector<RenderNodePtr> getScrollRenderObject(const RenderNodePtr& root);

// The viewport cache and search shared by the three frame recorders.
class ViewportTracker {
public:
    static constexpr int64_t kMaxSearchCount = 10;
    MaybeOffsets getScrollOffset(const RenderNodePtr& root);
    int64_t searchCount() const { return _searchCount; }

private:
    bool _needSearch = true;
    int64_t _searchCount = 0;
    std::vector<RenderNodePtr> _viewports;
};

bool isPointerDown(const BaseEvent& event);

class FpsRecorder final : public BaseRecorder {
public:
    explicit FpsRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;
    const ViewportTracker& tracker() const { return _tracker; }

private:
    void handleEndFrame(MaybeOffsets offsets);
    Stopwatch _stopwatch;
    bool _hasTouched = false;
    ViewportTracker _tracker;
};

class FrameFpsRecorder final : public BaseRecorder {
public:
    explicit FrameFpsRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;
    void timingsCallback(const std::vector<FrameTiming>& batch);

private:
    bool _hasTouched = false;
    MaybeOffsets _firstScrollOffsets;
    MaybeOffsets _lastScrollOffsets;
    ViewportTracker _tracker;
    int64_t _lastReportMs = 0;
};

class FrameFpsNewRecorder final : public BaseRecorder {
public:
    explicit FrameFpsNewRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;

private:
    void handleBeginFrame();
    bool _hasTouched = false;
    MaybeOffsets _firstScrollOffsets;
    MaybeOffsets _lastScrollOffsets;
    ViewportTracker _tracker;
    int64_t _lastBeginFrameMs = 0;
    int64_t _accumulatedMs = 0;
    int64_t _frameCount = 0;
    int64_t _lastEndFrameMs = 0;
};

class ExceptionRecorder final : public BaseRecorder {
public:
    explicit ExceptionRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;

private:
    void record(std::string message, std::string stack, std::optional<std::string> type);
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

class CustomRecorder final : public BaseRecorder {
public:
    explicit CustomRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;
};

// Whether a tree shows content: a non-empty text, an image or a texture.
class ContentfulValidator {
public:
    bool isValid(const RenderNodePtr& node);

private:
    bool _hasContent = false;
};

// The page recorders: subscribed, dormant (nothing makes route or page
// events), keeping only their small state.
class PageRecorder final : public BaseRecorder {
public:
    explicit PageRecorder(Performance& monitor);
};
class BlankRecorder final : public BaseRecorder {
public:
    explicit BlankRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;

private:
    std::shared_ptr<Timer> _pendingBlankCheck;
    RenderNodePtr _lastRoot;
};
class FirstContentfulPaintTimeRecorder final : public BaseRecorder {
public:
    explicit FirstContentfulPaintTimeRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;

private:
    bool _isRecording = false;
};
class FirstPaintTimeRecorder final : public BaseRecorder {
public:
    explicit FirstPaintTimeRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;

private:
    bool _isRecording = false;
    bool _startEventSent = false;
};
class InteractionTimeRecorder final : public BaseRecorder {
public:
    explicit InteractionTimeRecorder(Performance& monitor);
    void onReceivedEvent(const BaseEvent& event) override;

private:
    bool _isRecording = false;
    std::shared_ptr<Timer> _timer;
    RenderNodePtr _lastRoot;
};
class UiStartTimeRecorder final : public BaseRecorder {
public:
    explicit UiStartTimeRecorder(Performance& monitor);
};
class NativeStartTimeRecorder final : public BaseRecorder {
public:
    explicit NativeStartTimeRecorder(Performance& monitor);
};
class CustomEndTimeRecorder final : public BaseRecorder {
public:
    explicit CustomEndTimeRecorder(Performance& monitor);
};
class DataController final : public BaseRecorder {
public:
    explicit DataController(Performance& monitor);
};

// The recorder set: makes every recorder in the fixed order (the request
// recorder included); the monitor keeps them.
void initRecorders(Performance& monitor);

}  // namespace app::high_available
