// The media stream's position answers for the download side, from the sample
// index kept apart from the demuxer.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ostreo/r2/src/download/dl_preview_info.h"
#include "ostreo/r2/src/source/ffmpeg_media_stream.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Copies the demuxer's sample index into a snapshot under its own lock and answers the download
// side's time and byte questions from that copy. The snapshot is renewed by the thread that drives
// the demuxer, and a cursor for MP4 input follows its reads and seeks under the same lock. Most
// queries first reject an invalid or interrupted stream, then lock and hand the snapshot to a
// search function. Fragmented MP4 has a second source, a text report of fragment times and
// offsets, kept under a separate lock and parsed on demand. For local files that report is built
// here by walking the file's boxes.
bool sameEntry(const StreamIndexEntry& a, const AVIndexEntry& b) {
    return a.pos == b.pos && a.timestamp == b.timestamp && a.size == b.size;
}

StreamIndexEntry entryOf(const AVIndexEntry& e) {
    return StreamIndexEntry{e.pos, e.timestamp, e.size, (e.flags & AVINDEX_KEYFRAME) != 0};
}

// A plain cast, so both enums must keep the same numeric values.
IndexPositionType indexTypeOf(r2::PositionType type) { return static_cast<IndexPositionType>(type); }

}  // namespace

// On the opening thread or the stream's looper only: the demuxer adds entries
// while it reads, so the copy follows each read.
void FFmpegMediaStream::refreshIndex() {
    AVFormatContext* context = mFormatContext;
    if (context == nullptr) return;
    std::lock_guard guard(mIndexMutex);
    // The context's duration is in microseconds, so dividing by 1000 gives milliseconds. An
    // unknown duration becomes -1.
    mIndex.durationMs = context->duration == AV_NOPTS_VALUE ? -1 : context->duration / 1000;
    int64_t bitRate = context->bit_rate;
    // Without an overall rate, the streams' own rates are summed. Unknown or negative ones count
    // as 0, so they can't pull the sum down.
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
        // A missing time base falls back to 1, so later conversions never divide by zero.
        track.timeBaseNum = stream->time_base.num > 0 ? stream->time_base.num : 1;
        track.timeBaseDen = stream->time_base.den > 0 ? stream->time_base.den : 1;
        const int count = avformat_index_get_entries_count(stream);
        const size_t have = track.entries.size();
        if (count < 0) continue;
        if (static_cast<size_t>(count) == have) {
            // Same count: the demuxer may still have replaced the last one.
            if (have == 0) continue;
            const AVIndexEntry* lastEntry = avformat_index_get_entry(stream, count - 1);
            if (lastEntry != nullptr && sameEntry(track.entries.back(), *lastEntry)) continue;
        }
        // Copying everything after each read would be costly for long files, so new entries are
        // appended when the old ones still hold. With 100 copied and 130 present, entry 99 is
        // compared: if unchanged, only 100 to 129 are copied. If it differs, for example because
        // an earlier insertion shifted it, the track is cleared and all 130 are copied again. An
        // equal count with a changed last entry also takes the full copy.
        bool appendOnly = static_cast<size_t>(count) > have && have > 0;
        if (appendOnly) {
            const AVIndexEntry* previousLast = avformat_index_get_entry(stream, static_cast<int>(have) - 1);
            appendOnly = previousLast != nullptr && sameEntry(track.entries.back(), *previousLast);
        }
        if (!appendOnly) track.entries.clear();
        track.entries.reserve(count);
        for (int k = static_cast<int>(track.entries.size()); k < count; ++k) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, k);
            if (entry != nullptr) track.entries.push_back(entryOf(*entry));
        }
    }
}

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

int64_t FFmpegMediaStream::timeBaseValueToUs(int streamIndex, int64_t value) {
    std::lock_guard guard(mFormatMutex);
    if (streamIndex < 0 || mFormatContext == nullptr ||
        static_cast<unsigned>(streamIndex) >= mFormatContext->nb_streams) {
        return -1;
    }
    const AVRational tb = mFormatContext->streams[streamIndex]->time_base;
    if (tb.den == 0) return -1;
    // The 128-bit product keeps large timestamps from overflowing before the division. With a time
    // base of 1/90000, 180000 becomes 2000000 us; fractions are cut off.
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
    // The inverse: 2000000 us with a time base of 1/90000 gives 180000. The numerator is the
    // divisor here, hence the zero check on it instead of the denominator.
    return static_cast<int64_t>(static_cast<__int128>(tb.den) * us / (static_cast<int64_t>(tb.num) * 1000000));
}

