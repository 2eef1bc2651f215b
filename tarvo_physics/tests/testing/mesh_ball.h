#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

// Round bodies as triangle meshes about the origin: an icosahedron and the ball made by cutting
// its faces.
namespace tarvo::testing {

// The twelve corners of an icosahedron of circumradius r and its twenty faces.
inline void Icosahedron(float r, std::vector<float>& coordinates, std::vector<int>& triangles) {
    const float t = 0.5f * (1.0f + std::sqrt(5.0f));
    const float s = r / std::sqrt(1.0f + t * t);
    const float v[12][3] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    for (const auto& p : v) {
        for (int k = 0; k < 3; ++k) {
            coordinates.push_back(p[k] * s);
        }
    }
    triangles = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,  11, 10, 2,  10, 7, 6, 7, 1, 8,
                 3, 9,  4, 3, 4, 2, 3, 2, 6, 3, 6, 8,  3, 8,  9,  4, 9, 5, 2, 4,  11, 6,  2,  10, 8,  6, 7, 9, 8, 1};
}

// Each face cut into four, the new corners pushed out onto the sphere of radius r.
inline void Subdivide(float r, std::vector<float>& coordinates, std::vector<int>& triangles) {
    std::map<std::pair<int, int>, int> middles;
    const auto middle = [&](int a, int b) {
        const auto key = std::make_pair(std::min(a, b), std::max(a, b));
        const auto found = middles.find(key);
        if (found != middles.end()) {
            return found->second;
        }
        float m[3];
        float length = 0.0f;
        for (int k = 0; k < 3; ++k) {
            m[k] = 0.5f * (coordinates[size_t(3 * a + k)] + coordinates[size_t(3 * b + k)]);
            length += m[k] * m[k];
        }
        const int index = int(coordinates.size() / 3);
        for (int k = 0; k < 3; ++k) {
            coordinates.push_back(m[k] * r / std::sqrt(length));
        }
        middles.emplace(key, index);
        return index;
    };
    std::vector<int> finer;
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const int a = triangles[t];
        const int b = triangles[t + 1];
        const int c = triangles[t + 2];
        const int ab = middle(a, b);
        const int bc = middle(b, c);
        const int ca = middle(c, a);
        finer.insert(finer.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
    }
    triangles = finer;
}

// A ball of radius r: the icosahedron's faces cut `levels` times (20 x 4^levels faces; at 2, its
// 320 flat faces lie within 1 % of the radius inside the sphere).
inline void MeshBall(float r, int levels, std::vector<float>& coordinates, std::vector<int>& triangles) {
    Icosahedron(r, coordinates, triangles);
    for (int level = 0; level < levels; ++level) {
        Subdivide(r, coordinates, triangles);
    }
}

} // namespace tarvo::testing
