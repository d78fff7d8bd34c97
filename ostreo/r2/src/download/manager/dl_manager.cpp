// DLManager: construction, start and stop, configuration, request headers,
// cookies and task creation, scheduler choice and statistics.

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/r2/src/download/manager/dl_utils.h"
#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/r2/src/download/manager/fmp4_moof_parser.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

constexpr const char kMgrInstanceIdKey[] = "rw.instance.velora_instance_id";
// Compared with the length of the hex text, not with the number of decoded bytes.
constexpr size_t kMgrMaxHlsKeyChars = 100;
// Half a second, used both as the delay before the first scheduling tick and as the period after
// it.
constexpr int64_t kMgrTimerIntervalUs = 500000;
constexpr int64_t kMgrRangeNoticeGapMs = 1001;

// C-style number reading: leading blanks, a sign, digits; 0 for anything
// else. Out-of-range values saturate instead of being undefined.
int32_t mgrAtoi(const std::string& text) {
    errno = 0;
    // Reading stops at the first character that is no digit, so "30s" gives 30. A number beyond 32
    // bits is clamped below: "3000000000" becomes 2147483647.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Empty or non-numeric text gives 0, so a caller that needs to know whether a value was set must
// test the text or use a lower bound.
int64_t mgrAtoll(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool mgrIsOne(const std::string& text) { return text == "1"; }

// A URL for logs: the query may carry signatures.
std::string mgrLogUrl(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Header names only: values may carry tokens and cookies.
std::string mgrRedactHeaders(const std::string& headers) {
    // "Cookie: a=1\r\nReferer: x\r\n" comes out as "Cookie:***;Referer:***;", which still shows
    // which headers were sent.
    std::string out;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t end = headers.find("\r\n", pos);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (!line.empty()) out += (colon == std::string::npos ? line : line.substr(0, colon)) + ":***;";
        // Steps over the two characters of the line break. For a last line without one, pos lands
        // beyond the size and the loop ends.
        pos = end + 2;
    }
    return out;
}

std::string mgrLower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string mgrTrim(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t");
    // Text of blanks alone has no first character to keep; without this return, substr would be
    // called with npos and throw.
    if (b == std::string::npos) return {};
    const size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// The host of an absolute URL, lower case, without port or user info.
std::string mgrUrlHost(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const size_t start = scheme + 3;
    // The search begins after "://", since its slashes would otherwise end the authority at once.
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    // A bracketed IPv6 address contains colons itself, so it is cut after the closing bracket:
    // "[::1]:80" gives "[::1]". The cut at the first colon below is only for names and IPv4
    // addresses.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return mgrLower(authority.substr(0, close == std::string::npos ? authority.size() : close + 1));
    }
    return mgrLower(authority.substr(0, authority.find(':')));
}

// Adds jar cookies to a header text: joined to its Cookie line, or as a new
// line when it has none.
void mgrMergeCookieLine(std::string& header, const std::string& cookies) {
    // With cookies "b=2", the line "Cookie: a=1" becomes "Cookie: a=1; b=2". The header text is
    // changed in place, and empty cookies leave it as it was.
    if (cookies.empty()) return;
    size_t pos = header.find("Cookie:");
    if (pos == std::string::npos) pos = header.find("cookie:");
    if (pos == std::string::npos) {
        // The line is appended directly, so a header text that is not empty has to end with a line
        // break already.
        header += "Cookie: " + cookies + "\r\n";
        return;
    }
    size_t end = header.find("\r\n", pos);
    if (end == std::string::npos) end = header.size();
    // 7 is the length of "Cookie:", which is the same for both spellings searched above.
    std::string value = mgrTrim(header.substr(pos + 7, end - pos - 7));
    if (!value.empty() && value.back() != ';') value += ";";
    value += value.empty() ? cookies : " " + cookies;
    // The replaced stretch stops before the line break, so the header's own line ending stays. A
    // lower-case name is rewritten as "Cookie:".
    header.replace(pos, end - pos, "Cookie: " + value);
}

}  // namespace

uint32_t DLManager::DLManagerID = 0;
// Tags are generated once for the process and shared by the managers. They let one kind of queued
// work be removed by itself, as _onStopInternal does with the scheduling timer.
const int32_t DLManager::TASK_TAG_DL_SCHEDULER = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_TAG_NOTIFY_PREVIEW = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_CHECK_CACHE_CONTROL = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_TAG_RESUME_DLTASK_IF_MOBILE_CACHE_NOT_FULL = turbo::TaskQueue::generateTaskId();
const int32_t DLManager::TASK_TAG_DLEVENT_UNEXPECTED_SEEK = turbo::TaskQueue::generateTaskId();

// ---------------------------------------------------------------------------
// Cookie jar

void DLCookieJar::store(const std::string& host, const std::string& setCookie) {
    // The host must come in lower case, because the domain comparison below is exact and the
    // attribute's domain is lowered. Of the attributes, Domain decides where the cookie goes and
    // Max-Age whether it is kept.
    if (host.empty()) return;
    const size_t semi = setCookie.find(';');
    // Without a semicolon semi is npos, and substr then takes the whole text as the pair.
    const std::string pair = mgrTrim(setCookie.substr(0, semi));
    const size_t eq = pair.find('=');
    // A pair without "=" or with an empty name is dropped: "abc" and "=x" store nothing, while
    // "a=" is kept with an empty value.
    if (eq == std::string::npos || eq == 0) return;
    Entry entry;
    entry.name = mgrTrim(pair.substr(0, eq));
    entry.value = mgrTrim(pair.substr(eq + 1));
    entry.domain = host;
    bool expired = false;
    if (semi != std::string::npos) {
        size_t pos = semi + 1;
        while (pos <= setCookie.size()) {
            size_t end = setCookie.find(';', pos);
            if (end == std::string::npos) end = setCookie.size();
            const std::string attr = mgrTrim(setCookie.substr(pos, end - pos));
            const size_t aeq = attr.find('=');
            // For an attribute without "=", aeq is npos and the whole attribute becomes the key,
            // with an empty value.
            const std::string key = mgrLower(mgrTrim(attr.substr(0, aeq)));
            const std::string val = aeq == std::string::npos ? std::string() : mgrTrim(attr.substr(aeq + 1));
            if (key == "domain" && !val.empty()) {
                std::string domain = mgrLower(val);
                // A leading dot carries no meaning here: ".example.test" and "example.test" name
                // the same domain.
                if (domain[0] == '.') domain.erase(0, 1);
                // A server may widen a cookie only to a domain it belongs to.
                const bool matches = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                        host[host.size() - domain.size() - 1] == '.');
                // A domain that does not fit discards the whole cookie instead of keeping it for
                // the host alone. For host "cdn.example.test", "example.test" is accepted, while
                // "other.test" does not match and "test" is refused for having no dot.
                if (!matches || domain.find('.') == std::string::npos) return;
                entry.domain = domain;
                entry.hostOnly = false;
            } else if (key == "max-age" && !val.empty() && std::strtoll(val.c_str(), nullptr, 10) <= 0) {
                // Only marks the cookie; the loop goes on, because a Domain attribute may still
                // follow and decides which stored entry has to go.
                expired = true;
            }
            pos = end + 1;
        }
    }
    std::lock_guard guard(_lock);
    // Name and domain together identify a cookie, so a new value replaces the old one. An expired
    // cookie does its work here: it erases the stored entry and is not added again.
    std::erase_if(_entries, [&](const Entry& e) { return e.name == entry.name && e.domain == entry.domain; });
    if (!expired) _entries.push_back(std::move(entry));
}

// An entry set without Domain goes to exactly its own host. One widened to "example.test" also
// goes to "cdn.example.test" but not to "myexample.test", because the character before the suffix
// must be a dot. Matches are joined in stored order as "a=1; b=2".
std::string DLCookieJar::cookieFor(const std::string& host) const {
    std::string out;
    std::lock_guard guard(_lock);
    for (const Entry& e : _entries) {
        const bool matches =
            host == e.domain || (!e.hostOnly && host.size() > e.domain.size() && host.ends_with(e.domain) &&
                                 host[host.size() - e.domain.size() - 1] == '.');
        if (!matches) continue;
        if (!out.empty()) out += "; ";
        out += e.name + "=" + e.value;
    }
    return out;
}

bool DLCookieJar::empty() const {
    std::lock_guard guard(_lock);
    return _entries.empty();
}

// ---------------------------------------------------------------------------
// Construction, start and stop

void registerDLManagerFactory() { DLManager::registerFactory(); }

