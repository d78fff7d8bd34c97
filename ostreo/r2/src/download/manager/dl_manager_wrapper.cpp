/*
 * Lets users of one resource share a download manager through a process-wide map from key to
 * wrapper. A join finds or makes the wrapper under the map lock and adds the user, then recomputes
 * what the manager is told: the union of roles, the main user, task count, segment size and flow
 * limits. Start, pause and resume drive the manager according to the whole user list. Stop takes
 * the user out and ends the manager once no user is left or all are interrupted. A stopping
 * wrapper leaves the map before its manager stops, so a later join cannot find it.
 */
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"

#include <chrono>
#include <limits>
#include <utility>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

using WrapperMap = std::map<std::string, std::shared_ptr<DLManagerWrapper>>;

std::mutex& downloaderPoolLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by downloaderPoolLock(). Never destroyed: a player released just
// before the host exits still closes its downloads on its own thread while
// the process runs its exit handlers.
WrapperMap& downloaderMap() {
    static auto* map = new WrapperMap();
    return *map;
}

std::mutex& managerFactoryLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by managerFactoryLock(). Holds an empty function until setManagerFactory() is called,
// which createDLManagerIfNeeded() tests for.
DLManagerWrapper::ManagerFactory& managerFactory() {
    static auto* factory = new DLManagerWrapper::ManagerFactory();  // never destroyed, as the map
    return *factory;
}

// A merged limit no user has answered yet.
constexpr int64_t kUnsetLimit = std::numeric_limits<int64_t>::min() + 1;

// No limit (-1) wins for good; otherwise the largest limit is kept.
void mergeFlowLimit(int64_t& merged, int64_t value) {
    // With answers 300, 500, -1 and 800 the merged value goes 300, 500, -1 and stays -1, because a
    // merged -1 is neither unset nor >= 0. The unset marker has to differ from -1 for that reason,
    // or the first real limit could not be taken.
    if (value == -1) {
        merged = -1;
    } else if (merged == kUnsetLimit || (merged >= 0 && merged < value)) {
        merged = value;
    }
}

// Signed queries stay out of the log.
std::string wrapperLogUrl(const std::string& url) { return url.substr(0, url.find('?')); }

// The user the thread reads for, and on which wrapper (see ReadingFor). The
// scope holds the user, so the plain pointer lives as long as it is set.
struct ReadingUserOfThread {
    const DLManagerWrapper* wrapper = nullptr;
    IDownloadUser* user = nullptr;
};
thread_local ReadingUserOfThread tReadingUser;

}  // namespace

DLManagerWrapper::ReadingFor::ReadingFor(const DLManagerWrapper& wrapper, UserPtr user)
    : mUser(std::move(user)), mPreviousWrapper(tReadingUser.wrapper), mPreviousUser(tReadingUser.user) {
    // The previous pair was saved in the initializer list, before this overwrites it. The slot
    // belongs to the thread, so a scope must end on the thread that made it, and nested scopes
    // must end in reverse order.
    tReadingUser = {&wrapper, mUser.get()};
}

DLManagerWrapper::ReadingFor::~ReadingFor() { tReadingUser = {mPreviousWrapper, mPreviousUser}; }

IDownloadUser* DLManagerWrapper::readingUserOnThisThread() const {
    // Only the innermost scope counts. If it was opened for another wrapper, this one answers null
    // and askReadingUser() falls back to the main user.
    return tReadingUser.wrapper == this ? tReadingUser.user : nullptr;
}

void DLManagerWrapper::setManagerFactory(ManagerFactory factory) {
    std::lock_guard guard(managerFactoryLock());
    managerFactory() = std::move(factory);
}

