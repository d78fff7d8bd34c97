#pragma once

// Preview samples fetched in batches: the first batch takes one sample per
// long interval over the whole file, each later one divides the interval until
// the smallest is done; from a configured batch on, only a window after the
// play position. Runs on the download manager's task loop only.

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler_handler.h"
#include "ostreo/r2/src/download/scheduler/normal_sub_download_strategy.h"

namespace velora {

struct PreviewBatchParams {
    int32_t taskCount = 1;
    int64_t filledTimeMs = 10000;
    int64_t minFilledTimeMs = 5000;
    int64_t maxIntervalMs = 60000;
    int64_t minIntervalMs = 5000;
    int32_t partialStartBatch = 2;
    int64_t partialTimeMs = 60000;
    int32_t batchStepCount = -1;

    // Reads "key=value&..." text; unknown keys and malformed pairs are skipped.
    static PreviewBatchParams parse(const std::string& text);
};

class NormalPreviewBatchDownloadStrategy : public NormalSubDownloadStrategy {
public:
    using PreviewSet = std::set<DLPreviewInfoPtr, PreviewInfoComparator>;

    NormalPreviewBatchDownloadStrategy(std::weak_ptr<DLInfoProvider> provider,
                                       std::weak_ptr<NormalDLSchedulerHandler> handler);

    bool initIfNeeded() override;
    int32_t checkAllowDownloadStatus() override;
    int32_t getAvailableTaskCount() override;
    std::shared_ptr<DLSegment> findNextNeedDownloadSegment() override;
    bool isCompleted() override { return _completed; }
    void notifyDownloadedInfoIfNeeded() override;
    void dealWithSpecialEvent(DLEventType type) override;
    // The range still to fetch for this sample, or null.
    virtual std::shared_ptr<DLSegment> findNeedDownloadSegment(NormalDLSchedulerHandler& handler,
                                                               const DLPreviewInfoPtr& info) = 0;

    double currentBatchIntervalMs() const { return _currentBatchIntervalMs; }
    int32_t batchIndex() const { return _batchIndex; }
    const PreviewBatchParams& params() const { return _params; }
    const PreviewSet& currentBatch() const { return _currentBatch; }

    void initCurrentBatch();
    // Window of the current batch in ms; -1 for an unbounded side.
    void currentWindow(int64_t& from, int64_t& to);
    bool goToNextBatchIfNeeded(int64_t from, int64_t to);
    bool isCurrentBatchFinished(int64_t from, int64_t to);

protected:
    void report(const DLPreviewInfoPtr& info);
    void addToReport(const DLPreviewInfoPtr& info) { _toReport.push_back(info); }

    std::weak_ptr<DLInfoProvider> _provider;
    std::weak_ptr<NormalDLSchedulerHandler> _handler;

private:
    std::shared_ptr<DLSegment> searchCurrentBatch(NormalDLSchedulerHandler& handler, int64_t from, int64_t to);
    void reNotifyPreviewDatas();

    bool _completed = false;
    double _currentBatchIntervalMs = 0;
    int64_t _minIntervalMs = 0;
    int32_t _batchIndex = 0;
    PreviewSet _previewInfos;
    PreviewSet _currentBatch;
    PreviewBatchParams _params;
    int32_t _batchDivisor = 2;
    std::list<DLPreviewInfoPtr> _toReport;
};

}  // namespace velora
