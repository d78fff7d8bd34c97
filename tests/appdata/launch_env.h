#pragma once

// The environment of `pellam` started as a host starts it in these runs:
// the X display, a home folder of its own (configuration, data, cache), the
// player library's folder, and the drive's REST hosts on a stub at `base`.

#include <string>
#include <vector>

namespace appdatatest {

inline std::vector<std::string> PellamEnv(const std::string& display, const std::string& home,
                                          const std::string& runtimeDir, const std::string& libraryDir,
                                          const std::string& base) {
  return {"DISPLAY=" + display,
          "QT_QPA_PLATFORM=xcb",
          "HOME=" + home,
          "LD_LIBRARY_PATH=" + libraryDir,
          "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CACHE_HOME=" + home + "/cache",
          "XDG_RUNTIME_DIR=" + runtimeDir,
          "TRELVO_API_HOST=" + base,
          "TRELVO_AUTH_HOST=" + base + "/auth",
          "TRELVO_USER_HOST=" + base + "/u"};
}

}  // namespace appdatatest
