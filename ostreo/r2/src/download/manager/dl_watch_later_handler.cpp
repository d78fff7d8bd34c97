#include "ostreo/r2/src/download/manager/dl_watch_later_handler.h"

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"

namespace velora {

int WrapperWatchLaterHandler::markWatchLater(const std::string& url, bool mark) {
    auto wrapper = DLManagerWrapper::createDLManagerIfNeeded(nullptr, url, "");
    if (!wrapper) return -1;
    const int result = wrapper->markWatchLater(mark);
    // Leave as a query does: a wrapper nobody stops keeps its manager (and the
    // map entry) for the rest of the process.
    wrapper->stop(nullptr);
    return result;
}

std::string WrapperWatchLaterHandler::getWatchLaterInfo(const std::string& url) {
    auto wrapper = DLManagerWrapper::createDLManagerIfNeeded(nullptr, url, "");
    if (!wrapper) return CacheUtils::getWatchLaterJson(2, 0, 0, nullptr);
    std::string info = wrapper->getWatchLaterInfo(url);
    wrapper->stop(nullptr);
    return info;
}

void installWrapperWatchLaterHandler() {
    MediaWatchLater::getInstance()->setResourceHandler(std::make_shared<WrapperWatchLaterHandler>());
}

}  // namespace velora
