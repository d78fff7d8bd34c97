/*
 * Turns monitor events into records for the data centre: frame durations, timing batches, frame
 * rates, exceptions and custom fields. A recorder subscribes in its constructor and sorts the
 * events by exact type in onReceivedEvent. The three frame recorders wait for the first pointer
 * down before they read scroll offsets; from then on a ViewportTracker finds the scrolling items
 * under the frame's root and reads their positions at each frame end. Errors also come in through
 * the UI error hooks, outside the event path. Some recorders only subscribe or keep state and push
 * nothing. initRecorders makes the set, and the monitor keeps it alive.
 */
#include "app/lib/monitor/recorders.h"

#include <typeinfo>

#include "app/lib/monitor/request_recorder.h"

namespace app::high_available {

namespace {

// Matches the exact type only: an event of a class derived from T gives null, as typeid does not
// look at base classes.
template <class T>
const T* as(const BaseEvent& event) {
    return typeid(event) == typeid(T) ? static_cast<const T*>(&event) : nullptr;
}

bool isDimensionZero(LogicalSize s) { return s.width == 0 || s.height == 0; }

}  // namespace

RenderNodePtr ListStack::pop() {
    RenderNodePtr node = std::move(_items.back());
    _items.pop_back();
    return node;
}

bool tooSmall(LogicalSize root, LogicalSize viewport) {
    if (isDimensionZero(root) || isDimensionZero(viewport)) return true;
    // With a root of 400 by 800 a viewport of 100 by 200 still counts, since 100 * 4 is not below
    // 400; one of 99 by 800 is too small.
    return viewport.width * 4.0 < root.width || viewport.height * 4.0 < root.height;
}

std::vector<RenderNodePtr> getScrollRenderObject(const RenderNodePtr& root) {
    std::vector<RenderNodePtr> found;
    if (!root) return found;
    const LogicalSize rootSize = root->size().value_or(LogicalSize{});
    ListStack stack;
    stack.push(root);
    while (!stack.isEmpty()) {
        RenderNodePtr node = stack.pop();
        // A viewport's own children are searched too, so a list inside a list is found.
        if (node->kind() == RenderNode::Kind::viewport) {
            if (auto size = node->size(); size && !tooSmall(rootSize, *size)) found.push_back(node);
        }
        // Under a route overlay only the children on stage are followed, which leaves out hidden
        // pages; elsewhere hidden items are searched as well.
        node->visitChildren(node->isRouteOverlay(), [&stack](RenderNodePtr child) {
            if (child) stack.push(std::move(child));
        });
    }
    return found;
}

MaybeOffsets ViewportTracker::getScrollOffset(const RenderNodePtr& root) {
    // Walking the whole tree at each frame would be costly, so it is done only until viewports are
    // found, and at most kMaxSearchCount times. Only the loss of a viewport, below, sets the count
    // back to zero.
    if (_needSearch && _searchCount < kMaxSearchCount) {
        _viewports = getScrollRenderObject(root);
        ++_searchCount;
    }
    if (_viewports.empty()) return std::nullopt;
    // Cleared before the loop, which sets it again on meeting a detached viewport. That one is
    // left out of this answer and the next call searches anew; if all are detached, the answer is
    // an empty list, not none.
    _needSearch = false;
    ScrollOffsets offsets;
    offsets.reserve(_viewports.size());
    for (const RenderNodePtr& viewport : _viewports) {
        if (!viewport->attached()) {
            _needSearch = true;
            _searchCount = 0;
            continue;
        }
        offsets.emplace_back(std::to_string(viewport->identity()), viewport->scrollPosition());
    }
    return offsets;
}

namespace {

// The first offsets that are not none stay first; later ones replace the
// last.
void keepOffsets(MaybeOffsets& first, MaybeOffsets& last, MaybeOffsets offsets) {
    // Frame ends at offsets 0, 5 and 9 leave 0 and 9. A single one fills only the first slot, so
    // no movement can be told from it.
    if (!first) {
        first = std::move(offsets);
    } else {
        last = std::move(offsets);
    }
}

}  // namespace

bool isPointerDown(const BaseEvent& event) {
    const auto* input = as<UserInputEvent>(event);
    return input != nullptr && input->event.kind == PointerEvent::Kind::down;
}

FpsRecorder::FpsRecorder(Performance& monitor) : BaseRecorder(monitor), _stopwatch(monitor.clock()) {
    subscribeTo(typesOf<RenderEvent, RouterEvent, UserInputEvent>());
}

void FpsRecorder::onReceivedEvent(const BaseEvent& event) {
    if (const auto* render = as<RenderEvent>(event)) {
        if (render->type == RenderEventType::beginFrame) {
            // Reset first, so a begin whose end never came adds nothing to this frame.
            _stopwatch.reset();
            _stopwatch.start();
            return;
        }
        MaybeOffsets offsets;
        if (render->root && _hasTouched) offsets = _tracker.getScrollOffset(render->root);
        handleEndFrame(std::move(offsets));
        return;
    }
    if (isPointerDown(event)) _hasTouched = true;
}

void FpsRecorder::handleEndFrame(MaybeOffsets offsets) {
    // An end without a begin has nothing to measure; a second end in a row is dropped here too.
    if (!_stopwatch.isRunning()) return;
    _stopwatch.stop();
    const int64_t now = _monitor.nowMs();
    const int64_t duration = _stopwatch.elapsedUs();
    if (_hasTouched) {
        // Raw frames are pushed from the start, FrameData only after the first touch, so the
        // processors fed by FrameData see nothing before it. The first push copies the offsets and
        // the second moves them, so the two cannot simply change places.
        _monitor.dataCenter().push(std::make_shared<RawFrameData>(now, duration, offsets));
        _monitor.dataCenter().push(std::make_shared<FrameData>(_monitor.nowMs(), duration, std::move(offsets)));
    } else {
        _monitor.dataCenter().push(std::make_shared<RawFrameData>(now, duration, std::move(offsets)));
    }
}

FrameFpsRecorder::FrameFpsRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RenderEvent, RouterEvent, UserInputEvent>());
    // Looked up only once: without a toolkit at this point, the recorder never gets a timing
    // batch.
    if (ToolkitServices* toolkit = monitor.toolkit()) {
        toolkit->addTimingsCallback([this](const std::vector<FrameTiming>& batch) {
            // Called from the toolkit, outside any observer.
            _monitor.guarded("frame timings", [&] { timingsCallback(batch); });
        });
    }
}

