/*
 * Checks how a URL's scheme and origin decide which request it gets. The first test reads
 * routeRequestUrl through a table. The fixture tests go on to createRoutedRequest, with a real
 * file, a registered stream and a fake module whose URL list shows what reached the network side.
 * The last tests use the process-wide NetManagerAdapter that CreateRequestFrom relies on. Streams
 * and the adapter are shared by the whole process, so the tests that add a stream remove it again
 * by its URL.
 */
#include "ostreo/r2/src/download/net/front/request_router.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "ostreo/r2/src/download/net/file/file_request.h"
#include "ostreo/r2/src/download/net/front/testing/recording_delegate.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/r2/src/download/net/stream/stream_request.h"
#include "ostreo/turbo/test_support.h"

namespace net::qo {
namespace {

namespace fs = std::filesystem;
using requesttest::RecordingDelegate;

// A request that does nothing; only its identity matters here.
class RouterInertRequest final : public IRequest {
public:
    int32_t SetHttpMethod(const std::string&) override { return 0; }
    bool AddHeaders(const std::string&) override { return true; }
    void AddPreResolveDns(const std::string&, const std::string&) override {}
    void SetRequestParams(RequestParamsType, const std::string&) override {}
    void SetRequestParams(RequestParamsType, int64_t) override {}
    void Start(std::shared_ptr<IEventDelegate>) override {}
    void ReadData() override {}
    void Pause() override {}
    void DisableCache() override {}
    void SetLoadFlagExt(int32_t) override {}
    void SetRequestTimeoutMS(int32_t) override {}
    std::vector<std::string> GetMetricInfoArray() override { return {}; }
    void DestroyRequest() override {}
};

// A network module that records the URLs it was asked for.
class RouterRecordingModule final : public INetManager {
public:
    // Records the URL before handing out the inert request, so an empty list means the router did
    // not ask the module. A std::string is built from url, which must therefore not be null; the
    // router turns null away earlier.
    std::shared_ptr<IRequest> CreateRequest(const char* url) override {
        urls.emplace_back(url);
        return std::make_shared<RouterInertRequest>();
    }
    void AddPreconnection(const char*, int) override {}
    bool IsInited() override { return inited; }
    void preConnect(const char*, int) override {}
    NetModuleType GetNetModuleType() override { return NetModuleType::kFFmpeg; }
    bool IsFeatureSupported(NetFeatureType) override { return false; }

    // Read by the router through IsInited before it asks for a request; a test sets it to false to
    // see module URLs turned away.
    bool inited = true;
    std::vector<std::string> urls;
};

// A stream that ends at once.
class RouterEndedStream final : public stream::MediaInputStream {
public:
    // Ends the stream on the first read, so a request over it succeeds with a total of 0 and no
    // data event.
    int read(char*, int, int) override { return -1; }
    void close() override {}
};

TEST(RequestRouterTest, ChoosesTheKindByScheme) {
    // One row per URL and origin. A refused row expects an empty target, a file row the bare path,
    // and the other rows the URL unchanged.
    struct Case {
        const char* url;
        UrlOrigin origin;
        RequestKind kind;
        const char* target;
    };
    constexpr UrlOrigin app = UrlOrigin::kOpenedByApp;
    constexpr UrlOrigin remote = UrlOrigin::kFromRemote;
    const std::vector<Case> cases = {
        {"cestream://a", app, RequestKind::kAppStream, "cestream://a"},
        {"cachedfile:///data/x.mp4", app, RequestKind::kFile, "/data/x.mp4"},
        {"/data/x.mp4", app, RequestKind::kFile, "/data/x.mp4"},
        {"file:///data/x.mp4", app, RequestKind::kFile, "/data/x.mp4"},
        {"http://h/cestream://a", app, RequestKind::kModule, "http://h/cestream://a"},
        {"https://h/v.mp4?sig=1", app, RequestKind::kModule, "https://h/v.mp4?sig=1"},
        {"xcestream://a", app, RequestKind::kModule, "xcestream://a"},
        // From a response or a playlist: http and https only.
        {"http://h/a", remote, RequestKind::kModule, "http://h/a"},
        {"HTTPS://h/a", remote, RequestKind::kModule, "HTTPS://h/a"},
        {"file:///etc/passwd", remote, RequestKind::kRefused, ""},
        {"FILE:///etc/passwd", remote, RequestKind::kRefused, ""},
        {"cachedfile:///x.mp4", remote, RequestKind::kRefused, ""},
        {"/etc/passwd", remote, RequestKind::kRefused, ""},
        {"cestream://a", remote, RequestKind::kRefused, ""},
        {"ftp://h/a", remote, RequestKind::kRefused, ""},
        {"concat:/a|/b", remote, RequestKind::kRefused, ""},
        {"subfile,,start,0,end,0,,:/etc/passwd", remote, RequestKind::kRefused, ""},
        {"data:text/plain,x", remote, RequestKind::kRefused, ""},
        {"httpx://h/a", remote, RequestKind::kRefused, ""},
        {" http://h/a", remote, RequestKind::kRefused, ""},
        {"http:/h", remote, RequestKind::kRefused, ""},
        {"", remote, RequestKind::kRefused, ""},
    };
    for (const Case& c : cases) {
        RequestRoute route = routeRequestUrl(c.url, c.origin);
        EXPECT_EQ(route.kind, c.kind) << c.url << " origin " << static_cast<int>(c.origin);
        EXPECT_EQ(route.target, c.target) << c.url;
    }
}

// Gives each test its own temporary directory holding a real x.mp4, so a refusal can't be mistaken
// for a missing file.
class RequestRouterFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ostreo_router_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before a test reads them. The text is 11 bytes long, which is the "data:11" expected
        // later.
        std::ofstream(root_ + "/x.mp4", std::ios::binary) << "local bytes";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Reads the first chunk through the request.
    static std::vector<std::string> firstChunk(const std::shared_ptr<IRequest>& request) {
        // Follows the order a request needs: Start, wait for the response, one ReadData, wait for
        // its outcome, then DestroyRequest. The second wait's result is not checked, since a
        // missing event shows up as a difference in the returned list.
        auto delegate = std::make_shared<RecordingDelegate>();
        request->Start(delegate);
        if (!delegate->waitForEvents(1)) return {};
        request->ReadData();
        delegate->waitForEvents(2);
        request->DestroyRequest();
        return delegate->events();
    }

