// The media stream's position answers for the download side, from the sample
// index kept apart from the demuxer.

#include <algorithm>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ostreo/r2/src/download/scheduler/dl_preview_info.h"
#include "ostreo/r2/src/ffmpeg_media_stream.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// The flags are not compared, so a change of the keyframe mark alone goes unnoticed by the copy.
bool sameEntry(const StreamIndexEntry& a, const AVIndexEntry& b) {
    return a.pos == b.pos && a.timestamp == b.timestamp && a.size == b.size;
}

StreamIndexEntry entryOf(const AVIndexEntry& e) {
    return StreamIndexEntry{e.pos, e.timestamp, e.size, (e.flags & AVINDEX_KEYFRAME) != 0};
}

// A plain cast: both enums must keep the same numeric values.
IndexPositionType indexTypeOf(r2::PositionType type) { return static_cast<IndexPositionType>(type); }

}  // namespace

// On the opening thread or the stream's looper only: the demuxer adds entries
// while it reads, so the copy follows each read.
void FFmpegMediaStream::refreshIndex() {
    AVFormatContext* context = mFormatContext;
    if (context == nullptr) return;
    std::lock_guard guard(mIndexMutex);
    // FFmpeg gives microseconds here; -1 stands for an unknown duration.
    mIndex.durationMs = context->duration == AV_NOPTS_VALUE ? -1 : context->duration / 1000;
    int64_t bitRate = context->bit_rate;
    // Without a rate for the whole container the streams' rates are added up, an unknown negative
    // one counting as zero.
    if (bitRate <= 0) {
        bitRate = 0;
        for (unsigned i = 0; i < context->nb_streams; ++i)
            bitRate += std::max<int64_t>(context->streams[i]->codecpar->bit_rate, 0);
    }
    mIndex.bitRate = bitRate;
    if (mIndex.tracks.size() != context->nb_streams) mIndex.tracks.resize(context->nb_streams);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        StreamIndexTrack& track = mIndex.tracks[i];
        track.streamIndex = static_cast<int32_t>(i);
        track.codecType = stream->codecpar->codec_type;
        // An unset time base becomes 1, so later conversions on this track cannot divide by zero.
        track.timeBaseNum = stream->time_base.num > 0 ? stream->time_base.num : 1;
        track.timeBaseDen = stream->time_base.den > 0 ? stream->time_base.den : 1;
        const int count = avformat_index_get_entries_count(stream);
        const size_t have = track.entries.size();
        if (count < 0) continue;
        // With equal counts only the last entry is compared, which keeps the usual refresh cheap.
        if (static_cast<size_t>(count) == have) {
            // Same count: the demuxer may still have replaced the last one.
            if (have == 0) continue;
            const AVIndexEntry* lastEntry = avformat_index_get_entry(stream, count - 1);
            if (lastEntry != nullptr && sameEntry(track.entries.back(), *lastEntry)) continue;
        }
        // New entries may be appended only if the last one copied is still at its place, because
        // the demuxer keeps its index sorted by time and may insert in the middle. With 100 copied
        // and 103 present, a match at 99 copies 100 to 102; a mismatch, like a shrunken index,
        // copies everything anew.
        bool appendOnly = static_cast<size_t>(count) > have && have > 0;
        if (appendOnly) {
            const AVIndexEntry* previousLast = avformat_index_get_entry(stream, static_cast<int>(have) - 1);
            appendOnly = previousLast != nullptr && sameEntry(track.entries.back(), *previousLast);
        }
        if (!appendOnly) track.entries.clear();
        track.entries.reserve(count);
        // Starts at 0 after a clear, otherwise right behind what is already copied.
        for (int k = static_cast<int>(track.entries.size()); k < count; ++k) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, k);
            if (entry != nullptr) track.entries.push_back(entryOf(*entry));
        }
    }
}

// Unlike the bit rate, this still answers after an interrupt; it fails only once closing has begun
// and the format context is gone.
int64_t FFmpegMediaStream::getDurationMs() {
    if (mCloseInput != 0 && mFormatContext == nullptr) return -1;
    std::lock_guard guard(mIndexMutex);
    return mIndex.durationMs;
}

