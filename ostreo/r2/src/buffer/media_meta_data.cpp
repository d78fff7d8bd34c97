#include "ostreo/r2/src/buffer/media_meta_data.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace velora {
namespace {

bool metaTypeHasBlock(uint32_t type) { return type == MediaMetaData::TYPE_STRING || type == MediaMetaData::TYPE_RAW; }

void* metaCopyBlock(const void* data, uint64_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr && size > 0) std::memcpy(block, data, size);
    return block;
}

}  // namespace

MediaMetaData::KeyValueItem::KeyValueItem(uint32_t key, uint32_t valueType) : _key(key), _valueType(valueType) {}

MediaMetaData::KeyValueItem::KeyValueItem(const KeyValueItem& other)
    : _key(other._key), _valueType(other._valueType), _value(other._value) {
    if (metaTypeHasBlock(_valueType) && other._value.block.data != nullptr) {
        _value.block.data = metaCopyBlock(other._value.block.data, other._value.block.size);
        if (_value.block.data == nullptr) _value.block.size = 0;
    }
}

MediaMetaData::KeyValueItem::KeyValueItem(KeyValueItem&& other) noexcept
    : _key(other._key), _valueType(other._valueType), _value(other._value) {
    other._valueType = 0;
    other._value.block = {0, nullptr};
}

MediaMetaData::KeyValueItem& MediaMetaData::KeyValueItem::operator=(KeyValueItem other) noexcept {
    swap(other);
    return *this;
}

void MediaMetaData::KeyValueItem::swap(KeyValueItem& other) noexcept {
    std::swap(_key, other._key);
    std::swap(_valueType, other._valueType);
    std::swap(_value, other._value);
}

MediaMetaData::KeyValueItem::~KeyValueItem() {
    if (metaTypeHasBlock(_valueType) && _value.block.size != 0 && _value.block.data != nullptr) {
        std::free(_value.block.data);
    }
}

void MediaMetaData::setLocked(KeyValueItem item) {
    for (auto& entry : _entries) {
        if (entry._key == item._key) {
            // Replacing frees the old block; the key may change its type.
            entry = std::move(item);
            return;
        }
    }
    _entries.push_back(std::move(item));
}

const MediaMetaData::KeyValueItem* MediaMetaData::findLocked(uint32_t key, uint32_t type) const {
    for (const auto& entry : _entries) {
        if (entry._key == key) return entry._valueType == type ? &entry : nullptr;
    }
    return nullptr;
}

void MediaMetaData::setInt32(uint32_t key, int32_t value) {
    KeyValueItem item(key, TYPE_INT32);
    item._value.i32 = value;
    std::lock_guard<std::mutex> lock(_mutex);
    setLocked(std::move(item));
}

void MediaMetaData::setInt64(uint32_t key, int64_t value) {
    KeyValueItem item(key, TYPE_INT64);
    item._value.i64 = value;
    std::lock_guard<std::mutex> lock(_mutex);
    setLocked(std::move(item));
}

void MediaMetaData::setDouble(uint32_t key, double value) {
    KeyValueItem item(key, TYPE_DOUBLE);
    item._value.d = value;
    std::lock_guard<std::mutex> lock(_mutex);
    setLocked(std::move(item));
}

void MediaMetaData::setString(uint32_t key, const char* value) {
    if (value == nullptr) value = "";
    uint64_t size = std::strlen(value) + 1;
    KeyValueItem item(key, TYPE_STRING);
    item._value.block.data = metaCopyBlock(value, size);
    item._value.block.size = item._value.block.data != nullptr ? size : 0;
    std::lock_guard<std::mutex> lock(_mutex);
    setLocked(std::move(item));
}

void MediaMetaData::setString(uint32_t key, const std::string& value) { setString(key, value.c_str()); }

void MediaMetaData::setRawData(uint32_t key, const void* data, uint64_t size) {
    KeyValueItem item(key, TYPE_RAW);
    if (data != nullptr && size > 0) {
        item._value.block.data = metaCopyBlock(data, size);
        item._value.block.size = item._value.block.data != nullptr ? size : 0;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    setLocked(std::move(item));
}

bool MediaMetaData::getBool(uint32_t key, bool& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const KeyValueItem* entry = findLocked(key, TYPE_INT32);
    if (entry == nullptr) return false;
    out = entry->_value.i32 != 0;
    return true;
}

bool MediaMetaData::getInt32(uint32_t key, int32_t& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const KeyValueItem* entry = findLocked(key, TYPE_INT32);
    if (entry == nullptr) return false;
    out = entry->_value.i32;
    return true;
}

bool MediaMetaData::getInt64(uint32_t key, int64_t& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const KeyValueItem* entry = findLocked(key, TYPE_INT64);
    if (entry == nullptr) return false;
    out = entry->_value.i64;
    return true;
}

bool MediaMetaData::getDouble(uint32_t key, double& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const KeyValueItem* entry = findLocked(key, TYPE_DOUBLE);
    if (entry == nullptr) return false;
    out = entry->_value.d;
    return true;
}

bool MediaMetaData::getString(uint32_t key, std::string& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const KeyValueItem* entry = findLocked(key, TYPE_STRING);
    if (entry == nullptr) return false;
    const auto* text = static_cast<const char*>(entry->_value.block.data);
    out = text != nullptr ? std::string(text) : std::string();
    return true;
}

void MediaMetaData::clear() {
    std::vector<KeyValueItem> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_entries);
    }
}

void MediaMetaData::add(const MediaMetaData& other) {
    if (&other == this) return;
    // Snapshot under the source's lock, then merge under ours: never both at once.
    std::vector<KeyValueItem> copied;
    {
        std::lock_guard<std::mutex> lock(other._mutex);
        copied.reserve(other._entries.size());
        for (const auto& entry : other._entries) {
            uint32_t type = entry._valueType;
            if (type == TYPE_INT32 || type == TYPE_INT64 || type == TYPE_DOUBLE || metaTypeHasBlock(type)) {
                copied.push_back(entry);
            }
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& entry : copied) setLocked(std::move(entry));
}

size_t MediaMetaData::entryCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

}  // namespace velora
