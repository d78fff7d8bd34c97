#include "ostreo/r2/src/download/disable_cache_protocol_host_list_manager.h"

DisableCacheProtocolHostListManager& DisableCacheProtocolHostListManager::getInstance() {
    static DisableCacheProtocolHostListManager& instance =
        *new DisableCacheProtocolHostListManager();  // never destroyed: threads may use it during exit
    return instance;
}
