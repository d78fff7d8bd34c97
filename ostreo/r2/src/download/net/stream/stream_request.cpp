/*
 * Pulls bytes from an app stream on a task loop and pushes them to a delegate. Start launches the
 * loop and posts startDownload, which announces the response and schedules onLoop; each onLoop
 * makes one read, then schedules the next, at once after data or after a growing delay when
 * nothing came. Pausing breaks this chain and ReadData posts a task that restarts it. The end, an
 * error or teardown takes the delegate away, so whichever comes first gives the last callback.
 */
#include "ostreo/r2/src/download/net/stream/stream_request.h"

#include <algorithm>
#include <new>
#include <utility>

#include "ostreo/r2/src/download/net/net_request_stop_helper.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace stream {

namespace {

// Tag of the read-chain tasks, so a resume can drop a waiting one.
const int32_t kStreamReadTaskId = turbo::TaskQueue::generateTaskId();

turbo::TaskQueue makeStreamRequestQueue(std::shared_ptr<turbo::Looper> looper) {
    if (looper) return turbo::TaskQueue(std::move(looper));
    return turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_StreamRequest", false, false);
}

}  // namespace

std::shared_ptr<StreamRequest> StreamRequest::CreateRequest(std::shared_ptr<MediaInputStream> stream,
                                                            std::shared_ptr<turbo::Looper> looper) {
    return std::shared_ptr<StreamRequest>(new StreamRequest(std::move(stream), std::move(looper)));
}

StreamRequest::StreamRequest(std::shared_ptr<MediaInputStream> stream, std::shared_ptr<turbo::Looper> looper)
    : mStream(std::move(stream)), mTaskQueue(makeStreamRequestQueue(std::move(looper))) {}

StreamRequest::~StreamRequest() = default;

bool StreamRequest::isTerminal() const {
    const int32_t state = mState.load();
    return state == kStateCompleted || state == kStateFailed;
}

// Hands out a copy, so the callback runs without the mutex held and the delegate outlives a
// takeDelegate that comes in between.
std::shared_ptr<net::qo::IRequest::IEventDelegate> StreamRequest::currentDelegate() {
    std::lock_guard lock(mDelegateMutex);
    return mDelegate;
}

// Moving out leaves mDelegate null, so only one caller gets the delegate and a cancel cannot
// follow an end or error.
std::shared_ptr<net::qo::IRequest::IEventDelegate> StreamRequest::takeDelegate() {
    std::lock_guard lock(mDelegateMutex);
    return std::move(mDelegate);
}

void StreamRequest::Start(std::shared_ptr<IEventDelegate> delegate) {
    VLOGD("this:%p", static_cast<void*>(this));
    bool running = false;
    {
        std::lock_guard lock(mStartMutex);
        if (mStream && !mDestroyed) {
            if (!mLoopStarted) mLoopStarted = mTaskQueue.start();
            running = mLoopStarted;
        }
    }
    // Covers a null stream, a destroyed request and a loop that will not start. The error is given
    // on the caller's thread and the delegate is not stored, so it gets no cancel later.
    if (!running) {
        VLOGW("TaskQueue Start Failed");
        if (delegate) delegate->OnError(net::qo::kNetErrorStreamStart, "TaskQueue Start Failed", 0);
        return;
    }
    if (!mBuffer) mBuffer.reset(new (std::nothrow) char[kReadBufferSize]);
    if (!mBuffer) {
        VLOGE("alloc read buffer failed!");
        if (delegate) delegate->OnError(net::qo::kNetErrorStreamStart, "alloc read buffer failed!", 0);
        return;
    }
    {
        std::lock_guard lock(mDelegateMutex);
        mDelegate = std::move(delegate);
    }
    // Posted after mDelegate is set, so the first task finds it.
    mTaskQueue.post(TURBO_HERE, [self = shared_from_this()] { self->startDownload(); });
}

void StreamRequest::startDownload() {
    TURBO_ASSERT_ON_LOOP(mTaskQueue);
    mState.store(kStateStarted);
    if (auto delegate = currentDelegate()) {
        StreamResponse response(0);
        delegate->OnResponseStarted(*this, response);
    }
    // The delegate may have paused in OnResponseStarted; resumeOnLoop then schedules the first
    // read.
    if (!mPaused.load() && mState.load() != kStateFailed) scheduleLoop(0);
}

void StreamRequest::scheduleLoop(int64_t delayUs) {
    if (mLoopPending) return;
    mLoopPending = mTaskQueue.postRepeatedInternal(TURBO_HERE, kStreamReadTaskId, delayUs, 0,
                                                   [self = shared_from_this()] { self->onLoop(); });
}

