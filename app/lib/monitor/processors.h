#pragma once

// The processors: frame rates and jank episodes from frame records, scroll
// frames, the scroll and jank totals reported when the app goes to the
// background, and the dormant page-time group with its uploader. Each
// registers with the data centre (and, where it observes events, the event
// centre) when made. UI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/monitor/performance.h"

namespace app::high_available {

// 60 * n / (n + dropped frames) at `budgetUs`; none for an empty list.
std::optional<double> calFps(const std::vector<int64_t>& durationsUs, int64_t budgetUs);
bool isScrollByOffset(const MaybeOffsets& a, const MaybeOffsets& b);

class BaseProcessor : public DataObserver {
public:
    explicit BaseProcessor(Performance& monitor) : _monitor(monitor) {}

protected:
    void registerFor(const TypeList& types) { _monitor.dataCenter().registerProcessor(this, types); }
    Performance& _monitor;
};

class FpsProcessor final : public BaseProcessor {
public:
    explicit FpsProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;

private:
    std::optional<int64_t> _lastSampleTime;
    int64_t _interval = 1000;
    std::vector<std::shared_ptr<FrameData>> _frames;
};

class FrameFpsProcessor final : public BaseProcessor {
public:
    explicit FrameFpsProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;

private:
    int64_t _lastSampleTime = 0;
    int64_t _interval = 1000;
    std::vector<std::shared_ptr<FrameTimingData>> _timingBatches;
};

class FrameFpsNewProcessor final : public BaseProcessor {
public:
    explicit FrameFpsNewProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;
};

// A running episode keeps only what its report needs: the first and last
// offsets, the frame count and the dropped-frame sum, so an episode that
// never ends holds constant memory.
class JankProcessor final : public BaseProcessor {
public:
    explicit JankProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;

private:
    bool _inJank = false;
    int64_t _jankDuration = 0;
    int64_t _frameCount = 0;
    int64_t _positiveCount = 0;
    int64_t _droppedSum = 0;
    MaybeOffsets _firstOffsets;
    MaybeOffsets _lastOffsets;
};

class FrameDataProcessor final : public BaseProcessor {
public:
    explicit FrameDataProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;
    const FrameBucket& bucket(int index) const { return _buckets[index]; }

private:
    FrameBucket _buckets[2];
};

class ScrollProcessor final : public BaseProcessor {
public:
    explicit ScrollProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;

private:
    MaybeOffsets _lastOffsets;
};

class PageScrollDataProcessor final : public BaseProcessor, public TimingObserver {
public:
    explicit PageScrollDataProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>& record) override;
    void onReceivedEvent(const BaseEvent& event) override;
    void reportScrollInfo(std::shared_ptr<PageInfoData> page);

private:
    int64_t _scrollDuration = 0;
    int64_t _jankDuration = 0;
};

// The page-time group: registered, never fed.
class PageTimeStampProcessor : public BaseProcessor {
public:
    PageTimeStampProcessor(Performance& monitor, std::type_index acts, bool needsStamp);
    void process(const std::shared_ptr<BaseData>& record) override;

private:
    std::type_index _acts;
    bool _needsStamp;
};
class FirstContentfulPaintTimeProcessor final : public PageTimeStampProcessor {
public:
    explicit FirstContentfulPaintTimeProcessor(Performance& monitor);
};
class FirstPaintTimeProcessor final : public PageTimeStampProcessor {
public:
    explicit FirstPaintTimeProcessor(Performance& monitor);
};
class InteractionTimeProcessor final : public PageTimeStampProcessor {
public:
    explicit InteractionTimeProcessor(Performance& monitor);
};
class CustomEndTimeProcessor final : public BaseProcessor {
public:
    explicit CustomEndTimeProcessor(Performance& monitor);
    void process(const std::shared_ptr<BaseData>&) override {}
};

class PageTimeUploader final : public BaseUploader, public TimingObserver {
public:
    explicit PageTimeUploader(Performance& monitor);
    void upload(const std::shared_ptr<BaseUploadData>&) override {}
    void onReceivedEvent(const BaseEvent& event) override;

private:
    void uploadTimeData();
    Performance& _monitor;
    std::map<std::string, PageTimeLineUploadData::TimeLine> _timeLines;
    bool _isFirst = true;
    std::optional<std::string> _currentPageKey;
};

// Makes every processor in its fixed order; the monitor keeps them.
void createProcessors(Performance& monitor);

// True for the AfterEvent of a disappear.
bool isBackgroundMoment(const BaseEvent& event);

}  // namespace app::high_available
