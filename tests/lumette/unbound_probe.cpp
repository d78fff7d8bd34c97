// Binds the plug-in where the player library cannot be found and runs a
// short channel session; prints one line per answer after the plug-in's own.

#include <cstdio>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/lumette/lumette_plugin.h"
#include "plugins/lumette/velora_binding.h"

int main() {
  std::printf("bind %d\n", velora::initVeloraPlayer() ? 1 : 0);
  std::printf("bind %d\n", velora::initVeloraPlayer() ? 1 : 0);
  std::fflush(stdout);
  auto main = std::make_shared<embedding::ManualMainThread>();
  embedding::PluginRegistry registry(main);
  lumette::Lumette::registerWithRegistrar(registry.registrarFor("Lumette"));
  const embedding::ValueMap createArgs{{"uri", embedding::Value("/nowhere.mp4")}};
  for (const auto& call : {embedding::MethodCall{"init", {}}, embedding::MethodCall{"create", createArgs},
                           embedding::MethodCall{"getGlobalOption", embedding::ValueMap{}}}) {
    registry.messenger().invoke(std::string(embedding::kVideoPlayerChannel), call,
                                [name = call.method](const embedding::MethodReply& reply) {
                                  std::printf("%s %s\n", name.c_str(), reply.debugString().c_str());
                                });
    main->runPending();
  }
  std::printf("version '%s' option %d\n", velora::getVersion(), velora::setGlobalOption("k", "v"));
  return 0;
}
