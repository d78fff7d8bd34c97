#pragma once

// Small typed key/value store of track, source, player and consumer
// properties (keys with fixed meanings across the library). Thread-safe: each
// call holds the store's mutex; sequences of calls are not atomic.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velora {

class MediaMetaData {
public:
    enum ValueType : uint32_t {
        TYPE_INT32 = 5,
        TYPE_INT64 = 7,
        TYPE_DOUBLE = 9,
        TYPE_STRING = 10,
        TYPE_RAW = 12,
    };

    // Keys in use across the library.
    enum Key : uint32_t {
        KEY_DURATION_US = 2,
        KEY_LAST_PRESENTED_TIME_US = 3,
        KEY_BIT_RATE = 4,
        KEY_CODEC_NAME = 5,
        KEY_CODEC_ID = 6,
        KEY_TRACK_TYPE = 8,
        KEY_LANGUAGE = 9,
        KEY_TITLE = 10,
        KEY_TRACK_INDEX = 11,
        KEY_CODED_WIDTH = 16,
        KEY_CODED_HEIGHT = 17,
        KEY_COLOR_FORMAT = 19,
        KEY_DISPLAY_WIDTH = 21,
        KEY_DISPLAY_HEIGHT = 22,
        KEY_SAMPLE_RATE = 32,
        KEY_CHANNEL_COUNT = 33,
        KEY_SAMPLE_FORMAT = 34,
        KEY_CHANNEL_LAYOUT = 35,
        KEY_FRAME_RATE = 38,
        KEY_FRAME_DURATION_US = 39,
        KEY_SAMPLE_ASPECT_RATIO = 42,
        KEY_PIXEL_FORMAT = 259,
        KEY_ROTATION = 260,
        KEY_SERVER_ADDRESS = 261,
        KEY_RESPONSE_HEADER = 262,
        KEY_AUDIO_OUTPUT_ERROR = 274,
        KEY_IS_BT2020 = 275,
        KEY_IS_PLUGIN = 276,
        KEY_RESOURCE_ID = 277,
        KEY_SUBTITLE_KIND = 278,
        KEY_FLIP_HORIZONTAL = 280,
        KEY_FLIP_VERTICAL = 281,
        KEY_GOP_SIZE = 288,
    };

    // One entry; a string or raw value owns a block from the C allocator.
    class KeyValueItem {
    public:
        KeyValueItem(uint32_t key, uint32_t valueType);
        KeyValueItem(const KeyValueItem& other);
        KeyValueItem(KeyValueItem&& other) noexcept;
        KeyValueItem& operator=(KeyValueItem other) noexcept;
        ~KeyValueItem();
        void swap(KeyValueItem& other) noexcept;

        uint32_t _key = 0;
        uint32_t _valueType = 0;
        union {
            int32_t i32;
            int64_t i64;
            double d;
            struct {
                uint64_t size;
                void* data;
            } block;
        } _value{};
    };

    MediaMetaData() = default;
    ~MediaMetaData() = default;
    MediaMetaData(const MediaMetaData&) = delete;
    MediaMetaData& operator=(const MediaMetaData&) = delete;

    void setInt32(uint32_t key, int32_t value);
    void setInt64(uint32_t key, int64_t value);
    void setDouble(uint32_t key, double value);
    void setString(uint32_t key, const char* value);
    void setString(uint32_t key, const std::string& value);
    void setRawData(uint32_t key, const void* data, uint64_t size);

    // True and the value when the key exists with the expected type; the out
    // parameter is untouched otherwise.
    bool getBool(uint32_t key, bool& out) const;
    bool getInt32(uint32_t key, int32_t& out) const;
    bool getInt64(uint32_t key, int64_t& out) const;
    bool getDouble(uint32_t key, double& out) const;
    // A copy of the text: the entry may be replaced by another thread at once.
    bool getString(uint32_t key, std::string& out) const;

    // Copies every entry of `other` (taken under its lock) into this store.
    void add(const MediaMetaData& other);
    // Removes every entry.
    void clear();

    size_t entryCount() const;

private:
    void setLocked(KeyValueItem item);
    const KeyValueItem* findLocked(uint32_t key, uint32_t type) const;

    std::vector<KeyValueItem> _entries;
    mutable std::mutex _mutex;
};

}  // namespace velora