std::shared_ptr<DLManagerWrapper> DLManagerWrapper::createDLManagerIfNeeded(const UserPtr& user, const std::string& url,
                                                                            const std::string& cacheKey) {
    ManagerFactory factory;
    {
        std::lock_guard guard(managerFactoryLock());
        // Copied out so that the factory lock is not held while the factory runs or while the pool
        // lock is taken.
        factory = managerFactory();
    }
    if (!factory) {
        VLOGE("no download manager implementation registered");
        return nullptr;
    }
    std::shared_ptr<DLManagerWrapper> wrapper;
    {
        std::lock_guard pool(downloaderPoolLock());
        std::string key = cacheKey.empty() ? CacheUtils::hashUrl(url) : cacheKey;
        // With sharing off the lookup is skipped, so a second wrapper can exist for a key that is
        // already in the map.
        if (CacheUtils::isAllowingPlayingDownload()) {
            auto it = downloaderMap().find(key);
            if (it != downloaderMap().end()) wrapper = it->second;
        }
        // A live stream opened without a cache key is never shared.
        if (cacheKey.empty() && wrapper &&
            (wrapper->mDLManager->isHttpLiveSingleStream() || wrapper->mDLManager->isM3u8LiveStream())) {
            // Drops only this reference; the found wrapper stays in the map for its own users. The
            // clock ticks mixed into the hash give the new wrapper a key of its own, so it also
            // gets its own map entry.
            wrapper.reset();
            const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
            key = CacheUtils::md5_hash(
                key + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count()));
        }
        if (!wrapper) {
            // The constructor is private, which rules out make_shared. The factory runs here under
            // the pool lock, so it must not create or stop a wrapper on this thread.
            wrapper = std::shared_ptr<DLManagerWrapper>(new DLManagerWrapper(key, factory));
            if (!wrapper->mDLManager) {
                VLOGE("no download manager made for %s", key.c_str());
                // Leaves before the emplace, so a wrapper without a manager never reaches the map
                // or a caller. The other methods rely on this and use mDLManager without a null
                // check.
                return nullptr;
            }
            // An entry that is there stays; the new wrapper is used all the same.
            downloaderMap().emplace(key, wrapper);
        }
        // Still under the pool lock: stop() counts users and erases the entry under the same lock,
        // so it cannot retire this wrapper between the lookup and the join.
        wrapper->addUser(user);
    }
    wrapper->notifyDownloaderUserChange();
    return wrapper;
}

// Members are built in the order of their declaration: the cache helper exists before the factory
// receives it, while mKey is built after the manager. That is why the factory gets the parameter
// and not mKey.
DLManagerWrapper::DLManagerWrapper(const std::string& key, const ManagerFactory& factory)
    : mDownloadUsers(std::make_shared<const UserList>()),
      mCacheUtils(std::make_shared<CacheUtils>()),
      mDLManager(factory(key, mCacheUtils)),
      mKey(key) {}

DLManagerWrapper::~DLManagerWrapper() { VLOGD("this:%p", static_cast<void*>(this)); }

// Needs a shared_ptr that already owns the wrapper, so it cannot run in the constructor. addUser()
// calls it on each join, also on one without a user.
void DLManagerWrapper::initDLManager() {
    auto self = shared_from_this();
    mDLManager->setDownloadInfoProvider(self);
    mDLManager->setListener(self);
}

void DLManagerWrapper::addUser(const UserPtr& user) {
    initDLManager();
    if (!user) return;
    std::lock_guard guard(mUsersLock);
    // A user that joins twice would stay after its one stop and keep the
    // manager running for nobody.
    for (const auto& present : *mDownloadUsers) {
        if (present == user) {
            VLOGW("this:%p, downloadUser %p joined already", static_cast<void*>(this), static_cast<void*>(user.get()));
            return;
        }
    }
    // The list is copied, extended and swapped in, since a published list is never changed in
    // place.
    auto users = std::make_shared<UserList>(*mDownloadUsers);
    users->push_back(user);
    mDownloadUsers = users;
    VLOGI("this:%p, new downloadUser %p size %d", static_cast<void*>(this), static_cast<void*>(user.get()),
          static_cast<int>(users->size()));
}

