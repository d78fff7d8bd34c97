#pragma once

// The native end of the statistics channel "appMonitor": "init" starts the
// statistics kit, "dorxReport" hands it one record, to which the common
// arguments are added and which the kit's remote sampling keeps or drops.
// Every answer is a map ({"success": 1} or {"fail": {"reason": ...}}); a
// method without a handler is answered not-implemented. Main thread only.
//
//   snelby::SnelbyPlugin::registerWithRegistrar(registry.registrarFor("SnelbyPlugin"));

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "plugins/embedding/messenger.h"
#include "plugins/embedding/registrar.h"

namespace snelby {

// What a host's adapter supplies.
class SnelbyPluginAdapterProtocol {
public:
    virtual ~SnelbyPluginAdapterProtocol() = default;
    virtual std::string nodrix() = 0;
    virtual std::string prd() = 0;
    virtual std::string bver() = 0;
};

// The class a host may provide under the name "SnelbyAdapter"; none by
// default. Looked up once per plug-in instance, when it is made.
using AdapterFactory = std::function<std::unique_ptr<SnelbyPluginAdapterProtocol>()>;
void provideAdapterClass(AdapterFactory factory);

// The C library's seeding, drawing and clock, replaceable by tests.
struct RandomSeam {
    std::function<void(unsigned)> seed = [](unsigned s) { std::srand(s); };
    std::function<int()> draw = [] { return std::rand(); };
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// The prefix of the sampling keys in the kit's remote configuration.
inline constexpr const char* kSamplingPrefix = "dorx";

class SnelbyPlugin {
public:
    static void registerWithRegistrar(embedding::PluginRegistrar& registrar);
    explicit SnelbyPlugin(RandomSeam random = {});

    void handle(const embedding::MethodCall& call, embedding::MethodResult result);
    embedding::ValueMap commonDorxArgs();
    void statWithDorxArgs(const embedding::ValueMap& record, const std::string& logType);
    // True when the record is dropped.
    bool filterLogType(const std::string& logType, const std::string& pageName);

    std::string prd;
    std::string uid;
    std::string bver;

private:
    void init(const embedding::Value& arguments, embedding::MethodResult& result);
    void dorxReport(const embedding::Value& arguments, embedding::MethodResult& result);

    std::unique_ptr<SnelbyPluginAdapterProtocol> adapter;
    RandomSeam _random;
    using Handler = void (SnelbyPlugin::*)(const embedding::Value&, embedding::MethodResult&);
    std::map<std::string, Handler> _handlers;
};

}  // namespace snelby
