/*
 * Surrounds a range task with scripted neighbours, so that a test can drive it step by step and
 * read back what it did. RequestFactory hands the task a FakeRequest, which stores the settings
 * and keeps the delegate given to Start; the test then plays answers, bytes, redirects and endings
 * through that delegate. Messages the task posts reach RecordingListener, which turns them into
 * lines and wakes waiting tests, while SwitchFlowController grants or refuses reads. Calls into
 * the task are made with the double's own mutex free, because the task may call the same double
 * again from inside them.
 */
#pragma once

// Test doubles of the range task's neighbours: a scripted request (records
// what the task sets and lets the test play the request layer's callbacks),
// a response with fixed status and headers, a listener that records every
// message as a line of text, and a flow controller with a switchable answer.
// Thread-safe where the task calls them from several threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/net/ns_proxy_info.h"

namespace dltasktest {

class FakeResponse final : public net::qo::IResponse {
public:
    FakeResponse(int32_t status, net::qo::HeaderMap headers, bool keepAlive = true)
        : _status(status), _headers(std::move(headers)), _keepAlive(keepAlive) {}
    int32_t GetHttpStatusCode() const override { return _status; }
    std::string GetHttpStatusText() const override { return {}; }
    net::qo::HeaderMap GetResponseHeaders() const override { return _headers; }
    // Ends the walk at once, so the headers given to the constructor can be seen only through
    // GetResponseHeaders.
    bool EnumerateHeaderLines(size_t&, std::string&, std::string&) const override { return false; }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return 0; }
    std::string Negotiated_protocol() const override { return "http/1.1"; }
    std::string Proxy() const override { return {}; }
    std::string GetStatusLine() const override { return {}; }
    bool IsKeepAlive() const override { return _keepAlive; }

private:
    int32_t _status;
    net::qo::HeaderMap _headers;
    bool _keepAlive;
};

// Records the configuration; the test plays the callbacks through the
// delegate the task started it with.
class FakeRequest final : public net::qo::IRequest {
public:
    FakeRequest(std::string url, bool fromRedirect) : url(std::move(url)), fromRedirect(fromRedirect) {}

    int32_t SetHttpMethod(const std::string& m) override {
        std::lock_guard lock(mutex);
        method = m;
        return 0;
    }
    // A second call replaces the text instead of adding to it, so header() shows the latest call
    // only.
    bool AddHeaders(const std::string& text) override {
        std::lock_guard lock(mutex);
        headers = text;
        return true;
    }
    void AddPreResolveDns(const std::string& host, const std::string& ips) override {
        std::lock_guard lock(mutex);
        dnsHost = host;
        dnsIps = ips;
    }
    // Text and integer settings go to separate maps keyed by the enum's number. Setting one type
    // through both overloads leaves an entry in each map, and setting it twice through the same
    // overload keeps the later value.
    void SetRequestParams(net::qo::RequestParamsType type, const std::string& value) override {
        std::lock_guard lock(mutex);
        textParams[static_cast<int>(type)] = value;
    }
    void SetRequestParams(net::qo::RequestParamsType type, int64_t value) override {
        std::lock_guard lock(mutex);
        intParams[static_cast<int>(type)] = value;
    }
    // Like the real kinds, a destroyed request never starts.
    void Start(std::shared_ptr<IEventDelegate> d) override {
        std::lock_guard lock(mutex);
        if (destroys == 0) delegate = std::move(d);
    }
    // Only counts the request for more data. No bytes follow by themselves; the test decides when
    // to call data() or block().
    void ReadData() override {
        std::lock_guard lock(mutex);
        ++reads;
    }
    // Answers with the figure set by the latest data() or block(), which stays until the next such
    // call.
    int64_t BufferedBodyBytes() const override {
        std::lock_guard lock(mutex);
        return buffered;
    }
    void Pause() override {
        std::lock_guard lock(mutex);
        ++pauses;
    }
    void DisableCache() override {}
    void SetLoadFlagExt(int32_t flags) override {
        std::lock_guard lock(mutex);
        // Flags accumulate over calls: 1 followed by 4 leaves 5.
        loadFlags |= flags;
    }
    void SetRequestTimeoutMS(int32_t) override {}
    std::vector<std::string> GetMetricInfoArray() override {
        std::lock_guard lock(mutex);
        return metrics;
    }
    // Drops the delegate as the real layer does (no cycle with the task).
    void DestroyRequest() override {
        std::lock_guard lock(mutex);
        // A count rather than a flag, so a repeated destroy shows as 2. Start also reads it to
        // turn down a late delegate.
        ++destroys;
        delegate.reset();
    }

