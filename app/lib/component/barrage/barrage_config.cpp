/*
 * Turns the stored danmaku preferences into typed settings, and the settings back into JSON or
 * display text. The first getInstance call that finds a source starts the read; its outcome goes
 * to apply, which passes the settings text to fromJson. Parsing is all or nothing, so a record
 * never mixes stored values with default ones.
 */
#include "app/lib/component/barrage/barrage_config.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

namespace app {

namespace {

// %g drops a zero fraction, so 16.0 prints as "16" and gets ".0" back; 0.85 and 1e+06 already hold
// a point or an exponent and stay as they are.
std::string number(std::optional<double> v) {
    if (!v) return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%g", *v);
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Reads one key: absent stays absent; anything but a number fails.
bool readField(const nlohmann::json& object, const char* key, std::optional<double>& field, bool (*inRange)(double)) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_number()) return false;
    const double v = it->get<double>();
    if (!inRange(v)) return false;
    field = v;
    return true;
}

BarrageConfigManager::Source& installedSource() {
    static BarrageConfigManager::Source source;
    return source;
}

}  // namespace

std::optional<BarrageShowConfig> BarrageShowConfig::fromJson(const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto unit = [](double v) { return v > 0.0 && v <= 1.0; };
    auto positive = [](double v) { return v > 0.0 && v < 1e6; };
    BarrageShowConfig config;
    if (!readField(json, "alpha", config.alpha, unit) || !readField(json, "fontSize", config.fontSize, positive) ||
        !readField(json, "areaRatio", config.areaRatio, unit) || !readField(json, "speed", config.speed, positive)) {
        return std::nullopt;
    }
    return config;
}

std::string BarrageShowConfig::toJson() const {
    nlohmann::json json = nlohmann::json::object();
    // Absent fields are left out, not written as null, because fromJson rejects a null but takes a
    // missing key as absent.
    if (alpha) json["alpha"] = *alpha;
    if (fontSize) json["fontSize"] = *fontSize;
    if (areaRatio) json["areaRatio"] = *areaRatio;
    if (speed) json["speed"] = *speed;
    return json.dump();
}

std::string BarrageShowConfig::toString() const {
    return "BarrageShowConfig{alpha: " + number(alpha) + ", fontSize: " + number(fontSize) +
           ", areaRatio: " + number(areaRatio) + ", speed: " + number(speed) + "}";
}

BarrageConfigManager& BarrageConfigManager::getInstance() {
    static BarrageConfigManager manager;
    // The flag is set only once a source exists, so calls made before setSource leave the read
    // still to be done.
    if (!manager._reading) manager.startReading();
    return manager;
}

void BarrageConfigManager::setSource(Source source) { installedSource() = std::move(source); }

void BarrageConfigManager::startReading() {
    if (!installedSource()) return;
    _reading = true;
    // A failed read is applied as an empty map: both flags become true and the settings take their
    // defaults.
    installedSource()().then([this](const Outcome<embedding::ValueMap>& r) { apply(r ? *r : embedding::ValueMap{}); });
}

void BarrageConfigManager::apply(const embedding::ValueMap& preferences) {
    auto flag = [&](const char* key) {
        auto it = preferences.find(key);
        const bool* b = it == preferences.end() ? nullptr : it->second.asBool();
        return b != nullptr ? *b : true;
    };
    remember = flag(kBarrageRememberKey);
    barrageSwitch = flag(kBarrageSwitchKey);
    std::string text;
    if (auto it = preferences.find(kBarrageConfigKey); it != preferences.end()) {
        if (const std::string* s = it->second.asString()) text = *s;
    }
    std::optional<BarrageShowConfig> read;
    if (!text.empty()) read = BarrageShowConfig::fromJson(text);
    // Defaults replace only the whole record: {"alpha": 1} is kept with its other three fields
    // empty.
    barrageConfig = read ? *read : BarrageShowConfig::makeDefault();
}

}  // namespace app
