#include "ostreo/r2/src/action/velora_log_action.h"

#include <map>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/utils/string_utils.h"

namespace r2 {

MediaPlayerActionWrapper::MediaPlayerActionWrapper(velora::IMediaPlayerAction* action) : _action(action) {}

MediaPlayerActionWrapper::~MediaPlayerActionWrapper() = default;

int MediaPlayerActionWrapper::execute(void* in, void* out) {
    return _action == nullptr ? 0 : _action->execute(in, out);
}

VeloraLogAction::VeloraLogAction(std::shared_ptr<velora::IVeloraLogListener> listener)
    : _listener(std::move(listener)) {}

VeloraLogAction::~VeloraLogAction() = default;

int VeloraLogAction::execute(void* in, void* /*out*/) {
    if (in == nullptr || !_listener) return 0;
    const auto& map = *static_cast<const std::map<std::string, std::string>*>(in);
    const auto it = map.find(kVeloraLogTextKey);
    if (it == map.end()) return 0;
    std::vector<std::string> lines;
    velora::StringUtils::splitString(it->second, lines, kVeloraLogBatchSeparator);
    for (const auto& line : lines) _listener->onLog(line.c_str());
    return 0;
}

}  // namespace r2
