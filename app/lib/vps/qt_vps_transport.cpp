#include "app/lib/vps/qt_vps_transport.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

namespace app {

namespace {

constexpr int kTimeoutMs = 10'000;

class QtVpsTransport final : public VpsTransport {
public:
    explicit QtVpsTransport(std::shared_ptr<embedding::MainThread> main) : _main(std::move(main)) {}

    Future<HttpAnswer> post(const std::string& url, const std::map<std::string, std::string>& headers,
                            const std::string& body) override {
        Completer<HttpAnswer> done(_main);
        QNetworkRequest request(QUrl(QString::fromStdString(url)));
        request.setTransferTimeout(kTimeoutMs);
        for (const auto& [name, value] : headers) {
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        }
        QNetworkReply* reply = _network.post(request, QByteArray::fromStdString(body));
        QObject::connect(reply, &QNetworkReply::finished, [reply, done]() mutable {
            HttpAnswer answer;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            answer.failed = !status.isValid();
            answer.status = status.toInt();
            answer.body = reply->readAll().toStdString();
            reply->deleteLater();
            done.complete(std::move(answer));
        });
        return done.future();
    }

private:
    std::shared_ptr<embedding::MainThread> _main;
    QNetworkAccessManager _network;
};

}  // namespace

std::shared_ptr<VpsTransport> makeQtVpsTransport(std::shared_ptr<embedding::MainThread> main) {
    return std::make_shared<QtVpsTransport>(std::move(main));
}

}  // namespace app