void StreamRequest::onLoop() {
    TURBO_ASSERT_ON_LOOP(mTaskQueue);
    mLoopPending = false;
    const int32_t state = mState.load();
    if (mPaused.load() || state == kStateFailed) {
        VLOGD("mgr is paused or stopped");
        return;
    }
    if (state == kStateCompleted) {
        VLOGD("task is completed, _onLoop exit.");
        return;
    }
    bool gotNothing = false;
    // A pause made during the read does not hold back its bytes; it only stops the next read from
    // being scheduled.
    if (!readDataFromInputStream(gotNothing) || mPaused.load() || mState.load() == kStateFailed) return;
    if (gotNothing) {
        mIdleDelayUs = mIdleDelayUs == 0 ? kIdleFirstDelayUs : std::min(mIdleDelayUs * 2, kIdleMaxDelayUs);
    } else {
        mIdleDelayUs = 0;
    }
    scheduleLoop(mIdleDelayUs);
}

bool StreamRequest::readDataFromInputStream(bool& gotNothing) {
    const int n = mStream->read(mBuffer.get(), 0, kReadBufferSize);
    if (n == 0) {
        gotNothing = true;
        return true;
    }
    if (n == -1) {
        if (!isTerminal()) {
            mState.store(kStateCompleted);
            if (auto delegate = currentDelegate()) delegate->OnSucceeded(mTotalRead);
        }
        // The pause makes onLoop stop although true is returned, and the dropped delegate leaves
        // teardown nothing to cancel.
        pause(true);
        takeDelegate();
        return true;
    }
    // A count beyond the buffer would hand out bytes past its end.
    if (n < -1 || n > kReadBufferSize) {
        mState.store(kStateFailed);
        VLOGE("read occur error, result:%d", n);
        if (auto delegate = currentDelegate()) delegate->OnError(net::qo::kNetErrorRead, "", mTotalRead);
        pause(true);
        takeDelegate();
        return false;
    }
    mTotalRead += n;
    if (!isTerminal()) {
        mState.store(kStateReceiving);
        if (auto delegate = currentDelegate()) delegate->OnDataReceived(*this, mBuffer.get(), n);
    }
    return true;
}

void StreamRequest::pause(bool pause) {
    VLOGD("this:%p, state:%d, isPause:%d", static_cast<void*>(this), static_cast<int>(mState.load()), pause ? 1 : 0);
    if (pause) {
        mPaused.store(true);
        return;
    }
    // The resume runs on the loop, which alone schedules reads: one chain.
    if (mPaused.load()) mTaskQueue.post(TURBO_HERE, [self = shared_from_this()] { self->resumeOnLoop(); });
}

void StreamRequest::resumeOnLoop() {
    TURBO_ASSERT_ON_LOOP(mTaskQueue);
    // Of several resumes posted for one pause, only the first passes the exchange, so the rest do
    // not disturb the chain.
    if (isTerminal() || !mPaused.exchange(false)) return;
    // A read waiting out an idle delay is replaced by one at once.
    mTaskQueue.removePendingTasks(kStreamReadTaskId);
    mLoopPending = false;
    mIdleDelayUs = 0;
    scheduleLoop(0);
}

void StreamRequest::ReadData() {
    // An ended or failed stream stays so: it is not read again.
    int32_t state = mState.load();
    // compare_exchange_weak reloads state when it fails, so a completion or failure set meanwhile
    // on the loop ends the retries instead of being overwritten.
    while (state != kStateCompleted && state != kStateFailed && !mState.compare_exchange_weak(state, kStateReadData)) {
    }
    pause(false);
}

// After an end or error the delegate taken here is null and OnCanceled is skipped.
void StreamRequest::stopAll(bool notify) {
    auto delegate = takeDelegate();
    pause(true);
    if (notify && delegate) delegate->OnCanceled();
}

std::vector<std::string> StreamRequest::GetMetricInfoArray() {
    return {"0", "0", "", "0", "", "-1", "-1", "1", "0", "0"};
}

void StreamRequest::DestroyRequest() {
    const int64_t startUs = turbo::monotonicNowUs();
    // Runs on the pool, so a delegate callback on the request's own loop may call this without the
    // detach waiting on itself.
    net::qo::NetRequestStopHelper::threadPool().execute([self = shared_from_this(), startUs] {
        bool started = false;
        {
            std::lock_guard lock(self->mStartMutex);
            // A second DestroyRequest stops here, so there is one detach and at most one cancel.
            if (self->mDestroyed) return;
            self->mDestroyed = true;
            started = self->mLoopStarted;
        }
        if (started) {
            // The raw pointer relies on self, which this pool task holds until the detach has
            // returned.
            self->mTaskQueue.detachFromLooperWithFinalizer(TURBO_HERE, [raw = self.get()] { raw->stopAll(true); });
        }
        VLOGD("DestroyRequest time=%lldus", static_cast<long long>(turbo::monotonicNowUs() - startUs));
    });
}

}  // namespace stream
