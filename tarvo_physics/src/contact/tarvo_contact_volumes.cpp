/*
 * Decides whether two bounding volumes meet and gathers from a sphere tree the samples near a
 * query shape. Both paths pick their test by visiting variants: a pair goes to an Overlap
 * overload, a tree node to an Accepts overload, and the sphere pairs of Overlap reuse Accepts. NaN
 * fields are screened in front of Overlap, either here or by the caller. A grid collider is tested
 * through its interpolated distance, then through the cells where its faces are read. Nothing is
 * kept between calls.
 */
#include "contact/tarvo_contact_volumes.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"

#include "contact/tarvo_contact.h"
#include "kernels/tarvo_float4_lanes.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

// Adding 2^-23 to every entry of the relative rotation keeps nearly parallel axes (whose cross
// products vanish) from separating boxes through rounding.
constexpr float kAxisSlack = 1.1920929e-7f;

Vec3 Xyz(const Simd<float, 4>& v) { return {v[0], v[1], v[2]}; }
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool AnyNaN(const float* values, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::isnan(values[i])) {
            return true;
        }
    }
    return false;
}
// The HasNaN overloads read three entries of each vector; a NaN in a fourth entry goes unnoticed.
bool HasNaN(const Sphere& s) { return AnyNaN(s.center.data(), 3) || std::isnan(s.radius); }
bool HasNaN(const Aabb& b) { return AnyNaN(b.min.data(), 3) || AnyNaN(b.max.data(), 3); }
bool HasNaN(const Obb& b) {
    bool nan = AnyNaN(b.transform.translation.data(), 3) || AnyNaN(b.halfExtents.data(), 3);
    for (int r = 0; r < 3; ++r) {
        nan = nan || AnyNaN(b.transform.rotation[r].data(), 3);
    }
    return nan;
}
bool HasNaN(const Plane& p) { return AnyNaN(p.normal.data(), 3) || std::isnan(p.distance); }

Obb BoxOf(const Aabb& b) {
    Obb box;
    // Bounds 2 and 6 give centre 4 and half extent 2. The rotation stays as a default Obb has it.
    for (int k = 0; k < 3; ++k) {
        box.transform.translation[k] = (b.min[k] + b.max[k]) * 0.5f;
        box.halfExtents[k] = (b.max[k] - b.min[k]) * 0.5f;
    }
    box.transform.translation[3] = 1.0f;
    return box;
}

// Box coordinates of a point: R^T (p - centre).
Vec3 InBox(const Obb& box, const Vec3& p) {
    const Vec3 d{p[0] - box.transform.translation[0], p[1] - box.transform.translation[1],
                 p[2] - box.transform.translation[2]};
    const auto& r = box.transform.rotation;
    Vec3 l{};
    for (int k = 0; k < 3; ++k) {
        // Column k of the rotation is the box's axis k in the outer frame, so summing down the
        // column projects d onto that axis.
        l[k] = d[0] * r[0][k] + d[1] * r[1][k] + d[2] * r[2][k];
    }
    return l;
}

// Squared distance from p to the box (0 inside).
float DistanceSqr(const Obb& box, const Vec3& p) {
    const Vec3 l = InBox(box, p);
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        // A coordinate within the extents clamps to itself and adds nothing; 5 against a half
        // extent of 3 adds 4. std::clamp needs the half extents not to be negative.
        const float clamped = std::clamp(l[k], -box.halfExtents[k], box.halfExtents[k]);
        sum += (l[k] - clamped) * (l[k] - clamped);
    }
    return sum;
}
float DistanceSqr(const Aabb& box, const Vec3& p) {
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float clamped = std::clamp(p[k], box.min[k], box.max[k]);
        sum += (p[k] - clamped) * (p[k] - clamped);
    }
    return sum;
}

