#pragma once

namespace r2 {

// A callback object that components deep in the library run by name. What
// `in` and `out` point to is agreed per action name.
class IVeloraAction {
public:
    virtual ~IVeloraAction() = default;
    virtual int execute(void* in, void* out) = 0;
};

}  // namespace r2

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
