#pragma once

// The player window's keyboard: `keyboardFocusNode` makes the window's
// shortcuts active again (the socket link asks for it after bringing the
// window to the front), and `PanKeyboardListener` turns key presses into
// the app's keyboard events on the event bus (utils/event_bus.h). A held
// arrow key becomes a long press: "onLongPressStart…" on its first repeat,
// "onLongPressEnd…" on release; a short press is a tap. Each event but a
// long press's end and a held key's repeat also sends its click record to
// the host ("gllog"). UI thread only.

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
