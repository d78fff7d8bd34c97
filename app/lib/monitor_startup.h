#pragma once

// The monitor's start in the app's start-up: the statistics uploader (with
// the kit's key and secret from the settings, which installs the binding and
// starts the kit), the refresh-rate channel, the error placeholder, then
// Performance::init. Once per process, on the UI thread, after the
// application object and before the app's first page.
//
//   app::high_available::startMonitor(context.plugins.messenger());

namespace embedding {
class Messenger;
}

namespace app::high_available {

void startMonitor(embedding::Messenger& messenger);

}  // namespace app::high_available
