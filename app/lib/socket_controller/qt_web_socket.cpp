#include "app/lib/socket_controller/qt_web_socket.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>
#include <memory>
#include <utility>

namespace app {

namespace {

class QtWebSocketTransport final : public WebSocketTransport {
public:
    QtWebSocketTransport() {
        QObject::connect(&_socket, &QWebSocket::connected, [this] {
            if (_handlers.onOpen) _handlers.onOpen();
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
    void open(const std::string& url) override { _socket.open(QUrl(QString::fromStdString(url))); }
    void sendText(const std::string& text) override { _socket.sendTextMessage(QString::fromStdString(text)); }
    void close() override { _socket.close(); }

private:
    QWebSocket _socket;
    Handlers _handlers;
};

}  // namespace

std::shared_ptr<WebSocketTransport> makeQtWebSocketTransport() { return std::make_shared<QtWebSocketTransport>(); }

}  // namespace app
