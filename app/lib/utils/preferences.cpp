#include "app/lib/utils/preferences.h"

#include <utility>

#include "app/lib/utils/log.h"

namespace app {

Preferences& Preferences::instance() {
    static Preferences preferences;
    return preferences;
}

void Preferences::load(std::map<std::string, Json> values) { _values = std::move(values); }

std::optional<std::string> Preferences::getString(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

std::optional<int64_t> Preferences::getInt(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end() || !it->second.is_number()) return std::nullopt;
    return static_cast<int64_t>(it->second.get<double>());
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end() || !it->second.is_boolean()) return std::nullopt;
    return it->second.get<bool>();
}

void Preferences::set(const std::string& key, Json value) {
    _values[key] = value;
    if (_writer) _writer(key, value);
}

void Preferences::remove(const std::string& key) {
    _values.erase(key);
    if (_writer) _writer(key, std::nullopt);
}

void Preferences::clear() { _values.clear(); }

namespace {

std::function<void(const std::string&)>& toastSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

}  // namespace

void showToast(const std::string& text) {
    if (toastSink()) {
        toastSink()(text);
    } else {
        Log::i("toast: " + text);
    }
}

void setToastSink(std::function<void(const std::string&)> sink) { toastSink() = std::move(sink); }

}  // namespace app
