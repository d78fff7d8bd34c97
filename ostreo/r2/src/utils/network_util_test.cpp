/*
 * Checks the process-wide network state through its static calls, with a listener that records
 * each (old, new) pair it is told. The fixture saves the type and subtype and puts them back,
 * since tests can share one process. Two tests need a process whose state is untouched, or one
 * that is really exiting, so they run their body in a child process and judge it by its exit code.
 */
#include "ostreo/r2/src/utils/network_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace velora {
namespace {

class NetworkRecordingListener : public OnNetworkChangeListener {
public:
    void onNetworkChanged(int32_t oldType, int32_t newType) override { calls.emplace_back(oldType, newType); }
    std::vector<std::pair<int32_t, int32_t>> calls;
};

using TypeCalls = std::vector<std::pair<int32_t, int32_t>>;

// The state is process-wide: every test leaves the type as it found it.
class NetworkUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedType_ = NetworkUtil::getNetworkType();
        savedSubType_ = NetworkUtil::getNetworkSubType();
    }
    void TearDown() override {
        // This set notifies too. The listeners owned by the test body are destroyed by now, so
        // entries they left behind are erased here.
        NetworkUtil::setNetworkType(savedType_);
        NetworkUtil::setNetworkSubType(savedSubType_);
    }
    int32_t savedType_ = 0;
    int32_t savedSubType_ = 0;
};