void DLManager::registerFactory() {
    // The null third argument makes the constructor build its own default request parameters. The
    // wrapper gets the manager as its interface type and shares ownership, which start() needs for
    // weak_from_this().
    velora::DLManagerWrapper::setManagerFactory([](const std::string& key, const std::shared_ptr<CacheUtils>& cache) {
        return std::static_pointer_cast<velora::IDLManager>(std::make_shared<DLManager>(key, cache, nullptr));
    });
}

// Members are initialised in the order the class declares them, not in the order written here.
// _clock must therefore stand before _env, which moves env away, and _env before _taskPool and
// _taskQueue, which read its looper.
DLManager::DLManager(const std::string& urlIndex, std::shared_ptr<CacheUtils> cacheUtils,
                     std::shared_ptr<velora::RequestParamSet> requestParams, DLManagerEnv env)
    : _clock(env.clock ? env.clock : turbo::steadyClock()),
      _env(std::move(env)),
      _urlIndex(urlIndex),
      _id(DLManagerID++),
      _in(std::make_unique<Internals>(*this)),
      _cacheUtils(std::move(cacheUtils)),
      _defaultRequestParamSet(std::move(requestParams)),
      _taskPool(_env.looper ? _env.looper : turbo::Looper::defaultLooper()),
      _taskQueue(_env.looper ? _env.looper : turbo::Looper::defaultLooper()) {
    // Only the manager's own set turns keepReferer on; a set passed in is used as it is. It is
    // shared, not copied, so readRequestConfig's change of ignoreRedirectUrl is also seen by
    // whoever passed it.
    if (!_defaultRequestParamSet) {
        _defaultRequestParamSet = std::make_shared<velora::RequestParamSet>();
        _defaultRequestParamSet->keepReferer = true;
    }
    VLOGD("DLManager create %p, ID=%d", static_cast<void*>(this), static_cast<int>(_id));
}

DLManager::~DLManager() {
    size_t taskCount = 0;
    {
        std::lock_guard guard(_dlTasksLock);
        taskCount = _dlTasks.size();
    }
    // Covers an owner that let go of the manager without stop(). After a regular stop the running
    // flag is 0 and the task list was emptied, so normally only the detach below remains.
    // weak_from_this() no longer yields an owner here, so steps that need one do nothing.
    if (_isRunning.load() != 0 || taskCount != 0) {
        VLOGE("%p,  _dlTasks.size=%d _isRunning=%d", static_cast<void*>(this), static_cast<int>(taskCount),
              _isRunning.load());
        std::lock_guard guard(_stopLock);
        _onStopInternal();
    }
    VLOGD("this:%p, _dlTasks:%d, _isRunning:%d, ID:%d", static_cast<void*>(this), static_cast<int>(taskCount),
          _isRunning.load(), static_cast<int>(_id));
    _taskQueue.detachFromLooper(TURBO_HERE);
}

void DLManager::setDownloadInfoProvider(const std::shared_ptr<DownloadUserInfoProvider>& provider) {
    std::lock_guard guard(_providerLock);
    _downloadInfoProvider = provider;
}

void DLManager::setListener(const std::shared_ptr<velora::DLManagerListener>& listener) {
    std::lock_guard guard(_stateLock);
    _listener = listener;
}

// Like the getters below, this returns its own reference taken under the lock. The object then
// survives a concurrent stop() that clears the member, and the caller uses it without holding the
// lock. A null result has to be expected before the setter ran and after stop().
std::shared_ptr<velora::DLManagerListener> DLManager::listener() {
    std::lock_guard guard(_stateLock);
    return _listener;
}

std::shared_ptr<DownloadUserInfoProvider> DLManager::getDownloadInfoProvider() {
    std::lock_guard guard(_providerLock);
    return _downloadInfoProvider;
}

std::shared_ptr<DLAssetWriter> DLManager::writer() {
    std::lock_guard guard(_stateLock);
    return _writer;
}

std::shared_ptr<velora::DLScheduler> DLManager::scheduler() {
    std::lock_guard guard(_schedulerLock);
    return _DLScheduler;
}

std::shared_ptr<DLManager::Options> DLManager::options() {
    std::lock_guard guard(_stateLock);
    return _options;
}

// stop() leaves kStopped, so this is false for a stopped manager. A writer that fails to start
// puts the state back to kNotStarted.
bool DLManager::isNotStarted() { return _state.load() == DLManagerState::kNotStarted; }

// "Referer: r\r\nCookie: a=1\r\n" gives "a=1". The name is matched in exactly this spelling, and
// leading blanks of the value are skipped.
std::string DLManager::cookieFromHeaders(const std::string& headers) {
    const size_t pos = headers.find("Cookie:");
    if (pos == std::string::npos) return {};
    size_t start = pos + 7;
    while (start < headers.size() && (headers[start] == ' ' || headers[start] == '\t')) ++start;
    size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    if (end < start) return {};
    return headers.substr(start, end - start);
}

// A start runs through named steps, each one small; a step answers the next
// one, kFailed ends the start with -1.
int DLManager::start(const std::string& url, const std::shared_ptr<Options>& options, bool suppressRunningInfo) {
    // StartRun carries what one step finds out to later ones: the provider, the strong self
    // reference, the writer and the switch URL. The manager must already have a provider and be
    // owned by a shared_ptr, or the first step fails.
    StartRun run{.url = url, .options = options, .suppressRunningInfo = suppressRunningInfo};
    DLManagerStartStep step = DLManagerStartStep::kAttachQueue;
    for (;;) {
        switch (step) {
            case DLManagerStartStep::kAttachQueue:
                step = startAttachQueue(run);
                break;
            case DLManagerStartStep::kConfigure:
                step = startConfigure(run);
                break;
            case DLManagerStartStep::kOpenWriter:
                step = startOpenWriter(run);
                break;
            case DLManagerStartStep::kRestoreSources:
                step = startRestoreSources(run);
                break;
            case DLManagerStartStep::kRestoreCookie:
                step = startRestoreCookie(run);
                break;
            case DLManagerStartStep::kLaunch:
                step = startLaunch(run);
                break;
            case DLManagerStartStep::kStarted:
                // Forced, so the first play range notice goes out without waiting for the gap that
                // notifyPlayRangeUpdate keeps between notices.
                notifyPlayRangeUpdate(true);
                return 0;
            case DLManagerStartStep::kFailed:
                return -1;
        }
    }
}

DLManagerStartStep DLManager::startAttachQueue(StartRun& run) {
    // Leftovers of an earlier run must go before the counter below is zeroed, since that counter
    // stands for data still waiting in the queue.
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(true);
    _in->messages.queuedDataSize = 0;
    // A start over a manager that is still running keeps the queue it has. Otherwise the queue
    // must start first; stop() detaches it, so a later start fails here while it stays detached.
    if (_isRunning.load() == 0) {
        if (_taskQueue.isDetached() || !_taskQueue.start()) return DLManagerStartStep::kFailed;
    }
    run.provider = getDownloadInfoProvider();
    if (!run.provider) {
        VLOGE("no downloadUserInfoProvider");
        return DLManagerStartStep::kFailed;
    }
    // This strong reference keeps the manager alive through the whole start and is copied into the
    // tasks posted by startLaunch. It is null when no shared_ptr owns the manager.
    run.self = weak_from_this().lock();
    if (!run.self) return DLManagerStartStep::kFailed;
    return DLManagerStartStep::kConfigure;
}

DLManagerStartStep DLManager::startConfigure(StartRun& run) {
    _instanceId = run.provider->getSettingOption(kMgrInstanceIdKey);
    if (!_updateHeaderAction) {
        _updateHeaderAction = r2::VeloraActionManager::getInstance().getAction(
            _instanceId, d2::VeloraActionTypeDefinitions::UPDATE_HEADER);
    }
    {
        std::lock_guard guard(_stateLock);
        // Must be set before setConfig(), whose readers look up open options through findOption().
        _options = run.options;
    }
    // createDLTask() refuses to work while this is 0, so it is raised before the later steps can
    // ask for a task.
    _isRunning = 1;
    _state = DLManagerState::kRunning;
    _schedulePausedByError = false;
    _supportRangeCheckState = false;

    setConfig();
    // Comes after setConfig() because the session is replaced at each start with that start's
    // settings.
    resetHlsSession();
    initPreviewActionIfNeeded();

    {
        std::lock_guard guard(_stateLock);
        _url = run.url;
        // A fresh parser for each start, so nothing parsed from an earlier playlist is carried
        // into this one.
        _in->switching.hlsParser = velora::DLHLSParserPtr(new velora::DLHLSParser());
    }
    if (_cacheUtils) _cacheUtils->initCacheDirs();
    return DLManagerStartStep::kOpenWriter;
}

