// DLManager: whether the server honours ranges and how many concurrent
// requests it takes, learnt from the responses of the first tasks. Runs on the
// manager's task queue (the message path and the scheduler's requests).

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

bool detectIsOkStatus(int32_t status) { return status == 200 || status == 206; }

bool detectIsHttpError(int64_t code) {
    const int64_t magnitude = std::abs(code);
    return magnitude >= 400 && magnitude <= 599;
}

}  // namespace

int32_t DLManager::getTaskSupportRangeRequestResult(const std::shared_ptr<DLTask>& task,
                                                    const net::qo::HttpParams* params) {
    if (params == nullptr || !detectIsOkStatus(params->GetResponseCode())) return -1;
    if (task->isCompressed()) return 0;
    const int64_t requestedEnd = task->getOriginRangeEnd();
    if (params->GetLengthFromContentRange() > 0) {
        return (params->GetResponseRangeEnd() <= requestedEnd || requestedEnd < 1) ? 1 : 0;
    }
    if (task->readStartPosition() != 0) return 0;
    if (requestedEnd < 0) return -1;
    const int64_t contentLength = _in->messages.mainContentLength.load();
    if (contentLength > 0 && requestedEnd == contentLength) return -1;
    // A short answer to a request it could have fully served says nothing.
    if (task->getExpectContentLength() > params->GetContentLen()) return -1;
    return 0;
}

int32_t DLManager::getTsSupportRangeRequestResult(const std::shared_ptr<DLTask>& task,
                                                  const net::qo::HttpParams* params) {
    if (params == nullptr) return velora::NetworkUtil::isNoNetworkError(task->getErrorCode()) ? -1 : 0;
    const int32_t status = params->GetResponseCode();
    if (!detectIsOkStatus(status)) return velora::NetworkUtil::isNoNetworkError(status) ? -1 : 0;
    if (task->isCompressed()) return 0;
    if (params->GetLengthFromContentRange() > 0) {
        const int64_t requestedEnd = task->getOriginRangeEnd();
        if (requestedEnd < 0) return 1;
        if (requestedEnd != 0 && requestedEnd == params->GetResponseRangeEnd()) return 1;
    }
    return velora::NetworkUtil::isNoNetworkError(status) ? -1 : 0;
}

void DLManager::updateSupportRangeRequestFlagIfNeeded(const std::shared_ptr<DLTask>& task,
                                                      const net::qo::HttpParams* params) {
    if (_supportRangeRequestDetectResult.load() != -1) {
        _detectStep = DLDetectStep::kDone;
        _detectStepLaunched = false;
        return;
    }
    const int32_t result = getTaskSupportRangeRequestResult(task, params);
    if (result == -1) {
        if (_detectStep.load() == DLDetectStep::kSingleTaskProbe) {
            checkSupportRangeRequestWhenSingleTaskMode(params);
        } else {
            checkSupportRangeRequestWhenMultiTaskMode(task);
        }
        return;
    }
    _supportRangeRequestDetectResult = result;
    _detectStep = DLDetectStep::kDone;
    _detectStepLaunched = false;
    if (result == 0) {
        const int64_t code = params != nullptr ? params->GetResponseCode() : task->getErrorCode();
        _detectRecord += "0:" + std::to_string(code) + ":" + std::to_string(task->readStartPosition()) + ":" +
                         std::to_string(task->readEndPosition());
    }
    VLOGD("detect result %d", result);
}

void DLManager::checkSupportRangeRequestWhenSingleTaskMode(const net::qo::HttpParams* params) {
    if (params == nullptr || !detectIsHttpError(params->GetResponseCode())) return;
    ++_singleTaskErrorCount;
    VLOGD("_taskErrorCountWhenCheckSupportRangeRequest %lld", static_cast<long long>(_singleTaskErrorCount));
    if (_singleTaskErrorCount >= 3 && isAllowNoRangeRequest()) {
        _supportRangeRequestDetectResult = 0;
        _detectRecord += "1:" + std::to_string(params->GetResponseCode());
    }
}

