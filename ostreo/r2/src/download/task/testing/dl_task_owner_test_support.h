/*
 * Lets a test stand in for the network beneath a range task. The environment from RequestLog::env
 * gives the task a factory whose requests only store their byte range, their delegate and a
 * destroyed flag. The test picks a request by its index, gets the task back from the delegate and
 * feeds head, data and state messages straight into dispatchDLTaskMessage. The log must outlive
 * each environment made from it, because the factory keeps a plain pointer to the log.
 */
#pragma once

// Test helpers for the owners of range tasks: a request that only records
// what it is told (the test plays the network by dispatching messages through
// the task that started it) and builders for the task's messages.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/net/i_request.h"

namespace dl_owner_test {

// Only the status code and the headers come from the test; the other answers are constants, and
// nothing changes after construction.
class StubResponse final : public net::qo::IResponse {
public:
    StubResponse(int32_t code, net::qo::HeaderMap headers) : _code(code), _headers(std::move(headers)) {}
    int32_t GetHttpStatusCode() const override { return _code; }
    std::string GetHttpStatusText() const override { return ""; }
    net::qo::HeaderMap GetResponseHeaders() const override { return _headers; }
    // iter is the caller's cursor and starts at 0. With two headers, the calls at 0 and 1 succeed
    // and leave iter at 2; the third call answers false and leaves name and value as they were.
    bool EnumerateHeaderLines(size_t& iter, std::string& name, std::string& value) const override {
        if (iter >= _headers.size()) return false;
        auto it = std::next(_headers.begin(), static_cast<std::ptrdiff_t>(iter++));
        name = it->first;
        value = it->second;
        return true;
    }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return 0; }
    std::string Negotiated_protocol() const override { return "http/1.1"; }
    std::string Proxy() const override { return ""; }
    std::string GetStatusLine() const override { return ""; }
    bool IsKeepAlive() const override { return true; }

private:
    int32_t _code;
    net::qo::HeaderMap _headers;
};

// Records Start and DestroyRequest; never calls its delegate by itself.
class RecordingRequest final : public net::qo::IRequest {
public:
    explicit RecordingRequest(std::string url) : url(std::move(url)) {}
    int32_t SetHttpMethod(const std::string&) override { return 0; }
    bool AddHeaders(const std::string&) override { return true; }
    void AddPreResolveDns(const std::string&, const std::string&) override {}
    void SetRequestParams(net::qo::RequestParamsType, const std::string&) override {}
    // Keeps the two ends of the byte range and drops other integer settings, so an end still at -1
    // was never set.
    void SetRequestParams(net::qo::RequestParamsType type, int64_t value) override {
        std::lock_guard lock(mutex);
        if (type == net::qo::RequestParamsType::kRangeStart) rangeStart = value;
        if (type == net::qo::RequestParamsType::kRangeEnd) rangeEnd = value;
    }
    void Start(std::shared_ptr<IEventDelegate> d) override {
        std::lock_guard lock(mutex);
        delegate = d;
    }
    void ReadData() override {}
    void Pause() override {}
    void DisableCache() override {}
    void SetLoadFlagExt(int32_t) override {}
    void SetRequestTimeoutMS(int32_t) override {}
    std::vector<std::string> GetMetricInfoArray() override { return {}; }
    // The delegate stays in place, so task() can still find the task afterwards and a test can
    // play messages that arrive after the destroy.
    void DestroyRequest() override {
        std::lock_guard lock(mutex);
        destroyed = true;
    }

    // The range task that started this request.
    std::shared_ptr<dl::DLTask> task() {
        // The result is null before Start, once the task is gone, or when the delegate is not a
        // DLTask: an expired weak pointer locks to an empty one, and casting that stays empty.
        std::lock_guard lock(mutex);
        return std::dynamic_pointer_cast<dl::DLTask>(delegate.lock());
    }
    bool isDestroyed() {
        std::lock_guard lock(mutex);
        return destroyed;
    }

    const std::string url;
    // Not recursive: a test that locks it to read the range fields must not call task() or
    // isDestroyed() while holding it.
    std::mutex mutex;
    // Weak: the task holds its request, so a strong link would be a cycle.
    std::weak_ptr<IEventDelegate> delegate;
    int64_t rangeStart = -1;
    int64_t rangeEnd = -1;
    bool destroyed = false;
};

// Hands out recording requests and keeps them in creation order.
class RequestLog {
public:
    dl::DLTaskEnv env(std::shared_ptr<turbo::Looper> looper = nullptr,
                      std::shared_ptr<const turbo::Clock> clock = nullptr) {
        dl::DLTaskEnv e;
        e.createRequest = [this](const std::string& url, bool) {
            auto request = std::make_shared<RecordingRequest>(url);
            std::lock_guard lock(_mutex);
            // The log shares ownership, so a request can still be examined after the task has let
            // go of it.
            _requests.push_back(request);
            return std::shared_ptr<net::qo::IRequest>(request);
        };
        e.looper = std::move(looper);
        e.clock = std::move(clock);
        return e;
    }
    size_t count() {
        std::lock_guard lock(_mutex);
        return _requests.size();
    }
    std::shared_ptr<RecordingRequest> at(size_t i) {
        std::lock_guard lock(_mutex);
        // An index past the end gives null rather than failing, so a test can probe for a request
        // that was not made.
        return i < _requests.size() ? _requests[i] : nullptr;
    }

private:
    std::mutex _mutex;
    std::vector<std::shared_ptr<RecordingRequest>> _requests;
};

inline turbo::refcount_ptr<DLTaskMessage> headMessage(int32_t code, net::qo::HeaderMap headers = {}) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageHead;
    message->_state = kDLTaskStateDownloading;
    message->_position = 0;
    message->_httpParams = std::make_shared<net::qo::HttpParams>(StubResponse(code, std::move(headers)));
    return message;
}

inline turbo::refcount_ptr<DLTaskMessage> dataMessage(const std::string& bytes, int64_t position = 0) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageData;
    message->_state = kDLTaskStateDownloading;
    message->_position = position;
    message->_length = static_cast<int64_t>(bytes.size());
    // The extra byte keeps the size above zero for an empty string, where malloc(0) may return
    // null. It is neither written nor counted in _length.
    message->_data = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    std::memcpy(message->_data, bytes.data(), bytes.size());
    return message;
}

inline turbo::refcount_ptr<DLTaskMessage> stateMessage(DLTaskStateType state, int64_t position) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageState;
    message->_state = state;
    message->_position = position;
    return message;
}

// Plays a whole answer through the task: head, body, finished.
inline void playAnswer(dl::DLTask& task, int32_t code, const std::string& body, net::qo::HeaderMap headers = {}) {
    task.dispatchDLTaskMessage(headMessage(code, std::move(headers)));
    // A body of 5 bytes gives data at position 0 with length 5, then finished at position 5. An
    // empty body sends no data message and finishes at 0.
    if (!body.empty()) task.dispatchDLTaskMessage(dataMessage(body));
    task.dispatchDLTaskMessage(stateMessage(kDLTaskStateFinished, static_cast<int64_t>(body.size())));
}

}  // namespace dl_owner_test
