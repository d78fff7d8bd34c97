#include "app/lib/monitor/app_events.h"

namespace app::high_available {

void reportVideoPlayError(Performance& monitor, const std::string& shownMessage) {
    monitor.guarded("video play error", [&] {
        CustomEvent event;
        event.msg = "video_play_error";
        event.category = 100;
        event.success = false;
        event.c1 = shownMessage;
        monitor.pushEvent(event);
    });
}

void reportAppError(Performance& monitor, const std::string& error, const std::string& stack) {
    monitor.guarded("app error", [&] { monitor.pushEvent(ExceptionEvent(error, stack, kAppErrorType)); });
}

}  // namespace app::high_available
