#pragma once

// What a download manager learns from its range tasks' messages: the bytes
// queued and received, the main answer's head (server, type, encoding,
// keep-alive, length), the last segment error and redirect, range support
// of segments, and the urgency spans of early delivery. Fed on the
// manager's task queue; the atomics are read from any thread, the texts
// under the manager's state lock.
//
//   state.downloadMediaBytes.fetch_add(message->_length);
//   if (state.mainContentLength.load() > 0) report(state.mainContentLength.load());

#include <atomic>
#include <cstdint>
#include <string>

namespace dl {

struct DLTaskMessageState {
    std::atomic<int64_t> queuedDataSize{0};
    std::atomic<int32_t> keepAliveFlag{-1};
    std::atomic<int64_t> mainContentLength{-1};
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