void FrameFpsRecorder::onReceivedEvent(const BaseEvent& event) {
    if (const auto* render = as<RenderEvent>(event)) {
        if (render->type != RenderEventType::endFrame || !render->root || !_hasTouched) return;
        keepOffsets(_firstScrollOffsets, _lastScrollOffsets, _tracker.getScrollOffset(render->root));
        return;
    }
    if (isPointerDown(event)) _hasTouched = true;
}

void FrameFpsRecorder::timingsCallback(const std::vector<FrameTiming>& batch) {
    // The once-a-second gate is left open: every batch after the first
    // touch passes, as the frame-rate processor samples once a second.
    if (!_hasTouched || batch.empty() || _monitor.nowMs() - _lastReportMs < 1000) return;
    _monitor.dataCenter().push(std::make_shared<FrameTimingData>(
        _monitor.nowMs(), batch, std::move(_firstScrollOffsets), std::move(_lastScrollOffsets)));
    // A moved-from optional still holds a value. Without the reset keepOffsets would take the
    // first slot as filled and put the next batch's first offsets into the last.
    _firstScrollOffsets.reset();
    _lastScrollOffsets.reset();
}

FrameFpsNewRecorder::FrameFpsNewRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RenderEvent, RouterEvent, UserInputEvent>());
}

void FrameFpsNewRecorder::onReceivedEvent(const BaseEvent& event) {
    if (const auto* render = as<RenderEvent>(event)) {
        if (render->type == RenderEventType::beginFrame) {
            handleBeginFrame();
            return;
        }
        if (!render->root || !_hasTouched) return;
        _lastEndFrameMs = _monitor.nowMs();
        keepOffsets(_firstScrollOffsets, _lastScrollOffsets, _tracker.getScrollOffset(render->root));
        return;
    }
    if (isPointerDown(event)) _hasTouched = true;
}

