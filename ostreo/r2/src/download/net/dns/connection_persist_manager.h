#pragma once

// Keeps connections to an origin (scheme, host, port) open between range
// tasks: every download manager playing from one origin shares that origin's
// ConnectionPersist, and the request to the request layer is withdrawn when
// the last holder lets it go. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace net::qo {

class IConnectionPersist {
public:
    // Asks for n open connections; answers n.
    virtual int32_t requestConnectionPersist(int32_t n) = 0;
    virtual void cancelConnectionPersist() = 0;
    virtual ~IConnectionPersist() = default;
};

class ConnectionPersist : public IConnectionPersist {
public:
    explicit ConnectionPersist(std::string origin);
    // Withdraws the request: count 0 to the request layer.
    ~ConnectionPersist() override;

    int32_t requestConnectionPersist(int32_t n) override;
    void cancelConnectionPersist() override;

    const std::string& origin() const { return _origin; }
    int32_t requestedCount() const;

private:
    const std::string _origin;
    mutable std::mutex _mutex;
    int32_t _count = 0;
};

class ConnectionPersistManager {
public:
    static ConnectionPersistManager* Instance();

    // The shared object of the URL's origin; a new one (count 0) when none is
    // alive.
    std::shared_ptr<IConnectionPersist> getIdleConnectionPersistFromUrl(const std::string& url);

private:
    std::mutex _mutex;
    std::map<std::string, std::weak_ptr<ConnectionPersist>> _persists;
};

}  // namespace net::qo
