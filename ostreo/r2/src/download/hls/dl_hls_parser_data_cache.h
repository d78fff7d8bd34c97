#pragma once

// Raw bytes of a playlist that is being recognised and parsed: the download
// tasks deliver them in any order, the parser must see them in order, and
// what is left when parsing ends goes to the media cache. Keyed by byte
// position, at most kMemoryLimit bytes held. No lock of its own: every call
// comes from the download manager's task queue.
//
//   cache->insertData(message);                       // every data message
//   if (auto piece = cache->readContinuousData(index)) parser->parse(...);
//   cache->fetchRemainData(index, rest);              // when parsing ends

#include <cstdint>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/data_cache.h"
#include "ostreo/r2/src/download/dl_hole.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class DLHLSParserDataCache {
public:
    using MessagePtr = turbo::refcount_ptr<DLTaskMessage>;
    static constexpr int64_t kMemoryLimit = 100 * 1024 * 1024;

    DLHLSParserDataCache();
    DLHLSParserDataCache(const DLHLSParserDataCache&) = delete;
    DLHLSParserDataCache& operator=(const DLHLSParserDataCache&) = delete;

    // Keeps a copy of the message's bytes at its position.
    void insertData(const MessagePtr& message);
    // The bytes from mReadPosition on up to the first missing one, as one
    // data message; null when there are none. Advances mReadPosition.
    MessagePtr readContinuousData(const std::string& urlIndex);
    // Every block that reaches past mReadPosition, in position order, as data
    // messages; then the cache is emptied.
    void fetchRemainData(const std::string& urlIndex, std::vector<MessagePtr>& out);
    // The first missing range at or after mReadPosition; `end` is -1 when it
    // is open (no later block, size unknown).
    void findFirstHole(int64_t& start, int64_t& end) const;
    // The missing ranges within [start, end], appended to `holes`.
    void findTargetHoles(int64_t start, int64_t end, DLHoleList& holes) const;

    int64_t insertedSize() const { return mInsertedSize; }
    // Bytes the playlist's answer announced (Content-Length or the
    // Content-Range size); -1 while unknown.
    void setExpectedSize(int64_t size) { mFileSize = size; }
    int64_t expectedSize() const { return mFileSize; }
    // Every announced byte has reached the parser; true while the size is
    // unknown, where the end of the answer is all there is.
    bool holdsAllExpected() const { return mFileSize < 1 || mReadPosition >= mFileSize; }

    // First byte not yet handed to the parser; the manager sets it back to 0
    // while the media type is unknown.
    int64_t mReadPosition = 0;

private:
    int64_t searchSize() const;

    int64_t mFileSize = -1;
    DataCache mCache;
    int64_t mInsertedSize = 0;
};

using DLHLSParserDataCachePtr = turbo::refcount_ptr<DLHLSParserDataCache>;

}  // namespace velora