void FrameFpsNewRecorder::handleBeginFrame() {
    if (!_hasTouched) return;
    if (_lastBeginFrameMs <= 0) _lastBeginFrameMs = _monitor.nowMs();
    const int64_t now = _monitor.nowMs();
    int64_t run = 0;
    // A pause of 500 ms or more since the last frame end starts the count again, so idle time does
    // not pull the rate down.
    if (now - _lastEndFrameMs >= 500) {
        _accumulatedMs = 0;
        _frameCount = 0;
    } else {
        _accumulatedMs += now - _lastBeginFrameMs;
        ++_frameCount;
        run = _accumulatedMs;
    }
    _lastBeginFrameMs = now;
    if (run <= 1000) return;
    // With begins 16 ms apart, counted from zero, 62 gaps make 992 and wait; the 63rd makes 1008,
    // and the rate is 63 * 1000 / 1008 = 62.5.
    const double fps = static_cast<double>(_frameCount) * 1000.0 / static_cast<double>(_accumulatedMs);
    auto record =
        std::make_shared<FrameTimingDataNew>(now, std::move(_firstScrollOffsets), std::move(_lastScrollOffsets), fps);
    _firstScrollOffsets.reset();
    _lastScrollOffsets.reset();
    // Cleared before the push, so the next stretch starts from zero even if a processor throws.
    _accumulatedMs = 0;
    _frameCount = 0;
    _monitor.dataCenter().push(std::move(record));
}

ExceptionRecorder::ExceptionRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<ExceptionEvent, RouterEvent>());
    // The hooks outlive a recorder in tests: once it is gone they only pass
    // on to the hooks they replaced.
    std::weak_ptr<bool> alive = _alive;
    // previous is read before the new builder is set, so the chain leads to the older one and not
    // back into itself. The captured this is used only while alive has not expired.
    setErrorWidgetBuilder([this, alive, previous = errorWidgetBuilder()](const ErrorDetails& details) {
        if (!alive.expired()) record(details.exception, details.stack.value_or("null"), kErrorWidgetType);
        return previous ? previous(details) : std::any();
    });
    addUncaughtErrorListener([this, alive](const std::vector<std::string>& message) {
        if (alive.expired() || message.size() != 2) return;
        record(message.front(), message.back(), kFrameworkErrorType);
    });
    setFrameworkErrorHandler([this, alive, previous = frameworkErrorHandler()](const ErrorDetails& details) {
        if (!alive.expired()) {
            record(details.exception, details.stack.value_or("null"),
                   details.recoverable ? kFrameworkExceptionType : kFrameworkErrorType);
        }
        if (previous) previous(details);
    });
}

void ExceptionRecorder::record(std::string message, std::string stack, std::optional<std::string> type) {
    // A hook is a toolkit entry point: what the uploaders throw stays here,
    // and the previous hook still runs.
    _monitor.guarded("error hook", [&] {
        _monitor.dataCenter().push(std::make_shared<ExceptionUploadData>(_monitor.nowMs(), std::move(message),
                                                                         std::move(stack), std::move(type)));
    });
}

void ExceptionRecorder::onReceivedEvent(const BaseEvent& event) {
    const auto* error = as<ExceptionEvent>(event);
    if (error == nullptr) return;
    _monitor.dataCenter().push(
        std::make_shared<ExceptionUploadData>(_monitor.nowMs(), error->error, error->stack, error->type));
}

CustomRecorder::CustomRecorder(Performance& monitor) : BaseRecorder(monitor) { subscribeTo(typesOf<CustomEvent>()); }

void CustomRecorder::onReceivedEvent(const BaseEvent& event) {
    const auto* custom = as<CustomEvent>(event);
    if (custom == nullptr) return;
    auto record = std::make_shared<CustomUploadData>(_monitor.nowMs());
    // Assigns only the CustomFields part, so the record keeps the time it was made with.
    static_cast<CustomFields&>(*record) = *custom;
    _monitor.dataCenter().push(std::move(record));
}

// A depth-first walk that is decided by the first image, texture or non-empty text. The result
// stays in _hasContent, so a validator answers for one tree and a new check needs a new validator.
bool ContentfulValidator::isValid(const RenderNodePtr& start) {
    RenderNodePtr node = start;
    if (_hasContent || !node) return _hasContent;
    switch (node->kind()) {
        case RenderNode::Kind::image:
        case RenderNode::Kind::texture:
            _hasContent = true;
            break;
        case RenderNode::Kind::text:
            if (!node->plainText().empty()) _hasContent = true;
            break;
        default:
            break;
    }
    if (_hasContent) return true;
    // Here only the first child on stage counts; if there is none the answer is false.
    if (node->kind() == RenderNode::Kind::excludeSemantics) {
        RenderNodePtr child;
        node->visitChildren(true, [&child](RenderNodePtr c) {
            if (!child) child = std::move(c);
        });
        if (!child) return false;
        node = child;
        if (isValid(node)) return true;
    }
    node->visitChildren(true, [this](RenderNodePtr child) {
        if (!_hasContent) isValid(child);
    });
    return _hasContent;
}

