#include "ostreo/r2/src/action/velora_log_action.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace r2 {
namespace {

using StringMap = std::map<std::string, std::string>;

class RecordingListener : public velora::IVeloraLogListener {
public:
    void onLog(const char* line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

class EchoAction : public velora::IMediaPlayerAction {
public:
    int execute(void* in, void* out) override {
        seenIn = in;
        seenOut = out;
        return 42;
    }
    void* seenIn = nullptr;
    void* seenOut = nullptr;
};

TEST(VeloraLogActionTest, BatchReachesTheListenerLineByLine) {
    auto listener = std::make_shared<RecordingListener>();
    VeloraLogAction action(listener);
    StringMap in{{kVeloraLogTextKey, "first^`second line^`third^`"}};
    EXPECT_EQ(action.execute(&in, nullptr), 0);
    EXPECT_EQ(listener->lines, (std::vector<std::string>{"first", "second line", "third"}));
}

TEST(VeloraLogActionTest, NoCallWithoutTheBatchKeyOrInput) {
    auto listener = std::make_shared<RecordingListener>();
    VeloraLogAction action(listener);
    StringMap other{{"text", "a^`b"}};
    EXPECT_EQ(action.execute(&other, nullptr), 0);
    EXPECT_EQ(action.execute(nullptr, nullptr), 0);
    EXPECT_TRUE(listener->lines.empty());

    VeloraLogAction noListener(nullptr);
    StringMap in{{kVeloraLogTextKey, "a"}};
    EXPECT_EQ(noListener.execute(&in, nullptr), 0);
}

TEST(VeloraLogActionTest, ActionKeepsTheListenerAlive) {
    auto listener = std::make_shared<RecordingListener>();
    std::weak_ptr<RecordingListener> weak = listener;
    auto action = std::make_shared<VeloraLogAction>(std::move(listener));
    EXPECT_FALSE(weak.expired());
    action.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(MediaPlayerActionWrapperTest, ForwardsOrAnswersZero) {
    EchoAction app;
    MediaPlayerActionWrapper wrapper(&app);
    int in = 0, out = 0;
    EXPECT_EQ(wrapper.execute(&in, &out), 42);
    EXPECT_EQ(app.seenIn, &in);
    EXPECT_EQ(app.seenOut, &out);

    MediaPlayerActionWrapper empty(nullptr);
    EXPECT_EQ(empty.execute(&in, &out), 0);
}

}  // namespace
}  // namespace r2
