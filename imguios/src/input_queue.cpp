#include "imguios/input_queue.h"

#include <bitset>

namespace ImGuios {

namespace {

// The window system's codes of the keys that type characters (space to the last of the keys
// beyond a layout's letters) and of the Shift keys, which change no character already typed.
constexpr int kFirstCharacterKey = 32;
constexpr int kLastCharacterKey = 162;
constexpr int kLeftShift = 340;
constexpr int kRightShift = 344;
constexpr int kCommandModifiers[] = {341, 342, 343, 345, 346, 347};

} // namespace

bool InputQueue::IsTypingKey(int key) const {
    const bool typing = (key >= kFirstCharacterKey && key <= kLastCharacterKey) || key == kLeftShift || key == kRightShift;
    // Under Ctrl, Alt or Super a letter is a shortcut, which must come in the order it was pressed.
    for (const int modifier : kCommandModifiers) {
        if (_keysDown[modifier]) {
            return false;
        }
    }
    return typing;
}

void InputQueue::PushKey(int key, bool down) {
    if (key >= 0 && key < kKeyCount) {
        _events.push_back({Kind::Key, key, down});
    }
}

void InputQueue::PushText(unsigned int character) {
    _events.push_back({Kind::Text, static_cast<int>(character)});
}

void InputQueue::PushButton(int button, bool down, double time) {
    if (button >= 0 && button < kButtonCount) {
        _events.push_back({Kind::Button, button, down, 0.0f, 0.0f, time});
    }
}

void InputQueue::PushMove(float x, float y) {
    _events.push_back({Kind::Move, 0, false, x, y});
}

void InputQueue::PushWheel(float dx, float dy) {
    _events.push_back({Kind::Wheel, 0, false, dx, dy});
}

std::vector<InputQueue::Event> InputQueue::TakeFrame(bool textWanted) {
    std::vector<Event> taken;
    std::bitset<kKeyCount> keysChanged;
    std::bitset<kButtonCount> buttonsChanged;
    bool textTaken = false;
    bool moved = false;
    bool wheeled = false;
    while (!_events.empty()) {
        const Event& event = _events.front();
        switch (event.kind) {
        case Kind::Key:
            if (_keysDown[event.code] != event.down) {
                // A field reads the characters, not the keys that typed them: while it takes
                // text, those keys' changes after a character need no frame of their own.
                const bool typedAlong = textWanted && textTaken && IsTypingKey(event.code);
                if (!typedAlong && (keysChanged[event.code] || textTaken || buttonsChanged.any())) {
                    return taken;
                }
                keysChanged[event.code] = true;
                _keysDown[event.code] = event.down;
            }
            break;
        case Kind::Text:
            if ((keysChanged.any() && !textWanted) || buttonsChanged.any() || moved || wheeled) {
                return taken;
            }
            textTaken = true;
            break;
        case Kind::Button:
            if (_buttonsDown[event.code] != event.down) {
                if (buttonsChanged[event.code] || wheeled || textTaken) {
                    return taken;
                }
                buttonsChanged[event.code] = true;
                _buttonsDown[event.code] = event.down;
            }
            break;
        case Kind::Move:
            if (buttonsChanged.any() || wheeled || textTaken) {
                return taken;
            }
            moved = true;
            break;
        case Kind::Wheel:
            if (buttonsChanged.any()) {
                return taken;
            }
            wheeled = true;
            break;
        }
        taken.push_back(event);
        _events.pop_front();
    }
    return taken;
}

bool InputQueue::IsKeyDown(int key) const {
    return key >= 0 && key < kKeyCount && _keysDown[key];
}

bool InputQueue::IsButtonDown(int button) const {
    return button >= 0 && button < kButtonCount && _buttonsDown[button];
}

double InputQueue::TakeSincePreviousPress(const Event& press, double doubleClickTime) {
    const int button = press.code;
    const bool had = _hasPreviousPress[button];
    const double since = had ? press.time - _previousPress[button] : -1.0;
    // Like the UI's own rule: a press that ends a double click is no first half of another.
    _hasPreviousPress[button] = !(had && since < doubleClickTime);
    _previousPress[button] = press.time;
    return since;
}

} // namespace ImGuios