// Node tests: every one inclusive, every one false for NaN.
bool Accepts(const Sphere& s, const Vec3& c, float r) {
    const Vec3 d{c[0] - s.center[0], c[1] - s.center[1], c[2] - s.center[2]};
    // Squares are compared to spare a square root. Centres (3, 4, 0) apart with radii 2 and 3 give
    // 25 <= 25, so touching passes.
    return Dot(d, d) <= (s.radius + r) * (s.radius + r);
}
bool Accepts(const Aabb& b, const Vec3& c, float r) { return DistanceSqr(b, c) <= r * r; }
bool Accepts(const Obb& b, const Vec3& c, float r) { return DistanceSqr(b, c) <= r * r; }
// The sphere passes when its lowest point along the normal reaches the solid side. The radius
// compares with this distance only for a unit normal.
bool Accepts(const Plane& p, const Vec3& c, float r) { return r >= Dot(p.normal, c) - p.distance; }
bool Accepts(const GridSdfQueryShape& g, const Vec3& c, float r) {
    const auto& m = g.gridFromQuery;
    Vec3 p{};
    for (int i = 0; i < 3; ++i) {
        p[i] = m.rotation[i][0] * c[0] + m.rotation[i][1] * c[1] + m.rotation[i][2] * c[2] + m.translation[i];
    }
    // The interpolated distance is in grid units; the scale brings it to the units of r and the
    // threshold.
    if (g.gridSdf->GetScale() * GridDistanceForQuery(*g.gridSdf, p) <= r + g.threshold) {
        return true;
    }
    if (g.faceReads == nullptr || g.faceReads->marked.empty()) {
        return false;
    }
    // The marked cells are in the collider's frame, not the grid's, so the centre is carried over
    // again from c rather than from p. The cube of half side reach encloses the widened sphere.
    const Vec3 q = g.colliderFromQuery.TransformPoint(c);
    const float reach = r + g.threshold;
    return g.faceReads->MayMeetBox({q[0] - reach, q[1] - reach, q[2] - reach},
                                   {q[0] + reach, q[1] + reach, q[2] + reach});
}

using Lanes = Float4Lanes;

Lanes LanesOf(const Simd<float, 4>& v) {
    return Lanes{v[0], v[1], v[2], 0.0f};
}
Lanes Abs(const Lanes& v) {
    return Lanes{std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2]), 0.0f};
}
// (v1, v2, v0) and (v2, v0, v1): lane j holds entry (j + 1) % 3, or (j + 2) % 3.
Lanes Next(const Lanes& v) {
    return Lanes{v[1], v[2], v[0], 0.0f};
}
Lanes AfterNext(const Lanes& v) {
    return Lanes{v[2], v[0], v[1], 0.0f};
}
// Whether no lane of the first three separates: a NaN separates.
bool Within(const Lanes& distance, const Lanes& reach) {
    return distance[0] <= reach[0] && distance[1] <= reach[1] && distance[2] <= reach[2];
}

