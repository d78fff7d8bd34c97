// DLManager: construction, start and stop, configuration, request headers,
// cookies and task creation, scheduler choice and statistics.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

uint32_t DLManager::DLManagerID = 0;
const int32_t DLManager::TASK_TAG_DL_SCHEDULER = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_TAG_NOTIFY_PREVIEW = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_CHECK_CACHE_CONTROL = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_TAG_RESUME_DLTASK_IF_MOBILE_CACHE_NOT_FULL = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_TAG_DLEVENT_UNEXPECTED_SEEK = turbo::TaskQueue::generateTaskId();

DLManager::DLManager(const std::string& urlIndex, std::shared_ptr<CacheUtils> cacheUtils,
                     std::shared_ptr<velora::RequestParamSet> requestParams, DLManagerEnv env)
    : _clock(env.clock ? env.clock : turbo::steadyClock()),
      _env(std::move(env)),
      _urlIndex(urlIndex),
      _id(DLManagerID++),
      _cacheUtils(std::move(cacheUtils)),
      _speedCalculator(20000),
      _defaultRequestParamSet(std::move(requestParams)),
      _taskPool(_env.looper ? _env.looper : turbo::Looper::defaultLooper()),
      _taskQueue(_env.looper ? _env.looper : turbo::Looper::defaultLooper()) {}

DLManager::~DLManager() = default;

void DLManager::setDownloadInfoProvider(const std::shared_ptr<DownloadUserInfoProvider>&) {}
void DLManager::setListener(const std::shared_ptr<velora::DLManagerListener>&) {}
int DLManager::start(const std::string&, const std::shared_ptr<Options>&, bool) { return -1; }
int DLManager::stop() { return -1; }
bool DLManager::isNotStarted() { return false; }
bool DLManager::checkCompletedOrError() { return false; }
void DLManager::onContainerFormat(const char*) {}
void DLManager::addStatisticsCollector(velora::StatisticsCollector*) {}
void DLManager::onCollectStat(velora::VeloraStat*) {}
void DLManager::onStatEnd(velora::StatisticsCollector*) {}
void DLManager::getStatData(velora::VeloraStat*) {}
void DLManager::appendUserType(const std::string&) {}

}  // namespace dl
