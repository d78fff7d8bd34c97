/*
 * Checks the sync engine's state machine against a transition table written out by hand. The main
 * test builds a new machine for each pair of start state and event id, drives it to the start
 * state, fires the event, and compares the returned error, the resulting state and the callback's
 * arguments with the expected outcome. Smaller tests cover what one table cell cannot show: ids
 * out of range, where a resume leads, an abnormal stop during a pause, and the state names.
 */
#include "sylvane/domain/syncengine/sync_engine_fsm.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::syncengine {
namespace {

using S = SyncEngineState;

// Drives a fresh machine into `s` through events the engine really fires
// (states 1 and 3 through the events nothing fires).
void DriveTo(SyncEngineFSM& fsm, S s) {
  // An ASSERT inside a lambda leaves only the lambda, so a refused event does not end DriveTo;
  // callers must check the state they reached.
  auto fire = [&](SyncEngineEventID id) { ASSERT_FALSE(fsm.Event(id)) << "event " << id; };
  switch (s) {
    case S::Stopped:
      return;
    case S::Init:
      fire(kFsmInitEvt);
      return;
    case S::Starting:
      fire(kFsmStartEvt);
      return;
    case S::FullScan:
      fire(kFsmStartEvt);
      fire(kFsmFullScanBeginEvt);
      return;
    case S::Sync:
      fire(kFsmStartEvt);
      fire(kFsmSyncBeginEvt);
      return;
    case S::Completed:
      fire(kFsmStartEvt);
      fire(kFsmSyncCompletedEvt);
      return;
    // The pause must come straight after the start: the expected result of event 8 relies on
    // Starting being the state that was paused.
    case S::Paused:
      fire(kFsmStartEvt);
      fire(kFsmSyncPausedEvt);
      return;
    // Needs no start first, because the abnormal event is accepted from any state, Stopped
    // included.
    case S::Abnormal:
      fire(kFsmSyncAbnormalEvt);
      return;
    case S::Stopping:
      fire(kFsmStartEvt);
      fire(kFsmSyncStoppingEvt);
      return;
    default:
      FAIL() << "unreachable state";
  }
}

// kMoves and kNoOp both return no error, but only a move calls the callback; the other two are
// refusals, told apart by their error.
enum class Outcome { kMoves, kNoOp, kNotReentrant, kNotInFrom };

struct Expect {
  Outcome outcome;
  S to = S::None;
};

// The whole table: every event from every reachable state, written out by
// hand from the rules rather than derived from the table itself.
Expect Expected(S from, SyncEngineEventID id) {
  const auto in = [&](std::initializer_list<S> set) {
    for (S s : set)
      if (s == from) return true;
    return false;
  };
  // `any` skips the check of the from set, so events 0 and 9 can pass an empty one.
  const auto rule = [&](std::initializer_list<S> set, S to, bool reentrant, bool any = false) -> Expect {
    // Equality is tested before the from set, and the order matters: event 4 from Sync is "not
    // reentrant", though Sync is not in its set, and event 6 from Stopped is a silent no-op.
    if (from == to) return {reentrant ? Outcome::kNoOp : Outcome::kNotReentrant, from};
    if (!any && !in(set)) return {Outcome::kNotInFrom, from};
    return {Outcome::kMoves, to};
  };
  switch (id) {
    case 0:
      return rule({}, S::Init, false, true);
    case 1:
      return rule({S::Stopped, S::Init}, S::Starting, false);
    case 2:
      return rule({S::Starting}, S::FullScan, false);
    case 3:
      return rule({S::Starting, S::Completed, S::Sync}, S::Sync, true);
    case 4:
      return rule({S::FullScan, S::Starting}, S::Sync, false);
    case 5:
      return rule({S::Starting, S::Sync, S::Completed}, S::Completed, true);
    case 6:
      return rule({S::Stopping}, S::Stopped, true);
    case 7:
      return rule({S::Starting, S::FullScan, S::Sync, S::Completed}, S::Paused, false);
    // Cannot go through `rule`, since the target is not fixed. With Starting as its target, `rule`
    // would answer kNotReentrant from Starting, where the machine reports kNotInFrom.
    case 8: {
      if (from != S::Paused) return {Outcome::kNotInFrom, from};
      return {Outcome::kMoves, S::Starting};  // every Paused fixture is paused from Starting
    }
    case 9:
      return rule({}, S::Abnormal, true, true);
    case 10:
      return rule({S::Init, S::Starting, S::FullScan, S::Sync, S::Completed}, S::Stopping, false);
  }
  return {Outcome::kNotInFrom, from};
}

// Nine states by eleven ids gives 99 cases. None and Resuming are left out because DriveTo has no
// path to them.
TEST(SyncEngineFSMTest, WholeTransitionTable) {
  const S states[] = {S::Init,    S::Starting, S::FullScan, S::Sync,    S::Completed,
                      S::Stopped, S::Paused,   S::Abnormal, S::Stopping};
  for (S from : states) {
    for (SyncEngineEventID id = 0; id <= 10; ++id) {
      // A new machine for each pair keeps one event's move, and the previous state it leaves, out
      // of the next case.
      SyncEngineFSM fsm(runtime::Context::Background());
      DriveTo(fsm, from);
      ASSERT_EQ(fsm.GetState(), from);
      int calls = 0;
      S seenPre = S::None, seenCur = S::None;
      // Registered after DriveTo, so the setup's own transitions are not counted and a move must
      // give exactly one call.
      fsm.RegisterSyncCallback([&](const runtime::Context&, S pre, S cur) {
        ++calls;
        seenPre = pre;
        seenCur = cur;
      });
      const Expect want = Expected(from, id);
      auto err = fsm.Event(id);
      SCOPED_TRACE("from " + std::to_string(static_cast<int>(from)) + " event " + std::to_string(id));
      switch (want.outcome) {
        case Outcome::kMoves:
          EXPECT_FALSE(err) << err.Text();
          EXPECT_EQ(fsm.GetState(), want.to);
          EXPECT_EQ(calls, 1);
          EXPECT_EQ(seenPre, from);
          EXPECT_EQ(seenCur, want.to);
          break;
        case Outcome::kNoOp:
          EXPECT_FALSE(err);
          EXPECT_EQ(fsm.GetState(), from);
          EXPECT_EQ(calls, 0);
          break;
        case Outcome::kNotReentrant:
          EXPECT_TRUE(err.Is(components::ErrCurrentStateNotReentrant)) << err.Text();
          EXPECT_EQ(fsm.GetState(), from);
          EXPECT_EQ(calls, 0);
          break;
        case Outcome::kNotInFrom:
          EXPECT_TRUE(err.Is(components::ErrCurrentStateNotInFromState)) << err.Text();
          EXPECT_EQ(fsm.GetState(), from);
          EXPECT_EQ(calls, 0);
          break;
      }
    }
  }
}

TEST(SyncEngineFSMTest, NewMachineAndInvalidIds) {
  SyncEngineFSM fsm(runtime::Context::Background());
  EXPECT_EQ(fsm.GetState(), S::Stopped);
  EXPECT_EQ(fsm.PreState(), S::None);
  EXPECT_TRUE(fsm.Event(kFsmSyncStoppingEvt).Is(components::ErrCurrentStateNotInFromState));
  // 11 and -1 lie just outside the valid ids 0 to 10, one on each side.
  EXPECT_TRUE(fsm.Event(11).Is(components::ErrInvalidEventID));
  EXPECT_TRUE(fsm.Event(-1).Is(components::ErrInvalidEventID));
  EXPECT_EQ(components::ErrInvalidEventID.Text(), "InvalidEventID");
  EXPECT_EQ(fsm.GetState(), S::Stopped);
}

TEST(SyncEngineFSMTest, ResumeReturnsToThePausedFromState) {
  struct Case {
    std::vector<SyncEngineEventID> before;
    S pausedFrom;
  };
  const Case cases[] = {
      {{kFsmStartEvt, kFsmSyncCompletedEvt}, S::Completed},
      {{kFsmStartEvt, kFsmSyncBeginEvt}, S::Sync},
      {{kFsmStartEvt}, S::Starting},
  };
  for (const auto& c : cases) {
    SyncEngineFSM fsm(runtime::Context::Background());
    for (auto id : c.before) ASSERT_FALSE(fsm.Event(id));
    ASSERT_FALSE(fsm.Event(kFsmSyncPausedEvt));
    std::vector<std::pair<S, S>> seen;
    // Registered after the pause, so one recorded pair means the resume went straight from Paused
    // to its target, with Resuming never reported as a step.
    fsm.RegisterSyncCallback([&](const runtime::Context&, S pre, S cur) { seen.emplace_back(pre, cur); });
    ASSERT_FALSE(fsm.Event(kFsmSyncResumedEvt));
    EXPECT_EQ(fsm.GetState(), c.pausedFrom);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, S::Paused);
    EXPECT_EQ(seen[0].second, c.pausedFrom);
  }
  // The shared record keeps its marker.
  EXPECT_EQ(SyncEngineTransitionTable()[kFsmSyncResumedEvt].ToState, S::Resuming);
}

