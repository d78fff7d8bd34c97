#pragma once

// Where plug-ins get their registrar: the messenger, the texture registry and
// the main thread, plus a place that keeps the plug-in object alive for the
// registry's life. The registry hands out one registrar per plug-in key and
// remembers the order of the requests (the runner logs it). Main thread only.
//
//   PluginRegistry registry(main);
//   Lumette::registerWithRegistrar(registry.registrarFor("Lumette"));

#include <memory>
#include <string>
#include <vector>

#include "plugins/embedding/messenger.h"
#include "plugins/embedding/texture_registry.h"

namespace embedding {

class PluginRegistrar {
public:
    PluginRegistrar(std::string key, std::shared_ptr<Messenger> messenger, std::shared_ptr<TextureRegistry> textures);
    const std::string& key() const { return _key; }
    Messenger& messenger() const { return *_messenger; }
    const std::shared_ptr<Messenger>& messengerPtr() const { return _messenger; }
    // Held weakly by plug-ins: the registrar keeps it.
    const std::shared_ptr<TextureRegistry>& textures() const { return _textures; }
    MainThread& mainThread() const { return _messenger->mainThread(); }
    const std::shared_ptr<MainThread>& mainThreadPtr() const { return _messenger->mainThreadPtr(); }
    // Keeps `plugin` alive as long as the registrar.
    void keep(std::shared_ptr<void> plugin) { _kept.push_back(std::move(plugin)); }

private:
    std::string _key;
    std::shared_ptr<Messenger> _messenger;
    std::shared_ptr<TextureRegistry> _textures;
    std::vector<std::shared_ptr<void>> _kept;
};

class PluginRegistry {
public:
    explicit PluginRegistry(std::shared_ptr<MainThread> main,
                            std::shared_ptr<TextureRegistry> textures = std::make_shared<TextureRegistry>());
    ~PluginRegistry();
    PluginRegistrar& registrarFor(const std::string& key);
    const std::vector<std::string>& registrationOrder() const { return _order; }
    Messenger& messenger() const { return *_messenger; }
    const std::shared_ptr<Messenger>& messengerPtr() const { return _messenger; }
    const std::shared_ptr<TextureRegistry>& textures() const { return _textures; }

private:
    std::shared_ptr<Messenger> _messenger;
    std::shared_ptr<TextureRegistry> _textures;
    std::vector<std::string> _order;
    std::vector<std::unique_ptr<PluginRegistrar>> _registrars;
};

}  // namespace embedding
