/*
 * Checks that library log lines reach a listener registered through the action registry. The test
 * wraps the listener in a log action, registers it, switches listening on, logs 50 lines and waits
 * for them to arrive. It then switches listening off and removes the action, since both belong to
 * the whole process.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/action/velora_log_action.h"
#include "ostreo/turbo/listener/log_listener.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/test_support.h"

// The process-wide log listener finds the application's log action in the
// action registry, which sits above it.
namespace turbo {
namespace {

using turbo::testkit::waitUntil;

// Silences normal log output for one scope. The destructor sets the debug level and a null sink,
// whatever was in force before, so these objects should not be nested.
class QuietLooperLog {
public:
    QuietLooperLog() {
        setLogSink([](const char*) {});
        // The looper's own debug lines would join the batches.
        setRuntimeLogLevel(kLogInfo);
    }
    ~QuietLooperLog() {
        setRuntimeLogLevel(kLogDebug);
        setLogSink(nullptr);
    }
};

TEST(LogListenerWiringTest, ProcessWideEntryPointsUseTheRegisteredLogAction) {
    QuietLooperLog quiet;
    struct Listener : velora::IVeloraLogListener {
        void onLog(const char* line) override {
            // Lines arrive on the log loop's thread while the test thread polls count, so both
            // take the lock.
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        }
        size_t count() {
            std::lock_guard lock(mutex);
            return lines.size();
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    EXPECT_EQ(getpid_cached(), getpid());
    EXPECT_FALSE(isVeloraLogListenerEnabled());
    EXPECT_EQ(IDENTITY_DELAY_CALL_LISTENER_TASK, IDENTITY_CALL_LISTENER_TASK + 1);

    auto listener = std::make_shared<Listener>();
    using Defs = d2::VeloraActionTypeDefinitions;
    auto& registry = r2::VeloraActionManager::getInstance();
    registry.setAction(Defs::GLOBAL_GROUP_ID, Defs::NOTIFY_VELORA_LOG, std::make_shared<r2::VeloraLogAction>(listener));
    enableVeloraLogListener(true);
    EXPECT_TRUE(isVeloraLogListenerEnabled());
    for (int i = 0; i < 50; ++i) VLOGI("global %d", i);
    // VLOGI can return before the listener has its line, so the test polls for the count and gives
    // up if it never reaches 50.
    ASSERT_TRUE(waitUntil([&] { return listener->count() >= 50; }));
    enableVeloraLogListener(false);
    registry.removeAction(Defs::GLOBAL_GROUP_ID, Defs::NOTIFY_VELORA_LOG);
    EXPECT_FALSE(isVeloraLogListenerEnabled());
    EXPECT_NE(listener->lines[0].find("[I]"), std::string::npos);
    EXPECT_NE(listener->lines[0].find("global 0"), std::string::npos);
}

}  // namespace
}  // namespace turbo
