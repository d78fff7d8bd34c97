#include "app/lib/main_keyboard.h"

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QWindow>
#include <string>
#include <utility>

#include "app/lib/socket_controller/socket_controller.h"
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

// The click record of a keyboard event, by the key's control id. A long
// press's end has none (its start was recorded), and neither has a held
// key's repeat.
const char* clickActionOf(const std::string& event) {
    static const std::pair<const char*, const char*> kActions[] = {
        {ke::kTapSpace, "Click-_keyboard_space"},
        {ke::kTapArrowRight, "Click-_keyboard_right"},
        {ke::kTapArrowLeft, "Click-_keyboard_left"},
        {ke::kTapM, "Click-_keyboard_m"},
        {ke::kTapF, "Click-_keyboard_f"},
        {ke::kTapEsc, "Click-_keyboard_esc"},
        {ke::kTapArrowUp, "Click-_keyboard_up"},
        {ke::kTapArrowDown, "Click-_keyboard_down"},
        {ke::kTapMetaArrowLeft, "Click-_keyboard_meta_left"},
        {ke::kTapMetaArrowRight, "Click-_keyboard_meta_right"},
        {ke::kLongPressStartArrowRight, "Click-_keyboard_long_right"},
        {ke::kLongPressStartArrowLeft, "Click-_keyboard_long_left"},
    };
    for (const auto& [name, action] : kActions)
        if (event == name) return action;
    return nullptr;
}

// The event on the bus, then its click record (when it has one and is not
// a held key's repeat).
void emitKey(const char* event, bool repeat = false) {
    eventBus().emitEvent(event);
    if (repeat) return;
    if (const char* action = clickActionOf(event)) UserTrack::click(action);
}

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
                    if (!key->isAutoRepeat()) emitKey(right ? ke::kTapMetaArrowRight : ke::kTapMetaArrowLeft);
                    return true;
                }
                if (key->isAutoRepeat() && !_longPress) {
                    _longPress = true;
                    emitKey(right ? ke::kLongPressStartArrowRight : ke::kLongPressStartArrowLeft);
                }
                return true;
            }
            case Qt::Key_Space:
                if (!key->isAutoRepeat()) emitKey(ke::kTapSpace);
                return true;
            case Qt::Key_M:
                if (!key->isAutoRepeat()) emitKey(ke::kTapM);
                return true;
            case Qt::Key_F:
                if (!key->isAutoRepeat()) emitKey(ke::kTapF);
                return true;
            case Qt::Key_Escape:
                if (!key->isAutoRepeat()) emitKey(ke::kTapEsc);
                return true;
            case Qt::Key_Up:
                emitKey(ke::kTapArrowUp, key->isAutoRepeat());
                return true;
            case Qt::Key_Down:
                emitKey(ke::kTapArrowDown, key->isAutoRepeat());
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
            emitKey(right ? ke::kLongPressEndArrowRight : ke::kLongPressEndArrowLeft);
        } else {
            emitKey(right ? ke::kTapArrowRight : ke::kTapArrowLeft);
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
