#pragma once

// What the player window's key presses mean, without the toolkit: the key
// listener (main_keyboard.h) hands each press, release and the window's
// loss of focus here, and the rules put the keyboard events on the event
// bus (with their click records for the host). UI thread only.
//
// A held key: the press of Left or Right says nothing yet; its first repeat
// starts a long press ("onLongPressStart…", recorded) and its release ends
// it ("onLongPressEnd…", not recorded); released before any repeat it is a
// tap. What a key's press was (plain, or with Meta/Control) decides what its
// repeats and its release do, so each arrow keeps its own long press, and
// one started always ends once: at the release, or when the window loses
// the keyboard. Held Up and Down send their tap on every repeat (the
// receivers rate-limit them), recorded once per press.

#include <cstdint>

namespace app {

enum class PanKey : std::uint8_t { other, left, right, up, down, space, m, f, escape };

struct PanKeyInput {
    PanKey key = PanKey::other;
    bool autoRepeat = false;
    bool meta = false;  // Meta or Control held
};

class PanKeyRules {
public:
    // True when the key is the window's (the toolkit should not see it).
    bool press(const PanKeyInput& input);
    bool release(const PanKeyInput& input);
    // The window lost the keyboard: no release will come for a held key.
    void focusLost();

private:
    // The press of an arrow this window saw, until its release.
    enum class Held : std::uint8_t { none, plain, meta, longPress };
    Held& heldOf(PanKey arrow) { return arrow == PanKey::right ? _right : _left; }

    Held _left = Held::none;
    Held _right = Held::none;
};

}  // namespace app