int64_t FFmpegMediaStream::findMatchPosition(int64_t bytePosition, bool floorEntry, int64_t totalSize) {
    if (isStreamInValid() || isInterrupted()) return -1;
    bool liveSingle = false;
    {
        std::shared_ptr<r2::MediaDataSourceObserver> observer;
        {
            // The observer is copied under its lock and asked after the lock is released, so this
            // stream holds neither its observer lock nor its index lock during the call.
            std::lock_guard guard(mObserverMutex);
            observer = mDataSourceObserver;
        }
        liveSingle = observer && observer->isHttpLiveSingleStream();
    }
    std::lock_guard guard(mIndexMutex);
    return indexFindMatchPositionMs(mIndex, bytePosition, floorEntry, totalSize, liveSingle,
                                    [this] { return isInterrupted(); });
}

int64_t FFmpegMediaStream::findMatchBytePosition(int64_t timeMs, int64_t fileSize, r2::PositionType type) {
    // Time 0 is byte 0 whatever the index holds, so it is answered even before any entries exist.
    if (timeMs == 0 && !isStreamInValid() && !isInterrupted()) return 0;
    if (isStreamInValid() || isInterrupted()) return -1;
    std::lock_guard guard(mIndexMutex);
    return indexFindMatchBytePosition(mIndex, timeMs, fileSize, indexTypeOf(type), [this] { return isInterrupted(); });
}

void FFmpegMediaStream::setMovInfo(const std::string& info) {
    std::lock_guard guard(mMoofMutex);
    mMoofInfo = info;
    // Dropping the parsed table with the old text makes the next fragment query parse the new
    // report.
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
    // Parsed on first use and kept until the report changes. A report that yields no fragments
    // leaves the table empty and the answer is -1.
    if (mMoofTable.empty() && !mMoofInfo.empty()) mMoofTable = parseMoofInfo(mMoofInfo);
    if (mMoofTable.empty()) {
        VLOGD("error");
        return -1;
    }
    return indexFindMoofPosition(mMoofTable, timeUs, fileSize, indexTypeOf(type));
}

std::shared_ptr<std::map<int32_t, int32_t>> FFmpegMediaStream::getPlayableTimeRanges(
    const std::map<int64_t, int64_t>& cachedBytes) {
    if (isStreamInValid() || isInterrupted()) return nullptr;
    std::lock_guard guard(mIndexMutex);
    return indexPlayableRange(mIndex, cachedBytes, [this] { return isInterrupted(); });
}

std::shared_ptr<DownloadUserInfoProvider::PlayableRange> FFmpegMediaStream::getPlayableRange(
    DownloadUserInfoProvider::PlayableRange& ranges) {
    // The argument holds cached byte ranges, while the answer holds time ranges in milliseconds.
    const auto times = getPlayableTimeRanges(ranges);
    if (!times) return nullptr;
    auto answer = std::make_shared<DownloadUserInfoProvider::PlayableRange>();
    for (const auto& [start, end] : *times) answer->emplace(start, end);
    return answer;
}

void FFmpegMediaStream::getPreviewInfos(DownloadUserInfoProvider::PreviewInfoSet& infos) {
    if (isStreamInValid() || isInterrupted()) {
        VLOGD("invalid or interrupt");
        return;
    }
    {
        std::lock_guard guard(mMoofMutex);
        // A fragment report takes precedence over the sample index: each fragment becomes one
        // preview point without a size, numbered from 0, and the index is not consulted.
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
        if (track.entries.empty() || track.codecType != AVMEDIA_TYPE_VIDEO) continue;
        int64_t k = 0;
        for (const auto& entry : track.entries) {
            // The number advances only for key frames, so previews are numbered without gaps
            // whatever lies between them.
            if (entry.key)
                infos.insert(std::make_shared<DLPreviewInfo>(k++, track.toMs(entry.timestamp), entry.pos, entry.size));
        }
        // Only the first video track that has entries supplies previews.
        break;
    }
}

