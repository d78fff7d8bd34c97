#include "sylvane/common/notification/notification.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "sylvane/common/testing/log_capture.h"

namespace sylvane::notification {
namespace {

TEST(NotificationMgrTest, StartThenCloseWithoutHandlersSaysExitOnce) {
  sylvane::testutil::ScopedLogCapture cap;
  std::ostringstream out;
  NotificationMgr mgr(out);
  mgr.Start();
  mgr.Close();
  mgr.Wait();
  EXPECT_EQ(out.str(), "Exit\n");
  auto recs = cap.sink().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["Message"], "Exit");
  EXPECT_EQ(recs[0]["Level"], "INFO");
}

TEST(NotificationMgrTest, UnknownCodeIsDroppedSilently) {
  sylvane::testutil::ScopedLogCapture cap;
  std::ostringstream out;
  NotificationMgr mgr(out);
  mgr.Start();
  EXPECT_TRUE(mgr.Post(7, "lost"));
  mgr.Close();
  mgr.Wait();
  EXPECT_EQ(cap.sink().Messages(), std::vector<std::string>{"Exit"});
}

TEST(NotificationMgrTest, QueuedMessagesAreDispatchedInOrderBeforeExit) {
  sylvane::testutil::ScopedLogCapture cap;
  std::ostringstream out;
  NotificationMgr mgr(out);
  std::vector<std::string> seen;
  mgr.AddHandler(1, "a", [&](const Data& d) { seen.push_back("a:" + d.Text()); });
  mgr.AddHandler(1, "b", [&](const Data& d) { seen.push_back("b:" + d.Text()); });
  mgr.AddHandler(2, "c", [&](const Data& d) { seen.push_back("c:" + d.Text()); });
  mgr.Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mgr.Post(i % 2 ? 2 : 1, i));
  mgr.Close();
  EXPECT_FALSE(mgr.Post(1, 99));  // nothing enters a closed queue
  mgr.Wait();
  // Handlers of one code run in no fixed order; messages keep queue order.
  ASSERT_EQ(seen.size(), 8u);
  std::vector<std::string> order;
  for (const auto& s : seen) order.push_back(s.substr(2));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "0", "1", "2", "2", "3", "4", "4"}));
  auto msgs = cap.sink().Messages();
  ASSERT_EQ(msgs.back(), "Exit");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "notify"), 5);
  auto recs = cap.sink().Records();
  EXPECT_EQ(recs[0]["Code"], 1);
  EXPECT_EQ(recs[0]["Data"], 0);
}

TEST(NotificationMgrTest, FailingHandlerDoesNotStopTheLoop) {
  sylvane::testutil::ScopedLogCapture cap;
  std::ostringstream out;
  NotificationMgr mgr(out);
  int after = 0;
  mgr.AddHandler(1, "bad", [](const Data&) { throw std::runtime_error("boom"); });
  mgr.AddHandler(2, "good", [&](const Data&) { ++after; });
  mgr.Start();
  mgr.Post(1);
  mgr.Post(2);
  mgr.Close();
  mgr.Wait();
  EXPECT_EQ(after, 1);
  EXPECT_EQ(out.str(), "Exit\n");
}

TEST(NotificationMgrTest, ProcessManagerIsOneInstance) { EXPECT_EQ(&GetNotificationMgr(), &GetNotificationMgr()); }

}  // namespace
}  // namespace sylvane::notification