int64_t FFmpegMediaStream::getBitRate() {
    if (isStreamInValid() || isInterrupted()) return 0;
    std::lock_guard guard(mIndexMutex);
    return mIndex.bitRate;
}

// Reads the time base from the demuxer itself, hence mFormatMutex and not the index lock. -1
// stands for a bad index, a missing context or an unset time base.
int64_t FFmpegMediaStream::timeBaseValueToUs(int streamIndex, int64_t value) {
    std::lock_guard guard(mFormatMutex);
    if (streamIndex < 0 || mFormatContext == nullptr ||
        static_cast<unsigned>(streamIndex) >= mFormatContext->nb_streams) {
        return -1;
    }
    const AVRational tb = mFormatContext->streams[streamIndex]->time_base;
    if (tb.den == 0) return -1;
    // The product may pass 64 bits before the division brings it back. At 1/90000 a value of
    // 180000 gives 2000000 us.
    return static_cast<int64_t>(static_cast<__int128>(value) * tb.num * 1000000 / tb.den);
}

int64_t FFmpegMediaStream::timeUsToTimeBase(int streamIndex, int64_t us) {
    std::lock_guard guard(mFormatMutex);
    if (streamIndex < 0 || mFormatContext == nullptr ||
        static_cast<unsigned>(streamIndex) >= mFormatContext->nb_streams) {
        return -1;
    }
    const AVRational tb = mFormatContext->streams[streamIndex]->time_base;
    if (tb.num == 0) return -1;
    // Rounds toward zero, so the way back may lose a little: at 1/90000, 5 us becomes 0.
    return static_cast<int64_t>(static_cast<__int128>(tb.den) * us / (static_cast<int64_t>(tb.num) * 1000000));
}

int64_t FFmpegMediaStream::findMatchPosition(int64_t bytePosition, bool floorEntry, int64_t totalSize) {
    if (isStreamInValid() || isInterrupted()) return -1;
    bool liveSingle = false;
    {
        std::shared_ptr<r2::MediaDataSourceObserver> observer;
        {
            // The pointer is copied under the lock and called after it, so the observer stays
            // alive and may itself take the lock.
            std::lock_guard guard(mObserverMutex);
            observer = mDataSourceObserver;
        }
        liveSingle = observer && observer->isHttpLiveSingleStream();
    }
    std::lock_guard guard(mIndexMutex);
    return indexFindMatchPositionMs(mIndex, bytePosition, floorEntry, totalSize, liveSingle,
                                    [this] { return isInterrupted(); });
}

// Time 0 is byte 0 without a look at the index, so a start from the beginning works before any
// entry is known. An invalid or interrupted stream answers -1 even then.
int64_t FFmpegMediaStream::findMatchBytePosition(int64_t timeMs, int64_t fileSize, r2::PositionType type) {
    if (timeMs == 0 && !isStreamInValid() && !isInterrupted()) return 0;
    if (isStreamInValid() || isInterrupted()) return -1;
    std::lock_guard guard(mIndexMutex);
    return indexFindMatchBytePosition(mIndex, timeMs, fileSize, indexTypeOf(type), [this] { return isInterrupted(); });
}

void FFmpegMediaStream::setMovInfo(const std::string& info) {
    std::lock_guard guard(mMoofMutex);
    mMoofInfo = info;
    // The table belongs to the old text; emptying it makes the next findFmp4MoofPosition parse the
    // new one.
    mMoofTable.clear();
}

bool FFmpegMediaStream::hasMoofInfo() {
    std::lock_guard guard(mMoofMutex);
    return !mMoofInfo.empty();
}

int64_t FFmpegMediaStream::findFmp4MoofPosition(int64_t timeUs, int64_t fileSize, r2::PositionType type) {
    if (isStreamInValid() || isInterrupted()) {
        VLOGD("invalid or interrupt");
        return -1;
    }
    std::lock_guard guard(mMoofMutex);
    // Parsed on the first question and kept, so later seeks only search the table.
    if (mMoofTable.empty() && !mMoofInfo.empty()) mMoofTable = parseMoofInfo(mMoofInfo);
    if (mMoofTable.empty()) {
        VLOGD("error");
        return -1;
    }
    return indexFindMoofPosition(mMoofTable, timeUs, fileSize, indexTypeOf(type));
}

