// Download manager: start and stop against a real or failing cache writer,
// configuration, request headers and cookies, scheduler choice and
// statistics.

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_doubles.h"
#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/r2/src/download/manager/fmp4_moof_parser.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace dl {

// Private state the tests set up or look at.
class DLManagerTestPeer {
public:
    // Keeps only a reference, so a peer must not be used after makeManager() has replaced its
    // manager. Tests that loop over managers make a new peer in each round.
    explicit DLManagerTestPeer(DLManager& m) : m(m) {}
    DLManager& m;

    int32_t cacheTimeout() { return m._cacheTimeout; }
    int32_t cacheRetry() { return m._cacheRetry; }
    bool preferRedirect() { return m._configIsPreferRedirectUrl.load(); }
    int64_t cellularCacheSize() { return m._cellularCacheSize; }
    int64_t multiTaskFileSizeThreshold() { return m._multiTaskFileSizeThreshold; }
    int64_t multiTaskDurationMsThreshold() { return m._multiTaskDurationMsThreshold; }
    bool uploadQonetStat() { return m._configUploadQonetStat; }
    int64_t uploadQonetStatBufExitMs() { return m._configUploadQonetStatBufExitMs; }
    int32_t byteBufferMaxSize() { return m._configByteBufferMaxSize; }
    std::string freeFlow() { return m._freeFlowEnable; }
    // Counts the bytes of the decoded key, not its hex digits: 100 digits give 50.
    size_t hlsKeyLength() { return m._in->hls.encryptKey.size(); }
    bool ignoreRedirect() { return m._defaultRequestParamSet->ignoreRedirectUrl; }
    int32_t enableRange() { return m._configEnableRange.load(); }
    int64_t lastRangeNotifyMs() { return m._lastPlayRangeNotifyMs.load(); }

    // The kind and the parsed flag are set together because the scheduler choice looks at both. A
    // live playlist gets type 0 while unparsed and type 1 once parsed.
    void setMediaType(int32_t type, bool parsed) {
        m.setHlsMediaType(type);
        m.setHlsParseFinished(parsed);
    }
    // createDLTask refuses to work for a manager that is not running. This sets the flag without a
    // start, and so without a writer or a scheduler.
    void setRunning() { m._isRunning = 1; }
    // Replaces the pointer and leaves the old map untouched, so a test that still holds the old
    // map can compare it later.
    void setOptions(std::shared_ptr<DLManager::Options> options) { m._options = std::move(options); }
    void setUrl(const std::string& url) { m._url = url; }
    void setSwitchHeader(const std::string& header) { m._in->switching.header = header; }
    void setUrlMethod(const std::string& method, const std::string& body) {
        m._urlHttpMethod = method;
        m._urlPostBody = body;
    }
    // Writes the switch fields directly instead of going through changeSwitchState, so a test can
    // set up a state that no regular change would lead to, such as a success that still carries a
    // failure code.
    void setSwitch(const std::string& url, int32_t state, int32_t failedType, int32_t failedCode) {
        m._in->switching.requested = true;
        m._in->switching.url = url;
        m._in->switching.state = state;
        m._in->switching.failedType = failedType;
        m._in->switching.failedCode = failedCode;
    }
    // Sets the number of connections but adds to the sum of their send times, so the average is
    // right only for the first call on a manager. {10, 20, 31} gives a count of 3 and a sum of 61.
    void setConnections(std::vector<int64_t> sendTimes) {
        m._in->figures.connectedCount = static_cast<int32_t>(sendTimes.size());
        for (int64_t t : sendTimes) m._in->figures.sendTimeSum += t;
    }
    void setRedirect(const std::string& from, const std::string& to) {
        m._in->messages.lastRedirectFrom = from;
        m._in->messages.lastRedirectTo = to;
    }
    // Goes through the manager's own insertion and not straight into the vector, so the order of
    // the list is the one the manager keeps.
    void addTask(const std::shared_ptr<DLTask>& task) { m.addToDLTaskVector(task); }
    // Returns a copy made under the lock. The caller can walk through it while the manager changes
    // its own list, and the copied pointers keep the tasks alive.
    std::vector<std::shared_ptr<DLTask>> tasks() {
        std::lock_guard guard(m._dlTasksLock);
        return m._dlTasks;
    }
    size_t taskCount() {
        std::lock_guard guard(m._dlTasksLock);
        return m._dlTasks.size();
    }
    bool timerStarted() { return m._schedulerTimerStarted.load(); }
    // Started, or started and then stopped by the first task's error.
    bool timerStartedOrStoppedByError() {
        return m._schedulerTimerStarted.load() ||
               m._schedulerTimerStopReason.load() == DLSchedulerTimerStopReason::kPausedByError;
    }
    std::string redirUrl() { return m._redirUrl; }
    bool completedOnStart() { return m._completedOnStart.load(); }
};

}  // namespace dl

namespace mgr_test {

using dl::DLManager;
using dl::DLManagerTestPeer;

// Settings kept in a map, with a lock because the manager's threads may read while a test writes.
// A key that was not set answers with an empty string, so the manager's defaults apply.
class TestProvider final : public DownloadUserInfoProvider {
public:
    std::string getSettingOption(const std::string& key) override {
        std::lock_guard guard(mutex);
        auto it = options.find(key);
        return it == options.end() ? "" : it->second;
    }
    // The first key with a non-empty value wins, in the order given, and the fallback is used when
    // none has one. A setting stored as "" therefore counts as absent, and an empty key name is
    // skipped. The lock is taken inside the one-key lookup and must not be held here as well,
    // since std::mutex cannot be locked twice by one thread.
    std::string getSettingOption(const std::string& k1, const std::string& k2, const std::string& k3,
                                 const std::string& fallback) override {
        for (const auto* key : {&k1, &k2, &k3}) {
            std::string v = key->empty() ? "" : getSettingOption(*key);
            if (!v.empty()) return v;
        }
        return fallback;
    }
    bool isOnlyDownload() override { return onlyDownload; }
    // Overwrites an earlier value, so a test can use the same provider for several rounds.
    void set(const std::string& key, const std::string& value) {
        std::lock_guard guard(mutex);
        options[key] = value;
    }

