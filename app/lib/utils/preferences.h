#pragma once

// The app's key/value preferences: a snapshot read once from the runner's
// JSON preference service, read synchronously, written through to it
// without waiting. Values are flags, numbers or texts. UI thread only.
//
//   Preferences::instance().setInt("trelvo_window_video_play_list_type", 2);

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/lib/utils/record.h"

namespace app {

class Preferences {
public:
    // Where writes go: the value, or none for a removal.
    using Writer = std::function<void(const std::string& key, const std::optional<Json>& value)>;

    static Preferences& instance();
    void load(std::map<std::string, Json> values);
    void setWriter(Writer writer) { _writer = std::move(writer); }

    std::optional<std::string> getString(const std::string& key) const;
    std::optional<int64_t> getInt(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    void setString(const std::string& key, const std::string& value) { set(key, value); }
    void setInt(const std::string& key, int64_t value) { set(key, value); }
    void setBool(const std::string& key, bool value) { set(key, value); }
    void remove(const std::string& key);
    void clear();

private:
    void set(const std::string& key, Json value);
    std::map<std::string, Json> _values;
    Writer _writer;
};

// Short messages for the user; the screens install the toast that shows them.
void showToast(const std::string& text);
void setToastSink(std::function<void(const std::string&)> sink);

}  // namespace app
