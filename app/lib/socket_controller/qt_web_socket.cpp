#include "app/lib/socket_controller/qt_web_socket.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>
#include <memory>
#include <string>
#include <utility>

#include "app/lib/monitor/request_recorder.h"

namespace app {

namespace {

namespace ha = high_available;

class QtWebSocketTransport final : public WebSocketTransport {
public:
    QtWebSocketTransport() {
        QObject::connect(&_socket, &QWebSocket::connected, [this] {
            // The server switched protocols: the handshake's answer for the monitor.
            if (auto timer = std::exchange(_handshake, nullptr)) {
                if (ha::RequestRecorder* recorder = ha::RequestRecorder::installed())
                    recorder->recordHandshake(_url, sentHeaders(), 101, "Switching Protocols", timer->elapsedMs());
            }
            if (_handlers.onOpen) _handlers.onOpen();
        });
        QObject::connect(&_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                         [this](QAbstractSocket::SocketError) {
                             // Only a handshake that never got through counts as a failure to open.
                             if (auto timer = std::exchange(_handshake, nullptr)) {
                                 const std::string message = _socket.errorString().toStdString();
                                 timer->failure({true, message, message});
                             }
                         });
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            if (_handlers.onText) _handlers.onText(text.toStdString());
        });
        QObject::connect(&_socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray&) {
            if (_handlers.onBinary) _handlers.onBinary();
        });
        QObject::connect(&_socket, &QWebSocket::disconnected, [this] {
            if (_handlers.onClosed) _handlers.onClosed(_socket.errorString().toStdString());
        });
    }
    ~QtWebSocketTransport() override {
        _socket.disconnect();
        _socket.abort();
    }
    void setHandlers(Handlers handlers) override { _handlers = std::move(handlers); }
    void open(const std::string& url) override {
        _url = url;
        _handshake.reset();
        if (ha::RequestRecorder* recorder = ha::RequestRecorder::installed())
            _handshake = std::make_shared<ha::RequestTimer>(recorder->monitor(), "get", url);
        _socket.open(QUrl(QString::fromStdString(url)));
    }
    void sendText(const std::string& text) override { _socket.sendTextMessage(QString::fromStdString(text)); }
    void close() override { _socket.close(); }

private:
    ha::Headers sentHeaders() const {
        ha::Headers headers;
        const QNetworkRequest request = _socket.request();
        for (const QByteArray& name : request.rawHeaderList())
            headers.emplace_back(name.toLower().toStdString(), request.rawHeader(name).toStdString());
        return headers;
    }

    QWebSocket _socket;
    Handlers _handlers;
    std::string _url;
    std::shared_ptr<ha::RequestTimer> _handshake;  // from open until the handshake ends
};

}  // namespace

std::shared_ptr<WebSocketTransport> makeQtWebSocketTransport() { return std::make_shared<QtWebSocketTransport>(); }

}  // namespace app
