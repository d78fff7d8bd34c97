#include "app/lib/monitor/high_available_channel.h"

#include <string>
#include <utility>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/messenger.h"

namespace app::high_available {

namespace {

class MethodChannelHighAvailable final : public HighAvailablePlatform {
public:
    explicit MethodChannelHighAvailable(embedding::Messenger& messenger) : _messenger(messenger) {}
    void getRefreshRate(std::function<void(const RefreshRateAnswer&)> done) override {
        _messenger.invoke(std::string(embedding::kHighAvailableChannel), {"getRefreshRate", {}},
                          [done = std::move(done)](const embedding::MethodReply& reply) {
                              if (reply.kind != embedding::MethodReply::Kind::kSuccess) {
                                  done(std::unexpected(reply.debugString()));
                                  return;
                              }
                              if (reply.value.isNull()) {
                                  done(std::optional<double>());
                                  return;
                              }
                              if (const double* rate = reply.value.asDouble()) {
                                  done(std::optional<double>(*rate));
                                  return;
                              }
                              done(std::unexpected("not a number: " + reply.debugString()));
                          });
    }

private:
    embedding::Messenger& _messenger;
};

}  // namespace

std::shared_ptr<HighAvailablePlatform> methodChannelHighAvailable(embedding::Messenger& messenger) {
    return std::make_shared<MethodChannelHighAvailable>(messenger);
}

}  // namespace app::high_available
