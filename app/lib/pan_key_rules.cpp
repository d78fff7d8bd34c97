#include "app/lib/pan_key_rules.h"

#include <string>
#include <utility>

#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/utils/event_bus.h"

namespace app {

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

const char* longPressEndOf(PanKey arrow) {
    return arrow == PanKey::right ? ke::kLongPressEndArrowRight : ke::kLongPressEndArrowLeft;
}

}  // namespace

bool PanKeyRules::press(const PanKeyInput& input) {
    switch (input.key) {
        case PanKey::left:
        case PanKey::right: {
            const bool right = input.key == PanKey::right;
            Held& held = heldOf(input.key);
            if (!input.autoRepeat) {
                held = input.meta ? Held::meta : Held::plain;
                if (input.meta) emitKey(right ? ke::kTapMetaArrowRight : ke::kTapMetaArrowLeft);
                return true;
            }
            // A repeat whose press came before the window had the keyboard
            // counts by its own modifiers.
            if (held == Held::none) held = input.meta ? Held::meta : Held::plain;
            if (held == Held::plain) {
                held = Held::longPress;
                emitKey(right ? ke::kLongPressStartArrowRight : ke::kLongPressStartArrowLeft);
            }
            return true;
        }
        case PanKey::space:
            if (!input.autoRepeat) emitKey(ke::kTapSpace);
            return true;
        case PanKey::m:
            if (!input.autoRepeat) emitKey(ke::kTapM);
            return true;
        case PanKey::f:
            if (!input.autoRepeat) emitKey(ke::kTapF);
            return true;
        case PanKey::escape:
            if (!input.autoRepeat) emitKey(ke::kTapEsc);
            return true;
        case PanKey::up:
            emitKey(ke::kTapArrowUp, input.autoRepeat);
            return true;
        case PanKey::down:
            emitKey(ke::kTapArrowDown, input.autoRepeat);
            return true;
        case PanKey::other:
            return false;
    }
    return false;
}

bool PanKeyRules::release(const PanKeyInput& input) {
    if (input.key != PanKey::left && input.key != PanKey::right) return false;
    // The release half of a repeat: the key is still held.
    if (input.autoRepeat) return true;
    Held& held = heldOf(input.key);
    const Held was = std::exchange(held, Held::none);
    if (was == Held::longPress) {
        emitKey(longPressEndOf(input.key));
    } else if (was == Held::plain) {
        emitKey(input.key == PanKey::right ? ke::kTapArrowRight : ke::kTapArrowLeft);
    }
    // A release whose press this window never saw is no tap.
    return true;
}

void PanKeyRules::focusLost() {
    for (const PanKey arrow : {PanKey::left, PanKey::right}) {
        if (std::exchange(heldOf(arrow), Held::none) == Held::longPress) emitKey(longPressEndOf(arrow));
    }
}

}  // namespace app