DLManagerStartStep DLManager::startOpenWriter(StartRun& run) {
    std::shared_ptr<DLAssetWriter> writer;
    // The environment can supply its own way of making the writer; it may answer null, which is
    // handled below like a failed start.
    if (_env.makeWriter) {
        writer = _env.makeWriter(_urlIndex, _cacheUtils, run.provider, run.self);
    } else {
        writer = std::make_shared<DLAssetWriter>(_urlIndex, _cacheUtils, run.provider, run.self, std::string(),
                                                 std::string());
    }
    VLOGI("this:%p, new writer:%p", static_cast<void*>(this), static_cast<void*>(writer.get()));
    // The open's time-out bounds every wait of a read for bytes.
    if (const int64_t timeoutUs = mgrAtoll(findOption("timeout")); writer && timeoutUs >= 1000000) {
        // A missing option reads as 0 and anything under 1000000 us, one second, is ignored, so
        // the writer then keeps its own time-out.
        writer->limitReadTimeoutUs(timeoutUs);
    }
    {
        std::lock_guard guard(_stateLock);
        _writer = writer;
    }
    // Must follow the assignment above: it reads the writer through writer() and builds the memory
    // cache controller only if there is one.
    postSetWriter();
    // Collectors registered before this writer existed are handed over now. Later ones reach it
    // directly through addStatisticsCollector().
    if (writer) {
        _in->stats.withCollectors(
            [&writer](const DLStatRegistry::Collectors& collectors) { writer->setStatisticsCollector(collectors); });
    }
    if (!writer || writer->start() != 0) {
        // Without a writer nothing can be served: undo the start and tell the
        // users, instead of reporting success and ending reads silently.
        VLOGE("writer start failed, ID=%d", static_cast<int>(_id));
        if (writer) writer->stop();
        {
            std::lock_guard guard(_stateLock);
            _writer.reset();
        }
        // With the member now empty, this second call only takes down the controller that the
        // first one set up.
        postSetWriter();
        _isRunning = 0;
        _state = DLManagerState::kNotStarted;
        // Stays set after the failed start, so checkCompletedOrError() reports the same code again
        // to a caller that asks later.
        _errorCode = kDLManagerErrorNoWriter;
        if (const auto l = listener()) l->onInfo(DLInfoMsgError, kDLManagerErrorNoWriter, 0, std::string());
        return DLManagerStartStep::kFailed;
    }
    {
        // A main-user change replaces it from the loop meanwhile.
        auto suggest = run.provider->getSuggestSwitchSameSourceManager();
        // The provider was asked before the lock was taken, so its code does not run under
        // _stateLock; only the move of the result does.
        std::lock_guard guard(_stateLock);
        _suggestSwitchSameSourceManager = std::move(suggest);
    }
    // The speed calculator works in milliseconds, while the clock gives microseconds.
    _in->flow.speed.startCalculate(_clock->nowUs() / 1000);
    run.writer = std::move(writer);
    return DLManagerStartStep::kRestoreSources;
}

DLManagerStartStep DLManager::startRestoreSources(StartRun& run) {
    const auto& writer = run.writer;
    // A stored 0 is not carried into a new start: it becomes -1 here and in the writer. Other
    // stored values are taken over unchanged.
    int32_t support = writer->getSupportRangeRequest(_urlIndex);
    if (support == 0) {
        support = -1;
        writer->setSupportRangeRequest(_urlIndex, -1);
    }
    _supportRangeRequestDetectResult = support;
    // Bytes that were in the cache before this start made a request are put down to an earlier
    // preload.
    if (writer->initCachedSize() != 0) _preloadAgent |= velora::kDLUserAgentPreload;

    // The first start records its URL as the origin. Later starts compare with it: only the same
    // URL may take over the stored redirect or switch URL, as those were found for that origin.
    std::string originUrl = writer->getOriginUrl(_urlIndex);
    const bool originStored = !originUrl.empty();
    if (!originStored) {
        writer->setOriginUrl(_urlIndex, _url);
    } else {
        VLOGD("originUrl:%s", mgrLogUrl(originUrl).c_str());
    }

    const std::string storedSwitchUrl = writer->getSwitchUrl(_urlIndex);
    // On a first start originUrl is still empty here, although the writer has just been given the
    // current URL.
    if (shouldAutoSwitchM3U8Url(_url, originUrl, storedSwitchUrl)) {
        _in->switching.autoSwitchedM3u8Url = true;
        switchSameSource(_url, Options(), Options(), false, true, true);
    } else if (originStored && _url == originUrl) {
        if (storedSwitchUrl.empty()) {
            const std::string dest = writer->getDestUrl(_urlIndex);
            if (!dest.empty() && dest != _url) {
                VLOGD("redirectUrl:%s\xEF\xBC\x8C_configIsPreferRedirectUrl:%d", mgrLogUrl(dest).c_str(),
                      _configIsPreferRedirectUrl.load() ? 1 : 0);
                std::lock_guard guard(_stateLock);
                // The stored redirect is remembered in either case, but requests go there directly
                // only when the preferred-redirect setting is on; that use is then noted for the
                // statistics.
                _recordedRedirectUrl = dest;
                if (_configIsPreferRedirectUrl.load()) {
                    _redirUrl = dest;
                    _preferRedirectUsed = true;
                }
            }
        } else {
            // A stored switch URL goes before a stored redirect, which is not even looked up in
            // this case. Its header is taken along, because getHeader() sends it in place of the
            // option headers.
            const std::string header = writer->getSwitchUrlHeader(_urlIndex);
            VLOGD("recordSwitchUrl:%s, _switchHeader:%s", mgrLogUrl(storedSwitchUrl).c_str(),
                  mgrRedactHeaders(header).c_str());
            std::lock_guard guard(_stateLock);
            _in->switching.recordedUrl = storedSwitchUrl;
            _in->switching.header = header;
        }
    }
    return DLManagerStartStep::kRestoreCookie;
}

DLManagerStartStep DLManager::startRestoreCookie(StartRun& run) {
    const auto& writer = run.writer;
    const std::string storedCookie = writer->getHttpCookie(_urlIndex);
    const std::string headerCookie = cookieFromHeaders(findOption("headers"));
    {
        std::lock_guard guard(_stateLock);
        // The step before may have set this through switchSameSource(). The copy in run also
        // decides in startLaunch which way the start goes.
        run.switchUrl = _in->switching.url;
    }
    // Without a stored cookie, or when the source is being switched, the cookie of the open
    // headers is stored even if empty, so a switched source does not keep the old one.
    if (storedCookie.empty() || !run.switchUrl.empty()) {
        writer->setHttpCookie(_urlIndex, headerCookie);
    } else if (!headerCookie.empty() && headerCookie != storedCookie) {
        // A new cookie from the caller wins: with "a=1" stored and "a=2" in the headers, "a=2" is
        // stored.
        writer->setHttpCookie(_urlIndex, headerCookie);
    } else {
        // The caller gave no cookie, or the same one. The stored cookie is written into the option
        // headers, so that requests built from them carry it.
        updateCookie(_urlIndex, storedCookie);
    }
    return DLManagerStartStep::kLaunch;
}

