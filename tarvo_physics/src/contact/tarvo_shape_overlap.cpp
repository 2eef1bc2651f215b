/*
 * Tests two placed shapes for overlap on world-space copies of their surface triangles.
 * ReadSurface fills one WorldSurface per shape, with a box around each triangle and one around the
 * whole, and ShapesOverlap gives up early if either is empty or the whole boxes are apart.
 * MeshesMeet then looks for a crossing pair of triangles, using the boxes to skip pairs, and only
 * if it finds none tests for one shape holding the other. Nothing is kept between calls.
 */
#include "contact/tarvo_shape_overlap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"

#include "shape/tarvo_shape.h"

namespace tarvo {

namespace {

using Point = std::array<double, 3>;

Point Sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point Cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double Dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Starts inverted (lo at +infinity, hi at -infinity), so the first Add sets both corners and a box
// with no points meets nothing. Boxes that only touch do meet.
struct Box {
    Point lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity()};
    Point hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity()};

    void Add(const Point& p) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    bool Meets(const Box& o) const {
        for (int k = 0; k < 3; ++k) {
            if (hi[k] < o.lo[k] || o.hi[k] < lo[k]) {
                return false;
            }
        }
        return true;
    }
};

// A shape's surface in the world: its triangles' corners and their boxes.
struct WorldSurface {
    std::vector<std::array<Point, 3>> triangles;
    std::vector<Box> boxes;
    Box box;
};

// Appends to out, so it expects a fresh WorldSurface. A true result promises at least one
// triangle, which MeshesMeet relies on when it takes front().
bool ReadSurface(const Shape& shape, const TransformRT& worldFromShape, WorldSurface& out) {
    const auto world = [&worldFromShape](const NdArray<float, 3>& p) {
        const NdArray<float, 3> w = worldFromShape.TransformPoint(p);
        return Point{double(w[0]), double(w[1]), double(w[2])};
    };
    const std::shared_ptr<const TriangularMesh>& mesh = shape.GetSurfaceMesh();
    if (mesh == nullptr) {
        return false;
    }
    const std::vector<NdArray<float, 3>>& coordinates = mesh->GetCoordinates();
    const std::vector<int>& corners = mesh->GetElementConnectivity();
    std::vector<Point> nodes;
    nodes.reserve(coordinates.size());
    for (const NdArray<float, 3>& p : coordinates) {
        nodes.push_back(world(p));
    }
    for (size_t t = 0; t + 2 < corners.size(); t += 3) {
        std::array<Point, 3> triangle;
        Box box;
        bool valid = true;
        for (size_t c = 0; c < 3; ++c) {
            const int n = corners[t + c];
            // Once one index is out of range, valid stays false for the rest of the triangle, so
            // nodes is never read out of bounds and the whole triangle is dropped.
            valid = valid && n >= 0 && size_t(n) < nodes.size();
            if (valid) {
                triangle[c] = nodes[size_t(n)];
                box.Add(triangle[c]);
            }
        }
        if (valid) {
            out.triangles.push_back(triangle);
            out.boxes.push_back(box);
            out.box.Add(box.lo);
            out.box.Add(box.hi);
        }
    }
    return !out.triangles.empty();
}

// Whether the segment p-q crosses the triangle (Moller-Trumbore, its end points included).
bool SegmentCrossesTriangle(const Point& p, const Point& q, const std::array<Point, 3>& t) {
    const Point d = Sub(q, p);
    const Point e1 = Sub(t[1], t[0]);
    const Point e2 = Sub(t[2], t[0]);
    const Point h = Cross(d, e2);
    const double det = Dot(e1, h);
    // The determinant vanishes when the segment runs parallel to the triangle's plane or either
    // has no extent. Returning here also keeps the divisions below from dividing by zero.
    if (std::fabs(det) <= 1e-18) {
        return false;
    }
    const Point s = Sub(p, t[0]);
    const double u = Dot(s, h) / det;
    if (u < 0.0 || u > 1.0) {
        return false;
    }
    const Point r = Cross(s, e1);
    const double v = Dot(d, r) / det;
    if (v < 0.0 || u + v > 1.0) {
        return false;
    }
    // u and v place the hit within the triangle, along places it on the segment. For corners
    // (0,0,0), (1,0,0), (0,1,0) and a segment from (0.25,0.25,1) to (0.25,0.25,-1), det is 2, u
    // and v are 0.25 and along is 0.5: a crossing halfway.
    const double along = Dot(e2, r) / det;
    return along >= 0.0 && along <= 1.0;
}

// Two triangles that are not coplanar cross where an edge of one crosses the other.
bool TrianglesCross(const std::array<Point, 3>& a, const std::array<Point, 3>& b) {
    for (int e = 0; e < 3; ++e) {
        // Both directions are needed: a small triangle's edge can pierce a large one whose own
        // edges all pass it by.
        if (SegmentCrossesTriangle(a[size_t(e)], a[size_t((e + 1) % 3)], b) ||
            SegmentCrossesTriangle(b[size_t(e)], b[size_t((e + 1) % 3)], a)) {
            return true;
        }
    }
    return false;
}

// Whether the point lies inside the closed surface: the parity of a ray's crossings (along a
// direction off the axes, so that it meets no edge of an axis-aligned mesh).
bool Inside(const Point& p, const WorldSurface& surface) {
    const double reach = 2.0 * (std::fabs(surface.box.hi[0] - surface.box.lo[0]) +
                                std::fabs(surface.box.hi[1] - surface.box.lo[1]) +
                                std::fabs(surface.box.hi[2] - surface.box.lo[2])) +
                         1.0;
    // From a point within the surface's box the segment must end outside it, or the parity means
    // nothing. For a unit cube reach is 7, so the end lies about 4 further along each axis.
    const Point q{p[0] + 0.5773 * reach, p[1] + 0.5781 * reach, p[2] + 0.5765 * reach};
    int crossings = 0;
    for (const std::array<Point, 3>& t : surface.triangles) {
        crossings += SegmentCrossesTriangle(p, q, t) ? 1 : 0;
    }
    return crossings % 2 == 1;
}

bool MeshesMeet(const WorldSurface& a, const WorldSurface& b) {
    // Only the triangles inside the other's box can cross it.
    std::vector<size_t> nearB;
    for (size_t t = 0; t < b.triangles.size(); ++t) {
        if (b.boxes[t].Meets(a.box)) {
            nearB.push_back(t);
        }
    }
    for (size_t s = 0; s < a.triangles.size(); ++s) {
        if (!a.boxes[s].Meets(b.box)) {
            continue;
        }
        for (const size_t t : nearB) {
            // The box test comes first because it is far cheaper than the up to six segment tests
            // behind it.
            if (a.boxes[s].Meets(b.boxes[t]) && TrianglesCross(a.triangles[s], b.triangles[t])) {
                return true;
            }
        }
    }
    // Without crossing surfaces one holds the other whole, or they are apart.
    return Inside(a.triangles.front()[0], b) || Inside(b.triangles.front()[0], a);
}

} // namespace

bool ShapesOverlap(const Shape& a, const TransformRT& worldFromA, const Shape& b, const TransformRT& worldFromB) {
    WorldSurface sa;
    WorldSurface sb;
    if (!ReadSurface(a, worldFromA, sa) || !ReadSurface(b, worldFromB, sb) || !sa.box.Meets(sb.box)) {
        return false;
    }
    return MeshesMeet(sa, sb);
}

} // namespace tarvo