// Separating-axis test; b is carried into a's frame. The fifteen axes are tested three at a time
// (the rows of a 3x3 matrix as lanes), every distance and reach summed in the order of the
// one-axis formulas: the answer is the one the axes give one by one.
bool BoxesOverlap(const Obb& a, const Obb& b) {
    const auto& ra = a.transform.rotation;
    const auto& rb = b.transform.rotation;
    const Lanes rowB[3] = {LanesOf(rb[0]), LanesOf(rb[1]), LanesOf(rb[2])};
    // r(i, j) = a's axis i . b's axis j, row i over j.
    Lanes r[3];
    Lanes absR[3];
    for (int i = 0; i < 3; ++i) {
        // Builds row i of Ra^T Rb: entry i of each row of a's rotation scales the matching row of
        // b's, and lane j collects the product for b's axis j.
        r[i] = ra[0][i] * rowB[0] + ra[1][i] * rowB[1] + ra[2][i] * rowB[2];
        absR[i] = Abs(r[i]) + kAxisSlack;
    }
    // t is b's centre in a's axes; the tests below project this one offset onto each candidate
    // axis.
    const Vec3 centre = InBox(a, Xyz(b.transform.translation));
    const Lanes t{centre[0], centre[1], centre[2], 0.0f};
    const float* ea = a.halfExtents.data();
    const float* eb = b.halfExtents.data();
    const Lanes extentsA{ea[0], ea[1], ea[2], 0.0f};
    const Lanes extentsB{eb[0], eb[1], eb[2], 0.0f};
    // a's axes: lane i, with the columns of |r|.
    const Lanes column[3] = {Lanes{absR[0][0], absR[1][0], absR[2][0], 0.0f},
                             Lanes{absR[0][1], absR[1][1], absR[2][1], 0.0f},
                             Lanes{absR[0][2], absR[1][2], absR[2][2], 0.0f}};
    // Lane i compares |t[i]| with a's half extent plus b's extents projected on that axis. Aligned
    // boxes of half extent 1 with centres 2.5 apart along x fail in lane 0, as 2.5 > 2.
    if (!Within(Abs(t), extentsA + eb[0] * column[0] + eb[1] * column[1] + eb[2] * column[2])) {
        return false;
    }
    // b's axes: lane j.
    if (!Within(Abs(t[0] * r[0] + t[1] * r[1] + t[2] * r[2]),
                ea[0] * absR[0] + ea[1] * absR[1] + ea[2] * absR[2] + extentsB)) {
        return false;
    }
    // The cross products of a's axis i with b's axes: lane j.
    const Lanes nextB = Next(extentsB);
    const Lanes afterNextB = AfterNext(extentsB);
    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3;
        const int i2 = (i + 2) % 3;
        // For i = 0, lane 0 compares |t2 r10 - t1 r20| with ea1 |r20| + ea2 |r10| + eb1 |r02| +
        // eb2 |r01|. The shifted lanes pair extent j + 1 with entry j + 2 and the reverse. The
        // cross products need no normalising, since both sides scale with their length.
        const Lanes reach =
            ea[i1] * absR[i2] + ea[i2] * absR[i1] + nextB * AfterNext(absR[i]) + afterNextB * Next(absR[i]);
        if (!Within(Abs(t[i2] * r[i1] - t[i1] * r[i2]), reach)) {
            return false;
        }
    }
    return true;
}

bool Overlap(const Sphere& a, const Sphere& b) { return Accepts(a, b.center, b.radius); }
bool Overlap(const Sphere& s, const Aabb& b) { return Accepts(b, s.center, s.radius); }
bool Overlap(const Sphere& s, const Obb& b) { return Accepts(b, s.center, s.radius); }
bool Overlap(const Sphere& s, const Plane& p) { return Accepts(p, s.center, s.radius); }
bool Overlap(const Aabb& a, const Aabb& b) {
    for (int k = 0; k < 3; ++k) {
        // Written as a negated conjunction so that a NaN bound counts as apart; a shared face,
        // such as max 1 against min 1, counts as meeting.
        if (!(a.max[k] >= b.min[k] && b.max[k] >= a.min[k])) {
            return false;
        }
    }
    return true;
}
bool Overlap(const Aabb& a, const Obb& b) { return BoxesOverlap(BoxOf(a), b); }
bool Overlap(const Aabb& b, const Plane& p) {
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        // Takes the corner lying farthest against the normal: if this one is not on the solid
        // side, no other is. A normal of (1, -1, 0) picks min x and max y.
        sum += p.normal[k] * (p.normal[k] < 0.0f ? b.max[k] : b.min[k]);
    }
    return sum - p.distance <= 0.0f;
}
bool Overlap(const Obb& a, const Obb& b) { return BoxesOverlap(a, b); }
bool Overlap(const Obb& b, const Plane& p) {
    const auto& r = b.transform.rotation;
    for (int corner = 0; corner < 8; ++corner) {
        Vec3 x = Xyz(b.transform.translation);
        for (int k = 0; k < 3; ++k) {
            // Bit k of corner selects the sign along axis k, so corner 5 (binary 101) is plus,
            // minus, plus. A linear function is least over a box at a corner, so testing the
            // corners is enough.
            const float s = ((corner >> k) & 1) != 0 ? b.halfExtents[k] : -b.halfExtents[k];
            for (int i = 0; i < 3; ++i) {
                x[i] += s * r[i][k];
            }
        }
        if (Dot(p.normal, x) <= p.distance) {
            return true;
        }
    }
    return false;
}
bool Overlap(const Plane& a, const Plane& b) {
    // For opposite normals the solids are n . x <= da and n . x >= -db, which are disjoint when db
    // < -da: da = 1 and db = -2 leave a gap from 1 to 2. Half spaces with other normals meet,
    // hence the exact comparison.
    const bool opposite = a.normal[0] == -b.normal[0] && a.normal[1] == -b.normal[1] && a.normal[2] == -b.normal[2];
    return !(opposite && b.distance < -a.distance);
}
// The remaining pairs are the tests above with the operands swapped.
template <typename A, typename B> bool Overlap(const A& a, const B& b) requires requires { Overlap(b, a); }
{
    // A plain overload wins over this template on an exact match, so the swap happens once: Plane
    // with Sphere arrives here and goes on to Sphere with Plane.
    return Overlap(b, a);
}

