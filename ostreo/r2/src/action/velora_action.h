#pragma once

// Names of the actions components run through the action registry, and the
// process-wide group id. Constants only.

#include "ostreo/turbo/listener/log_action.h"  // IVeloraAction

namespace d2 {

// Action names and the process-wide group, each holding its own name.
struct VeloraActionTypeDefinitions {
    static constexpr const char NOTIFY_SUBTITLE[] = "NOTIFY_SUBTITLE";
    static constexpr const char DNS_RESOLVE[] = "DNS_RESOLVE";
    static constexpr const char NOTIFY_PREVIEW[] = "NOTIFY_PREVIEW";
    static constexpr const char UPDATE_HEADER[] = "UPDATE_HEADER";
    static constexpr const char NOTIFY_VELORA_LOG[] = "NOTIFY_VELORA_LOG";
    static constexpr const char GLOBAL_GROUP_ID[] = "GLOBAL_GROUP_ID";
};

}  // namespace d2
