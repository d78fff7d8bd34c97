/*
 * Forwards most device and thread queries to the turbo library and answers the rest here, with
 * fixed values or the refresh rate. The rate starts as the text of a global option, passes through
 * refreshRateFromOption, which turns unusable text into the default, and is then kept in a
 * function-local static.
 */
#include "ostreo/d2/platform/platform_utils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform/platform.h"
#include "ostreo/turbo/platform_info/platform_info.h"

namespace d2 {

std::string PlatformUtils::getCpuName() { return turbo::PlatformUtils::getCpuName(); }

std::string PlatformUtils::getDeviceModel() { return turbo::PlatformUtils::getDeviceModel(); }

std::string PlatformUtils::getDeviceBrand() { return turbo::PlatformUtils::getDeviceBrand(); }

std::string PlatformUtils::getOsVersion() { return turbo::PlatformUtils::getOsVersion(); }

std::string PlatformUtils::getOpenGLVersion() { return turbo::PlatformUtils::getOpenGLVersion(); }

std::string PlatformUtils::getGPUName() { return turbo::PlatformUtils::getGPUName(); }

void PlatformUtils::setGPUName(const std::string& name) { turbo::PlatformUtils::setGPUName(name); }

std::string PlatformUtils::getArch() { return turbo::PlatformUtils::getArch(); }

uint64_t PlatformUtils::getCurrentThreadId() { return turbo::gettid(); }

bool PlatformUtils::isLowMemoryDevice(int thresholdMb) {
    (void)thresholdMb;
    return false;
}

float PlatformUtils::refreshRateFromOption(const std::string& value) {
    if (value.empty()) return kDefaultRefreshRate;
    const char* begin = value.c_str();
    char* end = nullptr;
    // strtof sets errno on overflow but does not clear it on success, so an error left by an
    // earlier call would reject a good value.
    errno = 0;
    // "144.5" is read whole and kept. "90fps" stops at the f, " " leaves end at begin, and "1e40"
    // is too large for a float and sets errno. "inf" and "nan" parse without error, so they need
    // the finite check.
    const float rate = std::strtof(begin, &end);
    // The whole text must be the number; a partial parse is a typo, not a rate.
    if (end == begin || *end != 0 || errno != 0 || !std::isfinite(rate) || rate <= 0.0f) {
        VLOGW("ignored refresh rate option:%s", value.c_str());
        return kDefaultRefreshRate;
    }
    return rate;
}

float PlatformUtils::getMaxRefreshRate() {
    // C++ runs this initialiser once even when several threads arrive together; the others wait
    // for it, so all get the same rate.
    static const float rate = [] {
        const float value = refreshRateFromOption(velora::SettingsBase::getGlobal(kRefreshRateOption, ""));
        VLOGI("device refresh rate:%f", static_cast<double>(value));
        return value;
    }();
    return rate;
}

bool PlatformUtils::isGLBlitRenderModePreferred() { return true; }

}  // namespace d2
