#pragma once

// One opened input of a data source (the main URL, a separate audio URL or a
// plug-in subtitle): opens it through libavformat with a changing retry
// strategy, reads one packet per readPacketAsync on its own looper
// ("velora_FFStream") and hands it to its listener, seeks, and answers the
// download side's position questions from a sample index kept apart from the
// demuxer. Inputs are owned by shared references (create()); the listener and
// the provider are held weakly. Calls may come from any thread; reads and
// seeks run one at a time on the stream's looper.
//
//   auto params = FFmpegMediaStream::createInitParams(url, headers, settings);
//   auto stream = FFmpegMediaStream::create(provider, url, seekNo, 0);
//   stream->setListener(listener);
//   if (stream->init(params) == 0) stream->readPacketAsync();
//   ...
//   stream->stop();

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/source/mov_sample_cursor.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/source/seek_key_search.h"
#include "ostreo/r2/src/source/stream_index.h"
#include "ostreo/turbo/task_queue.h"

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVIOInterruptCB;

namespace velora {

class ReadThroughInput;

struct HTTPHeaderEntry {
    std::string name;
    std::string value;
};

// What a stream asks of its data source.
class IMediaStreamInfoProvider : public r2::FFmpegMediaStreamInfoProvider {
public:
    virtual bool getPrepareStatus() { return false; }
    virtual int64_t getCurrentPositionUs() { return 0; }
    virtual int64_t getCurrentMaxBufferTimeMs() { return 0; }
    virtual int64_t getBufferDurationUs() { return -1; }
    virtual int64_t getFirstBufferTimeMs() { return 0; }
    virtual bool isSeekFlushing() { return false; }
    virtual bool isBuffering() { return false; }
    virtual bool isFirstPlayHappened() { return false; }
    virtual bool isInterrupted() { return false; }
};

class FFmpegMediaStream;

// What a stream reports to its data source.
class IFFmpegMediaStreamListener : public r2::IFFmpegMediaStreamListener {
public:
    // Takes over `packet` (allocated with av_packet_alloc), null at the end or on error.
    virtual void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet,
                                 bool firstAfterError) = 0;
    virtual void onStreamSeekCompleted(const std::shared_ptr<FFmpegMediaStream>& /*stream*/, int32_t /*seekNo*/,
                                       int64_t /*seekTimeUs*/) {}
    virtual void onMainStreamRealSeekTimeFetched(const std::shared_ptr<FFmpegMediaStream>& /*stream*/,
                                                 int32_t /*seekNo*/, int64_t /*seekTimeUs*/, int64_t /*realUs*/) {}
    virtual void onCachedPositionsUpdate(const std::shared_ptr<FFmpegMediaStream>& /*stream*/, bool /*force*/) {}
    // Blocks while the raw queue of the packet's track is full.
    virtual void waitForTrackRawQueueNotFullIfNeed(const std::shared_ptr<FFmpegMediaStream>& /*stream*/,
                                                   int /*avStreamIndex*/) {}
    virtual void onDataBytesUpdate(int64_t /*downloaded*/, int64_t /*cached*/, int64_t /*total*/) {}
    virtual int onCheckDLBufferLimitPause(const std::shared_ptr<FFmpegMediaStream>& /*stream*/, int64_t /*value*/) {
        return 0;
    }
    virtual void onNotifyMediaMsg(int /*what*/, int64_t /*arg1*/, int64_t /*arg2*/, const std::string& /*text*/) {}
    virtual void onNetWorkTsTime(int64_t /*tsTime*/, int64_t /*m3u8Time*/) {}
};

