#include "app/lib/network/request.h"

#include <utility>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/network/models.h"
#include "app/lib/utils/environment.h"
#include "app/lib/utils/log.h"
#include "app/lib/utils/redact.h"

namespace app {

std::string NetworkErrorUtils::covertMessage(const std::optional<std::string>& code) {
    static const std::map<std::string, std::string> mapping{
        {"InvalidRequestJSONFormatError", "数据格式异常"}, {"ForbiddenAccountNotFoundError", "账户异常"},
        {"ForbiddenNoPermissionError", "账户操作受限"},    {"InvalidParameter.FileId", "参数参数错误，driveId"},
        {"InvalidParameter.ContentHash", "参数参数错误"},  {"InvalidParameter.DriveId", "参数参数错误，driveId"},
        {"QuotaExhausted.Drive", "容量超出使用限制"},      {"InvalidParameter.ExpireSec", "请求参数已过期"},
        {"NotFound.FileId", "请求出错，文件不存在"},       {"DeviceSessionSignatureInvalid", "请求出错，设备签名错误"},
    };
    if (code) {
        const auto it = mapping.find(*code);
        if (it != mapping.end()) return it->second;
    }
    return "网络请求失败";
}

namespace {

Json requestForLog(const HttpRequest& request) {
    Json json = Json::object();
    json["method"] = request.method;
    json["url"] = request.url();
    json["headers"] = redactedHeaders(request.headers);
    json["body"] = request.body ? redactSecrets(*request.body) : Json(nullptr);
    return json;
}

Json responseForLog(const std::optional<HttpResponse>& response) {
    if (!response) return nullptr;
    Json json = Json::object();
    json["status"] = response->status;
    json["data"] = redactSecrets(response->data);
    return json;
}

const char* jsonTypeName(const Json& json) {
    if (json.is_object()) return "Map";
    if (json.is_array()) return "List";
    if (json.is_string()) return "String";
    if (json.is_null()) return "Null";
    return "Other";
}

const Json* objectBody(const std::optional<HttpResponse>& response) {
    return response && response->data.is_object() ? &response->data : nullptr;
}

std::optional<std::string> textAt(const Json* body, const char* key) {
    if (body == nullptr) return std::nullopt;
    const auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string orNull(const std::optional<std::string>& text) { return text ? *text : "null"; }

}  // namespace

KzAppError KzAppError::from(const HttpError& error) {
    Log::e("KzAppError.from: request=" + requestForLog(error.request).dump() +
           ", response=" + responseForLog(error.response).dump() +
           ", bodyType=" + (error.response ? jsonTypeName(error.response->data) : "Null") +
           ", message=" + error.message + ", error=" + httpFailureKindText(error.kind));
    KzAppError app;
    app.request = error.request;
    app.response = error.response;
    app.type = error.kind;
    app.underlying = error.message;
    switch (error.kind) {
        case HttpFailureKind::connectTimeout:
        case HttpFailureKind::sendTimeout:
        case HttpFailureKind::receiveTimeout:
            app.message = "网络请求超时";
            break;
        case HttpFailureKind::badResponse:
            app.message = NetworkErrorUtils::covertMessage(textAt(objectBody(error.response), "code"));
            break;
        case HttpFailureKind::cancel:
            app.message = "网络请求已取消";
            break;
        case HttpFailureKind::other:
            app.message = "网络请求出错了";
            break;
    }
    return app;
}

std::optional<std::string> KzAppError::errorCode() const { return textAt(objectBody(response), "code"); }

std::optional<std::string> KzAppError::localizedErrorMsg() const {
    return textAt(objectBody(response), "display_message");
}

std::optional<std::string> KzAppError::errorMessage() const {
    if (!response) return message;
    if (const Json* body = objectBody(response)) return textAt(body, "message");
    if (const std::string* header = response->firstHeader("x-ca-error-message")) return *header;
    return std::nullopt;
}

std::optional<std::string> KzAppError::requestId() const {
    if (!response) return std::nullopt;
    if (auto id = textAt(objectBody(response), "requestId")) return id;
    if (const std::string* header = response->firstHeader("x-request-id")) return *header;
    if (const std::string* header = response->firstHeader("x-ca-request-id")) return *header;
    return std::nullopt;
}

std::string KzAppError::toString() const {
    return std::string("KzAppError: {\n") + "    type: " + httpFailureKindText(type) + ",\n" +
           "    errorCode: " + orNull(errorCode()) + ",\n" + "    errorMessage: " + orNull(errorMessage()) + ",\n" +
           "    displayMessage: " + orNull(localizedErrorMsg()) + ",\n" + "    requestId: " + orNull(requestId()) +
           ",\n  }";
}

std::string RestError::toString() const {
    if (const KzAppError* kz = app()) return kz->toString();
    if (client) return client->toString();
    return text;
}

std::string RestError::cause() const {
    const KzAppError* kz = app();
    if (kz == nullptr) return client ? client->toString() : text;
    std::string line = kz->underlying.empty() ? httpFailureKindText(kz->type) : kz->underlying;
    if (const auto code = kz->errorCode()) {
        line += " " + *code;
    } else if (kz->response && !kz->response->data.is_object()) {
        // An answer that is no record of the service (a proxy's page).
        const std::string* type = kz->response->firstHeader("content-type");
        line += " (" + (type != nullptr ? *type : std::string("no content type")) + ")";
    }
    return line + ": " + kz->message;
}

// ---- interceptors ----

void TokenInterceptorsWrapper::onRequest(HttpRequest& request) {
    const std::string token = NativeDataCenter::instance().accessToken();
    if (!token.empty()) request.headers["authorization"] = token;
    request.connectTimeoutMs = 15'000;
    request.sendTimeoutMs = 30'000;
    request.receiveTimeoutMs = 30'000;
    if (request.body && request.body->is_object()) request.body->erase("needSync");
}

void TokenInterceptorsWrapper::onError(HttpError& error) {
    Log::e("请求出错，error=" + error.toString());
    auto app = std::make_shared<const KzAppError>(KzAppError::from(error));
    const std::optional<std::string> code = app->errorCode();
    if (code == "UserDisabled" || code == "AuthUncompleted") {
        Request::instance().freeClient();
    } else if (code == "AccessTokenInvalid") {
        // The refresh call's own failure never starts another refresh.
        if (_client == WkzClientType::token) {
            error.appError = app;
            return;
        }
        const std::string stored = NativeDataCenter::instance().accessToken();
        const std::string* sent = error.request.header("authorization");
        if (!stored.empty() && (sent == nullptr || *sent != stored)) {
            // Renewed after this request left: send it again in the background.
            Request::instance().post(error.request.path, error.request.body, std::nullopt, [](RestResult<Json>) {});
            return;
        }
        Request::instance().refreshFor(error.request);
    }
    error.appError = app;
}

void UTInterceptorsWrapper::onRequest(HttpRequest& request) {
    if (!request.body || request.body->is_null()) {
        request.body = Json::object();
    }
    if (request.body->is_object()) (*request.body)["addition_data"] = _additionalData;
}

void OfflineInterceptorsWrapper::onError(HttpError& error) {
    const KzAppError app = KzAppError::from(error);
    const std::optional<std::string> code = app.errorCode();
    Log::e("接口请求出现了异常:" + orNull(code));
    bool endSession = code == "UserDisabled" || code == "AuthUncompleted";
    if (code == "InvalidParameter.RefreshToken" && error.request.body && error.request.body->is_object()) {
        const auto it = error.request.body->find("refresh_token");
        // A refresh token renewed meanwhile does not end the session.
        endSession = it != error.request.body->end() && it->is_string() &&
                     it->get<std::string>() == NativeDataCenter::instance().refreshToken();
    }
    if (endSession) Request::instance().freeClient();
}

// ---- Request ----

Request& Request::instance() {
    static Request request;
    return request;
}

void Request::reset() {
    _clients.clear();
    _offlineListeners.clear();
    _refreshing = false;
    _refreshesStarted = 0;
    _waitingForRefresh.clear();
}

void Request::freeClient() {
    _clients.clear();
    auto listeners = _offlineListeners;
    for (auto& listener : listeners) listener();
}

std::shared_ptr<HttpClient> Request::getClient(WkzClientType type, const std::string& baseUrl) {
    HttpClientOptions options;
    std::string key;
    std::vector<std::shared_ptr<HttpInterceptor>> hooks;
    if (type == WkzClientType::token) {
        key = "__token__";
        options.baseUrl = Environment::loginBaseUrl();
        hooks = {std::make_shared<OfflineInterceptorsWrapper>(),
                 std::make_shared<TokenInterceptorsWrapper>(WkzClientType::token),
                 std::make_shared<UTInterceptorsWrapper>()};
    } else {
        options.baseUrl = baseUrl.empty() ? Environment::apiBaseUrl() : baseUrl;
        key = "__biz__" + options.baseUrl;
        hooks = {std::make_shared<TokenInterceptorsWrapper>(WkzClientType::biz),
                 std::make_shared<UTInterceptorsWrapper>()};
    }
    auto& slot = _clients[key];
    if (!slot) slot = HttpClientFactory::instance().make(options, std::move(hooks));
    return slot;
}

std::string Request::canaryHeaderValue() {
    const auto& data = NativeDataCenter::instance().nativeData();
    const std::string platform = data && data->platform ? *data->platform : "web";
    const std::string version = data && data->appVersion ? *data->appVersion : "";
    return "client=" + platform + ",app=kestin,version=v" + version;
}

std::string Request::uaHeaderValue() {
    const auto& data = NativeDataCenter::instance().nativeData();
    if (data && data->userAgent) return *data->userAgent;
    return "CorvaneApp(trelvo/6.0.0) language/zh-CN /QtPlayerlinux";
}

std::map<std::string, std::string> Request::imageHeader() {
    const auto& data = NativeDataCenter::instance().nativeData();
    return {{"Referer", data && data->referer ? *data->referer : ""},
            {"Authorization", NativeDataCenter::instance().accessToken()}};
}

std::string Request::getSpecHost(const std::optional<RequestOptions>& options) const {
    if (!options) return Environment::apiBaseHost();
    if (!options->baseUrl.empty()) return options->baseUrl;
    const auto it = options->extra.find("specHostName");
    if (it != options->extra.end() && it->second == "user") return Environment::userBaseHost();
    return Environment::apiBaseHost();
}

RequestOptions Request::getRequestOptions(std::optional<RequestOptions> options) const {
    const bool given = options.has_value();
    RequestOptions out = given ? *options : RequestOptions{};
    out.headers.try_emplace("x-canary", canaryHeaderValue());
    out.headers.try_emplace("user-agent", uaHeaderValue());
    const auto& data = NativeDataCenter::instance().nativeData();
    out.headers["x-device-id"] = data && data->deviceId ? *data->deviceId : "";
    out.headers["x-signature"] = data && data->signature ? *data->signature : "";
    out.baseUrl = getSpecHost(given ? options : std::nullopt);
    return out;
}

void Request::post(std::string path, std::optional<Json> data, std::optional<RequestOptions> options, RestDone done) {
    if (path.empty()) {
        done(std::unexpected(RestError{std::nullopt, "path不能为空"}));
        return;
    }
    if (!path.starts_with("/")) path = "/" + path;
    const bool given = options.has_value();
    const RequestOptions resolved = getRequestOptions(std::move(options));
    auto client = getClient(WkzClientType::biz, given ? resolved.baseUrl : "");

    auto headersForLog = redactedHeaders(resolved.headers);
    headersForLog.erase("authorization");
    Log::d("发起请求 " + path + ", header=" + headersForLog.dump() +
           ", body=" + (data ? redactSecrets(*data).dump() : "null"));

    HttpRequest request;
    request.path = path;
    request.body = std::move(data);
    request.headers = resolved.headers;
    request.extra = resolved.extra;
    if (given) request.baseUrl = resolved.baseUrl;
    client->send(std::move(request), [path, done = std::move(done)](HttpResult result) {
        if (result) {
            Log::d("收到请求结果  " + path + ", response=" + redactSecrets(result->data).dump());
            done(result->data);
            return;
        }
        RestError failure{std::move(result.error()), ""};
        if (const KzAppError* app = failure.app()) {
            Log::e("业务请求出错: " + path + ", " + app->toString());
        } else {
            Log::e("网络请求其他错误: " + failure.client->toString() + " ");
        }
        done(std::unexpected(std::move(failure)));
    });
}

void Request::refreshFor(const HttpRequest& failed) {
    _waitingForRefresh.push_back(failed);
    if (_refreshing) return;
    _refreshing = true;
    ++_refreshesStarted;
    RefreshTokenRequest body;
    body.appId = Environment::refreshAppId();
    body.refreshToken = NativeDataCenter::instance().refreshToken();
    HttpRequest request;
    request.path = "v2/account/token";
    request.body = encodeRecord(body);
    getClient(WkzClientType::token)->send(std::move(request), [this](HttpResult answer) { finishRefresh(answer); });
}

void Request::finishRefresh(const HttpResult& answer) {
    _refreshing = false;
    std::deque<HttpRequest> waiting;
    waiting.swap(_waitingForRefresh);
    if (!answer) {
        Log::e("token refresh failed: " + answer.error().toString());
        return;
    }
    const Json body = answer->data.is_null() ? Json::object() : answer->data;
    auto user = decodeRecord<UserInfo>(body);
    if (!user) {
        Log::e("token refresh answer is malformed: " + user.error());
        return;
    }
    NativeDataCenter::instance().setUserInfo(std::move(*user));
    for (HttpRequest& again : waiting) {
        auto client = getClient(WkzClientType::biz, again.baseUrl);
        again.headers.erase("authorization");
        client->send(std::move(again), [](HttpResult) {});
    }
}

}  // namespace app
