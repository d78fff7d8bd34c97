/*
 * Answers playlist queries from a segment table and a few sets that a test fills in, and turns
 * segment requests into running tasks on the list inherited from the base fake. Starting a task
 * does not complete its segment: a test moves segments along by editing the complete, writing and
 * filledBytes fields, then lets the scheduler look again. Requests are recorded in call order,
 * while start times, total duration and time lookups are summed from the table on each call, so
 * the table can change mid-test.
 */
#pragma once

// A scripted download manager for the playlist schedulers: the shared fake
// with a segment table (durations and sizes), a cache model by segment and a
// record of every playlist request. Test code only; single-threaded like the
// manager's task loop.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"

namespace velora::schedtest {

struct TsCreateCall {
    int32_t tsNo;
    TaskSchedulerType type;
    std::shared_ptr<RequestParamSet> params;
};

struct TsErrorCall {
    std::string urlIndex;
    int32_t tsNo;
    int32_t error;
    std::string originUrl;
};

struct AllStatusCall {
    M3U8DownloadStatus status;
    std::set<int32_t> givenUp;
    int32_t lastError;
};

// Equality compares type, status and value together, so a test can match a whole record at once.
struct SubStatusCall {
    SubDownloadStrategyType type;
    SubSchedulerStatus status;
    int64_t value;
    bool operator==(const SubStatusCall&) const = default;
};

class FakePlaylistManager : public FakeManager {
public:
    struct Segment {
        int32_t durationMs;
        int64_t size;
    };

    FakePlaylistManager() {
        url = "http://media.test/list.m3u8";
        readPosition = 0;
    }