    std::string root_;
};

TEST_F(RequestRouterFileTest, AppUrlsReachFilesStreamsAndTheModule) {
    auto module = std::make_shared<RouterRecordingModule>();
    const std::string path = root_ + "/x.mp4";
    // Three spellings of the same local path; each must lose its scheme, if it has one, and open
    // the same file.
    for (const std::string& url : {"cachedfile://" + path, "file://" + path, path}) {
        SCOPED_TRACE(url);
        auto request = createRoutedRequest(url.c_str(), UrlOrigin::kOpenedByApp, module);
        // The cast gives null both for a null request and for one of another kind. It is an ASSERT
        // because firstChunk dereferences the request.
        ASSERT_NE(dynamic_cast<FileRequest*>(request.get()), nullptr);
        EXPECT_EQ(firstChunk(request), (std::vector<std::string>{"started:200", "data:11"}));
    }

    // The stream is registered under the exact URL that is routed next.
    ASSERT_TRUE(
        stream::StreamManager::getInstance()->addStream("cestream://router", std::make_shared<RouterEndedStream>()));
    auto streamRequest = createRoutedRequest("cestream://router", UrlOrigin::kOpenedByApp, module);
    ASSERT_NE(dynamic_cast<stream::StreamRequest*>(streamRequest.get()), nullptr);
    // The single read meets the end of the stream at once, so "succeeded:0" follows the start with
    // no "data" line between.
    EXPECT_EQ(firstChunk(streamRequest), (std::vector<std::string>{"started:200", "succeeded:0"}));
    stream::StreamManager::getInstance()->removeStreamByUrl("cestream://router");

    auto moduleRequest = createRoutedRequest("http://h/cestream://a", UrlOrigin::kOpenedByApp, module);
    EXPECT_NE(dynamic_cast<RouterInertRequest*>(moduleRequest.get()), nullptr);
    // One entry in the list also proves that the three file URLs and the stream URL bypassed the
    // module.
    EXPECT_EQ(module->urls, std::vector<std::string>{"http://h/cestream://a"});
}

TEST_F(RequestRouterFileTest, RemoteUrlsNeverReachLocalFilesOrStreams) {
    // Must exist before the first refusal, as the lines logged from here on are counted below.
    turbo::testkit::LogCapture log;
    auto module = std::make_shared<RouterRecordingModule>();
    // Registered on purpose: the stream exists, so the null results below come from the origin of
    // the URL and not from an unknown stream.
    ASSERT_TRUE(
        stream::StreamManager::getInstance()->addStream("cestream://remote", std::make_shared<RouterEndedStream>()));
    const std::string path = root_ + "/x.mp4";
    const std::vector<std::string> refused = {"cachedfile://" + path, "file://" + path, path, "cestream://remote",
                                              "concat:" + path};
    for (const std::string& url : refused) {
        // Both entries are tried with each URL. CreateRequestFrom refuses before it touches the
        // process-wide adapter, so the fake module isn't needed there.
        EXPECT_EQ(createRoutedRequest(url.c_str(), UrlOrigin::kFromRemote, module), nullptr) << url;
        EXPECT_EQ(CreateRequestFrom(UrlOrigin::kFromRemote, url.c_str()), nullptr) << url;
    }
    EXPECT_TRUE(module->urls.empty());
    // Each entry logs one line per refused URL: 5 URLs through 2 entries make 10.
    EXPECT_EQ(log.count("request refused"), 2 * refused.size());
    stream::StreamManager::getInstance()->removeStreamByUrl("cestream://remote");

    // The same module still serves a remote https URL, so the refusals above are not caused by the
    // module.
    auto allowed = createRoutedRequest("https://h/seg1.ts", UrlOrigin::kFromRemote, module);
    EXPECT_NE(allowed, nullptr);
    EXPECT_EQ(module->urls, std::vector<std::string>{"https://h/seg1.ts"});
}

// Covers the three ways to get null without a refusal: a module that is not inited, no module, and
// no URL. The null URL must be caught before routing, because a string_view can't be built from a
// null pointer.
TEST(RequestRouterTest, ModuleRequestsNeedAnInitedModule) {
    auto module = std::make_shared<RouterRecordingModule>();
    module->inited = false;
    EXPECT_EQ(createRoutedRequest("http://h/a", UrlOrigin::kOpenedByApp, module), nullptr);
    EXPECT_EQ(createRoutedRequest("http://h/a", UrlOrigin::kOpenedByApp, nullptr), nullptr);
    EXPECT_EQ(createRoutedRequest(nullptr, UrlOrigin::kOpenedByApp, module), nullptr);
    // The module is not even asked while it is not inited.
    EXPECT_TRUE(module->urls.empty());
}

TEST(NetManagerAdapterTest, FrontUsesTheNetworkModuleForWebUrls) {
    // Asks for kModule1, yet the adapter must report kFFmpeg below: the type passed here does not
    // change which module is in use.
    NetManagerAdapter& adapter = NetManagerAdapter::Instance(NetModuleType::kModule1);
    // With or without a type, Instance returns the same object.
    EXPECT_EQ(&adapter, &NetManagerAdapter::Instance());
    EXPECT_TRUE(adapter.IsInited());
    EXPECT_EQ(adapter.GetNetModuleType(), NetModuleType::kFFmpeg);
    EXPECT_TRUE(adapter.IsFeatureSupported(NetFeatureType::kFeature0));
    // The URL layer hands bodies over as wire bytes: the range task inflates.
    EXPECT_TRUE(adapter.IsFeatureSupported(NetFeatureType::kRawGzipBody));

    // Both origins must end in the same kind of request for a web URL. The request is never
    // started, so nothing has to listen on that port.
    for (UrlOrigin origin : {UrlOrigin::kOpenedByApp, UrlOrigin::kFromRemote}) {
        auto request = CreateRequestFrom(origin, "http://127.0.0.1:9/v.mp4");
        EXPECT_NE(dynamic_cast<FFmpegNetRequest*>(request.get()), nullptr);
        // EXPECT lets the test go on after a failure, hence the null check. DestroyRequest is due
        // even for a request that was not started.
        if (request) request->DestroyRequest();
    }
    // The adapter's own entry treats the URL as opened by the app, so a bare path gives a file
    // request. The same path from a remote origin gives null below.
    auto local = adapter.CreateRequest("/tmp/v.mp4");
    EXPECT_NE(dynamic_cast<FileRequest*>(local.get()), nullptr);
    local->DestroyRequest();
    EXPECT_EQ(CreateRequestFrom(UrlOrigin::kFromRemote, "/tmp/v.mp4"), nullptr);
}

TEST(NetManagerAdapterTest, UnknownModuleTypesAreLoggedAndIgnored) {
    struct Case {
        int32_t type;
        bool logged;
    };
    // 7 and -1 lie outside the enum's named values and must be logged; 0 and 3 are named and pass
    // silently. The enum has a fixed int32_t base, so casting 7 or -1 to it is well defined.
    for (const Case c : {Case{7, true}, Case{-1, true}, Case{0, false}, Case{3, false}}) {
        SCOPED_TRACE(c.type);
        // A new capture for each case, so the count of 0 or 1 belongs to this type alone.
        turbo::testkit::LogCapture log;
        NetManagerAdapter::SetNetModuleType(static_cast<NetModuleType>(c.type));
        EXPECT_EQ(log.count("invalid netModuleType ignored, netModuleType:" + std::to_string(c.type)),
                  c.logged ? 1u : 0u);
        // Holds for the accepted types as well: after type 0 the module in use is still kFFmpeg.
        EXPECT_EQ(NetManagerAdapter::Instance().GetNetModuleType(), NetModuleType::kFFmpeg);
        EXPECT_TRUE(NetManagerAdapter::Instance().IsInited());
    }
}

}  // namespace
}  // namespace net::qo
