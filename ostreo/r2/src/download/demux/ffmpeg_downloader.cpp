/*
 * Serves one demuxer input from a download manager that other users of the same resource may
 * share. open reads the options, joins the wrapper and starts it; an HLS open then points the read
 * index at its item and rewinds the position. read fetches at that index and position and moves
 * on, seek moves the position and tells the wrapper, close leaves. For segments, a version and a
 * digest of the bytes handed on keep two versions of a file from being spliced together.
 */
#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Signed queries stay out of the log.
std::string downloaderLogUrl(const std::string& url) { return url.substr(0, url.find('?')); }

int64_t wallClockNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Matches by prefix, so a longer key that starts with `key` answers too. The string belongs to the
// dictionary and is gone once that is freed.
const char* dictValue(AVDictionary* dict, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, AV_DICT_IGNORE_SUFFIX);
    return entry != nullptr ? entry->value : nullptr;
}

// The first entry of a name wins.
void copyOptionsToMap(AVDictionary* dict, IDLManager::Options& map) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (entry->key != nullptr && entry->value != nullptr) map.emplace(entry->key, entry->value);
    }
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FFmpegDownloader::FFmpegDownloader(std::shared_ptr<const turbo::Clock> clock)
    : mClock(clock ? std::move(clock) : turbo::steadyClock()), mTaskQueue(turbo::Looper::defaultLooper()) {}

FFmpegDownloader::~FFmpegDownloader() { VLOGD("release %p", static_cast<void*>(this)); }

// Takes over the options: it copies them and frees the dictionary, leaving the caller's pointer
// null. Stream, settings and data source are optional, and a missing one just skips its part, but
// without a wrapper the open fails. Otherwise the answer is that of the wrapper's start.
int FFmpegDownloader::open(const char* url, int /*flags*/, AVDictionary** options, AVIOInterruptCB* interruptCallback) {
    auto optionMap = std::make_shared<IDLManager::Options>();
    std::string cacheKey;
    if (options != nullptr && *options != nullptr) {
        if (const char* key = dictValue(*options, "cache_key")) cacheKey = key;
        if (const char* offset = dictValue(*options, "media_byte_offset")) {
            mMediaByteOffset = std::strtoll(offset, nullptr, 10);
            // With media_byte_offset 4096 reading starts at 4096, which seek reports as 0. Zero,
            // negative or non-numeric values leave the start at 0.
            if (mMediaByteOffset > 0) mReadPosition = mMediaByteOffset;
        }
        copyOptionsToMap(*options, *optionMap);
        av_dict_free(options);
    }
    mUrl = url != nullptr ? url : "";
    mInterruptCallback = interruptCallback;
    {
        std::lock_guard guard(mInterruptMutex);
        mWaitInterrupt = interruptCallback;
    }
    if (!mTaskQueue.isDetached()) mTaskQueue.start();

    mStream = r2::FFmpegMediaStream::mediaStreamFromICB(interruptCallback);
    VLOGD("this:%p, ffmpegStream:%p, filename:%s", static_cast<void*>(this), static_cast<void*>(mStream.get()),
          downloaderLogUrl(mUrl).c_str());
    if (mStream) {
        mDataSource = mStream->getFFmpegMediaStreamInfoProvider();
        mStreamListener = mStream->getFFmpegMediaStreamListener();
        if (mDataSource) mSettings = mDataSource->getVeloraSettings();
    }

    // Joining makes this user reachable from other users' threads and the
    // manager's loop at once: what they ask about is set before.
    if (mSettings) mBTypeFeature = mSettings->getBTypeFeature();
    auto wrapper = DLManagerWrapper::createDLManagerIfNeeded(self(), mUrl, cacheKey);
    {
        // The manager's messages read it under this lock.
        std::lock_guard guard(mMutex);
        mDLManagerWrapper = std::move(wrapper);
    }
    VLOGI("this:%p, new dlManagerWrapper:%p", static_cast<void*>(this), static_cast<void*>(mDLManagerWrapper.get()));
    if (mSettings) {
        mSettings->addCacheListener(std::weak_ptr<SettingsCacheListener>(self()));
        mSettings->addVeloraStrUpdateListener(std::weak_ptr<VeloraStrUpdateListener>(self()));
        initConfig();
    }
    int64_t preloadSize = -1;
    if (mStream) {
        mStream->setMediaDataSourceObserver(self());
        preloadSize = mStream->getConfigPreloadSize();
    }
    if (!mDLManagerWrapper) {
        // No manager can be made: nothing can serve this input.
        VLOGE("no download manager for %s", downloaderLogUrl(mUrl).c_str());
        return -1;
    }
    mMainUrlIndex = mDLManagerWrapper->getMainUrlIndex();
    // Set before start, for the manager may ask for the read index as soon as it runs.
    setReadIndex(mMainUrlIndex);
    if (mDataSource) {
        if (auto collector = mDataSource->getStatisticsCollector()) {
            collector->addCollectStatListener(std::weak_ptr<CollectStatisticsListener>(self()));
            mDLManagerWrapper->addStatisticsCollector(collector.get());
        }
    }
    if (mStreamListener) mDLManagerWrapper->appendUserType(std::to_string(mStreamListener->getUserType()));
    if (mStream) mDLManagerWrapper->setBackRecord(self(), mStream->getBackDNSRecord());

    const int result = mDLManagerWrapper->start(self(), mUrl, optionMap, preloadSize);
    mDLManagerWrapper->setLastPlayTimeUs(wallClockNowUs());
    updateCleanTimeScale();
    cleanCacheAsync();
    return result;
}