// Depth-first over the tree, first child first; a stack of two entries per level lives on the
// stack frame for trees up to 256 levels deep.
template <typename Shape>
void Collect(const BvhTree<Sphere>& tree, const Shape& shape, DynamicArray<int32_t>& out) {
    constexpr size_t kLocal = 512;
    int32_t local[kLocal];
    std::vector<int32_t> heap;
    // Opening an inner node pops one entry and pushes two, so the stack grows by at most one per
    // level. 255 levels need 512 entries and fit the local array; 256 need 514 and use the vector.
    const size_t needed = 2 * tree.GetLevels().size() + 2;
    int32_t* stack = local;
    if (needed > kLocal) {
        heap.resize(needed);
        stack = heap.data();
    }
    size_t top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const BvhTree<Sphere>::Node& node = tree.GetNode(stack[--top]);
        // Rejecting a node drops its whole subtree, which loses no sample only if a node's sphere
        // encloses those below it.
        if (!Accepts(shape, node.bv.center, node.bv.radius)) {
            continue;
        }
        if (node.isLeaf) {
            // Elements are taken on the strength of the leaf's sphere, without a test of their
            // own, so they are candidates rather than confirmed contacts.
            for (const int element : tree.GetElements(node)) {
                out.push_back(element);
            }
            continue;
        }
        // The right child goes in first so that the left one comes out first; the order of the
        // collected indices depends on it.
        stack[top++] = node.right;
        stack[top++] = node.left;
    }
}

} // namespace

BoundingVolume ExpandBoundingVolume(const BoundingVolume& volume, float x) {
    return std::visit(
        [x](auto v) -> BoundingVolume {
            using T = decltype(v);
            if constexpr (std::is_same_v<T, Sphere>) {
                v.radius += x;
            } else if constexpr (std::is_same_v<T, Aabb>) {
                for (int k = 0; k < 3; ++k) {
                    v.min[k] -= x;
                    v.max[k] += x;
                }
                // The fourth entries are reset too, 1 for corners and 0 for extents, whatever the
                // input held there.
                v.min[3] = 1.0f;
                v.max[3] = 1.0f;
            } else if constexpr (std::is_same_v<T, Obb>) {
                for (int k = 0; k < 3; ++k) {
                    v.halfExtents[k] += x;
                }
                v.halfExtents[3] = 0.0f;
            } else {
                // Raising the distance moves the boundary outward along a unit normal: y <= 2
                // widened by 0.5 becomes y <= 2.5.
                v.distance += x;
            }
            return v;
        },
        volume);
}

BoundingVolume TransformBoundingVolume(const BoundingVolume& volume, const TransformRT& transform) {
    return TransformShape(volume, transform);
}

bool BoundingVolumesOverlap(const BoundingVolume& a, const BoundingVolume& b) {
    // The NaN checks must come first because not every Overlap rejects NaN by itself: two planes
    // with a NaN in a normal are not exactly opposite and would be reported as meeting.
    return std::visit(
        [](const auto& x, const auto& y) { return !HasNaN(x) && !HasNaN(y) && Overlap(x, y); }, a, b);
}

bool BoundingVolumeHasNaN(const BoundingVolume& volume) {
    return std::visit([](const auto& v) { return HasNaN(v); }, volume);
}

bool NaNFreeBoundingVolumesOverlap(const BoundingVolume& a, const BoundingVolume& b) {
    // No assertion of the precondition here: it would make the very checks this saves.
    return std::visit([](const auto& x, const auto& y) { return Overlap(x, y); }, a, b);
}