// Turns cached byte ranges into playable time ranges with the index copy. Null means the stream
// cannot answer now, which differs from an empty map.
std::shared_ptr<std::map<int32_t, int32_t>> FFmpegMediaStream::getPlayableTimeRanges(
    const std::map<int64_t, int64_t>& cachedBytes) {
    if (isStreamInValid() || isInterrupted()) return nullptr;
    std::lock_guard guard(mIndexMutex);
    return indexPlayableRange(mIndex, cachedBytes, [this] { return isInterrupted(); });
}

// `ranges` brings the cached bytes in and is left unchanged; the times come back in a new map.
std::shared_ptr<DownloadUserInfoProvider::PlayableRange> FFmpegMediaStream::getPlayableRange(
    DownloadUserInfoProvider::PlayableRange& ranges) {
    const auto times = getPlayableTimeRanges(ranges);
    if (!times) return nullptr;
    auto answer = std::make_shared<DownloadUserInfoProvider::PlayableRange>();
    for (const auto& [start, end] : *times) answer->emplace(start, end);
    return answer;
}

// Fragment info wins over the sample index: if it is set, each fragment gives one preview and the
// index is not consulted. The inner block frees mMoofMutex before mIndexMutex is taken, so the two
// are never held together here.
void FFmpegMediaStream::getPreviewInfos(DownloadUserInfoProvider::PreviewInfoSet& infos) {
    if (!mInitDone) return;
    if (isStreamInValid() || isInterrupted()) {
        VLOGD("invalid or interrupt");
        return;
    }
    {
        std::lock_guard guard(mMoofMutex);
        if (!mMoofInfo.empty()) {
            int64_t number = 0;
            for (const auto& [timeUs, offset] : parseMoofInfo(mMoofInfo)) {
                infos.insert(std::make_shared<DLPreviewInfo>(number++, timeUs / 1000, offset));
            }
            return;
        }
    }
    std::lock_guard guard(mIndexMutex);
    for (const auto& track : mIndex.tracks) {
        // Only the first video track that has entries is used; the break below leaves out any
        // further one.
        if (track.entries.empty() || track.codecType != AVMEDIA_TYPE_VIDEO) continue;
        int64_t k = 0;
        for (const auto& entry : track.entries) {
            // The number counts key entries alone: keys at entries 0, 30 and 60 become previews 0,
            // 1 and 2.
            if (entry.key)
                infos.insert(std::make_shared<DLPreviewInfo>(k++, track.toMs(entry.timestamp), entry.pos, entry.size));
        }
        break;
    }
}

// Copies the index so that the caller can read it without the lock. A track without entries still
// gets an empty list, and `index` is the sample's place within its own track.
std::shared_ptr<DownloadUserInfoProvider::StreamSampleEntries> FFmpegMediaStream::getAllStreamSampleEntries() {
    if (isStreamInValid() || isInterrupted()) return nullptr;
    auto answer = std::make_shared<DownloadUserInfoProvider::StreamSampleEntries>();
    std::lock_guard guard(mIndexMutex);
    for (const auto& track : mIndex.tracks) {
        auto list = std::make_shared<DLMediaDataEntryList>();
        list->reserve(track.entries.size());
        int32_t i = 0;
        for (const auto& entry : track.entries) {
            auto sample = std::make_shared<DLMediaDataEntry>();
            sample->pos = entry.pos;
            sample->size = entry.size;
            sample->timeUs = track.toUs(entry.timestamp);
            sample->index = i++;
            list->push_back(std::move(sample));
        }
        answer->emplace(track.streamIndex, std::move(list));
    }
    return answer;
}

// -1 also stands for a stream that is invalid or interrupted.
int64_t FFmpegMediaStream::getMaxVideoAudioPositionDelta() {
    if (isStreamInValid() || isInterrupted()) return -1;
    std::lock_guard guard(mIndexMutex);
    return indexMaxPositionDelta(mIndex);
}

}  // namespace velora
