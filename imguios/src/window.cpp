/*
 * Wraps one GLFW window and ties the library's lifetime to the number of live Window objects: the
 * constructor initialises GLFW when there are none, and the destructor of the last one terminates
 * it. Construction sets the hints, creates the native window and stores the object as its user
 * pointer, through which the callbacks reach onClose, onDrop and onKey. If creation fails, the
 * object lives on without a native window and ShouldClose reports true. SetFullscreen stretches
 * the window over a monitor and keeps the earlier geometry for the way back.
 */
#include "imguios/window.h"

#include <GLFW/glfw3.h>

#include <cstdio>
#include <stdexcept>

namespace ImGuios {

namespace {

// Counts constructed Window objects, including those whose native window could not be created. It
// is a plain int, as GLFW wants windows made and destroyed on the main thread.
int g_liveWindows = 0;

void PrintGlfwError(int code, const char* description) { std::fprintf(stderr, "GLFW Error %d: %s\n", code, description); }

Window* FromNative(GLFWwindow* native) { return static_cast<Window*>(glfwGetWindowUserPointer(native)); }

// Each set flag sets one hint, in the order of the flag values.
void ApplyWindowHints(WindowFlags flags) {
    if (flags & NotResizable) {
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    }
    if (flags & NotFocused) {
        glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    }
    if (flags & Undecorated) {
        glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    }
    if (flags & Maximized) {
        glfwWindowHint(GLFW_MAXIMIZED, GLFW_TRUE);
    }
    if (flags & Floating) {
        glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    }
    if (flags & Hidden) {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    }
    if (flags & Msaa4x) {
        glfwWindowHint(GLFW_SAMPLES, 4);
    }
    if (flags & ScaleToMonitor) {
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    }
}

} // namespace

Window::Window(int width, int height, const char* title, WindowFlags flags) {
    if (g_liveWindows == 0) {
        glfwSetErrorCallback(PrintGlfwError);
        if (glfwInit() != GLFW_TRUE) {
            // Thrown before the count is raised: no destructor runs for a constructor that throws,
            // so the count stays at zero and the next construction tries again.
            throw std::runtime_error("Failed to initialize GLFW!");
        }
    }
    ++g_liveWindows;

    // Hints persist from one window to the next, so they are reset first; otherwise a flag of an
    // earlier window would apply to this one.
    glfwDefaultWindowHints();
    // GLFW creates no OpenGL context; whatever renders into the window brings its own.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    ApplyWindowHints(flags);
    if (flags & Fullscreen) {
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
        if (mode != nullptr) {
            // Asking for the monitor's current mode lets the full-screen window open without a
            // mode switch. Without a monitor or mode no window is created, and the failure branch
            // below takes over.
            glfwWindowHint(GLFW_RED_BITS, mode->redBits);
            glfwWindowHint(GLFW_GREEN_BITS, mode->greenBits);
            glfwWindowHint(GLFW_BLUE_BITS, mode->blueBits);
            glfwWindowHint(GLFW_REFRESH_RATE, mode->refreshRate);
            _window = glfwCreateWindow(mode->width, mode->height, title, monitor, nullptr);
        }
    } else {
        _window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    }
    if (_window == nullptr) {
        std::fputs("Failed to initialize GLFW window! Running without a GUI.\n", stderr);
        // A normal return, not a throw: the object counts as live and its destructor will lower
        // the count.
        return;
    }
    _created = true;
    // The native window now holds this object's address, so the object must stay where it is in
    // memory until it is destroyed.
    glfwSetWindowUserPointer(_window, this);
    glfwSetWindowCloseCallback(_window, [](GLFWwindow* native) {
        Window* self = FromNative(native);
        // GLFW has already set the close flag when this runs. A handler that returns false vetoes
        // the close by having the flag cleared; without a handler the close stands.
        if (self != nullptr && self->onClose && !self->onClose()) {
            glfwSetWindowShouldClose(native, GLFW_FALSE);
        }
    });
    glfwSetDropCallback(_window, [](GLFWwindow* native, int count, const char** paths) {
        Window* self = FromNative(native);
        if (self == nullptr || !self->onDrop) {
            return;
        }
        // Copied because GLFW's path array is valid only until the callback returns.
        std::vector<std::string> list(paths, paths + count);
        self->onDrop(list);
    });
    glfwSetKeyCallback(_window, [](GLFWwindow* native, int key, int scancode, int action, int mods) {
        Window* self = FromNative(native);
        if (self != nullptr && self->onKey) {
            self->onKey(self, key, scancode, action, mods);
        }
    });
}

Window::~Window() {
    if (_window != nullptr) {
        glfwDestroyWindow(_window);
        _window = nullptr;
    }
    // The native window is destroyed before this, while GLFW is still initialised.
    if (--g_liveWindows == 0) {
        glfwTerminate();
    }
}

int Window::GetLiveWindowCount() { return g_liveWindows; }

std::optional<ScreenArea> Window::GetPrimaryWorkArea() {
    // Initialising twice is harmless; the first window's construction installs the error report.
    if (g_liveWindows == 0 && glfwInit() != GLFW_TRUE) {
        // With no live window GLFW may not be running yet, so it is started here and stays up
        // until a later last window goes.
        return std::nullopt;
    }
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) {
        return std::nullopt;
    }
    ScreenArea area;
    glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    float vertical = 1.0f;
    glfwGetMonitorContentScale(monitor, &area.scale, &vertical);
    // Written as a negated comparison so that a NaN scale is refused as well.
    if (area.width <= 0 || area.height <= 0 || !(area.scale > 0.0f)) {
        return std::nullopt;
    }
    return area;
}

