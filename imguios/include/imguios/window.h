#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct GLFWwindow;

namespace ImGuios {

// Hints for creating the main window; each set bit sets one GLFW window hint.
enum WindowFlags : uint32_t {
    WindowFlags_None = 0,
    NotResizable = 0x1,
    NotFocused = 0x2,
    Undecorated = 0x4,
    Fullscreen = 0x8,
    Maximized = 0x10,
    Floating = 0x20,
    Hidden = 0x40,
    Msaa4x = 0x80,
    ScaleToMonitor = 0x100,
};

inline WindowFlags operator|(WindowFlags a, WindowFlags b) {
    return static_cast<WindowFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// A monitor's work area (the screen less its panels) in screen coordinates, and its content scale.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    float scale = 1.0f;
};

// The native main window over GLFW, without a client API: Filament draws into it through a swap
// chain of its own. GLFW is initialised with the first live window and terminated with the last.
class Window {
public:
    // Throws std::runtime_error("Failed to initialize GLFW!") when GLFW cannot be initialised (no
    // X display). When only the window cannot be made the object exists without a native window.
    Window(int width, int height, const char* title, WindowFlags flags);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Asked when the user asks to close the window; returning false cancels the close.
    std::function<bool()> onClose;
    std::function<void(const std::vector<std::string>&)> onDrop;
    std::function<void(Window*, int key, int scancode, int action, int mods)> onKey;

    void SetTitle(const char* title);
    void SetDecorated(bool decorated);
    void SetResizable(bool resizable);
    void Focus();
    void Show();
    void Hide();
    void Minimize();
    void Maximize();
    void Restore();
    void RequestClose();
    std::pair<float, float> GetPosition() const;
    std::pair<float, float> GetSize() const;
    void SetPosition(std::pair<float, float> position);
    void SetSize(std::pair<float, float> size);
    void CenterOnPrimaryMonitor();
    // Borderless full screen on the monitor holding the window's centre (else the primary one).
    void SetFullscreen(bool on);
    bool IsFullscreen() const { return _fullscreen; }
    bool IsMaximized() const;
    bool IsMinimized() const;
    bool IsHidden() const;
    float GetContentScale() const;
    GLFWwindow* GetNativeHandle() const { return _window; }
    bool IsCreated() const { return _created; }
    bool ShouldClose() const;
    // The X11 window id Filament's swap chain is made over (0 without a native window).
    void* GetX11WindowHandle() const;

    // Live Window objects of the process (GLFW is initialised while this is above zero).
    static int GetLiveWindowCount();
    // The primary monitor's work area, for choosing the size of a window before it is made (GLFW
    // is initialised for it when no window lives yet, and stays so for the window that follows).
    // Empty without a display or a monitor; says nothing of the failure, which the window's
    // construction then reports.
    static std::optional<ScreenArea> GetPrimaryWorkArea();

private:
    GLFWwindow* _window = nullptr;
    bool _created = false;
    bool _fullscreen = false;
    int _savedX = 0;
    int _savedY = 0;
    int _savedWidth = 0;
    int _savedHeight = 0;
    bool _wasMaximized = false;
};

} // namespace ImGuios