// Takes out the first match; an unknown user leaves the list as it was. The main user is not
// touched here, so stop() has to elect a new one or clear it afterwards.
void DLManagerWrapper::removeUser(const UserPtr& user) {
    if (!user) return;
    std::lock_guard guard(mUsersLock);
    auto users = std::make_shared<UserList>();
    bool found = false;
    for (const auto& present : *mDownloadUsers) {
        if (!found && present == user) {
            found = true;
            continue;
        }
        users->push_back(present);
    }
    mDownloadUsers = users;
    if (found) VLOGD("downloadUser %p", static_cast<void*>(user.get()));
}

// Takes the users lock itself, so a caller must not hold it. The copied shared pointers keep the
// users alive while the caller loops over them without the lock, even if one leaves meanwhile.
DLManagerWrapper::UserList DLManagerWrapper::copyDownloadUsersLocked() {
    std::lock_guard guard(mUsersLock);
    return *mDownloadUsers;
}

int32_t DLManagerWrapper::getDownloadUserCount() {
    std::lock_guard guard(mUsersLock);
    return static_cast<int32_t>(mDownloadUsers->size());
}

DLManagerWrapper::UserPtr DLManagerWrapper::mainUser() {
    std::lock_guard guard(mUsersLock);
    return mMainDownloadUser;
}

void DLManagerWrapper::setMainUser(const UserPtr& user) {
    std::lock_guard guard(mUsersLock);
    mMainDownloadUser = user;
}

std::string DLManagerWrapper::getMainUrlIndex() { return mKey; }

// Roles are tested from the strongest down, so a user with several bits counts as its strongest
// one. A paused player (4) still outranks a downloader (3) and a preloader (2).
int32_t DLManagerWrapper::getUserPriority(const UserPtr& user) {
    if (!user) return 0;
    const int32_t agent = user->getAgent();
    if (agent & kDLUserAgentPlay) return user->isPaused() ? 4 : 5;
    if (agent & kDLUserAgentDownload) return 3;
    if (agent & kDLUserAgentPreload) return 2;
    return (agent & kDLUserAgentOther) ? 1 : 0;
}

DLManagerWrapper::UserPtr DLManagerWrapper::getHighestPriorityUser() {
    UserPtr best;
    // Starts below the lowest priority, so even a user with no known role can be elected. Null
    // comes back only for an empty list.
    int32_t bestPriority = -1;
    // Equal priority: the user added last wins.
    for (const auto& user : copyDownloadUsersLocked()) {
        const int32_t priority = getUserPriority(user);
        if (priority >= bestPriority) {
            bestPriority = priority;
            best = user;
        }
    }
    return best;
}

DLManagerWrapper::UserPtr DLManagerWrapper::getPreloadUser() {
    for (const auto& user : copyDownloadUsersLocked()) {
        // Compares the whole value, not one bit: a user that preloads and also plays or downloads
        // is not treated as a preloader.
        if (user->getAgent() == kDLUserAgentPreload) return user;
    }
    return nullptr;
}

void DLManagerWrapper::updateAgent() {
    int32_t agent = 0;
    for (const auto& user : copyDownloadUsersLocked()) agent |= user->getAgent();
    mAgent.store(agent);
    mCacheUtils->setAgent(static_cast<uint32_t>(agent));
}

// True for an empty list as well; stop() tests for zero users before it asks this.
bool DLManagerWrapper::isAllInterrupted() {
    for (const auto& user : copyDownloadUsersLocked()) {
        if (!user->isReadInterrupted()) return false;
    }
    return true;
}

bool DLManagerWrapper::isAllPaused() {
    for (const auto& user : copyDownloadUsersLocked()) {
        // A preloader's pause is what the wrapper was told, not its own flag.
        const bool paused = user->getAgent() == kDLUserAgentPreload ? mPreloadPaused.load() : user->isPaused();
        if (!paused) return false;
    }
    return true;
}

