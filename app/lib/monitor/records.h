/*
 * Defines plain value types that take their contents through the constructor and expose them as
 * public fields. BaseData stamps a record with a time in milliseconds, and BaseUploadData adds the
 * page to it. Units are mixed: frame, jank and scroll durations on the data side are microseconds,
 * while the times in upload records are milliseconds, so code that turns one into the other has to
 * convert. Several classes have identical fields and differ only in type, which is what tells
 * their receivers apart.
 */
#pragma once

// The monitor's records: data records (measurements for processors) and
// upload records (what uploaders report), both routed by exact class. Every
// upload record carries its own page information, made fresh when none is
// given. Built once, never changed. UI thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/monitor/events.h"

namespace app::high_available {

// Viewport identity (decimal) -> scroll position in logical pixels, in the
// order the viewports were found.
using ScrollOffsets = std::vector<std::pair<std::string, double>>;
using MaybeOffsets = std::optional<ScrollOffsets>;

struct PageInfoData {
    std::string pageId;
    std::string pageName;
};
struct NavigatorInfoData {
    // Null until a page is assigned.
    std::shared_ptr<PageInfoData> page;
};

class BaseData {
public:
    explicit BaseData(int64_t timeMs) : time(timeMs) {}
    // Makes records polymorphic, so a pointer to BaseData still knows the exact class behind it.
    // Routing depends on that, and so does deleting a record through its base.
    virtual ~BaseData() = default;
    int64_t time;
};

// One frame's UI work; the two kinds are routed apart.
class FrameSpanData : public BaseData {
public:
    FrameSpanData(int64_t timeMs, int64_t durationUs, MaybeOffsets offsets)
        : BaseData(timeMs), duration(durationUs), scrollOffsets(std::move(offsets)) {}
    // Microseconds, unlike time: a frame of 7 ms is stored as 7000.
    int64_t duration;
    // Absent before the first touch. An empty list is a different answer: the window was touched
    // but no usable viewport was found.
    MaybeOffsets scrollOffsets;
};
class FrameData final : public FrameSpanData {
public:
    using FrameSpanData::FrameSpanData;
};
// Also recorded for frames before the first touch, when no FrameData is made.
class RawFrameData final : public FrameSpanData {
public:
    using FrameSpanData::FrameSpanData;
};

// One frame's build and raster spans, microseconds.
struct FrameTiming {
    // The order of these fields matters, because timings are written as bare lists: {0, 1, 0, 1}
    // is a build and a raster of one microsecond each.
    int64_t buildStartUs = 0;
    int64_t buildFinishUs = 0;
    int64_t rasterStartUs = 0;
    int64_t rasterFinishUs = 0;
};

class FrameTimingData final : public BaseData {
public:
    // Parameter and member share the name timings; inside the parentheses it means the parameter,
    // so the batch is moved in and not copied.
    FrameTimingData(int64_t timeMs, std::vector<FrameTiming> timings, MaybeOffsets start, MaybeOffsets end)
        : BaseData(timeMs), timings(std::move(timings)), startOffsets(std::move(start)), endOffsets(std::move(end)) {}
    std::vector<FrameTiming> timings;
    MaybeOffsets startOffsets;
    MaybeOffsets endOffsets;
};

class FrameTimingDataNew final : public BaseData {
public:
    FrameTimingDataNew(int64_t timeMs, MaybeOffsets start, MaybeOffsets end, double fps)
        : BaseData(timeMs), startOffsets(std::move(start)), endOffsets(std::move(end)), fps(fps) {}
    MaybeOffsets startOffsets;
    MaybeOffsets endOffsets;
    // Frames per second over the whole run, not for a single frame: 61 frames in 1010 ms give
    // about 60.4.
    double fps;
};

class JankData final : public BaseData {
public:
    JankData(int64_t timeMs, int64_t durationUs) : BaseData(timeMs), duration(durationUs) {}
    int64_t duration;
};

class ScrollData final : public BaseData {
public:
    // The duration is in microseconds, whereas ScrollUploadData takes milliseconds: a scroll of
    // 1500000 here is 1500 there.
    ScrollData(int64_t timeMs, int64_t durationUs) : BaseData(timeMs), duration(durationUs) {}
    int64_t duration;
};

// Page-time measurements: only types here, nothing makes them.
class PageTimeData : public BaseData {
public:
    PageTimeData(int64_t timeMs, std::optional<int64_t> timeStampUs) : BaseData(timeMs), timeStampUs(timeStampUs) {}
    // In microseconds and possibly absent, while time is in milliseconds and always set. Comparing
    // the two needs a factor of 1000.
    std::optional<int64_t> timeStampUs;
};
// The constructor stays public although no access label precedes the using line, because an
// inherited constructor keeps the access it has in the base. The same holds for the classes below
// written this way.
class StartTimeData final : public PageTimeData {
    using PageTimeData::PageTimeData;
};
class InteractionTimeData final : public PageTimeData {
    using PageTimeData::PageTimeData;
};
class FirstPaintTimeData final : public PageTimeData {
    using PageTimeData::PageTimeData;
};
class FirstContentfulPaintData final : public PageTimeData {
    using PageTimeData::PageTimeData;
};
class CustomEndTimeData final : public PageTimeData {
    using PageTimeData::PageTimeData;
};

class BaseUploadData : public BaseData {
public:
    // Without page information the record gets a fresh "default" page
    // stamped with its own time.
    BaseUploadData(int64_t timeMs, std::shared_ptr<PageInfoData> page = {});
    // Not null once the constructor has run. A page passed in is shared, not copied, so a later
    // change to it shows in every record that holds it.
    std::shared_ptr<PageInfoData> pageInfo;
};

class FpsUploadData final : public BaseUploadData {
public:
    using BaseUploadData::BaseUploadData;
};
class FrameFpsUploadData final : public BaseUploadData {
public:
    FrameFpsUploadData(int64_t timeMs, std::optional<double> fps, bool isScroll)
        : BaseUploadData(timeMs), fps(fps), isScroll(isScroll) {}
    // Absent means that no rate is given, which is not the same as a rate of 0.
    std::optional<double> fps;
    bool isScroll;
};
class FrameFpsNewUploadData final : public BaseUploadData {
public:
    using BaseUploadData::BaseUploadData;
};
class JankUploadData final : public BaseUploadData {
public:
    JankUploadData(int64_t timeMs, std::optional<double> fps, MaybeOffsets start, MaybeOffsets end)
        : BaseUploadData(timeMs), fps(fps), startOffsets(std::move(start)), endOffsets(std::move(end)) {}
    std::optional<double> fps;
    MaybeOffsets startOffsets;
    MaybeOffsets endOffsets;
};
class ScrollUploadData final : public BaseUploadData {
public:
    // Accepts a page from the caller, which the other constructors written out for upload records
    // don't; those records start with the default page.
    ScrollUploadData(int64_t timeMs, int64_t scrollTimeMs, int64_t jankTimeMs, std::shared_ptr<PageInfoData> page = {})
        : BaseUploadData(timeMs, std::move(page)), scrollTime(scrollTimeMs), jankTime(jankTimeMs) {}
    int64_t scrollTime;
    int64_t jankTime;
};
class PageTimeStampPointUploadData final : public BaseUploadData {
public:
    PageTimeStampPointUploadData(int64_t timeMs, int64_t point) : BaseUploadData(timeMs), timePoint(point) {}
    int64_t timePoint;
    std::string toString() const { return std::to_string(timePoint); }
};
class PageTimePointUploadData final : public BaseUploadData {
public:
    using BaseUploadData::BaseUploadData;
};
class PageTimeLineUploadData final : public BaseUploadData {
public:
    using TimeLine = std::map<std::string, std::shared_ptr<PageTimePointUploadData>>;
    PageTimeLineUploadData(int64_t timeMs, TimeLine line, bool first)
        : BaseUploadData(timeMs), timeLine(std::move(line)), isFirst(first) {}
    // Sorted by the string key, not by time or by order of insertion.
    TimeLine timeLine;
    bool isFirst;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class RequestUploadData final : public BaseUploadData {
public:
    RequestUploadData(int64_t timeMs, std::string uri, std::string method, std::optional<std::string> message,
                      int statusCode, int64_t responseTimeMs, std::optional<Headers> headers)
        : BaseUploadData(timeMs),
          uri(std::move(uri)),
          method(std::move(method)),
          message(std::move(message)),
          statusCode(statusCode),
          responseTime(responseTimeMs),
          headers(std::move(headers)) {}
    std::string uri;
    std::string method;
    std::optional<std::string> message;
    int statusCode;
    int64_t responseTime;
    // Absent and empty are distinct. As a list of pairs, it keeps the order of the headers and
    // allows a name to occur more than once.
    std::optional<Headers> headers;
};

class ExceptionUploadData final : public BaseUploadData {
public:
    ExceptionUploadData(int64_t timeMs, std::string message, std::string stack, std::optional<std::string> type)
        : BaseUploadData(timeMs), message(std::move(message)), stack(std::move(stack)), type(std::move(type)) {}
    std::string message;
    std::string stack;
    // Absent for exception events pushed without a type, so readers must check before using it.
    std::optional<std::string> type;
};

// The inherited constructor takes only the time and the page. Whoever makes the record fills the
// CustomFields part afterwards and should do so before passing it on.
class CustomUploadData final : public BaseUploadData, public CustomFields {
public:
    using BaseUploadData::BaseUploadData;
};

class PageUpdateData final : public BaseUploadData {
public:
    using BaseUploadData::BaseUploadData;
};
class BlankUploadData final : public BaseUploadData {
public:
    using BaseUploadData::BaseUploadData;
};

// Twelve frame counts; reads and writes outside 0..11 answer absent or are
// ignored.
class FrameBucket {
public:
    // Keeps a zero count apart from a bad index: on a new bucket, at(11) gives 0 and at(12) gives
    // nothing.
    std::optional<int64_t> at(int64_t index) const;
    void set(int64_t index, int64_t count);
    bool isEmpty() const;
    // Gives the counts in index order between brackets, with commas and no spaces, as in
    // "[0,2,0,...]".
    std::string toString() const;

private:
    // The braces set every count to zero; without them a new bucket would hold indeterminate
    // values.
    std::array<int64_t, 12> _counts{};
};

}  // namespace app::high_available