class FFmpegMediaStream final : public r2::FFmpegMediaStream,
                                public OnNetworkChangeListener,
                                public std::enable_shared_from_this<FFmpegMediaStream> {
public:
    struct MediaStreamInitParams {
        std::string url;
        bool enableCache = false;
        bool freeFlow = false;
        int32_t retryCount = -1;
        int64_t preloadSize = -1;
        std::string inputFormatName;
        int32_t retrySleepMs = 1000;
        bool applySubtitleCharset = false;
        // Option key and value pairs for avformat_open_input, in order.
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<HTTPHeaderEntry> headers;
        int32_t avfmtFlags = 0;
        // Options kept for the read-through bridge ("cache_key", ...).
        void setOption(const std::string& key, const std::string& value);
        std::string option(const std::string& key) const;
    };

    // An end of file far from the known duration.
    static constexpr int kPrematureEof = -static_cast<int>('E' | ('O' << 8) | ('F' << 16) | (unsigned('E') << 24));
    static constexpr int kErrorNoFormatContext = velora::status::kErrorPrepareTask;
    static constexpr int kErrorNoStream = velora::status::kErrorNoStream;
    static constexpr int kErrorInterrupted = velora::status::kErrorInterrupted;
    static constexpr int kErrorQueueNotStarted = velora::status::kErrorQueueNotStarted;
    static constexpr int kErrorOpenFailed = velora::status::kErrorOpenFailed;
    static constexpr int kMessageOpenRetry = 1007;
    static constexpr int kMessageRealSeekTime = 1019;
    static constexpr int kMessageFileDownloadFailed = 1020;
    static constexpr int kMaxReadErrors = 10;

    static std::shared_ptr<MediaStreamInitParams> createInitParams(const std::string& url,
                                                                   const std::vector<HTTPHeaderEntry>& headers,
                                                                   const std::shared_ptr<VeloraSettings>& settings);
    static std::shared_ptr<FFmpegMediaStream> create(const std::shared_ptr<IMediaStreamInfoProvider>& provider,
                                                     std::string url, int32_t seekNo, int32_t inputIndex);
    // Registers libavformat's network layer once per process.
    static void GlobalInitialize();

    ~FFmpegMediaStream() override;

    void setListener(const std::weak_ptr<IFFmpegMediaStreamListener>& listener);
    int init(const std::shared_ptr<MediaStreamInitParams>& params);
    int initAsync(const std::shared_ptr<MediaStreamInitParams>& params);
    int getInitResultCodeWithBlock();
    void setMaxRetryCount(int32_t count);
    int32_t getMaxRetryCount() const { return mMaxRetryCount; }

    void readPacketAsync();
    void seekAsync(int32_t seekNo, int32_t avStreamIndex, int64_t seekTimeUs);
    void seekInternal(int32_t seekNo, int32_t avStreamIndex, int64_t seekTimeUs);
    // Wakes every wait of this input; with the provider interrupted, the
    // blocking demuxer calls give up.
    void wakeUp();
    void stop();

    // Scales every retry and back-off pause (1000 = real seconds); tests only.
    void setPauseUnitMs(int64_t unitMs) { mPauseUnitMs = unitMs; }

    AVFormatContext* getFormatCtx() { return mFormatContext; }
    const std::string& getUrl() const { return mUrl; }
    uint32_t getAvStreamCount();
    std::string getIFormatName();
    bool isSeekable();
    bool isStreamInValid();
    std::string getMetaData(const std::string& key);
    // A value of the options the input was opened with; empty when absent.
    std::string getFFmpegOptionValue(const std::string& key);
    // The data source lifted its download-buffer limit: a download the limit
    // paused resumes (a, b and force go to the download side as they are).
    void onBufferLimitResumed(int64_t a, int64_t b, bool force);
    bool isEndOfStream() const { return mEndOfStream; }
    void setEndOfStream(bool value) { mEndOfStream = value; }
    bool isErrorOfStream() const { return mLastReadResult < 0; }
    bool isNearEndOfStream();
    // The read-through input's error for good (it waited out its "timeout"
    // option, or a segment was replaced under its read); 0 while it reads.
    int inputFailure();
    void setMainSeekStream(bool value) { mMainSeekStream = value; }
    // Set while the read thread waits for a full raw queue.
    void setWaitingForRawQueue(bool value) { mWaitingForRawQueue = value; }
    bool isWaitingForRawQueue() const { return mWaitingForRawQueue; }
    int32_t getSeekRequestNo() const { return mSeekRequestNo; }
    // Before a seek request: the packet time records start again.
    void resetPacketTimes() {
        mMaxPacketTimeUs = 0;
        mMaxPacketPtsUs = 0;
        mLastPacketDurationUs = 0;
    }
    void setFirstReadAfterSeek(bool value) { mFirstReadAfterSeek = value; }
    bool takeFirstReadAfterSeek() { return mFirstReadAfterSeek.exchange(false); }
    // Written by the data source for every routed packet (relative to the start).
    void notePacketTimes(int64_t timeUs, int64_t ptsUs, int64_t durationUs);
    void setMovInfo(const std::string& info);
    void setPreloadSize(int64_t size) { mPreloadSize = size; }
    int64_t getDurationUs() { return getDurationMs() * 1000; }
    int64_t timeBaseValueToUs(int streamIndex, int64_t value);
    int64_t timeUsToTimeBase(int streamIndex, int64_t us);
    int32_t getSeekDoneNo() const { return mSeekDoneNo; }
    // The download side's recent speed in bytes per second; -1 when it
    // measured nothing, 0 without a download side.
    int64_t getRecentDownloadAvgSpeed(int64_t windowMs);
    // Bytes the download side read for this input; -1 without one.
    int64_t getTotalReadBytes();
    bool isHttpLiveSingleStream();
    // Asks the download side to continue from `url`; false without one.
    bool setSwitchSameSource(const std::string& url, bool flag);
    // The download side's range-support answer; 1 without a download side.
    int32_t getSupportRangeDetectResult();
    // The download side's total, downloaded and header-written bytes; the
    // outputs stay as they are without a download side.
    void getDataSourceSize(int64_t& total, int64_t& downloaded, int64_t& headerWrote);

    // The download side's questions (r2::FFmpegMediaStream).
    std::shared_ptr<r2::FFmpegMediaStreamInfoProvider> getFFmpegMediaStreamInfoProvider() override;
    std::shared_ptr<r2::IFFmpegMediaStreamListener> getFFmpegMediaStreamListener() override;
    void setMediaDataSourceObserver(const std::shared_ptr<r2::MediaDataSourceObserver>& observer) override;
    // A play event for the download side (first frame shown, stop begins, ...);
    // dropped without a download side.
    void onPlayMessage(r2::MediaPlayMessage kind, int64_t value1, int64_t value2, const std::string& text);
    int64_t getConfigPreloadSize() override;
    void notifyMediaMsg(int32_t what, int64_t arg1, int64_t arg2, const std::string& text) override;
    // What the download side last said of this input's cache.
    struct CachedState {
        std::shared_ptr<PlayableRanges> ranges;
        int64_t cachedMs = 0;
        bool completed = false;
    };
    CachedState getCachedState() {
        std::lock_guard guard(mCachedMutex);
        return {mCachedTimeRanges, mCachedDurationMs, mDownloadCompleted};
    }
    int64_t getDownloadedBytes() const { return mDownloadedBytes; }
    void onCachedPositionsUpdate(const std::shared_ptr<PlayableRanges>& ranges, int32_t cachedMs, bool completed,
                                 bool force) override;
    void onDataBytesUpdate(int64_t downloaded, int64_t cached, int64_t total) override;
    void notifyUnSeekable() override;
    bool getPrepareStatus() override;
    int64_t getCurrentPositionUs() override;
    int64_t getBitRate() override;
    int64_t getDurationMs() override;
    int64_t getCurrentMaxBufferTimeMs() override;
    int64_t getBufferDurationUs() override;
    int64_t getFirstBufferTimeMs() override;
    int64_t getMaxVideoAudioPositionDelta() override;
    int64_t getReadFrameRetryCount() override { return static_cast<int64_t>(mReadErrorCount.load()); }
    int32_t getRetryCount() override { return mOpenAttempt; }
    bool isBuffering() override;
    bool isInterrupted() override;
    bool isInterruptedBySeek() override { return mInterruptedBySeek; }
    bool isInterruptedBySeekOrSeeking() override;
    bool isReadingFirstAvPacketsAfterSeek() override { return mReadingFirstPacketsAfterSeek; }
    bool onCheckDLBufferLimitPause(int64_t value) override;
    bool hasMoofInfo() override;
    int64_t findFmp4MoofPosition(int64_t timeUs, int64_t fileSize, r2::PositionType type) override;
    int64_t findMatchBytePosition(int64_t timeMs, int64_t fileSize, r2::PositionType type) override;
    int64_t findMatchPosition(int64_t bytePosition, bool floorEntry, int64_t totalSize) override;
    std::shared_ptr<DownloadUserInfoProvider::PlayableRange> getPlayableRange(
        DownloadUserInfoProvider::PlayableRange& ranges) override;
    void getPreviewInfos(DownloadUserInfoProvider::PreviewInfoSet& infos) override;
    std::shared_ptr<DownloadUserInfoProvider::StreamSampleEntries> getAllStreamSampleEntries() override;
    // Of an MP4 input: for the sample stored at `position` and every other
    // stream, the sample the demuxer reads in it next; null otherwise.
    std::shared_ptr<DownloadUserInfoProvider::ReadingSampleEntries> findMovStreamsReadingSampleEntry(
        int64_t position) override;

    // The playable time ranges (ms) of cached byte ranges.
    std::shared_ptr<std::map<int32_t, int32_t>> getPlayableTimeRanges(const std::map<int64_t, int64_t>& cachedBytes);

    void onNetworkChanged(int32_t oldType, int32_t newType) override;

    // The input that an interrupt-callback record belongs to, or null.
    static std::shared_ptr<FFmpegMediaStream> fromInterruptCallback(const AVIOInterruptCB* callback);
    // Null once the input is interrupted or its listener is gone.
    std::shared_ptr<IFFmpegMediaStreamListener> getListener() { return isInterrupted() ? nullptr : listener(); }
    std::shared_ptr<IMediaStreamInfoProvider> getProvider() { return provider(); }

    // The libavformat interrupt callback: 1 aborts the blocking call.
    static int interruptCallback(void* opaque);
    // The read back-off while the network is down, for the k-th failure in a row.
    static int64_t disconnectedBackoffMs(uint64_t k);
    // libavformat's HTTP errors as the negative status (-404, ...); others unchanged.
    static int mapOpenErrorCode(int result);
    // Log form of a URL: scheme, host and path, never the query.
    static std::string loggableUrl(const std::string& url);

private:
    FFmpegMediaStream(const std::shared_ptr<IMediaStreamInfoProvider>& provider, std::string url, int32_t seekNo,
                      int32_t inputIndex);

    int openInput(int32_t attempt, const MediaStreamInitParams& params);
    void closeInput();
    void read();
    void seek(int32_t avStreamIndex, int32_t seekNo, int64_t seekTimeUs, bool report);
    // A transport stream's seek lands on any packet near the target, most
    // often past the key frame before it: steps back until a key frame at
    // or before `ts` follows the landing, and goes back to that landing.
    void backUpToKeyFrame(int stream, int64_t ts, int64_t startTs);
    // Reads on from the current place: true when a key packet of `stream`
    // at or before `ts` comes before the stream passes `ts`; `landing` is
    // the lowest byte position read until then, or -1.
    bool keyFrameFollows(int stream, int64_t ts, int64_t& landing);
    void handOver(int result, AVPacket* packet, bool firstAfterError);
    void resetAvioSeekReasonIfNeeded(const AVPacket* packet);
    // Waits up to `ms` (scaled) on the wake condition; false when stopped.
    void pauseFor(int64_t ms);
    bool startQueueLocked();
    void refreshIndex();
    // Where the MP4 demuxer stands: after the open, each read and each seek.
    void resetMovCursor();
    void noteMovPacketRead(int stream, int64_t pos);
    void noteMovSeek(int stream, int64_t timestamp);
    // The sample stored exactly at `position` and its stream; mIndexMutex held.
    DLMediaDataEntryPtr getStreamSampleEntryLocked(int64_t position, int32_t& streamIndex);
    void loadMoofInfoIfFragmented();
    std::shared_ptr<IMediaStreamInfoProvider> provider();
    std::shared_ptr<IFFmpegMediaStreamListener> listener();

    struct Opaque;

    std::weak_ptr<IMediaStreamInfoProvider> mInfoProvider;
    std::weak_ptr<IFFmpegMediaStreamListener> mListener;
    std::shared_ptr<VeloraSettings> mSettings;
    std::mutex mObserverMutex;
    std::shared_ptr<r2::MediaDataSourceObserver> mDataSourceObserver;

    std::mutex mFormatMutex;
    AVFormatContext* mFormatContext = nullptr;
    // The parameters of the last init, under mFormatMutex.
    std::shared_ptr<const MediaStreamInitParams> mInitParams;
    std::unique_ptr<ReadThroughInput> mReadThrough;
    AVIOContext* mContentIO = nullptr;
    bool mInitDone = false;    // written under mInitMutex and mFormatMutex
    int32_t mInitResult = -1;  // written under mInitMutex and mFormatMutex
    std::mutex mInitMutex;
    std::condition_variable mInitCondition;
    std::atomic<int32_t> mCloseInput{0};
    std::string mUrl;
    int32_t mInputIndex;
    std::string mNoRetryHosts;
    std::vector<int32_t> mNoRetryErrorCodes;
    int32_t mMaxRetryCount = 7;
    std::mutex mWakeMutex;
    std::condition_variable mWakeCondition;
    uint64_t mWakeCount = 0;
    std::atomic<int64_t> mPauseUnitMs{1000};

    std::atomic<uint64_t> mReadErrorCount{0};
    uint64_t mDisconnectedRetryCount = 0;
    std::vector<bool> mFirstPacketAfterError;
    std::atomic<int32_t> mLastReadResult{0};
    std::atomic<bool> mEndOfStream{false};
    bool mInnerEndOfStream = false;
    std::atomic<int64_t> mMaxPacketTimeUs{0};
    int64_t mLiveOffsetBaseUs = 0;
    std::atomic<bool> mResetLiveOffset{false};
    std::vector<int64_t> mLiveOffsets;
    std::atomic<int64_t> mMaxPacketPtsUs{0};
    std::atomic<int64_t> mLastPacketDurationUs{0};
    std::atomic<bool> mReadingFirstPacketsAfterSeek{false};
    uint32_t mTypesReadAfterSeek = 0;
    // Read loop only: the packets held after a seek until its key frame is known.
    SeekKeySearch mKeySearch;
    std::atomic<int32_t> mSeekRequestNo;
    std::atomic<int32_t> mSeekStreamIndex{0};
    std::atomic<int32_t> mSeekDoneNo;
    std::atomic<bool> mInterruptedBySeek{false};
    std::atomic<bool> mMainSeekStream{false};
    std::atomic<int64_t> mRealSeekTimeUs{-1};
    std::atomic<bool> mFirstReadAfterSeek{false};
    std::atomic<bool> mWaitingForRawQueue{false};
    std::atomic<bool> mStopped{false};
    std::unique_ptr<Opaque> mOpaque;
    std::atomic<int64_t> mPreloadSize{-1};
    std::atomic<int32_t> mOpenAttempt{0};

    // The sample index apart from the demuxer: refreshed on the stream's
    // looper after every read, searched by the download side under its own
    // lock, so no lock is held across av_read_frame.
    std::mutex mIndexMutex;
    StreamIndexSnapshot mIndex;
    // Under mIndexMutex; followed only for MP4 inputs.
    MovSampleCursor mMovCursor;
    bool mIsMov = false;
    std::mutex mMoofMutex;
    std::string mMoofInfo;
    std::vector<std::pair<int64_t, int64_t>> mMoofTable;
    std::mutex mCachedMutex;
    std::shared_ptr<PlayableRanges> mCachedTimeRanges;
    int64_t mCachedDurationMs = 0;
    bool mDownloadCompleted = false;
    std::atomic<int64_t> mDownloadedBytes{0};
    std::atomic<int64_t> mCachedBytes{0};
    std::atomic<int64_t> mTotalBytes{0};

    // Last member: tasks capture `this`.
    turbo::TaskQueue mTaskQueue;
};

}  // namespace velora