TEST_F(NetworkUtilTest, NothingReportedAtStart) {
    // A fresh process, whatever other tests of this one did.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child is a new run of the binary, and SetUp() there reads without setting, so the
    // initial values are still in place. The child exits with 0 if all three checks hold.
    EXPECT_EXIT(
        {
            const bool fresh = NetworkUtil::getNetworkType() == -2 && NetworkUtil::getNetworkSubType() == -2 &&
                               !NetworkUtil::isNoNetworkError(0);
            std::_Exit(fresh ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NetworkUtilTest, ConnectedStates) {
    struct Case {
        int32_t type;
        bool connected, notConnected;
    };
    // Cast to unsigned, -2 becomes 4294967294 and fails the < 2 test; 2 is the first value above
    // the connected pair.
    for (const Case& c : std::vector<Case>{{-2, false, false},
                                           {-1, false, true},
                                           {0, true, false},
                                           {1, true, false},
                                           {2, false, false},
                                           {7, false, false}}) {
        EXPECT_EQ(NetworkUtil::isConnected(c.type), c.connected) << c.type;
        EXPECT_EQ(NetworkUtil::isNotConnected(c.type), c.notConnected) << c.type;
    }
}

TEST_F(NetworkUtilTest, NoNetworkErrorFollowsTheType) {
    struct Case {
        int32_t type;
        int32_t code;
        bool noNetwork;
    };
    // While not connected, even code 0 counts as no network. With -2 the type does not decide, and
    // 10105 misses the special code by one.
    for (const Case& c : std::vector<Case>{{-1, 0, true},
                                           {-1, 404, true},
                                           {-1, 10106, true},
                                           {0, 10106, true},
                                           {0, 404, false},
                                           {1, 0, false},
                                           {1, 10106, true},
                                           {-2, 10105, false}}) {
        NetworkUtil::setNetworkType(c.type);
        EXPECT_EQ(NetworkUtil::isNoNetworkError(c.code), c.noNetwork) << c.type << " " << c.code;
    }
}

TEST_F(NetworkUtilTest, ListenersHearEverySetEvenWithoutChange) {
    auto listener = std::make_shared<NetworkRecordingListener>();
    NetworkUtil::registerNetworkChangeListener(listener);
    NetworkUtil::setNetworkType(0);
    NetworkUtil::setNetworkType(1);
    NetworkUtil::setNetworkType(1);
    NetworkUtil::setNetworkType(-1);
    NetworkUtil::setNetworkSubType(13);  // tells nobody
    EXPECT_EQ(NetworkUtil::getNetworkType(), -1);
    EXPECT_EQ(NetworkUtil::getNetworkSubType(), 13);
    EXPECT_EQ(listener->calls.size(), 4u);
    // The old type of the first call depends on what ran before, so the comparison starts at the
    // second.
    EXPECT_EQ(TypeCalls(listener->calls.begin() + 1, listener->calls.end()), (TypeCalls{{0, 1}, {1, 1}, {1, -1}}));
    NetworkUtil::unregisterNetworkChangeListener(listener);
    NetworkUtil::setNetworkType(0);
    EXPECT_EQ(listener->calls.size(), 4u);
}

TEST_F(NetworkUtilTest, DoubleRegistrationAndRemovalCountEntries) {
    auto twice = std::make_shared<NetworkRecordingListener>();
    auto other = std::make_shared<NetworkRecordingListener>();
    NetworkUtil::registerNetworkChangeListener(twice);
    NetworkUtil::registerNetworkChangeListener(other);
    NetworkUtil::registerNetworkChangeListener(twice);
    NetworkUtil::setNetworkType(1);
    EXPECT_EQ(twice->calls.size(), 2u);
    EXPECT_EQ(other->calls.size(), 1u);

    NetworkUtil::unregisterNetworkChangeListener(twice);  // one of the two entries
    NetworkUtil::setNetworkType(0);
    EXPECT_EQ(twice->calls.size(), 3u);
    EXPECT_EQ(other->calls.size(), 2u);

    // The first call takes the remaining entry of twice. The second compares owners and finds no
    // match, so other keeps its entry.
    NetworkUtil::unregisterNetworkChangeListener(twice);
    NetworkUtil::unregisterNetworkChangeListener(twice);  // nothing left to remove
    NetworkUtil::setNetworkType(1);
    EXPECT_EQ(twice->calls.size(), 3u);
    EXPECT_EQ(other->calls.size(), 3u);
    NetworkUtil::unregisterNetworkChangeListener(other);
}

TEST_F(NetworkUtilTest, DestroyedListenersAreSkippedAndDropped) {
    // Set before registering, so that the first recorded pair is known to start from 0.
    NetworkUtil::setNetworkType(0);
    auto keep = std::make_shared<NetworkRecordingListener>();
    auto gone = std::make_shared<NetworkRecordingListener>();
    std::weak_ptr<OnNetworkChangeListener> goneRef = gone;
    NetworkUtil::registerNetworkChangeListener(gone);
    NetworkUtil::registerNetworkChangeListener(keep);
    NetworkUtil::registerNetworkChangeListener(gone);
    gone.reset();
    // This set erases both expired entries around keep, so the removal further down can only meet
    // the one that late leaves.
    NetworkUtil::setNetworkType(1);
    EXPECT_EQ(keep->calls, (TypeCalls{{0, 1}}));
    // Removing a gone listener removes an entry of a gone listener, never a
    // live one.
    auto late = std::make_shared<NetworkRecordingListener>();
    std::weak_ptr<OnNetworkChangeListener> lateRef = late;
    NetworkUtil::registerNetworkChangeListener(late);
    late.reset();
    // goneRef is expired, so the search is for any expired entry: it skips keep and takes late's.
    NetworkUtil::unregisterNetworkChangeListener(goneRef);
    NetworkUtil::setNetworkType(0);
    EXPECT_EQ(keep->calls, (TypeCalls{{0, 1}, {1, 0}}));
    NetworkUtil::unregisterNetworkChangeListener(keep);
}

// A player still stopping on its own thread when the host's process exits
// unregisters its stream's listener after the static destructors ran: the
// list and its lock must still be usable then. The exit handler is set
// before the list is first used, so it runs after the list's destructor would.
TEST_F(NetworkUtilTest, ListenersCanBeRemovedWhileTheProcessExits) {
    // A forked child could inherit a list already built by earlier tests, and the exit handler
    // would then no longer be set before the list's first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::shared_ptr<NetworkRecordingListener> stopping;
            std::atexit([] {
                // Walks past the four expired entries to its own. Had this removed nothing, the
                // set below would reach stopping twice and the exit code would be 3.
                NetworkUtil::unregisterNetworkChangeListener(stopping);
                NetworkUtil::registerNetworkChangeListener(stopping);
                NetworkUtil::setNetworkType(1);
                std::_Exit(stopping->calls.size() == 1 ? 0 : 3);
            });
            stopping = std::make_shared<NetworkRecordingListener>();
            for (int i = 0; i < 4; ++i)
                NetworkUtil::registerNetworkChangeListener(std::make_shared<NetworkRecordingListener>());
            NetworkUtil::registerNetworkChangeListener(stopping);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velora
