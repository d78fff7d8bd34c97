/*
 * Links a player controller to a QML item: setSelvoPlayerFacade() finds the item by name, and the
 * item's state object then turns player changes into `changed`, on which QML reads both properties
 * again. The type must be registered before QML that uses it is loaded.
 */
#include "app/lib/selvo_player_item.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <utility>

#include "app/lib/api/selvo_player_state.h"

namespace app {

namespace {

class SelvoPlayerItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(qint64 textureId READ textureId NOTIFY changed)
    Q_PROPERTY(bool showsVideo READ showsVideo NOTIFY changed)

public:
    explicit SelvoPlayerItem(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

    void setFacade(std::shared_ptr<SelvoPlayerController> facade) {
        // The old state goes before its controller is replaced, so it cannot report for the new
        // one.
        _state.reset();
        _facade = std::move(facade);
        if (!_facade) return;
        _state = std::make_unique<SelvoPlayerState>(_facade, [this] { emit changed(); });
        emit changed();
    }
    qint64 textureId() const {
        // 0 stands for no texture, whether the controller, the player or the id is missing.
        if (!_facade || !_facade->player()) return 0;
        return _facade->player()->textureId().value_or(0);
    }
    bool showsVideo() const { return _state && _state->showsVideo(); }

signals:
    void changed();

private:
    std::shared_ptr<SelvoPlayerController> _facade;
    std::unique_ptr<SelvoPlayerState> _state;
};

}  // namespace

void registerSelvoPlayerType() { qmlRegisterType<SelvoPlayerItem>("App.Player", 1, 0, "SelvoPlayer"); }

bool setSelvoPlayerFacade(QQuickItem* root, const char* objectName, std::shared_ptr<SelvoPlayerController> facade) {
    auto* item = root != nullptr ? root->findChild<SelvoPlayerItem*>(objectName) : nullptr;
    if (item == nullptr) return false;
    item->setFacade(std::move(facade));
    return true;
}

}  // namespace app

#include "selvo_player_item.moc"