PageRecorder::PageRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RouterEvent, ContainerEvent, ContainerLifeCycleEvent>());
}

BlankRecorder::BlankRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RenderEvent, RouterEvent, AppStatusEvent>());
}

void BlankRecorder::onReceivedEvent(const BaseEvent& event) {
    if (const auto* status = as<AppStatusEvent>(event); status && status->type == AppStatusEventType::disappear) {
        if (_pendingBlankCheck) _pendingBlankCheck->cancel();
        return;
    }
    if (const auto* render = as<RenderEvent>(event); render && render->type == RenderEventType::endFrame) {
        if (render->root) _lastRoot = render->root;
    }
}

FirstContentfulPaintTimeRecorder::FirstContentfulPaintTimeRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RenderEvent, RouterEvent>());
}

void FirstContentfulPaintTimeRecorder::onReceivedEvent(const BaseEvent& event) {
    const auto* render = as<RenderEvent>(event);
    if (render == nullptr || render->type != RenderEventType::endFrame) return;
    // The flag is tested before the walk, so the tree is no longer searched at each frame end once
    // content has been seen.
    if (render->root && _isRecording && ContentfulValidator().isValid(render->root)) _isRecording = false;
}

FirstPaintTimeRecorder::FirstPaintTimeRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RenderEvent, RouterEvent, AppStatusEvent, UserInputEvent, PageEvent>());
}

void FirstPaintTimeRecorder::onReceivedEvent(const BaseEvent& event) {
    const auto* render = as<RenderEvent>(event);
    if (render == nullptr) return;
    if (render->type == RenderEventType::beginFrame) {
        // The flag is set before the call, so the page is asked for only once, at the first begin;
        // the first end closes the recording.
        if (_isRecording && !_startEventSent) {
            _startEventSent = true;
            (void)_monitor.pageInfoCenter().getCurPageInfo();
        }
    } else if (_isRecording) {
        _isRecording = false;
    }
}

InteractionTimeRecorder::InteractionTimeRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RenderEvent, RouterEvent, AppStatusEvent, UserInputEvent, PageEvent>());
}

void InteractionTimeRecorder::onReceivedEvent(const BaseEvent& event) {
    if (const auto* render = as<RenderEvent>(event)) {
        if (render->type == RenderEventType::endFrame && render->root) _lastRoot = render->root;
        return;
    }
    if (const auto* status = as<AppStatusEvent>(event); status && status->type == AppStatusEventType::disappear) {
        _isRecording = false;
        // Stops the pending timer and then lets go of the root too, so the tree is not held while
        // the app is in the background.
        if (_timer) _timer->cancel();
        _timer.reset();
        _lastRoot.reset();
    }
}

UiStartTimeRecorder::UiStartTimeRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RouterEvent>());
}
NativeStartTimeRecorder::NativeStartTimeRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RouterEvent>());
}
CustomEndTimeRecorder::CustomEndTimeRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo(typesOf<RouterEvent, CustomEndTimeEvent>());
}
DataController::DataController(Performance& monitor) : BaseRecorder(monitor) { subscribeTo(typesOf<RouterEvent>()); }

// Call it once, with the toolkit already set: a second run would subscribe a second set and chain
// its error hooks onto the first, so a single error would be recorded twice.
void initRecorders(Performance& monitor) {
    monitor.keep(std::make_shared<FpsRecorder>(monitor));
    monitor.keep(std::make_shared<FrameFpsRecorder>(monitor));
    monitor.keep(std::make_shared<FrameFpsNewRecorder>(monitor));
    monitor.keep(std::make_shared<ExceptionRecorder>(monitor));
    monitor.keep(std::make_shared<PageRecorder>(monitor));
    monitor.keep(std::make_shared<RequestRecorder>(monitor));
    monitor.keep(std::make_shared<FirstContentfulPaintTimeRecorder>(monitor));
    monitor.keep(std::make_shared<FirstPaintTimeRecorder>(monitor));
    monitor.keep(std::make_shared<UiStartTimeRecorder>(monitor));
    monitor.keep(std::make_shared<InteractionTimeRecorder>(monitor));
    monitor.keep(std::make_shared<NativeStartTimeRecorder>(monitor));
    monitor.keep(std::make_shared<CustomEndTimeRecorder>(monitor));
    monitor.keep(std::make_shared<BlankRecorder>(monitor));
    monitor.keep(std::make_shared<CustomRecorder>(monitor));
}

}  // namespace app::high_available
