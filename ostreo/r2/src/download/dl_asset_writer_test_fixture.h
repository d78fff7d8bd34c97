#pragma once

// Fixture of the cache writer tests: a fresh cache tree, the writer's test
// doubles and a writer built on them, on the shared writer loop or on a loop
// of a hand-driven clock. Test code only.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ostreo/r2/src/download/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache_utils.h"
#include "ostreo/r2/src/download/dl_asset_writer.h"
#include "ostreo/r2/src/download/dl_asset_writer_test_doubles.h"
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
