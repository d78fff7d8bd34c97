/*
 * Stands in for the data source's tracks and for a live input, so that tests can see what the
 * source routes without decoding anything. The factory builds recording tracks that share one
 * board; packets and markers reach them through queueRawDataBuffer, which logs them under the
 * board's mutex and wakes waiting tests on end, seek and error markers. Tests set a track's atomic
 * fields to choose its answers and read others to see what it was asked. The streaming server runs
 * as a child process that lives as long as its object.
 */
#pragma once

// Test doubles of the data source's tracks: a stub with neutral answers, and
// a recording track that keeps what is routed to it ("pts,size" lines),
// counts drops and reports end-of-stream markers on a board shared by the
// tracks of one test; and a one-file HTTP server for live-looking inputs.
// Tests and benchmarks only; thread-safe where the data source calls from
// input threads.

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/source/ffmpeg_media_track.h"

namespace velora::sourcetest {

// Shared by the recording tracks of one test: end-of-stream markers seen.
struct SourceTestBoard {
    // Guards the counters here, and also the logs and seek fields of each recording track on this
    // board.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts markers, not tracks: two from one track weigh as much as one each from two tracks.
    int endOfStreams = 0;
    int errors = 0;
    // Holds the code of the latest error marker only; an earlier one is overwritten.
    int lastError = 0;

    // End or error markers seen by `count` tracks.
    bool waitEndsOrErrors(int count) {
        // The predicate is checked before sleeping, so markers that came earlier count too. The
        // result is false if 120 s pass without enough of them.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return endOfStreams + errors >= count; });
    }

    // Error markers do not count here, so a track that ends in an error leaves this waiting until
    // the limit.
    bool waitEnds(int count) {
        std::unique_lock lock(mutex);
        // Hang guard only.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return endOfStreams >= count; });
    }
};

// Neutral answers to every track call: selected, nothing queued, nothing
// dropped. The doubles below override what they watch.
class TrackStub : public FFmpegMediaTrack {
public:
    // The AVStream is kept as a bare pointer and read by later calls, so it must outlive the
    // track.
    TrackStub(std::shared_ptr<FFmpegMediaStream> stream, AVStream* avStream, int32_t index)
        : _stream(std::move(stream)), _avStream(avStream), _index(index) {}

