#pragma once

#include <vector>

namespace ImGuios {

// The UI library keeps only whether each key is down when a frame begins, so a key pressed and
// released between two frames (a quick tap while frames are slow) would never be seen. The guard
// holds back the release of a key pressed since the last frame until the next frame begins: every
// tap is down for at least one frame. Keys are the window system's key codes.
class KeyTapGuard {
public:
    struct Release {
        int key = 0;
        int scancode = 0;
        int mods = 0;
    };

    // A key event as it arrives; true when it is passed on now, false when the release waits.
    bool OnKeyEvent(int key, int scancode, bool press, bool release, int mods);
    // At the start of a frame: the releases held back, in the order they came; the frame after
    // them starts with no key pressed since.
    std::vector<Release> BeginFrame();

private:
    std::vector<int> _pressedSinceFrame;
    std::vector<Release> _heldReleases;
};

} // namespace ImGuios
