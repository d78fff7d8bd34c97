#pragma once

// A download user: one party that reads or fetches a resource through the
// shared download manager of its cache key (the demuxer's downloader, a
// preloader). It answers the provider queries for itself and adds what the
// wrapper needs to rank users and merge their limits, and it hears the
// manager's messages. The wrapper calls users from the manager's loop and
// from other users' threads, never with a wrapper lock held, so
// implementations must be thread-safe and may call back into the wrapper.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/download_user_info_provider.h"

namespace velora {

// Where the manager reports to; the wrapper is the one listener of a manager.
// Implementations must be thread-safe (the manager's loop and the writer's
// thread both report).
class DLManagerListener {
public:
    using PlayableRanges = std::map<int32_t, int32_t>;

    virtual void onInfo(DLInfoMsgType type, int64_t arg1, int64_t arg2, const std::string& text) = 0;
    virtual void onPlayableRanges(const std::shared_ptr<PlayableRanges>& ranges, int32_t value, bool flag1,
                                  bool flag2) = 0;
    virtual ~DLManagerListener() = default;
};

class IDownloadUser : public DownloadUserInfoProvider {
public:
    IDownloadUser() : mId(sNextId.fetch_add(1) + 1) {}

    // Agent bits (DLUserAgent).
    virtual int32_t getAgent() = 0;
    virtual bool isPaused() = 0;
    virtual int32_t getFlowControlLimitMaxTimeMs(bool /*mobile*/) { return -1; }
    virtual int32_t getFlowControlLimitMinTimeMs(bool /*mobile*/) { return -1; }
    // Fills the limits in ms of media (-1 no limit); leaves them as the
    // caller set them by default.
    virtual void getFlowControlLimit(bool& /*precise*/, int64_t& /*wifiMax*/, int64_t& /*wifiMin*/,
                                     bool& /*needMobile*/, int64_t& /*mobileMax*/, int64_t& /*mobileMin*/) {}
    virtual bool isFlowControlFollowMainUser() { return false; }
    virtual void updateSettingOption(const std::string& /*key*/, const std::string& /*value*/) {}
    virtual void onInfo(DLInfoMsgType /*type*/, int64_t /*arg1*/, int64_t /*arg2*/, const std::string& /*text*/) {}
    virtual void onPlayableRanges(const std::shared_ptr<DLManagerListener::PlayableRanges>& /*ranges*/,
                                  int32_t /*value*/, bool /*flag1*/, bool /*flag2*/) {}
    ~IDownloadUser() override = default;

    // Process-unique, from 1; the manager addresses one user by it (preview).
    const int32_t mId;

private:
    static inline std::atomic<int32_t> sNextId{0};
};

}  // namespace velora