DLManagerStartStep DLManager::startLaunch(StartRun& run) {
    // A pending switch is checked first: only the check task is created here, and neither the
    // scheduler nor its timer is started in this step. The running notice is sent even when
    // suppressRunningInfo is set.
    if (!run.switchUrl.empty()) {
        _in->switching.requested = true;
        std::string header;
        {
            std::lock_guard guard(_stateLock);
            header = _in->switching.requestHeader;
        }
        createCheckSwitchUrlTask(run.switchUrl, header);
        onInfo(DLInfoMsgRunning, 0, 0, std::string());
        return DLManagerStartStep::kStarted;
    }
    const auto& writer = run.writer;
    // The writer answers whether a hole exists, and its first and last byte.
    int64_t position = 0;
    int64_t holeEnd = -1;
    const bool hasHole = writer->findFirstHole(_urlIndex, position, holeEnd);
    // Used for the log line only. A hole from 100 to 199 has length 100; a negative holeEnd means
    // the end is not known and gives -1; no hole gives 0.
    const int64_t length = !hasHole ? 0 : (holeEnd < 0 ? -1 : holeEnd - position + 1);
    const int64_t fileSize = writer->getFileSize(_urlIndex);
    VLOGD("DLManager:: _urlIndex %s open cache find first hold pos  %lld, len %lld, filesize %lld", _urlIndex.c_str(),
          static_cast<long long>(position), static_cast<long long>(length), static_cast<long long>(fileSize));
    const auto mediaType = static_cast<velora::DLMediaType>(hlsMediaType());
    // Nothing is missing, so no scheduler is needed. A playlist is left out of this shortcut,
    // because a whole playlist file says nothing about its segments.
    if (!hasHole && !velora::DLUtils::isM3U8MediaType(mediaType)) {
        VLOGD("checkDownloadPathAndNotifyCompleted");
        writer->checkDownloadPathAndNotifyCompleted();
        _completedOnStart = true;
        return DLManagerStartStep::kStarted;
    }
    // An unknown size means the resource has not been answered yet.
    // addCustomRequestHeadersIfNeeded() passes this flag to the provider, and doCreateDLTask()
    // clears it with the first task it makes.
    if (fileSize < 0) _firstRequestPending = true;
    if (hlsParseFinished()) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_stateLock);
            // hlsParser() is called with _stateLock held, and that is a plain mutex, so
            // hlsParser() must not lock it itself.
            parser = hlsParser();
        }
        const std::string playlistUrl = parser ? parser->getCurPlaylistUrl() : std::string();
        if (mediaType == velora::kDLMediaTypeM3u8Other) {
            if (!playlistUrl.empty() && run.provider->shouldOpenPlaylistOnPlaylistReady()) {
                // Runs on the queue and not inside start(). The captured self keeps the manager
                // alive until then.
                _taskQueue.post(TURBO_HERE, [self = run.self, playlistUrl] {
                    VLOGD("open playlist on start: %d, %s, %s", self->hlsMediaType(), mgrLogUrl(self->getUrl()).c_str(),
                          mgrLogUrl(playlistUrl).c_str());
                    self->innerHlsOpenPlaylist(playlistUrl);
                });
            }
        } else if (parser) {
            // For the other playlist types the segment list is already final enough to use, so the
            // writer learns the segment URLs before the scheduler runs.
            writer->setHlsURLs(parser->getSegmentUrls());
        }
    }
    VLOGD("SwitchDLSchedulerIfNeededMessage");
    // Posted before the timer is started, whose first tick comes half a second later, so that the
    // tick normally finds a scheduler in place.
    _taskQueue.post(TURBO_HERE, [self = run.self] { self->switchDLSchedulerIfNeeded(); });
    startDLSchedulerTimer();
    if (!run.suppressRunningInfo) onInfo(DLInfoMsgRunning, 0, 0, std::string());
    return DLManagerStartStep::kStarted;
}

int DLManager::stop() {
    // The state changes before the teardown, so a thread asking meanwhile already sees the manager
    // as stopped.
    _state = DLManagerState::kStopped;
    _stopAll();
    return 0;
}

bool DLManager::checkCompletedOrError() {
    const auto w = writer();
    // The entry of an HLS resource is its playlist, whole long before the
    // segments are: only the download mark tells that the set is complete.
    const bool wholeFile = w && !velora::DLUtils::isM3U8MediaType(hlsMediaType()) && w->isSaveComplete(_urlIndex);
    // Either sign is enough: the whole file is saved, or the download mark is set. A playlist can
    // pass only by the mark.
    if (w && (wholeFile || w->getDownloadMark(_urlIndex) != 0)) {
        w->checkDownloadPathAndNotifyCompleted();
        return true;
    }
    // Looked at only when the resource is not complete, so finished data goes before an old error.
    // The code is not cleared, and each call reports it again.
    const int32_t code = _errorCode.load();
    if (code != 0) {
        if (const auto l = listener()) l->onInfo(DLInfoMsgError, code, 0, std::string());
        return true;
    }
    return false;
}

void DLManager::onContainerFormat(const char* format) {
    const auto w = writer();
    if (w && format) w->setFormat(format);
}

void DLManager::initPreviewActionIfNeeded() {
    const auto provider = getDownloadInfoProvider();
    // An action found earlier is kept, so repeated starts do not look it up again.
    if (!provider || previewAction()) return;
    const std::string instanceId = provider->getSettingOption(kMgrInstanceIdKey);
    auto action =
        r2::VeloraActionManager::getInstance().getAction(instanceId, d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW);
    // previewAction() is read from the demuxer's and the writer's threads.
    std::lock_guard guard(_stateLock);
    // Tested again under the lock, because another thread may have set it since the check above.
    // The first one stays, so threads already using it see no change.
    if (!_previewAction) _previewAction = std::move(action);
}

void DLManager::postSetWriter() {
    // writer() below takes _stateLock while this lock is held. The order is controllerLock, then
    // _stateLock, so this must not be called with _stateLock held, and code under _stateLock must
    // not take controllerLock.
    std::lock_guard guard(_in->flow.controllerLock);
    if (_in->flow.memoryCacheController) {
        // The set of controllers is given a raw pointer, so the entry has to leave it before the
        // shared pointer is reset.
        _in->flow.controllers.removeFlowController(_in->flow.memoryCacheController.get());
        _in->flow.memoryCacheController.reset();
    }
    if (!writer()) return;
    const auto self = weak_from_this().lock();
    if (!self) return;
    _in->flow.memoryCacheController = std::make_shared<MemoryCacheFlowController>(self);
    _in->flow.controllers.addFlowController(_in->flow.memoryCacheController.get());
}

void DLManager::_stopAll() {
    // Lowered first, so that createDLTask() hands out no new tasks while the existing ones are
    // being stopped.
    _isRunning = 0;
    {
        // Keeps two stops from running the internal part at once. _onStopInternal() does not take
        // this lock itself and relies on its callers for it.
        std::lock_guard guard(_stopLock);
        _onStopInternal();
    }
    _taskQueue.detachFromLooper(TURBO_HERE);
    // After the detach: the session's queue-side state is no longer in use.
    hlsSession()->stop();
    _in->messages.queuedDataSize = 0;
    std::shared_ptr<DLTask> switchTask;
    {
        std::lock_guard guard(_stateLock);
        // Taken out under the lock but stopped outside it, so a callback from the stopping task
        // into the manager can take _stateLock without a deadlock.
        switchTask = std::move(_in->switching.task);
        _in->switching.task.reset();
    }
    if (switchTask) switchTask->stop();
    // Comes after the queue is detached, so no queued scheduling step runs afterwards to refill
    // the list.
    stopAllTasks();
    {
        std::lock_guard guard(_providerLock);
        _downloadInfoProvider.reset();
    }
    {
        std::lock_guard guard(_stateLock);
        _listener.reset();
    }
    {
        std::lock_guard guard(_schedulerLock);
        // The scheduler was given this manager when it was made. Dropping it here ends a possible
        // ownership cycle that would keep the destructor from running.
        _DLScheduler.reset();
    }
    _taskPool.stop();
    {
        std::lock_guard guard(_in->flow.controllerLock);
        if (_in->flow.memoryCacheController) {
            // Same order as in postSetWriter(): out of the set of raw pointers first, then
            // released.
            _in->flow.controllers.removeFlowController(_in->flow.memoryCacheController.get());
            _in->flow.memoryCacheController.reset();
        }
    }
    _in->stats.clear();
}

// Expects _stopLock to be held. It ends the writer, the session's external tasks and the queued
// work, and resets the per-run state. The download tasks themselves are stopped by _stopAll().
void DLManager::_onStopInternal() {
    std::shared_ptr<DLAssetWriter> w;
    {
        std::lock_guard guard(_stateLock);
        _redirUrl.clear();
        w = _writer;
    }
    setHlsParseFinished(false);
    _supportRangeCheckState = false;
    // Range detection falls back to its first step, with INT32_MAX standing for no known limit on
    // the number of tasks.
    _detectMaxSupportTaskCount = INT32_MAX;
    _detectStep = DLDetectStep::kSingleTaskProbe;
    _detectStepLaunched = false;
    // The writer is stopped through the copy taken above, outside _stateLock, so its stop can call
    // back into the getters.
    if (w) w->stop();
    _in->messageSteps.stopDump();
    hlsSession()->stopAllExternalTask();
    // Cleared so that startDLSchedulerTimer() can post the timer again; while the flag is set,
    // that method returns at once.
    _schedulerTimerStarted = false;
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_DL_SCHEDULER);
    _schedulerTimerStopReason = DLSchedulerTimerStopReason::kManagerStopped;
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(true);
    _in->messages.queuedDataSize = 0;
    std::lock_guard guard(_stateLock);
    _in->hls.encryptKey.clear();
    // clear() alone keeps the capacity of the vector; this asks for the key's buffer to be given
    // back as well.
    _in->hls.encryptKey.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// Configuration

