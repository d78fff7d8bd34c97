#pragma once

// The run-time binding of the player library: opened once per process by
// its bare file name (the loader's search: LD_LIBRARY_PATH, then the
// plug-in's RUNPATH $ORIGIN) and its five C entry points resolved into the
// g* pointers, which the plug-in library exports. Bind on the main thread
// before any player exists; afterwards the pointers are only read. Every
// operation answers "not bound" (empty, -1, "") while the library is missing.
//
//   if (!velora::initVeloraPlayer()) ...;   // printed "dlopen fail:..."
//   auto player = velora::createUniqueMediaPlayer(listener, mainThread);

#include <memory>
#include <string>

#include "plugins/embedding/main_thread.h"
#include "plugins/lumette/velora_interfaces.h"

namespace velora {

using CreateMediaPlayerCFn = IMediaPlayerC* (*)(IMediaPlayerListenerC*);
using GetVeloraVersionFn = const char* (*)();
using SetVeloraGlobalOptionCFn = int (*)(const char*, const char*);
using GetVeloraGlobalOptionCFn = int (*)(const char*, const char*, IStringC*);
using SetVeloraLogListenerCFn = int (*)(IVeloraLogListenerC*);

extern CreateMediaPlayerCFn gCreateMediaPlayerC;
extern GetVeloraVersionFn gGetVeloraVersion;
extern SetVeloraGlobalOptionCFn gSetVeloraGlobalOptionC;
extern GetVeloraGlobalOptionCFn gGetVeloraGlobalOptionC;
extern SetVeloraLogListenerCFn gSetVeloraLogListenerC;

// The library's file name, found by the loader's rules.
inline constexpr const char* kVeloraLibraryName = "libostreo.so";

bool initVeloraPlayer();
bool uninitVeloraPlayer();
IMediaPlayerC* createMediaPlayerCFromLibrary(IMediaPlayerListenerC* listener);
// Notifications that arrive off `main` are posted to it.
std::unique_ptr<IMediaPlayer> createUniqueMediaPlayer(const std::shared_ptr<IMediaPlayerListener>& listener,
                                                      std::shared_ptr<embedding::MainThread> main);
const char* getVersion();
int setGlobalOption(const std::string& key, const std::string& value);
std::string getGlobalOption(const std::string& key, const std::string& param);
int setGlobalLogListener(const std::shared_ptr<IVeloraLogListener>& listener);

}  // namespace velora
