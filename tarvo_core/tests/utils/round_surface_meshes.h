#pragma once

#include <cmath>
#include <vector>

// Closed, outward-oriented triangle surfaces of round bodies centred at the origin, as a flat list
// of vertex coordinates and one of vertex indices, three per triangle.
struct RoundSurfaceMesh {
    std::vector<float> coordinates;
    std::vector<int> triangles;
};

// A sphere of `radius` cut into `bands` bands of latitude from pole (0, 0, -radius) to pole and
// `segments` segments of longitude: (bands - 1) x segments + 2 vertices.
inline RoundSurfaceMesh MakeBallSurfaceMesh(double radius, int bands, int segments) {
    constexpr double kPi = 3.14159265358979323846;
    RoundSurfaceMesh m;
    const auto vertex = [&](double x, double y, double z) {
        m.coordinates.insert(m.coordinates.end(), {float(x), float(y), float(z)});
    };
    vertex(0.0, 0.0, -radius);
    for (int i = 1; i < bands; ++i) {
        const double theta = kPi * double(i) / bands;
        for (int j = 0; j < segments; ++j) {
            const double phi = 2.0 * kPi * double(j) / segments;
            vertex(radius * std::sin(theta) * std::cos(phi), radius * std::sin(theta) * std::sin(phi),
                   -radius * std::cos(theta));
        }
    }
    vertex(0.0, 0.0, radius);
    const int top = (bands - 1) * segments + 1;
    const auto ring = [segments](int band, int j) { return 1 + band * segments + (j % segments); };
    for (int j = 0; j < segments; ++j) {
        m.triangles.insert(m.triangles.end(), {0, ring(0, j + 1), ring(0, j)});
        m.triangles.insert(m.triangles.end(), {top, ring(bands - 2, j), ring(bands - 2, j + 1)});
    }
    for (int i = 0; i + 2 < bands; ++i) {
        for (int j = 0; j < segments; ++j) {
            const int a = ring(i, j), b = ring(i, j + 1), c = ring(i + 1, j), d = ring(i + 1, j + 1);
            m.triangles.insert(m.triangles.end(), {a, b, d, a, d, c});
        }
    }
    return m;
}

// A wheel: the prism over a regular polygon of `sides` corners on a circle of `radius` in the x-z
// plane, `width` long along y, each end a fan around its centre.
inline RoundSurfaceMesh MakeWheelSurfaceMesh(double radius, double width, int sides) {
    constexpr double kPi = 3.14159265358979323846;
    RoundSurfaceMesh m;
    for (int end = 0; end < 2; ++end) {
        for (int j = 0; j < sides; ++j) {
            const double phi = 2.0 * kPi * double(j) / sides;
            m.coordinates.insert(
                m.coordinates.end(),
                {float(radius * std::cos(phi)), float((end == 0 ? -0.5 : 0.5) * width), float(radius * std::sin(phi))});
        }
    }
    m.coordinates.insert(m.coordinates.end(), {0.0f, float(-0.5 * width), 0.0f, 0.0f, float(0.5 * width), 0.0f});
    const int near = 2 * sides, far = 2 * sides + 1;
    for (int j = 0; j < sides; ++j) {
        const int a = j, b = (j + 1) % sides, c = sides + j, d = sides + (j + 1) % sides;
        m.triangles.insert(m.triangles.end(), {a, c, d, a, d, b, near, a, b, far, d, c});
    }
    return m;
}
