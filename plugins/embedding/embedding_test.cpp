// The channel layer: values keep their integer widths, every call is answered
// exactly once in a later turn, events keep their order per channel, and
// texture ids are never 0.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/embedding/texture_registry.h"
#include "plugins/embedding/value.h"

namespace embeddingtest {
namespace {

using embedding::Event;
using embedding::MethodCall;
using embedding::MethodReply;
using embedding::MethodResult;
using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

TEST(ChannelValue, KeepsIntegerWidthsAndKindsApart) {
    struct Case {
        Value value;
        const char* kind;
        // The printed form shows the width too: 5000 is an int32, 5000L an int64.
        std::string printed;
    };
    const std::vector<Case> cases = {
        {Value(), "null", "null"},
        {Value(true), "bool", "true"},
        {Value(int32_t{5000}), "int32", "5000"},
        {Value(int64_t{5000}), "int64", "5000L"},
        {Value(1.5), "double", "1.5d"},
        {Value("12"), "string", "\"12\""},
        {Value(ValueList{Value(int64_t{0}), Value(int64_t{15000})}), "list", "[0L, 15000L]"},
        {Value(ValueMap{{"event", Value("onStart")}}), "map", "{\"event\": \"onStart\"}"},
    };
    for (const auto& c : cases) {
        // The first accessor that gives a result names the kind, so one that converted would be
        // caught: if asInt32 also took an int64, the 5000L row would come out as "int32". Map is
        // what remains when the others give nothing, and the printed form below confirms it.
        const std::string kind = c.value.isNull()     ? "null"
                                 : c.value.asBool()   ? "bool"
                                 : c.value.asInt32()  ? "int32"
                                 : c.value.asInt64()  ? "int64"
                                 : c.value.asDouble() ? "double"
                                 : c.value.asString() ? "string"
                                 : c.value.asList()   ? "list"
                                                      : "map";
        EXPECT_EQ(kind, c.kind) << c.printed;
        EXPECT_EQ(c.value.debugString(), c.printed);
    }
    // Equality takes the width into account, so the same number 7 in two widths is two different
    // values.
    EXPECT_FALSE(Value(int32_t{7}) == Value(int64_t{7}));
    // A bare literal 1 becomes an int32. The lookup's result is used at once, so this line relies
    // on the key being there.
    EXPECT_EQ(Value(ValueMap{{"a", Value(1)}}).find("a")->asInt32() != nullptr, true);
    // Looking up a key in something that is not a map gives null.
    EXPECT_EQ(Value("x").find("a"), nullptr);
}

class MessengerTest : public ::testing::Test {
protected:
    // A queue the test drives by hand: posted work waits until runPending. It must stay declared
    // above the messenger, whose initializer uses it.
    std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
    std::shared_ptr<embedding::Messenger> messenger = std::make_shared<embedding::Messenger>(main);
};

TEST_F(MessengerTest, CallsAndAnswersComeInLaterTurnsInOrder) {
    std::vector<std::string> seen;
    messenger->setCallHandler("c", [&](const MethodCall& call, MethodResult result) {
        seen.push_back("handle " + call.method);
        result.success(Value(call.method));
    });
    for (const char* name : {"a", "b", "c"}) {
        messenger->invoke("c", {name, {}}, [&](const MethodReply& reply) { seen.push_back(reply.debugString()); });
    }
    EXPECT_TRUE(seen.empty()) << "nothing runs in the caller's turn";
    // One run is enough for calls and replies alike, because work queued while it runs is done in
    // the same run.
    main->runPending();
    // The three calls were queued before any reply existed, so the reply to "a" lines up behind
    // the handling of "b" and "c".
    EXPECT_EQ(seen, (std::vector<std::string>{"handle a", "handle b", "handle c", "success \"a\"", "success \"b\"",
                                              "success \"c\""}));
}

TEST_F(MessengerTest, EveryCallIsAnsweredExactlyOnce) {
    // Each row's handler answers in its own way, and reply is the single answer the caller must
    // see. The first answer wins and later ones are ignored; a result destroyed unanswered still
    // produces an error reply.
    struct Case {
        const char* name;
        std::function<void(MethodResult)> handler;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"value then error",
         [](MethodResult r) {
             r.success(Value(true));
             r.error("x", "y");
         },
         "success true"},
        {"error then value",
         [](MethodResult r) {
             r.error("fatal", "m");
             r.success();
         },
         "error \"fatal\" \"m\""},
        {"not implemented",
         [](MethodResult r) {
             r.notImplemented();
             r.success();
         },
         "not implemented"},
        {"dropped", [](MethodResult) {}, "error \"no answer\" \"the handler dropped the call\""},
        {"answered by a copy",
         [](MethodResult r) {
             // Copies share one answered state: the copy's 1 goes out, and the success on the
             // original after it has no effect.
             MethodResult copy = r;
             copy.success(Value(int32_t{1}));
             r.success();
         },
         "success 1"},
    };
    for (const auto& c : cases) {
        // Setting a handler replaces the previous row's. It refers to the loop's row, so the call
        // has to be run before the next pass.
        messenger->setCallHandler("c", [&](const MethodCall&, MethodResult r) { c.handler(std::move(r)); });
        std::vector<std::string> replies;
        messenger->invoke("c", {"m", {}}, [&](const MethodReply& reply) { replies.push_back(reply.debugString()); });
        main->runPending();
        // Comparing the whole list catches a second reply as well as a missing one.
        EXPECT_EQ(replies, std::vector<std::string>{c.reply}) << c.name;
    }
    std::vector<std::string> replies;
    messenger->invoke("nobody", {"m", {}}, [&](const MethodReply& reply) { replies.push_back(reply.debugString()); });
    main->runPending();
    EXPECT_EQ(replies, std::vector<std::string>{"not implemented"});
}

// Accepts each listen and cancel and counts them. It sends an event from inside onListen, before
// the call is answered, so that a test can see which of the two reaches the UI side first.
class CountingHandler : public embedding::StreamHandler {
public:
    std::optional<MethodReply> onListen(const Value&, std::shared_ptr<embedding::EventSink> s) override {
        ++listens;
        sink = std::move(s);
        sink->success(Value("first"));
        return std::nullopt;
    }
    std::optional<MethodReply> onCancel(const Value&) override {
        ++cancels;
        // Gives up only the handler's own reference; a sink copied elsewhere stays usable.
        sink.reset();
        return std::nullopt;
    }
    int listens = 0;
    int cancels = 0;
    std::shared_ptr<embedding::EventSink> sink;
};

TEST_F(MessengerTest, EventChannelListenSendCancelInOrder) {
    embedding::EventChannel channel(messenger, embedding::videoEventsChannel(7));
    EXPECT_EQ(channel.name(), "pellam.io/videoPlayer/videoEvents7");
    auto handler = std::make_shared<CountingHandler>();
    channel.setStreamHandler(handler);
    std::vector<std::string> got;
    embedding::listenToEvents(
        *messenger, channel.name(), [&](const Event& e) { got.push_back(e.value.debugString()); },
        [&](const MethodReply& r) { got.push_back("listen " + r.debugString()); });
    main->runPending();
    // An assertion that stops the test, since the next lines use the sink that only onListen sets.
    ASSERT_EQ(handler->listens, 1);
    handler->sink->success(Value(int32_t{2}));
    handler->sink->error("e", "m");
    main->runPending();
    // "first" was sent inside onListen and so precedes the listen reply. The last entry is the
    // error event: its code and message travel in fields of their own, and its value prints as
    // null.
    EXPECT_EQ(got, (std::vector<std::string>{"\"first\"", "listen success null", "2", "null"}));
    // Copied before the cancel, because onCancel resets the handler's pointer.
    auto stale = handler->sink;
    embedding::cancelEvents(*messenger, channel.name());
    main->runPending();
    EXPECT_EQ(handler->cancels, 1);
    stale->success(Value("late"));
    main->runPending();
    EXPECT_EQ(got.size(), 4u) << "no receiver after cancel";

    // Listening again after this finds no one serving the channel, and the call is answered just
    // as on an unknown name.
    channel.setStreamHandler(nullptr);
    std::vector<std::string> replies;
    embedding::listenToEvents(
        *messenger, channel.name(), [](const Event&) {},
        [&](const MethodReply& r) { replies.push_back(r.debugString()); });
    main->runPending();
    EXPECT_EQ(replies, std::vector<std::string>{"not implemented"});
}

// A source without a picture: it returns false and does not call the function it is given. It
// counts how often it is told of its removal.
class NoFrameSource : public embedding::TextureSource {
public:
    bool copyPixelBuffer(const std::function<void(IVeloraPixelBufferC*)>&) override { return false; }
    void onTextureUnregistered() override { ++unregistered; }
    int unregistered = 0;
};

TEST(TextureRegistry, IdsAreNeverZeroAndUnregisterIsIdempotent) {
    embedding::TextureRegistry registry;
    // A null source is refused, and 0 is the answer that says so.
    EXPECT_EQ(registry.registerTexture(nullptr), 0);
    auto a = std::make_shared<NoFrameSource>();
    auto b = std::make_shared<NoFrameSource>();
    const int64_t idA = registry.registerTexture(a);
    const int64_t idB = registry.registerTexture(b);
    EXPECT_NE(idA, 0);
    EXPECT_NE(idB, 0);
    EXPECT_NE(idA, idB);
    std::vector<int64_t> signalled;
    registry.setFrameListener([&](int64_t id) { signalled.push_back(id); });
    // The listener runs inside this call; there is no main thread to run in this test.
    registry.markTextureFrameAvailable(idB);
    registry.unregisterTexture(idB);
    // The second removal finds nothing under the id, so the source is told once, not twice.
    registry.unregisterTexture(idB);
    registry.markTextureFrameAvailable(idB);
    EXPECT_EQ(b->unregistered, 1);
    // One entry from two marks: the mark made before the removal got through, the one after it did
    // not.
    EXPECT_EQ(signalled, std::vector<int64_t>{idB});
    EXPECT_FALSE(registry.copyFrame(idB, [](IVeloraPixelBufferC*) {}));
    // Removing b leaves a in place, and the count drops from 2 to 1.
    EXPECT_TRUE(registry.isRegistered(idA));
    EXPECT_EQ(registry.registeredCount(), 1u);
}

TEST(PluginRegistry, RemembersTheOrderOfRegistrations) {
    auto main = std::make_shared<embedding::ManualMainThread>();
    embedding::PluginRegistry registry(main);
    for (const char* key : {"one", "two", "three"}) registry.registrarFor(key);
    // Sorted by name the keys would read one, three, two, so this order can only come from the
    // registrations.
    EXPECT_EQ(registry.registrationOrder(), (std::vector<std::string>{"one", "two", "three"}));
}

// The UI's objects keep the messenger past the plug-ins: a call then is
// answered not-implemented and an event goes nowhere, and no handler of a
// plug-in that is gone runs.
TEST(PluginRegistry, AMessengerKeptPastTheRegistryIsClosed) {
    auto main = std::make_shared<embedding::ManualMainThread>();
    std::shared_ptr<embedding::Messenger> kept;
    // Serves twice: its value counts handler runs, its use count shows who still holds the
    // plug-in.
    auto plugin = std::make_shared<int>(0);
    {
        // The inner block ends the registry's life while the messenger lives on through the
        // pointer kept outside.
        embedding::PluginRegistry registry(main);
        embedding::PluginRegistrar& registrar = registry.registrarFor("p");
        registrar.keep(plugin);
        registrar.messenger().setCallHandler("c", [plugin](const MethodCall&, MethodResult result) {
            ++*plugin;
            result.success(Value(true));
        });
        registrar.messenger().setEventReceiver("e", [plugin](const Event&) { ++*plugin; });
        kept = registry.messengerPtr();
    }
    // The registrar's reference and the copies in both lambdas must be gone, leaving the test's
    // own. The messenger still exists here, so its handlers have to be dropped when the registry
    // goes, not when the messenger does.
    EXPECT_EQ(plugin.use_count(), 1) << "nothing of the plug-in is held once the registry is gone";
    std::vector<std::string> replies;
    kept->invoke("c", {"m", {}}, [&](const MethodReply& reply) { replies.push_back(reply.debugString()); });
    kept->sendEvent("e", Event{});
    // The main thread outlives the registry too, so the refusal can still be delivered.
    main->runPending();
    EXPECT_EQ(*plugin, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "not implemented");
}

}  // namespace
}  // namespace embeddingtest