void DLManagerWrapper::switchMainDownloadUserIfNeeded() {
    const UserPtr best = getHighestPriorityUser();
    {
        std::lock_guard guard(mUsersLock);
        // With no users the old main user stays, which is why stop() clears it itself. An
        // unchanged main user returns before the manager's settings are pushed again;
        // onUpdateMaxTaskCount() refreshes the task count in that case.
        if (!best || best == mMainDownloadUser) {
            VLOGD("no change return");
            return;
        }
        mMainDownloadUser = best;
    }
    // Pushed after the users lock is released, because the calls below ask the user for its
    // settings and enter the manager.
    mDLManager->setMaxTaskCount(getMaxTaskCount(best));
    mDLManager->setSegmentSize(isOnlyDownload() ? getSegmentSize(best) : -1);
    mDLManager->notifyMainUserChanged();
}

void DLManagerWrapper::notifyDownloaderUserChange() {
    // The order matters: roles are gathered first, then the main user is elected, and the limits
    // come after that because the main user may decide them alone.
    updateAgent();
    switchMainDownloadUserIfNeeded();
    pushFlowControlLimit();
    mDLManager->setNeedPausedScheduleWhenError(isOnlyDownload());
}

// The parameters are in and out: with no users they keep the caller's values, so the caller must
// preset them. The precise flag is only ever raised here, never cleared.
void DLManagerWrapper::getFlowControlLimit(bool& precise, int64_t& wifiMax, int64_t& wifiMin, bool& needMobile,
                                           int64_t& mobileMax, int64_t& mobileMin) {
    const UserPtr main = mainUser();
    if (main && main->isFlowControlFollowMainUser()) {
        main->getFlowControlLimit(precise, wifiMax, wifiMin, needMobile, mobileMax, mobileMin);
        return;
    }
    const UserList users = copyDownloadUsersLocked();
    if (users.empty()) return;
    wifiMax = wifiMin = mobileMax = mobileMin = kUnsetLimit;
    for (const auto& user : users) {
        bool userPrecise = false;
        bool userNeedMobile = false;
        // A limit the user leaves unwritten counts as -1, no limit, and so wins the merge.
        int64_t userWifiMax = -1, userWifiMin = -1, userMobileMax = -1, userMobileMin = -1;
        user->getFlowControlLimit(userPrecise, userWifiMax, userWifiMin, userNeedMobile, userMobileMax, userMobileMin);
        mergeFlowLimit(wifiMax, userWifiMax);
        mergeFlowLimit(wifiMin, userWifiMin);
        mergeFlowLimit(mobileMax, userMobileMax);
        mergeFlowLimit(mobileMin, userMobileMin);
        if (userPrecise) precise = true;
    }
    if (mobileMax > 0) needMobile = true;
}

void DLManagerWrapper::pushFlowControlLimit() {
    bool precise = false;
    bool needMobile = false;
    int64_t wifiMax = -1, wifiMin = -1, mobileMax = -1, mobileMin = -1;
    getFlowControlLimit(precise, wifiMax, wifiMin, needMobile, mobileMax, mobileMin);
    mDLManager->setFlowControlLimit(precise, wifiMax, wifiMin, needMobile, mobileMax, mobileMin);
}

void DLManagerWrapper::updateFlowControlLimit() { pushFlowControlLimit(); }

// The arguments are ignored and the limits are asked from the users again, so a change takes
// effect only through what their getFlowControlLimit() reports.
void DLManagerWrapper::setNeedMobileFlowControl(const UserPtr& /*user*/, bool /*need*/) { pushFlowControlLimit(); }

// A positive strategy option wins over everything. Otherwise the role decides: when playing, 4
// threads give 4 and 0 or 1 give 1; when downloading, an unset or zero count gives 5; a preload
// gets 1. The user must not be null.
int32_t DLManagerWrapper::getMaxTaskCount(const UserPtr& user) {
    const int32_t strategy =
        option_number::leadingInt32OrZero(user->getSettingOption("rw.instance.playdl_multi_segment_strategy"));
    int32_t count = strategy;
    if (strategy <= 0) {
        if (isPlaying()) {
            const int32_t threads = option_number::leadingInt32OrZero(user->getSettingOption("vl_cache_thread"));
            count = threads < 2 ? 1 : threads;
        } else if (isDownloading()) {
            std::string text = user->getSettingOption("rw.instance.vl_dwnld_thread");
            // The general option is read only when the instance one is empty, so an instance value
            // of "0" is not replaced by it and ends in the default of 5.
            if (text.empty()) text = user->getSettingOption("vl_dwnld_thread");
            const int32_t threads = option_number::leadingInt32OrZero(text);
            count = threads > 0 ? threads : 5;
        } else if (isFromPreload()) {
            count = 1;
        }
    }
    VLOGD("setConfig  maxTaskCount %d", count);
    return count;
}

