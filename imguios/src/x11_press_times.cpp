#include "x11_press_times.h"

#include <deque>
#include <mutex>

// Kept out of the files that include Filament's headers, whose names X11's macros clash with;
// Xlib's internal header (for the event converters) defines min and max as macros.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace ImGuios {

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

struct Press {
    int button = 0;
    double time = 0.0;
};

std::mutex g_mutex;
Display* g_display = nullptr;
WireToEvent g_convert = nullptr;
std::deque<Press> g_presses;
// Presses no callback took (a window the window system ignores) are dropped past this many.
constexpr size_t kMaxPresses = 64;

// The window system's button of an X button, -1 for the wheel's buttons (4 to 7), as GLFW maps them.
int GlfwButton(unsigned int xButton) {
    switch (xButton) {
    case Button1:
        return GLFW_MOUSE_BUTTON_LEFT;
    case Button2:
        return GLFW_MOUSE_BUTTON_MIDDLE;
    case Button3:
        return GLFW_MOUSE_BUTTON_RIGHT;
    default:
        return xButton >= 8 ? static_cast<int>(xButton) - Button1 - 4 : -1;
    }
}

Bool ConvertPress(Display* display, XEvent* event, xEvent* wire) {
    const Bool converted = g_convert(display, event, wire);
    if (converted && event->type == ButtonPress) {
        const int button = GlfwButton(event->xbutton.button);
        if (button >= 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_presses.push_back({button, static_cast<double>(event->xbutton.time) / 1000.0});
            if (g_presses.size() > kMaxPresses) {
                g_presses.pop_front();
            }
        }
    }
    return converted;
}

} // namespace

void WatchX11ButtonPresses(GLFWwindow* window) {
    StopWatchingX11ButtonPresses();
    Display* display = window != nullptr ? glfwGetX11Display() : nullptr;
    if (display == nullptr) {
        return;
    }
    g_display = display;
    g_convert = XESetWireToEvent(display, ButtonPress, ConvertPress);
}

void StopWatchingX11ButtonPresses() {
    if (g_display != nullptr) {
        XESetWireToEvent(g_display, ButtonPress, g_convert);
        g_display = nullptr;
        g_convert = nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_presses.clear();
}

double TakeX11PressTime(int button) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The reported press is the oldest one of its button; older ones of other buttons were not
    // reported and are dropped.
    while (!g_presses.empty()) {
        const Press press = g_presses.front();
        g_presses.pop_front();
        if (press.button == button) {
            return press.time;
        }
    }
    return -1.0;
}

} // namespace ImGuios