    // Plays the request layer.
    void respond(int32_t status, net::qo::HeaderMap h = {}, bool keepAlive = true) {
        FakeResponse response(status, std::move(h), keepAlive);
        // delegateOf() returns a reference of its own, which keeps the delegate alive for the
        // whole call even if the callback destroys this request and so clears the member. Play
        // this, like data, redirect, succeed and fail, only between Start and DestroyRequest,
        // while there is a delegate.
        delegateOf()->OnResponseStarted(*this, response);
    }
    // following: what the request says it holds behind these bytes.
    void data(const std::string& bytes, int64_t following = 0) {
        {
            // The figure must be in place before the callback, since the task may ask
            // BufferedBodyBytes from inside it. The inner scope ends first because that question
            // takes this same mutex, which is not recursive.
            std::lock_guard lock(mutex);
            buffered = following;
        }
        // The task gets a view into the caller's string, good only during the call, whereas
        // block() hands over memory of its own.
        delegateOf()->OnDataReceived(*this, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // The same bytes as a malloc'd block handed to the task.
    void block(const std::string& bytes, int64_t following = 0) {
        {
            std::lock_guard lock(mutex);
            buffered = following;
        }
        // A destroyed request has no delegate left and delivers nothing.
        auto to = delegateOf();
        if (to == nullptr) return;
        // Allocated only after the delegate check, so nothing is left behind when there is nobody
        // to take it. An empty string still gets one byte, because malloc(0) may return null.
        auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        std::memcpy(copy, bytes.data(), bytes.size());
        // Ownership of the copy passes to the receiver here; this double does not free it.
        to->OnDataBlockReceived(*this, copy, static_cast<int32_t>(bytes.size()));
    }
    void redirect(const std::string& location) {
        // The target is given twice, as a Location header and as a plain argument, so the task
        // sees the same address whichever one it reads.
        FakeResponse response(302, {{"Location", location}});
        delegateOf()->OnRedirectReceived(*this, response, location, 302);
    }
    void succeed() { delegateOf()->OnSucceeded(0); }
    void fail(int32_t code) { delegateOf()->OnError(code, "failed", 0); }

    // Copies the pointer under the lock so that the caller can use it after the lock is released.
    // Null before Start and after DestroyRequest.
    std::shared_ptr<IEventDelegate> delegateOf() {
        std::lock_guard lock(mutex);
        return delegate;
    }
    std::string header() {
        std::lock_guard lock(mutex);
        return headers;
    }
    int64_t intParam(net::qo::RequestParamsType type) {
        std::lock_guard lock(mutex);
        auto it = intParams.find(static_cast<int>(type));
        // -999 marks a setting that was never made, so a recorded 0 or -1 can be told from a
        // missing one.
        return it == intParams.end() ? -999 : it->second;
    }
    std::string textParam(net::qo::RequestParamsType type) {
        std::lock_guard lock(mutex);
        auto it = textParams.find(static_cast<int>(type));
        // The marker tells a setting that was never made from one recorded as an empty string.
        return it == textParams.end() ? "<unset>" : it->second;
    }
    int readCount() {
        std::lock_guard lock(mutex);
        return reads;
    }
    int pauseCount() {
        std::lock_guard lock(mutex);
        return pauses;
    }
    int destroyCount() {
        std::lock_guard lock(mutex);
        return destroys;
    }

    const std::string url;
    const bool fromRedirect;
    // Mutable because the const BufferedBodyBytes locks it too.
    mutable std::mutex mutex;
    int64_t buffered = 0;
    // A strong link: once started, the delegate stays alive until DestroyRequest clears this, even
    // if its other owners have let go.
    std::shared_ptr<IEventDelegate> delegate;
    std::string method = "<unset>";
    std::string headers;
    std::string dnsHost;
    std::string dnsIps;
    std::map<int, std::string> textParams;
    std::map<int, int64_t> intParams;
    std::vector<std::string> metrics;
    int32_t loadFlags = 0;
    int reads = 0;
    int pauses = 0;
    int destroys = 0;
};

// Every request the task asked for, in order. Thread-safe.
class RequestFactory {
public:
    std::shared_ptr<net::qo::IRequest> create(const std::string& url, bool fromRedirect) {
        std::lock_guard lock(_mutex);
        // A refused request is not recorded, so count() does not move and waitForCount is not
        // woken.
        if (refuse) return nullptr;
        auto request = std::make_shared<FakeRequest>(url, fromRedirect);
        // Copied at creation: changing nextMetrics later affects only requests made after that.
        request->metrics = nextMetrics;
        _requests.push_back(request);
        _changed.notify_all();
        return request;
    }
    size_t count() {
        std::lock_guard lock(_mutex);
        return _requests.size();
    }
    std::shared_ptr<FakeRequest> at(size_t i) {
        std::lock_guard lock(_mutex);
        return i < _requests.size() ? _requests[i] : nullptr;
    }
    std::shared_ptr<FakeRequest> last() {
        std::lock_guard lock(_mutex);
        return _requests.empty() ? nullptr : _requests.back();
    }
    // True as soon as at least n requests exist, at once if they already do; false after 20
    // seconds. The condition is checked again on each wake-up, so a spurious one does not end the
    // wait.
    bool waitForCount(size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _requests.size() >= n; });
    }