    // Chooses between the "_d" and "_nd" settings. It is read without the lock, so set it before
    // the manager is made.
    bool onlyDownload = false;

private:
    std::mutex mutex;
    std::map<std::string, std::string> options;
};

// A finished reply with status 200 and no body, there only to carry response headers into
// HttpParams.
class CookieResponse final : public net::qo::IResponse {
public:
    explicit CookieResponse(net::qo::HeaderMap headers) : _headers(std::move(headers)) {}
    int32_t GetHttpStatusCode() const override { return 200; }
    std::string GetHttpStatusText() const override { return "OK"; }
    net::qo::HeaderMap GetResponseHeaders() const override { return _headers; }
    // The caller keeps iter between calls and starts it at 0. Each call hands out one header and
    // moves iter on by one. At the end it answers false and leaves name and value as they were.
    bool EnumerateHeaderLines(size_t& iter, std::string& name, std::string& value) const override {
        if (iter >= _headers.size()) return false;
        auto it = std::next(_headers.begin(), static_cast<std::ptrdiff_t>(iter++));
        name = it->first;
        value = it->second;
        return true;
    }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return 0; }
    std::string Negotiated_protocol() const override { return "http/1.1"; }
    std::string Proxy() const override { return ""; }
    std::string GetStatusLine() const override { return "HTTP/1.1 200 OK"; }
    bool IsKeepAlive() const override { return true; }

private:
    net::qo::HeaderMap _headers;
};

// One message as the listener got it, without the second number, which these tests do not look at.
struct Info {
    int type;
    int64_t a;
    std::string text;
};

// Collects messages that may arrive on another thread than the test's, so the list is touched only
// under the lock.
class TestListener final : public velora::DLManagerListener {
public:
    void onInfo(DLInfoMsgType type, int64_t a, int64_t, const std::string& text) override {
        std::lock_guard guard(mutex);
        infos.push_back({type, a, text});
    }
    void onPlayableRanges(const std::shared_ptr<PlayableRanges>&, int32_t, bool, bool) override {}
    // Hands out a copy, so the caller can look through it without the lock while more messages
    // come in.
    std::vector<Info> all() {
        std::lock_guard guard(mutex);
        return infos;
    }
    // Counts on the copy from all(). Taking the lock here too would block for good, because all()
    // takes the same one.
    int count(int type) {
        int n = 0;
        for (const auto& i : all()) n += i.type == type ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<Info> infos;
};

const std::string kKey = "0123456789abcdef0123456789abcdef";
// Carries a signed query, so tests can see where the query is kept. The recorded origin, for one,
// is the whole URL.
const std::string kUrl = "http://media.example.test/v/movie.mp4?sig=secret";

// One manager at a time on a cache directory, with a fake clock that moves only when a test
// advances it. SetUp makes no manager: a test first fills in the provider and then calls
// makeManager(), so that the settings are there when the manager reads them.
class ManagerFixture : public mc_test::CacheDirFixture {
protected:
    void SetUp() override {
        mc_test::CacheDirFixture::SetUp();
        utils = std::make_shared<CacheUtils>();
        // The directories must exist before a writer opens its index in them, and the base fixture
        // has to have run before that.
        ASSERT_EQ(utils->initCacheDirs(), 0);
        clock = std::make_shared<turbo::testkit::FakeClock>();
        // The looper takes its time from the fake clock, so the clock is made first and delayed
        // work waits for the test to move it.
        looper = turbo::Looper::create("mgr_test", 0, clock);
        provider = std::make_shared<TestProvider>();
        listener = std::make_shared<TestListener>();
    }
    void TearDown() override {
        // Tests that fail early or never make a manager arrive here with a null pointer. Otherwise
        // the stop comes before the reset, because a running scheduler would keep the manager
        // alive.
        if (manager) manager->stop();
        manager.reset();
        mc_test::CacheDirFixture::TearDown();
    }

    // failingWriter: the writer's index cannot be loaded, so its start fails.
    // prepare: fills the resource's real cache index before the writer starts.
    using Prepare = std::function<void(DLAssetWriterCacheOps&, const std::string&)>;
    // Called again, it replaces the manager but keeps the provider, the listener and the cache
    // directory. If both arguments are given, the writer made for prepare is the one used, since
    // it is assigned last.
    void makeManager(bool failingWriter = false, Prepare prepare = nullptr) {
        // The scheduler and the manager hold each other until the stop.
        if (manager) manager->stop();
        dl::DLManagerEnv env;
        env.clock = clock;
        env.looper = looper;
        if (failingWriter) {
            // Read now and captured by value, because the writer is made later, when the manager
            // starts.
            const std::string dir = utils->getFileDir();
            // A business download that finds no usable index refuses to start.
            provider->set("rw.instance.business_task_start_cur_size", "999999999999");
            env.makeWriter = [dir](const std::string& key, std::shared_ptr<CacheUtils> cache,
                                   std::weak_ptr<DownloadUserInfoProvider> p, std::weak_ptr<DLAssetWriterListener> l) {
                auto ops = std::make_unique<writer_test::FakeCacheOps>(dir);
                // A result other than 0 stands for an index that cannot be loaded, and the fake
                // needs no damaged file for that.
                ops->loadResult = 1;
                return std::make_shared<DLAssetWriter>(key, cache, p, l, "/nonexistent/move", "name.mp4",
                                                       std::move(ops));
            };
        }
        if (prepare) {
            // The callback is copied into the lambda, which outlives this call. Anything it
            // captures must also last until the manager starts.
            env.makeWriter = [prepare](const std::string& key, std::shared_ptr<CacheUtils> cache,
                                       std::weak_ptr<DownloadUserInfoProvider> p,
                                       std::weak_ptr<DLAssetWriterListener> l) {
                auto ops = makeDLAssetWriterCacheOps(key, cache, "", "");
                bool userFile = false;
                // The index is loaded before prepare changes it. The same object then moves into
                // the writer, which so starts out with what prepare put in.
                ops->loadIndex(key, &userFile, false);
                prepare(*ops, key);
                return std::make_shared<DLAssetWriter>(key, cache, p, l, "", "", std::move(ops));
            };
        }
        manager = std::make_shared<DLManager>(kKey, utils, nullptr, env);
        // The writer gets the provider only as a weak pointer. The fixture's member keeps it
        // alive, so replace that member only together with the manager.
        manager->setDownloadInfoProvider(provider);
        manager->setListener(listener);
    }
    // Always sets the "headers" entry, so headers("") means a map with empty text, which is not
    // the same as having no map.
    std::shared_ptr<DLManager::Options> headers(const std::string& text) {
        auto o = std::make_shared<DLManager::Options>();
        (*o)["headers"] = text;
        return o;
    }
    // Every task posted so far has run.
    void drain() { ASSERT_TRUE(clock->waitForPending(1)); }

