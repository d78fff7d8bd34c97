#pragma once

// Puts the watch-later registry on the download managers: a mark or a query
// joins the wrapper of the resource without a user, asks its manager (which
// uses the running cache writer when there is one) and leaves again. Install
// once, after the manager implementation is registered; thread-safe.
//
//   DLManagerWrapper::setManagerFactory(...);
//   installWrapperWatchLaterHandler();

#include <memory>
#include <string>

#include "ostreo/r2/src/download/cache/media_watch_later.h"

namespace velora {

class WrapperWatchLaterHandler final : public WatchLaterResourceHandler {
public:
    // -1 when no wrapper can be made.
    int markWatchLater(const std::string& url, bool mark) override;
    std::string getWatchLaterInfo(const std::string& url) override;
};

void installWrapperWatchLaterHandler();

}  // namespace velora
