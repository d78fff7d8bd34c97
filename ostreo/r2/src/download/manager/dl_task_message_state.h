#pragma once

// What a download manager learns from its range tasks' messages: the bytes
// queued and received, the main answer's head (server, type, encoding,
// keep-alive, length, how the body is carried), the last segment error and
// redirect, range support of segments, the first data per origin and the
// urgency spans of early delivery. Fed on the manager's task queue; the
// atomics are read from any thread, the texts under the manager's state lock.
//
//   state.noteTransferKind(head);
//   state.downloadMediaBytes.fetch_add(message->_length);
//   if (state.mainContentLength.load() > 0) report(state.mainContentLength.load());

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace net::qo {
class HttpParams;
}

namespace dl {

// How the answers carry their bodies, as the last head that told says;
// reported as the HTTP feature figure (keep these numbers).
enum class DLTransferKind : int32_t {
    kUnknown = 0,
    kRangedLength = 1,  // a known length and a Content-Range span
    kChunked = 2,       // chunked transfer coding: the length is unknown
    kUntilClose = 3,    // the body runs until the connection closes
};

// Runs work once the first data came from the origin whose head came last.
class DLManagerFirstRecvHelper {
public:
    void setUrlAtHeaderReceived(const std::string& url);
    void runIfFirstDataReceived(const std::function<void()>& fn);
    void runIfAfterFirstDataReceived(const std::function<void()>& fn);

private:
    std::mutex _lock;
    std::string _origin;
    int _state = 0;
    std::vector<std::function<void()>> _pending;
};

struct DLTaskMessageState {
    // kUnknown when the head does not tell.
    static DLTransferKind transferKindOf(const net::qo::HttpParams& params);
    // Keeps the head's kind when it tells one.
    void noteTransferKind(const net::qo::HttpParams& params);
    // Segments that count as urgent: urgentMs over the average segment
    // length, 2 when that is unknown; kept once computed.
    int32_t cacheUrgentTsCount(int32_t urgentMs, int32_t averageSegmentMs);
    // Bytes that count as urgent at bitRate (bits/s), held at the int64
    // limits; kept once computed.
    int64_t cacheUrgentDataSpan(int32_t urgentMs, int64_t bitRate);

    DLManagerFirstRecvHelper firstRecv;
    std::atomic<DLTransferKind> transferKind{DLTransferKind::kUnknown};
    std::atomic<int64_t> queuedDataSize{0};
    // Bytes the tasks hold in bursts not yet posted (onDataHeld). Never
    // reset: each task gives back what it told, also when stopped.
    std::atomic<int64_t> heldDataSize{0};
    std::atomic<int32_t> keepAliveFlag{-1};
    std::atomic<int64_t> mainContentLength{-1};
    // The main file's size as its server last announced it in a head it
    // passed.
    std::atomic<int64_t> announcedFileSize{-1};
    std::atomic<int64_t> downloadMediaBytes{0};
    std::atomic<int64_t> downloadNetworkBytes{0};
    std::atomic<int64_t> freeFlowBytes{0};
    std::atomic<int32_t> finishedTaskCount{0};
    std::atomic<int32_t> segmentErrorCode{0};
    std::atomic<int32_t> tsSupportRangeRequest{-1};
    std::atomic<bool> rangeResultNotified{false};
    std::atomic<int64_t> reportedContentLength{0};
    std::atomic<int64_t> defaultContinueReadThreshold{-1};
    // Urgency spans of early delivery, computed once.
    std::atomic<int32_t> urgentTsCount{-1};
    std::atomic<int64_t> urgentDataSpan{-1};
    // Under the manager's state lock.
    std::string serverIp;
    std::string contentType;
    std::string contentEncoding;
    std::string segmentErrorText;
    std::string lastRedirectFrom;
    std::string lastRedirectTo;
};

}  // namespace dl
