#include "plugins/snelby/snelby_plugin.h"

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"
#include "plugins/snelby/dorx.h"

namespace snelby {

using embedding::Value;
using embedding::ValueMap;

namespace {

AdapterFactory& adapterClass() {
    static AdapterFactory factory;
    return factory;
}

Value success() { return Value(ValueMap{{"success", Value(int32_t{1})}}); }
Value failure(const char* reason) { return Value(ValueMap{{"fail", Value(ValueMap{{"reason", Value(reason)}})}}); }

const std::string* textOf(const Value* value) { return value != nullptr ? value->asString() : nullptr; }
bool flagOf(const Value* value) { return value != nullptr && value->asBool() != nullptr && *value->asBool(); }

nlohmann::json toJson(const Value& value) {
    if (value.isNull()) return nullptr;
    if (const bool* b = value.asBool()) return *b;
    if (const int32_t* i = value.asInt32()) return *i;
    if (const int64_t* l = value.asInt64()) return *l;
    if (const double* d = value.asDouble()) return *d;
    if (const std::string* s = value.asString()) return *s;
    if (const auto* list = value.asList()) {
        nlohmann::json out = nlohmann::json::array();
        for (const Value& v : *list) out.push_back(toJson(v));
        return out;
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, v] : *value.asMap()) out[key] = toJson(v);
    return out;
}

// The "set" of the first action whose "opt" is `key`: a number or a text
// that reads as one; 0 otherwise.
double rateOf(const nlohmann::json& actions, const std::string& key) {
    for (const auto& action : actions) {
        if (!action.is_object()) continue;
        auto opt = action.find("opt");
        if (opt == action.end() || !opt->is_string() || opt->get<std::string>() != key) continue;
        auto set = action.find("set");
        if (set == action.end()) return 0;
        if (set->is_number()) return set->get<double>();
        if (set->is_string()) return std::strtod(set->get<std::string>().c_str(), nullptr);
        return 0;
    }
    return 0;
}

}  // namespace

void provideAdapterClass(AdapterFactory factory) { adapterClass() = std::move(factory); }

SnelbyPlugin::SnelbyPlugin(RandomSeam random) : _random(std::move(random)) {
    if (adapterClass()) adapter = adapterClass()();
    _handlers = {{"init", &SnelbyPlugin::init}, {"dorxReport", &SnelbyPlugin::dorxReport}};
}

void SnelbyPlugin::registerWithRegistrar(embedding::PluginRegistrar& registrar) {
    auto instance = std::make_shared<SnelbyPlugin>();
    std::weak_ptr<SnelbyPlugin> weak = instance;
    embedding::MethodChannel(registrar.messenger(), std::string(embedding::kAppMonitorChannel))
        .setMethodCallHandler([weak](const embedding::MethodCall& call, embedding::MethodResult result) {
            if (auto self = weak.lock()) {
                self->handle(call, std::move(result));
            } else {
                result.notImplemented();
            }
        });
    registrar.keep(instance);
}

void SnelbyPlugin::handle(const embedding::MethodCall& call, embedding::MethodResult result) {
    auto it = _handlers.find(call.method);
    if (it == _handlers.end()) {
        result.notImplemented();
        return;
    }
    (this->*(it->second))(call.arguments, result);
}

void SnelbyPlugin::init(const Value& arguments, embedding::MethodResult& result) {
    if (adapter) {
        result.success(success());
        return;
    }
    if (arguments.asMap() == nullptr) {
        result.success(failure("argument invalid"));
        return;
    }
    auto stored = [&arguments](const char* key) {
        const std::string* text = textOf(arguments.find(key));
        return text != nullptr ? *text : std::string();
    };
    prd = stored("prd");
    bver = stored("bver");
    uid = stored("uid");
    const std::string* appId = textOf(arguments.find("appId"));
    const std::string* appSecret = textOf(arguments.find("appSecret"));
    if (appId == nullptr || appSecret == nullptr) {
        result.success(failure("argument invalid: url"));
        return;
    }
    dorx::DorxConfig config = dorx::DorxConfig::defalutConfig();
    config.setIntlDomain(flagOf(arguments.find("intl")));
    config.setIsZonder(flagOf(arguments.find("isZonder")));
    dorx::DorxCore::startWithAppId(*appId, *appSecret, config);
    result.success(success());
}

void SnelbyPlugin::dorxReport(const Value& arguments, embedding::MethodResult& result) {
    if (arguments.asMap() == nullptr) {
        result.success(failure("argument invalid"));
        return;
    }
    const Value* data = arguments.find("data");
    const std::string* logType = textOf(arguments.find("logType"));
    if (data == nullptr || data->asMap() == nullptr || logType == nullptr) {
        result.success(failure("argument invalid: url"));
        return;
    }
    ValueMap record = commonDorxArgs();
    for (const auto& [key, value] : *data->asMap()) record.insert_or_assign(key, value);
    statWithDorxArgs(record, *logType);
    result.success(success());
}

ValueMap SnelbyPlugin::commonDorxArgs() {
    ValueMap out;
    auto put = [&out](const char* key, const std::string& value) {
        if (!value.empty()) out.emplace(key, Value(value));
    };
    put("uid", adapter ? adapter->nodrix() : uid);
    put("prd", adapter ? adapter->prd() : prd);
    put("bver", adapter ? adapter->bver() : bver);
    return out;
}

void SnelbyPlugin::statWithDorxArgs(const ValueMap& record, const std::string& logType) {
    auto page = record.find("w_bid");
    const std::string pageName =
        page != record.end() && page->second.asString() != nullptr ? *page->second.asString() : std::string();
    if (filterLogType(logType, pageName)) return;
    auto file = dorx::DorxLogJSONFile::generateJSONFileWithType(logType);
    if (!file) return;
    file->appendDict(toJson(Value(record)));
    file->send();
}

bool SnelbyPlugin::filterLogType(const std::string& logType, const std::string& pageName) {
    const auto configs = dorx::DorxConfig::appConfigs();
    if (!configs) return false;
    auto actions = configs->find("actions");
    const nlohmann::json list = actions != configs->end() && actions->is_array() ? *actions : nlohmann::json::array();
    const std::string generalKey = std::string(kSamplingPrefix) + "_" + logType + "_sampling_rate";
    const double general = rateOf(list, generalKey);
    const double pageRate = rateOf(list, generalKey + "@" + pageName);
    _random.seed(static_cast<unsigned>(_random.now()));
    const double r = _random.draw() / 21474836.47;
    const double epsilon = std::numeric_limits<double>::epsilon();
    const bool pageSet = std::fabs(pageRate) > epsilon;
    const bool generalSet = std::fabs(general) > epsilon;
    if (pageSet && pageRate > r) return false;
    if (generalSet && !pageSet && general > r) return false;
    return pageSet || generalSet;
}

}  // namespace snelby