int64_t DLManagerWrapper::getSegmentSize(const UserPtr& user) {
    const std::string text = user->getSettingOption("rw.instance.dl_segment_size", "", "rw.global.dl_segment_size", "");
    return text.empty() ? -1 : option_number::leadingIntOrZero(text);
}

void DLManagerWrapper::onUpdateMaxTaskCount() {
    const UserPtr main = mainUser();
    if (!main) return;
    const int32_t count = getMaxTaskCount(main);
    // A count of 0 or less can come back when no role matches; the manager then keeps the count it
    // has.
    if (count > 0) mDLManager->setMaxTaskCount(count);
}

int32_t DLManagerWrapper::preloadProgress(int64_t targetDownloadSize) {
    const int64_t downloaded = mDLManager->getDownloadMediaBytes();
    // Also keeps a zero target away from the division below.
    if (targetDownloadSize <= 0 || downloaded <= 0) return 0;
    if (downloaded >= targetDownloadSize) return 100;
    // Multiplied in 128 bits, since a large byte count times 100 could overflow 64. 3,000 of 4,000
    // bytes give 75 and 999 of 1,000 give 99: the division rounds down, so 100 is reported only
    // once the target is reached.
    return static_cast<int32_t>(static_cast<__int128>(downloaded) * 100 / targetDownloadSize);
}

int DLManagerWrapper::innerStart(const std::string& url, const std::shared_ptr<Options>& options,
                                 bool suppressRunningInfo) {
    VLOGD("innerStart");
    return mDLManager->start(url, options, suppressRunningInfo);
}

void DLManagerWrapper::notifyMediaInfoIfNeeded(const UserPtr& user) {
    if (!user) return;
    const int64_t size = mDLManager->getFileSize(mKey);
    if (size > 0) user->onInfo(DLInfoMsgContentLength, size, 0, mEmptyText);
    const std::string path = mDLManager->getFileFullPath();
    if (!path.empty()) user->onInfo(DLInfoMsgCacheFilePath, 0, 0, path);
    if (mDLManager->isNotifiedSupportRangeRequestResult()) {
        user->onInfo(DLInfoMsgRangeSupport, mDLManager->getSupportRangeDetectResult(), 0, mEmptyText);
    }
}

int DLManagerWrapper::start(const UserPtr& user, const std::string& url, const std::shared_ptr<Options>& options,
                            int64_t targetDownloadSize) {
    std::lock_guard state(mStateLock);
    const UserList users = copyDownloadUsersLocked();
    const bool isPreload = user && user->getAgent() == kDLUserAgentPreload;
    // The list already includes the caller after a normal join, so two entries mean somebody else
    // is there. The preloader is told how far it got and the manager is left alone.
    if (users.size() >= 2 && isPreload) {
        VLOGD("Preload Interrupt other user running ");
        user->onInfo(DLInfoMsgPreloadInterrupted, preloadProgress(targetDownloadSize), 0, mEmptyText);
        return 0;
    }
    if (!isPreload && hasAgentBit(kDLUserAgentPreload)) {
        VLOGD("Preload Interrupt when preload ");
        // The preloader is only informed; it stays in the user list until its own stop.
        if (const UserPtr preloader = getPreloadUser()) {
            preloader->onInfo(DLInfoMsgPreloadInterrupted, preloadProgress(targetDownloadSize), 0, mEmptyText);
        }
    }
    pushFlowControlLimit();
    int result = 0;
    const bool notStarted = mDLManager->isNotStarted();
    VLOGD("this %p, mDownloadUserSize %d, url %s, targetDownloadSize %lld, isNotStarted %d", static_cast<void*>(this),
          static_cast<int>(users.size()), wrapperLogUrl(url).c_str(), static_cast<long long>(targetDownloadSize),
          notStarted ? 1 : 0);
    // Tested first, so a manager that is finished or has failed is neither started nor resumed by
    // a late user.
    if (mDLManager->checkCompletedOrError()) {
        VLOGD("CompletedOrError");
    } else if (notStarted) {
        VLOGD("isNotStarted begin to start");
        // A manager that cannot start has told the users; the caller learns it too.
        if (innerStart(url, options, false) != 0) result = -1;
    } else if (mDLManager->isPaused()) {
        VLOGD("resume when paused before");
        mDLManager->resume();
    } else if (user) {
        user->onInfo(DLInfoMsgRunning, 0, 0, mEmptyText);
    }
    // Runs on every path above, so a user that joins a running or completed download still learns
    // its size, path and range support.
    notifyMediaInfoIfNeeded(user);
    return result;
}

