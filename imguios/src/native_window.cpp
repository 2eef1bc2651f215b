// GLFW's native header defines X11 macros (None, Bool, Status) that clash with Filament's
// headers, so the X11 window id is taken here, in a file that includes no Filament header.
#include "imguios/window.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <cstdint>

namespace ImGuios {

void* Window::GetX11WindowHandle() const {
    if (_window == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(glfwGetX11Window(_window)));
}

} // namespace ImGuios
