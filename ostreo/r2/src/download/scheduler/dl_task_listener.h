#pragma once

// What a range task asks of its owner: taking its messages, proxy answers,
// request-header hooks, cached files and the figures its reconnect and buffer
// decisions need. Implemented by the download manager, the one-shot fetch task
// and the live playlist updater. Called on the task's network thread under the
// task's listener lock: implementations must be thread-safe, only post work
// to their own loop, and never call back into the task's locking operations.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/turbo/refcount_ptr.h"

namespace net::qo {
struct ns_proxy_info;
}

// Declared at global scope in dl_task_message.h.
struct DLTaskMessage;

namespace dl {

class DLTask;

class DLTaskListener {
public:
    virtual ~DLTaskListener() = default;

    virtual void postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                   const turbo::refcount_ptr<DLTaskMessage>& message) = 0;
    // Messages that follow one another (a burst of data blocks), in order.
    // The default posts each; a listener may queue them as one piece of work.
    virtual void postDLTaskMessages(const std::shared_ptr<DLTask>& task,
                                    const std::vector<turbo::refcount_ptr<DLTaskMessage>>& messages) {
        for (const auto& message : messages) postDLTaskMessage(task, message);
    }
    // The URL is filled in; the listener fills type (1 = HTTP proxy), port,
    // host and extra header lines.
    virtual void requestProxyInfo(net::qo::ns_proxy_info* info) = 0;
    virtual void onRedirUrl(const std::string& from, const std::string& to) = 0;
    virtual bool shouldHandleDLTaskPreStart() = 0;
    // Reads the request headers (with "key_url") and fills headers to add.
    virtual void onDLTaskPreStart(const std::map<std::string, std::string>& request,
                                  std::map<std::string, std::string>& extra) = 0;
    // Bytes received and not yet consumed; with the bytes every task holds
    // (onDataHeld) when the listener counts those.
    virtual int64_t getQueuedDataSize() const = 0;
    // Bytes a task has received and holds back for a later post (a burst):
    // +n as they come, -n once posted or given up. A listener whose queued
    // size admits data counts them there, so that each task's flow control
    // sees what the others hold and none overruns the memory they share.
    virtual void onDataHeld(int64_t /*bytes*/) {}
    // An open descriptor (> 0) for cached-file and local-file URLs, else 0.
    virtual int requestCachedFD(const std::string& url) = 0;
    virtual bool shouldCallbackDataAsSoonAsPossible(int32_t /*segment*/, int64_t /*position*/) { return false; }
    virtual int32_t getNormalConnectAvgTimeMs() { return -1; }
    virtual int64_t getDefaultContinueReadThreshold() { return -1; }
    virtual int64_t getAverageTaskSpeed(int64_t /*windowUs*/) { return -1; }
};

}  // namespace dl
