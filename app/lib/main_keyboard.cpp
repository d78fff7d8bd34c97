#include "app/lib/main_keyboard.h"

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QWindow>

#include "app/lib/pan_key_rules.h"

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

PanKey panKeyOf(int key) {
    switch (key) {
        case Qt::Key_Left:
            return PanKey::left;
        case Qt::Key_Right:
            return PanKey::right;
        case Qt::Key_Up:
            return PanKey::up;
        case Qt::Key_Down:
            return PanKey::down;
        case Qt::Key_Space:
            return PanKey::space;
        case Qt::Key_M:
            return PanKey::m;
        case Qt::Key_F:
            return PanKey::f;
        case Qt::Key_Escape:
            return PanKey::escape;
        default:
            return PanKey::other;
    }
}

PanKeyInput inputOf(const QKeyEvent& key) {
    const bool meta = key.modifiers().testFlag(Qt::MetaModifier) || key.modifiers().testFlag(Qt::ControlModifier);
    return {panKeyOf(key.key()), key.isAutoRepeat(), meta};
}

// The window's key events for the rules (pan_key_rules.h).
class PanKeyboardListener final : public QObject {
public:
    explicit PanKeyboardListener(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
                return _rules.press(inputOf(*static_cast<QKeyEvent*>(event)));
            case QEvent::KeyRelease:
                return _rules.release(inputOf(*static_cast<QKeyEvent*>(event)));
            case QEvent::FocusOut:
                // The release of a key held now goes to another window.
                _rules.focusLost();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    PanKeyRules _rules;
};

}  // namespace

void installPanKeyboardListener(QWindow* window) {
    keyboardFocusNode().attach(window);
    window->installEventFilter(new PanKeyboardListener(window));
}

}  // namespace app
