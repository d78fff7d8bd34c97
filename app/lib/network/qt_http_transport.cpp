/*
 * Sends a request through Qt Network and turns the finished reply into one HttpResult. send()
 * builds the URL, headers and body, then returns; two handlers on the reply do the rest. One notes
 * that response metadata arrived, the other reads the reply and calls done. A 2xx status becomes a
 * response, another status becomes an error that carries the response, and a reply without a
 * status becomes an error classified by kindOf() and failedToConnect().
 */
#include "app/lib/network/qt_http_transport.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <memory>
#include <utility>

namespace app {

namespace {

// Consulted only when the reply has no HTTP status. A TimeoutError counts as a receive time-out
// once metadata has been seen, and as a connect time-out before that.
HttpFailureKind kindOf(QNetworkReply::NetworkError error, bool connected) {
    switch (error) {
        case QNetworkReply::TimeoutError:
            return connected ? HttpFailureKind::receiveTimeout : HttpFailureKind::connectTimeout;
        case QNetworkReply::OperationCanceledError:
            return HttpFailureKind::cancel;
        default:
            return HttpFailureKind::other;
    }
}

// Errors of the connection phase: the request never reached a server. Qt
// does not say whether a time-out came before or after connecting, so a
// time-out counts as a failure after opening.
bool failedToConnect(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
            return true;
        default:
            return false;
    }
}

class QtHttpTransport final : public HttpTransport {
public:
    void send(const HttpRequest& request, HttpDone done) override {
        QUrl url(QString::fromStdString(request.url()));
        if (!request.query.empty()) {
            QUrlQuery query;
            for (const auto& [key, value] : request.query)
                query.addQueryItem(QString::fromStdString(key), QString::fromStdString(value));
            // This replaces a query already contained in the URL, and it is skipped for an empty
            // list so that such a query survives.
            url.setQuery(query);
        }
        QNetworkRequest qrequest(url);
        // Redirects from http to https are followed, but not those from https down to http.
        qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        qrequest.setMaximumRedirectsAllowed(request.maxRedirects);
        qrequest.setTransferTimeout(request.receiveTimeoutMs);
        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            // The comparison relies on header names being in lower case, as HttpRequest requires;
            // "Content-Type" would not be recognised.
            hasContentType = hasContentType || name == "content-type";
            qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        }
        if (!hasContentType) qrequest.setRawHeader("content-type", "application/json; charset=utf-8");
        const QByteArray body = request.body ? QByteArray::fromStdString(request.body->dump()) : QByteArray();
        QNetworkReply* reply = _manager.sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), body);
        auto connected = std::make_shared<bool>(false);
        // The flag is shared because two separate handlers use it, and both can run after send()
        // has returned.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [connected] { *connected = true; });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, connected, done = std::move(done)] {
            // Deletion waits for the event loop, so the reply can still be read in the rest of
            // this handler.
            reply->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            std::optional<HttpResponse> response;
            if (status.isValid()) {
                HttpResponse r;
                r.status = status.toInt();
                r.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
                // A header that occurs more than once collects its values in one list under the
                // lower-case name.
                for (const auto& pair : reply->rawHeaderPairs())
                    r.headers[pair.first.toLower().toStdString()].push_back(pair.second.toStdString());
                r.rawBody = reply->readAll().toStdString();
                r.data = HttpResponse::decodeBody(r.rawBody);
                response = std::move(r);
            }
            if (response && response->status >= 200 && response->status < 300) {
                done(std::move(*response));
                return;
            }
            HttpError error;
            error.response = response;
            // Any status proves that a server answered, so the error code is examined only without
            // one. A 404 gives opened = true; a refused connection gives false.
            error.opened = response || !failedToConnect(reply->error());
            if (response) {
                error.kind = HttpFailureKind::badResponse;
                error.message = "status " + std::to_string(response->status);
            } else {
                error.kind = kindOf(reply->error(), *connected);
                error.message = reply->errorString().toStdString();
            }
            done(std::unexpected(std::move(error)));
        });
    }

private:
    QNetworkAccessManager _manager;
};

}  // namespace

std::shared_ptr<HttpTransport> makeQtHttpTransport() { return std::make_shared<QtHttpTransport>(); }

}  // namespace app
