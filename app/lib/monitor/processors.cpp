/*
 * Turns frame, timing and page records into derived and upload records. Each processor registers
 * for exact record types, and its results go back into the data centre, which may lead straight
 * into another processor: ScrollProcessor and JankProcessor turn FrameData into ScrollData and
 * JankData, which PageScrollDataProcessor adds up. Frame reports are triggered by arriving
 * records, whereas scroll totals and page time lines wait until the app disappears. Processors
 * that collect over a window clear it before they push the report, so a nested call or an
 * exception finds a fresh window.
 */
#include "app/lib/monitor/processors.h"

#include <typeinfo>

namespace app::high_available {

namespace {

// Whole budgets that fit into an overlong frame: 40000 us at a budget of 16666 gives 2, and a
// frame of exactly 16666 gives 0. The budget test also prevents a division by zero, since a very
// high refresh rate truncates to a budget of 0.
int64_t droppedFrames(int64_t durationUs, int64_t budgetUs) {
    return budgetUs > 0 && durationUs > budgetUs ? durationUs / budgetUs : 0;
}

// Null for a null record and for any other type, derived classes included, so callers can test the
// result and return.
template <class T>
std::shared_ptr<T> exactly(const std::shared_ptr<BaseData>& record) {
    if (!record || typeid(*record) != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(record);
}

}  // namespace

// Scales 60 by the share of frames shown among frames shown plus dropped. At a budget of 16666,
// durations of 10000 and 40000 drop 0 + 2 frames, so the result is 60 * 2 / (2 + 2) = 30. An empty
// list gives none rather than dividing by zero.
std::optional<double> calFps(const std::vector<int64_t>& durationsUs, int64_t budgetUs) {
    const auto n = static_cast<int64_t>(durationsUs.size());
    int64_t sum = 0;
    for (int64_t d : durationsUs) sum += droppedFrames(d, budgetUs);
    if (n + sum == 0) return std::nullopt;
    return static_cast<double>(60 * n) / static_cast<double>(n + sum);
}

// True when a key found on both sides has changed its value. If either side is missing or the
// sizes differ, the answer is false, so a scrollable that appears or goes away does not count as a
// scroll by itself.
bool isScrollByOffset(const MaybeOffsets& a, const MaybeOffsets& b) {
    if (!a || !b || a->size() != b->size()) return false;
    for (const auto& [key, value] : *a) {
        for (const auto& [otherKey, otherValue] : *b) {
            if (otherKey == key && otherValue != value) return true;
        }
    }
    return false;
}

// Matches only the AfterEvent that wraps a disappear status. Observers subscribed to the bare
// AppStatusEvent as well get false for it, so they act once per disappearance, after that event's
// direct observers have finished. The exact type tests must come before the static casts.
bool isBackgroundMoment(const BaseEvent& event) {
    if (typeid(event) != typeid(AfterEvent)) return false;
    const BaseEvent* inner = static_cast<const AfterEvent&>(event).event;
    return typeid(*inner) == typeid(AppStatusEvent) &&
           static_cast<const AppStatusEvent*>(inner)->type == AppStatusEventType::disappear;
}

FpsProcessor::FpsProcessor(Performance& monitor) : BaseProcessor(monitor) { registerFor(typesOf<FrameData>()); }

void FpsProcessor::process(const std::shared_ptr<BaseData>& record) {
    auto frame = exactly<FrameData>(record);
    if (!frame) return;
    _frames.push_back(frame);
    const int64_t now = _monitor.nowMs();
    // The first frame only opens the window; a report needs a later frame more than _interval ms
    // after it.
    if (!_lastSampleTime) {
        _lastSampleTime = now;
        return;
    }
    if (now - *_lastSampleTime > _interval) {
        _lastSampleTime = now;
        _frames.clear();
        _monitor.dataCenter().push(std::make_shared<FpsUploadData>(now));
    }
}

FrameFpsProcessor::FrameFpsProcessor(Performance& monitor) : BaseProcessor(monitor) {
    registerFor(typesOf<FrameTimingData>());
}

void FrameFpsProcessor::process(const std::shared_ptr<BaseData>& record) {
    auto batch = exactly<FrameTimingData>(record);
    if (!batch) return;
    _timingBatches.push_back(batch);
    const int64_t now = _monitor.nowMs();
    // Batches pile up until more than _interval ms have passed; the batch that crosses the limit
    // is part of the report.
    if (now - _lastSampleTime <= _interval) return;
    _lastSampleTime = now;
    bool isScroll = false;
    std::vector<int64_t> costs;
    for (const auto& b : _timingBatches) {
        // One moving batch marks the whole report as a scroll.
        if (isScrollByOffset(b->startOffsets, b->endOffsets)) isScroll = true;
        for (const FrameTiming& t : b->timings) {
            // A frame costs as much as its slower phase: 5000 us of build and 20000 us of raster
            // count as 20000, which is one dropped frame at a budget of 16666.
            costs.push_back(std::max(t.buildFinishUs - t.buildStartUs, t.rasterFinishUs - t.rasterStartUs));
        }
    }
    _timingBatches.clear();
    _monitor.dataCenter().push(
        std::make_shared<FrameFpsUploadData>(now, calFps(costs, _monitor.frameBudget()), isScroll));
}

FrameFpsNewProcessor::FrameFpsNewProcessor(Performance& monitor) : BaseProcessor(monitor) {
    registerFor(typesOf<FrameTimingDataNew>());
}

// Unlike FrameFpsProcessor it keeps no window: each record leads to one upload that carries only
// the time.
void FrameFpsNewProcessor::process(const std::shared_ptr<BaseData>& record) {
    if (!exactly<FrameTimingDataNew>(record)) return;
    _monitor.dataCenter().push(std::make_shared<FrameFpsNewUploadData>(_monitor.nowMs()));
}

JankProcessor::JankProcessor(Performance& monitor) : BaseProcessor(monitor) { registerFor(typesOf<FrameData>()); }

// Gathers a stretch of slow frames and reports it once a fast frame arrives. With a budget of
// 16666, three frames of 40000 us bring _jankDuration to 120000 and drop 2 each; a following frame
// of 10000 closes the stretch with 60 * 3 / (3 + 6) = 20 fps.
void JankProcessor::process(const std::shared_ptr<BaseData>& record) {
    auto frame = exactly<FrameData>(record);
    if (!frame) return;
    const int64_t d = frame->duration;
    // One such frame opens the stretch, and from then on faster frames are counted too, until the
    // stretch closes. The JankData goes out for every frame this long, not just the first.
    if (d > 33333) {
        _inJank = true;
        _monitor.dataCenter().push(std::make_shared<JankData>(_monitor.nowMs(), d));
    }
    // Closing takes all three: more than 100000 us gathered, a current frame strictly under
    // budget, and at least two frames counted. A fast frame that comes too early simply joins the
    // stretch.
    if (_jankDuration > 100000 && d < _monitor.frameBudget() && _frameCount > 1) {
        _jankDuration = 0;
        _inJank = false;
        std::optional<double> fps;
        if (_positiveCount + _droppedSum > 0) {
            fps = static_cast<double>(60 * _positiveCount) / static_cast<double>(_positiveCount + _droppedSum);
        }
        auto report =
            std::make_shared<JankUploadData>(_monitor.nowMs(), fps, std::move(_firstOffsets), std::move(_lastOffsets));
        _frameCount = _positiveCount = _droppedSum = 0;
        // Moving from an optional leaves it engaged with a moved-from value, so both need an
        // explicit reset.
        _firstOffsets.reset();
        _lastOffsets.reset();
        _monitor.dataCenter().push(std::move(report));
    }
    // Runs after the closing check, so the fast frame that ended a stretch belongs to none:
    // _inJank is already false.
    if (_inJank) {
        _jankDuration += d;
        // Taken from the first frame of the stretch only, while _lastOffsets follows every frame;
        // the report carries both ends.
        if (_frameCount == 0) _firstOffsets = frame->scrollOffsets;
        _lastOffsets = frame->scrollOffsets;
        ++_frameCount;
        // Frames without a positive duration count in _frameCount but stay out of the fps figure.
        if (d > 0) {
            ++_positiveCount;
            _droppedSum += droppedFrames(d, _monitor.frameBudget());
        }
    }
}

FrameDataProcessor::FrameDataProcessor(Performance& monitor) : BaseProcessor(monitor) {
    registerFor(typesOf<RawFrameData>());
}

void FrameDataProcessor::process(const std::shared_ptr<BaseData>& record) {
    if (!exactly<RawFrameData>(record)) return;
    // Frames are counted per page; no page is ever recorded here.
    if (!_monitor.pageInfoCenter().getCurPageInfo()) return;
}

ScrollProcessor::ScrollProcessor(Performance& monitor) : BaseProcessor(monitor) { registerFor(typesOf<FrameData>()); }

// Compares each frame with the one before it and passes on the frame's duration when a shared key
// has moved. The first frame has nothing to compare with and gives no ScrollData.
void ScrollProcessor::process(const std::shared_ptr<BaseData>& record) {
    auto frame = exactly<FrameData>(record);
    if (!frame) return;
    const MaybeOffsets& now = frame->scrollOffsets;
    if (_lastOffsets && now && _lastOffsets->size() == now->size()) {
        bool scrolled = false;
        for (const auto& [key, position] : *now) {
            for (const auto& [lastKey, lastPosition] : *_lastOffsets) {
                if (lastKey == key && lastPosition - position != 0) scrolled = true;
            }
        }
        // Pushed once per frame, after the loops, so two lists moving together do not add the
        // duration twice.
        if (scrolled) _monitor.dataCenter().push(std::make_shared<ScrollData>(_monitor.nowMs(), frame->duration));
    }
    // Updated even when the offsets are missing or the sizes differ, so the next frame is compared
    // with its direct predecessor.
    _lastOffsets = now;
}

PageScrollDataProcessor::PageScrollDataProcessor(Performance& monitor) : BaseProcessor(monitor) {
    registerFor(typesOf<ScrollData, JankData>());
    monitor.eventCenter().subscribe(this, typesOf<AfterEvent, AppStatusEvent>());
}

// Sums microseconds until the next report. A slow frame that also scrolls arrives as both record
// types and adds to both totals.
void PageScrollDataProcessor::process(const std::shared_ptr<BaseData>& record) {
    if (auto scroll = exactly<ScrollData>(record)) _scrollDuration += scroll->duration;
    if (auto jank = exactly<JankData>(record)) _jankDuration += jank->duration;
}

void PageScrollDataProcessor::onReceivedEvent(const BaseEvent& event) {
    if (!isBackgroundMoment(event)) return;
    reportScrollInfo(_monitor.pageInfoCenter().getCurPageInfo());
}

void PageScrollDataProcessor::reportScrollInfo(std::shared_ptr<PageInfoData> page) {
    if (_scrollDuration < 0) _scrollDuration = 0;
    if (_jankDuration < 0) _jankDuration = 0;
    // With nothing gathered since the last report, going to the background uploads nothing.
    if (_scrollDuration == 0 && _jankDuration == 0) return;
    // The totals are kept in microseconds and divided only here, so rounding happens once per
    // report: 2500 us becomes 2 ms.
    auto report = std::make_shared<ScrollUploadData>(_monitor.nowMs(), _scrollDuration / 1000, _jankDuration / 1000,
                                                     std::move(page));
    _scrollDuration = 0;
    _jankDuration = 0;
    _monitor.dataCenter().push(std::move(report));
}

// Type acts must name a class derived from PageTimeData, because process casts to it after
// comparing only the type index. StartTimeData is registered too, but process passes over it
// unless it is acts itself.
PageTimeStampProcessor::PageTimeStampProcessor(Performance& monitor, std::type_index acts, bool needsStamp)
    : BaseProcessor(monitor), _acts(acts), _needsStamp(needsStamp) {
    registerFor({std::type_index(typeid(StartTimeData)), acts});
}

void PageTimeStampProcessor::process(const std::shared_ptr<BaseData>& record) {
    if (!record || std::type_index(typeid(*record)) != _acts) return;
    const auto& measured = static_cast<const PageTimeData&>(*record);
    // A record without a stamp is skipped when _needsStamp is set; otherwise it is reported as
    // point 0.
    if (!measured.timeStampUs) {
        if (_needsStamp) return;
    }
    // Microseconds to whole milliseconds: 2500000 becomes 2500.
    const int64_t point = measured.timeStampUs.value_or(0) / 1000;
    _monitor.dataCenter().push(std::make_shared<PageTimeStampPointUploadData>(_monitor.nowMs(), point));
}

FirstContentfulPaintTimeProcessor::FirstContentfulPaintTimeProcessor(Performance& monitor)
    : PageTimeStampProcessor(monitor, typeid(FirstContentfulPaintData), false) {}
FirstPaintTimeProcessor::FirstPaintTimeProcessor(Performance& monitor)
    : PageTimeStampProcessor(monitor, typeid(FirstPaintTimeData), false) {}
InteractionTimeProcessor::InteractionTimeProcessor(Performance& monitor)
    : PageTimeStampProcessor(monitor, typeid(InteractionTimeData), true) {}
CustomEndTimeProcessor::CustomEndTimeProcessor(Performance& monitor) : BaseProcessor(monitor) {
    registerFor(typesOf<StartTimeData, CustomEndTimeData>());
}

PageTimeUploader::PageTimeUploader(Performance& monitor) : _monitor(monitor) {
    monitor.dataCenter().registerUploader(this, typesOf<PageTimePointUploadData>());
    monitor.eventCenter().subscribe(this, typesOf<AfterEvent, AppStatusEvent>());
}

void PageTimeUploader::onReceivedEvent(const BaseEvent& event) {
    if (isBackgroundMoment(event)) uploadTimeData();
}

// Does nothing without a current page key or without a time line stored under it.
void PageTimeUploader::uploadTimeData() {
    if (!_currentPageKey) return;
    auto it = _timeLines.find(*_currentPageKey);
    if (it == _timeLines.end()) return;
    auto line = std::move(it->second);
    // Taken out of the map before the push, so a time line is uploaded at most once, even if the
    // app disappears again.
    _timeLines.erase(it);
    // Without page information every time line is valid.
    _monitor.dataCenter().push(std::make_shared<PageTimeLineUploadData>(_monitor.nowMs(), std::move(line), _isFirst));
    // Cleared after the record is built, so only the first uploaded line carries true.
    _isFirst = false;
}

// The observer tables hold raw pointers, so keep must own each processor for as long as the
// monitor delivers. The order here is also the call order for a shared type: a FrameData record
// reaches FpsProcessor, then JankProcessor, then ScrollProcessor.
void createProcessors(Performance& monitor) {
    monitor.keep(std::make_shared<FpsProcessor>(monitor));
    monitor.keep(std::make_shared<FirstContentfulPaintTimeProcessor>(monitor));
    monitor.keep(std::make_shared<FirstPaintTimeProcessor>(monitor));
    monitor.keep(std::make_shared<InteractionTimeProcessor>(monitor));
    monitor.keep(std::make_shared<CustomEndTimeProcessor>(monitor));
    monitor.keep(std::make_shared<FrameFpsProcessor>(monitor));
    monitor.keep(std::make_shared<FrameFpsNewProcessor>(monitor));
    monitor.keep(std::make_shared<JankProcessor>(monitor));
    monitor.keep(std::make_shared<ScrollProcessor>(monitor));
    monitor.keep(std::make_shared<FrameDataProcessor>(monitor));
    monitor.keep(std::make_shared<PageScrollDataProcessor>(monitor));
}

}  // namespace app::high_available
