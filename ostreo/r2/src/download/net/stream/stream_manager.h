#pragma once

// Registry of the media streams the embedding app supplies under
// "cestream://" URLs, and the entry that makes a request for one. Thread-safe:
// one process-wide mutex guards the registry.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/download/net/i_request.h"

namespace stream {

// An input stream of the app. Implementations need not be thread-safe: a
// request calls read on its own loop only; close comes from the registry.
class MediaInputStream {
public:
    virtual ~MediaInputStream() = default;
    // Places up to length bytes at buffer + offset. Returns the count (> 0),
    // 0 when no data is there yet, -1 at the end, below -1 an error. May block.
    virtual int read(char* buffer, int offset, int length) = 0;
    // Called when the stream leaves the registry.
    virtual void close() = 0;
};

class StreamManager {
public:
    static StreamManager* getInstance();
    // True exactly for URLs that begin with "cestream://".
    static bool isStreamPlay(const std::string& url);
    // A request for the stream registered under url; it fails at Start when
    // there is none.
    static std::shared_ptr<net::qo::IRequest> CreateRequest(const std::string& url);

    // Registers the app's stream; a stream already there is closed and
    // replaced. False for a URL that is not a stream URL or a null stream.
    bool addStream(const std::string& url, std::shared_ptr<MediaInputStream> stream);
    std::shared_ptr<MediaInputStream> getStreamByUrl(const std::string& url);
    // Closes and forgets the stream of url.
    void removeStreamByUrl(const std::string& url);

private:
    StreamManager() = default;

    std::mutex _lock;
    std::map<std::string, std::shared_ptr<MediaInputStream>> _streams;
};

}  // namespace stream
