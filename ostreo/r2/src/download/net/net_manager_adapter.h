#pragma once

// The process-wide front through which download code creates requests: it
// routes local and app-stream schemes to their kinds and everything else to
// the current network module. Thread-safe; Instance is created on first use.

#include <memory>
#include <mutex>

#include "ostreo/r2/src/download/net/i_request.h"

namespace net::qo {

// A network module. Implementations must be thread-safe.
class INetManager {
public:
    virtual std::shared_ptr<IRequest> CreateRequest(const char* url) = 0;
    virtual void AddPreconnection(const char* url, int count) = 0;
    virtual bool IsInited() = 0;
    virtual void preConnect(const char* url, int count) = 0;
    virtual NetModuleType GetNetModuleType() = 0;
    virtual bool IsFeatureSupported(NetFeatureType feature) = 0;

protected:
    ~INetManager() = default;
};

class NetManagerAdapter final : public INetManager {
public:
    // The argument is ignored.
    static NetManagerAdapter& Instance(NetModuleType type = NetModuleType::kModule0);
    // Logs and ignores values outside 0..3; keeps the current module when it
    // already has the asked type.
    static void SetNetModuleType(NetModuleType type);

    // Routes by scheme: "cestream://" to an app stream, "cachedfile://",
    // "file://" or "/" to a file request, anything else to the module.
    std::shared_ptr<IRequest> CreateRequest(const char* url) override;
    void AddPreconnection(const char* url, int count) override;
    bool IsInited() override;
    void preConnect(const char* url, int count) override;
    NetModuleType GetNetModuleType() override;
    bool IsFeatureSupported(NetFeatureType feature) override;

    NetManagerAdapter(const NetManagerAdapter&) = delete;
    NetManagerAdapter& operator=(const NetManagerAdapter&) = delete;

private:
    NetManagerAdapter();
    ~NetManagerAdapter() = default;

    std::shared_ptr<INetManager> module() const;

    mutable std::mutex _moduleMutex;  // guards the copy and the swap of _module
    std::shared_ptr<INetManager> _module;
};

}  // namespace net::qo
