// Which sample every stream of an MP4 input reads next, asked of
// FFmpegMediaStream while it reads and after it seeks, against the packets it
// really hands out; every stream's samples against ffprobe; no answer for
// offsets without a sample, for other containers or after the stop.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/ffmpeg_media_stream.h"
#include "ostreo/r2/src/source/testing/mov_sample_test_fixtures.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using SampleReading = DownloadUserInfoProvider::ReadingSampleEntries;

// Owns the settings that the stream asks for through its provider; open() passes the same object
// to createInitParams, so both see one configuration.
class SampleTestProvider final : public IMediaStreamInfoProvider {
public:
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
};

// One packet as it arrived, with the answer given at that moment. The stream and offset are copied
// because the packet is freed right after; a null answer means no sample was found.
struct SampleReadRecord {
    int stream = -1;
    int64_t pos = -1;
    std::shared_ptr<SampleReading> answer;
};

// Asks, for every packet as it arrives, which samples follow it, then reads on.
class SampleTestListener final : public IFFmpegMediaStreamListener {
public:
    // Each packet asks for the next one, so one readPacketAsync starts a chain that runs until a
    // null packet. The mutex is not recursive and stays held over readPacketAsync, so the next
    // callback must not run inside that call.
    void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int /*result*/, AVPacket* packet,
                         bool /*firstAfterError*/) override {
        std::lock_guard guard(mutex);
        // The result code is ignored here, so an error and a normal end look the same; tests that
        // need the whole file compare the records with the probed packets.
        if (packet == nullptr) {
            done = true;
            changed.notify_all();
            return;
        }
        // The question comes before the next read is requested, so the answer describes the state
        // right after this packet. The packet's fields have to be copied before av_packet_free.
        records.push_back({packet->stream_index, packet->pos, stream->findMovStreamsReadingSampleEntry(packet->pos)});
        av_packet_free(&packet);
        stream->readPacketAsync();
    }
    // Returns false on timeout. The predicate also covers reads that ended before the wait began,
    // when the notification has already passed.
    bool waitDone() {
        std::unique_lock lock(mutex);
        // Hang guard only.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SampleReadRecord> records;
    bool done = false;
};

class FFmpegMediaStreamSamplesTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, since making the media is slow. The process id in the folder
    // name keeps test processes running at the same time apart.
    static void SetUpTestSuite() {
        FFmpegMediaStream::GlobalInitialize();
        dir = new fs::path(fs::temp_directory_path() / ("media_samples_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        movtest::MakeMovFixtures(*dir);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }

    // Returns null when the open fails. The stream gets whatever listener the fixture holds now,
    // so a test that wants a fresh one must replace it before calling this.
    std::shared_ptr<FFmpegMediaStream> open(const std::string& file) {
        const std::string path = (*dir / file).string();
        auto stream = FFmpegMediaStream::create(provider, path, 0, 0);
        stream->setListener(listener);
        stream->setPauseUnitMs(0);
        auto params = FFmpegMediaStream::createInitParams(path, {}, provider->settings);
        params->retrySleepMs = 0;
        // The mov demuxer applies edit lists by default, which can drop or retime packets. Files
        // for which the fixtures name demuxer options are opened with edit lists ignored.
        if (!movtest::DemuxOptionsOf(path).empty()) params->options.emplace_back("ignore_editlist", "1");
        if (stream->init(params) != 0) return nullptr;
        return stream;
    }

    // Reads to the end; every answer names the packet itself and, for the
    // other stream, the next packet of it that was really read.
    void readAndCheck(const std::shared_ptr<FFmpegMediaStream>& stream, const std::vector<int32_t>& firstIndexes) {
        // Only this first read is requested here; the listener requests the rest. A failed ASSERT
        // in this helper leaves the helper, not the test that called it.
        stream->readPacketAsync();
        ASSERT_TRUE(listener->waitDone());
        std::lock_guard guard(listener->mutex);
        const auto& records = listener->records;
        ASSERT_GT(records.size(), 50u);
        // Holds the sample index expected next in each stream. A value of -1 means the start is
        // unknown, as after a seek, and switches the index check off for that stream.
        std::vector<int32_t> seen = firstIndexes;
        for (size_t i = 0; i < records.size(); ++i) {
            const SampleReadRecord& r = records[i];
            // Works only for files with exactly two streams, numbered 0 and 1.
            const int other = 1 - r.stream;
            size_t j = i + 1;
            while (j < records.size() && records[j].stream != other) ++j;
            // Counts the other stream's packets still to come. For reads V0 A0 V1 A1, with V as
            // stream 0 and A as stream 1, V0 has two left (A0, A1), so its answer must name A0; A0
            // has one left (V1), so its answer may leave the other stream out.
            int laterOfOther = 0;
            for (size_t k = j; k < records.size(); ++k) laterOfOther += records[k].stream == other ? 1 : 0;
            ASSERT_NE(r.answer, nullptr) << i;
            EXPECT_EQ(r.answer->at(r.stream)->pos, r.pos) << i;
            if (seen[r.stream] >= 0) {
                EXPECT_EQ(r.answer->at(r.stream)->index, seen[r.stream]) << i;
            }
            const auto it = r.answer->find(other);
            if (it != r.answer->end()) {
                // An answer that names a sample of the other stream is wrong if no such packet was
                // read afterwards, and j would then be past the end.
                ASSERT_LT(j, records.size()) << i;
                EXPECT_EQ(it->second->pos, records[j].pos) << i;
            } else {
                // Leaving the other stream out is accepted only when at most one of its packets
                // remains.
                EXPECT_LT(laterOfOther, 2) << i;
            }
            if (seen[r.stream] >= 0) ++seen[r.stream];
        }
    }

    static fs::path* dir;
    std::shared_ptr<SampleTestProvider> provider = std::make_shared<SampleTestProvider>();
    std::shared_ptr<SampleTestListener> listener = std::make_shared<SampleTestListener>();
};

fs::path* FFmpegMediaStreamSamplesTest::dir = nullptr;

TEST_F(FFmpegMediaStreamSamplesTest, AnswersFollowThePacketsReadFromTheStart) {
    for (const char* file : {"av.mp4", "far.mp4"}) {
        SCOPED_TRACE(file);
        // The records and the done flag are never reset, so each file needs a new listener; with
        // the old one waitDone would return at once.
        listener = std::make_shared<SampleTestListener>();
        auto stream = open(file);
        ASSERT_NE(stream, nullptr);
        // Nothing has been read yet, so both streams must start at sample 0.
        readAndCheck(stream, {0, 0});
        std::vector<std::pair<int, int64_t>> read;
        for (const auto& r : listener->records) read.emplace_back(r.stream, r.pos);
        std::vector<std::pair<int, int64_t>> probed;
        for (const auto& p : movtest::ProbeFilePackets(*dir / file)) probed.emplace_back(p.stream, p.pos);
        // Compares stream and offset in order, so a missing, repeated or reordered packet fails
        // even if every single answer was consistent.
        EXPECT_EQ(read, probed);
        stream->stop();
    }
}

TEST_F(FFmpegMediaStreamSamplesTest, AfterASeekTheAnswersFollowTheNewReadOrder) {
    struct Case {
        const char* file;
        int32_t stream;
        int64_t timeUs;
    };
    // Times are in microseconds. Both streams serve as the seek target, and the last case seeks
    // back to the very start.
    const Case cases[] = {{"av.mp4", 0, 3000000},
                          {"av.mp4", 1, 2500000},
                          {"far.mp4", 0, 3500000},
                          {"far.mp4", 1, 4200000},
                          {"far.mp4", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream) + " " + std::to_string(c.timeUs));
        listener = std::make_shared<SampleTestListener>();
        auto stream = open(c.file);
        ASSERT_NE(stream, nullptr);
        // The seek is called directly and before any read, so no packet from the old position can
        // get into the records.
        stream->seekInternal(1, c.stream, c.timeUs);
        // The sample a seek lands on is not known beforehand, so only offsets and read order are
        // checked.
        readAndCheck(stream, {-1, -1});
        std::lock_guard guard(listener->mutex);
        // The reads really started over, near the time sought.
        const auto entries = stream->getAllStreamSampleEntries();
        ASSERT_NE(entries, nullptr);
        // The first packet may belong to the stream that was not the seek target, so it is looked
        // up in its own stream's list.
        const auto& first = listener->records.front();
        const auto& list = *entries->at(first.stream);
        const auto sample = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->pos == first.pos; });
        ASSERT_NE(sample, list.end());
        EXPECT_LE((*sample)->timeUs, c.timeUs);
        // The first sample must lie at most two seconds before the target and not after it: a seek
        // to 3000000 accepts times above 1000000 up to 3000000.
        EXPECT_GT((*sample)->timeUs, c.timeUs - 2000000);
        stream->stop();
    }
}

