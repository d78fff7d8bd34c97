#pragma once

// What the live playlist updater asks of the download manager: the proxy
// answer for a range task and new, not yet started tasks for a playlist URL.
// Implemented by the manager; called on the updater's loop, so implementations
// must be thread-safe.

#include <memory>
#include <string>

namespace net::qo {
struct ns_proxy_info;
}

namespace dl {
class DLTask;
}

namespace velora {

class DLParamProvider {
public:
    virtual ~DLParamProvider() = default;
    virtual void requestProxyInfo(net::qo::ns_proxy_info* info) = 0;
    // A range task for the whole URL (range -1 to -1), built like the
    // manager's other tasks but not started.
    virtual std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url) = 0;
};

}  // namespace velora
