// The player app's executable: the runner with the app's entry.

#include <QGuiApplication>
#include <memory>

#include "pellam/runner.h"

// The app's entry; until the app library is linked in, the window opens
// with the video surface only.
__attribute__((weak)) void pellamAppEntry(pellam::AppContext&) {}
// The app's application object, when it has one of its own.
__attribute__((weak)) std::unique_ptr<QGuiApplication> pellamMakeApplication(int&, char**) { return nullptr; }

int main(int argc, char** argv) {
    return pellam::runApp(
        argc, argv, [](pellam::AppContext& context) { pellamAppEntry(context); }, pellamMakeApplication);
}
