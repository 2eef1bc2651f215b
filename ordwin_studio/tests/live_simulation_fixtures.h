#pragma once

// Shared by the tests of the live simulation: a body shape and a patient wait.

#include <chrono>
#include <thread>
#include <vector>

#include "tarvo_physics/tarvo_context.h"

namespace ordwin::studio::testing {

// A closed, outward-facing cube of the edge, centred at the origin.
inline tarvo::ShapeHandle CubeShape(tarvo::Context* context, float edge, tarvo::Error& error) {
    const float h = edge / 2.0f;
    const std::vector<float> corners = {-h, -h, -h, h, -h, -h, h, h, -h, -h, h, -h,
                                        -h, -h, h,  h, -h, h,  h, h, h,  -h, h, h};
    const std::vector<int> triangles = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                        3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    return context->CreateTriMeshShape({corners.data(), corners.size()}, {triangles.data(), triangles.size()}, error);
}

// Polls the condition for up to a minute (a loaded machine steps slowly).
template <typename Condition> bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace ordwin::studio::testing
