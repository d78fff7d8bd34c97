#include "plugins/snelby/dorx.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace dorx {

namespace {

DorxEnvironment& currentEnvironment() {
    static DorxEnvironment environment = DorxEnvironment::fromXdg();
    return environment;
}

std::string& lastAppId() {
    static std::string id;
    return id;
}

nlohmann::json readSettings() {
    std::ifstream in(currentEnvironment().configDir / "dorx" / "settings.json");
    if (!in) return nlohmann::json::object();
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    return settings.is_object() ? settings : nlohmann::json::object();
}

std::string xdgDir(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/" + fallback;
}

// Log types name files: anything outside [A-Za-z0-9_-] is refused.
bool safeName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool post(const std::string& url, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace

DorxEnvironment DorxEnvironment::fromXdg() {
    return {xdgDir("XDG_CONFIG_HOME", ".config"), xdgDir("XDG_DATA_HOME", ".local/share")};
}

DorxConfig DorxConfig::defalutConfig() { return DorxConfig(); }

std::optional<nlohmann::json> DorxConfig::appConfigs() {
    nlohmann::json settings = readSettings();
    auto it = settings.find("appConfigs");
    if (it == settings.end() || !it->is_object()) return std::nullopt;
    return *it;
}

void DorxCore::startWithAppId(const std::string& appId, const std::string&, const DorxConfig&) { lastAppId() = appId; }
void DorxCore::setEnvironment(DorxEnvironment environment) { currentEnvironment() = std::move(environment); }
const DorxEnvironment& DorxCore::environment() { return currentEnvironment(); }
const std::string& DorxCore::startedAppId() { return lastAppId(); }

std::shared_ptr<DorxLogJSONFile> DorxLogJSONFile::generateJSONFileWithType(const std::string& logType) {
    if (!safeName(logType)) return nullptr;
    const auto dir = currentEnvironment().dataDir / "dorx" / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::shared_ptr<DorxLogJSONFile>(new DorxLogJSONFile(dir / (logType + ".jsonl")));
}

void DorxLogJSONFile::appendDict(const nlohmann::json& record) {
    std::ofstream out(_path, std::ios::app | std::ios::binary);
    out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

bool DorxLogJSONFile::send() {
    const nlohmann::json settings = readSettings();
    auto url = settings.find("reportUrl");
    if (url == settings.end() || !url->is_string() || url->get<std::string>().empty()) return true;
    // How far earlier sends got, in bytes of the log file.
    const std::filesystem::path mark = _path.string() + ".sent";
    std::streamoff sent = 0;
    if (std::ifstream in(mark); in) in >> sent;
    std::ifstream log(_path, std::ios::binary);
    log.seekg(sent);
    nlohmann::json batch = nlohmann::json::array();
    std::streamoff end = sent;
    for (std::string line; std::getline(log, line);) {
        if (log.eof()) break;  // a line still being written
        end = log.tellg();
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) batch.push_back(std::move(record));
    }
    if (batch.empty()) return true;
    if (!post(url->get<std::string>(), batch.dump())) return false;
    const std::filesystem::path temporary = mark.string() + ".tmp";
    std::ofstream(temporary) << end;
    std::error_code ec;
    std::filesystem::rename(temporary, mark, ec);
    return !ec;
}

}  // namespace dorx
