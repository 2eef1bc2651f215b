#pragma once

#include <array>
#include <map>
#include <vector>

// The closed, outward-oriented triangle surface of the box [lo, hi], as a flat list of vertex
// coordinates and one of vertex indices, three per triangle.
//
// With edgeStrip 0 it is the box's 8 corners and 12 triangles. With edgeStrip e > 0 every face is
// cut at e from each of its edges into 3 x 3 rectangles (18 triangles): the narrow triangles along
// the edges put surface samples within a fraction of e of every edge and corner, where the plain
// mesh's nearest samples lie a sixth of the edge length away.
struct BoxSurfaceMesh {
    std::vector<float> coordinates;
    std::vector<int> triangles;
};

inline BoxSurfaceMesh MakeBoxSurfaceMesh(const std::array<float, 3>& lo, const std::array<float, 3>& hi,
                                         float edgeStrip = 0.0f) {
    BoxSurfaceMesh mesh;
    if (edgeStrip <= 0.0f) {
        for (int i = 0; i < 8; ++i) {
            mesh.coordinates.push_back((i & 1) != 0 ? hi[0] : lo[0]);
            mesh.coordinates.push_back((i & 2) != 0 ? hi[1] : lo[1]);
            mesh.coordinates.push_back((i & 4) != 0 ? hi[2] : lo[2]);
        }
        mesh.triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                          2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
        return mesh;
    }
    // Grid lines per axis: the two faces and a cut at edgeStrip inside each.
    std::array<std::array<float, 4>, 3> lines;
    for (int k = 0; k < 3; ++k) {
        lines[k] = {lo[k], lo[k] + edgeStrip, hi[k] - edgeStrip, hi[k]};
    }
    // Faces share their border vertices, so the surface is closed.
    std::map<std::array<int, 3>, int> vertexOfGridPoint;
    const auto vertex = [&](const std::array<int, 3>& g) {
        const auto [it, added] = vertexOfGridPoint.emplace(g, int(mesh.coordinates.size() / 3));
        if (added) {
            for (int k = 0; k < 3; ++k) {
                mesh.coordinates.push_back(lines[k][g[k]]);
            }
        }
        return it->second;
    };
    for (int axis = 0; axis < 3; ++axis) {
        // (a, b, axis) is right-handed, so counter-clockwise in (a, b) faces +axis.
        const int a = (axis + 1) % 3;
        const int b = (axis + 2) % 3;
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    const auto at = [&](int ia, int jb) {
                        std::array<int, 3> g{};
                        g[axis] = side == 0 ? 0 : 3;
                        g[a] = ia;
                        g[b] = jb;
                        return vertex(g);
                    };
                    const int p00 = at(i, j);
                    const int p10 = at(i + 1, j);
                    const int p11 = at(i + 1, j + 1);
                    const int p01 = at(i, j + 1);
                    if (side == 1) {
                        mesh.triangles.insert(mesh.triangles.end(), {p00, p10, p11, p00, p11, p01});
                    } else {
                        mesh.triangles.insert(mesh.triangles.end(), {p00, p11, p10, p00, p01, p11});
                    }
                }
            }
        }
    }
    return mesh;
}
