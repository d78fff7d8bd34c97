#pragma once

// Serves a local file (a cached file, a "file://" URL or a plain path) as a
// 200 response read in 32 KiB chunks, through the same request interface as a
// network fetch. Configure and Start from one thread; delegate calls come on
// the request's own loop "velora_FileRequest"; DestroyRequest from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/i_request.h"
#include "ostreo/r2/src/download/net/net_request_stop_helper.h"

namespace net::qo {

// Status and a "Content-Length" header (only for a length above 0).
class FileResponse final : public IResponse {
public:
    FileResponse(int32_t status, int64_t length);

    int32_t GetHttpStatusCode() const override { return _status; }
    std::string GetHttpStatusText() const override { return {}; }
    HeaderMap GetResponseHeaders() const override { return _headers; }
    bool EnumerateHeaderLines(size_t&, std::string&, std::string&) const override { return false; }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return 0; }
    std::string Negotiated_protocol() const override { return {}; }
    std::string Proxy() const override { return {}; }
    std::string GetStatusLine() const override { return {}; }
    bool IsKeepAlive() const override { return false; }

private:
    int32_t _status;
    HeaderMap _headers;
};

// Reads the whole file from offset 0, one chunk per ReadData; ranges and
// headers are ignored. A descriptor handed over with kFileDescriptor is read
// instead of the path and left open.
class FileRequest final : public IRequest, public std::enable_shared_from_this<FileRequest> {
public:
    static constexpr int64_t kReadBufferSize = 32768;

    static std::shared_ptr<FileRequest> CreateRequest(const std::string& path);
    ~FileRequest() override;

    void setFilePath(const std::string& path);

    int32_t SetHttpMethod(const std::string&) override { return 0; }
    bool AddHeaders(const std::string&) override { return false; }
    void AddPreResolveDns(const std::string&, const std::string&) override {}
    void SetRequestParams(RequestParamsType, const std::string&) override {}
    void SetRequestParams(RequestParamsType type, int64_t value) override;
    void Start(std::shared_ptr<IEventDelegate> delegate) override;
    void ReadData() override;
    void Pause() override {}
    void DisableCache() override {}
    void SetLoadFlagExt(int32_t) override {}
    void SetRequestTimeoutMS(int32_t) override {}
    std::vector<std::string> GetMetricInfoArray() override { return {}; }
    void DestroyRequest() override;

private:
    FileRequest();

    // On the request's loop.
    void startDownload(std::shared_ptr<IEventDelegate> delegate);
    void onLoop();

    std::shared_ptr<IEventDelegate> mDelegate;  // loop only
    std::unique_ptr<char[]> mBuffer;
    int64_t mBufferLen = 0;
    std::string mPath;
    int mFd = -1;
    bool mOwnsFd = true;
    int64_t mReadPosition = 0;
    // Last member: its tasks hold this request.
    RequestTaskLoop mLoop;
};

}  // namespace net::qo
