#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/media_cache_settings.h"
#include "ostreo/r2/src/download/net/front/network_keys.h"
#include "ostreo/r2/src/settings/global_key_registry.h"

namespace {

// Keys of the libraries' tables, registered by their start-up calls.
const std::vector<std::string> kLibraryKeys = {
    // media cache
    "rw.global.prune_cache",
    "rw.global.prune_cache_expired",
    "rw.global.prune_cache_to_free",
    "rw.global.prune_to_max_cache_size",
    "rw.global.foreground_change",
    "rw.global.add_watch_later",
    "rw.global.remove_watch_later",
    "vl_playing_dl",
    // network layer
    "rw.global.clean_dump_rd",
    "rw.global.pre_connect",
    "rw.global.pre_dns_record",
    "rw.global.disable_cache_protocol_host_list",
    "rw.global.connectivity_network_type",
    "rw.global.connectivity_network_subtype",
    "rw.global.network_module_type",
    "rw.global.intercept_host_list",
};

// The registry's own keys: player configuration and runtime.
const std::vector<std::string> kOwnKeys = {
    "rw.global.cache_dir",
    "rw.global.download_cache_dir",
    "rw.global.dump_rd_dir",
    "rw.global.private_files_dir",
    "ro.global.cache_storage_path",
    "ro.global.download_cache_storage_path",
    "rw.global.runtime_loglevel",
    "rw.global.thread_idle_time_s",
    "rw.global.thread_idle_count",
    "rw.global.thread_idle_max_count",
    "rw.global.enable_vllog_listener",
};

TEST(SettingsRegistrationTest, EveryKeyIsHandledOnceTheStartUpCallsHaveRun) {
  for (const auto& key : kOwnKeys) EXPECT_TRUE(velora::findGlobalKey(key)) << key;
  // Nothing registers behind the program's back, so what a program handles
  // does not hang on which objects the linker pulled in.
  for (const auto& key : kLibraryKeys) EXPECT_FALSE(velora::findGlobalKey(key)) << key;

  registerMediaCacheSettings();
  net::qo::registerDefaultNetworkKeys();
  for (const auto& key : kLibraryKeys) {
    auto handler = velora::findGlobalKey(key);
    ASSERT_TRUE(handler) << key;
    EXPECT_TRUE(handler->set) << key;
  }
  for (const auto& key : kOwnKeys) EXPECT_TRUE(velora::findGlobalKey(key)) << key;
}

}  // namespace
