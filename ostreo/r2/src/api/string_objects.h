#pragma once

// The text and text-map objects through which strings cross the player
// interface: a library-owned IString and an IStringMap ordered by byte-wise
// key comparison. Neither takes a lock: an object belongs to one call.

#include <map>
#include <string>

#include "ostreo/r2/src/api/media_player_interfaces.h"

namespace r2 {

class StringImpl : public velora::IString {
public:
    StringImpl() = default;
    explicit StringImpl(std::string text) : _text(std::move(text)) {}
    // Never null.
    const char* getString() const override { return _text.c_str(); }
    // Copies the text (null counts as empty); returns its length in bytes.
    int setString(const char* text) override;
    const std::string& text() const { return _text; }

private:
    std::string _text;
};

class StringMapImpl : public velora::IStringMap {
public:
    using Map = std::map<std::string, std::string>;

    StringMapImpl() = default;
    explicit StringMapImpl(Map entries) : _map(std::move(entries)) {}
    // -1 for a null or empty key; a key already present keeps its first
    // value. A null value counts as empty.
    int setKeyValue(const char* key, const char* value) override;
    int getValue(const char* key, velora::IString& out) const override;
    // The entry at that position in key order; false outside the map.
    bool enumerate(int index, velora::IString& key, velora::IString& value) const override;
    const Map& entries() const { return _map; }

private:
    Map _map;
};

}  // namespace r2
