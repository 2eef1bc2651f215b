/*
 * Opens a short-lived X connection, sends one synthetic button event to the given window and
 * closes the connection again.
 */
#include "x11_send.h"

// Apart from the tests that include Filament's headers, whose names X11's macros clash with.
#include <X11/Xlib.h>

#include <cstdint>

namespace imguios_testing {

bool SendLeftButton(void* x11Window, bool press, unsigned long serverTime) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    XEvent event{};
    event.xbutton.type = press ? ButtonPress : ButtonRelease;
    event.xbutton.display = display;
    event.xbutton.window = static_cast<Window>(reinterpret_cast<uintptr_t>(x11Window));
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.time = serverTime;
    event.xbutton.x = 10;
    event.xbutton.y = 10;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    // A nonzero status says only that the event could be encoded, not that a client received it.
    const Status sent = XSendEvent(display, event.xbutton.window, False, press ? ButtonPressMask : ButtonReleaseMask, &event);
    // Flushes the buffered request and waits until the server has processed it.
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

} // namespace imguios_testing
