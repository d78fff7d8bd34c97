#pragma once

// The manager's private parts: helper types and the state its sources share
// but nobody else needs. Only the manager's own sources (dl_manager*.cpp)
// and its test peers include it; everyone else uses dl_manager.h or the
// narrower i_dl_manager.h and dl_manager_factory.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/hls/dl_hls_parser_data_cache.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/hls/parser/resolution_item.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/net/dns/connection_persist_manager.h"
#include "ostreo/r2/src/download/scheduler/dl_scheduler.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/r2/src/download/manager/dl_flow_control.h"
#include "ostreo/r2/src/download/manager/dl_hls_feed.h"
#include "ostreo/r2/src/download/manager/dl_source_switch.h"
#include "ostreo/r2/src/download/manager/dl_source_switch_steps.h"
#include "ostreo/r2/src/download/manager/dl_stat_registry.h"
#include "ostreo/r2/src/download/manager/dl_stat_report.h"
#include "ostreo/r2/src/download/manager/dl_task_message_state.h"
#include "ostreo/r2/src/download/manager/dl_task_message_steps.h"
#include "ostreo/r2/src/download/manager/dl_transfer_figures.h"

namespace dl {

// Per-host cookies learnt from Set-Cookie answers: name=value pairs only,
// attributes dropped, each sent back only to hosts its domain matches.
class DLCookieJar {
public:
    // host: the answering host; setCookie: one Set-Cookie value.
    void store(const std::string& host, const std::string& setCookie);
    // "a=1; b=2" for the given host, empty when nothing matches.
    std::string cookieFor(const std::string& host) const;
    bool empty() const;

private:
    struct Entry {
        std::string domain;  // lower case, no leading dot
        bool hostOnly = true;
        std::string name;
        std::string value;
    };
    mutable std::mutex _lock;
    std::vector<Entry> _entries;
};

// The steps of DLManager::start, in the order they run.
enum class DLManagerStartStep : int32_t {
    kAttachQueue,
    kConfigure,
    kOpenWriter,
    kRestoreSources,
    kRestoreCookie,
    kLaunch,
    kStarted,
    kFailed,
};

struct DLManager::StartRun {
    std::string url{};
    std::shared_ptr<Options> options{};
    bool suppressRunningInfo = false;
    std::shared_ptr<DownloadUserInfoProvider> provider{};
    std::shared_ptr<DLManager> self{};
    std::shared_ptr<DLAssetWriter> writer{};
    // A switch asked for before the start, read with the cookie.
    std::string switchUrl{};
};

// The message steps' view of `manager` (dl_manager_messages.cpp).
std::unique_ptr<DLTaskMessageHost> makeDLManagerMessageHost(DLManager& manager);
// The switch steps' view of `manager` (dl_manager_switch.cpp).
std::unique_ptr<DLSourceSwitchHost> makeDLManagerSwitchHost(DLManager& manager);
// The statistics report's view of `manager` (dl_manager.cpp).
std::unique_ptr<DLStatReportHost> makeDLManagerStatHost(DLManager& manager);

struct DLManager::Internals {
    explicit Internals(DLManager& manager)
        : messageHost(makeDLManagerMessageHost(manager)),
          messageSteps(*messageHost, figures, messages, flow),
          switchHost(makeDLManagerSwitchHost(manager)),
          switchSteps(*switchHost, switching),
          statHost(makeDLManagerStatHost(manager)),
          statReport(*statHost, {figures, messages, switching, flow, stats}) {}

    // Request headers, cookies and task creation.
    DLCookieJar cookieJar;
    // Task messages and header checks (report figures).
    DLTransferFigures figures;
    DLTaskMessageState messages;
    // Same-source switching and URL fallback.
    DLSourceSwitch switching;
    // Pause, resume, limits and speed.
    DLFlowControl flow;
    // The HLS session and the key and init-section feeding around it.
    DLHlsFeed hls;
    // Statistics collectors and user types.
    DLStatRegistry stats;
    // The steps each task message takes, and their view of the manager.
    std::unique_ptr<DLTaskMessageHost> messageHost;
    DLTaskMessageSteps messageSteps;
    // The comparison and take-over of a same-source switch.
    std::unique_ptr<DLSourceSwitchHost> switchHost;
    DLSourceSwitchSteps switchSteps;
    // What the manager's statistics report.
    std::unique_ptr<DLStatReportHost> statHost;
    DLStatReport statReport;
};

}  // namespace dl