std::string DLManager::findOption(const std::string& key) {
    // options() hands over its own reference to the map. updateCookie() publishes a changed copy
    // instead of editing the map, so the search needs no lock. A missing map, a missing key and an
    // empty value all give an empty string.
    const auto map = options();
    if (!map) return {};
    const auto it = map->find(key);
    return it == map->end() ? std::string() : it->second;
}

// Reads settings for one group of fields: a key, a key with a fallback key,
// and the provider's three-key look-up.
class DLSettingReader {
public:
    // Keeps a plain reference, so a reader must not outlive the provider. setConfig() ensures this
    // by holding the shared pointer while the read methods run.
    explicit DLSettingReader(DownloadUserInfoProvider& provider) : _provider(provider) {}
    std::string get(const std::string& key) const { return _provider.getSettingOption(key); }
    std::string getOr(const std::string& key, const std::string& fallback) const {
        std::string v = get(key);
        // An empty value counts as not set, so an instance key set to "" falls through to the
        // fallback key.
        return v.empty() ? get(fallback) : v;
    }
    std::string get3(const std::string& a, const std::string& b, const std::string& c) const {
        return _provider.getSettingOption(a, b, c, "");
    }
    DownloadUserInfoProvider& provider() const { return _provider; }

private:
    DownloadUserInfoProvider& _provider;
};

void DLManager::setConfig() {
    const auto provider = getDownloadInfoProvider();
    // Without a provider the current values all stay as they are. With one, many fields are still
    // only written when their setting is not empty, so a missing setting keeps the default or the
    // value of an earlier start.
    if (!provider) return;
    const DLSettingReader in(*provider);
    readRequestConfig(in);
    readMultiSegmentConfig(in);
    readSchedulerConfig(in);
    readByteBufferConfig(in);
    readHlsConfig(in);
    readReportConfig(in);
    readProviderSwitches(*provider);
}

void DLManager::readRequestConfig(const DLSettingReader& in) {
    _httpProxy = in.get("rw.instance.http_proxy");
    _freeFlowEnable = in.get("rw.global.free_flow_enable");
    // The stream asks for free flow by its open option as well.
    if (findOption("free_flow") == "1") _freeFlowEnable = "1";
    // Comes last so that it overrides both the global key and the stream's open option: with
    // free_flow "1" and this set to 1, the result is empty.
    if (mgrAtoi(in.get("vl_disable_free_flow")) == 1) _freeFlowEnable.clear();
    const int32_t timeout = mgrAtoi(in.get("vl_cache_timeout"));
    // A missing, zero or negative value gives 20000000; a positive one is used as it is.
    _cacheTimeout = timeout < 1 ? 20000000 : timeout;
    const std::string retry = in.get("rw.instance.cache_retry");
    // A missing setting means 0 retries and "-1" means 1. Other numbers pass unchanged, so "3"
    // gives 3.
    _cacheRetry = retry.empty() ? 0 : (mgrAtoi(retry) == -1 ? 1 : mgrAtoi(retry));
    // Later sources win: the global key, the instance key, the open option.
    if (std::string v = in.get("vl_dest_url"); !v.empty()) _configIsPreferRedirectUrl = mgrAtoi(v) != 0;
    // Stricter than the global key: there any number but 0 turns the redirect on, while here and
    // in the open option only 1 does. A "2" here therefore turns off what the global key turned
    // on.
    if (std::string v = in.get("rw.instance.config_dest_url"); !v.empty()) _configIsPreferRedirectUrl = mgrAtoi(v) == 1;
    if (std::string v = findOption("config_dest_url"); !v.empty()) _configIsPreferRedirectUrl = mgrAtoi(v) == 1;
    if (std::string v = in.get("vl_enable_range"); !v.empty()) _configEnableRange = mgrAtoi(v);
    _urlHttpMethod = in.get("rw.instance.url_http_method");
    _urlPostBody = in.get("rw.instance.url_post_body");
    if (std::string v = in.getOr("rw.instance.bad_connection_auto_kill", "rw.global.bad_connection_auto_kill");
        !v.empty()) {
        _configBadConnectionAutoKill = mgrIsOne(v);
    }
    if (mgrIsOne(in.get("rw.instance.ignore_redirect_url_when_start"))) {
        // Changes the manager's default parameter set, so it holds for each task made without
        // parameters of its own.
        _defaultRequestParamSet->ignoreRedirectUrl = true;
    }
    if (std::string v = in.getOr("rw.instance.delay_retry_for_202_time_ms", "rw.global.delay_retry_for_202_time_ms");
        !v.empty()) {
        _delayRetryFor202TimeMs = mgrAtoi(v);
    }
    if (std::string v = in.get("vl_dl_fast_error_codes"); !v.empty()) _dlFastErrorCodes = v;
}

void DLManager::readMultiSegmentConfig(const DLSettingReader& in) {
    _startMultiSegmentAtTheBeginning = mgrIsOne(in.get("rw.instance.start_multi_segment_at_the_beginning"));
    // 64-bit products: a 32-bit one turns 2048 MiB and more into a negative
    // limit. The factor is at most INT_MAX, so the product cannot overflow.
    const int64_t cellularMiB = mgrAtoi(in.get("rw.instance.cellular_cache_size"));
    // "200" gives 209715200 bytes. A missing or non-positive value gives 1048576 bytes, that is 1
    // MiB and not unlimited.
    _cellularCacheSize = cellularMiB < 1 ? int64_t{1048576} : cellularMiB * 1048576;
    const int64_t thresholdKiB = mgrAtoi(in.get("vl_mss_file_size_threshold"));
    // "4096" gives 4194304 bytes. Without a positive value the threshold is 2097152 bytes, which
    // is 2 MiB.
    _multiTaskFileSizeThreshold = thresholdKiB < 1 ? int64_t{2097152} : thresholdKiB * 1024;
    const int64_t durationSec = mgrAtoi(in.get("vl_mss_duration_threshold"));
    // The setting is in seconds and the field in milliseconds: "30" gives 30000, and anything not
    // positive gives 60000.
    _multiTaskDurationMsThreshold = durationSec > 0 ? durationSec * 1000 : 60000;
    if (std::string v =
            in.get3("vl_ignore_flow_control_when_multi_segment", "rw.instance.ignore_flow_control_when_multi_segment",
                    "rw.global.ignore_flow_control_when_multi_segment");
        !v.empty()) {
        _ignoreFlowControlWhenMultiSegment = mgrIsOne(v);
    }
}

void DLManager::readSchedulerConfig(const DLSettingReader& in) {
    _enableDownloadTsDuringHlsParse = in.provider().isEnableDownloadTsDuringHlsParse();
    if (std::string v = in.get("rw.instance.enable_preview_scheduler"); !v.empty()) {
        _enablePreviewScheduler = mgrAtoi(v) == 1;
    }
    if (std::string v = in.get("vl_forbid_sub_scheduler"); !v.empty()) _forbidSubScheduler = mgrAtoi(v) == 1;
    if (_enablePreviewScheduler.load()) {
        // Overrides what flow.setLimits() stored for mobile networks. It depends on
        // _forbidSubScheduler, which therefore has to be read on the line before this block.
        if (!_forbidSubScheduler) _in->flow.isNeedMobileFlowControl = false;
        _previewSchedulerParams = in.get("rw.instance.preview_scheduler_params");
    }
    if (std::string v =
            in.get3("vl_dl_specific_data_params", "rw.instance.download_specific_data_scheduler_params", "");
        !v.empty()) {
        // Written only when one of the keys is set, so parameters from an earlier start otherwise
        // remain.
        _specificDataSchedulerParams = v;
    }
}

void DLManager::readByteBufferConfig(const DLSettingReader& in) {
    if (std::string v = in.getOr("rw.instance.enable_byte_buffer", "vl_enable_byte_buffer"); !v.empty()) {
        _configEnableByteBuffer = mgrIsOne(v);
    }
    // The shared fallback differs by use: a user that only downloads gets its own size key. The
    // instance key goes before either.
    const char* sizeFallback =
        in.provider().isOnlyDownload() ? "vl_byte_buffer_max_size_d" : "vl_byte_buffer_max_size_nd";
    if (std::string v = in.getOr("rw.instance.byte_buffer_max_size", sizeFallback); !v.empty()) {
        // Text that is no number gives 0 and a negative number is stored as it is;
        // doCreateDLTask() raises negatives to 0 before the size is used.
        _configByteBufferMaxSize = mgrAtoi(v);
    }
    if (std::string v = in.getOr("rw.instance.byte_buffer_max_delay_time", "vl_byte_buffer_max_delay_time");
        !v.empty()) {
        _configByteBufferMaxDelayTimeMs = mgrAtoi(v);
    }
    if (std::string v =
            in.getOr("rw.instance.byte_buffer_urgent_data_duration_ms", "vl_byte_buffer_urgent_data_duration_ms");
        !v.empty()) {
        _configUrgentDataDurationMs = mgrAtoi(v);
    }
    VLOGD(
        "_configEnableByteBuffer:%d,_configByteBufferMaxSize:%d,_configByteBufferMaxDelayTimeMs:%d,"
        "_configUrgentDataDurationMs:%d",
        _configEnableByteBuffer ? 1 : 0, _configByteBufferMaxSize, _configByteBufferMaxDelayTimeMs,
        _configUrgentDataDurationMs);
}