    // This and nextMetrics are read under the factory's private lock, which a test cannot take, so
    // set them while no task can be asking for a request.
    bool refuse = false;
    std::vector<std::string> nextMetrics;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::shared_ptr<FakeRequest>> _requests;
};

// Records messages as lines: "head:<status>", "data:<pos>:<len>[:<net>]",
// "finished:<pos>", "error:<code>", "redirect:<url>", "intercept:<url>",
// "connected:<ms>", "sent:<ms>", "received:<ms>", "dns:<ms>", "invalid".
class RecordingListener final : public dl::DLTaskListener {
public:
    void postDLTaskMessage(const std::shared_ptr<dl::DLTask>& task,
                           const turbo::refcount_ptr<DLTaskMessage>& m) override {
        // Read before taking the lock: the task is the sender, mid-post.
        const int64_t taskPosition = task ? task->curReadPosition() : -1;
        std::string line;
        // A type outside these cases leaves the line empty, but it is still recorded as an event.
        switch (m->_type) {
            case kDLTaskMessageHead:
                // A head message without parameters is recorded as "head:-1".
                line = "head:" + std::to_string(m->_httpParams ? m->_httpParams->GetResponseCode() : -1);
                break;
            case kDLTaskMessageData:
                line = "data:" + std::to_string(m->_position) + ":" + std::to_string(m->_length);
                // The network count is added only when it is not zero: 4 bytes at position 0 give
                // "data:0:4", or "data:0:4:3" with a network count of 3.
                if (m->_networkBytes != 0) line += ":" + std::to_string(m->_networkBytes);
                break;
            case kDLTaskMessageDNSTime:
                line = "dns:" + std::to_string(m->_position);
                break;
            case kDLTaskMessageInvalid:
                line = "invalid";
                break;
            case kDLTaskMessageState:
                line = stateLine(*m);
                break;
        }
        std::lock_guard lock(_mutex);
        // The body, the position and the line are added under one lock, so a test woken by a data
        // line also finds its bytes in the body. A data message without a buffer leaves a line
        // only.
        if (m->_type == kDLTaskMessageData && m->_data != nullptr) {
            body.append(reinterpret_cast<const char*>(m->_data), static_cast<size_t>(m->_length));
            positionsAtPost.push_back(taskPosition);
        }
        events.push_back(line);
        _changed.notify_all();
    }
    void postDLTaskMessages(const std::shared_ptr<dl::DLTask>& task,
                            const std::vector<turbo::refcount_ptr<DLTaskMessage>>& messages) override {
        {
            // The lock is released before the loop, because postDLTaskMessage takes it again for
            // each message. A message posted singly leaves no entry here, which is how a test
            // tells batches from single posts.
            std::lock_guard lock(_mutex);
            batches.push_back(messages.size());
        }
        for (const auto& m : messages) postDLTaskMessage(task, m);
    }
    void requestProxyInfo(net::qo::ns_proxy_info* info) override {
        std::lock_guard lock(_mutex);
        // The url is the question and is kept for the test; the remaining fields are filled in as
        // the answer from proxy.
        proxyQuestionUrl = info->url;
        info->type = proxy.type;
        info->host = proxy.host;
        info->port = proxy.port;
        info->extraHeaders = proxy.extraHeaders;
    }
    void onRedirUrl(const std::string&, const std::string&) override {}
    // The pre-start step is switched on by filling preStartExtra; while that is empty the task is
    // told there is nothing to handle.
    bool shouldHandleDLTaskPreStart() override { return !preStartExtra.empty(); }
    void onDLTaskPreStart(const std::map<std::string, std::string>& request,
                          std::map<std::string, std::string>& extra) override {
        preStartSeen = request;
        // Replaces whatever the task had in extra; entries are not merged.
        extra = preStartExtra;
    }
    // Adds what the test scripted to what the task reported, without taking the lock. Each part is
    // read atomically, but the sum is not one snapshot of both.
    int64_t getQueuedDataSize() const override { return queued + held; }
    // bytes is a change, not a total: 300 followed by -100 leaves 200 held.
    void onDataHeld(int64_t bytes) override { held += bytes; }
    int requestCachedFD(const std::string&) override { return 0; }
    bool shouldCallbackDataAsSoonAsPossible(int32_t, int64_t) override { return asap; }
    int32_t getNormalConnectAvgTimeMs() override { return connectAvgMs; }
    int64_t getDefaultContinueReadThreshold() override { return defaultThreshold; }
    int64_t getAverageTaskSpeed(int64_t) override { return averageSpeed; }

