// Frames and notifications from the library's own threads while the main
// thread runs its queue and the view copies the newest frame: the hand-off
// is consistent under the wrapper's lock, every frame is signalled once and
// given back once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/lumette/lumette_plugin.h"
#include "tests/lumette/stand_in.h"

namespace lumettetest {
namespace {

using embedding::MethodReply;
using embedding::Value;
using embedding::ValueMap;

TEST(LumetteFramesConcurrency, RenderThreadFramesWhileTheViewCopies) {
  ASSERT_NE(Fake(), nullptr);
  Fake()->reset();
  auto main = std::make_shared<embedding::ManualMainThread>();
  auto registry = std::make_unique<embedding::PluginRegistry>(main);
  lumette::Lumette::registerWithRegistrar(registry->registrarFor("Lumette"));
  auto ask = [&](const std::string& method, Value arguments) {
    MethodReply got;
    registry->messenger().invoke(std::string(embedding::kVideoPlayerChannel), {method, std::move(arguments)},
                                 [&](const MethodReply& reply) { got = reply; });
    main->runPending();
    return got;
  };
  ask("init", {});
  const MethodReply created = ask("create", Value(ValueMap{{"uri", Value("clip.mp4")}}));
  ASSERT_NE(created.value.find("textureId"), nullptr) << created.debugString();
  const int64_t id = *created.value.find("textureId")->asInt64();
  const int index = Counters().playersCreated - 1;
  int events = 0;
  embedding::listenToEvents(registry->messenger(), embedding::videoEventsChannel(id),
                            [&events](const embedding::Event&) { ++events; });
  main->runPending();

  constexpr int kFrames = 300;
  std::atomic<bool> done{false};
  std::thread render([&] {
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(
          Fake()->deliverFrame(index, VELORA_VIDEO_FORMAT_NATIVE_BUFFER, VELORA_PIXEL_FORMAT_BGRA, i % 3 == 1, false),
          0);
      if (i % 10 == 0) Fake()->notify(index, 200, 702, 0, 0, nullptr, false);
    }
    done = true;
  });
  // A fresh pixel buffer is undrawn (0) until the library draws it between
  // preRender and render; the view must never be handed an undrawn one.
  int undrawn = 0;
  while (!done.load()) {
    main->runPending();
    registry->textures()->copyFrame(id, [&undrawn](IVeloraPixelBufferC* p) {
      undrawn += static_cast<const uint8_t*>(p->vtable->getBaseAddress(p))[0] == 0 ? 1 : 0;
    });
  }
  render.join();
  main->runPending();
  EXPECT_EQ(registry->textures()->frameSignals(id), kFrames);
  EXPECT_EQ(events, kFrames / 10);
  ask("releaseExtendChannel", Value(ValueMap{{"textureId", Value(id)}}));
  registry.reset();
  main->runPending();
  const FakeOstreoCounters c = Counters();
  EXPECT_EQ(c.playersLive, 0);
  EXPECT_EQ(c.videoBuffersLive, 0);
  EXPECT_EQ(c.pixelBuffersLive, 0);
  EXPECT_EQ(c.pixelRetains, c.pixelReleases);
  EXPECT_EQ(undrawn, 0);
}

}  // namespace
}  // namespace lumettetest
