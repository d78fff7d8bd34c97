// The player app's executable: the runner with the app's entry.

#include "pellam/runner.h"

// The app's entry; until the app library is linked in, the window opens
// with the video surface only.
__attribute__((weak)) void pellamAppEntry(pellam::AppContext&) {}

int main(int argc, char** argv) {
    return pellam::runApp(argc, argv, [](pellam::AppContext& context) { pellamAppEntry(context); });
}