DLDetectStep DLManager::taskDetectStep(const std::shared_ptr<DLTask>& task) {
    std::lock_guard guard(_dlTasksLock);
    auto it = _taskDetectSteps.find(task->getTaskId());
    return it == _taskDetectSteps.end() ? DLDetectStep::kSingleTaskProbe : it->second;
}

bool DLManager::hasOtherRunningTaskOfStep(const std::shared_ptr<DLTask>& task, DLDetectStep step) {
    std::lock_guard guard(_dlTasksLock);
    return std::any_of(_dlTasks.begin(), _dlTasks.end(), [&](const auto& other) {
        if (other == task) return false;
        auto it = _taskDetectSteps.find(other->getTaskId());
        return (it == _taskDetectSteps.end() ? DLDetectStep::kSingleTaskProbe : it->second) == step;
    });
}

void DLManager::detectMaxSupportTaskCount(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams* params) {
    if (_detectMaxSupportTaskCount.load() != std::numeric_limits<int32_t>::max()) return;
    if (_in->flow.configMaxTaskCount.load() < 2 || taskDetectStep(task) != DLDetectStep::kConcurrentProbe) return;
    const int64_t code = params != nullptr ? params->GetResponseCode() : task->getErrorCode();
    ++_step1Answers;
    if (detectIsHttpError(code)) ++_step1Errors;
    if (_detectStepLaunched.load() || hasOtherRunningTaskOfStep(task, _detectStep.load())) return;
    _detectMaxSupportTaskCount = std::max(_step1Answers - _step1Errors, 1);
    VLOGD("_detectSupportMaxTaskCount %d", _detectMaxSupportTaskCount.load());
}

void DLManager::checkSupportRangeRequestWhenMultiTaskMode(const std::shared_ptr<DLTask>& task) {
    const DLDetectStep step = _detectStep.load();
    if (_detectStepLaunched.load()) {
        if (taskDetectStep(task) != step) return;
        _detectStepLaunched = false;
    }
    if (hasOtherRunningTaskOfStep(task, step)) return;
    goToNextDetectStep();
}

void DLManager::goToNextDetectStep() {
    switch (_detectStep.load()) {
        case DLDetectStep::kSingleTaskProbe:
            _detectStep = DLDetectStep::kConcurrentProbe;
            _detectStepLaunched = true;
            break;
        case DLDetectStep::kConcurrentProbe:
            _detectStep = DLDetectStep::kRangeNotConcurrentProbe;
            _detectMaxSupportTaskCount = 1;
            _detectStepLaunched = true;
            break;
        case DLDetectStep::kRangeNotConcurrentProbe:
            if (isAllowNoRangeRequest()) {
                _detectStepLaunched = true;
                _supportRangeRequestDetectResult = 0;
                _detectStep = DLDetectStep::kNoRangeConcluded;
                _detectRecord += "2:" + std::to_string(_in->messages.segmentErrorCode.load());
            } else {
                _detectStep = DLDetectStep::kDone;
                _detectStepLaunched = false;
            }
            VLOGD("detect SupportRangeButNotSupportConcurrentRequest failed ,consider not support range request");
            break;
        case DLDetectStep::kNoRangeConcluded:
        case DLDetectStep::kDone:
            break;
    }
}

bool DLManager::isAllowNoRangeRequest() {
    auto provider = servicesProvider();
    auto writer = servicesWriter();
    if (!provider || !writer) return false;
    if (provider->getCurrentReadPosition() >= 0) return true;
    if (writer->getDataSize(_urlIndex) < 1) return true;
    return !writer->getRecordUserFileFlag();
}

bool DLManager::isDetectingSupportRangeButNotSupportConcurrent() {
    return _detectStep.load() == DLDetectStep::kRangeNotConcurrentProbe;
}

}  // namespace dl