void Window::SetTitle(const char* title) { glfwSetWindowTitle(_window, title); }
void Window::SetDecorated(bool decorated) { glfwSetWindowAttrib(_window, GLFW_DECORATED, decorated ? GLFW_TRUE : GLFW_FALSE); }
void Window::SetResizable(bool resizable) { glfwSetWindowAttrib(_window, GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE); }
void Window::Focus() { glfwFocusWindow(_window); }
void Window::Show() { glfwShowWindow(_window); }
void Window::Hide() { glfwHideWindow(_window); }
void Window::Minimize() { glfwIconifyWindow(_window); }
void Window::Maximize() { glfwMaximizeWindow(_window); }
void Window::Restore() { glfwRestoreWindow(_window); }
void Window::RequestClose() { glfwSetWindowShouldClose(_window, GLFW_TRUE); }
// Without a native window this is true, so a loop that tests it ends at once.
bool Window::ShouldClose() const { return _window == nullptr || glfwWindowShouldClose(_window) != 0; }

std::pair<float, float> Window::GetPosition() const {
    int x = 0;
    int y = 0;
    glfwGetWindowPos(_window, &x, &y);
    return {static_cast<float>(x), static_cast<float>(y)};
}

std::pair<float, float> Window::GetSize() const {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(_window, &width, &height);
    return {static_cast<float>(width), static_cast<float>(height)};
}

void Window::SetPosition(std::pair<float, float> position) {
    // The casts drop the fraction towards zero: 10.9 becomes 10 and -10.9 becomes -10.
    glfwSetWindowPos(_window, static_cast<int>(position.first), static_cast<int>(position.second));
}

void Window::SetSize(std::pair<float, float> size) {
    glfwSetWindowSize(_window, static_cast<int>(size.first), static_cast<int>(size.second));
}

void Window::CenterOnPrimaryMonitor() {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    glfwGetMonitorWorkarea(glfwGetPrimaryMonitor(), &x, &y, &width, &height);
    int windowWidth = 0;
    int windowHeight = 0;
    glfwGetWindowSize(_window, &windowWidth, &windowHeight);
    // The work area's origin is added because it need not be zero: with x 0, a width of 1920 and a
    // window of 800, the left edge lands at 560.
    glfwSetWindowPos(_window, x + (width - windowWidth) / 2, y + (height - windowHeight) / 2);
}

void Window::SetFullscreen(bool on) {
    if (_window == nullptr || on == _fullscreen) {
        return;
    }
    if (on) {
        _wasMaximized = glfwGetWindowAttrib(_window, GLFW_MAXIMIZED) == 1;
        if (_wasMaximized) {
            // Restored first so that the geometry saved below is the normal one, not the maximised
            // one.
            glfwRestoreWindow(_window);
        }
        glfwGetWindowPos(_window, &_savedX, &_savedY);
        glfwGetWindowSize(_window, &_savedWidth, &_savedHeight);
        // The window's centre decides which monitor is covered: a window at x 1800, 400 wide, has
        // its centre at 2000 and so goes to a monitor that starts at 1920.
        const int centreX = _savedX + _savedWidth / 2;
        const int centreY = _savedY + _savedHeight / 2;
        GLFWmonitor* chosen = nullptr;
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        for (int i = 0; i < count && chosen == nullptr; ++i) {
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
            if (mode == nullptr) {
                continue;
            }
            int mx = 0;
            int my = 0;
            glfwGetMonitorPos(monitors[i], &mx, &my);
            // The far edges are excluded, so a centre on the border of two adjoining monitors
            // belongs to just one.
            if (centreX >= mx && centreX < mx + mode->width && centreY >= my && centreY < my + mode->height) {
                chosen = monitors[i];
            }
        }
        if (chosen == nullptr) {
            // The centre can lie on no monitor, for instance when the window is mostly off screen.
            chosen = glfwGetPrimaryMonitor();
        }
        const GLFWvidmode* mode = chosen != nullptr ? glfwGetVideoMode(chosen) : nullptr;
        if (mode == nullptr) {
            return;
        }
        int mx = 0;
        int my = 0;
        glfwGetMonitorPos(chosen, &mx, &my);
        glfwSetWindowAttrib(_window, GLFW_DECORATED, GLFW_FALSE);
        glfwSetWindowPos(_window, mx, my);
        glfwSetWindowSize(_window, mode->width, mode->height);
    } else {
        glfwSetWindowAttrib(_window, GLFW_DECORATED, GLFW_TRUE);
        glfwSetWindowPos(_window, _savedX, _savedY);
        glfwSetWindowSize(_window, _savedWidth, _savedHeight);
        // Maximised only after the saved geometry is back, so a later restore returns to that
        // size.
        if (_wasMaximized) {
            glfwMaximizeWindow(_window);
        }
    }
    _fullscreen = on;
}

bool Window::IsMaximized() const { return glfwGetWindowAttrib(_window, GLFW_MAXIMIZED) == 1; }
bool Window::IsMinimized() const { return glfwGetWindowAttrib(_window, GLFW_ICONIFIED) == 1; }
bool Window::IsHidden() const { return glfwGetWindowAttrib(_window, GLFW_VISIBLE) == 0; }

float Window::GetContentScale() const {
    float x = 1.0f;
    float y = 1.0f;
    glfwGetWindowContentScale(_window, &x, &y);
    // Only the horizontal scale is reported.
    return x;
}

} // namespace ImGuios
