// The player window's held-key rules, as scripts of key input on a
// hand-driven clock: what the screens' subscriptions (with their rate
// limits) receive from the event bus, and which click records go to the
// host.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/utils/app_time.h"
#include "app/lib/utils/event_bus.h"
#include "app/lib/utils/log.h"
#include "app/lib/pan_key_rules.h"
#include "tests/app/fake_app_clock.h"

namespace appdatatest {
namespace {

using app::PanKey;
using app::PanKeyInput;
namespace ke = app::keyboard_events;

// One thing the window hears, at a time on the app clock.
struct KeyStep {
  // Chooses which PanKeyRules method run() calls for the step.
  enum class What { press, release, focusLost } what;
  // Time since the start of the script, not since the previous step. It may equal the previous
  // step's time but must not be less.
  int64_t atMs;
  // Holds the key, whether it is an automatic repeat, and whether the modifier is held. Not used
  // for focusLost.
  PanKeyInput input;
};

// A real press by the user, so the repeat mark is false; marked ones come from repeats().
KeyStep press(int64_t at, PanKey key, bool meta = false) { return {KeyStep::What::press, at, {key, false, meta}}; }
// A real release, the kind that ends a tap or a long press.
KeyStep release(int64_t at, PanKey key, bool meta = false) { return {KeyStep::What::release, at, {key, false, meta}}; }
KeyStep focusLost(int64_t at) { return {KeyStep::What::focusLost, at, {}}; }

// The repeats of a held key as the window system sends them: a release and
// a press, both marked as repeats, every `everyMs` from `fromMs` to `toMs`.
std::vector<KeyStep> repeats(PanKey key, int64_t fromMs, int64_t toMs, int64_t everyMs, bool meta = false) {
  std::vector<KeyStep> out;
  // `toMs` is included only when a step lands on it: 500 to 566 every 33 gives 500, 533 and 566.
  for (int64_t t = fromMs; t <= toMs; t += everyMs) {
    // The release goes first, at the same time as its press. The rules must tell it from a real
    // release by the repeat mark, or a held key would end its long press at once.
    out.push_back({KeyStep::What::release, t, {key, true, meta}});
    out.push_back({KeyStep::What::press, t, {key, true, meta}});
  }
  return out;
}

// Joins the parts in the order given without sorting them; parts that overlap in time would fail
// the order check in run().
std::vector<KeyStep> script(std::initializer_list<std::vector<KeyStep>> parts) {
  std::vector<KeyStep> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::string> times(int n, const char* event) { return std::vector<std::string>(n, event); }

// Drives PanKeyRules with a script and records its two outputs. Keyboard events pass through the
// real event bus, with its rate limits, into `received`; click records are read from the log's
// console lines into `clicks`. The bus, log sink, app clock and socket controller are shared by
// the process, so each startCase() must be matched by an endCase() before the next one.
class PanKeyRulesTest : public ::testing::Test {
 protected:
  struct Subscription {
    const char* event;
    int intervalMs;  // 0: none
  };
  // Every keyboard event with the rate limit its screen subscribes with.
  static constexpr Subscription kSubscriptions[] = {
      {ke::kTapSpace, 0},
      {ke::kTapArrowRight, 0},
      {ke::kTapArrowLeft, 0},
      {ke::kTapM, 500},
      {ke::kTapF, 0},
      {ke::kTapEsc, 0},
      {ke::kTapArrowUp, 100},
      {ke::kTapArrowDown, 100},
      {ke::kTapMetaArrowLeft, 0},
      {ke::kTapMetaArrowRight, 0},
      {ke::kLongPressStartArrowRight, 0},
      {ke::kLongPressEndArrowRight, 0},
      {ke::kLongPressStartArrowLeft, 0},
      {ke::kLongPressEndArrowLeft, 0},
  };

  void SetUp() override { startCase(); }
  void TearDown() override { endCase(); }

  // A fresh clock, bus subscriptions and key rules.
  void startCase() {
    // A new clock lets each script start at 0 again.
    clock = std::make_shared<apptest::FakeAppClock>();
    // Fresh rules, so that a key still held at the end of one script does not count as held in the
    // next.
    rules = app::PanKeyRules();
    received.clear();
    clicks.clear();
    // Set before the subscriptions and the script, so that rate limits are measured in script time
    // and not in real time.
    app::setAppClock(clock);
    for (const auto& s : kSubscriptions) {
      const std::string name = s.event;
      // Left empty for an interval of 0, which subscribes without a limit.
      std::optional<std::chrono::milliseconds> interval;
      if (s.intervalMs > 0) interval = std::chrono::milliseconds(s.intervalMs);
      // The callback keeps its own copy of the name and a pointer to the fixture, so it must be
      // removed before the fixture goes.
      app::eventBus().on(
          name, [this, name](const app::Json&) { received.push_back(name); }, interval);
    }
    app::Log::setConsole([this](const std::string& line) {
      static const std::string kClick = "<<<<< click:<<<< ";
      // Other log lines also reach this sink and are skipped; only those that start with the click
      // prefix count.
      if (line.rfind(kClick, 0) != 0) return;
      // Keeps the text between the prefix and the first comma and space: "<<<<< click:<<<<
      // Click-_keyboard_m, ..." gives "Click-_keyboard_m".
      clicks.push_back(line.substr(kClick.size(), line.find(", ") - kClick.size()));
    });
  }
  // Undoes startCase(). The bus callbacks and the log sink both point into this fixture, so they
  // must not outlive it.
  void endCase() {
    for (const auto& s : kSubscriptions) app::eventBus().off(s.event);
    app::Log::setConsole({});
    app::SocketController::instance().reset();
    app::setAppClock(nullptr);
  }

  void run(const std::vector<KeyStep>& steps) {
    for (const KeyStep& step : steps) {
      // A failure here leaves only run(), so the caller's comparisons still follow, with whatever
      // was recorded so far.
      ASSERT_GE(step.atMs, clock->nowMs()) << "steps in time order";
      // The clock moves by differences, so the step's absolute time is turned into the distance
      // from now. A step at the same time advances it by 0.
      clock->advanceMs(step.atMs - clock->nowMs());
      switch (step.what) {
        case KeyStep::What::press:
          rules.press(step.input);
          break;
        case KeyStep::What::release:
          rules.release(step.input);
          break;
        case KeyStep::What::focusLost:
          rules.focusLost();
          break;
      }
    }
  }

  std::shared_ptr<apptest::FakeAppClock> clock;
  app::PanKeyRules rules;
  std::vector<std::string> received;
  std::vector<std::string> clicks;
};

// Each row's events and clicks must match exactly, in order and number, so an extra event fails as
// surely as a missing one.
TEST_F(PanKeyRulesTest, HeldKeyTable) {
  struct Case {
    const char* name;
    std::vector<KeyStep> steps;
    // What passed the rate limits, which can be fewer events than the rules sent.
    std::vector<std::string> received;
    std::vector<std::string> clicks;
  };
  // For Left and Right nothing is sent on a plain press, since it may become either a tap or a
  // long press. A release at 120 with no repeat before it makes a tap; a first repeat at 500
  // starts a long press, later repeats add nothing, and the unmarked release at 1520 ends it. The
  // other keys act on the press. Held Down gives five taps: 0, 500, 600, 700 and 1000, with 550
  // and 650 inside the 100 ms limit. Held M repeats for longer than its 500 ms limit, so its
  // single tap shows that the rules themselves ignore repeats.
  const std::vector<Case> cases = {
      {"a short press of Right is a tap",
       {press(0, PanKey::right), release(120, PanKey::right)},
       {ke::kTapArrowRight},
       {"Click-_keyboard_right"}},
      {"a held Right is one long press: started by its first repeat, ended by its release",
       script({{press(0, PanKey::right)}, repeats(PanKey::right, 500, 1500, 33), {release(1520, PanKey::right)}}),
       {ke::kLongPressStartArrowRight, ke::kLongPressEndArrowRight},
       {"Click-_keyboard_long_right"}},
      {"a held Left likewise, and a tap after it is a tap",
       script({{press(0, PanKey::left)},
               repeats(PanKey::left, 500, 800, 33),
               {release(810, PanKey::left), press(2000, PanKey::left), release(2050, PanKey::left)}}),
       {ke::kLongPressStartArrowLeft, ke::kLongPressEndArrowLeft, ke::kTapArrowLeft},
       {"Click-_keyboard_long_left", "Click-_keyboard_left"}},
      {"Left tapped during Right's long press is a tap of Left, and Right's release still ends Right's",
       script({{press(0, PanKey::right)},
               repeats(PanKey::right, 500, 566, 33),
               {press(600, PanKey::left), release(650, PanKey::left), release(1500, PanKey::right)}}),
       {ke::kLongPressStartArrowRight, ke::kTapArrowLeft, ke::kLongPressEndArrowRight},
       {"Click-_keyboard_long_right", "Click-_keyboard_left"}},
      {"both arrows held: each its own long press, each ended once",
       script({{press(0, PanKey::right)},
               repeats(PanKey::right, 500, 533, 33),
               {press(600, PanKey::left)},
               repeats(PanKey::left, 1100, 1133, 33),
               {release(1200, PanKey::right), release(1300, PanKey::left)}}),
       {ke::kLongPressStartArrowRight, ke::kLongPressStartArrowLeft, ke::kLongPressEndArrowRight,
        ke::kLongPressEndArrowLeft},
       {"Click-_keyboard_long_right", "Click-_keyboard_long_left"}},
      {"Control pressed during a long press: the release still ends it, and the next press is a tap",
       script({{press(0, PanKey::right)},
               repeats(PanKey::right, 500, 566, 33),
               repeats(PanKey::right, 600, 700, 33, /*meta=*/true),
               {release(720, PanKey::right, /*meta=*/true), press(2000, PanKey::right), release(2080, PanKey::right)}}),
       {ke::kLongPressStartArrowRight, ke::kLongPressEndArrowRight, ke::kTapArrowRight},
       {"Click-_keyboard_long_right", "Click-_keyboard_right"}},
      {"a plain press released with Control held is still its tap",
       {press(0, PanKey::left), release(90, PanKey::left, /*meta=*/true)},
       {ke::kTapArrowLeft},
       {"Click-_keyboard_left"}},
      {"the window losing the keyboard ends the long press; the release that follows elsewhere is not seen",
       script({{press(0, PanKey::right)},
               repeats(PanKey::right, 500, 599, 33),
               {focusLost(700), press(3000, PanKey::right), release(3040, PanKey::right)}}),
       {ke::kLongPressStartArrowRight, ke::kLongPressEndArrowRight, ke::kTapArrowRight},
       {"Click-_keyboard_long_right", "Click-_keyboard_right"}},
      {"losing the keyboard with no long press going ends nothing, and the late release taps nothing",
       {press(0, PanKey::left), focusLost(50), release(80, PanKey::left)},
       {},
       {}},
      {"repeats whose press came before the window had the keyboard still make one long press",
       script({repeats(PanKey::left, 0, 99, 33), {release(150, PanKey::left)}}),
       {ke::kLongPressStartArrowLeft, ke::kLongPressEndArrowLeft},
       {"Click-_keyboard_long_left"}},
      {"a release whose press the window never saw is no tap",
       {release(0, PanKey::right), release(10, PanKey::left, /*meta=*/true)},
       {},
       {}},
      {"Meta with an arrow taps on the press; held, it repeats nothing and its release says nothing",
       script({{press(0, PanKey::right, true)},
               repeats(PanKey::right, 500, 900, 33, true),
               {release(950, PanKey::right, true), press(1000, PanKey::left, true), release(1010, PanKey::left)}}),
       {ke::kTapMetaArrowRight, ke::kTapMetaArrowLeft},
       {"Click-_keyboard_meta_right", "Click-_keyboard_meta_left"}},
      // Repeats every 50 ms from 500 to 1500: the 100 ms limit takes the
      // press and then every other repeat (500, 600, ..., 1500).
      {"a held Up sends its tap on every repeat, limited to one per 100 ms, recorded once",
       script({{press(0, PanKey::up)}, repeats(PanKey::up, 500, 1500, 50), {release(1510, PanKey::up)}}),
       times(12, ke::kTapArrowUp),
       {"Click-_keyboard_up"}},
      {"a held Down likewise, and a second press is recorded again",
       script({{press(0, PanKey::down)},
               repeats(PanKey::down, 500, 700, 50),
               {release(710, PanKey::down), press(1000, PanKey::down), release(1050, PanKey::down)}}),
       times(5, ke::kTapArrowDown),
       {"Click-_keyboard_down", "Click-_keyboard_down"}},
      {"held Space, M, F and Escape tap once each, whatever they repeat",
       script({{press(0, PanKey::space)},
               repeats(PanKey::space, 500, 700, 33),
               {press(1000, PanKey::m)},
               repeats(PanKey::m, 1500, 2500, 33),
               {press(3000, PanKey::f)},
               repeats(PanKey::f, 3500, 3600, 33),
               {press(4000, PanKey::escape)},
               repeats(PanKey::escape, 4500, 4600, 33)}),
       {ke::kTapSpace, ke::kTapM, ke::kTapF, ke::kTapEsc},
       {"Click-_keyboard_space", "Click-_keyboard_m", "Click-_keyboard_f", "Click-_keyboard_esc"}},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure message, as the comparisons are the same for all
    // rows.
    SCOPED_TRACE(c.name);
    // Closes the case opened by SetUp() or by the previous row; TearDown() closes the last one.
    // Without this the old subscriptions would still be in place when startCase() adds new ones.
    endCase();
    startCase();
    run(c.steps);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(clicks, c.clicks);
  }
}

// The window keeps its shortcut keys (arrows, Space, M, F, Escape) from the
// toolkit; every other key, and the release of any key but an arrow, goes on.
TEST_F(PanKeyRulesTest, WhichKeysTheWindowKeeps) {
  struct Case {
    PanKeyInput input;
    // The value press() returns: true when the window keeps the key, false when it passes it on.
    bool pressKept;
    bool releaseKept;
  };
  // Only Left and Right keep their release as well; Up and Down keep just the press, like Space,
  // M, F and Escape. The repeat and modifier marks do not change the answer in these rows: a
  // repeated Right is kept just as one with the modifier is.
  const Case cases[] = {
      {{PanKey::left, false, false}, true, true},    {{PanKey::right, true, false}, true, true},
      {{PanKey::right, false, true}, true, true},    {{PanKey::up, false, false}, true, false},
      {{PanKey::down, true, false}, true, false},    {{PanKey::space, false, false}, true, false},
      {{PanKey::m, true, false}, true, false},       {{PanKey::f, false, false}, true, false},
      {{PanKey::escape, false, false}, true, false}, {{PanKey::other, false, false}, false, false},
      {{PanKey::other, true, true}, false, false},
  };
  for (const Case& c : cases) {
    // Cast to int so that the trace prints the key as a number.
    SCOPED_TRACE(static_cast<int>(c.input.key));
    // New rules for each row, so no key state carries over from the row before.
    app::PanKeyRules fresh;
    EXPECT_EQ(fresh.press(c.input), c.pressKept);
    // Runs after the press of the same input, so the release answered here is one whose press the
    // rules have seen.
    EXPECT_EQ(fresh.release(c.input), c.releaseKept);
  }
}

}  // namespace
}  // namespace appdatatest
