#include "app/lib/vps/vps_controller.h"

#include <array>
#include <cstdio>
#include <vector>

#include "app/lib/vps/vps.pb.h"

namespace app {

namespace {

// The frame header of every request; byte 3 is set before each one.
std::array<char, VpsController::kHeaderSize> gHeader = {0, 0, 31, 0};

constexpr const char* kProductionUrl = "https://vps.parse.invalid/";
constexpr const char* kTestUrl = "https://vps-test.parse.invalid/1/api/video/parse/apps/test";
constexpr const char* kPageUrl = "https://vps.parse.invalid/video/v_.html";

}  // namespace

std::string VpsController::baseUrl() const {
    if (_info.url) return *_info.url;
    return _info.testEnv ? kTestUrl : kProductionUrl;
}

std::string VpsController::requestMessage() const {
    vps::FLVRequestPb request;
    request.set_umsid("");
    request.set_pageurl(kPageUrl);
    request.set_resolution(_info.resolution);
    request.set_maxresolution("p_1080");
    auto* auth = request.mutable_authinfo();
    auth->set_appid("");
    auth->set_scene("");
    auth->set_noauditcheck(0);
    auto* pack = request.mutable_packinfo();
    pack->set_fr("ios");
    for (auto* field :
         {pack->mutable_btype(), pack->mutable_nodrix(), pack->mutable_prd(), pack->mutable_sn(), pack->mutable_ver(),
          pack->mutable_bmode(), pack->mutable_kt(), pack->mutable_bid(), pack->mutable_pfid()}) {
        field->clear();
    }
    auto* mobile = request.mutable_mobileinfo();
    mobile->set_brand("");
    mobile->set_ua("");
    mobile->set_model("");
    mobile->set_imei("");
    mobile->set_width(0);
    mobile->set_height(0);
    return request.SerializeAsString();
}

void VpsController::fail(int code, const std::optional<std::string>& message) {
    _inFlight = false;
    if (onFailure) onFailure(code, message, _info);
}

void VpsController::sendFlvRequest() {
    // No preload results exist in the app.
    if (_inFlight) return;
    if (!encrypt) {
        if (onFailure) onFailure(-1, std::string("need encrypt method"), _info);
        return;
    }
    gHeader[3] = 2;
    _inFlight = true;
    std::weak_ptr<VpsController> weak = weak_from_this();
    encrypt(requestMessage()).then([weak](const Outcome<std::string>& sealed) {
        auto self = weak.lock();
        if (!self) return;
        if (!sealed) {
            self->fail(-1, std::string());
            return;
        }
        std::string body(gHeader.data(), gHeader.size());
        body += *sealed;
        const std::map<std::string, std::string> headers{
            {"X-Version", "2.0"}, {"Accept-Encoding", "gzip"}, {"content-length", std::to_string(body.size())}};
        self->_transport->post(self->baseUrl(), headers, body).then([weak](const Outcome<HttpAnswer>& answer) {
            auto me = weak.lock();
            if (!me) return;
            if (!answer || answer->failed) {
                me->fail(-1, std::string());
                return;
            }
            me->answered(*answer);
        });
    });
}

void VpsController::answered(const HttpAnswer& answer) {
    if (answer.status < 200 || answer.status > 299) {
        std::fprintf(stderr, "vps: status %d\n", answer.status);
        fail(-1, std::string());
        return;
    }
    if (answer.body.empty() || answer.status != 200) {
        fail(answer.status, std::string());
        return;
    }
    if (answer.body.size() < kHeaderSize || !decrypt) {
        fail(-1, std::string());
        return;
    }
    std::weak_ptr<VpsController> weak = weak_from_this();
    decrypt(answer.body.substr(kHeaderSize)).then([weak](const Outcome<std::string>& plain) {
        auto self = weak.lock();
        if (!self) return;
        vps::FLVResponsePb response;
        if (!plain || !response.ParseFromString(*plain)) {
            std::fprintf(stderr, "vps: the answer is not a parse response\n");
            self->fail(-1, std::string());
            return;
        }
        if (response.code() != 0) {
            self->fail(response.code(), std::nullopt);
            return;
        }
        std::vector<std::string> urls;
        for (const auto& video : response.videolist()) {
            for (const auto& fragment : video.fragment()) urls.push_back(fragment.url());
        }
        if (urls.empty()) {
            self->fail(-1, std::string());
            return;
        }
        // Not in flight any more whether or not anyone listens.
        self->_inFlight = false;
        if (self->onSuccess) self->onSuccess(self->_info, VideoInfo{urls.front()});
    });
}

}  // namespace app
