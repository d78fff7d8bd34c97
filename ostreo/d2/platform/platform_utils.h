#pragma once

// Device and thread queries of the player reached through platform-neutral
// names (statistics, render timing). Device facts come from the kernel's
// cpuinfo, DMI and uname, each read once and kept for the process; callable
// from any thread.

#include <cstdint>
#include <string>

namespace d2 {

class PlatformUtils {
public:
    static constexpr const char* kRefreshRateOption = "rw.global.max_refresh_rate";
    static constexpr float kDefaultRefreshRate = 60.0f;

    static std::string getCpuName();
    static std::string getDeviceModel();
    static std::string getDeviceBrand();
    static std::string getOsVersion();
    // No GL context is at hand here: empty, as the device rules expect.
    static std::string getOpenGLVersion();
    // GL_RENDERER of the first GL context made current in the process;
    // empty before. The GL side calls setGPUName from its context's thread.
    static std::string getGPUName();
    static void setGPUName(const std::string& name);
    static std::string getArch();
    // The kernel id of the calling thread.
    static uint64_t getCurrentThreadId();
    static bool isLowMemoryDevice(int thresholdMb);
    // Frames per second: the global option kRefreshRateOption when it was set
    // before the first call, else 60; fixed for the life of the process.
    static float getMaxRefreshRate();
    // The rate an option's text gives: a positive finite number, or 60.
    static float refreshRateFromOption(const std::string& value);
    static bool isGLBlitRenderModePreferred();
};

}  // namespace d2