    // The track becomes valid only here. Other codec types get -1 as track type but still succeed.
    int init() override {
        const int codec = _avStream->codecpar->codec_type;
        const int32_t type = codec == AVMEDIA_TYPE_VIDEO      ? kTypeVideo
                             : codec == AVMEDIA_TYPE_AUDIO    ? kTypeAudio
                             : codec == AVMEDIA_TYPE_SUBTITLE ? kTypeSubtitle
                                                              : -1;
        _metaData.setInt32(kMetaKeyTrackType, type);
        _valid = true;
        return 0;
    }
    bool isValid() const override { return _valid; }
    bool isSelected() const override { return _selected; }
    void setSelected(bool selected) override { _selected = selected; }
    bool isSmoothSwitch() const override { return _smooth; }
    void setSmoothSwitch(bool on) override { _smooth = on; }
    uint64_t getTrackIndex() const override { return static_cast<uint64_t>(_index); }
    std::shared_ptr<FFmpegMediaStream> getStream() const override { return _stream; }
    AVStream* getAVStream() const override { return _avStream; }
    void setPacketJumpThresholdUs(int64_t) override {}
    int64_t getStreamStartTimeUs() const override { return _startUs; }
    void setStreamStartTimeUs(int64_t timeUs) override { _startUs = timeUs; }
    int64_t timeBaseValueToUs(int64_t value) const override {
        // Multiplies before dividing to keep the fraction: a value of 45000 at 1/90000 gives
        // 500000 us, while dividing first would give 0.
        return value * _avStream->time_base.num * 1000000 / _avStream->time_base.den;
    }
    // Prefers the decoding time and falls back on the presentation time when there is none.
    int64_t getTimeUsFromPacket(const AVPacket* packet) override {
        return timeBaseValueToUs(packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts);
    }
    int64_t getPtsUsFromPacket(const AVPacket* packet) const override {
        // A missing presentation time is answered with -1 rather than converted, since
        // AV_NOPTS_VALUE is a marker and not a time.
        return packet->pts == AV_NOPTS_VALUE ? -1 : timeBaseValueToUs(packet->pts);
    }
    int64_t getDurationTimeUsFromPacket(const AVPacket* packet) const override {
        return timeBaseValueToUs(packet->duration);
    }
    int64_t getTrackDurationUs() const override { return 0; }
    int64_t getBufferTimeUs() override { return 0; }
    // The packet is ignored here; RecordingTrack overrides this to log it.
    void queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>&, bool) override {}
    bool rawDataQueueIsFull() override { return false; }
    void waitForRawQueueNotFull() override {}
    void dropPacketsInRawBufferQueue() override {}
    void clearAllDataBuffers(bool, bool) override {}
    bool isSeekable() override { return true; }
    // True for streams that carry an attached picture, such as cover art, going by the stream's
    // disposition flag.
    bool isPictureTrack() const override { return (_avStream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }
    void onSelectionChanged() override {}
    void setDropUntilTimeUs(int64_t, bool) override {}
    void setDecodedQueueGetStopped(bool) override {}
    int64_t dropBufferUntilMeetMaxDurationUs(int64_t, bool, MediaBufferQueue::Mode) override { return 0; }
    int64_t dropBufferToTimeUs(int64_t, bool) override { return 0; }
    int64_t getFirstRawBufferTimeUs() override { return 0; }
    void setLastGetTime(int64_t) override {}
    void setLastGetSeekTime(int64_t) override {}
    bool onCheckDLBufferLimitPause(int64_t) override { return false; }
    void interruptBlockingCalls() override {}
    void notifyRealPlayState(bool) override {}

    // What the track players would use: nothing is decoded here.
    bool start() override { return true; }
    void stop() override {}
    bool play() override { return true; }
    bool pause() override { return true; }
    turbo::refcount_ptr<MediaBuffer> readMediaBuffer(bool, MediaBufferQueue::Filter) override {
        // Each read answers with a flagged buffer that says there is none, instead of a null
        // pointer.
        return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
    }
    bool seekTo(int64_t, bool) override { return false; }
    void setPlaybackSpeed(float) override {}
    void setDesiredTargetAudioFormat(const AudioFormat&) override {}
    float getMediaFPS() override { return 0; }
    std::shared_ptr<VideoSEIInfo> getSEIInfo(const turbo::refcount_ptr<MediaBuffer>&) override { return nullptr; }
    int32_t getReadStrategyLevel() const override { return 0; }
    void setReadStrategyLevel(int32_t) override {}
    void onReadStrategyChanged() override {}
    void setAudioCheckPoint(AudioCheckPoint*) override {}
    void setVideoCheckPoint(VideoCheckPoint*) override {}

protected:
    std::shared_ptr<FFmpegMediaStream> _stream;
    AVStream* _avStream;
    int32_t _index;
    // These are atomic because the data source may set and read them from different threads.
    std::atomic<bool> _valid{false};
    std::atomic<bool> _selected{true};
    std::atomic<bool> _smooth{false};
    std::atomic<int64_t> _startUs{0};
};

class RecordingTrack final : public TrackStub {
public:
    RecordingTrack(TrackSource& source, std::shared_ptr<FFmpegMediaStream> stream, AVStream* avStream, int32_t index,
                   std::shared_ptr<SourceTestBoard> board)
        : TrackStub(std::move(stream), avStream, index), _source(&source), _board(std::move(board)) {}

