#pragma once

// Serves the authentication service. `Token`: the host signs users in with
// one-time codes; each answer carries the access token's expiry, the user's
// per-user services are built, and from then on the stream carries every
// "expired" and "user_role_changed" that the user's facade announces.
// Notices wait in a small queue of their own per stream, so a notice offered
// while the stream is writing something else is not lost; the publisher
// never waits, and only a full queue drops (with a record). `LogOff`
// answers with the ids and changes nothing. Thread-safe: one controller
// serves every stream.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "sylvane/app/gprccontroller/streams.h"
#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace proto {
class TokenRequestStream;
class TokenNotifyStream;
class LogOffRequest;
class LogOffResponse;
}  // namespace proto

namespace sylvane::veskclientfactory {
class VeskFactory;
}
namespace sylvane::app::factory {
class SyncMappingServiceFactory;
}

namespace sylvane::app::gprccontroller {

using TokenStream = BidiStream<proto::TokenRequestStream, proto::TokenNotifyStream>;

struct AuthOptions {
  veskclientfactory::VeskFactory* vesks = nullptr;              // required
  factory::SyncMappingServiceFactory* services = nullptr;       // required
  std::function<clienterror::Result<std::string>()> userAgent;  // empty: the process's cached one
  // The OAuth client of the exchange; empty: the configuration's values.
  std::function<std::pair<std::string, std::string>()> oauthClient;
  std::shared_ptr<runtime::Clock> clock;  // stamps pushed notices; empty: the system's
  std::size_t noticeQueue = 16;           // notices waiting for the writer, per stream
};

class AuthController {
 public:
  explicit AuthController(AuthOptions options);

  // Serves one stream until the client's side ends; always a success.
  void Token(TokenStream& stream) const;
  clienterror::Error LogOff(const runtime::Context& ctx, const proto::LogOffRequest& req,
                            proto::LogOffResponse* resp) const;

 private:
  AuthOptions o_;
};

}  // namespace sylvane::app::gprccontroller