TEST(SyncEngineFSMTest, AbnormalWhilePausedBlocksResume) {
  SyncEngineFSM fsm(runtime::Context::Background());
  ASSERT_FALSE(fsm.Event(kFsmStartEvt));
  ASSERT_FALSE(fsm.Event(kFsmSyncPausedEvt));
  // This move leaves Paused, so the resume below is refused even though the machine had been
  // paused from Starting.
  ASSERT_FALSE(fsm.Event(kFsmSyncAbnormalEvt));
  EXPECT_EQ(fsm.GetState(), S::Abnormal);
  EXPECT_TRUE(fsm.Event(kFsmSyncResumedEvt).Is(components::ErrCurrentStateNotInFromState));
  EXPECT_FALSE(fsm.Event(kFsmSyncAbnormalEvt));  // silent when already abnormal
}

TEST(SyncEngineFSMTest, StateTexts) {
  const std::map<S, std::string> want = {{S::Init, "Init"},
                                         {S::Starting, "Starting"},
                                         {S::FullScan, "FullScan"},
                                         {S::Sync, "Sync"},
                                         {S::Completed, "Completed"},
                                         {S::Stopped, "Stopped"},
                                         {S::Paused, "Paused"},
                                         {S::Abnormal, "Abnormal"},
                                         {S::Resuming, "Resuming"},
                                         {S::Stopping, ""},
                                         {S::None, ""},
                                         {static_cast<S>(42), ""}};
  // Stopping is a real state yet has an empty text, just like None and the out-of-range 42, so an
  // empty text does not prove a value invalid.
  for (const auto& [s, text] : want) EXPECT_EQ(String(s), text);
}

}  // namespace
}  // namespace sylvane::syncengine
