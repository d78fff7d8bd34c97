// Buffer content served under content URIs: reads, seeks and the registry's
// rules, and a subtitle held only in memory demuxed by libavformat through an
// I/O context over the hooks.

#include "ostreo/r2/src/protocols/content_provider.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace r2 {
namespace {

// 25 letters, so that reads of 10 end in a short one.
std::shared_ptr<const std::string> text25() { return std::make_shared<const std::string>("abcdefghijklmnopqrstuvwxy"); }

TEST(BufferContentHandlerTest, ReadsInPiecesThenEndOfFile) {
    BufferContentHandler handler(text25());
    ASSERT_EQ(handler.open("content://x", 0), 0);
    uint8_t buffer[10];
    EXPECT_EQ(handler.read(buffer, 10), 10);
    EXPECT_EQ(handler.read(buffer, 10), 10);
    // 20 of 25 bytes are consumed, so 5 are left, starting at offset 20, the letter u. The end is
    // reported by the next read, not by this short one.
    EXPECT_EQ(handler.read(buffer, 10), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "uvwxy");
    EXPECT_EQ(handler.read(buffer, 10), AVERROR_EOF);
    // Opening again rewinds.
    ASSERT_EQ(handler.open("content://x", 0), 0);
    EXPECT_EQ(handler.read(buffer, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
}

// Each row runs on a fresh handler, so its offset applies from position 0; the second half chains
// calls on one handler to check relative moves.
TEST(BufferContentHandlerTest, SeekTable) {
    struct Case {
        int64_t offset;
        int whence;
        int64_t expected;
    };
    // Row by row: the size query gives 25, 100 is clamped to 25, and 25 - 1 gives 24. The force
    // bit is refused here because the handler matches whence exactly; contentIOSeek strips it
    // before the handler sees it. 25 - 30 is negative and fails, and 7 is no known whence.
    const std::vector<Case> cases = {
        {0, AVSEEK_SIZE, 25},
        {100, SEEK_SET, 25},
        {-1, SEEK_END, 24},
        {0, SEEK_SET | AVSEEK_FORCE, AVERROR(EINVAL)},
        {-30, SEEK_END, AVERROR(EINVAL)},
        {7, SEEK_SET, 7},
        {3, 7, AVERROR(EINVAL)},
    };
    for (const auto& c : cases) {
        BufferContentHandler handler(text25());
        ASSERT_EQ(handler.open("content://x", 0), 0);
        EXPECT_EQ(handler.seek(c.offset, c.whence), c.expected) << c.offset << " " << c.whence;
    }
    BufferContentHandler handler(text25());
    ASSERT_EQ(handler.open("content://x", 0), 0);
    ASSERT_EQ(handler.seek(5, SEEK_SET), 5);
    EXPECT_EQ(handler.seek(0, SEEK_CUR), 5);
    // Relative to the 5 set above: 5 + 2 = 7.
    EXPECT_EQ(handler.seek(2, SEEK_CUR), 7);
    // The size answer does not move the position.
    EXPECT_EQ(handler.seek(0, AVSEEK_SIZE), 25);
    EXPECT_EQ(handler.seek(0, SEEK_CUR), 7);
}

// Size 0 makes the handler answer EIO throughout, and caching such content returns an empty URI,
// so there is nothing to remove afterwards.
TEST(BufferContentHandlerTest, EmptyContentAnswersIOErrors) {
    BufferContentHandler handler(std::make_shared<const std::string>());
    uint8_t buffer[4];
    EXPECT_EQ(handler.open("content://x", 0), AVERROR(EIO));
    EXPECT_EQ(handler.read(buffer, 4), AVERROR(EIO));
    EXPECT_EQ(handler.seek(0, SEEK_SET), AVERROR(EIO));
    EXPECT_EQ(handler.close(), AVERROR(EIO));
    EXPECT_EQ(BufferContent::cacheBufferContent(std::make_shared<const std::string>()), "");
}

// The registry is one object for the whole process, so a test has to remove what it adds.
TEST(ContentProviderTest, RegistryRules) {
    auto handler = std::make_shared<BufferContentHandler>(text25());
    EXPECT_EQ(ContentHandlerManager::getInstance().addContentHandler("file:///a", handler), -1);
    const std::string uri = ContentProvider::createContentUri("m", ContentProvider::kContentTypeBuffer, "");
    EXPECT_EQ(uri.rfind("content://velora.content.qo/content?type=2&mediaID=m&unique=", 0), 0u) << uri;
    EXPECT_EQ(ContentProvider::cacheContentHandler(uri, handler), 0);
    // A second handler for the same URI is refused with -2; the lookup that follows shows that the
    // first one is still in place.
    EXPECT_EQ(ContentProvider::cacheContentHandler(uri, std::make_shared<BufferContentHandler>(text25())), -2);
    EXPECT_EQ(ContentHandlerManager::getInstance().getContentHandler(uri).get(),
              static_cast<IContentHandler*>(handler.get()));
    EXPECT_EQ(ContentHandlerManager::keyOf("").size(), 32u);
    EXPECT_EQ(ContentHandlerManager::keyOf(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(ContentProvider::removeContentHandler(uri));
    EXPECT_FALSE(ContentProvider::removeContentHandler(uri));
    EXPECT_NE(ContentProvider::createContentUri("m", ContentProvider::kContentTypeBuffer, "x").find("&extInfo=x"),
              std::string::npos);
}

TEST(ContentProviderTest, UrisMadeBackToBackDiffer) {
    std::set<std::string> uris;
    // The set drops equal URIs, so a size of 200 means that no two were the same.
    for (int i = 0; i < 200; ++i) uris.insert(BufferContent::cacheBufferContent(text25()));
    EXPECT_EQ(uris.size(), 200u);
    // Removal succeeds only for a registered URI, which also proves that each caching call took
    // effect, since cacheBufferContent does not report the registration result.
    for (const auto& uri : uris) EXPECT_TRUE(ContentProvider::removeContentHandler(uri));
}

// The slot holds its own reference to the handler, so removing the URI stops new opens but not the
// input already open.
TEST(ContentProviderTest, OpenAfterRemovalFailsButAnOpenInputKeepsReading) {
    const std::string uri = BufferContent::cacheBufferContent(text25());
    void* slot = nullptr;
    ASSERT_EQ(ContentProvider::bridge_content_open(&slot, uri.c_str(), 0, nullptr), 0);
    ASSERT_TRUE(ContentProvider::removeContentHandler(uri));
    void* late = nullptr;
    EXPECT_EQ(ContentProvider::bridge_content_open(&late, uri.c_str(), 0, nullptr), -1);
    // A failed lookup leaves the slot null, so there is nothing to close.
    EXPECT_EQ(late, nullptr);
    uint8_t buffer[30];
    EXPECT_EQ(ContentProvider::bridge_content_read(&slot, buffer, 30), 25);
    EXPECT_EQ(ContentProvider::bridge_content_close(&slot), 0);
    EXPECT_EQ(slot, nullptr);
    // Closing reset the slot to null, and each hook answers -1 on such a slot.
    EXPECT_EQ(ContentProvider::bridge_content_read(&slot, buffer, 30), -1);
    EXPECT_EQ(ContentProvider::bridge_content_seek(&slot, 0, SEEK_SET), -1);
    EXPECT_EQ(ContentProvider::bridge_content_close(&slot), -1);
    EXPECT_EQ(ContentProvider::bridge_content_isstreamed(&slot), -1);
}

TEST(ContentProviderTest, SubtitleInMemoryDemuxesThroughTheContentIO) {
    auto srt = std::make_shared<const std::string>(
        "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n\n");
    const std::string uri = BufferContent::cacheBufferContent(srt);
    AVIOContext* io = ContentProvider::openContentIO(uri, nullptr);
    ASSERT_NE(io, nullptr);
    AVFormatContext* context = avformat_alloc_context();
    // pb has to be set before avformat_open_input, which then reads through it instead of opening
    // the URI itself. The custom I/O flag leaves closing the context to the test.
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    ASSERT_EQ(avformat_open_input(&context, uri.c_str(), av_find_input_format("srt"), nullptr), 0);
    ASSERT_EQ(context->nb_streams, 1u);
    AVPacket* packet = av_packet_alloc();
    std::vector<int64_t> starts;
    while (av_read_frame(context, packet) >= 0) {
        // Rescaled to milliseconds, whatever time base the demuxer chose, so the cue starts
        // 00:00:01,000 and 00:00:03,000 become 1000 and 3000.
        starts.push_back(av_rescale_q(packet->pts, context->streams[0]->time_base, AVRational{1, 1000}));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    // The I/O context goes after the format context that reads through it.
    ContentProvider::closeContentIO(&io);
    EXPECT_EQ(starts, (std::vector<int64_t>{1000, 3000}));
    EXPECT_TRUE(ContentProvider::removeContentHandler(uri));
    // With the URI gone the open hook finds no handler, so no context is made.
    EXPECT_EQ(ContentProvider::openContentIO(uri, nullptr), nullptr);
}

}  // namespace
}  // namespace r2
