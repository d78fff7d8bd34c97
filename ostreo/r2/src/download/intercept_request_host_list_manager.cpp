#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"

InterceptRequestHostListManager& InterceptRequestHostListManager::getInstance() {
    static InterceptRequestHostListManager& instance =
        *new InterceptRequestHostListManager();  // never destroyed: threads may use it during exit
    return instance;
}