TEST_F(FFmpegMediaStreamSamplesTest, EveryStreamsSamplesMatchFfprobe) {
    auto stream = open("av.mp4");
    ASSERT_NE(stream, nullptr);
    const auto entries = stream->getAllStreamSampleEntries();
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), 2u);
    std::map<int, int32_t> counts;
    for (const auto& p : movtest::ProbeFilePackets(*dir / "av.mp4")) {
        // The number of packets already met in a stream is the index the next one must have; a new
        // map entry starts at zero.
        const int32_t index = counts[p.stream]++;
        const auto& list = *entries->at(p.stream);
        ASSERT_LT(static_cast<size_t>(index), list.size());
        EXPECT_EQ(list[index]->pos, p.pos);
        EXPECT_EQ(list[index]->size, p.size);
        EXPECT_EQ(list[index]->index, index);
    }
    // The loop proves that every probed packet has its sample; equal counts prove that the lists
    // hold no extra ones.
    EXPECT_EQ(static_cast<size_t>(counts[0]), entries->at(0)->size());
    EXPECT_EQ(static_cast<size_t>(counts[1]), entries->at(1)->size());
    stream->stop();
}

TEST_F(FFmpegMediaStreamSamplesTest, NoAnswerWithoutASampleAtTheOffset) {
    auto video = open("video.mp4");
    ASSERT_NE(video, nullptr);
    const auto packets = movtest::ProbeFilePackets(*dir / "video.mp4");
    ASSERT_GT(packets.size(), 10u);
    // One stream: the sample alone.
    const auto answer = video->findMovStreamsReadingSampleEntry(packets[5].pos);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(answer->at(0)->index, 5);
    // Only the exact start of a sample counts: one byte further is still inside sample 5 and gives
    // null. The file size, one past the last byte, gives null too.
    EXPECT_EQ(video->findMovStreamsReadingSampleEntry(packets[5].pos + 1), nullptr);
    EXPECT_EQ(video->findMovStreamsReadingSampleEntry(static_cast<int64_t>(fs::file_size(*dir / "video.mp4"))),
              nullptr);
    video->stop();
    // The same offset was answered before the stop, so the null comes from the stop alone.
    EXPECT_EQ(video->findMovStreamsReadingSampleEntry(packets[5].pos), nullptr);
    EXPECT_EQ(video->getAllStreamSampleEntries(), nullptr);

    // Not MP4: no read order to tell, even at a packet's offset.
    auto ts = open("clip.ts");
    ASSERT_NE(ts, nullptr);
    const auto tsPackets = movtest::ProbeFilePackets(*dir / "clip.ts");
    ASSERT_FALSE(tsPackets.empty());
    // Every tenth packet is enough here; the first is always among them.
    for (size_t i = 0; i < tsPackets.size(); i += 10) {
        EXPECT_EQ(ts->findMovStreamsReadingSampleEntry(tsPackets[i].pos), nullptr);
    }
    ts->stop();
}

}  // namespace
}  // namespace velora