    // count segments of the same duration and size.
    void setUniformSegments(int32_t count, int32_t durationMs, int64_t size) {
        segments.assign(static_cast<size_t>(count), Segment{durationMs, size});
    }
    int64_t playlistDurationMs() const {
        int64_t sum = 0;
        for (const auto& s : segments) sum += s.durationMs;
        return sum;
    }
    // The range of -1 to -1 leaves the task open-ended with its positions at 0. A direct call adds
    // the task even for a placeholder, whose origin URL is then empty, and writes no create
    // record.
    FakeTaskPtr addSegmentTask(int32_t tsNo, TaskSchedulerType type = kTaskSchedulerMain) {
        auto task = addTask(-1, -1, type);
        task->tsNo = tsNo;
        task->urlIndex = "key_contents/" + std::to_string(tsNo);
        task->originUrl = getTsUrlForRequest(tsNo);
        return task;
    }
    // Lists what was requested, in request order with repeats kept. Placeholder requests that got
    // no task are included, so this can differ from runningTsNos.
    std::vector<int32_t> createdTsNos(TaskSchedulerType type = kTaskSchedulerMain) const {
        std::vector<int32_t> out;
        for (const auto& c : tsCreates) {
            if (c.type == type) out.push_back(c.tsNo);
        }
        return out;
    }
    // Covers tasks of every scheduler type, sorted by number. A task put in through plain addTask
    // shows up as -1.
    std::vector<int32_t> runningTsNos() const {
        std::vector<int32_t> out;
        for (const auto& t : tasks) out.push_back(t->tsNo);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Segments, cache sets and running tasks stay as they are. Triggers are cleared here because
    // clearRecords leaves them alone.
    void clearPlaylistRecords() {
        clearRecords();
        tsCreates.clear();
        tsErrors.clear();
        allStatuses.clear();
        subStatusCalls.clear();
        triggers.clear();
        downloadedEver.clear();
        concurrenceErrors = 0;
        downloadedUpdates = 0;
    }

    // ---- DLInfoProvider, playlist queries ----
    int32_t getM3u8TsCount() override { return tsCount >= -1 ? tsCount : static_cast<int32_t>(segments.size()); }
    // Adds up the durations before ts. With segments of 4000 ms, segment 2 starts at 8000; a
    // number past the table gives the whole duration and a negative one gives 0.
    int64_t getM3u8TsStartMs(int32_t ts) override {
        int64_t start = 0;
        for (int32_t i = 0; i < ts && i < static_cast<int32_t>(segments.size()); ++i) start += segments[i].durationMs;
        return start;
    }
    int64_t getM3u8TsEndMs(int32_t ts) override { return getM3u8TsStartMs(ts) + getM3u8TsDurationMs(ts); }
    int32_t getM3u8TsDurationMs(int32_t ts) override { return inTable(ts) ? segments[ts].durationMs : 0; }
    int64_t getTsFileSize(int32_t ts) override { return inTable(ts) ? segments[ts].size : 0; }
    // A segment's end belongs to the next segment: with 4000 ms segments, 3999 maps to 0 and 4000
    // to 1. Times past the end map to the last segment, and an empty table gives -1.
    int32_t getTsNoByTimeMs(int64_t ms) override {
        int64_t end = 0;
        for (int32_t i = 0; i < static_cast<int32_t>(segments.size()); ++i) {
            end += segments[i].durationMs;
            if (ms < end) return i;
        }
        return static_cast<int32_t>(segments.size()) - 1;
    }
    void getTsNoSetWithInterval(int64_t intervalMs, std::set<int32_t>& out) override {
        // The loop below would not advance with a zero or negative interval.
        if (intervalMs <= 0) return;
        // Five segments of 4000 ms sampled every 10000 ms give times 0 and 10000, hence segments 0
        // and 2. Numbers are added to what out already holds, and samples falling in the same
        // segment collapse in the set.
        for (int64_t t = 0; t < playlistDurationMs(); t += intervalMs) out.insert(getTsNoByTimeMs(t));
    }
    int32_t getHlsParseDurationMs() override {
        return hlsDurationMs != 0 ? hlsDurationMs : static_cast<int32_t>(playlistDurationMs());
    }
    bool isTsDataComplete(bool checkWriting, int32_t ts) override {
        // A segment still being written counts only when the caller asks for it;
        // isM3u8TsDownloaded ignores the writing set altogether.
        return complete.count(ts) > 0 || (checkWriting && writing.count(ts) > 0);
    }
    bool isM3u8TsDownloaded(int32_t ts) override { return complete.count(ts) > 0; }
    int64_t findTsFilledBytePosition(int32_t ts) override {
        auto it = filledBytes.find(ts);
        return it != filledBytes.end() ? it->second : 0;
    }
    int32_t getCurrentOpeningTsNo() override { return openingTsNo; }
    bool isM3u8LiveStream() override { return live; }
    DLMediaType getMediaType() override { return live ? kDLMediaTypeM3u8Live : kDLMediaTypeM3u8Vod; }
    std::string getTsUrlForRequest(int32_t ts) override {
        if (placeholders.count(ts) > 0) return {};
        return "http://cdn.media.test/seg" + std::to_string(ts) + ".ts";
    }
    bool isM3u8TsPlaceholder(int32_t ts) override { return placeholders.count(ts) > 0; }
    bool isSpecificDataSchedulerEnabled() override { return !specificTsNos.empty(); }
    std::string getSpecificDataDownloadSchedulerParams() override { return specificParams; }
    std::set<int32_t> getM3u8SubSchedulerSpecificTsNos() override { return specificTsNos; }
    float getConfigHlsDlErrorTolerancePercentage() override { return tolerance; }
    bool isConfigHlsCacheControlByOpeningTsNo() override { return cacheControlByOpening; }

    // ---- DLStrategyHandler, playlist requests ----
    int handleCreateM3u8TsDLTask(int32_t ts, TaskSchedulerType type,
                                 const std::shared_ptr<RequestParamSet>& params) override {
        // Recorded before the placeholder check, so refused requests can be seen as well. The base
        // fake's refuseCreate has no effect on segment requests.
        tsCreates.push_back({ts, type, params});
        // As the manager does: a segment without a URL gets no task.
        if (placeholders.count(ts) > 0) return -1;
        addSegmentTask(ts, type);
        return 0;
    }
    void handleM3U8TsDownloadError(const std::string& index, int32_t ts, int32_t error,
                                   const std::string& origin) override {
        tsErrors.push_back({index, ts, error, origin});
    }
    void handleAllM3u8TsDownloadStatus(M3U8DownloadStatus status, const std::set<int32_t>& givenUp,
                                       int32_t lastError) override {
        allStatuses.push_back({status, givenUp, lastError});
    }
    void handleConcurrenceError() override { ++concurrenceErrors; }
    void handleDownloadedTsNosUpdate() override { ++downloadedUpdates; }
    void handleTsDownloadedEver(int32_t ts) override { downloadedEver.push_back(ts); }
    void handleDownloadM3u8KeyIfNeeded(int32_t ts) override { keyAsked.push_back(ts); }
    void handleDownloadM3u8InitSectionIfNeeded(int32_t ts) override { initSectionAsked.push_back(ts); }
    void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                         int64_t value) override {
        // Kept with its type in this class's own list; the base fake's subStatuses receives
        // nothing from this override.
        subStatusCalls.push_back({type, status, value});
    }

    // ---- state ----
    std::vector<Segment> segments;
    // Values from -1 up are returned as they stand, so a test can script a count of -1 or 0
    // whatever the table holds.
    int32_t tsCount = -2;       // below -1: the table's size
    int32_t hlsDurationMs = 0;  // 0: the table's duration
    std::set<int32_t> complete;
    std::set<int32_t> writing;
    std::set<int32_t> placeholders;  // segments without a URL
    std::map<int32_t, int64_t> filledBytes;
    int32_t openingTsNo = 0;
    bool live = false;
    std::set<int32_t> specificTsNos;
    std::string specificParams;
    float tolerance = 0.05f;
    bool cacheControlByOpening = false;

    // ---- records ----
    std::vector<TsCreateCall> tsCreates;
    std::vector<TsErrorCall> tsErrors;
    std::vector<AllStatusCall> allStatuses;
    std::vector<SubStatusCall> subStatusCalls;
    std::vector<int32_t> downloadedEver;
    std::vector<int32_t> keyAsked;
    std::vector<int32_t> initSectionAsked;
    int32_t concurrenceErrors = 0;
    int32_t downloadedUpdates = 0;

private:
    // Guards the indexing in the duration and size queries, which answer 0 outside the table.
    bool inTable(int32_t ts) const { return ts >= 0 && ts < static_cast<int32_t>(segments.size()); }
};

}  // namespace velora::schedtest
