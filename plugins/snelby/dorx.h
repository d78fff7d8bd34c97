#pragma once

// A local stand-in for the statistics kit the statistics plug-in reports to.
// Configuration: a JSON settings file (<config>/dorx/settings.json) whose
// "appConfigs" is the kit's remote configuration and whose "reportUrl", when
// set, is where send() posts; logs: one JSON-lines file per log type under
// <data>/dorx/logs/. send() posts the lines appended since the last send as
// one JSON array (libcurl) and remembers how far it got; without a URL the
// file is all. Main thread only (the plug-in's).
//
//   dorx::DorxCore::startWithAppId(key, secret, dorx::DorxConfig::defalutConfig());
//   auto log = dorx::DorxLogJSONFile::generateJSONFileWithType("event");
//   log->appendDict(record); log->send();

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dorx {

// Where the kit keeps its files; by default the XDG folders of the user.
struct DorxEnvironment {
    std::filesystem::path configDir;
    std::filesystem::path dataDir;
    static DorxEnvironment fromXdg();
};

class DorxConfig {
public:
    static DorxConfig defalutConfig();  // keep this spelling
    // The remote configuration, or none when the settings have none.
    static std::optional<nlohmann::json> appConfigs();
    void setIntlDomain(bool on) { _intlDomain = on; }
    void setIsZonder(bool on) { _isZonder = on; }
    bool isZonder() const { return _isZonder; }

private:
    bool _intlDomain = false;
    bool _isZonder = false;
};

class DorxCore {
public:
    static void startWithAppId(const std::string& appId, const std::string& appSecret, const DorxConfig& config);
    static void setEnvironment(DorxEnvironment environment);
    static const DorxEnvironment& environment();
    // The last start's application key (empty before the first).
    static const std::string& startedAppId();
};

class DorxLogJSONFile {
public:
    static std::shared_ptr<DorxLogJSONFile> generateJSONFileWithType(const std::string& logType);
    void appendDict(const nlohmann::json& record);
    // Posts the lines not sent yet; false when the post failed (they are
    // sent with the next call).
    bool send();
    const std::filesystem::path& path() const { return _path; }

private:
    explicit DorxLogJSONFile(std::filesystem::path path) : _path(std::move(path)) {}
    std::filesystem::path _path;
};

}  // namespace dorx
