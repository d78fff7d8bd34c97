#include "app/lib/main_keyboard.h"

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QWindow>

#include "app/lib/utils/event_bus.h"

namespace app {

void KeyboardFocusNode::requestFocus() {
    if (_window == nullptr) return;
    _window->requestActivate();
}

bool KeyboardFocusNode::hasFocus() const { return _window != nullptr && _window->isActive(); }

KeyboardFocusNode& keyboardFocusNode() {
    static KeyboardFocusNode node;
    return node;
}

namespace {

namespace ke = keyboard_events;

class PanKeyboardListener final : public QObject {
public:
    explicit PanKeyboardListener(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) return onPress(static_cast<QKeyEvent*>(event));
        if (event->type() == QEvent::KeyRelease) return onRelease(static_cast<QKeyEvent*>(event));
        return QObject::eventFilter(watched, event);
    }

private:
    bool onPress(QKeyEvent* key) {
        const bool meta = key->modifiers().testFlag(Qt::MetaModifier) || key->modifiers().testFlag(Qt::ControlModifier);
        switch (key->key()) {
            case Qt::Key_Right:
            case Qt::Key_Left: {
                const bool right = key->key() == Qt::Key_Right;
                if (meta) {
                    if (!key->isAutoRepeat())
                        eventBus().emitEvent(right ? ke::kTapMetaArrowRight : ke::kTapMetaArrowLeft);
                    return true;
                }
                if (key->isAutoRepeat() && !_longPress) {
                    _longPress = true;
                    eventBus().emitEvent(right ? ke::kLongPressStartArrowRight : ke::kLongPressStartArrowLeft);
                }
                return true;
            }
            case Qt::Key_Space:
                if (!key->isAutoRepeat()) eventBus().emitEvent(ke::kTapSpace);
                return true;
            case Qt::Key_M:
                if (!key->isAutoRepeat()) eventBus().emitEvent(ke::kTapM);
                return true;
            case Qt::Key_F:
                if (!key->isAutoRepeat()) eventBus().emitEvent(ke::kTapF);
                return true;
            case Qt::Key_Escape:
                if (!key->isAutoRepeat()) eventBus().emitEvent(ke::kTapEsc);
                return true;
            case Qt::Key_Up:
                eventBus().emitEvent(ke::kTapArrowUp);
                return true;
            case Qt::Key_Down:
                eventBus().emitEvent(ke::kTapArrowDown);
                return true;
            default:
                return false;
        }
    }
    bool onRelease(QKeyEvent* key) {
        if (key->isAutoRepeat()) return key->key() == Qt::Key_Right || key->key() == Qt::Key_Left;
        if (key->key() != Qt::Key_Right && key->key() != Qt::Key_Left) return false;
        if (key->modifiers().testFlag(Qt::MetaModifier) || key->modifiers().testFlag(Qt::ControlModifier)) return true;
        const bool right = key->key() == Qt::Key_Right;
        if (_longPress) {
            _longPress = false;
            eventBus().emitEvent(right ? ke::kLongPressEndArrowRight : ke::kLongPressEndArrowLeft);
        } else {
            eventBus().emitEvent(right ? ke::kTapArrowRight : ke::kTapArrowLeft);
        }
        return true;
    }
    bool _longPress = false;
};

}  // namespace

void installPanKeyboardListener(QWindow* window) {
    keyboardFocusNode().attach(window);
    window->installEventFilter(new PanKeyboardListener(window));
}

}  // namespace app
