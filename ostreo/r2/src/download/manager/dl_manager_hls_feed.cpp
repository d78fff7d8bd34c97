// DLManager: the URL the main tasks request, and the parse-while-downloading
// and position fix-ups of the message path, which the HLS session does.

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace dl {

// The first non-empty candidate wins: the redirect, url and recordedUrl of the switching state,
// then the manager's own redirect, httpsUrl and finally _url, which is returned even when empty.
// With the option at "1" both redirects are passed over and the search goes on with the next
// candidate.
std::string DLManager::getMainRequestUrl() {
    auto provider = getDownloadInfoProvider();
    const bool ignoreRedirect =
        provider && provider->getSettingOption("rw.instance.ignore_redirect_url_when_start") == "1";
    // Taken after the provider has been asked, so reading the option does not run under
    // _stateLock; one hold then covers all the candidates.
    std::lock_guard guard(_stateLock);
    if (!_in->switching.redirUrl.empty() && !ignoreRedirect) return _in->switching.redirUrl;
    if (!_in->switching.url.empty()) return _in->switching.url;
    if (!_in->switching.recordedUrl.empty()) {
        VLOGD("recordSwitchUrl:%s", URLUtils::getRedactedURL(_in->switching.recordedUrl).c_str());
        return _in->switching.recordedUrl;
    }
    if (!_redirUrl.empty() && !ignoreRedirect) return _redirUrl;
    if (!_in->switching.httpsUrl.empty()) return _in->switching.httpsUrl;
    return _url;
}

int DLManager::parserHls(const turbo::refcount_ptr<DLTaskMessage>& message) { return hlsSession()->parserHls(message); }

int DLManager::parserHlsByContinuousData(const turbo::refcount_ptr<DLTaskMessage>& message, bool isEnd) {
    return hlsSession()->parserHlsByContinuousData(message, isEnd);
}

void DLManager::consumeRemainDataInHlsParserDataCache() { hlsSession()->consumeRemainDataInHlsParserDataCache(); }

// With a null task or message nothing is adjusted; the session gets references and needs no null
// check.
void DLManager::adjustDataPosition(const std::shared_ptr<DLTask>& task,
                                   const turbo::refcount_ptr<DLTaskMessage>& message) {
    if (task && message) hlsSession()->adjustDataPosition(*task, *message);
}

// A null task counts as not being one.
bool DLManager::isRequestFileEndTask(const std::shared_ptr<DLTask>& task) {
    return task && hlsSession()->isRequestFileEndTask(*task);
}

void DLManager::reparseHlsIndex() { hlsSession()->reparseHlsIndex(); }

}  // namespace dl
