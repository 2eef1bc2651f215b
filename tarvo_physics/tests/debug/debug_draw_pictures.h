#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarvo_physics/tarvo_debug_draw.h"

#include "debug/tarvo_debug_draw.h"

// What a collect pass drew, as coloured segments and spheres, for the debug-draw tests.
namespace tarvo::testing {

struct Line {
    NdArray<float, 3> a;
    NdArray<float, 3> b;
    uint32_t color;
};

struct Picture {
    std::vector<Line> lines;
    std::vector<DebugSphere> spheres;
};

// Both vertices of a segment carry its colour.
inline Picture PictureOf(const DebugDrawPrimitives& out) {
    Picture picture;
    EXPECT_EQ(out.linePositions.size() % 2, 0u);
    for (size_t i = 0; i + 1 < out.linePositions.size(); i += 2) {
        EXPECT_EQ(out.lineColors[i], out.lineColors[i + 1]);
        picture.lines.push_back({out.linePositions[i], out.linePositions[i + 1], out.lineColors[i]});
    }
    for (size_t i = 0; i < out.spherePositions.size(); ++i) {
        picture.spheres.push_back({out.spherePositions[i], out.sphereRadii[i], out.sphereColors[i]});
    }
    return picture;
}

} // namespace tarvo::testing
