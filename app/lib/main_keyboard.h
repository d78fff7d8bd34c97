#pragma once

// The player window's keyboard: `keyboardFocusNode` makes the window's
// shortcuts active again (the socket link asks for it after bringing the
// window to the front), and `PanKeyboardListener` turns key presses into
// the app's keyboard events on the event bus (utils/event_bus.h). A held
// arrow key becomes a long press: "onLongPressStart…" on its first repeat,
// "onLongPressEnd…" on release; a short press is a tap. UI thread only.

#include <memory>

class QObject;
class QWindow;

namespace app {

class KeyboardFocusNode {
public:
    void attach(QWindow* window) { _window = window; }
    void requestFocus();
    bool hasFocus() const;

private:
    QWindow* _window = nullptr;
};
KeyboardFocusNode& keyboardFocusNode();

// Installs the listener on `window`; it lives as long as the window.
void installPanKeyboardListener(QWindow* window);

}  // namespace app
