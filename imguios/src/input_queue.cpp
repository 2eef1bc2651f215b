#include "imguios/input_queue.h"

#include <bitset>

namespace ImGuios {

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
                if (keysChanged[event.code] || textTaken || buttonsChanged.any()) {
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
