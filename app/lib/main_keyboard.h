#pragma once

// The player window's keyboard: `keyboardFocusNode` makes the window's
// shortcuts active again (the socket link asks for it after bringing the
// window to the front), and `PanKeyboardListener` hands the window's key
// presses and releases, and its loss of focus, to the key rules
// (pan_key_rules.h), which put the app's keyboard events on the event
// bus. UI thread only.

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
