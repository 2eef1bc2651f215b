/*
 * Tells where a mesh's faces lie against the mesh's own solid and finds the nearest face point
 * that is free of it. The inside test sums signed solid angles over the whole triangle list. The
 * buried test steps a short way off a face and asks the inside test, and the nearest-point search
 * puts its candidates to the buried test, closest first. HasBuriedFaces is the gate to ask
 * beforehand: it turns away meshes the search cannot serve, then compares part boxes. Nothing is
 * cached between calls.
 */
#include "contact/tarvo_buried_faces.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "tarvo_core/contact/point_triangle.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/triangular_mesh.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// How far beyond a face its solid is looked for, and how far apart two parts' boxes may lie and
// still touch: a seam's faces meet to float rounding.
constexpr float kBuriedReach = 2e-3f;

Simd<float, 4> Point4(const Vec3& v) {
    return {v[0], v[1], v[2], 1.0f};
}

// Walks up to the node that is its own parent. Each step also points a node at its grandparent, so
// a lookup writes to the array and shortens later walks, but no group's root changes.
int FindRoot(std::vector<int>& parent, int i) {
    while (parent[size_t(i)] != i) {
        parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        i = parent[size_t(i)];
    }
    return i;
}

} // namespace

// The parts' winding numbers sum to the number of parts about p, whatever faces coincide at a seam.
bool InsideMeshParts(const MeshColliderBvh<Aabb>& mesh, const Vec3& p) {
    const Span<const Vec3> nodes = mesh.GetNodeCoordinates();
    const int* triangles = mesh.GetMesh()->GetElementConnectivity().data();
    const int count = mesh.GetMesh()->GetNumElements();
    double angle = 0.0;
    for (int t = 0; t < count; ++t) {
        double c[3][3];
        double length[3];
        for (int k = 0; k < 3; ++k) {
            const Vec3& node = nodes[size_t(triangles[3 * t + k])];
            for (int j = 0; j < 3; ++j) {
                c[k][j] = double(node[size_t(j)]) - double(p[size_t(j)]);
            }
            length[k] = std::sqrt(c[k][0] * c[k][0] + c[k][1] * c[k][1] + c[k][2] * c[k][2]);
        }
        const auto dot = [&](int a, int b) { return c[a][0] * c[b][0] + c[a][1] * c[b][1] + c[a][2] * c[b][2]; };
        // triple / below is the tangent of half the triangle's signed solid angle seen from p.
        // atan2 reads both signs, so a wide triangle with a negative below still gets its full
        // angle. From a cube's centre each of the 12 triangles gives pi/3, 4 pi together.
        const double triple = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
                              c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
                              c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
        const double below =
            length[0] * length[1] * length[2] + dot(0, 1) * length[2] + dot(0, 2) * length[1] + dot(1, 2) * length[0];
        angle += 2.0 * std::atan2(triple, below);
    }
    // A closed part adds 4 pi in size around p and 0 elsewhere, so 2 pi is the midpoint. Either
    // winding direction passes, but the parts must share one or their terms cancel.
    return std::fabs(angle) > 2.0 * M_PI;
}

bool BuriedAt(const MeshColliderBvh<Aabb>& mesh, const Vec3& at, const Vec3& normal) {
    const float length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    // Written as a negation so that a NaN length is refused along with a zero one; such a face
    // counts as not buried.
    if (!(length > 0.0f)) {
        return false;
    }
    // Dividing by the length keeps the step at 0.002 for any normal: (0, 0, 4) gives 0.0005 * 4.
    const float reach = kBuriedReach / length;
    return InsideMeshParts(mesh, {at[0] + reach * normal[0], at[1] + reach * normal[1], at[2] + reach * normal[2]});
}

