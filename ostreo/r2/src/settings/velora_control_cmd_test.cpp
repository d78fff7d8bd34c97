#include "ostreo/r2/src/settings/velora_control_cmd.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/settings/testing/log_capture_test_util.h"

namespace velora {
namespace {

int64_t gNowMs = 0;
int64_t fakeNow() { return gNowMs; }

TEST(ControlCmdTest, ParsesTheFourKeys) {
    testkit::LogCapture log;
    auto cmd = VeloraControlCmd::parseCmd(
        R"({"control_cmd":"c1","velora_str":"vl_a=1","seek_wait_time_ms":1500.9,"rebuffer_wait_time_ms":"200","x":1})");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->getVeloraStr(), "vl_a=1");
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_SEEK), 1500);
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_REBUFFER), -1);  // a string is no number
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_FIRST), -1);
    EXPECT_EQ(cmd->getBufferStartTimeMs(BUFFER_TYPE_NONE), -1);
    EXPECT_EQ(testkit::countAt(log, "D", "controlCmd:c1, veloraStr:vl_a=1, seekWait:1500, rebufferWait:-1"), 1);
}

TEST(ControlCmdTest, UnreadableCommandStillReports) {
    for (const char* text : {"", "garbage", "[1,2]"}) {
        auto cmd = VeloraControlCmd::parseCmd(text);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_SEEK), -1);
        EXPECT_EQ(cmd->getStatResult(), "cid:&vlstr:-1&pat:-1");
    }
    // Members before a syntax error count.
    auto cut = VeloraControlCmd::parseCmd(R"({"control_cmd":"c2","seek_wait_time_ms":)");
    EXPECT_EQ(cut->getStatResult(), "cid:c2&vlstr:-1&pat:-1");
}

TEST(ControlCmdTest, ExampleResultText) {
    auto cmd = VeloraControlCmd::parseCmd(R"({"control_cmd":"c1","seek_wait_time_ms":3000})", fakeNow);
    cmd->notifyPlayableDurMsWhenCmdSet(8000);
    cmd->notifyBufferControlStart(BUFFER_TYPE_SEEK, 10000);
    cmd->notifyBufferControlEnd(BUFFER_TYPE_SEEK, CONTROL_STATE_ENDED, 11200);
    cmd->notifyCurrentBufferTimeWhenStat(500);
    EXPECT_EQ(cmd->getStatResult(), "cid:c1&vlstr:-1&pat:8000&sew:1200_1&cbt:500");
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_SEEK), -1);
}

// Times come from the caller: a duration between far-apart ones is held at
// the int64 limits instead of overflowing.
TEST(ControlCmdTest, DurationsBetweenExtremeTimesSaturate) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    auto cmd = VeloraControlCmd::parseCmd(R"({"seek_wait_time_ms":1e300,"rebuffer_wait_time_ms":18446744073709551615})",
                                          fakeNow);
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_SEEK), kMax);
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_REBUFFER), kMax);
    cmd->notifyBufferControlStart(BUFFER_TYPE_SEEK, kMin);
    cmd->notifyBufferControlEnd(BUFFER_TYPE_SEEK, CONTROL_STATE_ENDED, kMax);
    cmd->notifyBufferControlStart(BUFFER_TYPE_REBUFFER, 1);
    gNowMs = kMin;
    EXPECT_EQ(cmd->getStatResult(),
              "cid:&vlstr:-1&pat:-1&sew:" + std::to_string(kMax) + "_1&rebw:" + std::to_string(kMin) + "_0");
    gNowMs = 0;
}

TEST(ControlCmdTest, EachControlRunsOnce) {
    auto cmd = VeloraControlCmd::parseCmd(R"({"control_cmd":"r","rebuffer_wait_time_ms":900})", fakeNow);
    cmd->notifyVeloraStrSet();
    cmd->notifyBufferControlEnd(BUFFER_TYPE_REBUFFER, CONTROL_STATE_ENDED, 50);  // not waiting: ignored
    EXPECT_EQ(cmd->getBufferStartTimeMs(BUFFER_TYPE_REBUFFER), -1);

    cmd->notifyBufferControlStart(BUFFER_TYPE_REBUFFER, 100);
    cmd->notifyBufferControlStart(BUFFER_TYPE_REBUFFER, 300);
    EXPECT_EQ(cmd->getBufferStartTimeMs(BUFFER_TYPE_REBUFFER), 100);
    EXPECT_EQ(cmd->getBufferWaitTimeMs(BUFFER_TYPE_REBUFFER), -1);  // no longer idle

    gNowMs = 350;
    EXPECT_EQ(cmd->getStatResult(), "cid:r&vlstr:1&pat:-1&rebw:250_0");

    cmd->notifyBufferControlEnd(BUFFER_TYPE_REBUFFER, CONTROL_STATE_ENDED_BY_SEEK, 400);
    cmd->notifyBufferControlEnd(BUFFER_TYPE_REBUFFER, CONTROL_STATE_ENDED, 900);
    EXPECT_EQ(cmd->getStatResult(), "cid:r&vlstr:1&pat:-1&rebw:300_2");
}

TEST(ControlCmdTest, PartsLeftOutOrNeverStarted) {
    // A wait of 0 or less makes no control part.
    EXPECT_EQ(VeloraControlCmd::parseCmd(R"({"seek_wait_time_ms":0})")->getStatResult(), "cid:&vlstr:-1&pat:-1");

    // Asked for but never started.
    auto idle = VeloraControlCmd::parseCmd(R"({"seek_wait_time_ms":10,"rebuffer_wait_time_ms":5})");
    EXPECT_EQ(idle->getStatResult(), "cid:&vlstr:-1&pat:-1&sew:-1&rebw:-1");

    // Ended in the same millisecond: duration 0 and wait -1, so left out.
    auto instant = VeloraControlCmd::parseCmd(R"({"seek_wait_time_ms":10})");
    instant->notifyBufferControlStart(BUFFER_TYPE_SEEK, 70);
    instant->notifyBufferControlEnd(BUFFER_TYPE_SEEK, CONTROL_STATE_ENDED, 70);
    instant->notifyCurrentBufferTimeWhenStat(0);
    EXPECT_EQ(instant->getStatResult(), "cid:&vlstr:-1&pat:-1&cbt:0");
}

TEST(ControlCmdTest, PlayerAndDataSourceLoopsShareOneCommand) {
    auto cmd = VeloraControlCmd::parseCmd(R"({"control_cmd":"c","seek_wait_time_ms":50,"rebuffer_wait_time_ms":60})",
                                          [] { return int64_t{1000}; });
    std::thread dataSource([&] {
        for (BufferType type : {BUFFER_TYPE_SEEK, BUFFER_TYPE_REBUFFER}) {
            if (cmd->getBufferWaitTimeMs(type) > 0) cmd->notifyBufferControlStart(type, 100);
            cmd->notifyBufferControlEnd(type, CONTROL_STATE_ENDED, 130);
        }
    });
    std::vector<std::string> results;
    std::thread player([&] {
        cmd->notifyVeloraStrSet();
        for (int i = 0; i < 50; ++i) results.push_back(cmd->getStatResult());
    });
    dataSource.join();
    player.join();
    EXPECT_EQ(cmd->getStatResult(), "cid:c&vlstr:1&pat:-1&sew:30_1&rebw:30_1");
}

}  // namespace
}  // namespace velora
