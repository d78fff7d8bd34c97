#pragma once

// The network module of the request layer: every network URL becomes a
// request through our URL layer. Stateless and thread-safe.

#include "ostreo/r2/src/download/net/net_manager_adapter.h"

namespace net::qo {

class FFmpegNetManager final : public INetManager {
public:
    virtual ~FFmpegNetManager() = default;
    std::shared_ptr<IRequest> CreateRequest(const char* url) override;
    void AddPreconnection(const char*, int) override {}
    bool IsInited() override { return true; }
    void preConnect(const char*, int) override {}
    NetModuleType GetNetModuleType() override { return NetModuleType::kFFmpeg; }
    // Our URL layer never inflates: gzip bodies always come as on the wire,
    // so the caller must be told to inflate them itself.
    bool IsFeatureSupported(NetFeatureType feature) override {
        return feature == NetFeatureType::kFeature0 || feature == NetFeatureType::kRawGzipBody;
    }
};

}  // namespace net::qo
