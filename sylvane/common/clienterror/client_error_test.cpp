/*
 * Exercises the error chain end to end: building it with New, Wrap and Plain, then checking what
 * its text, code matching, details, stack and JSON helpers give back. Small literal chains fix the
 * exact output, so a change to a separator, the key order or the rule for which detail wins shows
 * up here first. Other tests look at shared state: formatting and AddDetail write to nodes that
 * several handles or threads may hold. The last ones cover a chain of 200000 links and stacks
 * first resolved by eight threads at once.
 */
#include "sylvane/common/clienterror/client_error.h"

#include "sylvane/common/clienterror/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace sylvane::clienterror {
namespace {

SYLVANE_ERROR_CODE(ErrOuter);
SYLVANE_ERROR_CODE(ErrInner);
SYLVANE_ERROR_CODE(ErrOther);

// Both client errors set "Path" on purpose, so tests can see which level wins. Only the inner one
// captures a stack, because its cause holds no client error yet.
Error ThreeLevelChain() {
  Error plain = Plain("disk gone");
  Error inner = Wrap(ErrInner, plain, "read failed", "Path", "/a", "Size", 3);
  return Wrap(ErrOuter, inner, "sync failed", "Path", "/b", "Try", 2);
}

TEST(ClientErrorTest, TextIsTheCodeAlone) {
  Error e = New(ErrOuter, "with a message");
  // The message shows up only in ErrorChain; Text stays the bare code, and an empty code is
  // printed as a fixed name rather than as nothing.
  EXPECT_EQ(e.Text(), "ErrOuter");
  EXPECT_EQ(New(Error(), "m").Text(), "NilErrCode");
  EXPECT_EQ(New(Error(), "m").ErrorChain(), "NilErrCode: m");
}

TEST(ClientErrorTest, ErrorChainListsEveryMember) {
  EXPECT_EQ(ThreeLevelChain().ErrorChain(), "ErrOuter: sync failed\nErrInner: read failed\ndisk gone");
  // An empty message leaves the colon and blank; a plain error between two
  // client errors does not show.
  Error e = Wrap(ErrOuter, Plain("between", New(ErrInner, "")), "top");
  EXPECT_EQ(e.ErrorChain(), "ErrOuter: top\nErrInner: ");
}

TEST(ClientErrorTest, TryAsErrorFindsTheFirstClientErrorOfTheChain) {
  EXPECT_EQ(TryAsError(Error()), nullptr);
  EXPECT_EQ(TryAsError(Plain("disk gone")), nullptr);
  // A plain error on top: the search goes past it to the client error below.
  const Error inner = New(ErrInner, "read failed");
  // Plain takes a cause as well, so a plain error can sit above a client error and not just at the
  // bottom of the chain.
  const Error e = Plain("between", Wrap(ErrOuter, inner, "top"));
  ASSERT_NE(TryAsError(e), nullptr);
  EXPECT_EQ(detail::formatError(TryAsError(e)), "ErrOuter: top");
  EXPECT_EQ(detail::formatError(TryAsError(inner)), "ErrInner: read failed");
}

TEST(ClientErrorTest, FormatErrorIsOneLineOfTheChain) {
  EXPECT_EQ(detail::formatError(nullptr), "");
  Error e = Wrap(ErrOuter, New(ErrInner, "read failed"), "");
  ASSERT_NE(e.FindClient(), nullptr);
  // The colon and blank stay even though the message is empty, so every line has the same shape.
  EXPECT_EQ(detail::formatError(e.FindClient()), "ErrOuter: ");
  EXPECT_EQ(detail::formatError(e.Unwrap().FindClient()), "ErrInner: read failed");
  EXPECT_EQ(detail::formatError(New(Error(), "m").FindClient()), "NilErrCode: m");
}

TEST(ClientErrorTest, VerboseFormLineByLine) {
  Error e = ThreeLevelChain();
  // Frames depend on the build and the machine, so the expected text takes them from the error
  // itself. The rest is literal: keys come out sorted, and Path is /a because the deeper value
  // replaces /b.
  const auto frames = e.Stack();
  ASSERT_FALSE(frames.empty());
  std::string want =
      "Error:\n\tErrOuter: sync failed\n\tErrInner: read failed\n\tdisk gone\n"
      "Details:\n\tmap[Path:/a Size:3 Try:2]\nStack:\n";
  for (const auto& f : frames) want += "\t" + f + "\n";
  EXPECT_EQ(e.Verbose(), want);
  EXPECT_EQ(e.Format('v', true), want);
  // Only 'v' together with the plus flag gives the long form; every other combination falls back
  // to the code text.
  for (char verb : {'v', 's', 'q'}) EXPECT_EQ(e.Format(verb, false), "ErrOuter") << verb;
  EXPECT_EQ(e.Format('s', true), "ErrOuter");
}

TEST(ClientErrorTest, MatchesCodesThroughTheWholeChain) {
  Error e = ThreeLevelChain();
  EXPECT_TRUE(e.Is(ErrOuter));
  EXPECT_TRUE(e.Is(ErrInner));
  EXPECT_FALSE(e.Is(ErrOther));
  // Codes are compared by identity, not by text.
  Code lookalike("ErrInner");
  // The lookalike has equal text but a node of its own, so a caller must match against the shared
  // code object.
  EXPECT_FALSE(e.Is(lookalike));
  // A plain member of the chain matches itself.
  Error plain = Plain("p");
  // The target lies two causes down, below another plain error, and is found because the walk
  // visits plain nodes too.
  EXPECT_TRUE(Wrap(ErrOuter, Plain("mid", plain), "m").Is(plain));
  // A client error used as a code.
  Error as_code = New(ErrOther, "code");
  EXPECT_TRUE(Wrap(as_code, Plain("x"), "m").Is(as_code));
  // Empty targets.
  EXPECT_TRUE(Error().Is(Error()));
  // An empty target matches only an empty error; it does not match the end of a chain.
  EXPECT_FALSE(e.Is(Error()));
  EXPECT_FALSE(Error().Is(ErrOuter));
  EXPECT_FALSE(New(Error(), "nil code").Is(ErrOuter));
}

TEST(ClientErrorTest, DetailArguments) {
  struct Case {
    const char* name;
    Error err;
    Details want;
  };
  // Arguments are read in pairs from the left. A lone or trailing key is dropped, and a key that
  // is not text takes its value with it: of 7, "x", "k", "v" only k:v remains. A repeated key
  // keeps its last value.
  const Case cases[] = {
      {"single argument", New(ErrOuter, "m", "lonely"), {}},
      {"dangling key", New(ErrOuter, "m", "a", 1, "b"), {{"a", Value(1)}}},
      {"non-text key", New(ErrOuter, "m", 7, "x", "k", "v"), {{"k", Value("v")}}},
      {"same key twice", New(ErrOuter, "m", "k", 1, "k", 2), {{"k", Value(2)}}},
      {"kinds",
       New(ErrOuter, "m", "b", true, "u", 5u, "d", 1.5, "e", ErrInner),
       {{"b", Value(true)}, {"u", Value(5u)}, {"d", Value(1.5)}, {"e", Value(ErrInner)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Client()->OwnDetails(), c.want) << c.name;
}

TEST(ClientErrorTest, AllDetailsDeepestWinsAndIsWrittenBack) {
  Error inner = New(ErrInner, "m", "k", "inner", "only_inner", 1);
  Error outer = Wrap(ErrOuter, Plain("mid", inner), "m", "k", "outer", "only_outer", 2);
  // AllDetails changes the node it is called on: outer starts with k=outer and afterwards holds
  // k=inner in its own details too. The inner error does not receive only_outer.
  const Details all = outer.AllDetails();
  EXPECT_EQ(all, (Details{{"k", Value("inner")}, {"only_inner", Value(1)}, {"only_outer", Value(2)}}));
  EXPECT_EQ(outer.Client()->OwnDetails(), all);
  EXPECT_EQ(inner.Client()->OwnDetails(), (Details{{"k", Value("inner")}, {"only_inner", Value(1)}}));
}

TEST(ClientErrorTest, AddDetail) {
  Error plain = Plain("p");
  // A chain without a client error has nowhere to put a detail, so the argument comes back
  // unchanged.
  EXPECT_EQ(AddDetail(plain, "k", "v"), plain);

  Error inner = New(ErrInner, "m");
  Error wrapper = Plain("wrapper", inner);
  Error got = AddDetail(wrapper, "OriginFilePath", "/x");
  EXPECT_EQ(got, inner);  // the inner client error, not the argument
  EXPECT_EQ(inner.Client()->OwnDetails(), (Details{{"OriginFilePath", Value("/x")}}));

  EXPECT_EQ(AddDetail(inner, "k", 1), inner);
  // The detail lands in the shared node, so every handle on it sees both entries although
  // AddDetail takes a const error.
  EXPECT_EQ(inner.Client()->OwnDetails().size(), 2u);
}

// Builds without debug information have no source lines in their frames.
bool HaveLineInfo() {
  const auto pcs = CaptureReturnAddresses(0, 1);
  const auto frames = ResolveFrames(pcs);
  return !frames.empty() && !frames[0].file.empty();
}

// Kept out of line so that it has a frame and a symbol of its own; inlined, the qualified name
// looked up for the frame would be the calling test's.
[[gnu::noinline]] Error MakeInnermost() { return New(ErrInner, "here"); }

TEST(ClientErrorTest, StackIsHeldByTheInnermostClientErrorOnly) {
  Error inner = MakeInnermost();
  Error outer = Wrap(ErrOuter, inner, "up");
  EXPECT_FALSE(inner.Client()->ProgramCounters().empty());
  EXPECT_LE(inner.Client()->ProgramCounters().size(), kMaxStackFrames);
  // The wrapper found a client error below it and recorded nothing; its Stack goes down to the
  // inner one, which is why both give the same frames.
  EXPECT_TRUE(outer.Client()->ProgramCounters().empty());

  const auto frames = outer.Stack();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames, inner.Stack());
  // "<path>:<line> <function>", the first frame being New's caller.
  EXPECT_NE(frames[0].find(" sylvane::clienterror::(anonymous namespace)::MakeInnermost()"), std::string::npos)
      << frames[0];
  if (HaveLineInfo()) {
    // A match at position 0 means the path is absolute, whatever form the debug information used.
    EXPECT_EQ(frames[0].rfind("/", 0), 0u) << frames[0];
    EXPECT_NE(frames[0].find("client_error_test.cpp:"), std::string::npos) << frames[0];
  }

  // Wrapping a plain error captures a stack of its own.
  Error over_plain = Wrap(ErrOuter, Plain("p"), "m");
  EXPECT_FALSE(over_plain.Client()->ProgramCounters().empty());
}

TEST(ClientErrorTest, StackDeepChainIsCappedAt32) {
  std::function<Error(int)> deep = [&](int n) -> Error {
    if (n == 0) return New(ErrInner, "deep");
    return deep(n - 1);
  };
  // 60 nested calls are well above the cap, so the capture must fill the array exactly and stop
  // there.
  Error e = deep(60);
  EXPECT_EQ(e.Client()->ProgramCounters().size(), kMaxStackFrames);
}

TEST(ClientErrorTest, ConcurrentFormattingIsSafe) {
  Error e = ThreeLevelChain();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Formatting is not read-only: Verbose stores merged details and resolved frames in the nodes,
    // so it competes with AddDetail for the same mutexes.
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        (void)e.Verbose();
        (void)AddDetail(e, "k", k);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(e.Stack().empty());
}

TEST(ClientErrorTest, DetailsJson) {
  // The keys are given out of order to show that the output is sorted.
  const Details d{{"b", Value("<a&b>")},
                  {"a", Value(1)},
                  {"c", Value(std::vector<std::string>{"x", "y"})},
                  {"e", Value(ErrInner)},
                  {"n", Value(nullptr)}};
  EXPECT_EQ(DetailsJson(d), R"({"a":1,"b":"\u003ca\u0026b\u003e","c":["x","y"],"e":"ErrInner","n":null})");
  // JSON has no NaN, and one such value makes the whole object fail instead of leaving out a key.
  EXPECT_EQ(DetailsJson(Details{{"x", Value(std::nan(""))}}), std::nullopt);
  EXPECT_EQ(DetailsJson(Details{}), "{}");
  // The text form escapes nothing and joins list items with blanks.
  EXPECT_EQ(DetailsText(d), "map[a:1 b:<a&b> c:[x y] e:ErrInner n:<nil>]");
}

TEST(ClientErrorTest, JsonStringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // In the truncated case neither 0xE2 nor 0x82 forms a valid sequence, so each byte gives its own
  // replacement character. The U+2028 case passes no fourth argument and so relies on line
  // separators being escaped by default.
  const Case cases[] = {
      {"plain", false, "\"plain\""},
      {"q\"b\\n\nt\t", false, R"("q\"b\\n\nt\t")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"<&>", false, "\"<&>\""},
      {"<&>", true, R"("\u003c\u0026\u003e")"},
      {"h\xc3\xa9llo", false, "\"h\xc3\xa9llo\""},
      {"bad\xff", false, R"("bad\ufffd")"},
      {"\xe2\x80\xa8", true, R"("\u2028")"},
      {"trunc\xe2\x82", false, R"("trunc\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
// A retry loop that wraps its last error builds a long chain: reading and
// freeing it must not recurse as deep as the chain is long.
TEST(ClientErrorTest, LongCauseChainNeedsNoDeepRecursion) {
  Error err = New(ErrInner, "first");
  // Only the first error has a stack; each later Wrap finds a client error directly below it, so
  // building takes constant work per link.
  for (int i = 0; i < 200000; ++i) err = Wrap(ErrOuter, err, "again");
  EXPECT_TRUE(err.Is(ErrInner));
  EXPECT_FALSE(err.Is(ErrOther));
  EXPECT_FALSE(err.ErrorChain().empty());
  EXPECT_FALSE(err.Verbose().empty());
  EXPECT_FALSE(err.AllDetails().size() > 0);
  EXPECT_FALSE(err.Stack().empty());
  // Clearing err must free the outermost node alone, since the second one now has another owner.
  // The rest of the chain is freed when shared goes.
  Error shared = err.Unwrap();  // a node still held elsewhere outlives the outer one
  err = {};
  EXPECT_TRUE(shared.Is(ErrInner));
}

}  // namespace sylvane::clienterror

namespace sylvane::clienterror {
namespace {

// Workers that fail at the same moment each format their error's stack; the
// symbol tables they share are read on first use.
TEST(ClientErrorStackRace, ConcurrentStacksResolve) {
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  // Sized before the threads start, so each worker writes its own element without a lock and
  // nothing moves.
  std::vector<std::size_t> frames(8);
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&, i] {
      // The error is made before the barrier, so what the eight threads do together after it is
      // the symbol lookup, not the capture.
      const Error e = New(ErrOuter, "worker failed", "Worker", i);
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      frames[static_cast<std::size_t>(i)] = e.Client()->Stack().size();
    });
  for (auto& w : workers) w.join();
  for (auto n : frames) EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace sylvane::clienterror
