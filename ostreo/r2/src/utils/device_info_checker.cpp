#include "ostreo/r2/src/utils/device_info_checker.h"

#include "ostreo/turbo/platform_info/platform_info.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

namespace r2 {

const char* const COMPOUND_SETTING_KEY_BRAND = "brand";
const char* const COMPOUND_SETTING_KEY_DEVICE_MODEL = "model";
const char* const COMPOUND_SETTING_KEY_OS_VERSION = "os_ver";
const char* const COMPOUND_SETTING_KEY_CPU = "cpu";
const char* const COMPOUND_SETTING_KEY_GPU = "gpu";
const char* const COMPOUND_SETTING_KEY_GL_VERSION = "gl_version";
const char* const COMPOUND_SETTING_KEY_ARCH = "arch";

namespace {

// Splits and drops empty pieces; nothing is trimmed.
std::vector<std::string> splitNonEmpty(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool matchPattern(std::string_view pattern, std::string_view value) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == value;
    size_t n = pattern.size();
    if (n == 1) return true;
    if (value.size() < n - 1) return false;
    return value.starts_with(pattern.substr(0, star)) && value.ends_with(pattern.substr(star + 1));
}

bool matchCommaSeparatedStr(const std::string& patterns, const std::string& value, bool ignoreCase) {
    if (patterns.empty() || value.empty()) return false;
    const std::string list = ignoreCase ? lower(patterns) : patterns;
    const std::string device = ignoreCase ? lower(value) : value;
    for (const std::string& p : splitNonEmpty(list, ',')) {
        if (matchPattern(p, device)) return true;
    }
    return false;
}

const std::string* deviceValueFor(const std::string& key, const DeviceInfo& d) {
    if (key == COMPOUND_SETTING_KEY_BRAND) return &d.brand;
    if (key == COMPOUND_SETTING_KEY_DEVICE_MODEL) return &d.model;
    if (key == COMPOUND_SETTING_KEY_OS_VERSION) return &d.osVersion;
    if (key == COMPOUND_SETTING_KEY_CPU) return &d.cpu;
    if (key == COMPOUND_SETTING_KEY_GPU) return &d.gpu;
    if (key == COMPOUND_SETTING_KEY_GL_VERSION) return &d.glVersion;
    if (key == COMPOUND_SETTING_KEY_ARCH) return &d.arch;
    return nullptr;
}

std::mutex gSourceLock;
std::function<DeviceInfo()>& gSource = *new std::function<DeviceInfo()>();

}  // namespace

const DeviceInfo& currentDeviceInfo() {
    static const DeviceInfo info = [] {
        DeviceInfo d;
        d.brand = turbo::PlatformUtils::getDeviceBrand();
        d.model = turbo::PlatformUtils::getDeviceModel();
        d.osVersion = turbo::PlatformUtils::getOsVersion();
        d.cpu = turbo::PlatformUtils::getCpuName();
        d.gpu = turbo::PlatformUtils::getGPUName();
        d.glVersion = turbo::PlatformUtils::getOpenGLVersion();
        d.arch = turbo::PlatformUtils::getArch();
        return d;
    }();
    return info;
}

CompoundSetting::CompoundSetting(const std::string& rule) {
    for (const std::string& groupText : splitNonEmpty(rule, '|')) {
        Group group;
        for (const std::string& pairText : splitNonEmpty(groupText, ';')) {
            std::vector<std::string> pieces = splitNonEmpty(pairText, ':');
            for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
                group.pairs.push_back(Pair{pieces[i], pieces[i + 1]});
            }
        }
        groups.push_back(std::move(group));
    }
}

bool DeviceInfoChecker::matchDeviceInfo(const std::string& rule, bool ignoreCase, const DeviceInfo& device) {
    CompoundSetting setting(rule);
    for (const CompoundSetting::Group& group : setting.groups) {
        if (group.pairs.empty()) continue;
        bool all = true;
        for (const CompoundSetting::Pair& pair : group.pairs) {
            const std::string* value = deviceValueFor(pair.key, device);
            if (value != nullptr && !matchCommaSeparatedStr(pair.value, *value, ignoreCase)) {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    return false;
}

bool DeviceInfoChecker::matchCurrentDeviceInfo(const std::string& rule, bool ignoreCase) {
    std::function<DeviceInfo()> source;
    {
        std::lock_guard lock(gSourceLock);
        source = gSource;
    }
    if (source) return matchDeviceInfo(rule, ignoreCase, source());
    return matchDeviceInfo(rule, ignoreCase, currentDeviceInfo());
}

void DeviceInfoChecker::setDeviceInfoSource(std::function<DeviceInfo()> source) {
    std::lock_guard lock(gSourceLock);
    gSource = std::move(source);
}

}  // namespace r2