// A positive count moves the position, 0 leaves it, and a negative one is recorded as an error.
// mReadStartTimeMs holds a time while the read runs and -1 once it is over.
int FFmpegDownloader::read(uint8_t* buffer, int size) {
    mReadStartTimeMs = nowMs();
    int n = -1;
    if (mDLManagerWrapper) {
        std::string index = readIndex();
        n = mDLManagerWrapper->read(self(), index, mReadPosition, buffer, size);
        // Checked before the position moves, because the check reads again at mReadPosition and
        // takes it as the number of bytes handed on.
        n = keepToOneVersion(index, buffer, size, n);
    }
    if (n >= 1) {
        mReadPosition += n;
        mTotalReadBytes += n;
    } else if (n < 0) {
        mLastReadError = n;
        mReadErrorCount += 1;
    }
    mReadStartTimeMs = -1;
    mIsForwardSeekBeforeParse = false;
    return n;
}

// Example: 500 bytes were handed on from version 7 and the wrapper now names version 8. If the
// first 500 bytes of 8 give the same digest, 8 becomes the known version, the read is repeated at
// 500 and the version is tested once more; if not, the read ends with kDLReadItemReplaced.
int FFmpegDownloader::keepToOneVersion(std::string& index, uint8_t* buffer, int size, int n) {
    // Turns 0 to 2 may compare a new version; a further change on turn 3 counts as replaced, which
    // ends the loop.
    for (int turn = 0;; ++turn) {
        const uint64_t known = mItemVersion.load();
        if (known == kNoItemVersion) return n;
        // Asked after the read: bytes of a version that came while it ran
        // are all counted in it.
        const uint64_t now = mDLManagerWrapper->getEntryVersion(index);
        if (now == known) {
            // Added once the version is confirmed, so bytes of a rejected read never enter the
            // digest.
            if (n > 0) mItemDigest = digestOf(mItemDigest, buffer, n);
            return n;
        }
        // Another version replaced the segment under the read. Versions
        // named apart may hold the same bytes (servers behind one name may
        // tag one file differently): the read goes on in the new one when
        // it starts with the bytes handed on, else fails, for no restart
        // takes those back from the demuxer.
        const int same = turn < kVersionTurns ? startsWithBytesHandedOn(index, buffer, size) : 0;
        if (same < 0) return same;
        if (same == 0) {
            VLOGW("segment %d replaced by another version while read at %lld", mOpeningTsNo.load(),
                  static_cast<long long>(mReadPosition.load()));
            return kDLReadItemReplaced;
        }
        mItemVersion = now;
        // The comparison used the caller's buffer as scratch, so the bytes must be fetched anew.
        // The digest can stay: it already stands for the same beginning.
        n = mDLManagerWrapper->read(self(), index, mReadPosition, buffer, size);
    }
}