    int64_t getBufferTimeUs() override { return bufferedUs; }
    // Markers are sorted out by flag before the data is touched; only a buffer without flags is
    // read as a packet. The board's mutex is held throughout, so a woken test sees complete
    // entries.
    void queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, bool) override {
        std::lock_guard guard(_board->mutex);
        if (buffer->getFlags() & MediaBuffer::FLAG_END_OF_STREAM) {
            ++_board->endOfStreams;
            _board->changed.notify_all();
            return;
        }
        if (buffer->getFlags() & MediaBuffer::FLAG_SEEK) {
            ++seekMarkers;
            lastSeekMarkerUs = buffer->getTimeUs();
            // Starts the count again, so firstPtsAfterSeek always belongs to the latest seek
            // marker that a packet has followed.
            packetsAfterSeek = 0;
            _board->changed.notify_all();
            return;
        }
        if (buffer->getFlags() & MediaBuffer::FLAG_ERROR) {
            ++_board->errors;
            _board->lastError = buffer->getErrorCode();
            _board->changed.notify_all();
            return;
        }
        // Other markers (buffering started, ...) carry no packet.
        if (buffer->getFlags() != 0) {
            ++otherMarkers;
            return;
        }
        // The buffer's data is the AVPacket structure itself; the payload is reached through its
        // own data pointer.
        const AVPacket* packet = reinterpret_cast<const AVPacket*>(buffer->getData());
        lines << packet->pts << "," << packet->size << "\n";
        // The count is compared before it is raised, so only the first packet after a marker sets
        // the time. Packets before any seek are not counted.
        if (seekMarkers > 0 && packetsAfterSeek++ == 0) firstPtsAfterSeek = packet->pts;
        // FNV-1a over every payload byte, in order.
        for (int i = 0; i < packet->size; ++i) payloadHash = (payloadHash ^ packet->data[i]) * 1099511628211ull;
        uint8_t sum[16];
        av_md5_sum(sum, packet->data, packet->size);
        // 16 bytes make 32 hex digits and one terminator. Each snprintf writes two digits and a
        // terminator, which the next one overwrites.
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
        frames << packet->dts << "," << packet->pts << "," << packet->duration << "," << packet->size << "," << hex
               << "\n";
        // Counts packets only, since the markers have returned earlier.
        ++queued;
    }
    bool rawDataQueueIsFull() override { return full; }
    // With dropsThatRemove at 2, the first call reports a drop to the source and leaves the queue
    // full; the second reports another and clears `full`. At 0 a call is counted and nothing else
    // happens, which plays a queue that cannot be relieved.
    void dropPacketsInRawBufferQueue() override {
        ++dropCalls;
        if (dropsThatRemove > 0) {
            --dropsThatRemove;
            _source->onTrackDropPacketsInRawBuffer(1, 40000);
            if (dropsThatRemove == 0) full = false;
        }
    }
    void clearAllDataBuffers(bool stopPut, bool) override {
        ++clears;
        // Stays set once any clear has asked to stop putting; a later clear does not reset it.
        if (stopPut) stoppedPut = true;
    }
    void setDropUntilTimeUs(int64_t timeUs, bool) override { dropUntilUs = timeUs; }
    void setDecodedQueueGetStopped(bool stopped) override { decodedGetStopped = stopped; }
    int64_t dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool, MediaBufferQueue::Mode) override {
        // With 5000000 us buffered and a maximum of 2000000, 3000000 are removed and 2000000
        // remain. Below the maximum the result is 0, never negative.
        const int64_t removed = std::max<int64_t>(bufferedUs - maxUs, 0);
        bufferedUs -= removed;
        dropToMaxUs = maxUs;
        return removed;
    }
    // Records the requested time and reports nothing removed; bufferedUs stays as it is.
    int64_t dropBufferToTimeUs(int64_t timeUs, bool) override {
        dropToTimeUs = timeUs;
        return 0;
    }
    int64_t getFirstRawBufferTimeUs() override { return firstRawUs; }
    void setLastGetTime(int64_t timeUs) override { lastGetUs = timeUs; }
    void setLastGetSeekTime(int64_t timeUs) override { lastGetSeekUs = timeUs; }
    // The answer is whatever the test put in dlPause; the byte position is kept so the test can
    // check what was asked.
    bool onCheckDLBufferLimitPause(int64_t bytePosition) override {
        dlPauseAskedAt = bytePosition;
        return dlPause;
    }
    // Passes the seek on to the source under this track's index, unlike the stub, which refuses
    // it.
    bool seekTo(int64_t timeUs, bool precise) override { return _source->seekTrackTo(_index, timeUs, true, precise); }
    int32_t getHeldBufferCount() override { return heldBuffers; }
    int64_t getRawQueueMaxBufferTimeUs() override { return rawLimitUs; }
    // A new limit is stored and returned by the getter above, so a test can set it or watch the
    // source change it.
    void updateRawQueueMaxBufferTimeUs(int64_t us) override { rawLimitUs = us; }

    // Locks the board's mutex, which is not recursive, so a caller must not already hold it.
    // Returns a copy of the lines in order of arrival.
    std::string routed() {
        std::lock_guard guard(_board->mutex);
        return lines.str();
    }
    // "dts,pts,duration,size,md5" per packet, in the stream's time base.
    std::string routedFrames() {
        std::lock_guard guard(_board->mutex);
        return frames.str();
    }

    std::atomic<bool> full{false};
    std::atomic<int64_t> rawLimitUs{0};
    // The number of coming drop calls that will report a removal; set it before the source can
    // start dropping.
    std::atomic<int> dropsThatRemove{0};
    std::atomic<int> dropCalls{0};
    // Set by the test as the buffered time; only dropBufferUntilMeetMaxDurationUs lowers it.
    std::atomic<int64_t> bufferedUs{0};
    // A decoder that has taken in media, as a playing track's has; tests of
    // a decoder still empty set 0.
    std::atomic<int32_t> heldBuffers{1};
    std::atomic<int> queued{0};
    std::atomic<int> clears{0};
    std::atomic<bool> stoppedPut{false};
    // Starts at -2, so a recorded -1 can be told from no call at all.
    std::atomic<int64_t> dropUntilUs{-2};
    std::atomic<int64_t> dropToMaxUs{-1};
    std::atomic<int64_t> dropToTimeUs{-1};
    std::atomic<int64_t> firstRawUs{0};
    std::atomic<bool> decodedGetStopped{false};
    std::atomic<int64_t> lastGetUs{-1};
    std::atomic<int64_t> lastGetSeekUs{-1};
    std::atomic<bool> dlPause{false};
    std::atomic<int64_t> dlPauseAskedAt{-1};
    // Guarded by the board's mutex.
    int seekMarkers = 0;
    int otherMarkers = 0;
    int64_t lastSeekMarkerUs = -1;
    int packetsAfterSeek = 0;
    int64_t firstPtsAfterSeek = -1;
    // Runs on across packets, so the same bytes in the same order give the same value however they
    // are split into packets.
    uint64_t payloadHash = 14695981039346656037ull;

