#include "ostreo/r2/src/download/hls/dl_hls_parser_data_cache.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "ostreo/r2/src/download/cache/dl_cache_ops_holes.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

// A data message owning a copy of `size` bytes; an error message without
// bytes when the copy cannot be allocated.
DLHLSParserDataCache::MessagePtr hlsCacheMessage(const std::string& urlIndex, int64_t position, const uint8_t* bytes,
                                                 int64_t size) {
    DLHLSParserDataCache::MessagePtr message(new DLTaskMessage());
    message->_urlIndex = urlIndex;
    message->_position = position;
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (copy == nullptr) {
        message->_type = kDLTaskMessageState;
        message->_state = kDLTaskStateError;
        return message;
    }
    std::memcpy(copy, bytes, static_cast<std::size_t>(size));
    message->_type = kDLTaskMessageData;
    message->_length = size;
    message->_data = copy;
    return message;
}

}  // namespace

DLHLSParserDataCache::DLHLSParserDataCache() {
    int64_t pruned = 0;
    mCache.updateConfig(kMemoryLimit, pruned, true, true);
}

void DLHLSParserDataCache::insertData(const MessagePtr& message) {
    if (!message || message->_data == nullptr || message->_length < 1) return;
    const int64_t size = message->_length;
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (copy == nullptr) {
        VLOGW("no memory for %lld playlist bytes", static_cast<long long>(size));
        return;
    }
    std::memcpy(copy, message->_data, static_cast<std::size_t>(size));
    int64_t pruned = 0;
    mCache.insertDataBlock(message->_position, size, copy, pruned);
    mInsertedSize += size;
    VLOGD("_position %lld _bufferSize %d", static_cast<long long>(message->_position), static_cast<int>(size));
}

DLHLSParserDataCache::MessagePtr DLHLSParserDataCache::readContinuousData(const std::string& urlIndex) {
    const int64_t room = mInsertedSize - mReadPosition;
    if (room <= 0) return {};
    // Measure first, so a hole at the read position costs no allocation.
    int64_t contiguous = 0;
    const uint8_t* single = nullptr;
    int64_t pieces = 0;
    for (int64_t at = mReadPosition; contiguous < room;) {
        ReadResult part;
        mCache.readData(at, room - contiguous, part);
        if (part.size <= 0 || part.data == nullptr) break;
        if (pieces++ == 0) single = part.data;
        contiguous += part.size;
        at += part.size;
    }
    if (contiguous == 0) return {};
    MessagePtr message;
    if (pieces == 1) {
        message = hlsCacheMessage(urlIndex, mReadPosition, single, contiguous);
    } else {
        auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(contiguous)));
        message = MessagePtr(new DLTaskMessage());
        message->_urlIndex = urlIndex;
        message->_position = mReadPosition;
        if (buffer == nullptr) {
            message->_type = kDLTaskMessageState;
            message->_state = kDLTaskStateError;
            return message;
        }
        int64_t copied = 0;
        while (copied < contiguous) {
            ReadResult part;
            mCache.readData(mReadPosition + copied, contiguous - copied, part);
            if (part.size <= 0 || part.data == nullptr) break;
            std::memcpy(buffer + copied, part.data, static_cast<std::size_t>(part.size));
            copied += part.size;
        }
        message->_type = kDLTaskMessageData;
        message->_length = copied;
        message->_data = buffer;
    }
    if (message->_type != kDLTaskMessageData) return message;
    mReadPosition += message->_length;
    VLOGD("mReadPosition %lld fileSize %lld readResult.size %d", static_cast<long long>(mReadPosition),
          static_cast<long long>(mFileSize), static_cast<int>(message->_length));
    return message;
}

void DLHLSParserDataCache::fetchRemainData(const std::string& urlIndex, std::vector<MessagePtr>& out) {
    for (const CacheNode* block : mCache.dataRecords()) {
        if (block->end() <= mReadPosition || block->data == nullptr) continue;
        out.push_back(hlsCacheMessage(urlIndex, block->pos, block->data, block->len));
    }
    mCache.clear();
}

int64_t DLHLSParserDataCache::searchSize() const {
    // An unknown size is searched as unbounded, so the hole after the last
    // block is reported from where it starts.
    return mFileSize >= 1 ? mFileSize : std::numeric_limits<int64_t>::max();
}

void DLHLSParserDataCache::findFirstHole(int64_t& start, int64_t& end) const {
    start = mReadPosition;
    int64_t length = 0;
    const int64_t size = searchSize();
    DLCacheOpsHoles::findFirstHole(mCache, size, start, length);
    if (length < 1) {
        end = start - 1;
    } else if (mFileSize < 1 && length >= size - start) {
        end = -1;
    } else {
        end = start + length - 1;
    }
}

void DLHLSParserDataCache::findTargetHoles(int64_t start, int64_t end, DLHoleList& holes) const {
    DLCacheOpsHoles::findTargetHoles(mCache, searchSize(), start, end, holes);
}

}  // namespace velora
