#pragma once

// Device rules: matching the device's facts against the application's
// compound setting rules. Pure functions over the facts; callable from any
// thread.

#include <functional>
#include <string>
#include <vector>

namespace r2 {

extern const char* const COMPOUND_SETTING_KEY_BRAND;
extern const char* const COMPOUND_SETTING_KEY_DEVICE_MODEL;
extern const char* const COMPOUND_SETTING_KEY_OS_VERSION;
extern const char* const COMPOUND_SETTING_KEY_CPU;
extern const char* const COMPOUND_SETTING_KEY_GPU;
extern const char* const COMPOUND_SETTING_KEY_GL_VERSION;
extern const char* const COMPOUND_SETTING_KEY_ARCH;

// The values a device rule is matched against.
struct DeviceInfo {
    std::string brand;
    std::string model;
    std::string osVersion;
    std::string cpu;
    std::string gpu;
    std::string glVersion;
    std::string arch;
};

// The running device as the platform layer reports it, read once.
const DeviceInfo& currentDeviceInfo();

// One parsed rule: groups are alternatives, the pairs of a group must all hold.
class CompoundSetting {
public:
    struct Pair {
        std::string key;
        std::string value;
    };
    struct Group {
        std::vector<Pair> pairs;
    };

    explicit CompoundSetting(const std::string& rule);

    std::vector<Group> groups;
};

class DeviceInfoChecker {
public:
    static bool matchCurrentDeviceInfo(const std::string& rule, bool ignoreCase);
    static bool matchDeviceInfo(const std::string& rule, bool ignoreCase, const DeviceInfo& device);

    // Lets the platform layer (or a test) supply the device values; an empty
    // function goes back to currentDeviceInfo().
    static void setDeviceInfoSource(std::function<DeviceInfo()> source);
};

}  // namespace r2