std::optional<BoundingVolume> SweptVolume(const BoundingVolume& localNow, const TransformRT& now,
                                          const BoundingVolume& localAtStart, const TransformRT& start) {
    // A plane bounds no box to sweep.
    if (std::holds_alternative<Plane>(localNow) || std::holds_alternative<Plane>(localAtStart)) {
        return std::nullopt;
    }
    const Aabb a = BoundingAabbOfTransformed(localNow, now);
    const Aabb b = BoundingAabbOfTransformed(localAtStart, start);
    // Starting from a copy keeps its fourth entries; the loop merges the other three. Spans of 0
    // to 1 at the start and 4 to 5 now give 0 to 5.
    Aabb hull = a;
    for (int k = 0; k < 3; ++k) {
        hull.min[k] = std::min(a.min[k], b.min[k]);
        hull.max[k] = std::max(a.max[k], b.max[k]);
    }
    return BoundingVolume(hull);
}

QueryShape ToQueryShape(const BoundingVolume& volume) {
    // The two variants order their kinds differently, so the conversion goes by type; an index
    // cannot be carried across.
    return std::visit([](const auto& v) { return QueryShape(v); }, volume);
}

void CollectSamplesInShape(const BvhTree<Sphere>& hierarchy, const QueryShape& shape, DynamicArray<int32_t>& out) {
    out.clear();
    // The search begins by reading node 0, which an empty tree does not have.
    if (hierarchy.GetNodeCount() == 0) {
        return;
    }
    std::visit([&](const auto& s) { Collect(hierarchy, s, out); }, shape);
}

float GridDistanceForQuery(const GridSdf& sdf, const NdArray<float, 3>& p) {
    const GridSdf::Grid& grid = *sdf.GetGrid();
    const Aabb& bounds = grid.GetBounds();
    const NdArray<int, 3>& dims = grid.GetDims();
    const NdArray<float, 3>& inverse = grid.GetInverseSpacing();
    int cell[3];
    float fraction[3];
    float outside[3];
    for (int k = 0; k < 3; ++k) {
        const float u = (p[k] - bounds.min[k]) * inverse[k];
        const float f = std::floor(u);
        // The upper limit is dims - 2 so that the cell's far corner exists: 5 grid points allow
        // cells 0 to 3. It needs at least two points per axis. A NaN has no integer value, so a
        // non-finite position takes cell 0.
        const int index = std::isfinite(f) ? static_cast<int>(std::clamp(f, 0.0f, float(dims[k] - 2))) : 0;
        cell[k] = index;
        // With spacing 0.5 from 0, a point at 1.3 has u = 2.6, cell 2 and fraction 0.6. A point at
        // -1 is held at cell 0, fraction 0, and its outside distance is 1.
        fraction[k] = std::clamp(u - static_cast<float>(index), 0.0f, 1.0f);
        outside[k] = std::max(std::max(bounds.min[k] - p[k], p[k] - bounds.max[k]), 0.0f);
    }
    const DynamicArray<float>& values = grid.GetValues();
    float v = 0.0f;
    for (int corner = 0; corner < 8; ++corner) {
        float w = 1.0f;
        int at[3];
        for (int k = 0; k < 3; ++k) {
            const bool upper = ((corner >> k) & 1) != 0;
            at[k] = cell[k] + (upper ? 1 : 0);
            // Each corner's weight is the product of its three axis shares, so corner 5 gets fx (1
            // - fy) fz, and the eight weights sum to one.
            w *= upper ? fraction[k] : 1.0f - fraction[k];
        }
        v += w * values[grid.GetIndex(at[0], at[1], at[2])];
    }
    // A negative value returns before the square root, which would lose its sign.
    if (v < 0.0f) {
        return v;
    }
    // A value of 3 at the boundary and 4 outside along one axis give 5; inside the box the outside
    // terms vanish and the value itself remains.
    return std::sqrt(v * v + outside[0] * outside[0] + outside[1] * outside[1] + outside[2] * outside[2]);
}

} // namespace tarvo
