/*
 * Calls the exported functions as a host would: a C log listener is installed, replaced and
 * removed, and global options are set and read. Log lines are awaited, not expected at once, and
 * are recorded under a lock so that delivery from another thread is allowed.
 */
#include "ostreo/r2/src/api/velora_player.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/api/string_objects.h"
#include "ostreo/turbo/listener/log_listener.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

// The C base must stay the first member: hostOnLog gets a pointer to it and casts that back to the
// whole object.
struct HostLog {
    IVeloraLogListenerC base;
    std::mutex mutex;
    std::vector<std::string> lines;

    bool has(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

void hostOnLog(IVeloraLogListenerC* self, const char* line) {
    auto* log = reinterpret_cast<HostLog*>(self);
    std::lock_guard lock(log->mutex);
    // Stores a copy, so the line need not outlive the callback.
    log->lines.emplace_back(line);
}

const IVeloraLogListenerCVTable kHostLogTable = {{{'v', 'l', 'v', 't'}, 1, {}}, &hostOnLog};

class QuietSink {
public:
    QuietSink() {
        turbo::setLogSink([](const char*) {});
    }
    ~QuietSink() { turbo::setLogSink(nullptr); }
};

TEST(ExportsTest, SecondLogListenerReplacesTheFirst) {
    QuietSink quiet;
    HostLog first;
    first.base.vtable = &kHostLogTable;
    HostLog second;
    second.base.vtable = &kHostLogTable;

    ASSERT_EQ(setVeloraLogListenerC(&first.base), 0);
    VLOGW("marker one");
    // The first line must have arrived before the swap; otherwise it could still be under way when
    // the second listener takes over.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return first.has("marker one"); }));
    ASSERT_EQ(setVeloraLogListenerC(&second.base), 0);
    VLOGW("marker two");
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return second.has("marker two"); }));
    // Checked after the second host has the line, when delivery of this marker is known to have
    // happened.
    EXPECT_FALSE(first.has("marker two"));

    EXPECT_EQ(setVeloraLogListenerC(nullptr), 0);
    EXPECT_FALSE(isVeloraLogListenerEnabled());
    EXPECT_EQ(VeloraActionManager::getInstance().getAction("GLOBAL_GROUP_ID", "NOTIFY_VELORA_LOG"), nullptr);
}

TEST(ExportsTest, GlobalOptionsThroughBothForms) {
    StringImpl out("untouched");
    EXPECT_EQ(getVeloraGlobalOption("rw.global.has_filter", "none", nullptr), -1);
    EXPECT_EQ(getVeloraGlobalOption("rw.global.has_filter", "none", &out), 0);
    EXPECT_EQ(out.text(), "0");
    EXPECT_EQ(setVeloraGlobalOption("", "x"), -1);
    EXPECT_EQ(setVeloraGlobalOption(nullptr, "x"), -1);
    // Set through the C form and read through the C++ form, which shows that both reach the same
    // store.
    EXPECT_EQ(setVeloraGlobalOptionC("rw.global.api_test_key", "v1"), 0);
    EXPECT_EQ(getVeloraGlobalOption("rw.global.api_test_key", "", &out), 0);
    EXPECT_EQ(out.text(), "v1");
    EXPECT_STREQ(getVeloraVersion(), "2.20.5.109");
    // Compares pointers, not text: repeated calls must return the same storage.
    EXPECT_EQ(getVeloraVersion(), getVeloraVersion());
}

}  // namespace
}  // namespace r2