std::shared_ptr<DownloadUserInfoProvider::StreamSampleEntries> FFmpegMediaStream::getAllStreamSampleEntries() {
    if (isStreamInValid() || isInterrupted()) return nullptr;
    std::lock_guard guard(mIndexMutex);
    return indexAllStreamSampleEntries(mIndex);
}

std::shared_ptr<DownloadUserInfoProvider::ReadingSampleEntries> FFmpegMediaStream::findMovStreamsReadingSampleEntry(
    int64_t position) {
    if (isStreamInValid() || isInterrupted()) return nullptr;
    std::lock_guard guard(mIndexMutex);
    if (!mIsMov) return nullptr;
    int32_t stream = -1;
    // Also fills in the stream number, which the cursor lookup below needs to tell this sample's
    // stream from the others.
    DLMediaDataEntryPtr sample = getStreamSampleEntryLocked(position, stream);
    if (!sample) return nullptr;
    return movStreamsFollowingSample(mIndex, mMovCursor, stream, std::move(sample));
}

DLMediaDataEntryPtr FFmpegMediaStream::getStreamSampleEntryLocked(int64_t position, int32_t& streamIndex) {
    // Takes no lock itself: the caller already holds the index mutex, which is not recursive.
    return movSampleEntryAt(mIndex, position, streamIndex, [this] { return isInterrupted(); });
}

// On the opening thread, after the first index refresh.
void FFmpegMediaStream::resetMovCursor() {
    AVFormatContext* context = mFormatContext;
    if (context == nullptr) return;
    // The demuxer's name is a comma-separated list of formats, so it is searched for "mp4" instead
    // of compared whole.
    const bool mov = context->iformat != nullptr && context->iformat->name != nullptr &&
                     std::strstr(context->iformat->name, "mp4") != nullptr;
    const bool seekable = context->pb != nullptr && (context->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    std::lock_guard guard(mIndexMutex);
    mIsMov = mov;
    movCursorReset(mMovCursor, mIndex, seekable);
}

// On the stream's looper, after the index refresh that follows the read.
void FFmpegMediaStream::noteMovPacketRead(int stream, int64_t pos) {
    std::lock_guard guard(mIndexMutex);
    if (mIsMov) movCursorNotePacket(mMovCursor, mIndex, stream, pos);
}

// On the stream's looper, after a backward seek that succeeded.
void FFmpegMediaStream::noteMovSeek(int stream, int64_t timestamp) {
    std::lock_guard guard(mIndexMutex);
    if (mIsMov) movCursorNoteSeek(mMovCursor, mIndex, stream, timestamp);
}

int64_t FFmpegMediaStream::getMaxVideoAudioPositionDelta() {
    if (isStreamInValid() || isInterrupted()) return -1;
    std::lock_guard guard(mIndexMutex);
    return indexMaxPositionDelta(mIndex);
}

}  // namespace velora

