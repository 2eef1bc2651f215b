#include "tarvo_renderer/engine.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "tarvo_core/utils/log.h"

namespace tarvo_renderer {

namespace {

// A connection to the X display named by DISPLAY, or null.
Display* OpenDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    return XOpenDisplay(name);
}

} // namespace

bool IsDisplayAvailable() {
    Display* display = OpenDisplay();
    if (display == nullptr) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

namespace {

void HideFramebufferFetchFromMesa() {
    // Filament 1.9 grades colours in a subpass that reads the framebuffer when the driver offers
    // GL_EXT_shader_framebuffer_fetch. Its desktop OpenGL form of that subpass is broken: under
    // Mesa (llvmpipe) the picture comes out ungraded, and with FXAA (Filament's default) as
    // saturated stripes on black. Mesa drops extensions named in MESA_EXTENSION_OVERRIDE with a
    // leading '-', read when the process creates its first GL context; without the extension
    // Filament grades in a separate pass, which is correct. Other drivers ignore the variable.
    constexpr const char* kHidden = "-GL_EXT_shader_framebuffer_fetch";
    const char* current = std::getenv("MESA_EXTENSION_OVERRIDE");
    std::string value = current != nullptr ? current : "";
    if (value.find(kHidden) != std::string::npos) {
        return;
    }
    value = value.empty() ? kHidden : value + " " + kHidden;
    setenv("MESA_EXTENSION_OVERRIDE", value.c_str(), 1);
}

} // namespace

filament::Engine* CreateFilamentEngine(filament::Engine::Backend backend, void* sharedGLContext) {
    using Backend = filament::Engine::Backend;
    // The probe stays connected until Filament has its own connection: an X server whose last
    // client leaves resets itself, and a connection attempt during the reset fails, which Filament
    // would answer by ending the process.
    Display* probe = nullptr;
    if (backend == Backend::OPENGL || backend == Backend::DEFAULT) {
        probe = OpenDisplay();
        if (probe == nullptr) {
            const char* name = std::getenv("DISPLAY");
            TARVO_LOG_ERROR("Cannot create an OpenGL rendering engine: no X display can be opened (DISPLAY is '%s').",
                            name != nullptr ? name : "");
            return nullptr;
        }
        HideFramebufferFetchFromMesa();
    }
    filament::Engine* engine = filament::Engine::create(backend, nullptr, sharedGLContext);
    if (probe != nullptr) {
        XCloseDisplay(probe);
    }
    if (engine == nullptr) {
        TARVO_LOG_ERROR("Filament could not create a rendering engine.");
    }
    return engine;
}

} // namespace tarvo_renderer
