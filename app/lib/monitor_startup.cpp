/*
 * Wires the process-wide monitor to the app's messenger, with everything registered before init()
 * runs.
 */
#include "app/lib/monitor_startup.h"

#include <memory>

#include "app/lib/monitor/high_available_channel.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/monitor/qt/monitor_binding.h"
#include "app/lib/snelby/snelby.h"

namespace app::high_available {

void startMonitor(embedding::Messenger& messenger) {
    static bool started = false;
    if (started) return;
    // Set before the work, so a nested call, or one made after a step has thrown, does nothing.
    started = true;
    Performance& monitor = Performance::instance();
    monitor.setPlatform(methodChannelHighAvailable(messenger));
    installErrorPlaceholderBuilder();
    // The callback outlives this call but refers to the instance, not to a local object.
    monitor.keep(std::make_shared<snelby::Snelby>(monitor, snelby::messengerChannel(messenger),
                                                  snelby::SnelbySettings::fromEnvironment(),
                                                  [&monitor] { MonitorBinding::install(monitor); }));
    monitor.init(PerformanceConfig{});
}

}  // namespace app::high_available
