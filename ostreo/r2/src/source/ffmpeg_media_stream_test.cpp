// Inputs opened and read through FFmpegMediaStream on media made by ffmpeg at
// test time: packets as ffprobe lists them, byte offset to time against
// ffprobe's packet positions, open retries and no-retry rules, unknown
// durations, premature ends, and a stop that ends a blocked open.

#include "ostreo/r2/src/source/ffmpeg_media_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/media_reference.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// A command's standard output; its errors are not wanted in the test log.
std::string streamTestRun(const std::string& command) { return testsupport::CommandOutput(command + " 2>/dev/null"); }

// Supplies settings and an interrupt flag. The flag is atomic because a test sets it while another
// thread is blocked in an open that may ask for it.
class StreamTestProvider final : public IMediaStreamInfoProvider {
public:
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::atomic<bool> interrupted{false};
    std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
    bool isInterrupted() override { return interrupted; }
};

// The packet fields the tests compare, copied out because the listener frees each packet at once.
struct StreamTestPacket {
    int streamIndex;
    int64_t pts;
    int size;
    int64_t pos;
};

// Records what the input hands over and asks for the next packet, as the
// data source does.
class StreamTestListener final : public IFFmpegMediaStreamListener {
public:
    // A packet is recorded and the next read requested; a null packet ends the chain and leaves
    // its result for the test. The mutex stays held over readPacketAsync, so the next callback
    // must not run inside that call.
    void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet,
                         bool /*firstAfterError*/) override {
        std::lock_guard guard(mutex);
        if (packet != nullptr) {
            // What the data source notes for every routed packet.
            const int64_t timeUs = stream->timeBaseValueToUs(packet->stream_index, packet->dts);
            const int64_t durationUs = stream->timeBaseValueToUs(packet->stream_index, packet->duration);
            // The decode time is passed for both time arguments, converted from the stream's own
            // time base to microseconds like the duration.
            stream->notePacketTimes(timeUs, timeUs, durationUs);
            packets.push_back({packet->stream_index, packet->pts, packet->size, packet->pos});
            av_packet_free(&packet);
            stream->readPacketAsync();
            return;
        }
        // Written under the mutex before the notification, so a test that returned from waitDone
        // can read the result and the packets without locking.
        finalResult = result;
        done = true;
        changed.notify_all();
    }
    // The tests use this call as a counter of read attempts: the count minus the packets received
    // is the number of reads that yielded nothing. It never waits, so reading is not held back.
    void waitForTrackRawQueueNotFullIfNeed(const std::shared_ptr<FFmpegMediaStream>& /*stream*/,
                                           int /*index*/) override {
        ++reads;
    }
    // Keeps the message kind and its two numbers, which the retry tests compare; the text is
    // dropped.
    void onNotifyMediaMsg(int what, int64_t arg1, int64_t arg2, const std::string& /*text*/) override {
        std::lock_guard guard(mutex);
        messages.push_back({what, arg1, arg2});
    }
    // Returns false on timeout. A done flag set before the wait is noticed too, because the
    // predicate is checked first.
    bool waitDone() {
        std::unique_lock lock(mutex);
        // Hang guard only.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StreamTestPacket> packets;
    std::vector<std::array<int64_t, 3>> messages;
    std::atomic<int> reads{0};
    bool done = false;
    int finalResult = 0;
};

// python3's http.server on a free loopback port, serving one folder.
struct StreamTestHttpServer {
    // Starts the server in a child process and learns its port from the first line it prints. Port
    // 0 lets the kernel choose a free one, and -u makes python write the line at once instead of
    // buffering it in the pipe. On failure the port stays 0, which the tests check before building
    // a URL.
    explicit StreamTestHttpServer(const fs::path& root) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                     root.c_str(), "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // "Serving HTTP on 127.0.0.1 port N ..."
        std::string line;
        // Reads byte by byte up to the newline. The parent has closed its write end, so a child
        // that dies early ends the loop with end of file instead of blocking it.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const size_t at = line.find(" port ");
        // The searched text is six characters long, so at + 6 is the first digit, and atoi stops
        // at the space behind the number: "port 8000 (" gives 8000.
        if (at != std::string::npos) port = std::atoi(line.c_str() + at + 6);
    }
    // The child is reaped so that no zombie stays behind.
    ~StreamTestHttpServer() {
        // The check matters: kill with pid -1 would signal every process the user may signal, and
        // pid stays -1 when the pipe or the fork failed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    int port = 0;
};

