#pragma once

// The video-parse client: one Protocol Buffers request over HTTP POST for a
// stream address, answered through exactly one of two callbacks. Payloads
// pass through an encryption pair the embedding supplies; without one the
// request fails at once. The HTTP transport is injected (Qt Network in the
// app). UI thread only.
//
//   VpsController vps(main, transport, {.testEnv = false, .resolution = "p_720"});
//   vps.onSuccess = [](const VpsRequestInfo&, const VideoInfo& v) { play(v.url); };
//   vps.sendFlvRequest();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/lib/core/future.h"

namespace app {

struct VpsRequestInfo {
    bool testEnv = false;
    std::string resolution{};
    // Where the service answers; the built-in address of the environment
    // when absent.
    std::optional<std::string> url{};
};

struct VideoInfo {
    std::string url;
};

// An HTTP answer; `failed` for a transport failure (no status).
struct HttpAnswer {
    int status = 0;
    std::string body{};
    bool failed = false;
};

class VpsTransport {
public:
    virtual ~VpsTransport() = default;
    virtual Future<HttpAnswer> post(const std::string& url, const std::map<std::string, std::string>& headers,
                                    const std::string& body) = 0;
};

using Crypt = std::function<Future<std::string>(const std::string&)>;

class VpsController : public std::enable_shared_from_this<VpsController> {
public:
    static constexpr size_t kHeaderSize = 16;

    VpsController(std::shared_ptr<embedding::MainThread> main, std::shared_ptr<VpsTransport> transport,
                  VpsRequestInfo info)
        : _main(std::move(main)), _transport(std::move(transport)), _info(std::move(info)) {}

    std::function<void(const VpsRequestInfo&, const VideoInfo&)> onSuccess;
    std::function<void(int code, const std::optional<std::string>& message, const VpsRequestInfo&)> onFailure;
    Crypt encrypt;
    Crypt decrypt;

    void sendFlvRequest();
    bool inFlight() const { return _inFlight; }
    std::string baseUrl() const;
    // The serialised request message.
    std::string requestMessage() const;

private:
    void fail(int code, const std::optional<std::string>& message);
    void answered(const HttpAnswer& answer);

    std::shared_ptr<embedding::MainThread> _main;
    std::shared_ptr<VpsTransport> _transport;
    VpsRequestInfo _info;
    bool _inFlight = false;
};

}  // namespace app