namespace {

struct SurfacePoint {
    float distanceSqr;
    int triangle;
    Vec3 at;
};

// The nearest point of p on a face with no solid beyond it, searched out to the mesh's size; false
// where there is none.
bool NearestOpenSurfacePoint(const MeshColliderBvh<Aabb>& mesh, const Vec3& p, float start, SurfacePoint& out) {
    const Span<const Vec3> nodes = mesh.GetNodeCoordinates();
    const int* triangles = mesh.GetMesh()->GetElementConnectivity().data();
    const Span<const Vec3> normals = mesh.GetElementNormals();
    const Aabb& box = mesh.GetMesh()->GetAabb();
    // The largest distance along one axis from p to a side of the mesh's box; it ends the widening
    // search below.
    float size = 0.0f;
    for (int k = 0; k < 3; ++k) {
        size = std::max({size, std::fabs(box.max[k] - p[size_t(k)]), std::fabs(p[size_t(k)] - box.min[k])});
    }
    std::vector<SurfacePoint> found;
    // Each round starts over with a box four times as wide: 0.008, 0.032, 0.128 and so on. start
    // must be positive, or the reach would never grow.
    for (float reach = start;; reach *= 4.0f) {
        Aabb around;
        around.min = {p[0] - reach, p[1] - reach, p[2] - reach, 1.0f};
        around.max = {p[0] + reach, p[1] + reach, p[2] + reach, 1.0f};
        found.clear();
        mesh.GetBvh()->Query(around, [&](int t) {
            const int* tri = triangles + 3 * size_t(t);
            float b[4];
            const float d2 =
                ClosestPointOnTriangle(Point4(p), Point4(nodes[size_t(tri[0])]), Point4(nodes[size_t(tri[1])]),
                                       Point4(nodes[size_t(tri[2])]), nullptr, b);
            // The box's corners lie farther from p than its sides, so a face found there could be
            // beaten by one just outside the box. Such hits wait for a wider round.
            if (d2 <= reach * reach) {
                Vec3 at;
                for (size_t k = 0; k < 3; ++k) {
                    at[k] = b[0] * nodes[size_t(tri[0])][k] + b[1] * nodes[size_t(tri[1])][k] +
                            b[2] * nodes[size_t(tri[2])][k];
                }
                found.push_back({d2, t, at});
            }
        });
        // Equal distances are common where p is nearest to a shared edge; the lower index then
        // wins, whatever order the tree reports.
        std::sort(found.begin(), found.end(), [](const SurfacePoint& a, const SurfacePoint& b) {
            return a.distanceSqr != b.distanceSqr ? a.distanceSqr < b.distanceSqr : a.triangle < b.triangle;
        });
        for (const SurfacePoint& candidate : found) {
            if (!BuriedAt(mesh, candidate.at, normals[size_t(candidate.triangle)])) {
                out = candidate;
                return true;
            }
        }
        if (reach > size) {
            return false;
        }
    }
}

} // namespace

int NearestOpenTriangle(const MeshColliderBvh<Aabb>& mesh, const Vec3& p) {
    SurfacePoint open;
    return NearestOpenSurfacePoint(mesh, p, 4.0f * kBuriedReach, open) ? open.triangle : -1;
}

bool HasBuriedFaces(const MeshColliderBvh<Aabb>& mesh) {
    // The nearest-point search uses the tree without checking it, so a mesh that has none is
    // turned away here.
    if (!mesh.IsClosed() || mesh.GetBvh() == nullptr || mesh.GetMesh()->GetNumElements() > kMostBuriedFaceTriangles) {
        return false;
    }
    const int* triangles = mesh.GetMesh()->GetElementConnectivity().data();
    const int count = mesh.GetMesh()->GetNumElements();
    const Span<const Vec3> nodes = mesh.GetNodeCoordinates();
    // Parts are joined by node index, not position: two nodes at the same place with different
    // indices stay in separate parts.
    std::vector<int> parent(nodes.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (int t = 0; t < count; ++t) {
        for (int k = 1; k < 3; ++k) {
            parent[size_t(FindRoot(parent, triangles[3 * t + k]))] = FindRoot(parent, triangles[3 * t]);
        }
    }
    // Each part's box, grown by the reach.
    std::vector<int> partOf(nodes.size(), -1);
    std::vector<std::array<float, 6>> boxes;
    for (int t = 0; t < count; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int node = triangles[3 * t + k];
            // A part gets its number when its root is first met; nodes used by no triangle get no
            // box.
            int& part = partOf[size_t(FindRoot(parent, node))];
            if (part < 0) {
                part = int(boxes.size());
                boxes.push_back({1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f});
            }
            for (size_t j = 0; j < 3; ++j) {
                // Both boxes grow, so parts up to 0.004 apart still meet: one ending at 1.0
                // reaches 1.002, one starting at 1.003 reaches back to 1.001.
                boxes[size_t(part)][j] = std::min(boxes[size_t(part)][j], nodes[size_t(node)][j] - kBuriedReach);
                boxes[size_t(part)][j + 3] =
                    std::max(boxes[size_t(part)][j + 3], nodes[size_t(node)][j] + kBuriedReach);
            }
        }
    }
    // Meeting boxes do not prove that a face is buried, they only leave it possible; BuriedAt
    // decides point by point.
    for (size_t a = 0; a < boxes.size(); ++a) {
        for (size_t b = a + 1; b < boxes.size(); ++b) {
            bool meet = true;
            for (size_t j = 0; j < 3 && meet; ++j) {
                meet = boxes[a][j] <= boxes[b][j + 3] && boxes[b][j] <= boxes[a][j + 3];
            }
            if (meet) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tarvo
