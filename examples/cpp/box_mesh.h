#pragma once

// The examples' boxes: the closed surface of an axis-aligned box as a triangle mesh, in the form
// Context::CreateTriMeshShape takes. A rigid body needs a surface; a box's collider may also be
// the exact box (ColliderType::Box).

#include <array>
#include <vector>

struct BoxMesh {
    std::vector<float> corners; // x, y, z of each of the 8 corners
    std::vector<int> triangles; // three corners per triangle, 12 triangles facing out
};

inline BoxMesh MakeBoxMesh(const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
    BoxMesh box;
    for (int k = 0; k < 8; ++k) { // corner k takes hi along x, y, z where its bits 0, 1, 2 are set
        box.corners.insert(box.corners.end(),
                           {(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]});
    }
    box.triangles = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 5, 0, 5, 4,
                     2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    return box;
}
