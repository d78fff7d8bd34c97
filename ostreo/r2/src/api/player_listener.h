#pragma once

// The player wrapper's view of its public player object: the single exit of
// every notification and the host's renderer and platform context. Called
// from the wrapper's and the pipeline's threads; implementations only copy
// and post, or take their own locks.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace velora {
class IExternalVideoRenderer;
}

namespace r2 {

class IPlayerListener {
public:
    virtual ~IPlayerListener() = default;
    // The text is never null; the map may be, and lives for the call only.
    virtual void callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                               const std::map<std::string, std::string>* map) = 0;
    virtual std::shared_ptr<velora::IExternalVideoRenderer> getVideoRenderer() = 0;
    virtual void* getPlatformContext() = 0;
};

}  // namespace r2