    std::shared_ptr<CacheUtils> utils;
    std::shared_ptr<turbo::testkit::FakeClock> clock;
    std::shared_ptr<turbo::Looper> looper;
    std::shared_ptr<TestProvider> provider;
    std::shared_ptr<TestListener> listener;
    std::shared_ptr<DLManager> manager;
};

// ---- start and stop ----

TEST_F(ManagerFixture, StartWithoutProviderFails) {
    // Capturing begins before the failing start, whose log line is part of what is checked.
    turbo::testkit::LogCapture log;
    // Built by hand, since makeManager() would set a provider. The environment is otherwise the
    // same, so the missing provider is the reason for the -1.
    dl::DLManagerEnv env;
    env.clock = clock;
    env.looper = looper;
    manager = std::make_shared<DLManager>(kKey, utils, nullptr, env);
    EXPECT_EQ(manager->start(kUrl, nullptr, false), -1);
    EXPECT_FALSE(log.matching("no downloadUserInfoProvider").empty());
    EXPECT_EQ(manager->writer(), nullptr);
}

TEST_F(ManagerFixture, StartCreatesWriterAndProgressiveScheduler) {
    makeManager();
    ASSERT_EQ(manager->start(kUrl, headers(""), false), 0);
    drain();
    EXPECT_EQ(manager->state(), 1);
    ASSERT_NE(manager->writer(), nullptr);
    ASSERT_NE(manager->scheduler(), nullptr);
    // Nothing is known about the media yet, and in that case the progressive scheduler, type 0, is
    // used.
    EXPECT_EQ(manager->scheduler()->getType(), 0);
    // The timer starts on the manager's queue, which a loaded machine may
    // reach after the first pending wait the drain saw. The test's host does
    // not resolve, so the first task's error may already have stopped it.
    EXPECT_TRUE(turbo::testkit::waitUntil([&] { return DLManagerTestPeer(*manager).timerStartedOrStoppedByError(); }));
    EXPECT_FALSE(DLManagerTestPeer(*manager).completedOnStart());
    // The origin is recorded at first start.
    EXPECT_EQ(manager->writer()->getOriginUrl(kKey), kUrl);
}

TEST_F(ManagerFixture, CompleteFileStartsNoScheduler) {
    // The index gets a size of 10 and bytes 0 to 9, which makes the file whole before the manager
    // has started.
    makeManager(false, [](DLAssetWriterCacheOps& ops, const std::string& key) {
        ops.setFileSize(key, 10);
        // Allocated with malloc and not freed here, as the buffer is handed over to the cache
        // operations.
        auto* data = static_cast<uint8_t*>(std::malloc(10));
        std::memset(data, 'x', 10);
        ops.insertBuffer(key, 0, 10, data);
        // The inserted bytes are written out here, so the writer finds them in the file when it
        // starts.
        ops.writeAndMerge(key, nullptr);
    });
    ASSERT_EQ(manager->start(kUrl, headers(""), false), 0);
    drain();
    EXPECT_EQ(manager->scheduler(), nullptr);
    EXPECT_FALSE(DLManagerTestPeer(*manager).timerStarted());
    EXPECT_TRUE(DLManagerTestPeer(*manager).completedOnStart());
    // This call answers true both for a complete file and for an error. The count of error
    // messages on the next line shows which of the two it was.
    EXPECT_TRUE(manager->checkCompletedOrError());
    EXPECT_EQ(listener->count(DLInfoMsgError), 0);
}

// The entry of an HLS resource is its playlist: whole, it does not make the
// set complete for a user that joins (which would stop the segments still to
// come); the set's download mark does.
TEST_F(ManagerFixture, AWholePlaylistAloneIsNoCompleteHlsSet) {
    for (const bool marked : {false, true}) {
        // Both rounds store the same whole 10 bytes. Only the mark differs, so it alone can
        // explain a different answer.
        makeManager(false, [marked](DLAssetWriterCacheOps& ops, const std::string& key) {
            ops.setFileSize(key, 10);
            auto* data = static_cast<uint8_t*>(std::malloc(10));
            std::memset(data, '#', 10);
            ops.insertBuffer(key, 0, 10, data);
            ops.writeAndMerge(key, nullptr);
            if (marked) ops.updateDownloadMark(key, true, true);
        });
        ASSERT_EQ(manager->start(kUrl, headers(""), false), 0);
        drain();
        // Set after the start, which saw a plain whole file. From here on the manager takes the
        // resource for a parsed VOD playlist, and the answer has to follow the mark instead of the
        // bytes.
        DLManagerTestPeer(*manager).setMediaType(velora::kDLMediaTypeM3u8Vod, true);
        EXPECT_EQ(manager->checkCompletedOrError(), marked);
    }
}

TEST_F(ManagerFixture, StoredRedirectTargetIsUsedWhenPreferred) {
    using S = velora::VeloraStat;
    for (const bool preferred : {false, true}) {
        // Set before the manager is made, because the preference is read when it starts.
        provider->set("vl_dest_url", preferred ? "1" : "0");
        // Both rounds find the redirect target in the index. The origin stored with it equals the
        // URL being started, so the two belong together.
        makeManager(false, [](DLAssetWriterCacheOps& ops, const std::string& key) {
            ops.setOriginUrl(key, kUrl);
            ops.setDestUrl(key, "http://edge.example.test/movie.mp4");
        });
        ASSERT_EQ(manager->start(kUrl, headers(""), false), 0);
        velora::VeloraStat stat(7);
        manager->onCollectStat(&stat);
        EXPECT_EQ(stat.get(S::STAT_KEY_USED_DEST_URL), preferred ? "1" : "0");
        EXPECT_EQ(stat.get(S::STAT_KEY_ENABLE_DEST_URL), preferred ? "1" : "0");
        // Without the preference the target stays in the index and is not taken over, even though
        // it was found.
        EXPECT_EQ(DLManagerTestPeer(*manager).redirUrl(), preferred ? "http://edge.example.test/movie.mp4" : "");
    }
}

TEST_F(ManagerFixture, RecordedSwitchHeaderIsLoadedButNotLogged) {
    // The header is logged during the start, so capturing has to begin before it.
    turbo::testkit::LogCapture log;
    makeManager(false, [](DLAssetWriterCacheOps& ops, const std::string& key) {
        ops.setOriginUrl(key, kUrl);
        ops.setSwitchUrl(key, "http://alt.example.test/movie.mp4?token=abc");
        ops.setSwitchUrlHeader(key, "Authorization: Bearer s3cr3t\r\n");
    });
    ASSERT_EQ(manager->start(kUrl, headers(""), false), 0);
    // Requests of the recorded switch carry its header.
    EXPECT_EQ(manager->getHeader(true), "Authorization: Bearer s3cr3t\r\n");
    // The line shows the URL without its query and the header by name. The two checks after it
    // make sure that neither the header's value nor the query's token got into the log.
    EXPECT_FALSE(
        log.matching("recordSwitchUrl:http://alt.example.test/movie.mp4, _switchHeader:Authorization").empty());
    EXPECT_TRUE(log.matching("s3cr3t").empty());
    EXPECT_TRUE(log.matching("token=abc").empty());
}

TEST_F(ManagerFixture, DestroyingAManagerWithTasksRunsOnlyTheInternalStop) {
    makeManager();
    // Uses doCreateDLTask because createDLTask would answer null for a manager that was never
    // started.
    DLManagerTestPeer(*manager).addTask(manager->doCreateDLTask(kKey, kUrl, 0, 9, -1, false, nullptr));
    turbo::testkit::LogCapture log;
    // The destructor runs here only if nothing else holds the manager, which the captured line
    // confirms: one task in the list and the running flag at 0. TearDown then finds a null pointer
    // and skips the stop.
    manager.reset();
    EXPECT_FALSE(log.matching("_dlTasks.size=1 _isRunning=0").empty());
}

TEST_F(ManagerFixture, SecondStartAfterStopFails) {
    makeManager();
    ASSERT_EQ(manager->start(kUrl, headers(""), false), 0);
    EXPECT_EQ(manager->stop(), 0);
    // The state goes from 0 before the start to 1 while running and 3 after the stop. There is no
    // way back, so each new download needs a new manager.
    EXPECT_EQ(manager->state(), 3);
    EXPECT_EQ(manager->scheduler(), nullptr);
    EXPECT_EQ(manager->start(kUrl, headers(""), false), -1);
}

// The running flag is already set when the writer fails to start, so the failure has to undo it
// and drop the writer. Otherwise later calls would take the manager for a working one.
TEST_F(ManagerFixture, FailedWriterStartUndoesStartAndReportsError) {
    makeManager(true);
    EXPECT_EQ(manager->start(kUrl, headers(""), false), -1);
    EXPECT_EQ(manager->writer(), nullptr);
    EXPECT_FALSE(manager->isRunningFlag());
    EXPECT_TRUE(manager->isNotStarted());
    ASSERT_EQ(listener->count(DLInfoMsgError), 1);
    EXPECT_EQ(listener->all().back().a, dl::kDLManagerErrorNoWriter);
    // A later user hears the error instead of starting a dead manager.
    EXPECT_TRUE(manager->checkCompletedOrError());
    // Each call reports the error again: the start sent the first message, and the check above the
    // second.
    EXPECT_EQ(listener->count(DLInfoMsgError), 2);
    // Reads never answer "end of data" without a writer.
    uint8_t buffer[16];
    EXPECT_LT(manager->read(kKey, 0, buffer, sizeof buffer), 0);
}

TEST_F(ManagerFixture, HeaderCookieIsStoredWithoutLosingItsFirstCharacter) {
    makeManager();
    // There is no space after the colon. The value begins right there, so skipping a fixed
    // character would turn "a=1" into "=1".
    ASSERT_EQ(manager->start(kUrl, headers("Cookie:a=1\r\nX-Other: 2\r\n"), false), 0);
    EXPECT_EQ(manager->writer()->getHttpCookie(kKey), "a=1");
}

TEST_F(ManagerFixture, StoredCookieGoesIntoHeadersWhenNoneIsGiven) {
    makeManager(false, [](DLAssetWriterCacheOps& ops, const std::string& key) { ops.setHttpCookie(key, "s=9"); });
    ASSERT_EQ(manager->start(kUrl, headers("Accept: */*\r\n"), false), 0);
    // The stored value goes behind the existing lines as a complete line with its own CRLF,
    // because the header text is later sent as it stands.
    EXPECT_EQ(manager->findOption("headers"), "Accept: */*\r\nCookie:s=9\r\n");
}

TEST(DLManagerCookieTest, CookieFromHeaderText) {
    struct Case {
        std::string headers;
        std::string cookie;
    };
    // The value starts after the colon and any spaces or tabs, and ends at the line end or the end
    // of the text, so "X: y\r\nCookie: c=3" gives "c=3". The name must be spelled "Cookie": lower
    // case gives nothing here, although updateCookie does find such a line.
    const std::vector<Case> cases = {
        {"Cookie: a=1\r\n", "a=1"},
        {"Cookie:a=1\r\n", "a=1"},
        {"Cookie:\t a=1; b=2\r\nX: y\r\n", "a=1; b=2"},
        {"X: y\r\nCookie: c=3", "c=3"},
        {"cookie: a=1\r\n", ""},
        {"Cookie:\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DLManager::cookieFromHeaders(c.headers), c.cookie) << c.headers;
}

// ---- configuration ----

struct ConfigCase {
    std::map<std::string, std::string> settings;
    // Returns whether the configured manager matches. It gets the peer, since the values checked
    // are private.
    std::function<bool(DLManagerTestPeer&)> check;
    const char* what;
};

TEST_F(ManagerFixture, ConfigurationTable) {
    // Values are converted and limited as they are read. A duration of 30 becomes 30000 ms, while
    // 0 gives the default of 60000. A cache size of 0 is raised to 1048576 bytes, and 4096 gives
    // 4096 * 1048576, which needs 64 bits. The file size threshold is capped at INT32_MAX before
    // it is multiplied by 1024. The text "00" does not switch the upload off as "0" does.
    const std::vector<ConfigCase> cases = {
        {{}, [](auto& p) { return p.cacheTimeout() == 20000000 && p.cacheRetry() == 0; }, "defaults"},
        {{{"vl_cache_timeout", "abc"}}, [](auto& p) { return p.cacheTimeout() == 20000000; }, "timeout not a number"},
        {{{"vl_cache_timeout", "5000"}}, [](auto& p) { return p.cacheTimeout() == 5000; }, "timeout"},
        {{{"rw.instance.cache_retry", "-1"}}, [](auto& p) { return p.cacheRetry() == 1; }, "retry -1"},
        {{{"rw.instance.cache_retry", "3"}}, [](auto& p) { return p.cacheRetry() == 3; }, "retry 3"},
        {{{"vl_mss_duration_threshold", "0"}},
         [](auto& p) { return p.multiTaskDurationMsThreshold() == 60000; },
         "duration 0"},
        {{{"vl_mss_duration_threshold", "30"}},
         [](auto& p) { return p.multiTaskDurationMsThreshold() == 30000; },
         "duration 30"},
        {{{"vl_upload_qonet_stat_buf_exit_ms", "500"}},
         [](auto& p) { return p.uploadQonetStatBufExitMs() == 1000; },
         "exit threshold floor"},
        {{}, [](auto& p) { return p.uploadQonetStat(); }, "upload absent"},
        {{{"vl_upload_qonet_stat", "0"}}, [](auto& p) { return !p.uploadQonetStat(); }, "upload 0"},
        {{{"vl_upload_qonet_stat", "00"}}, [](auto& p) { return p.uploadQonetStat(); }, "upload 00"},
        {{{"rw.instance.cellular_cache_size", "0"}},
         [](auto& p) { return p.cellularCacheSize() == 1048576; },
         "cellular floor"},
        // Past 2 GiB the limits stay positive.
        {{{"rw.instance.cellular_cache_size", "4096"}},
         [](auto& p) { return p.cellularCacheSize() == int64_t{4096} * 1048576; },
         "cellular 4 GiB"},
        {{{"vl_mss_file_size_threshold", "3000000"}},
         [](auto& p) { return p.multiTaskFileSizeThreshold() == int64_t{3000000} * 1024; },
         "threshold 3e6 KiB"},
        {{{"vl_mss_file_size_threshold", "99999999999"}},
         [](auto& p) { return p.multiTaskFileSizeThreshold() == int64_t{INT32_MAX} * 1024; },
         "threshold saturates"},
        {{{"vl_dest_url", "2"}, {"rw.instance.config_dest_url", "1"}},
         [](auto& p) { return p.preferRedirect(); },
         "dest url from settings"},
        {{{"rw.global.free_flow_enable", "1"}, {"vl_disable_free_flow", "1"}},
         [](auto& p) { return p.freeFlow().empty(); },
         "free flow disabled"},
        {{{"rw.instance.hls_encrypt_key", std::string(100, 'a')}},
         [](auto& p) { return p.hlsKeyLength() == 50; },
         "key of 100 digits"},
        {{{"rw.instance.hls_encrypt_key", std::string(101, 'a')}},
         [](auto& p) { return p.hlsKeyLength() == 0; },
         "key too long"},
        {{{"rw.instance.ignore_redirect_url_when_start", "1"}},
         [](auto& p) { return p.ignoreRedirect(); },
         "ignore redirect"},
        {{{"vl_enable_range", "0"}}, [](auto& p) { return p.enableRange() == 0; }, "range reports off"},
        {{{"vl_byte_buffer_max_size_d", "7"}, {"vl_byte_buffer_max_size_nd", "9"}},
         [](auto& p) { return p.byteBufferMaxSize() == 9; },
         "playing user reads nd"},
    };
    for (const auto& c : cases) {
        // A new provider for every row, or the settings of one row would still apply in the next.
        provider = std::make_shared<TestProvider>();
        for (const auto& [k, v] : c.settings) provider->set(k, v);
        makeManager();
        // Called directly, so that the settings are read without a start and its tasks.
        manager->setConfig();
        DLManagerTestPeer peer(*manager);
        EXPECT_TRUE(c.check(peer)) << c.what;
    }
}

// A value of "2" for vl_dest_url leaves the decision to config_dest_url. That is then found in two
// places with opposite values, and the "0" of the options map beats the "1" of the settings.
TEST_F(ManagerFixture, OptionsMapWinsOverSettingsForRedirectPreference) {
    provider->set("vl_dest_url", "2");
    provider->set("rw.instance.config_dest_url", "1");
    makeManager();
    auto options = std::make_shared<DLManager::Options>();
    (*options)["config_dest_url"] = "0";
    DLManagerTestPeer(*manager).setOptions(options);
    manager->setConfig();
    EXPECT_FALSE(DLManagerTestPeer(*manager).preferRedirect());
}

// The counterpart of the last table row: the same two settings, 7 and 9, but a user that only
// downloads gets the 7.
TEST_F(ManagerFixture, DownloadOnlyUserReadsDownloadByteBufferSize) {
    provider->onlyDownload = true;
    provider->set("vl_byte_buffer_max_size_d", "7");
    provider->set("vl_byte_buffer_max_size_nd", "9");
    makeManager();
    manager->setConfig();
    EXPECT_EQ(DLManagerTestPeer(*manager).byteBufferMaxSize(), 7);
}

TEST_F(ManagerFixture, LongHlsKeyIsLoggedByLengthOnly) {
    turbo::testkit::LogCapture log;
    // One digit more than the longest accepted key of 100.
    const std::string key(101, 'b');
    provider->set("rw.instance.hls_encrypt_key", key);
    makeManager();
    manager->setConfig();
    // The log has to give the length as a hint to the mistake, while the key itself, a secret even
    // when it is refused, must not appear in it.
    EXPECT_FALSE(log.matching("101").empty());
    EXPECT_TRUE(log.matching(key).empty());
}

// ---- request headers and cookies ----

TEST_F(ManagerFixture, RefererRemovalRules) {
    makeManager();
    DLManagerTestPeer peer(*manager);
    peer.setOptions(headers("A: 1\r\nReferer: http://r/\r\nB: 2\r\n"));
    EXPECT_EQ(manager->getHeader(true), "A: 1\r\nReferer: http://r/\r\nB: 2\r\n");
    // The whole line goes, including its CRLF, so the neighbours A and B stay separate lines
    // without an empty one between them. An empty line would end the headers.
    EXPECT_EQ(manager->getHeader(false), "A: 1\r\nB: 2\r\n");
    // Without a line end the last Referer line stays.
    peer.setOptions(headers("A: 1\r\nReferer: http://r/"));
    EXPECT_EQ(manager->getHeader(false), "A: 1\r\nReferer: http://r/");
    // A recorded switch header is used, and loses its Referer too.
    peer.setSwitchHeader("Referer: x\r\nS: 1\r\n");
    // The options still hold an "A: 1" line that does not show up here: the switch header replaces
    // the app's headers and is not added to them.
    EXPECT_EQ(manager->getHeader(false), "S: 1\r\n");
}

// Three cases: an existing line is replaced, a missing one is appended, and a missing map is
// created only when there is a cookie to store.
TEST_F(ManagerFixture, UpdateCookieReplacesOrAppendsTheCookieLine) {
    makeManager();
    DLManagerTestPeer peer(*manager);
    // Kept in a variable so that the original map can still be examined after the update.
    const auto before = headers("A: 1\r\ncookie: old=1\r\nB: 2\r\n");
    peer.setOptions(before);
    manager->updateCookie("other-index", "new=2");
    // The old line was found in spite of its lower-case name. The new one takes its place between
    // A and B, written as "Cookie:" without a space.
    EXPECT_EQ(manager->findOption("headers"), "A: 1\r\nCookie:new=2\r\nB: 2\r\n");
    // The old map is left as readers saw it.
    EXPECT_EQ(before->at("headers"), "A: 1\r\ncookie: old=1\r\nB: 2\r\n");

    peer.setOptions(headers("A: 1\r\n"));
    manager->updateCookie("other-index", "n=3");
    EXPECT_EQ(manager->findOption("headers"), "A: 1\r\nCookie:n=3\r\n");

    peer.setOptions(nullptr);
    manager->updateCookie("other-index", "");
    // An empty cookie with no map is a no-op, so options() stays null and does not become an empty
    // map.
    EXPECT_EQ(manager->options(), nullptr);
    manager->updateCookie("other-index", "m=4");
    EXPECT_EQ(manager->findOption("headers"), "Cookie:m=4\r\n");
}

// Only the URL the manager was started with is sent as a POST with the body. A segment of the same
// resource gets empty strings, so the body is not sent along with every segment.
TEST_F(ManagerFixture, MethodAndBodyOnlyForTheManagersUrl) {
    makeManager();
    DLManagerTestPeer peer(*manager);
    peer.setUrl(kUrl);
    peer.setUrlMethod("POST", "q=1");
    EXPECT_EQ(manager->getHttpMethod(kUrl), "POST");
    EXPECT_EQ(manager->getPostBody(kUrl), "q=1");
    EXPECT_EQ(manager->getHttpMethod("http://media.example.test/v/seg1.ts"), "");
    EXPECT_EQ(manager->getPostBody("http://media.example.test/v/seg1.ts"), "");
}

TEST(DLCookieJarTest, CookiesGoOnlyToMatchingHosts) {
    dl::DLCookieJar jar;
    // Without a Domain attribute the cookie belongs to this very host. That is why a.example.test
    // below gets "wide" but not "sid".
    jar.store("cdn.example.test", "sid=abc; Path=/; HttpOnly");
    // The Domain covers the named host and those below it, and its leading dot makes no
    // difference: the deletion further down names example.test without the dot and still finds
    // this cookie.
    jar.store("cdn.example.test", "wide=1; Domain=.example.test; Secure");
    jar.store("evil.other.test", "x=1; Domain=example.test");  // not its domain: refused
    jar.store("keys.other.test", "k=2");
    // The pairs are joined with "; " in the order they were stored, and without their attributes.
    EXPECT_EQ(jar.cookieFor("cdn.example.test"), "sid=abc; wide=1");
    EXPECT_EQ(jar.cookieFor("a.example.test"), "wide=1");
    EXPECT_EQ(jar.cookieFor("keys.other.test"), "k=2");
    EXPECT_EQ(jar.cookieFor("attacker.test"), "");
    // A newer value replaces the old one; Max-Age=0 deletes it.
    jar.store("cdn.example.test", "sid=def");
    jar.store("cdn.example.test", "wide=0; Domain=example.test; Max-Age=0");
    EXPECT_EQ(jar.cookieFor("cdn.example.test"), "sid=def");
}

// Cookies from a server live only in the manager's memory. They are added while a request header
// is composed, and neither the options nor the cache index ever hold them.
TEST_F(ManagerFixture, ServerCookiesAreNeitherPersistedNorSharedAcrossHosts) {
    makeManager();
    ASSERT_EQ(manager->start(kUrl, headers("Accept: */*\r\n"), false), 0);
    // The two spellings of the header name are separate entries here, and both have to be read as
    // cookies.
    const CookieResponse response({{"Set-Cookie", "sid=abc; Path=/"}, {"set-cookie", "t=2"}});
    // The host is given with capitals, while the URLs below use lower case, so host names must
    // match without regard to case.
    manager->parseCookies(kKey, "Media.Example.Test", net::qo::HttpParams(response));
    EXPECT_EQ(manager->findOption("headers"), "Accept: */*\r\n");
    EXPECT_EQ(manager->writer()->getHttpCookie(kKey), "");
    // The port is not part of the match: the cookies came from the host without one and still go
    // to port 8080.
    EXPECT_EQ(manager->composeRequestHeader("http://media.example.test:8080/a.ts", 0, nullptr),
              "Accept: */*\r\nCookie: sid=abc; t=2\r\n");
    EXPECT_EQ(manager->composeRequestHeader("http://third.party.test/b.ts", 1, nullptr), "Accept: */*\r\n");
    // Joined to an existing Cookie line of the app.
    DLManagerTestPeer(*manager).setOptions(headers("Cookie: app=1\r\n"));
    // The cookies join the app's own line after "; " instead of forming a second Cookie line, and
    // the scheme of the URL makes no difference here.
    EXPECT_EQ(manager->composeRequestHeader("https://media.example.test/c.ts", 2, nullptr),
              "Cookie: app=1; sid=abc; t=2\r\n");
}

// ---- task creation ----

TEST_F(ManagerFixture, CreateTaskRejectsStoppedManagerAndInvertedRange) {
    makeManager();
    EXPECT_EQ(manager->createDLTask(kKey, kUrl, 0, 10, -1, false, nullptr), nullptr);  // not running
    // From here on the manager counts as running, so the next refusal can only come from the
    // range, 20 to 10.
    DLManagerTestPeer(*manager).setRunning();
    turbo::testkit::LogCapture log;
    EXPECT_EQ(manager->createDLTask(kKey, kUrl, 20, 10, -1, false, nullptr), nullptr);
    EXPECT_FALSE(log.matching("invalid range, range_start:20, range_end:10").empty());
}

TEST_F(ManagerFixture, TaskListStaysSortedByReadPosition) {
    makeManager();
    DLManagerTestPeer peer(*manager);
    // The starts are added out of order on purpose. The list must come out as 100, 200, 300.
    for (int64_t start : {300, 100, 200}) {
        peer.addTask(manager->doCreateDLTask(kKey, kUrl, start, start + 50, -1, false, nullptr));
    }
    auto tasks = peer.tasks();
    // Checked with ASSERT, because the lines after it index into the list.
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0]->curReadPosition(), 100);
    EXPECT_EQ(tasks[2]->curReadPosition(), 300);
    manager->stopAllTasks();
    // Stopping the tasks also takes them off the list, so nothing is left for a later stop to
    // visit.
    EXPECT_EQ(peer.taskCount(), 0u);
}

// ---- scheduler choice ----

TEST_F(ManagerFixture, SchedulerFollowsMediaType) {
    struct Case {
        int32_t mediaType;
        bool parsed;
        int expected;
    };
    // Type 1, the HLS scheduler, needs a known segment list or a VOD playlist. A live playlist
    // gets it only once parsed, while a VOD gets it before that. Everything else stays with type
    // 0.
    const std::vector<Case> cases = {
        {velora::kDLMediaTypeUnknown, false, 0},  {velora::kDLMediaTypeFile, true, 0},
        {velora::kDLMediaTypeM3u8Other, true, 0}, {velora::kDLMediaTypeM3u8Live, false, 0},
        {velora::kDLMediaTypeM3u8Live, true, 1},  {velora::kDLMediaTypeM3u8Vod, false, 1},
    };
    for (const auto& c : cases) {
        // A new manager for each row, so that no scheduler chosen for the row before is still in
        // place.
        makeManager();
        DLManagerTestPeer(*manager).setMediaType(c.mediaType, c.parsed);
        manager->switchDLSchedulerIfNeeded();
        ASSERT_NE(manager->scheduler(), nullptr);
        EXPECT_EQ(manager->scheduler()->getType(), c.expected) << c.mediaType << " " << c.parsed;
    }
}

// The fragmented-MP4 preview asks the progressive scheduler where a
// fragment's first key frame ends; without a parser it never finds out.
TEST_F(ManagerFixture, ProgressiveSchedulerCarriesTheMoofParser) {
    makeManager();
    DLManagerTestPeer(*manager).setMediaType(velora::kDLMediaTypeFile, true);
    manager->switchDLSchedulerIfNeeded();
    // The cast gives null for any other kind of scheduler, which the ASSERT catches before the
    // pointer is used.
    auto normal = std::dynamic_pointer_cast<velora::NormalDLScheduler>(manager->scheduler());
    ASSERT_NE(normal, nullptr);
    ASSERT_TRUE(static_cast<bool>(normal->moofKeyFrameEndParser()));
    // Sixteen zero bytes hold no fragment. The result is compared with a direct call of the parser
    // and not with a number, so the test is about the connection between the two and not about the
    // parsing.
    const std::vector<uint8_t> notABox(16, 0);
    EXPECT_EQ(normal->moofKeyFrameEndParser()(notABox, 100), dl::DLMoofParser::firstKeyFrameEndOf(notABox, 100));
}

TEST_F(ManagerFixture, SchedulerIsReplacedOnlyWhenTheKindChanges) {
    makeManager();
    DLManagerTestPeer peer(*manager);
    peer.setMediaType(velora::kDLMediaTypeM3u8Live, false);
    manager->switchDLSchedulerIfNeeded();
    // Holding this pointer keeps the first scheduler alive. Its address cannot be used again, so a
    // different pointer later on really means a different scheduler.
    const auto first = manager->scheduler();
    manager->switchDLSchedulerIfNeeded();
    EXPECT_EQ(manager->scheduler(), first);
    // The kind stays live. The parsed flag alone changes the choice from type 0 to type 1 and so
    // forces the replacement.
    peer.setMediaType(velora::kDLMediaTypeM3u8Live, true);
    manager->switchDLSchedulerIfNeeded();
    EXPECT_NE(manager->scheduler(), first);
    EXPECT_EQ(manager->scheduler()->getType(), 1);
}

TEST_F(ManagerFixture, RangeNoticesAreThrottledUnlessForced) {
    // Moves the time on by 10 seconds before anything is recorded, so that the first unforced
    // notice is due.
    clock->advanceUs(10000000);
    makeManager();
    DLManagerTestPeer peer(*manager);
    manager->notifyPlayRangeUpdate(false);
    const int64_t first = peer.lastRangeNotifyMs();
    EXPECT_EQ(first, clock->nowUs() / 1000);
    clock->advanceUs(400000);
    manager->notifyPlayRangeUpdate(false);
    clock->advanceUs(400000);
    manager->notifyPlayRangeUpdate(false);
    // The calls after 400 and 800 ms are both too early. They must not move the recorded time
    // either, or frequent calls would put off the next notice for ever.
    EXPECT_EQ(peer.lastRangeNotifyMs(), first);
    manager->notifyPlayRangeUpdate(true);
    // Forcing ignores the wait but records its time, 400 + 400 = 800 ms after the first notice,
    // and the wait starts again from there.
    EXPECT_EQ(peer.lastRangeNotifyMs(), first + 800);
    clock->advanceUs(1001000);
    manager->notifyPlayRangeUpdate(false);
    // Another 1001 ms have passed since the forced notice, so an unforced one goes through again:
    // 800 + 1001 = 1801.
    EXPECT_EQ(peer.lastRangeNotifyMs(), first + 1801);
}

TEST_F(ManagerFixture, RangeNoticesOffWhenRangeReportsAreDisabled) {
    provider->set("vl_enable_range", "0");
    makeManager();
    manager->setConfig();
    DLManagerTestPeer peer(*manager);
    const int64_t before = peer.lastRangeNotifyMs();
    // Forcing overrides the wait but not the setting, so the recorded time must stay as it was.
    manager->notifyPlayRangeUpdate(true);
    manager->notifyPlayRangeUpdate(false);
    EXPECT_EQ(peer.lastRangeNotifyMs(), before);
}

// ---- statistics ----

std::string statValue(velora::VeloraStat& stat, std::string_view key) { return stat.get(key); }

// With no connection there is nothing to divide the send time by, so the averages are left out and
// read as empty strings. The plain figures are still reported.
TEST_F(ManagerFixture, StatisticsWithoutConnectionsHaveNoTimingKeys) {
    makeManager();
    velora::VeloraStat stat(7);
    manager->onCollectStat(&stat);
    EXPECT_EQ(statValue(stat, velora::VeloraStat::STAT_KEY_SEND), "");
    EXPECT_EQ(statValue(stat, velora::VeloraStat::STAT_KEY_TASK_COUNT), "");
    EXPECT_EQ(statValue(stat, velora::VeloraStat::STAT_KEY_STORAGE_TYPE), "0");
    EXPECT_EQ(statValue(stat, velora::VeloraStat::STAT_KEY_DL_MANAGER_STATE), "0");
}

TEST_F(ManagerFixture, StatisticsAverageAndSwitchRows) {
    makeManager();
    DLManagerTestPeer peer(*manager);
    peer.setConnections({10, 20, 31});
    peer.setSwitch("http://alt.example.test/m.mp4?token=t0k", dl::kDLSwitchStateFailed, 7, 404);
    peer.setRedirect("http://a.test/x?sig=1", "http://b.test/y?sig=2");
    auto options = std::make_shared<DLManager::Options>();
    (*options)["a_ext"] = "ext value";
    peer.setOptions(options);
    velora::VeloraStat stat(7);
    manager->onCollectStat(&stat);
    using S = velora::VeloraStat;
    // Whole numbers only: 10 + 20 + 31 = 61, and 61 / 3 = 20.
    EXPECT_EQ(statValue(stat, S::STAT_KEY_SEND), "20");
    EXPECT_EQ(statValue(stat, S::STAT_KEY_TASK_COUNT), "3");
    EXPECT_EQ(statValue(stat, S::STAT_KEY_SWITCH_SAME_SOURCE_FAILED_CODE), "404");
    EXPECT_EQ(statValue(stat, S::STAT_KEY_EXT), "ext value");
    // Signed queries never reach the statistics.
    EXPECT_EQ(statValue(stat, S::STAT_KEY_SWITCH_SAME_SOURCE_URL), "http://alt.example.test/m.mp4");
    EXPECT_EQ(statValue(stat, S::STAT_KEY_REDIR_FROM_URL), "http://a.test/x");
    EXPECT_EQ(statValue(stat, S::STAT_KEY_REDIR_URL), "http://b.test/y");

    // The failure code of 404 is still set although the switch has succeeded. It must not be
    // reported then, so the row is left out.
    peer.setSwitch("http://alt.example.test/m.mp4", dl::kDLSwitchStateSucceeded, 0, 404);
    // A second object, because the rows collected above would still be in the first one.
    velora::VeloraStat second(7);
    manager->onCollectStat(&second);
    EXPECT_EQ(statValue(second, S::STAT_KEY_SWITCH_SAME_SOURCE_FAILED_CODE), "");
    EXPECT_EQ(statValue(second, S::STAT_KEY_SWITCH_SAME_SOURCE_STATE), "5");
}

TEST_F(ManagerFixture, UserTypesAreReportedJoinedByABar) {
    using S = velora::VeloraStat;
    makeManager();
    // Each step collects into a new object, so a value left from the step before cannot pass for a
    // result.
    velora::VeloraStat none(7);
    manager->onCollectStat(&none);
    EXPECT_EQ(statValue(none, S::STAT_KEY_DOWNLOADER_USER_TYPE), "");
    manager->appendUserType("1");
    velora::VeloraStat one(7);
    manager->onCollectStat(&one);
    EXPECT_EQ(statValue(one, S::STAT_KEY_DOWNLOADER_USER_TYPE), "1");
    manager->appendUserType("3");
    // "0" is a type like any other and must not be dropped as empty. The types come out in the
    // order they were added.
    manager->appendUserType("0");
    velora::VeloraStat three(7);
    manager->onCollectStat(&three);
    EXPECT_EQ(statValue(three, S::STAT_KEY_DOWNLOADER_USER_TYPE), "1|3|0");
}

// The two collections differ only in the exit duration: 2500 brings no dump and 3500 brings one,
// so the limit lies between them. Result 0 in both rules out a playback error as the reason.
TEST_F(ManagerFixture, TaskDumpOnlyForAbnormalPlaybackOrDetailedLevel) {
    provider->set("vl_upload_qonet_stat", "1");
    makeManager();
    manager->setConfig();
    DLManagerTestPeer peer(*manager);
    // The range 0 to 99 gives the dump a number that can be looked for.
    peer.addTask(manager->doCreateDLTask(kKey, kUrl, 0, 99, -1, false, nullptr));
    using S = velora::VeloraStat;
    velora::VeloraStat normal(3);
    normal.setStat(S::STAT_KEY_RESULT, 0, false);
    normal.setStat(S::STAT_KEY_PLAY_ALL_EXIT_DUR, 2500, false);
    manager->onCollectStat(&normal);
    EXPECT_EQ(statValue(normal, S::STAT_KEY_DL_TASK_STATE), "");

    velora::VeloraStat slowExit(3);
    slowExit.setStat(S::STAT_KEY_RESULT, 0, false);
    slowExit.setStat(S::STAT_KEY_PLAY_ALL_EXIT_DUR, 3500, false);
    manager->onCollectStat(&slowExit);
    const std::string dump = statValue(slowExit, S::STAT_KEY_DL_TASK_STATE);
    EXPECT_EQ(dump.substr(0, 4), "0,0,");
    // Checks only the piece that holds the task's range and prints the whole dump on failure, so
    // other fields can change without breaking the test.
    EXPECT_NE(dump.find(",0,0,99,"), std::string::npos) << dump;
}

}  // namespace mgr_test
