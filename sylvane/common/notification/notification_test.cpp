/*
 * Drives the manager through its whole life: start, post, close, wait. Handlers write to plain
 * local variables without locks, which works because they run on the loop's thread alone and the
 * test reads the results after Wait has joined it. Captured log records and the output stream show
 * how the loop ended.
 */
#include "sylvane/common/notification/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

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
  // True means queued, not handled; the loop finds no entry for code 7 and moves on without
  // logging.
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
  // Codes alternate: 0, 2 and 4 go to code 1 with its two handlers, 1 and 3 to code 2 with one,
  // making 3 * 2 + 2 = 8 calls.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mgr.Post(i % 2 ? 2 : 1, i));
  mgr.Close();
  EXPECT_FALSE(mgr.Post(1, 99));  // nothing enters a closed queue
  mgr.Wait();
  // Handlers of one code run in no fixed order; messages keep queue order.
  ASSERT_EQ(seen.size(), 8u);
  std::vector<std::string> order;
  // Cuts off the two-character handler prefix, so the comparison sees only the message numbers.
  for (const auto& s : seen) order.push_back(s.substr(2));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "0", "1", "2", "2", "3", "4", "4"}));
  auto msgs = cap.sink().Messages();
  ASSERT_EQ(msgs.back(), "Exit");
  // One line per message, however many handlers its code has.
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
  // Registered under another code, so it runs only if the loop outlives the exception thrown for
  // code 1.
  mgr.AddHandler(2, "good", [&](const Data&) { ++after; });
  mgr.Start();
  mgr.Post(1);
  mgr.Post(2);
  mgr.Close();
  mgr.Wait();
  EXPECT_EQ(after, 1);
  EXPECT_EQ(out.str(), "Exit\n");
}

// A handler may take itself or others of its code off, or add one: that
// neither blocks the loop nor runs a handler removed on the way.
TEST(NotificationMgrTest, HandlersMayChangeTheHandlersOfTheirCode) {
  std::ostringstream out;
  auto* mgr = new NotificationMgr(out);  // left alone if its loop hangs
  std::vector<std::string> seen;
  mgr->AddHandler(1, "once", [&](const Data&) {
    seen.push_back("once");
    mgr->RemoveHandler(1, "once");
    // The name zz sorts after once, so it is still waiting in the copy being run when it is
    // removed here, and must be skipped.
    mgr->RemoveHandler(1, "zz");
    mgr->AddHandler(1, "added", [&](const Data&) { seen.push_back("added"); });
  });
  mgr->AddHandler(1, "zz", [&](const Data&) { seen.push_back("zz"); });
  mgr->Start();
  ASSERT_TRUE(mgr->Post(1));
  ASSERT_TRUE(mgr->Post(1));
  mgr->Close();
  // Shared with the detached thread, which may outlive this test if the wait below times out.
  auto ended = std::make_shared<std::promise<void>>();
  // Wait has no time limit, so a helper thread calls it and the test can give up after 30 seconds.
  std::thread([mgr, ended] {
    mgr->Wait();
    ended->set_value();
  }).detach();
  ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the loop is stuck";
  // The first message runs once alone; the handler it adds sees only the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"once", "added"}));
  delete mgr;
}

TEST(NotificationMgrTest, ProcessManagerIsOneInstance) { EXPECT_EQ(&GetNotificationMgr(), &GetNotificationMgr()); }

}  // namespace
}  // namespace sylvane::notification
