#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo::testing {

// A sheet of nx x ny nodes `spacing` apart in the xy plane, two triangles a cell ((a, a + 1,
// a + nx) and (a + 1, a + nx + 1, a + nx) for the cell whose first node is a); `place` moves each
// node before the mesh is made.
inline std::shared_ptr<const TriangularMesh> SheetMesh(
    int nx, int ny, float spacing,
    const std::function<NdArray<float, 3>(const NdArray<float, 3>&)>& place = [](const NdArray<float, 3>& p) {
        return p;
    }) {
    std::vector<NdArray<float, 3>> nodes;
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            nodes.push_back(place({float(i) * spacing, float(j) * spacing, 0.0f}));
        }
    }
    std::vector<NdArray<int, 3>> triangles;
    for (int j = 0; j + 1 < ny; ++j) {
        for (int i = 0; i + 1 < nx; ++i) {
            const int a = j * nx + i;
            triangles.push_back({a, a + 1, a + nx});
            triangles.push_back({a + 1, a + nx + 1, a + nx});
        }
    }
    return std::make_shared<const TriangularMesh>(Span<const NdArray<float, 3>>(nodes),
                                                  Span<const NdArray<int, 3>>(triangles));
}

} // namespace tarvo::testing
