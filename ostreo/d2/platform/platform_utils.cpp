#include "ostreo/d2/platform/platform_utils.h"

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

std::string PlatformUtils::getArch() { return turbo::PlatformUtils::getArch(); }

uint64_t PlatformUtils::getCurrentThreadId() { return turbo::gettid(); }

bool PlatformUtils::isLowMemoryDevice(int thresholdMb) {
    (void)thresholdMb;
    return false;
}

float PlatformUtils::getMaxRefreshRate() {
    static const float rate = [] {
        const float value = 60.0f;
        VLOGI("device refresh rate:%f", static_cast<double>(value));
        return value;
    }();
    return rate;
}

bool PlatformUtils::isGLBlitRenderModePreferred() { return true; }

}  // namespace d2