    // Returns a copy, so a test can walk the events while the task goes on posting.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(_mutex);
        return events;
    }
    std::string bodySnapshot() {
        std::lock_guard lock(_mutex);
        return body;
    }
    // Sizes of the message batches posted in one call.
    std::vector<size_t> batchSnapshot() {
        std::lock_guard lock(_mutex);
        return batches;
    }
    // The sending task's read position as each data message was posted.
    std::vector<int64_t> positionsAtPostSnapshot() {
        std::lock_guard lock(_mutex);
        return positionsAtPost;
    }
    // The first line starting with one of the prefixes, once there; empty
    // when the (generous) guard runs out.
    std::string waitForAny(const std::vector<std::string>& prefixes,
                           std::chrono::seconds guard = std::chrono::seconds(30)) {
        // Every wake-up scans from the oldest event, so a line recorded before the call matches at
        // once. Event order decides, not prefix order: with "head:200" then "data:0:4" recorded,
        // the prefixes "data:" and "head:" give "head:200".
        std::unique_lock lock(_mutex);
        std::string found;
        _changed.wait_for(lock, guard, [&] {
            for (const auto& e : events) {
                for (const auto& p : prefixes) {
                    // rfind with position 0 tries only the start of the line, which makes this a
                    // starts-with test; an empty prefix matches any line.
                    if (e.rfind(p, 0) == 0) {
                        found = e;
                        return true;
                    }
                }
            }
            return false;
        });
        return found;
    }

    net::qo::ns_proxy_info proxy;
    std::string proxyQuestionUrl;
    std::map<std::string, std::string> preStartExtra;
    std::map<std::string, std::string> preStartSeen;
    std::atomic<int64_t> queued{0};
    // Burst bytes the task says it holds (onDataHeld), counted as queued.
    std::atomic<int64_t> held{0};
    std::atomic<bool> asap{false};
    int32_t connectAvgMs = -1;
    int64_t defaultThreshold = -1;
    std::atomic<int64_t> averageSpeed{-1};

private:
    static std::string stateLine(const DLTaskMessage& m) {
        // Built from the length, not up to a terminating zero, since the buffer need not have one;
        // no buffer gives an empty payload.
        const std::string payload =
            m._data != nullptr ? std::string(reinterpret_cast<const char*>(m._data), static_cast<size_t>(m._length))
                               : std::string();
        switch (m._state) {
            case kDLTaskStateFinished:
                return "finished:" + std::to_string(m._position);
            case kDLTaskStateError:
                // For an error the position field carries the code, not an offset.
                return "error:" + std::to_string(m._position);
            case kDLTaskStateRedirect:
                return "redirect:" + payload;
            case kDLTaskStateIntercept:
                // Carries both the number in the position field and the payload, in that order.
                return "intercept:" + std::to_string(m._position) + ":" + payload;
            case kDLTaskStateConnected:
                return "connected:" + std::to_string(m._position);
            case kDLTaskStateSent:
                return "sent:" + std::to_string(m._position);
            case kDLTaskStateReceived:
                return "received:" + std::to_string(m._position);
            default:
                // States without a name of their own still leave a readable line with their
                // number, so an unexpected one shows up in the events.
                return "state" + std::to_string(static_cast<int>(m._state)) + ":" + std::to_string(m._position);
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> events;
    std::string body;
    std::vector<size_t> batches;
    std::vector<int64_t> positionsAtPost;
};

// Grants or refuses; records the extras of the last query.
class SwitchFlowController final : public FlowControlInterface {
public:
    int64_t queryTokens(int64_t tokens, int64_t readSize, const std::map<std::string, std::string>& extras,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) override {
        std::lock_guard lock(mutex);
        ++queries;
        lastReadSize = readSize;
        lastExtras = extras;
        // Only the latest refused receiver is kept; an earlier one still waiting is replaced and
        // will not be notified.
        if (!grant) waiting = receiver;
        // A grant returns the tokens argument; readSize is only recorded for the test.
        return grant ? tokens : 0;
    }
    void notifyAllWaitingReceiver() override {
        std::shared_ptr<WaitingFlowControlReceiverInterface> r;
        {
            std::lock_guard lock(mutex);
            // Moving the receiver out empties the slot, so a second notify without a new refusal
            // does nothing.
            r = std::move(waiting);
        }
        // Called with the mutex free, because a woken receiver may query again at once, and
        // queryTokens takes the same mutex.
        if (r) r->onNotify();
    }

    std::mutex mutex;
    // Setting this back to true wakes nobody; a receiver refused earlier also needs
    // notifyAllWaitingReceiver.
    bool grant = true;
    int queries = 0;
    int64_t lastReadSize = 0;
    std::map<std::string, std::string> lastExtras;
    std::shared_ptr<WaitingFlowControlReceiverInterface> waiting;
};

}  // namespace dltasktest
