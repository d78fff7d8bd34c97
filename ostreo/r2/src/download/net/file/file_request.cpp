#include "ostreo/r2/src/download/net/file/file_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ostreo/r2/src/utils/fd_io.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace net::qo {

FileResponse::FileResponse(int32_t status, int64_t length) : _status(status) {
    if (length > 0) _headers.emplace("Content-Length", std::to_string(length));
}

FileRequest::FileRequest() : mLoop("velora_FileRequest") {}

FileRequest::~FileRequest() {
    if (mFd >= 0 && mOwnsFd) ::close(mFd);
}

std::shared_ptr<FileRequest> FileRequest::CreateRequest(const std::string& path) {
    std::shared_ptr<FileRequest> request(new FileRequest());
    request->setFilePath(path);
    return request;
}

void FileRequest::setFilePath(const std::string& path) {
    VLOGD("path:%s", path.c_str());
    mPath = path;
}

void FileRequest::SetRequestParams(RequestParamsType type, int64_t value) {
    if (type != RequestParamsType::kFileDescriptor || value < 1 || value > INT32_MAX) return;
    mFd = static_cast<int>(value);
    mOwnsFd = false;
}

void FileRequest::Start(std::shared_ptr<IEventDelegate> delegate) {
    if (!mLoop.start()) {
        VLOGW("TaskQueue Start Failed");
        if (delegate) delegate->OnError(kNetErrorLoopStart, "TaskQueue Start Failed", 0);
        return;
    }
    VLOGD("this:%p", static_cast<void*>(this));
    // The delegate is handed to the loop with the task, so it is only ever
    // touched there (and by the finalizer once the loop is gone).
    mLoop.post(TURBO_HERE, [self = shared_from_this(), delegate = std::move(delegate)]() mutable {
        self->startDownload(std::move(delegate));
    });
}

void FileRequest::startDownload(std::shared_ptr<IEventDelegate> delegate) {
    mDelegate = std::move(delegate);
    // Only a regular file: a FIFO would hold this loop until a writer came,
    // and reads here are by position.
    if (mFd < 0) mFd = r2::openRegularFile(mPath.c_str(), O_RDONLY);
    if (mFd < 0) {
        if (mDelegate) mDelegate->OnError(kNetErrorFileOpen, "", mReadPosition);
        return;
    }
    FileResponse response(200, r2::FileUtils::getFileSize(mFd));
    if (mDelegate) mDelegate->OnResponseStarted(*this, response);
}

void FileRequest::ReadData() {
    mLoop.post(TURBO_HERE, [self = shared_from_this()] { self->onLoop(); });
}

void FileRequest::onLoop() {
    if (mFd < 0) return;
    if (!mBuffer) {
        mBuffer = std::make_unique<char[]>(kReadBufferSize);
        mBufferLen = kReadBufferSize;
    }
    ssize_t n = ::pread(mFd, mBuffer.get(), static_cast<size_t>(mBufferLen), mReadPosition);
    if (n > 0) {
        mReadPosition += n;
        if (mDelegate) mDelegate->OnDataReceived(*this, mBuffer.get(), static_cast<int32_t>(n));
    } else if (n < 0) {
        int error = errno;
        VLOGW("fd:%d,ret:%d,error:%d,%s,mBufferLen:%d,mReadPosition:%lld", mFd, static_cast<int>(n), error,
              std::strerror(error), static_cast<int>(mBufferLen), static_cast<long long>(mReadPosition));
        if (mDelegate) mDelegate->OnError(kNetErrorFileRead, "", mReadPosition);
    } else {
        if (mDelegate) mDelegate->OnSucceeded(mReadPosition);
    }
}

void FileRequest::DestroyRequest() {
    NetRequestStopHelper::threadPool().execute(
        [self = shared_from_this()] { self->mLoop.teardown([raw = self.get()] { raw->mDelegate.reset(); }); });
}

}  // namespace net::qo