// Reads the item from 0 up to the position in pieces no larger than the caller's buffer: with 2500
// bytes handed on and a size of 1000, full reads take 1000, 1000 and 500. At position 0 nothing is
// read and the two starting digests match, so a version that changed before the first byte is
// accepted.
int FFmpegDownloader::startsWithBytesHandedOn(std::string& index, uint8_t* scratch, int size) {
    const int64_t handedOn = mReadPosition.load();
    uint64_t digest = kDigestStart;
    for (int64_t at = 0; at < handedOn;) {
        const int want = static_cast<int>(std::min<int64_t>(size, handedOn - at));
        const int got = mDLManagerWrapper->read(self(), index, at, scratch, want);
        if (got == 0) return 0;  // shorter than what was handed on
        if (got < 0) return got;
        digest = digestOf(digest, scratch, got);
        at += got;
    }
    return digest == mItemDigest ? 1 : 0;
}

// Goes on from an earlier digest, so the split into reads doesn't matter: 16 bytes and then 4 give
// what 20 at once give. The unsigned product wraps modulo 2^64, as FNV-1a needs.
uint64_t FFmpegDownloader::digestOf(uint64_t digest, const uint8_t* bytes, int size) {
    for (int i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
    return digest;
}

// Works on absolute file positions and answers relative to the media byte offset. AVSEEK_SIZE and
// SEEK_CUR with 0 are questions and return before anything changes; a real move sets the position,
// then tells the wrapper the reason.
int64_t FFmpegDownloader::seek(int64_t offset, int whence) {
    if (!mDLManagerWrapper) return AVERROR(EINVAL);
    if (whence == AVSEEK_SIZE) {
        const DLMediaType type = mDLManagerWrapper->getMediaType();
        if (type == kDLMediaTypeM3u8Vod || type == kDLMediaTypeM3u8Live) return mDLManagerWrapper->getParsedFileSize();
    }
    const int64_t fileSize = mDLManagerWrapper->getFileSize(self(), readIndex());
    // With a 1000-byte file and an offset of 100 the size is 900. An offset at or beyond the end
    // isn't taken off the size, and an unknown size stays -1.
    const int64_t base = mMediaByteOffset > 0 && mMediaByteOffset < fileSize ? mMediaByteOffset : 0;
    const int64_t size = fileSize == -1 ? -1 : fileSize - base;
    const int64_t off0 = mMediaByteOffset > 0 ? mMediaByteOffset : 0;
    if (whence == AVSEEK_SIZE) return size;
    if (offset == 0 && whence == SEEK_CUR) return mReadPosition - off0;

    // Offsets come from the demuxer, which reads them from the file: a
    // target beyond the int64 range is no position.
    int64_t target = 0;
    bool overflow = false;
    switch (whence) {
        case SEEK_SET:
            if (mReadPosition - off0 == offset) return offset;
            // At or beyond the end the position moves to the end (clamped
            // below), so the next read reports the end of data instead of the
            // bytes of the old position.
            overflow = __builtin_add_overflow(off0, offset, &target);
            break;
        case SEEK_CUR:
            overflow = __builtin_add_overflow(mReadPosition.load(), offset, &target);
            break;
        case SEEK_END:
            if (size == -1) return AVERROR(ENOSYS);
            // Added to the whole file size because the target is absolute: file 1000, media offset
            // 100 and SEEK_END with -50 give target 950 and the answer 850.
            overflow = __builtin_add_overflow(fileSize, offset, &target);
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (overflow || target < 0) return AVERROR(EINVAL);

    // Keeps the target as asked, while mReadPosition is clamped below: 1200 in a 1000-byte file is
    // remembered as 1200 but read from 1000.
    mLastSeekPosition = target;
    // Must be settled before mReadPosition changes, for the direction is told from the old
    // position.
    ReadPositionChangeReason reason = ReadPositionChangeReason::SeekForward;
    if (mStream && mStream->isReadingFirstAvPacketsAfterSeek()) {
        reason = ReadPositionChangeReason::SeekWhileReadingFirstPackets;
    } else if (target < mReadPosition) {
        reason = ReadPositionChangeReason::SeekBackward;
    }
    mReadPosition = fileSize > 0 && target > fileSize ? fileSize : target;
    // Called after the move, so a wrapper that asks for the current position gets the new one.
    mDLManagerWrapper->seek(self(), reason);
    VLOGD("notifySought pos:%lld, mReadPosition:%lld", static_cast<long long>(target),
          static_cast<long long>(mReadPosition.load()));

    mIsForwardSeekBeforeParse = false;
    if (reason != ReadPositionChangeReason::SeekWhileReadingFirstPackets) {
        mUnexpectedSeekCount += 1;
        // Marks a forward jump made while stream info, mov type and moov size are all still
        // unknown. The mark lasts until the next read returns or another moving seek clears it.
        if (!mIsStreamInfoParsed && mMovType == -1 && mMoovSize < 0 &&
            reason == ReadPositionChangeReason::SeekForward && fileSize > 0) {
            mIsForwardSeekBeforeParse = true;
        }
    }
    return mReadPosition - off0;
}

// Marks the user closed before leaving the wrapper, so segment and init section opens refuse from
// then on. The wrapper pointer stays set and goes with the user. Without a wrapper the answer is
// -1.
int FFmpegDownloader::close() {
    {
        std::lock_guard guard(mInterruptMutex);
        mWaitInterrupt = nullptr;
    }
    {
        std::lock_guard guard(mMutex);
        mIsClosed = true;
        VLOGD("this:%p, url:%s, mCurReadIndex:%s", static_cast<void*>(this), downloaderLogUrl(mUrl).c_str(),
              readIndex().c_str());
    }
    if (mSettings) mSettings->removeCacheListener(std::weak_ptr<SettingsCacheListener>(self()));
    if (mStream) mStream->setMediaDataSourceObserver(nullptr);
    int result = -1;
    if (mDLManagerWrapper) {
        mDLManagerWrapper->setLastPlayTimeUs(wallClockNowUs());
        if (!mCleanReserveRegion.empty()) mDLManagerWrapper->setCleanReserveRegion(mCleanReserveRegion);
        result = mDLManagerWrapper->stop(self());
    }
    mTaskQueue.detachFromLooper(TURBO_HERE);
    cleanCacheAsync();
    return result;
}

int FFmpegDownloader::hlsOpenPlaylist(const std::string& url, int /*flags*/, AVIOInterruptCB* /*interruptCallback*/,
                                      AVDictionary** options) {
    if (!mDLManagerWrapper) {
        VLOGW("empty dlwrap, filename:%s", downloaderLogUrl(url).c_str());
        return -1;
    }
    setReadIndex(mDLManagerWrapper->getMainUrlIndex());
    mReadPosition = 0;
    // Needed after a segment: with its version left in place, read would check playlist bytes
    // against it.
    mItemVersion = kNoItemVersion;
    const DLManagerWrapper::ReadingFor reading(*mDLManagerWrapper, self());
    return mDLManagerWrapper->hlsOpenPlaylist(url, options);
}

// Finds the segment number by sequence number if cur_seq_no is given and known, else by URL and
// byte offset, since segments may be ranges of one file. Main index, URL and number together give
// the read index.
int FFmpegDownloader::hlsOpenTs(const std::string& url, int /*flags*/, AVIOInterruptCB* /*interruptCallback*/,
                                AVDictionary** options) {
    if (!mDLManagerWrapper) {
        VLOGW("empty dlwrap, filename:%s", downloaderLogUrl(url).c_str());
        return -1;
    }
    bool closed = false;
    {
        std::lock_guard guard(mMutex);
        closed = mIsClosed;
    }
    if (closed || isReadInterrupted()) {
        VLOGW("dlwrap:%p, filename:%s stopped", static_cast<void*>(mDLManagerWrapper.get()),
              downloaderLogUrl(url).c_str());
        return -1;
    }
    mReadPosition = 0;
    int64_t byteOffset = 0;
    int32_t tsNo = -1;
    if (options != nullptr && *options != nullptr) {
        if (const char* offset = dictValue(*options, "offset")) byteOffset = std::atoll(offset);
        if (const char* seq = dictValue(*options, "cur_seq_no")) {
            const int sequenceNo = std::atoi(seq);
            if (sequenceNo >= 0) tsNo = mDLManagerWrapper->getM3U8SegmentNoBySequenceNo(url.c_str(), sequenceNo);
        }
    }
    if (tsNo < 0) tsNo = mDLManagerWrapper->getM3u8SegmentNo(url.c_str(), byteOffset);
    mOpeningTsNo = tsNo;
    updateTsRangeOpenBySeek();
    const std::string index = CacheUtils::getTsUrlHash(mMainUrlIndex, url, mOpeningTsNo);
    setReadIndex(index);
    // Taken before the first read. If the segment is replaced before a byte is handed on, read
    // accepts the newer version, since the digest is still at its start.
    mItemVersion = mDLManagerWrapper->getEntryVersion(index);
    // Goes back together with the position: the comparison in read needs a digest of the bytes
    // from 0 to mReadPosition.
    mItemDigest = kDigestStart;
    VLOGD("this:%p, dlwrap:%p, filename:%s, offset:%lld, mOpeningTsNo:%d", static_cast<void*>(this),
          static_cast<void*>(mDLManagerWrapper.get()), downloaderLogUrl(url).c_str(),
          static_cast<long long>(byteOffset), mOpeningTsNo.load());
    // The writer gives up the open on this user's interrupt only, not on
    // that of another user of the same resource.
    const DLManagerWrapper::ReadingFor reading(*mDLManagerWrapper, self());
    return mDLManagerWrapper->hlsOpenTs(index, mOpeningTsNo.load());
}

// The key is named by a sequence number, so seq_no is required. A missing or negative one is
// refused before position and index change, which leaves the current item as it was.
int FFmpegDownloader::hlsOpenKey(const std::string& url, int /*flags*/, AVIOInterruptCB* /*interruptCallback*/,
                                 AVDictionary** options) {
    if (!mDLManagerWrapper) {
        VLOGW("empty dlwrap, filename:%s", downloaderLogUrl(url).c_str());
        return -1;
    }
    const char* seq = options != nullptr && *options != nullptr ? dictValue(*options, "seq_no") : nullptr;
    const int sequenceNo = seq != nullptr ? std::atoi(seq) : -1;
    if (sequenceNo < 0) {
        VLOGW("dlwrap:%p, invalid tsNo, filename:%s", static_cast<void*>(mDLManagerWrapper.get()),
              downloaderLogUrl(url).c_str());
        return -1;
    }
    mReadPosition = 0;
    mItemVersion = kNoItemVersion;
    const std::string index = CacheUtils::getM3u8KeyUrlHash(mMainUrlIndex, sequenceNo);
    setReadIndex(index);
    VLOGD("CacheUtils::hashUrl dlwrap:%p, filename:%s index:%s tsNo:%d", static_cast<void*>(mDLManagerWrapper.get()),
          downloaderLogUrl(url).c_str(), index.c_str(), sequenceNo);
    const DLManagerWrapper::ReadingFor reading(*mDLManagerWrapper, self());
    return mDLManagerWrapper->hlsOpenKey(index, sequenceNo);
}

int FFmpegDownloader::hlsOpenInitSection(const std::string& url, int /*flags*/, AVIOInterruptCB* /*interruptCallback*/,
                                         AVDictionary** options) {
    if (!mDLManagerWrapper) {
        VLOGW("empty dlwrap, filename:%s", downloaderLogUrl(url).c_str());
        return -1;
    }
    bool closed = false;
    {
        std::lock_guard guard(mMutex);
        closed = mIsClosed;
    }
    if (closed || isReadInterrupted()) {
        VLOGW("dlwrap:%p, filename:%s stopped", static_cast<void*>(mDLManagerWrapper.get()),
              downloaderLogUrl(url).c_str());
        return -1;
    }
    mReadPosition = 0;
    mItemVersion = kNoItemVersion;
    const char* seq = options != nullptr && *options != nullptr ? dictValue(*options, "seq_no") : nullptr;
    const int sequenceNo = seq != nullptr ? std::atoi(seq) : -1;
    if (sequenceNo < 0) return -1;
    // Segments can share an init section, so the index is built from the section's number; the
    // sequence number still goes along to the open.
    const int32_t initNo = mDLManagerWrapper->getM3u8InitSectionNo(sequenceNo);
    if (initNo < 0) return -1;
    const std::string index = CacheUtils::getM3u8InitSectionUrlHash(mMainUrlIndex, initNo);
    setReadIndex(index);
    VLOGD("this:%p, dlwrap:%p, filename:%s, index:%s, initSectionNo:%d, tsNo:%d", static_cast<void*>(this),
          static_cast<void*>(mDLManagerWrapper.get()), downloaderLogUrl(url).c_str(), index.c_str(), initNo,
          sequenceNo);
    const DLManagerWrapper::ReadingFor reading(*mDLManagerWrapper, self());
    return mDLManagerWrapper->hlsOpenInitSection(index, sequenceNo, initNo);
}

// Tries the segment list first, then a playlist by address or suffix, then a key by URL. What
// remains is an init section if the assumed segment has one, else a key.
int FFmpegDownloader::classifyHlsItem(const std::string& url, int64_t offset, int32_t& number) {
    number = -1;
    if (!mDLManagerWrapper) return -1;
    const int32_t tsNo = mDLManagerWrapper->getM3u8SegmentNo(url.c_str(), offset);
    if (tsNo >= 0) {
        number = tsNo;
        return 2;
    }
    const std::string path = url.substr(0, url.find_first_of("?#"));
    if (url == mUrl || endsWith(path, ".m3u8") || endsWith(path, ".m3u")) return 1;
    // Keys and init sections are opened just before the segment they serve,
    // the next one unless a seek moved elsewhere: a key is found by its URL,
    // so that a seek past a key change still gets the right key.
    number = mOpeningTsNo < 0 ? 0 : mOpeningTsNo + 1;
    // After segment 4 the assumed number is 5, before any segment 0; the lookup gets it along with
    // the URL.
    const int32_t keySegment = mDLManagerWrapper->getM3u8KeySegmentNo(url, number);
    if (keySegment >= 0) {
        number = keySegment;
        return 3;
    }
    return mDLManagerWrapper->getM3u8InitSectionNo(number) >= 0 ? 4 : 3;
}

// While the first packets after a seek are read, marks the run of segments whose durations fill
// the player's buffer time. With 10000 ms and segments of 4000 ms, opened at 7, the sums are 4000,
// 8000 and 12000, so 7 to 9 are marked; a shorter list ends the run at its last segment.
void FFmpegDownloader::updateTsRangeOpenBySeek() {
    if (!mStream || !isNeedAddCustomRequestHeader()) return;
    if (mStream->isReadingFirstAvPacketsAfterSeek()) {
        const int64_t budget = mStream->getCurrentMaxBufferTimeMs();
        const int32_t count = mDLManagerWrapper->getM3u8TsCount();
        const int32_t start = mOpeningTsNo;
        int32_t end = -1;
        if (start >= count) {
            end = count - 1;
        } else {
            int64_t sum = 0;
            for (int32_t i = start; i < count; ++i) {
                sum += static_cast<int32_t>(mDLManagerWrapper->getM3u8TsDurationMs(i));
                if (sum >= budget) {
                    end = i;
                    break;
                }
            }
            if (end == -1) end = count - 1;
        }
        mSeekTsRangeStart = start;
        mSeekTsRangeEnd = end;
    } else if (mOpeningTsNo < mSeekTsRangeStart || mOpeningTsNo > mSeekTsRangeEnd) {
        // Opening a segment outside the marked run ends it: after 7 to 9, opening 8 keeps the
        // range and 10 drops it.
        mSeekTsRangeStart = -1;
        mSeekTsRangeEnd = -1;
    }
}

// Records mov facts for later: a size from state 1 or a type from state 2 keeps seek from marking
// a jump as made before parsing. Unknown states are ignored and answered with 0 as well.
int FFmpegDownloader::setMovState(int state, int64_t value) {
    switch (state) {
        case 1:
            mMoovSize = value;
            VLOGD("setMovState %lld", static_cast<long long>(value));
            break;
        case 2:
            mMovParsedTimeMs = nowMs();
            mMovType = static_cast<int32_t>(value);
            VLOGD("movType:%d", mMovType.load());
            break;
        case 3:
            VLOGD("MoovAfterMdat");
            mIsMoovAfterMdat = true;
            break;
        case 4:
            if (mStream) mStream->notifyMediaMsg(1019, value, 0, std::string());
            break;
        default:
            break;
    }
    return 0;
}

// Before open has made a wrapper the format is dropped, not stored for later.
void FFmpegDownloader::onContainerFormat(const char* format) {
    if (mDLManagerWrapper) mDLManagerWrapper->onContainerFormat(format);
}

}  // namespace velora