// Makes the media once for the suite and gives each test its own provider and listener, so
// settings and records do not leak between tests.
class FFmpegMediaStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FFmpegMediaStream::GlobalInitialize();
        dir = new fs::path(fs::temp_directory_path() / ("media_stream_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        // No B-frames, so the index's decode times are the presentation times.
        streamTestRun(
            "ffmpeg -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 6 "
            "-c:v libx264 -bf 0 -g 25 -c:a aac -movflags +faststart '" +
            (*dir / "av.mp4").string() + "'");
        // The same content in fragments: the leading moov holds no samples, and each video key
        // frame opens a new fragment. With -g 25 at 25 frames a second that is at least one
        // fragment per second.
        streamTestRun(
            "ffmpeg -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 6 "
            "-c:v libx264 -bf 0 -g 25 -c:a aac -movflags frag_keyframe+empty_moov '" +
            (*dir / "frag.mp4").string() + "'");
        // A bare H.264 stream has no container and so no stated duration, which the
        // unknown-duration test needs.
        streamTestRun("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -f h264 '" +
                      (*dir / "raw.h264").string() + "'");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }

    // Binds the fixture's current listener, so a test that replaces the listener must do so before
    // this call.
    std::shared_ptr<FFmpegMediaStream> makeStream(const std::string& url) {
        auto stream = FFmpegMediaStream::create(provider, url, 0, 0);
        stream->setListener(listener);
        stream->setPauseUnitMs(0);
        return stream;
    }

    // The retry pause is zero so that failing opens repeat without delay; a test about the pause
    // itself sets its own value.
    std::shared_ptr<FFmpegMediaStream::MediaStreamInitParams> paramsFor(const std::string& url) {
        auto params = FFmpegMediaStream::createInitParams(url, {}, provider->settings);
        params->retrySleepMs = 0;
        return params;
    }

    static fs::path* dir;
    std::shared_ptr<StreamTestProvider> provider = std::make_shared<StreamTestProvider>();
    std::shared_ptr<StreamTestListener> listener = std::make_shared<StreamTestListener>();
};

fs::path* FFmpegMediaStreamTest::dir = nullptr;

TEST_F(FFmpegMediaStreamTest, PacketsMatchFfprobeAndEndWithEndOfFile) {
    const std::string path = (*dir / "av.mp4").string();
    auto stream = makeStream(path);
    ASSERT_EQ(stream->init(paramsFor(path)), 0);
    EXPECT_EQ(stream->getIFormatName(), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(stream->getAvStreamCount(), 2u);
    stream->readPacketAsync();
    ASSERT_TRUE(listener->waitDone());
    EXPECT_EQ(listener->finalResult, AVERROR_EOF);
    std::ostringstream ours;
    // Builds one line per packet, such as "0,512,1234" for stream, pts and size, in the order
    // ffprobe prints them.
    for (const auto& p : listener->packets) ours << p.streamIndex << "," << p.pts << "," << p.size << "\n";
    std::ostringstream probe;
    std::istringstream lines(
        streamTestRun("ffprobe -v error -show_entries packet=stream_index,pts,size -of csv=p=0 '" + path + "'"));
    // Side data adds fields of its own; the first three are the packet's.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string a, b, c;
        // A line with fewer than three fields, such as an empty one, is no packet and is skipped.
        if (std::getline(fields, a, ',') && std::getline(fields, b, ',') && std::getline(fields, c, ',')) {
            probe << a << "," << b << "," << c << "\n";
        }
    }
    // Without this check two empty lists would match when the media or ffprobe is missing.
    EXPECT_FALSE(listener->packets.empty());
    EXPECT_EQ(ours.str(), probe.str());
    stream->stop();
}

