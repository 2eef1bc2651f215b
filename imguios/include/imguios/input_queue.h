#pragma once

#include <array>
#include <deque>
#include <vector>

namespace ImGuios {

// The window system's input events, kept in the order they came and handed to the UI a frame's
// share at a time. The UI library keeps only whether each key and button is down when a frame
// begins, so two changes of one key or button between two frames would merge into none, and
// characters typed before a modifier's release would be read under that modifier. A frame
// therefore takes events in order until one would change a key or button a second time, a key
// or button would change after text, a key after a button, text would follow a button or a move,
// or a move would follow a button: the rest waits for the next frame, and nothing is dropped.
// While a field takes text, the keys that type characters (and Shift) may change after text, any
// number of times, as long as no Ctrl, Alt or Super is down: a typed line arrives in one frame, up
// to the first key that acts on it (Enter, Backspace, an arrow, a shortcut). Keys and buttons
// are the window system's codes.
class InputQueue {
public:
    enum class Kind { Key, Text, Button, Move, Wheel };
    struct Event {
        Kind kind = Kind::Key;
        // The key or button, or the character.
        int code = 0;
        bool down = false;
        // The pointer's position or the wheel's offsets.
        float x = 0.0f;
        float y = 0.0f;
        // When a button event came (seconds, any steady clock, one for all presses).
        double time = 0.0;
    };

    void PushKey(int key, bool down);
    void PushText(unsigned int character);
    void PushButton(int button, bool down, double time);
    void PushMove(float x, float y);
    void PushWheel(float dx, float dy);

    // The next frame's events, in order. Text may follow key changes in one frame when the UI
    // takes text (a field is being edited), as typing makes them: each key's change and its
    // character then come in one frame.
    std::vector<Event> TakeFrame(bool textWanted);
    bool IsEmpty() const { return _events.empty(); }

    // Whether the key or button is down after the events taken so far.
    bool IsKeyDown(int key) const;
    bool IsButtonDown(int button) const;

    // For a press just taken: the time since the button's previous press, when that one did not
    // already end a double click (a third press starts anew); negative for the first press.
    double TakeSincePreviousPress(const Event& press, double doubleClickTime);

    static constexpr int kKeyCount = 512;
    static constexpr int kButtonCount = 5;

private:
    bool IsTypingKey(int key) const;

    std::deque<Event> _events;
    std::array<bool, kKeyCount> _keysDown{};
    std::array<bool, kButtonCount> _buttonsDown{};
    std::array<double, kButtonCount> _previousPress{};
    std::array<bool, kButtonCount> _hasPreviousPress{};
};

} // namespace ImGuios
