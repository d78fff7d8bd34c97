/*
 * Captures log lines in memory through a replacement sink and listener hook, then checks their
 * format, filtering, length and routing. The fixture clears the stored lines and opens the level
 * to debug before a test, and removes sink and hook after it, because these settings are global
 * and would leak into the next one. Tests log from their own thread, so they read the vectors
 * without the mutex the callbacks take.
 */
#include "ostreo/turbo/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace turbo {
namespace {

std::mutex gLinesMutex;
std::vector<std::string> gLines;
std::vector<std::string> gHooked;

void captureSink(const char* line) {
    std::lock_guard lock(gLinesMutex);
    gLines.emplace_back(line);
}

void captureHook(int32_t level, const char* line) {
    std::lock_guard lock(gLinesMutex);
    gHooked.push_back(std::string(logLevelLetter(level)) + "|" + line);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        gHooked.clear();
        setLogSink(&captureSink);
        setRuntimeLogLevel(kLogDebug);
    }
    void TearDown() override {
        setLogSink(nullptr);
        setLogListenerHook(nullptr);
        setRuntimeLogLevel(kLogDebug);
    }
};

TEST_F(LogTest, LineHasTagLevelSiteAndMessage) {
    // The log call has to stay on the very next line, or the expected line number is off.
    int line = __LINE__ + 1;
    VLOGI("opened %s with %d tracks", "a.mp4", 3);
    ASSERT_EQ(gLines.size(), 1u);
    std::string expected =
        "[velora 2.20.5.109] [I] [log_test.cpp:" + std::to_string(line) + "] TestBody - opened a.mp4 with 3 tracks";
    EXPECT_EQ(gLines[0], expected);
}

TEST_F(LogTest, LevelLetters) {
    VLOGD("x");
    VLOGI("x");
    VLOGW("x");
    VLOGE("x");
    ASSERT_EQ(gLines.size(), 4u);
    const char* letters[] = {"[D]", "[I]", "[W]", "[E]"};
    for (int i = 0; i < 4; ++i) EXPECT_NE(gLines[i].find(letters[i]), std::string::npos) << gLines[i];
}

TEST_F(LogTest, RuntimeLevelGatesLines) {
    struct Case {
        int32_t runtime;
        size_t written;  // of one D, I, W and E line
    };
    for (Case c : {Case{3, 4}, Case{4, 3}, Case{5, 2}, Case{6, 1}, Case{7, 0}}) {
        gLines.clear();
        setRuntimeLogLevel(c.runtime);
        VLOGD("d");
        VLOGI("i");
        VLOGW("w");
        VLOGE("e");
        EXPECT_EQ(gLines.size(), c.written) << "level " << c.runtime;
    }
}

TEST_F(LogTest, LongLinesAreCutAt1023Characters) {
    std::string big(3000, 'x');
    VLOGW("%s", big.c_str());
    ASSERT_EQ(gLines.size(), 1u);
    // The limit covers the whole line, prefix included; ending in 'x' shows the cut falls inside
    // the message.
    EXPECT_EQ(gLines[0].size(), 1023u);
    EXPECT_EQ(gLines[0].back(), 'x');
}

TEST_F(LogTest, PercentInArgumentsIsWrittenLiterally) {
    // Formatting the finished line a second time would consume these percent sequences.
    VLOGI("url=%s", "a%20b%s%n");
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_NE(gLines[0].find(" - url=a%20b%s%n"), std::string::npos) << gLines[0];
}

TEST_F(LogTest, ListenerHookGetsEachWrittenLine) {
    setLogListenerHook(&captureHook);
    setRuntimeLogLevel(kLogWarn);
    VLOGI("hidden");
    VLOGE("shown %d", 7);
    setLogListenerHook(nullptr);
    VLOGE("after");
    ASSERT_EQ(gHooked.size(), 1u);
    // The sink's first line is the shown one, as the hidden line reached neither receiver.
    EXPECT_EQ(gHooked[0], "E|" + gLines[0]);
    EXPECT_NE(gHooked[0].find(" - shown 7"), std::string::npos);
}

}  // namespace
}  // namespace turbo