int DLManagerWrapper::stop(const UserPtr& user) {
    bool stopManager = false;
    {
        // Removing the user, deciding to stop and erasing the entry form one step against
        // createDLManagerIfNeeded(), which joins under this lock.
        std::lock_guard pool(downloaderPoolLock());
        removeUser(user);
        auto eraseOwnEntry = [this] {
            // The entry may hold another wrapper made while sharing was off.
            auto it = downloaderMap().find(mKey);
            if (it != downloaderMap().end() && it->second.get() == this) downloaderMap().erase(it);
        };
        if (getDownloadUserCount() == 0) {
            eraseOwnEntry();
            VLOGD("innerStop");
            // Only noted here. The manager is stopped after the pool lock is released, so a slow
            // stop does not hold up joins for other resources.
            stopManager = true;
        } else if (isAllInterrupted()) {
            VLOGD("check all interrupted force stop");
            eraseOwnEntry();
            std::lock_guard guard(mUsersLock);
            // The interrupted users are dropped without their own stop. When they call it later,
            // they find the wrapper already stopped.
            mDownloadUsers = std::make_shared<const UserList>();
            stopManager = true;
        }
    }
    std::lock_guard state(mStateLock);
    // Reached by users dropped in a forced stop, and by a leaving user whose turn at the state
    // lock came after the last one's.
    if (mStopped) {
        VLOGD("stopped before");
        return 0;
    }
    if (!stopManager) {
        // The user that left may have been the only one not paused.
        if (isAllPaused()) mDLManager->pause(kDLManagerPauseReasonAllUsersPaused);
        notifyDownloaderUserChange();
        pushFlowControlLimit();
    } else {
        mDLManager->stop();
        // Cleared after the manager has stopped, so questions it asks while stopping can still
        // reach the main user.
        setMainUser(nullptr);
        mStopped = true;
        notifyDownloaderUserChange();
    }
    return 0;
}

int DLManagerWrapper::pause(const UserPtr& user, DLManagerPauseReason reason) {
    std::lock_guard state(mStateLock);
    if (mStopped) return 0;
    VLOGD("pause");
    // Set before isAllPaused() reads it. Other users are asked through isPaused(), so they must
    // report the pause by the time they call this.
    if (user && user->getAgent() == kDLUserAgentPreload) mPreloadPaused.store(true);
    // A paused player ranks below a playing one.
    switchMainDownloadUserIfNeeded();
    if (isAllPaused()) {
        VLOGD("innerPause");
        mDLManager->pause(reason);
    }
    return 0;
}

int DLManagerWrapper::resume(const UserPtr& user) {
    std::lock_guard state(mStateLock);
    if (user && user->getAgent() == kDLUserAgentPreload) mPreloadPaused.store(false);
    switchMainDownloadUserIfNeeded();
    // One resuming user is enough, whereas pausing needs all of them.
    if (mDLManager->isPaused()) mDLManager->resume();
    return 0;
}

}  // namespace velora
