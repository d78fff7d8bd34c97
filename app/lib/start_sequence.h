#pragma once

// The start sequence of the player app, run once from the launch page with
// the decoded launch data: environment mode, socket link to the host, the
// launch user (then the fetched record carrying the launch tokens), and the
// launch video made current. `done` runs when it has finished. UI thread only.

#include <functional>

#include "app/lib/NativeData/native_data.h"

namespace app {

void setNativeData(NativeData data, std::function<void()> done = {});

}  // namespace app
