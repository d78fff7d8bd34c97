#pragma once

// Chooses the request kind for a URL by its scheme and by where the URL came
// from. A URL from the network (a "Location" header, a playlist item) may only
// be http or https: local and app-stream schemes, and every other protocol,
// are honoured only for the URL the app itself opened. Pure functions plus
// one front entry; callable from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostreo/r2/src/download/net/i_request.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"

namespace net::qo {

// Where a URL came from.
enum class UrlOrigin : int32_t {
    kOpenedByApp = 0,  // the URL the app asked to play
    kFromRemote = 1,   // a redirect target, a playlist item, anything a server wrote
};

enum class RequestKind : int32_t {
    kRefused = 0,
    kAppStream = 1,  // the whole URL
    kFile = 2,       // the path
    kModule = 3,     // the whole URL, through the network module
};

struct RequestRoute {
    RequestKind kind = RequestKind::kRefused;
    std::string target;
};

RequestRoute routeRequestUrl(std::string_view url, UrlOrigin origin);

// The request for the route; a module request only when the module is there
// and inited. Empty when refused or when nothing could be made.
std::shared_ptr<IRequest> createRoutedRequest(const char* url, UrlOrigin origin,
                                              const std::shared_ptr<INetManager>& module);

// The front's entry with the origin stated, on the process-wide adapter's
// module. NetManagerAdapter::CreateRequest(url) is this with kOpenedByApp.
std::shared_ptr<IRequest> CreateRequestFrom(UrlOrigin origin, const char* url);

}  // namespace net::qo
