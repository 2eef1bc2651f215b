/*
 * Holds back a key's release when its press came since the last frame began, so a tap shorter than
 * a frame is still seen as down; BeginFrame hands the held releases over and starts the next span.
 */
#include "imguios/key_taps.h"

#include <algorithm>

namespace ImGuios {

// False means the release was held back; true means nothing was held.
bool KeyTapGuard::OnKeyEvent(int key, int scancode, bool press, bool release, int mods) {
    if (press) {
        // Pressed again before its held release went: the key is simply down.
        std::erase_if(_heldReleases, [key](const Release& r) { return r.key == key; });
        if (std::find(_pressedSinceFrame.begin(), _pressedSinceFrame.end(), key) == _pressedSinceFrame.end()) {
            _pressedSinceFrame.push_back(key);
        }
        return true;
    }
    if (release && std::find(_pressedSinceFrame.begin(), _pressedSinceFrame.end(), key) != _pressedSinceFrame.end()) {
        _heldReleases.push_back({key, scancode, mods});
        return false;
    }
    return true;
}

std::vector<KeyTapGuard::Release> KeyTapGuard::BeginFrame() {
    _pressedSinceFrame.clear();
    std::vector<Release> releases;
    releases.swap(_heldReleases);
    return releases;
}

} // namespace ImGuios
