#include "plugins/embedding/main_thread.h"

#include <utility>

namespace embedding {

void ManualMainThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(_mutex);
        _tasks.push_back(std::move(task));
    }
    _posted.notify_all();
}

int ManualMainThread::runPending() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(_mutex);
            if (_tasks.empty()) return ran;
            task = std::move(_tasks.front());
            _tasks.pop_front();
        }
        task();
        ++ran;
    }
}

size_t ManualMainThread::queued() const {
    std::lock_guard lock(_mutex);
    return _tasks.size();
}

}  // namespace embedding
