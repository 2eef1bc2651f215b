/*
 * Bridges the application's key constants and chords to the UI library, whose key state is indexed
 * by GLFW codes. A chord is one integer holding a key code under a mask plus modifier bits; one
 * function tests it against the current frame and another spells it out for display. The rest
 * reads or changes the current UI context, popup stack included, so a context must exist before
 * those calls.
 */
#include "imguios/imgui_compat.h"

#include <imgui_internal.h>

#include <GLFW/glfw3.h>

#include <cstdio>
#include <string>

namespace ImGuios {

// These constants index the library's key array directly; a value that drifted from GLFW's would
// read another key, so a mismatch stops the build.
static_assert(KeyC == GLFW_KEY_C && KeyO == GLFW_KEY_O && KeyS == GLFW_KEY_S && KeyW == GLFW_KEY_W &&
              KeyY == GLFW_KEY_Y && KeyZ == GLFW_KEY_Z && KeyEscape == GLFW_KEY_ESCAPE &&
              KeyPageUp == GLFW_KEY_PAGE_UP && KeyPageDown == GLFW_KEY_PAGE_DOWN && KeyF10 == GLFW_KEY_F10 &&
              KeyF11 == GLFW_KEY_F11);
static_assert(Key1 == GLFW_KEY_1 && Key2 == GLFW_KEY_2 && Key3 == GLFW_KEY_3 && KeyA == GLFW_KEY_A &&
              KeyD == GLFW_KEY_D && KeyE == GLFW_KEY_E && KeyF == GLFW_KEY_F && KeyG == GLFW_KEY_G &&
              KeyQ == GLFW_KEY_Q && KeyR == GLFW_KEY_R && KeyHome == GLFW_KEY_HOME &&
              KeyKeypad0 == GLFW_KEY_KP_0 && KeyKeypad9 == GLFW_KEY_KP_9 &&
              KeyKeypadDecimal == GLFW_KEY_KP_DECIMAL && KeyLeftShift == GLFW_KEY_LEFT_SHIFT);
static_assert(KeyI == GLFW_KEY_I && KeyJ == GLFW_KEY_J && KeyM == GLFW_KEY_M && KeyT == GLFW_KEY_T &&
              KeyV == GLFW_KEY_V && KeyBackspace == GLFW_KEY_BACKSPACE && KeyDelete == GLFW_KEY_DELETE);
static_assert(kButtonFlagsAllowOverlap == ImGuiButtonFlags_AllowItemOverlap);
// A code larger than the mask would lose bits when a chord is split into key and modifiers.
static_assert(GLFW_KEY_LAST <= kKeyChordKeyMask);

// The range check also covers GLFW's unknown key, -1, which counts as up.
bool IsKeyDown(int key) {
    const ImGuiIO& io = ImGui::GetIO();
    return key >= 0 && key < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[key];
}

bool IsKeyChordPressed(KeyChord chord) {
    const ImGuiIO& io = ImGui::GetIO();
    const int key = chord & kKeyChordKeyMask;
    if (key >= IM_ARRAYSIZE(io.KeysDown)) {
        return false;
    }
    // Modifiers must match exactly: with Ctrl and Shift held, Ctrl+S does not fire, leaving
    // Ctrl+Shift+S distinct.
    if (io.KeyCtrl != ((chord & ModCtrl) != 0) || io.KeyShift != ((chord & ModShift) != 0) ||
        io.KeyAlt != ((chord & ModAlt) != 0) || io.KeySuper != ((chord & ModSuper) != 0)) {
        return false;
    }
    return ImGui::IsKeyPressed(key, false);
}

bool IsKeyboardHeldByUi() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.WantCaptureKeyboard || io.WantTextInput || ImGui::GetCurrentContext()->OpenPopupStack.Size > 0;
}

// Closes the popups above the topmost modal and leaves the modal open. With a modal, a menu and a
// submenu stacked, level falls from 3 to 1 and two popups close. When a modal is on top or nothing
// is open, it returns false and the key remains for the caller to use.
bool CloseMenusOnEscape() {
    if (!ImGui::IsKeyPressed(KeyEscape, false)) {
        return false;
    }
    const ImVector<ImGuiPopupData>& stack = ImGui::GetCurrentContext()->OpenPopupStack;
    int level = stack.Size;
    while (level > 0) {
        const ImGuiWindow* window = stack[level - 1].Window;
        if (window != nullptr && (window->Flags & ImGuiWindowFlags_Modal) != 0) {
            break;
        }
        --level;
    }
    if (level == stack.Size) {
        return false;
    }
    ImGui::ClosePopupToLevel(level, true);
    return true;
}

namespace {

std::string KeyName(int key) {
    if ((key >= GLFW_KEY_A && key <= GLFW_KEY_Z) || (key >= GLFW_KEY_0 && key <= GLFW_KEY_9)) {
        // GLFW's letter and digit codes equal their upper-case ASCII characters.
        return std::string(1, static_cast<char>(key));
    }
    if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) {
        return "Keypad" + std::to_string(key - GLFW_KEY_KP_0);
    }
    if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F25) {
        return "F" + std::to_string(key - GLFW_KEY_F1 + 1);
    }
    switch (key) {
    case GLFW_KEY_KP_DECIMAL: return "KeypadDecimal";
    case GLFW_KEY_HOME: return "Home";
    case GLFW_KEY_END: return "End";
    case GLFW_KEY_ESCAPE: return "Escape";
    case GLFW_KEY_PAGE_UP: return "PageUp";
    case GLFW_KEY_PAGE_DOWN: return "PageDown";
    case GLFW_KEY_LEFT_SHIFT: return "LeftShift";
    case GLFW_KEY_SPACE: return "Space";
    case GLFW_KEY_RIGHT: return "Right";
    case GLFW_KEY_DELETE: return "Delete";
    case GLFW_KEY_ENTER: return "Enter";
    default: {
        char text[16];
        std::snprintf(text, sizeof(text), "Key%d", key);
        return text;
    }
    }
}

} // namespace

// The result points into one shared string: the next call overwrites it, so copy it before asking
// for a second name.
const char* GetKeyChordName(KeyChord chord) {
    static std::string name;
    name.clear();
    if ((chord & ModCtrl) != 0) {
        name += "Ctrl+";
    }
    if ((chord & ModShift) != 0) {
        name += "Shift+";
    }
    if ((chord & ModAlt) != 0) {
        name += "Alt+";
    }
    if ((chord & ModSuper) != 0) {
        name += "Super+";
    }
    name += KeyName(chord & kKeyChordKeyMask);
    return name.c_str();
}

// Needs a matching PopItemFlag once the affected items are submitted.
void PushKeepPopupsOpen() { ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true); }
void PopItemFlag() { ImGui::PopItemFlag(); }

void SeparatorText(const char* label) {
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The content region is relative to the window, while the draw list takes screen coordinates.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    const float y = at.y + ImGui::GetTextLineHeight() * 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(right, y), ImGui::GetColorU32(ImGuiCol_Separator));
    // Ends the line SameLine kept open, so the next item starts below.
    ImGui::NewLine();
}

} // namespace ImGuios
