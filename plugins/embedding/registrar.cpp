#include "plugins/embedding/registrar.h"

#include <utility>

namespace embedding {

PluginRegistrar::PluginRegistrar(std::string key, std::shared_ptr<Messenger> messenger,
                                 std::shared_ptr<TextureRegistry> textures)
    : _key(std::move(key)), _messenger(std::move(messenger)), _textures(std::move(textures)) {}

PluginRegistry::PluginRegistry(std::shared_ptr<MainThread> main, std::shared_ptr<TextureRegistry> textures)
    : _messenger(std::make_shared<Messenger>(std::move(main))), _textures(std::move(textures)) {}

// Plug-ins go first, in reverse order of registration, while the messenger
// and the textures they refer to still exist. Whoever still holds the
// messenger then finds it closed.
PluginRegistry::~PluginRegistry() {
    while (!_registrars.empty()) _registrars.pop_back();
    _messenger->close();
}

PluginRegistrar& PluginRegistry::registrarFor(const std::string& key) {
    _order.push_back(key);
    _registrars.push_back(std::make_unique<PluginRegistrar>(key, _messenger, _textures));
    return *_registrars.back();
}

}  // namespace embedding