void DLManager::readHlsConfig(const DLSettingReader& in) {
    if (std::string v = in.get("rw.instance.hls_dl_error_tolerance_percentage"); !v.empty()) {
        // atof gives 0 for text that is no number, and "12.5" gives 12.5.
        _hlsDlErrorTolerancePercentage = static_cast<float>(std::atof(v.c_str()));
    }
    if (std::string v = in.get3("vl_hls_highest_resolution", "rw.instance.hls_highest_resolution",
                                "rw.global.hls_highest_resolution");
        !v.empty()) {
        _configHlsHighestResolution = mgrIsOne(v);
    }
    if (std::string v = in.get("vl_hls_cache_control_by_opening_ts_no"); !v.empty()) {
        _hlsCacheControlByOpeningTsNo = mgrIsOne(v);
    }
    // The key text stays out of the log: it is a secret.
    const std::string hexKey = in.get("rw.instance.hls_encrypt_key");
    if (hexKey.empty()) return;
    // A key text that is too long is not cut short: the key already held stays in place, and only
    // the length is logged.
    if (hexKey.size() > kMgrMaxHlsKeyChars) {
        VLOGE("hls encrypt key too long, length:%d", static_cast<int>(hexKey.size()));
        return;
    }
    // hexToBytes() hands over a buffer that this method owns and has to release with std::free
    // once the bytes are copied.
    unsigned char* bytes = nullptr;
    const int n = velora::StringUtils::hexToBytes(hexKey, &bytes);
    std::lock_guard guard(_stateLock);
    // A count of zero or less is taken as 0, so the range is empty even over a null buffer and the
    // key becomes empty. The lock is needed because the key is also cleared under it when the
    // manager stops.
    _in->hls.encryptKey.assign(bytes, bytes + std::max(n, 0));
    std::free(bytes);
}

void DLManager::readReportConfig(const DLSettingReader& in) {
    _configReportIpHeader = mgrIsOne(in.get("vl_ip_header"));
    // On unless the setting is exactly "0", so a missing setting means on. The switch above works
    // the other way and needs a "1".
    _configUploadQonetStat = in.get("vl_upload_qonet_stat") != "0";
    if (std::string v = in.get("vl_upload_qonet_stat_buf_exit_ms"); !v.empty()) {
        _configUploadQonetStatBufExitMs = mgrAtoll(v);
    }
    // One second is the least: "500" becomes 1000, and so does text that is no number.
    if (_configUploadQonetStatBufExitMs <= 999) _configUploadQonetStatBufExitMs = 1000;
    if (mgrIsOne(in.get3("vl_enable_dump_rd", "rw.instance.enable_dump_rd", "rw.global.enable_dump_rd"))) {
        // Only turned on here. A later start without the setting leaves it on.
        _enableDumpRawData = true;
    }
    if (std::string v = in.get("rw.global.dump_rd_max_f"); !v.empty()) _dumpRawDataMaxFiles = mgrAtoi(v);
}

void DLManager::readProviderSwitches(DownloadUserInfoProvider& provider) {
    // Unlike the text settings, these have no "not set" state: each start overwrites them with the
    // provider's answer.
    _enablePerformanceOptimize = provider.isEnablePerformanceOptimize();
    _needVerifyHttpContentType = provider.needVerifyHttpContentType();
    _enableTryHttpsUrl = provider.isEnableTryHttpsUrl();
    _enableTsGZip = provider.isEnableTsGZip();
    _maxKeepTaskTimeUsWhenUnexpectedSeek = provider.getMaxKeepTaskTimeUsWhenUnexpectedSeek();
    _needAddCustomRequestHeader = provider.isNeedAddCustomRequestHeader();
    _needDetectCustomResponseHeader = provider.isNeedDetectCustomResponseHeader();
    _largeInterleavedAVOptimizeEnabled = provider.isLargeInterleavedAVOptimizeEnabled();
}

// ---------------------------------------------------------------------------
// Request headers, cookies and task creation

std::string DLManager::getHeader(bool keepReferer) {
    std::string header;
    {
        std::lock_guard guard(_stateLock);
        header = _in->switching.header;
    }
    // The header of a switched source replaces the option headers as a whole; the two are not
    // merged.
    if (header.empty()) header = velora::DLUtils::getHeadersFromOption(options());
    if (keepReferer) return header;
    const size_t pos = header.find("Referer:");
    if (pos == std::string::npos) return header;
    const size_t end = header.find("\r\n", pos);
    // Removes the line together with its line break, so the neighbours close up: "A: 1\r\nReferer:
    // x\r\nB: 2\r\n" becomes "A: 1\r\nB: 2\r\n".
    if (end != std::string::npos) header.erase(pos, end + 2 - pos);
    return header;
}

void DLManager::addCustomRequestHeadersIfNeeded(int32_t tsNo, std::string& header) {
    if (!_needAddCustomRequestHeader) return;
    const auto provider = getDownloadInfoProvider();
    // The flag is still true while the headers of the first task are put together, because
    // doCreateDLTask() clears it only after the task exists.
    if (provider) provider->addCustomRequestHeadersIfNeeded(tsNo, _firstRequestPending.load(), header);
}

std::string DLManager::getHttpMethod(const std::string& url) {
    std::lock_guard guard(_stateLock);
    // The configured method belongs to the main URL alone. For a segment, key or redirect URL the
    // answer is empty, which doCreateDLTask() turns into GET.
    return url == _url ? _urlHttpMethod : std::string();
}

std::string DLManager::getPostBody(const std::string& url) {
    std::lock_guard guard(_stateLock);
    // Same rule as for the method, so a body goes out only with the request it was configured for.
    return url == _url ? _urlPostBody : std::string();
}

void DLManager::updateCookie(const std::string& urlIndex, const std::string& cookie) {
    if (cookie.empty()) return;
    std::shared_ptr<DLAssetWriter> w;
    {
        std::lock_guard guard(_stateLock);
        // Readers hold the old map; a new one is published whole.
        auto map = _options ? std::make_shared<Options>(*_options) : std::make_shared<Options>();
        const std::string line = "Cookie:" + cookie + "\r\n";
        auto it = map->find("headers");
        if (it == map->end()) {
            map->emplace("headers", line);
        } else {
            std::string headers = it->second;
            size_t pos = headers.find("Cookie:");
            if (pos == std::string::npos) pos = headers.find("cookie:");
            if (pos == std::string::npos || headers.size() < 7) {
                // No Cookie line yet: the new one is added at the end. Otherwise the old line is
                // replaced whole, so "Cookie: a=1" updated with "b=2" leaves only "b=2"; nothing
                // is merged, unlike in mgrMergeCookieLine().
                headers += line;
            } else {
                const size_t end = headers.find("\r\n", pos);
                // The replaced stretch includes the line break, since line brings its own. A
                // Cookie line that ends the text without a break is replaced up to the end.
                headers.replace(pos, end == std::string::npos ? std::string::npos : end + 2 - pos, line);
            }
            it->second = headers;
        }
        _options = map;
        w = _writer;
    }
    // Stored only for the main resource, and after _stateLock is released, through the writer
    // reference taken under it.
    if (urlIndex == _urlIndex && w) w->setHttpCookie(urlIndex, cookie);
}

void DLManager::parseCookies(const std::string& /*urlIndex*/, const std::string& host,
                             const net::qo::HttpParams& response) {
    // Server cookies stay in memory with the host that set them; they are
    // neither persisted nor sent to other hosts.
    const auto& headers = response.GetCaseInsensitiveHeaders();
    const auto [begin, end] = headers.equal_range("set-cookie");
    // A response can carry several Set-Cookie headers, and each is stored by itself. The host is
    // lowered because the jar compares exactly and composeRequestHeader() asks with a lower-case
    // host.
    for (auto it = begin; it != end; ++it) _in->cookieJar.store(mgrLower(host), it->second);
}

