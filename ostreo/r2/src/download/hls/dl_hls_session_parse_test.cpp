/*
 * Feeds playlists and plain bytes to a session through a rig of test doubles, then compares what
 * the fake writer and host recorded with what a lone parser gives for the same text. The first
 * tests cut, reorder and repeat the input to show that rewritten text lands without gaps and that
 * raw playlist bytes stay out of the cache file. The later ones set up a fake playlist task and a
 * first buffer time, then follow the segments fetched during the parse by sending task events to
 * the session. Each test builds its own rig, so no session state passes between them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/hls/testing/dl_hls_session_test_doubles.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"

namespace hls_session_parse_test {

using hlssessiontest::HlsSessionRig;
using velora::DLHlsSession;

// The durations add up to 10.5 s. The last address climbs one directory, so it also checks that
// relative addresses are resolved against the playlist's own. The end tag in the last 15 of the
// 210 bytes is what makes this VOD rather than live.
const std::string kVod =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x0102\n"
    "#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\nseg1.ts\n#EXTINF:2.5,\n../other/seg2.ts\n#EXT-X-ENDLIST\n";

// Three variants in rising order of bandwidth. The middle one is the parser's default, which lets
// a test tell it apart from the highest.
const std::string kMaster =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1400000,RESOLUTION=1280x720\nmid/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2800000,RESOLUTION=1920x1080\nhigh/index.m3u8\n";

// The text a single parse of the whole playlist gives.
std::string hlsRewritten(const std::string& text, const std::string& base, int32_t* type = nullptr) {
    // A fresh parser gets the same calls in the same order as in the session: probe, base address,
    // parse, finish. Both parse and parseFinish add to the one string, so it ends up holding the
    // whole rewritten text.
    velora::DLHLSParser parser;
    std::string out;
    parser.probe(text.data(), text.size());
    parser.setBaseUrl(base);
    parser.parse(text.data(), text.size(), out);
    const int32_t finished = parser.parseFinish(out);
    if (type != nullptr) *type = finished;
    return out;
}

struct PieceCase {
    const char* name;
    // Rising offsets into the text; an empty list feeds it whole.
    std::vector<size_t> cuts;
};

class ParsePiecesTest : public ::testing::TestWithParam<PieceCase> {};

// However the playlist is cut, the cache gets the rewritten text in order,
// each piece right after the one before.
TEST_P(ParsePiecesTest, RewrittenPiecesFollowEachOther) {
    HlsSessionRig rig;
    rig.feed(kVod, GetParam().cuts);
    int32_t type = 0;
    const std::string expected = hlsRewritten(kVod, rig.host->url, &type);
    // Guards the comparison itself: if the lone parser did not see VOD, the expected text would
    // prove little.
    ASSERT_EQ(type, velora::kDLMediaTypeM3u8Vod);
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Vod);
    EXPECT_TRUE(rig.session->isHlsParseFinished());
    EXPECT_EQ(rig.session->getHlsParsedSize(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex), expected);
    // A recorded write has its position after '@' and its length after '+'. Each position must
    // equal the sum of the lengths before it, so writes of 27 and 40 bytes have to start at 0 and
    // 27, and the total must match the expected text.
    int64_t next = 0;
    for (const std::string& write : rig.host->writer->writes()) {
        const size_t at = write.find('@');
        const size_t plus = write.find('+');
        EXPECT_EQ(std::stoll(write.substr(at + 1, plus - at - 1)), next) << write;
        next += std::stoll(write.substr(plus + 1));
    }
    EXPECT_EQ(next, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 3);
    EXPECT_EQ(rig.session->getParser()->getSegmentUrlForIndex(2), "http://origin.test/other/seg2.ts");
    // The size given to the writer is that of the rewritten text, and it is set once however many
    // pieces came.
    EXPECT_EQ(rig.host->writer->countCalls("setFileSize " + std::string(HlsSessionRig::kIndex) + " " +
                                           std::to_string(expected.size())),
              1u);
    // The type is recorded as a number, here that of VOD. One call shows that the parse closes
    // once.
    EXPECT_EQ(rig.host->writer->countCalls("setMediaType 2"), 1u);
    EXPECT_EQ(rig.host->countRecord("switchDLSchedulerIfNeeded"), 1u);
}

// The offsets aim at awkward places in the 210 bytes: 6 is inside the first tag, 9 to 12 are
// inside the second line, 200 is inside the end tag and 209 falls just before its line end.
INSTANTIATE_TEST_SUITE_P(Cuts, ParsePiecesTest,
                         ::testing::Values(PieceCase{"Whole", {}}, PieceCase{"FivePieces", {20, 61, 90, 130, 170}},
                                           PieceCase{"SixByteHead", {6, 40}}, PieceCase{"MidTag", {9, 10, 11, 12}},
                                           PieceCase{"CrossingEndList", {200, 209}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Six bytes stop inside #EXTM3U, too few for the probe. Had they been written at once, raw text
// would stand where rewritten text belongs.
TEST(HlsSessionParseTest, ShortFirstPieceWritesNothingUntilTheProbeDecides) {
    HlsSessionRig rig;
    rig.session->parserHls(HlsSessionRig::piece(kVod.substr(0, 6), 0));
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeUnknown);
    EXPECT_FALSE(rig.host->writer->hasFile(HlsSessionRig::kIndex));
    // An undecided type does not count as parsing.
    EXPECT_FALSE(rig.session->isHlsParsing());
    // The next piece makes the probe see all bytes from the first one.
    rig.session->parserHls(HlsSessionRig::piece(kVod.substr(6, 60), 6));
    // The 66 bytes end inside the media sequence line, long before the end tag, so the playlist
    // still counts as live.
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Live);
    EXPECT_TRUE(rig.session->isHlsParsing());
    // Line ends come out as CR LF, which is why rewritten and raw positions drift apart.
    EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex).rfind("#EXTM3U\r\n#EXT-X-VERSION:3\r\n", 0), 0u);
    EXPECT_EQ(rig.host->writer->countCalls("notifyProbeM3u8MediaType"), 1u);
}

TEST(HlsSessionParseTest, PlainFileKeepsItsBytesAndWritesWhatWaited) {
    HlsSessionRig rig;
    // The length is given because the text starts with zero bytes, which would otherwise end it at
    // once. The literal is split because the 'f' that follows would be read as another hex digit
    // of \x20.
    const std::string head(
        "\x00\x00\x00\x20"
        "ftypisom and then some media bytes",
        38);
    const std::string later = "LATERBYTES";
    // A block beyond a hole arrives before the probe can decide.
    rig.session->parserHls(HlsSessionRig::piece(later, 100));
    // Bytes 0 to 37 settle the type and are forwarded. That finishes the parse, and the block
    // waiting at 100 is then handed over with its own position.
    rig.session->parserHls(HlsSessionRig::piece(head, 0));
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeFile);
    EXPECT_TRUE(rig.session->isHlsParseFinished());
    EXPECT_FALSE(rig.session->shouldDropRawMainData());
    const std::string file = rig.host->writer->file(HlsSessionRig::kIndex);
    EXPECT_EQ(file.substr(0, head.size()), head);
    EXPECT_EQ(file.substr(100), later);
    EXPECT_EQ(rig.host->writer->countCalls("setMediaType 1"), 1u);
    // The parsed size counts rewritten text, of which a plain file has none.
    EXPECT_EQ(rig.host->writer->countCalls("setFileSize"), 0u);
}

// Raw playlist bytes that were never parsed (here behind a hole that never
// filled) must not land in a cache file holding the rewritten text.
TEST(HlsSessionParseTest, RawPlaylistBytesLeftAtTheEndAreDropped) {
    HlsSessionRig rig;
    // The first piece stops inside the key line and the second starts at 130, so bytes 120 to 129
    // are missing and the parser cannot get past them.
    const size_t hole = 120;
    rig.session->parserHls(HlsSessionRig::piece(kVod.substr(0, hole), 0));
    rig.session->parserHls(HlsSessionRig::piece(kVod.substr(hole + 10), static_cast<int64_t>(hole + 10)));
    // Ends the input with the hole still open; the block at 130 is taken out of the data cache but
    // not passed to the host.
    rig.session->finishHlsParseAtEnd();
    EXPECT_TRUE(rig.session->isHlsParseFinished());
    EXPECT_TRUE(rig.session->shouldDropRawMainData());
    const std::string file = rig.host->writer->file(HlsSessionRig::kIndex);
    EXPECT_EQ(file.size(), static_cast<size_t>(rig.session->getHlsParsedSize()));
    EXPECT_EQ(file.find(kVod.substr(hole + 10)), std::string::npos);
    for (const std::string& write : rig.host->writer->writes()) {
        // No write may start at 130, the raw position of the block behind the hole.
        EXPECT_EQ(write.find("@" + std::to_string(hole + 10)), std::string::npos) << write;
    }
}

// Bytes of the playlist that still come after the parse has finished are
// raw text at raw positions: the rewritten file must stay as it is.
TEST(HlsSessionParseTest, LateRawBytesAfterTheParseNeverReachTheFile) {
    HlsSessionRig rig;
    rig.feed(kVod, {100});
    const std::string cached = rig.host->writer->file(HlsSessionRig::kIndex);
    const size_t writes = rig.host->writer->writes().size();
    // First bytes past the end of the playlist, then a repeat of its start. The session must
    // refuse both before they reach the data cache, and ending the input again must add nothing.
    rig.session->parserHls(HlsSessionRig::piece("#EXTINF:4.0,\nseg3.ts\n", static_cast<int64_t>(kVod.size())));
    rig.session->parserHls(HlsSessionRig::piece(kVod.substr(0, 50), 0));
    rig.session->finishHlsParseAtEnd();
    EXPECT_EQ(rig.host->writer->writes().size(), writes);
    EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex), cached);
    // The extra segment must not get into the parser's table either.
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 3);
}

TEST(HlsSessionParseTest, LivePlaylistEndsAsLiveWithItsRewrittenSize) {
    HlsSessionRig rig;
    // There is no end tag, so the type stays live, and the last address has no line end, so it is
    // settled only when the input ends.
    const std::string live =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts";
    rig.feed(live, {30});
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Live);
    EXPECT_TRUE(rig.session->isHlsParseFinished());
    // The last line without a line end is a segment once the input ends.
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 2);
    // Two segments of 2 s each.
    EXPECT_EQ(rig.session->getParser()->getLivePlaylistDurationMs(), 4000);
    EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex), hlsRewritten(live, rig.host->url));
    EXPECT_EQ(rig.host->writer->countCalls("setMediaType 3"), 1u);
}

TEST(HlsSessionParseTest, MasterPlaylistReportsItsVariants) {
    // Runs the same playlist with and without the option for the highest resolution. Maximum
    // bandwidth and highest resolution must not depend on it; the default bandwidth and the
    // current address must.
    for (bool highest : {false, true}) {
        velora::DLHlsConfig config;
        config.configHlsHighestResolution = highest;
        HlsSessionRig rig(config);
        rig.feed(kMaster, {50, 100});
        EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Other);
        EXPECT_TRUE(rig.session->isMasterPlaylist());
        EXPECT_EQ(rig.session->getPlaylistCount(), 3);
        EXPECT_EQ(rig.session->getMaxBandwidth(), "2800000");
        EXPECT_EQ(rig.session->getHighestResolution(), "1920x1080");
        EXPECT_EQ(rig.session->getDefaultBandwidth(), highest ? "2800000" : "1400000");
        EXPECT_EQ(rig.session->getResolutionItems().size(), 3u);
        const std::string expected = hlsRewritten(kMaster, rig.host->url);
        EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex), expected);
        // A master playlist gets its size at the end of input, and just once.
        EXPECT_EQ(rig.host->writer->countCalls("setFileSize " + std::string(HlsSessionRig::kIndex) + " " +
                                               std::to_string(expected.size())),
                  1u);
        EXPECT_EQ(rig.session->getParser()->getCurPlaylistUrl(),
                  highest ? "http://origin.test/v/high/index.m3u8" : "http://origin.test/v/mid/index.m3u8");
    }
}

TEST(HlsSessionParseTest, ReparseStartsOverAndTellsTheScheduler) {
    HlsSessionRig rig;
    rig.feed(kVod, {});
    // Keeping the old parser alive here means the new one cannot be given the same address, so the
    // pointer comparison below is reliable.
    auto before = rig.session->getParser();
    rig.session->reparseHlsIndex();
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeUnknown);
    EXPECT_FALSE(rig.session->isHlsParseFinished());
    EXPECT_NE(rig.session->getParser().get(), before.get());
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 0);
    // The first feed posts nothing through this path, so the single event comes from the reparse.
    ASSERT_EQ(rig.host->posted().size(), 1u);
    EXPECT_EQ(rig.host->posted()[0].event, velora::DLEventHlsPlaylistParsed);
    EXPECT_EQ(rig.host->posted()[0].argument, -1);
    // The same bytes parse again from the start.
    rig.feed(kVod, {77});
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 3);
}

TEST(HlsSessionParseTest, PlaylistFileFromTheCacheFinishesTheParse) {
    HlsSessionRig rig;
    const std::string dir = ::testing::TempDir();
    // Test processes may run side by side.
    const std::string name = "hls_session_parse_file_" + std::to_string(::getpid()) + ".m3u8";
    {
        FILE* file = std::fopen((dir + name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(kVod.data(), 1, kVod.size(), file);
        std::fclose(file);
    }
    EXPECT_EQ(rig.session->parserM3u8File(dir, name), velora::kDLMediaTypeM3u8Vod);
    EXPECT_TRUE(rig.session->isHlsParseFinished());
    // 4 + 4 + 2.5 s, in milliseconds.
    EXPECT_EQ(rig.session->getHlsParseDurationMs(), 10500);
    // A file that cannot be found leaves the type from the earlier parse in place.
    EXPECT_EQ(rig.session->parserM3u8File(dir, "missing.m3u8"), velora::kDLMediaTypeM3u8Vod);
    std::remove((dir + name).c_str());
}

// --- Segments fetched beside the playlist ---

struct BesideCase {
    const char* name;
    std::string segmentBase;  // "" : the playlist's own host
    // -1 stands for a length that is not known.
    int64_t contentLength;
    int64_t speed;      // bytes/s of the playlist task
    int64_t remaining;  // its bytes still to come
    int64_t connectMs;  // its connection time
    // The expected outcome: whether segment 0 is fetched during the parse.
    bool started;
};

class TsBesideParseTest : public ::testing::TestWithParam<BesideCase> {};

TEST_P(TsBesideParseTest, FirstSegmentStartsWhenItPaysOff) {
    const BesideCase& c = GetParam();
    velora::DLHlsConfig config;
    config.enableDownloadTsDuringHlsParse = true;
    HlsSessionRig rig(config);
    // It is the only running task, which is how the session recognises it as the playlist's.
    auto playlistTask = std::make_shared<velora::schedtest::FakeTask>(-1, -1);
    playlistTask->speed = c.speed;
    playlistTask->remaining = c.remaining;
    playlistTask->connectMs = c.connectMs;
    rig.host->runningTasks.push_back(playlistTask);
    rig.session->setPlaylistContentLength(c.contentLength);
    // Stops after the second #EXTINF, so one segment is complete and the playlist is still open,
    // the state in which a segment may start.
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" + c.segmentBase + "s0.ts\n#EXTINF:4,\n";
    rig.session->parserHls(HlsSessionRig::piece(text, 0));
    EXPECT_EQ(rig.session->getTsTaskDuringHlsParse() != nullptr, c.started);
    EXPECT_EQ(rig.host->createdTsNos, c.started ? std::vector<int32_t>{0} : std::vector<int32_t>{});
    // The key and init section are asked for along with the segment, and not when it is refused.
    EXPECT_EQ(rig.host->countRecord("keyIfNeeded 0"), c.started ? 1u : 0u);
    EXPECT_EQ(rig.host->countRecord("initIfNeeded 0"), c.started ? 1u : 0u);
    // A refusal on the playlist's own host is remembered; a segment on another host never reaches
    // that rule.
    EXPECT_EQ(rig.session->isSkipTsDownloadDuringHlsParse(), !c.started && c.segmentBase.empty());
    // One try per parse.
    rig.session->parserHls(HlsSessionRig::piece("s1.ts\n", static_cast<int64_t>(text.size())));
    EXPECT_LE(rig.host->createdTsNos.size(), 1u);
}

// 40959 and 40960 bracket the limit for a short playlist. In the last two cases 30000 bytes at
// 1000 bytes/s leave 30 s, so a 200 ms connection pays off and one of 40000 ms does not. With no
// measured speed the segment starts despite a 5000 ms connection.
INSTANTIATE_TEST_SUITE_P(Rules, TsBesideParseTest,
                         ::testing::Values(BesideCase{"OtherHost", "http://cdn.test/", -1, 0, 0, 0, true},
                                           BesideCase{"SameHostUnknownLength", "", -1, 1000, 100000, 1, false},
                                           BesideCase{"SameHostShort", "", 40959, 1000, 100000, 1, false},
                                           BesideCase{"SameHostLongNoSpeed", "", 40960, 0, 100000, 5000, true},
                                           BesideCase{"SameHostLongSlowPlaylist", "", 40960, 1000, 30000, 200, true},
                                           BesideCase{"SameHostLongConnectionTooDear", "", 40960, 1000, 30000, 40000,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HlsSessionParseTest, SegmentChainRunsUntilTheFirstBufferIsCovered) {
    velora::DLHlsConfig config;
    config.enableDownloadTsDuringHlsParse = true;
    HlsSessionRig rig(config);
    // Of the four 4 s segments, those starting at 0 and 4 s lie inside this buffer.
    rig.host->provider->firstBufferTimeMs = 6000;
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < 4; ++i) text += "#EXTINF:4,\nhttp://cdn.test/s" + std::to_string(i) + ".ts\n";
    rig.session->parserHls(HlsSessionRig::piece(text, 0));
    auto first = rig.session->getTsTaskDuringHlsParse();
    ASSERT_NE(first, nullptr);
    // Events of that task stay here; the scheduler hears nothing of them.
    rig.session->onDLEvent(velora::DLEventTaskFinish, first, -1);
    auto second = rig.session->getTsTaskDuringHlsParse();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getSegmentNumber(), 1);
    EXPECT_EQ(rig.session->getTsDuringHlsParseState(), DLHlsSession::kTsDuringParseRunning);
    // Segment 2 starts at 8 s, beyond the first buffer of 6 s.
    rig.session->onDLEvent(velora::DLEventTaskFinish, second, -1);
    EXPECT_EQ(rig.session->getTsTaskDuringHlsParse(), nullptr);
    EXPECT_EQ(rig.session->getTsDuringHlsParseState(), DLHlsSession::kTsDuringParseFinished);
    EXPECT_EQ(rig.host->createdTsNos, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(rig.host->schedulerEvents.empty());
    // Other tasks' events go on to the scheduler.
    rig.session->onDLEvent(velora::DLEventTaskFinish, first, -1);
    EXPECT_EQ(rig.host->schedulerEvents.size(), 1u);
}

TEST(HlsSessionParseTest, SchedulerTakingOverEndsTheChain) {
    velora::DLHlsConfig config;
    config.enableDownloadTsDuringHlsParse = true;
    HlsSessionRig rig(config);
    // Far longer than the two segments, so the buffer cannot be what ends the chain here.
    rig.host->provider->firstBufferTimeMs = 60000;
    rig.session->parserHls(HlsSessionRig::piece(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nhttp://cdn.test/s0.ts\n#EXTINF:4,\nhttp://cdn.test/s1.ts\n", 0));
    auto task = rig.session->getTsTaskDuringHlsParse();
    ASSERT_NE(task, nullptr);
    // The running segment is handed over so that the scheduler does not fetch it again.
    EXPECT_EQ(rig.session->onPlaylistSchedulerTookOver(), task);
    EXPECT_EQ(rig.session->getTsTaskDuringHlsParse(), nullptr);
    EXPECT_EQ(rig.session->getTsDuringHlsParseState(), velora::DLHlsSession::kTsDuringParseSchedulerTookOver);
    // After the handover this event must not start segment 1, although it is already in the table
    // and inside the buffer.
    rig.session->onDLEvent(velora::DLEventTaskFinish, task, -1);
    EXPECT_EQ(rig.host->createdTsNos, std::vector<int32_t>{0});
}

TEST(HlsSessionParseTest, FailedSegmentEndsTheChain) {
    velora::DLHlsConfig config;
    config.enableDownloadTsDuringHlsParse = true;
    HlsSessionRig rig(config);
    // Again no limit from the buffer, so the error alone accounts for segment 1 not being fetched.
    rig.host->provider->firstBufferTimeMs = 60000;
    rig.session->parserHls(HlsSessionRig::piece(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nhttp://cdn.test/s0.ts\n#EXTINF:4,\nhttp://cdn.test/s1.ts\n", 0));
    auto task = rig.session->getTsTaskDuringHlsParse();
    ASSERT_NE(task, nullptr);
    // An error drops the task and sets the failed state; the segment is not tried again from here.
    rig.session->onDLEvent(velora::DLEventTaskError, task, -1);
    EXPECT_EQ(rig.session->getTsDuringHlsParseState(), DLHlsSession::kTsDuringParseFailed);
    EXPECT_EQ(rig.session->getTsTaskDuringHlsParse(), nullptr);
    EXPECT_EQ(rig.host->createdTsNos, std::vector<int32_t>{0});
}

}  // namespace hls_session_parse_test
