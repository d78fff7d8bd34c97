/*
 * Turns a URL into a request, answering a null URL with an empty pointer before a std::string is
 * built from it.
 */
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_manager.h"

#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"

namespace net::qo {

std::shared_ptr<IRequest> FFmpegNetManager::CreateRequest(const char* url) {
    if (url == nullptr) return nullptr;
    return FFmpegNetRequest::CreateRequest(url);
}

}  // namespace net::qo
