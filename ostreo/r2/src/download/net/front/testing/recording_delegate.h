#pragma once

// Test double of a request's event delegate: records every call as a line of
// text ("started:<status>", "data:<size>", "succeeded:<total>",
// "error:<code>:<message>:<bytes>", "canceled", "redirect:<status>:<url>")
// and lets a test wait for them. Thread-safe: calls come on a request's loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/i_request.h"

namespace net::qo::requesttest {

class RecordingDelegate final : public IRequest::IEventDelegate {
public:
    // Called inside OnDataReceived (on the request's loop), e.g. to pause.
    std::function<void(IRequest&, int32_t)> onData;

    void OnRedirectReceived(IRequest&, const IResponse&, const std::string& location, int32_t status) override {
        add("redirect:" + std::to_string(status) + ":" + location);
    }
    void OnResponseStarted(IRequest&, const IResponse& response) override {
        {
            std::lock_guard lock(_mutex);
            _headers = response.GetResponseHeaders();
        }
        add("started:" + std::to_string(response.GetHttpStatusCode()));
    }
    void OnDataReceived(IRequest& request, const char* bytes, int32_t size) override {
        {
            std::lock_guard lock(_mutex);
            _body.append(bytes, static_cast<size_t>(size));
        }
        add("data:" + std::to_string(size));
        if (onData) onData(request, size);
    }
    void OnError(int32_t code, const std::string& message, int64_t bytesSoFar) override {
        add("error:" + std::to_string(code) + ":" + message + ":" + std::to_string(bytesSoFar));
    }
    void OnSucceeded(int64_t total) override { add("succeeded:" + std::to_string(total)); }
    void OnCanceled() override { add("canceled"); }

    std::vector<std::string> events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }
    std::string body() const {
        std::lock_guard lock(_mutex);
        return _body;
    }
    HeaderMap headers() const {
        std::lock_guard lock(_mutex);
        return _headers;
    }
    // Waits until at least n events were recorded.
    bool waitForEvents(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _events.size() >= n; });
    }

private:
    void add(std::string event) {
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
        _changed.notify_all();
    }

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<std::string> _events;
    std::string _body;
    HeaderMap _headers;
};

}  // namespace net::qo::requesttest
