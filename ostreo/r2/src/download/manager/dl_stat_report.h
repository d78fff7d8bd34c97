#pragma once

// The statistics report of one download manager: what its transfers,
// messages, switch, flow control and HLS session came to, and a dump of its
// running tasks when the playback went wrong. The report sees the manager
// only through DLStatReportHost and reads the collaborators the manager
// holds. Any thread; it takes the manager's state lock briefly.
//
//   DLStatReport report(host, {figures, messages, switching, flow, registry});
//   report.collect(stat);

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace velora {
class DLHlsSession;
class VeloraStat;
}  // namespace velora

namespace dl {

class DLFlowControl;
class DLSourceSwitch;
class DLStatRegistry;
struct DLTaskMessageState;
struct DLTransferFigures;

// The manager's own counters and flags the report reads, taken together.
struct DLStatFacts {
    int32_t normalConnectAvgTimeMs = -1;
    int32_t createdTaskCount = 0;
    int32_t taskInterruptCount = 0;
    bool preferRedirectUsed = false;
    bool preferRedirectConfigured = false;
    int32_t preloadAgent = 0;
    int32_t maxTaskCount = 1;
    int32_t supportRangeDetectResult = -1;
    int32_t detectMaxSupportTaskCount = 0;
    int64_t firstStartDownloadTimeUs = 0;
    bool ignoreRedirectUrl = false;
    int64_t secondSegmentErrorCount = 0;
    int32_t reuseTaskCount = 0;
    int32_t restartBadTaskCount = 0;
    int32_t previewStatus = 0;
    int64_t previewIntervalMs = -1;
    int32_t cacheFileDeletedCount = 0;
    int32_t state = 0;
    bool schedulerTimerStarted = false;
    int32_t schedulerTimerStopReason = -1;
    bool largeInterleavedSwitched = false;
    bool uploadQonetStat = false;
    int64_t uploadQonetStatBufExitMs = 0;
    // Why ranges are not supported; read under the state lock.
    std::string detectRecord;
};

// What the report needs of its manager.
class DLStatReportHost {
public:
    virtual ~DLStatReportHost() = default;

    virtual DLStatFacts facts() = 0;
    // Guards the texts of the message and switch state.
    virtual std::mutex& stateLock() = 0;
    // Never null.
    virtual std::shared_ptr<velora::DLHlsSession> hlsSession() = 0;
    // A start option; empty when not given.
    virtual std::string option(const std::string& key) = 0;
    virtual std::string urlForReport(const std::string& url) = 0;
    // The current scheduler adds its own figures, when there is one.
    virtual void collectSchedulerStat(velora::VeloraStat* stat) = 0;
    // One "paused,stopped,reason,state,start,position,end,readMs,speed"
    // entry per running task, joined with "|"; forceReport marks each task
    // for a report of its own.
    virtual std::string taskDump(bool forceReport) = 0;
};

class DLStatReport {
public:
    // The collaborators of the manager the report reads.
    struct Parts {
        const DLTransferFigures& figures;
        const DLTaskMessageState& messages;
        const DLSourceSwitch& switching;
        const DLFlowControl& flow;
        const DLStatRegistry& registry;
    };

    DLStatReport(DLStatReportHost& host, Parts parts);
    DLStatReport(const DLStatReport&) = delete;
    DLStatReport& operator=(const DLStatReport&) = delete;

    void collect(velora::VeloraStat* stat);

private:
    DLStatReportHost& _host;
    Parts _parts;
};

}  // namespace dl
