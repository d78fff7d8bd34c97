#pragma once

// One message of a range task to its manager: a state change, the response
// head, a block of body bytes or a DNS timing. The manager's task loop hands
// head, data and state messages to the cache writer; a message is used by one
// thread at a time. The data block belongs to the message until a consumer
// takes it by clearing `_data`; the message frees what is left.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace net::qo {
class HttpParams;
}  // namespace net::qo

enum DLTaskMessageType : int32_t {
    kDLTaskMessageState = 0,
    kDLTaskMessageHead = 1,
    kDLTaskMessageData = 2,
    kDLTaskMessageInvalid = 3,
    kDLTaskMessageDNSTime = 4,
};

enum DLTaskStateType : int32_t {
    kDLTaskStateConnecting = 0,
    kDLTaskStateConnected = 1,
    kDLTaskStateDownloading = 2,
    kDLTaskStateFinished = 4,
    kDLTaskStateError = 5,
    kDLTaskStateRedirect = 8,
    kDLTaskStateSent = 9,
    kDLTaskStateReceived = 10,
    kDLTaskStateDNSResolved = 11,
    kDLTaskStateIntercept = 12,
};

struct DLTaskMessage {
    using FreeFunction = void (*)(void*);

    DLTaskMessage() = default;
    ~DLTaskMessage() { releaseData(); }
    DLTaskMessage(const DLTaskMessage&) = delete;
    DLTaskMessage& operator=(const DLTaskMessage&) = delete;

    void releaseData() {
        if (_data != nullptr) (_freeFunction != nullptr ? _freeFunction : std::free)(_data);
        _data = nullptr;
    }

    DLTaskMessageType _type = kDLTaskMessageInvalid;
    DLTaskStateType _state = kDLTaskStateConnecting;
    std::string _urlIndex;
    // Byte position of a data block; for a head message the manager puts the
    // resource size there; for a finished state the size the task learnt.
    int64_t _position = -1;
    int64_t _length = 0;
    // Compressed bytes behind a data block; 0 when the body is not compressed.
    int64_t _networkBytes = 0;
    uint8_t* _data = nullptr;
    FreeFunction _freeFunction = nullptr;
    std::shared_ptr<net::qo::HttpParams> _httpParams;
};
