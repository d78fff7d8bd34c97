#pragma once

// Fixture of the cache writer tests: a fresh cache tree, the writer's test
// doubles and a writer built on them, on the shared writer loop or on a loop
// of a hand-driven clock. Test code only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_doubles.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace writer_test {

inline const std::string kWriterTestKey = "0123456789abcdef0123456789abcdef";

class WriterFixture : public mc_test::CacheDirFixture {
protected:
    void SetUp() override {
        mc_test::CacheDirFixture::SetUp();
        utils = std::make_shared<CacheUtils>();
        ASSERT_EQ(utils->initCacheDirs(), 0);
        listener = std::make_shared<FakeWriterListener>();
        provider = std::make_shared<FakeUserInfoProvider>();
    }
    void TearDown() override {
        if (writer) writer->stop();
        writer.reset();
        mc_test::CacheDirFixture::TearDown();
    }

    // Builds the writer; with `fakeClock` its tasks run on a loop of that
    // clock instead of the shared writer loop.
    void makeWriter(const std::string& movePath = "", const std::string& fileName = "",
                    std::shared_ptr<turbo::testkit::FakeClock> fakeClock = nullptr) {
        auto ops = std::make_unique<FakeCacheOps>(utils->getFileDir());
        cacheOps = ops.get();
        counters = ops->counters;
        DLAssetWriter::Environment env;
        if (fakeClock) env.looper = turbo::Looper::create("velora_Writer", 0, fakeClock);
        writer = std::make_shared<DLAssetWriter>(kWriterTestKey, utils, provider, listener, movePath, fileName,
                                                 std::move(ops), env);
    }

    std::string lockPath() { return utils->getIdxPath() + kWriterTestKey + ".lock"; }

    static void sendData(DLAssetWriter& w, const std::string& urlIndex, int64_t pos, int64_t len) {
        DLTaskMessage message;
        message._type = kDLTaskMessageData;
        message._urlIndex = urlIndex;
        message._position = pos;
        message._length = len;
        message._data = patternBlock(pos, len);
        w.handleDLTaskMessage(message, false);
    }
    // Sends a block once the writer has memory for it, as range tasks do.
    static void sendDataWhenAllowed(DLAssetWriter& w, const std::string& urlIndex, int64_t pos, int64_t len) {
        while (!w.queryMemoryForLoadData(urlIndex, -1, pos, len)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sendData(w, urlIndex, pos, len);
    }
    // Over its memory limit the cache drops unwritten bytes that were read
    // already, and the scheduler fetches the holes again: does the latter
    // until every byte is in the file, or the limit passes.
    static bool refetchHolesUntilSaved(DLAssetWriter& w, const std::string& urlIndex, int64_t block,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!w.isSaveComplete(urlIndex)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            int64_t start = 0, last = -1;
            if (!w.findFirstHole(urlIndex, start, last) || last < start) {
                // What is missing is still on its way to the file.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const int64_t length = last - start + 1;
            for (int64_t pos = start; pos < start + length; pos += block) {
                sendDataWhenAllowed(w, urlIndex, pos, std::min(block, start + length - pos));
            }
        }
        return true;
    }
    static void sendHead(DLAssetWriter& w, const std::string& urlIndex, int64_t size) {
        DLTaskMessage message;
        message._type = kDLTaskMessageHead;
        message._urlIndex = urlIndex;
        message._position = size;
        w.handleDLTaskMessage(message, false);
    }
    static void sendFinished(DLAssetWriter& w, const std::string& urlIndex, int64_t size, bool overwrite) {
        DLTaskMessage message;
        message._type = kDLTaskMessageState;
        message._state = kDLTaskStateFinished;
        message._urlIndex = urlIndex;
        message._position = size;
        w.handleDLTaskMessage(message, overwrite);
    }

    std::shared_ptr<CacheUtils> utils;
    std::shared_ptr<FakeWriterListener> listener;
    std::shared_ptr<FakeUserInfoProvider> provider;
    std::shared_ptr<DLAssetWriter> writer;
    FakeCacheOps* cacheOps = nullptr;
    std::shared_ptr<FakeCacheOps::Counters> counters;
};

}  // namespace writer_test
