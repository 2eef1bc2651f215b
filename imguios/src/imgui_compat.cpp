#include "imguios/imgui_compat.h"

#include <GLFW/glfw3.h>

namespace ImGuios {

static_assert(KeyC == GLFW_KEY_C && KeyO == GLFW_KEY_O && KeyS == GLFW_KEY_S && KeyW == GLFW_KEY_W &&
              KeyY == GLFW_KEY_Y && KeyZ == GLFW_KEY_Z && KeyEscape == GLFW_KEY_ESCAPE &&
              KeyPageUp == GLFW_KEY_PAGE_UP && KeyPageDown == GLFW_KEY_PAGE_DOWN && KeyF10 == GLFW_KEY_F10 &&
              KeyF11 == GLFW_KEY_F11);
static_assert(Key1 == GLFW_KEY_1 && Key2 == GLFW_KEY_2 && Key3 == GLFW_KEY_3 && KeyA == GLFW_KEY_A &&
              KeyD == GLFW_KEY_D && KeyE == GLFW_KEY_E && KeyF == GLFW_KEY_F && KeyG == GLFW_KEY_G &&
              KeyQ == GLFW_KEY_Q && KeyR == GLFW_KEY_R && KeyHome == GLFW_KEY_HOME &&
              KeyKeypad0 == GLFW_KEY_KP_0 && KeyKeypad9 == GLFW_KEY_KP_9 &&
              KeyKeypadDecimal == GLFW_KEY_KP_DECIMAL && KeyLeftShift == GLFW_KEY_LEFT_SHIFT);
static_assert(GLFW_KEY_LAST <= kKeyChordKeyMask);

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
    if (io.KeyCtrl != ((chord & ModCtrl) != 0) || io.KeyShift != ((chord & ModShift) != 0) ||
        io.KeyAlt != ((chord & ModAlt) != 0) || io.KeySuper != ((chord & ModSuper) != 0)) {
        return false;
    }
    return ImGui::IsKeyPressed(key, false);
}

} // namespace ImGuios