namespace velora {
namespace {

uint32_t moofBe32(const uint8_t* p) {
    // Each byte is widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24
    // would not fit a signed int. Bytes 00 00 01 00 give 256.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t moofBe64(const uint8_t* p) { return (uint64_t{moofBe32(p)} << 32) | moofBe32(p + 4); }

// The child box of `type` inside [begin, end): its body, or false.
bool findChildBox(const uint8_t* begin, const uint8_t* end, const char* type, const uint8_t*& body,
                  const uint8_t*& bodyEnd) {
    const uint8_t* p = begin;
    // A box starts with a 4-byte size and a 4-byte type, so fewer than 8 bytes left cannot hold
    // another one.
    while (end - p >= 8) {
        uint64_t size = moofBe32(p);
        size_t header = 8;
        // Size 1 means the real size follows the type as 64 bits, making the header 16 bytes. Size
        // 0 means the box reaches the end of its parent.
        if (size == 1) {
            if (end - p < 16) return false;
            size = moofBe64(p + 8);
            header = 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(end - p);
        }
        // Keeps the body inside the parent and guarantees progress, as each step moves on by at
        // least the header's 8 bytes.
        if (size < header || size > static_cast<uint64_t>(end - p)) return false;
        if (std::memcmp(p + 4, type, 4) == 0) {
            body = p + header;
            bodyEnd = p + size;
            return true;
        }
        p += size;
    }
    return false;
}

}  // namespace

// Our own walk of a local fragmented MP4's top-level boxes: each movie
// fragment's start time (its first track fragment's decode time) and offset,
// in the form the fragment table reads.
void FFmpegMediaStream::loadMoofInfoIfFragmented() {
    {
        std::lock_guard guard(mMoofMutex);
        // A report that is already set wins. The lock ends with this scope because setMovInfo
        // takes the same mutex at the end.
        if (!mMoofInfo.empty()) return;
    }
    AVFormatContext* context = mFormatContext;
    if (context == nullptr || context->iformat == nullptr || std::strstr(context->iformat->name, "mp4") == nullptr) {
        return;
    }
    std::string path = mUrl;
    // Only absolute local paths are walked: "file:/data/a.mp4" becomes "/data/a.mp4", and anything
    // not starting with a slash is left alone.
    if (path.rfind("file:", 0) == 0) path = path.substr(5);
    if (path.empty() || path[0] != '/') return;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    std::string info;
    int64_t offset = 0;
    std::vector<uint8_t> body;
    for (int boxes = 0; boxes < 1000000; ++boxes) {
        uint8_t header[16];
        // A short header read is the normal way out at the end of the file; fragments collected so
        // far are still reported.
        if (std::fseek(file, offset, SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8) break;
        uint64_t size = moofBe32(header);
        int64_t headerSize = 8;
        if (size == 1) {
            if (std::fread(header + 8, 1, 8, file) != 8) break;
            size = moofBe64(header + 8);
            headerSize = 16;
        }
        // A size below the header would stall the walk, and size 0 runs to the end of the file, so
        // no box follows. The upper limit of 2^40 bytes over at most 1000000 boxes keeps the
        // offset near 1.1e18, within a signed 64-bit value.
        if (size == 0 || size < static_cast<uint64_t>(headerSize) || size > (uint64_t{1} << 40)) break;
        // A fragment's header boxes are small; a huge "moof" is not one.
        if (std::memcmp(header + 4, "moof", 4) == 0 && size <= (1u << 22)) {
            body.resize(static_cast<size_t>(size) - static_cast<size_t>(headerSize));
            // The header reads left the file position at the body, so no seek is needed before
            // this one.
            if (std::fread(body.data(), 1, body.size(), file) != body.size()) break;
            const uint8_t* traf = nullptr;
            const uint8_t* trafEnd = nullptr;
            const uint8_t* tfhd = nullptr;
            const uint8_t* tfhdEnd = nullptr;
            const uint8_t* tfdt = nullptr;
            const uint8_t* tfdtEnd = nullptr;
            // The track fragment must be found first because the other two boxes are searched for
            // inside it. Each needs 8 bytes: 4 of version and flags, then the track id or at least
            // a 32-bit time.
            if (findChildBox(body.data(), body.data() + body.size(), "traf", traf, trafEnd) &&
                findChildBox(traf, trafEnd, "tfhd", tfhd, tfhdEnd) && tfhdEnd - tfhd >= 8 &&
                findChildBox(traf, trafEnd, "tfdt", tfdt, tfdtEnd) && tfdtEnd - tfdt >= 8) {
                const int trackId = static_cast<int>(moofBe32(tfhd + 4));
                // Version 1 stores the decode time in 64 bits and so needs 12 bytes; otherwise 32
                // bits are read.
                const bool wide = tfdt[0] == 1 && tfdtEnd - tfdt >= 12;
                const uint64_t decodeTime = wide ? moofBe64(tfdt + 4) : moofBe32(tfdt + 4);
                for (unsigned i = 0; i < context->nb_streams; ++i) {
                    const AVStream* stream = context->streams[i];
                    // For MP4 the stream's id is the track id in the file, which need not equal
                    // its index. The matching stream supplies the time base.
                    if (stream->id != trackId || stream->time_base.den == 0) continue;
                    const int64_t ms =
                        av_rescale_q(static_cast<int64_t>(decodeTime), stream->time_base, AVRational{1, 1000});
                    if (!info.empty()) info += ",";
                    // A decode time of 180000 with a time base of 1/90000 and a box at byte 530122
                    // adds "2000:530122".
                    info += std::to_string(ms) + ":" + std::to_string(offset);
                    break;
                }
            }
        }
        // The size includes the header, so this lands on the next top-level box whether or not the
        // current one was read.
        offset += static_cast<int64_t>(size);
    }
    std::fclose(file);
    if (!info.empty()) setMovInfo(info);
}

}  // namespace velora