std::string DLManager::composeRequestHeader(const std::string& url, int32_t tsNo,
                                            const std::shared_ptr<velora::RequestParamSet>& params) {
    const auto& p = params ? params : _defaultRequestParamSet;
    // Headers that come with the request replace the switch and option headers entirely;
    // keepReferer then has no effect.
    std::string header = !p->headers.empty() ? p->headers : getHeader(p->keepReferer);
    addCustomRequestHeadersIfNeeded(tsNo, header);
    // Goes last, so the jar's cookies join a Cookie line from any earlier source, including one
    // the provider has just added. The host is taken from the URL being fetched, not from the main
    // URL.
    mgrMergeCookieLine(header, _in->cookieJar.cookieFor(mgrUrlHost(url)));
    return header;
}

std::shared_ptr<DLTask> DLManager::doCreateDLTask(const std::string& urlIndex, const std::string& url,
                                                  int64_t rangeStart, int64_t rangeEnd, int32_t tsNo, bool inflateBody,
                                                  std::shared_ptr<velora::RequestParamSet> params) {
    if (!params) params = _defaultRequestParamSet;
    const std::string header = composeRequestHeader(url, tsNo, params);
    // Every URL but the manager's own, and that one without a configured
    // method, is fetched with a plain GET: the task is told so by name.
    std::string method = getHttpMethod(url);
    if (method.empty()) method = "GET";
    const std::string body = getPostBody(url);
    std::string ifRange;
    // The main file's and each segment's entry keep the version their bytes
    // came with.
    if ((urlIndex == _urlIndex && tsNo < 0) || tsNo >= 0) {
        // Reached for the main file and for segments. Another entry without a segment number gets
        // no If-Range. Without a writer the validators are empty, and so is ifRange.
        auto w = writer();
        const DLEntryValidators cached = w ? w->getValidators(urlIndex) : DLEntryValidators{};
        // A weak tag may not stand in If-Range; the date then does.
        ifRange = !cached.etag.empty() && !cached.etag.starts_with("W/") ? cached.etag : cached.lastModified;
    }
    auto task = std::make_shared<DLTask>(DLTaskOptions{.index = urlIndex,
                                                       .url = url,
                                                       .headers = header,
                                                       .method = method,
                                                       .postBody = body,
                                                       .maxRetryCount = _cacheRetry,
                                                       .rangeStart = rangeStart,
                                                       .rangeEnd = rangeEnd,
                                                       .segmentNumber = tsNo,
                                                       .proxyUrl = _httpProxy,
                                                       .useProxy = _freeFlowEnable,
                                                       .preResolvedAddresses = params->preResolvedAddress,
                                                       .ifRange = ifRange},
                                         _env.taskEnv);
    // The task gets a raw pointer into this manager's state, so the controllers have to outlive
    // the tasks that consult them.
    task->setFlowController(&_in->flow.controllers);
    task->setFlowControlExtra(DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, urlIndex);
    task->setAllowGzip(inflateBody);
    task->setDelayRetryFor202TimeMs(_delayRetryFor202TimeMs);
    if (_configEnableByteBuffer) {
        // max() keeps a negative setting from turning into a huge size when it is cast to size_t.
        task->enableByteBuffer(static_cast<size_t>(std::max(_configByteBufferMaxSize, 0)),
                               _configByteBufferMaxDelayTimeMs);
    }
    ++_createdTaskCount;
    // Cleared only now, after composeRequestHeader() has passed the flag on for this first
    // request.
    _firstRequestPending = false;
    return task;
}

std::shared_ptr<DLTask> DLManager::createDLTask(const std::string& urlIndex, const std::string& url, int64_t rangeStart,
                                                int64_t rangeEnd, int32_t tsNo, bool fromSecondSegment,
                                                std::shared_ptr<velora::RequestParamSet> params) {
    size_t count = 0;
    {
        std::lock_guard guard(_dlTasksLock);
        count = _dlTasks.size();
    }
    VLOGD("this:%p, _dlTasks:%zu, _isRunning:%d, range_start:%lld, range_end:%lld, tsNo:%d", static_cast<void*>(this),
          count, _isRunning.load(), static_cast<long long>(rangeStart), static_cast<long long>(rangeEnd), tsNo);
    if (_isRunning.load() == 0) return nullptr;
    // An end below 1 counts as open. From 100, an end of -1 is accepted, 100 asks for the single
    // byte at 100, and 50 is refused.
    if (!(rangeEnd < 1 || rangeStart <= rangeEnd)) {
        VLOGE("invalid range, range_start:%lld, range_end:%lld", static_cast<long long>(rangeStart),
              static_cast<long long>(rangeEnd));
        return nullptr;
    }
    int64_t expected = 0;
    // Succeeds only while the value is still 0, so the time of the first task stays and later
    // tasks leave it alone.
    _firstStartDownloadTimeUs.compare_exchange_strong(expected, _clock->nowUs());
    bool inflateBody = false;
    // A playlist body is text that has to be parsed, so compressed transfer is allowed for it
    // until parsing is finished. Segments get it below only if the setting is on and the task can
    // inflate the body itself.
    if (!hlsParseFinished() && URLUtils::isM3u8Url(url)) {
        inflateBody = true;
    }
    const auto self = weak_from_this().lock();
    auto task = doCreateDLTask(urlIndex, url, rangeStart, rangeEnd, tsNo, inflateBody, params);
    if (!task) return nullptr;
    if (!inflateBody && tsNo >= 0 && _enableTsGZip && task->checkSupportTakeOverInflateHttpBody()) {
        task->setAllowGzip(true);
    }
    // Set before start(), so that no callback of the running task is missed.
    if (self) task->setListener(self);
    if (_detectStepLaunched.load()) {
        std::lock_guard guard(_dlTasksLock);
        // Also recorded before start(): the result may come back quickly, and it has to be judged
        // by the step that was active when the task was made.
        _taskDetectSteps[task->getTaskId()] = _detectStep.load();
    }
    task->setFromSecondSegment(fromSecondSegment);
    // The task is not in _dlTasks yet, because adding it is left to the caller; a failed one is
    // simply released.
    if (task->start() != 0) return nullptr;
    return task;
}

void DLManager::addToDLTaskVector(const std::shared_ptr<DLTask>& task) {
    if (!task) return;
    std::lock_guard guard(_dlTasksLock);
    _dlTasks.push_back(task);
    // Keeps the list in order of read position at each insertion. Positions move on while tasks
    // download, so the order is that of the latest add.
    std::sort(_dlTasks.begin(), _dlTasks.end(), compareTask);
}

bool DLManager::compareTask(const std::shared_ptr<DLTask>& a, const std::shared_ptr<DLTask>& b) {
    return a->curReadPosition() < b->curReadPosition();
}

void DLManager::stopAllTasks() {
    std::vector<std::shared_ptr<DLTask>> tasks;
    {
        std::lock_guard guard(_dlTasksLock);
        // Swapping empties the shared list in one step and lets the tasks be stopped without the
        // lock, so a task that calls back into the manager can still take it.
        tasks.swap(_dlTasks);
        _taskDetectSteps.clear();
    }
    for (const auto& task : tasks) task->stop();
    // The session may hold a segment task started during the playlist parse that has not joined
    // the list, so it is asked to stop that one itself.
    hlsSession()->stopM3u8TsTaskDuringHlsParseIfNeeded();
}

// ---------------------------------------------------------------------------
// Scheduler choice and scheduling timer

void DLManager::switchDLSchedulerIfNeeded() {
    const int32_t mediaType = hlsMediaType();
    // A live playlist gets the HLS scheduler only once it is parsed and until then runs on the
    // normal one. For a VOD playlist the media type alone decides.
    const bool live = mediaType == velora::kDLMediaTypeM3u8Live && hlsParseFinished();
    const bool wantsHls = mediaType == velora::kDLMediaTypeM3u8Vod || live;
    const auto self = weak_from_this().lock();
    if (!self) return;
    std::shared_ptr<velora::DLScheduler> created;
    {
        const auto current = scheduler();
        const int wantedType = wantsHls ? 1 : 0;
        // Type 1 is the HLS scheduler and 0 the normal one. With the wanted type already in place
        // nothing happens, so this may be called again at will.
        if (current && current->getType() == wantedType) return;
    }
    if (wantsHls) {
        // Runs before the new scheduler is made, so a segment task left from the playlist parse is
        // already in the task list when scheduling begins.
        notifyDLSchedulerWillSwitchToM3u8DLScheduler();
        created = std::make_shared<velora::M3U8DLScheduler>(self, self, _clock);
        VLOGI("this:%p, new M3U8DLScheduler:%p", static_cast<void*>(this), static_cast<void*>(created.get()));
    } else {
        auto normal = std::make_shared<velora::NormalDLScheduler>(self, self, _clock);
        normal->setMoofKeyFrameEndParser(&DLMoofParser::firstKeyFrameEndOf);
        created = normal;
        VLOGI("this:%p, new NormalDLScheduler:%p", static_cast<void*>(this), static_cast<void*>(created.get()));
    }
    {
        std::lock_guard guard(_schedulerLock);
        _DLScheduler = created;
    }
    _maxTaskCount = created->getMaxTaskCount();
    // Sent after the new scheduler is installed, so that what follows from the event finds it and
    // not the old one.
    _onDLEvent(velora::DLEventSchedulerSwitched, nullptr, -1);
}