TEST_F(FFmpegMediaStreamTest, ByteOffsetsMapToFfprobePacketTimes) {
    const std::string path = (*dir / "av.mp4").string();
    auto stream = makeStream(path);
    ASSERT_EQ(stream->init(paramsFor(path)), 0);
    // Video packets of stream 0: pts_time,pos,flags.
    std::istringstream lines(streamTestRun(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,flags -of csv=p=0 '" + path + "'"));
    int checked = 0;
    int64_t firstKeyAfterOneSecond = -1;
    int64_t firstKeyTimeMs = -1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string time;
        std::string pos;
        std::string flags;
        std::getline(fields, time, ',');
        std::getline(fields, pos, ',');
        std::getline(fields, flags, ',');
        // Without an offset there is nothing to look up.
        if (pos.empty()) continue;
        // Rounds because the product of a decimal time and 1000 may land just below the whole
        // millisecond, where the cast alone would cut it down by one.
        const int64_t timeMs = static_cast<int64_t>(std::llround(std::stod(time) * 1000));
        const int64_t offset = std::stoll(pos);
        // Each video packet's own start offset must give exactly its time in milliseconds.
        EXPECT_EQ(stream->findMatchPosition(offset, true, -1), timeMs) << line;
        // Remembers the first key frame from one second on, so that the reverse lookup below is
        // tried at a point well away from the file's start.
        if (flags.find('K') != std::string::npos && timeMs >= 1000 && firstKeyAfterOneSecond < 0) {
            firstKeyAfterOneSecond = offset;
            firstKeyTimeMs = timeMs;
        }
        ++checked;
    }
    // Six seconds at 25 frames a second are about 150 video packets; the bound catches output that
    // is missing or cut short.
    EXPECT_GT(checked, 100);
    ASSERT_GT(firstKeyAfterOneSecond, 0);
    const int64_t size = static_cast<int64_t>(fs::file_size(path));
    // Time back to bytes: the key frame at or before lands on that packet or
    // an earlier audio sample (the smaller offset of the two streams).
    const int64_t keyPos = stream->findMatchBytePosition(firstKeyTimeMs, size, r2::kPositionTypeBefore);
    EXPECT_LE(keyPos, firstKeyAfterOneSecond);
    EXPECT_GT(keyPos, 0);
    // Time 0 gives byte 0, not the first sample's offset, so the header in front of the samples is
    // included.
    EXPECT_EQ(stream->findMatchBytePosition(0, size, r2::kPositionTypeNearest), 0);
    // A minute lies far beyond the six seconds of media, so the answer is held to the last valid
    // byte, size - 1.
    EXPECT_EQ(stream->findMatchBytePosition(60000, size, r2::kPositionTypeNearest), size - 1);
    // An offset at the very end of the file stands for the full duration.
    EXPECT_EQ(stream->findMatchPosition(size, false, size), stream->getDurationMs());
    // The byte range includes both ends. A fully present file must give a single time range from
    // 0, and the bound of 5000 ms leaves room for the exact end of the last packets.
    auto ranges = stream->getPlayableTimeRanges({{0, size - 1}});
    ASSERT_NE(ranges, nullptr);
    ASSERT_EQ(ranges->size(), 1u);
    EXPECT_EQ(ranges->begin()->first, 0);
    EXPECT_GT(ranges->begin()->second, 5000);
    stream->stop();
    // This offset had a time before the stop; afterwards the lookup answers -1.
    EXPECT_EQ(stream->findMatchPosition(firstKeyAfterOneSecond, true, -1), -1);
}

TEST_F(FFmpegMediaStreamTest, FragmentTableOfAFragmentedMp4FollowsItsKeyFrames) {
    const std::string path = (*dir / "frag.mp4").string();
    auto stream = makeStream(path);
    ASSERT_EQ(stream->init(paramsFor(path)), 0);
    ASSERT_TRUE(stream->hasMoofInfo());
    const int64_t size = static_cast<int64_t>(fs::file_size(path));
    // Video key frames, ffprobe's view: every fragment starts at one.
    std::istringstream lines(streamTestRun(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,flags -of csv=p=0 '" + path + "'"));
    // Time in milliseconds and byte offset of each video key frame, in file order.
    std::vector<std::pair<int64_t, int64_t>> keys;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string time, pos, flags;
        std::getline(fields, time, ',');
        std::getline(fields, pos, ',');
        std::getline(fields, flags, ',');
        if (flags.find('K') != std::string::npos) {
            keys.emplace_back(static_cast<int64_t>(std::llround(std::stod(time) * 1000)), std::stoll(pos));
        }
    }
    // One key frame per second over six seconds gives about six; fewer than four would mean that
    // the media was not made as intended.
    ASSERT_GE(keys.size(), 4u);
    DownloadUserInfoProvider::PreviewInfoSet previews;
    stream->getPreviewInfos(previews);
    // Exactly one entry per key frame, which also keeps keys[i] in range in the loop below.
    ASSERT_EQ(previews.size(), keys.size());
    // Starts below every valid offset, so the first fragment passes the lower bound.
    int64_t previousKeyPos = -1;
    size_t i = 0;
    for (const auto& preview : previews) {
        // The fragment's box lies between the previous key frame and its own.
        EXPECT_EQ(preview->getTimeStampMs(), keys[i].first);
        EXPECT_LT(preview->getStartPos(), keys[i].second);
        EXPECT_GT(preview->getStartPos(), previousKeyPos);
        // Asks in microseconds, half a millisecond after the key frame. The key time was rounded
        // to milliseconds, so asking for exactly that time could fall just before the fragment: a
        // key at 1000 ms is asked for as 1000500.
        EXPECT_EQ(stream->findFmp4MoofPosition(keys[i].first * 1000 + 500, size, r2::kPositionTypeBefore),
                  preview->getStartPos());
        previousKeyPos = keys[i].second;
        ++i;
    }
    stream->stop();
}

TEST_F(FFmpegMediaStreamTest, FailedOpensAreRetriedUpToTheBound) {
    const std::string path = (*dir / "missing.mp4").string();
    auto stream = makeStream(path);
    auto params = paramsFor(path);
    // Two retries on top of the first attempt make three failures, and each one reports a message
    // numbered from 1.
    params->retryCount = 2;
    const int result = stream->init(params);
    EXPECT_EQ(result, AVERROR(ENOENT));
    ASSERT_EQ(listener->messages.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listener->messages[i][0], FFmpegMediaStream::kMessageOpenRetry);
        EXPECT_EQ(listener->messages[i][1], i + 1);
        EXPECT_EQ(listener->messages[i][2], AVERROR(ENOENT));
    }
    // The result is kept, so asking after the open has ended still gives the last error.
    EXPECT_EQ(stream->getInitResultCodeWithBlock(), AVERROR(ENOENT));
}

TEST_F(FFmpegMediaStreamTest, StopEndsALongRetryPauseAtOnce) {
    const std::string path = (*dir / "missing.mp4").string();
    // Built without makeStream, so its zero pause unit does not apply and the retry pause really
    // waits.
    auto stream = FFmpegMediaStream::create(provider, path, 0, 0);
    stream->setListener(listener);
    auto params = paramsFor(path);
    // An hour between attempts: only the wake-up can end the wait.
    params->retrySleepMs = 3600000;
    // No open returns 1, so this value means that init has not come back yet.
    std::atomic<int> result{1};
    std::atomic<uint64_t> tid{0};
    std::thread opener([&] {
        tid = static_cast<uint64_t>(::gettid());
        result = stream->init(params);
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the opener thread exists and the kernel reports it asleep, which is how the test
    // knows it has reached the pause. The time limit keeps a broken run from spinning forever.
    while ((tid == 0 || !turbo::testkit::kernelThreadAsleep(tid)) && std::chrono::steady_clock::now() < guard) {
        std::this_thread::yield();
    }
    stream->stop();
    opener.join();
    // The caller gets the error of the failed attempt, not a separate code for the stop.
    EXPECT_EQ(result.load(), AVERROR(ENOENT));
    std::lock_guard lock(listener->mutex);
    // A second message would mean that another attempt was made after the wake-up.
    EXPECT_LE(listener->messages.size(), 1u);
}

TEST_F(FFmpegMediaStreamTest, NoRetryCodesEndTheOpenAtOnce) {
    // Codes are separated by a bar; on Linux this makes "-2|-404". It has to be set before the
    // open that should obey it.
    provider->settings->__setPresetValue("vl_no_retry_code", std::to_string(AVERROR(ENOENT)) + "|-404");
    const std::string path = (*dir / "missing.mp4").string();
    auto stream = makeStream(path);
    EXPECT_EQ(stream->init(paramsFor(path)), AVERROR(ENOENT));
    EXPECT_TRUE(listener->messages.empty());
}

TEST_F(FFmpegMediaStreamTest, HttpNotFoundIsMinus404AndEndsTheOpenUnderTheDefaultCodes) {
    StreamTestHttpServer server(*dir);
    ASSERT_GT(server.port, 0);
    // The value does not list -404, yet the open must still end without a retry message.
    provider->settings->__setPresetValue("vl_no_retry_code", "1");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/missing.mp4?token=secret";
    auto stream = makeStream(url);
    auto params = paramsFor(url);
    // The cache is switched off for this loopback server.
    params->enableCache = false;
    EXPECT_EQ(stream->init(params), -404);
    EXPECT_TRUE(listener->messages.empty());
    EXPECT_EQ(FFmpegMediaStream::mapOpenErrorCode(AVERROR_HTTP_FORBIDDEN), -403);
    EXPECT_EQ(FFmpegMediaStream::mapOpenErrorCode(AVERROR(ENOENT)), AVERROR(ENOENT));
}

// Every HTTP failure libavformat names becomes its negated status; anything
// else passes unchanged.
TEST(FFmpegMediaStreamOpenCodes, HttpFailuresBecomeNegatedStatuses) {
    // The last two catch-all codes stand for whole groups and get one status each, -499 and -500.
    // Success, system errors and numbers that are already negated statuses must come back
    // unchanged.
    const std::pair<int, int> cases[] = {
        {AVERROR_HTTP_BAD_REQUEST, -400},
        {AVERROR_HTTP_UNAUTHORIZED, -401},
        {AVERROR_HTTP_FORBIDDEN, -403},
        {AVERROR_HTTP_NOT_FOUND, -404},
        {AVERROR_HTTP_OTHER_4XX, -499},
        {AVERROR_HTTP_SERVER_ERROR, -500},
        {AVERROR(ETIMEDOUT), AVERROR(ETIMEDOUT)},
        {0, 0},
        {-407, -407},
    };
    for (const auto& [raw, mapped] : cases) EXPECT_EQ(FFmpegMediaStream::mapOpenErrorCode(raw), mapped) << raw;
}

TEST_F(FFmpegMediaStreamTest, NoRetryHostsAndRetryBounds) {
    struct Case {
        const char* hosts;
        const char* url;
        int32_t requested;
        int32_t expected;
    };
    // A request of -1 or one above the limit gives 7, and 3 stays 3. A listed host gives 0
    // whatever was requested. An entry matches the whole host or its ending after a dot: "example"
    // covers cdn.example but not cdnexample. The query plays no part.
    const std::vector<Case> cases = {
        {"", "http://a.example/x", -1, 7},         {"", "http://a.example/x", 3, 3},
        {"", "http://a.example/x", 12, 7},         {"b.example|a.example", "http://a.example/x?sig=1", 3, 0},
        {"example", "http://cdn.example/x", 3, 0}, {"example", "http://cdnexample/x", 3, 3},
    };
    for (const auto& c : cases) {
        // A new provider per case, because the check below reads a setting that an earlier case
        // may have changed.
        auto settings = std::make_shared<StreamTestProvider>();
        settings->settings->__setPresetValue("vl_no_retry", c.hosts);
        auto stream = FFmpegMediaStream::create(settings, c.url, 0, 0);
        stream->setMaxRetryCount(c.requested);
        EXPECT_EQ(stream->getMaxRetryCount(), c.expected) << c.hosts << " " << c.url;
        // The bound also reaches the cache through this setting: "0" when retries are forbidden,
        // "-1" otherwise.
        EXPECT_EQ(settings->settings->get("rw.instance.cache_retry"), c.expected == 0 ? "0" : "-1");
    }
}

TEST_F(FFmpegMediaStreamTest, UnknownDurationRetriesEndOfFileOverTheNetworkOnly) {
    const std::string path = (*dir / "raw.h264").string();
    {
        // A local input's end is its end.
        auto stream = makeStream(path);
        ASSERT_EQ(stream->init(paramsFor(path)), 0);
        // Zero or less means that the duration is unknown, the condition both halves of this test
        // depend on.
        EXPECT_LE(stream->getDurationMs(), 0);
        stream->readPacketAsync();
        ASSERT_TRUE(listener->waitDone());
        EXPECT_EQ(listener->finalResult, AVERROR_EOF);
        // One read per packet plus the single one that met the end: no retry took place.
        EXPECT_EQ(listener->reads.load(), static_cast<int>(listener->packets.size()) + 1);
        stream->stop();
    }
    StreamTestHttpServer server(*dir);
    ASSERT_GT(server.port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/raw.h264";
    // The first half left done set and packets recorded, so the second needs a new listener,
    // installed before makeStream.
    listener = std::make_shared<StreamTestListener>();
    auto stream = makeStream(url);
    auto params = paramsFor(url);
    params->enableCache = false;
    ASSERT_EQ(stream->init(params), 0);
    stream->readPacketAsync();
    ASSERT_TRUE(listener->waitDone());
    // A network input without a duration may be live: its end of file is
    // only believed after the error bound.
    EXPECT_EQ(listener->finalResult, AVERROR_EOF);
    // Every read that ends without a packet counts as an error, so the total is the packets plus
    // the full error bound.
    EXPECT_EQ(listener->reads.load(), static_cast<int>(listener->packets.size()) + FFmpegMediaStream::kMaxReadErrors);
    stream->stop();
}

TEST_F(FFmpegMediaStreamTest, TruncatedFileEndsInAnErrorAfterRetries) {
    // This file has its index at the front, so the first half still opens and the index promises
    // samples that are no longer there.
    const fs::path whole = *dir / "av.mp4";
    const fs::path cut = *dir / "cut.mp4";
    {
        // The inner block closes the output before the stream opens it; otherwise buffered bytes
        // could still be missing from the file.
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(cut, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    auto stream = makeStream(cut.string());
    ASSERT_EQ(stream->init(paramsFor(cut.string())), 0);
    stream->readPacketAsync();
    ASSERT_TRUE(listener->waitDone());
    EXPECT_LT(listener->finalResult, 0);
    // The premature end must be told apart from a true end of file, or a broken download would
    // pass for a finished one.
    EXPECT_NE(listener->finalResult, AVERROR_EOF);
    // A lower bound, since only the number of failed reads at the end is certain.
    EXPECT_GE(listener->reads.load(), static_cast<int>(listener->packets.size()) + FFmpegMediaStream::kMaxReadErrors);
    stream->stop();
}

TEST_F(FFmpegMediaStreamTest, SeekBeyondTheDurationReportsEndWithoutReading) {
    const std::string path = (*dir / "av.mp4").string();
    auto stream = makeStream(path);
    ASSERT_EQ(stream->init(paramsFor(path)), 0);
    // 600 seconds against six seconds of media.
    stream->seekInternal(1, 0, 600000000);
    stream->readPacketAsync();
    ASSERT_TRUE(listener->waitDone());
    EXPECT_EQ(listener->finalResult, AVERROR_EOF);
    EXPECT_TRUE(listener->packets.empty());
    // The end is reported without a single read attempt, so it comes from the seek target and not
    // from the demuxer.
    EXPECT_EQ(listener->reads.load(), 0);
    stream->stop();
}

TEST_F(FFmpegMediaStreamTest, StopEndsAnOpenBlockedOnASilentServer) {
    // A listening socket that never answers: the request blocks in the demuxer.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname below fetches it for the
    // URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections for a listening socket even though nobody accepts them, so
    // the client connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(server, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent.mp4";
    auto stream = makeStream(url);
    auto params = paramsFor(url);
    params->enableCache = false;
    // Stays 1 until init returns, which shows below that the open is still blocked.
    std::atomic<int> result{1};
    std::atomic<uint64_t> tid{0};
    std::thread opener([&] {
        tid = static_cast<uint64_t>(::gettid());
        result = stream->init(params);
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stopping before the opener sleeps would test a stop ahead of the open instead of one during
    // it.
    while ((tid == 0 || !turbo::testkit::kernelThreadAsleep(tid)) && std::chrono::steady_clock::now() < guard) {
        std::this_thread::yield();
    }
    EXPECT_EQ(result.load(), 1);
    // The flag is raised before the stop, so an interrupt check made during the stop already sees
    // it.
    provider->interrupted = true;
    stream->stop();
    opener.join();
    EXPECT_NE(result.load(), 0);
    // init only has to fail, but the stored result must name the interruption and not whatever
    // network error the aborted request produced.
    EXPECT_EQ(stream->getInitResultCodeWithBlock(), FFmpegMediaStream::kErrorInterrupted);
    ::close(server);
}

TEST(FFmpegMediaStreamLogTest, BackoffWhileDisconnectedGrows) {
    // The first three waits are 1000 ms; from k = 3 on the values follow 1000 + 1000 * 2^(k - 3),
    // so k = 5 gives 1000 + 4000 = 5000 and k = 6 gives 9000.
    const std::vector<int64_t> expected = {1000, 1000, 1000, 2000, 3000, 5000, 9000};
    for (uint64_t k = 0; k < expected.size(); ++k) EXPECT_EQ(FFmpegMediaStream::disconnectedBackoffMs(k), expected[k]);
    // The wait is capped at one hour. A count this large would overflow the doubling, so the cap
    // has to hold there as well.
    EXPECT_EQ(FFmpegMediaStream::disconnectedBackoffMs(1000), 3600000);
}

TEST(FFmpegMediaStreamLogTest, LoggableUrlDropsQueriesAndCredentials) {
    // User name, password, query and fragment all go; scheme, host and path stay.
    EXPECT_EQ(FFmpegMediaStream::loggableUrl("https://user:pw@cdn.example/a/b.mp4?sig=abc&exp=1#t"),
              "https://cdn.example/a/b.mp4");
    EXPECT_EQ(FFmpegMediaStream::loggableUrl("/local/file.mp4"), "/local/file.mp4");
    // The @ here belongs to the query. Taking it for the end of credentials would lose the real
    // host, so the two have to be told apart.
    EXPECT_EQ(FFmpegMediaStream::loggableUrl("http://h/p?x=@y"), "http://h/p");
}

}  // namespace
}  // namespace velora
