#pragma once

// Clicks on the studio's window from outside, as the pointer of another program would
// (xdotool on the shared X display).

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "studio_fixture.h"

namespace ordwin::studio::testing {

// Each click runs on a thread of its own, so the frame loop goes on meanwhile; every thread is
// joined by Join or, however the test ends, by the destructor.
class PointerClicker {
public:
    ~PointerClicker() { Join(); }

    // A left click at the point of the studio's window (UI units from its top left corner).
    void Click(TestStudio& studio, ImVec2 at) {
        int originX = 0;
        int originY = 0;
        glfwGetWindowPos(studio.GetWindow()->GetNativeHandle(), &originX, &originY);
        const std::string command = "xdotool mousemove " + std::to_string(originX + static_cast<int>(at.x)) + " " +
                                    std::to_string(originY + static_cast<int>(at.y)) + " click 1";
        _threads.emplace_back([this, command] {
            if (std::system(command.c_str()) != 0) {
                _failed.fetch_add(1);
            }
        });
    }
    void Join() {
        for (std::thread& thread : _threads) {
            thread.join();
        }
        _threads.clear();
    }
    int Failed() const { return _failed.load(); }

private:
    std::vector<std::thread> _threads;
    std::atomic<int> _failed{0};
};

} // namespace ordwin::studio::testing
