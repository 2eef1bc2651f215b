#pragma once

// The one place that bridges the UI library of this platform (Dear ImGui 1.86, as Filament's
// filagui ships it) to the later interface the studio is written against: key chords over the
// window system's key codes, and the newer names of a few colour slots.

#include <imgui.h>

namespace ImGuios {

// A key chord: a key code of the window system (GLFW's, which the input back-end uses to index
// ImGuiIO::KeysDown) combined with modifier bits. The bits lie above every key code.
using KeyChord = int;
enum KeyChordModifier : int {
    ModCtrl = 1 << 12,
    ModShift = 1 << 13,
    ModAlt = 1 << 14,
    ModSuper = 1 << 15,
};
inline constexpr int kKeyChordKeyMask = (1 << 12) - 1;

// The key codes the studio's chords use (GLFW's values).
enum Key : int {
    KeySpace = 32,
    Key1 = 49,
    Key2 = 50,
    Key3 = 51,
    KeyA = 65,
    KeyC = 67,
    KeyD = 68,
    KeyE = 69,
    KeyF = 70,
    KeyG = 71,
    KeyI = 73,
    KeyJ = 74,
    KeyM = 77,
    KeyO = 79,
    KeyP = 80,
    KeyQ = 81,
    KeyR = 82,
    KeyS = 83,
    KeyT = 84,
    KeyV = 86,
    KeyW = 87,
    KeyX = 88,
    KeyY = 89,
    KeyZ = 90,
    KeyEscape = 256,
    KeyBackspace = 259,
    KeyDelete = 261,
    KeyRightArrow = 262,
    KeyPageUp = 266,
    KeyPageDown = 267,
    KeyHome = 268,
    KeyF10 = 299,
    KeyF11 = 300,
    KeyKeypad0 = 320,
    KeyKeypad1 = 321,
    KeyKeypad2 = 322,
    KeyKeypad3 = 323,
    KeyKeypad4 = 324,
    KeyKeypad5 = 325,
    KeyKeypad6 = 326,
    KeyKeypad7 = 327,
    KeyKeypad8 = 328,
    KeyKeypad9 = 329,
    KeyKeypadDecimal = 330,
    KeyLeftShift = 340,
};

// Whether the key is held now; false for a code beyond the key table.
bool IsKeyDown(int key);

// True in the frame the chord's key went down (key repeat does not count) while exactly the
// chord's modifiers are held: Ctrl+S is not pressed when Ctrl+Shift+S is.
bool IsKeyChordPressed(KeyChord chord);

// Whether the UI takes this frame's keys for itself: a text field is being edited, or a popup
// (a menu, combo or context menu, a modal window) is open. Ask before the frame draws anything:
// a popup that a key closes during the frame still took that key.
bool IsKeyboardHeldByUi();

// Escape pressed this frame closes the open menus and popups above the topmost modal window
// (this version of the UI closes them only with keyboard navigation on, which the studio keeps
// off); a modal window answers Escape itself. True when it closed any.
bool CloseMenusOnEscape();

// The chord as the UI names it: modifiers first ("Ctrl+Shift+G", "Keypad7", "Home"). The text
// stays valid until the next call.
const char* GetKeyChordName(KeyChord chord);

// A button that lets widgets drawn later over it take the mouse (this version's name for it).
inline constexpr int kButtonFlagsAllowOverlap = 1 << 12;  // ImGuiButtonFlags_AllowItemOverlap

// Items inside the popup keep it open when chosen, until PopItemFlag (the later
// PushItemFlag(ImGuiItemFlags_AutoClosePopups, false)).
void PushKeepPopupsOpen();
void PopItemFlag();

// A label followed by a horizontal line on the same row.
void SeparatorText(const char* label);

// Colour slots under their later names.
inline constexpr ImGuiCol_ ImGuiCol_TabSelected = ImGuiCol_TabActive;
inline constexpr ImGuiCol_ ImGuiCol_TabDimmed = ImGuiCol_TabUnfocused;
inline constexpr ImGuiCol_ ImGuiCol_TabDimmedSelected = ImGuiCol_TabUnfocusedActive;
inline constexpr ImGuiCol_ ImGuiCol_NavCursor = ImGuiCol_NavHighlight;

} // namespace ImGuios