private:
    // Not owned: the source must outlive any drop or seek call on this track.
    TrackSource* _source;
    std::shared_ptr<SourceTestBoard> _board;
    std::ostringstream lines;
    std::ostringstream frames;
};

// A one-file HTTP/1.0 server without a length, so the input is neither
// seekable nor sized: what a live FLV over HTTP looks like.
struct SourceTestStreamingServer {
    // Starts the child and blocks until it has printed its port. The server is bound before it
    // prints, so a client can connect as soon as this returns with a port.
    explicit SourceTestStreamingServer(const std::string& file) {
        // The script reads the whole file first and asks for port 0, so the system picks a free
        // port and parallel tests do not collide.
        static const char* kScript =
            "import http.server,sys\n"
            "data=open(sys.argv[1],'rb').read()\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "  protocol_version='HTTP/1.0'\n"
            "  def do_GET(self):\n"
            "    self.send_response(200);self.send_header('Content-Type','video/x-flv');self.end_headers()\n"
            "    self.wfile.write(data)\n"
            "  def log_message(self,*a):pass\n"
            "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
            "print(s.server_address[1],flush=True)\n"
            "s.serve_forever()\n";
        int out[2];
        // On failure pid stays -1 and port 0, and the destructor has nothing to end.
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::execlp("python3", "python3", "-c", kScript, file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end, so if python3 cannot start, the child's exit
        // ends the read. The line is then empty and the port becomes 0.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port = std::atoi(line.c_str());
    }
    ~SourceTestStreamingServer() {
        // The check matters: kill with -1 would signal every process it may reach. Waiting
        // afterwards reaps the child so that no zombie remains.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    // 0 means that no port was read, so a test should check this before it connects.
    int port = 0;
};

// A track factory making recording tracks onto `board`, kept in `made`.
inline FFmpegMediaTrackFactory recordingTrackFactory(std::shared_ptr<SourceTestBoard> board,
                                                     std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made,
                                                     std::shared_ptr<std::mutex> madeMutex) {
    // The shared pointers are captured by value, so the factory can outlive the variables of the
    // test that made it.
    return [board, made, madeMutex](TrackSource& owner, const std::shared_ptr<FFmpegMediaStream>& stream,
                                    AVStream* avStream, int32_t index, int32_t) {
        auto track = std::make_shared<RecordingTrack>(owner, stream, avStream, index, board);
        // The lock covers only the list, which may grow on another thread; a test reading `made`
        // at that time needs the same mutex.
        std::lock_guard guard(*madeMutex);
        made->push_back(track);
        // The source receives the base type, while `made` keeps the same object under its full
        // type for the test to inspect.
        return std::static_pointer_cast<FFmpegMediaTrack>(track);
    };
}

}  // namespace velora::sourcetest
