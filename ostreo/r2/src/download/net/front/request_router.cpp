#include "ostreo/r2/src/download/net/front/request_router.h"

#include "ostreo/r2/src/download/net/file/file_request.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace net::qo {

namespace {

bool routerIsWebUrl(std::string_view url) {
    const std::string text(url.substr(0, 8));
    return velora::StringUtils::startsWithInsensitive(text, "http://") ||
           velora::StringUtils::startsWithInsensitive(text, "https://");
}

void logRefusedRemoteUrl() {
    // The URL itself is not logged: it may carry a signature.
    VLOGW("only http and https are fetched for a URL from the network, request refused");
}

}  // namespace

RequestRoute routeRequestUrl(std::string_view url, UrlOrigin origin) {
    const std::string text(url);
    if (origin != UrlOrigin::kOpenedByApp) {
        // Anything else a server names could reach local files: "file://",
        // "cachedfile://", app streams, or the module's other protocols.
        if (!routerIsWebUrl(url)) return {RequestKind::kRefused, {}};
        return {RequestKind::kModule, text};
    }
    if (stream::StreamManager::isStreamPlay(text)) return {RequestKind::kAppStream, text};
    if (dl::URLUtils::isCachedFileUrl(text) || dl::URLUtils::isLocalFileUrl(text)) {
        return {RequestKind::kFile, velora::StringUtils::removeProtocolHeader(text)};
    }
    return {RequestKind::kModule, text};
}

std::shared_ptr<IRequest> createRoutedRequest(const char* url, UrlOrigin origin,
                                              const std::shared_ptr<INetManager>& module) {
    if (url == nullptr) return nullptr;
    RequestRoute route = routeRequestUrl(url, origin);
    switch (route.kind) {
        case RequestKind::kAppStream:
            return stream::StreamManager::CreateRequest(route.target);
        case RequestKind::kFile:
            return FileRequest::CreateRequest(route.target);
        case RequestKind::kModule:
            if (!module || !module->IsInited()) return nullptr;
            return module->CreateRequest(route.target.c_str());
        case RequestKind::kRefused:
            break;
    }
    logRefusedRemoteUrl();
    return nullptr;
}

std::shared_ptr<IRequest> CreateRequestFrom(UrlOrigin origin, const char* url) {
    if (url == nullptr) return nullptr;
    // What a remote URL may be (http or https) routes to the module for an
    // app URL as well, so the adapter's own entry serves both once checked.
    if (routeRequestUrl(url, origin).kind == RequestKind::kRefused) {
        logRefusedRemoteUrl();
        return nullptr;
    }
    return NetManagerAdapter::Instance().CreateRequest(url);
}

}  // namespace net::qo
