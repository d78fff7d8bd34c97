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
    static std::string getCpuName();
    static std::string getDeviceModel();
    static std::string getDeviceBrand();
    static std::string getOsVersion();
    // No GL context is at hand here: empty, as the device rules expect.
    static std::string getOpenGLVersion();
    static std::string getGPUName();
    static std::string getArch();
    // The kernel id of the calling thread.
    static uint64_t getCurrentThreadId();
    static bool isLowMemoryDevice(int thresholdMb);
    // Frames per second; 60 on Linux, fixed for the life of the process.
    static float getMaxRefreshRate();
    static bool isGLBlitRenderModePreferred();
};

}  // namespace d2