void DLManager::notifyDLSchedulerWillSwitchToM3u8DLScheduler() {
    auto task = hlsSession()->onPlaylistSchedulerTookOver();
    // Null when no segment was started early, and then there is nothing to add.
    if (!task) return;
    VLOGD("segment task started during playlist parse joins the task list");
    addToDLTaskVector(task);
}

void DLManager::startDLSchedulerTimer() {
    bool expected = false;
    // Of several callers only the first posts the timer; the rest find the flag set.
    // _onStopInternal() clears it again.
    if (!_schedulerTimerStarted.compare_exchange_strong(expected, true)) return;
    VLOGD("this %p", static_cast<void*>(this));
    const auto self = weak_from_this().lock();
    if (!self) return;
    // The repeated closure holds a strong reference, so the manager cannot be destroyed while the
    // timer stays queued. stop() has to remove it; dropping the last outside reference is not
    // enough.
    _taskQueue.postRepeatedInternal(TURBO_HERE, TASK_TAG_DL_SCHEDULER, kMgrTimerIntervalUs, kMgrTimerIntervalUs,
                                    [self] { self->_onDLEvent(velora::DLEventTriggerSchedule, nullptr, -1); });
}

void DLManager::notifyPlayRangeUpdate(bool force) {
    // A setting of 0 turns the notices off altogether, the forced ones included.
    if (_configEnableRange.load() == 0) return;
    const int64_t now = _clock->nowUs() / 1000;
    // With the last notice at 5000 ms, one at 6000 is dropped because 1000 is less than 1001, and
    // one at 6001 passes.
    if (!force && now - _lastPlayRangeNotifyMs.load() < kMgrRangeNoticeGapMs) return;
    const auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self, force] { self->_onRange2Position(force); });
    _lastPlayRangeNotifyMs = now;
}

void DLManager::_onDLEvent(int32_t type, const std::shared_ptr<DLTask>& task, int64_t arg) {
    // The session keeps the segment task of a playlist parse; the rest goes to the scheduler.
    hlsSession()->onDLEvent(type, task, arg);
}

// ---------------------------------------------------------------------------
// Statistics

std::string DLManager::urlForReport(const std::string& url) { return mgrLogUrl(url); }

void DLManager::addStatisticsCollector(velora::StatisticsCollector* collector) {
    if (!collector) return;
    // The registry takes a raw pointer, so a collector must stay valid until onStatEnd() removes
    // it. The link back to the manager is weak and does not keep the manager alive.
    _in->stats.add(collector);
    collector->addCollectStatListener(weak_from_this());
    // Only a writer that already exists is told here. One opened later gets the registered
    // collectors in startOpenWriter().
    if (const auto w = writer()) w->addStatisticsCollector(collector);
}

void DLManager::onStatEnd(velora::StatisticsCollector* collector) {
    if (!collector) return;
    // The live updater is told while the collector is still registered; the removal comes last.
    if (auto updater = hlsSession()->getLivePlaylistUpdater()) updater->onStatEnd(collector);
    _in->stats.remove(collector);
}

void DLManager::getStatData(velora::VeloraStat* stat) { onCollectStat(stat); }

void DLManager::appendUserType(const std::string& type) { _in->stats.appendUserType(type); }

// The statistics report's view of its manager. Owned by the manager.
class DLManagerStatHost final : public DLStatReportHost {
public:
    // Holds a plain reference, which works because the manager owns this object and so outlives
    // it.
    explicit DLManagerStatHost(DLManager& manager) : _m(manager) {}

    // Copies the values one after another without a common lock, so they can stem from slightly
    // different moments. That suffices for a report but not for decisions that need them to agree.
    DLStatFacts facts() override {
        DLStatFacts f;
        f.normalConnectAvgTimeMs = _m.getNormalConnectAvgTimeMs();
        f.createdTaskCount = _m._createdTaskCount.load();
        f.taskInterruptCount = _m._taskInterruptCount.load();
        f.preferRedirectUsed = _m._preferRedirectUsed.load();
        f.preferRedirectConfigured = _m._configIsPreferRedirectUrl.load();
        f.preloadAgent = _m._preloadAgent.load();
        f.maxTaskCount = _m._maxTaskCount.load();
        f.supportRangeDetectResult = _m._supportRangeRequestDetectResult.load();
        f.detectMaxSupportTaskCount = _m._detectMaxSupportTaskCount.load();
        f.firstStartDownloadTimeUs = _m._firstStartDownloadTimeUs.load();
        f.ignoreRedirectUrl = _m._defaultRequestParamSet->ignoreRedirectUrl;
        f.secondSegmentErrorCount = _m._secondSegmentErrorCount.load();
        f.reuseTaskCount = _m._reuseTaskCount.load();
        f.restartBadTaskCount = _m._restartBadTaskCount.load();
        f.previewStatus = _m._previewStatus.load();
        f.previewIntervalMs = _m._previewIntervalMs.load();
        f.cacheFileDeletedCount = _m._cacheFileDeletedCount.load();
        f.state = static_cast<int32_t>(_m._state.load());
        f.schedulerTimerStarted = _m._schedulerTimerStarted.load();
        f.schedulerTimerStopReason = static_cast<int32_t>(_m._schedulerTimerStopReason.load());
        f.largeInterleavedSwitched = _m._largeInterleavedSwitched.load();
        f.uploadQonetStat = _m._configUploadQonetStat;
        f.uploadQonetStatBufExitMs = _m._configUploadQonetStatBufExitMs;
        // Taken only for the detect record, which is not atomic, and as late as possible so that
        // the calls above run without the lock.
        std::lock_guard guard(_m._stateLock);
        f.detectRecord = _m._detectRecord;
        return f;
    }
    std::mutex& stateLock() override { return _m._stateLock; }
    velora::DLHlsSessionPtr hlsSession() override { return _m.hlsSession(); }
    std::string option(const std::string& key) override { return _m.findOption(key); }
    std::string urlForReport(const std::string& url) override { return DLManager::urlForReport(url); }
    void collectSchedulerStat(velora::VeloraStat* stat) override {
        if (const auto current = _m.scheduler()) current->onCollectStat(stat);
    }
    std::string taskDump(bool forceReport) override {
        std::string dump;
        // Held through the whole loop, so the task methods called here must not lead back into
        // code that takes _dlTasksLock.
        std::lock_guard guard(_m._dlTasksLock);
        for (const auto& task : _m._dlTasks) {
            if (forceReport) task->setForceStatisticsReport(true);
            if (!dump.empty()) dump += "|";
            const int64_t readTime = task->getContinuousReadTimeMs();
            // The speed is measured over the task's whole continuous read time. Below 1 ms there
            // is nothing to measure, and -1 is reported.
            const int64_t speed = readTime < 1 ? -1 : task->getRecentSpeedAfterConnect(readTime, false);
            // One record per task, split by "|": paused, stopped, pause reason, state, start,
            // current and end position, read time, speed. A task that has read for 0 ms ends in
            // ",0,-1". Whoever reads the report depends on this order.
            dump += std::to_string(task->isPaused() ? 1 : 0) + "," + std::to_string(task->isStopped() ? 1 : 0) + "," +
                    std::to_string(static_cast<int>(task->getPauseReason())) + "," +
                    std::to_string(static_cast<int>(task->getState())) + "," +
                    std::to_string(task->readStartPosition()) + "," + std::to_string(task->curReadPosition()) + "," +
                    std::to_string(task->readEndPosition()) + "," + std::to_string(readTime) + "," +
                    std::to_string(speed);
        }
        return dump;
    }

private:
    DLManager& _m;
};

// Gives callers the host by its interface, so the class itself can stay within this source file.
std::unique_ptr<DLStatReportHost> makeDLManagerStatHost(DLManager& manager) {
    return std::make_unique<DLManagerStatHost>(manager);
}

void DLManager::onCollectStat(velora::VeloraStat* stat) { _in->statReport.collect(stat); }

}  // namespace dl
