/*
 * Tests bounding volumes against each other and gathers the samples of a sphere tree that may
 * touch a query shape. Pair tests are chosen by visiting both variants, and sphere pairs reuse the
 * inclusive node tests that also steer the tree walk. Planes are treated as solid half-spaces
 * below their distance along the normal. The public overlap test refuses volumes containing NaN
 * before it compares them, while the faster variant leaves that check to its caller. A sampled
 * distance grid can serve as a query shape too, through an interpolated distance that also extends
 * beyond the grid.
 */
#include "tarvo_contact_volumes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"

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
    // The rotation stays as Obb's default constructor leaves it; only the centre and half extents
    // are filled in.
    Obb box;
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
        // The box axes are the columns of the rotation, so this is a dot product with column k.
        l[k] = d[0] * r[0][k] + d[1] * r[1][k] + d[2] * r[2][k];
    }
    return l;
}

// Squared distance from p to the box (0 inside).
float DistanceSqr(const Obb& box, const Vec3& p) {
    const Vec3 l = InBox(box, p);
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        // Half extents must not be negative, since std::clamp requires its lower bound not to
        // exceed the upper one.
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
    // Squares are compared to save a root. Centres 3 apart with radii 1 and 2 give 9 <= 9, so
    // touching spheres count as overlapping.
    return Dot(d, d) <= (s.radius + r) * (s.radius + r);
}
bool Accepts(const Aabb& b, const Vec3& c, float r) { return DistanceSqr(b, c) <= r * r; }
bool Accepts(const Obb& b, const Vec3& c, float r) { return DistanceSqr(b, c) <= r * r; }
// Accepts anything that reaches below the plane, however deep. With normal (0, 1, 0) and distance
// 0, a sphere of radius 0.5 is accepted up to a centre height of 0.5.
bool Accepts(const Plane& p, const Vec3& c, float r) { return r >= Dot(p.normal, c) - p.distance; }
bool Accepts(const GridSdfQueryShape& g, const Vec3& c, float r) {
    const auto& m = g.gridFromQuery;
    Vec3 p{};
    for (int i = 0; i < 3; ++i) {
        p[i] = m.rotation[i][0] * c[0] + m.rotation[i][1] * c[1] + m.rotation[i][2] * c[2] + m.translation[i];
    }
    // The grid distance is multiplied by the grid's scale before it is compared with the radius
    // and threshold, which are not scaled.
    return g.gridSdf->GetScale() * GridDistanceForQuery(*g.gridSdf, p) <= r + g.threshold;
}

// Separating-axis test; b is carried into a's frame.
bool BoxesOverlap(const Obb& a, const Obb& b) {
    const auto& ra = a.transform.rotation;
    const auto& rb = b.transform.rotation;
    float r[3][3];
    float absR[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Entry [i][j] is the dot product of axis i of a and axis j of b, which serves all
            // fifteen axis tests below.
            r[i][j] = ra[0][i] * rb[0][j] + ra[1][i] * rb[1][j] + ra[2][i] * rb[2][j];
            absR[i][j] = std::fabs(r[i][j]) + kAxisSlack;
        }
    }
    const Vec3 t = InBox(a, Xyz(b.transform.translation));
    const float* ea = a.halfExtents.data();
    const float* eb = b.halfExtents.data();
    // Written so that a NaN separates (the callers already refuse NaN volumes).
    const auto separates = [](float distance, float reach) { return !(distance <= reach); };
    // Face axes of a. In a's frame the centre offset along them is simply t, and each half extent
    // of b counts by its projection.
    for (int i = 0; i < 3; ++i) {
        if (separates(std::fabs(t[i]), ea[i] + eb[0] * absR[i][0] + eb[1] * absR[i][1] + eb[2] * absR[i][2])) {
            return false;
        }
    }
    // Face axes of b, with t projected onto each of them.
    for (int j = 0; j < 3; ++j) {
        const float distance = std::fabs(t[0] * r[0][j] + t[1] * r[1][j] + t[2] * r[2][j]);
        if (separates(distance, ea[0] * absR[0][j] + ea[1] * absR[1][j] + ea[2] * absR[2][j] + eb[j])) {
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3;
        const int i2 = (i + 2) % 3;
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3;
            const int j2 = (j + 2) % 3;
            // Cross product of axis i of a and axis j of b. The two axes themselves have no extent
            // along it, so only the other two half extents of each box appear.
            const float reach =
                ea[i1] * absR[i2][j] + ea[i2] * absR[i1][j] + eb[j1] * absR[i][j2] + eb[j2] * absR[i][j1];
            if (separates(std::fabs(t[i2] * r[i1][j] - t[i1] * r[i2][j]), reach)) {
                return false;
            }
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
        // Written as a negated conjunction so that touching boxes overlap and a NaN bound counts
        // as separate.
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
        // Picks the corner lying furthest against the normal; if that one is above the plane, so
        // is the whole box.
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
            // Bit k of the corner number chooses the side along box axis k: corner 5, binary 101,
            // is plus, minus, plus.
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
    const bool opposite = a.normal[0] == -b.normal[0] && a.normal[1] == -b.normal[1] && a.normal[2] == -b.normal[2];
    // Two half-spaces miss each other only when their normals are exactly opposite and a gap lies
    // between them. For y <= 0 and y >= 1 the distances are 0 and -1, and -1 < 0 reports no
    // overlap.
    return !(opposite && b.distance < -a.distance);
}
// The remaining pairs are the tests above with the operands swapped.
template <typename A, typename B> bool Overlap(const A& a, const B& b) requires requires { Overlap(b, a); }
{
    return Overlap(b, a);
}

// Depth-first over the tree, first child first; a stack of two entries per level lives on the
// stack frame for trees up to 256 levels deep.
template <typename Shape>
void Collect(const BvhTree<Sphere>& tree, const Shape& shape, DynamicArray<int32_t>& out) {
    constexpr size_t kLocal = 512;
    int32_t local[kLocal];
    std::vector<int32_t> heap;
    // A tree of 255 levels needs 512 entries and still fits the local array; one more level moves
    // the stack to the heap.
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
        if (!Accepts(shape, node.bv.center, node.bv.radius)) {
            continue;
        }
        if (node.isLeaf) {
            // The elements of an accepted leaf are added without a test of their own, so the
            // result may include samples outside the shape.
            for (const int element : tree.GetElements(node)) {
                out.push_back(element);
            }
            continue;
        }
        // The right child is pushed first so that the left one is popped first, which fixes the
        // order of the output.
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
                v.min[3] = 1.0f;
                v.max[3] = 1.0f;
            } else if constexpr (std::is_same_v<T, Obb>) {
                for (int k = 0; k < 3; ++k) {
                    v.halfExtents[k] += x;
                }
                v.halfExtents[3] = 0.0f;
            } else {
                // Moves the half-space boundary outwards along its normal.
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
    return std::visit(
        [](const auto& x, const auto& y) { return !HasNaN(x) && !HasNaN(y) && Overlap(x, y); }, a, b);
}

bool BoundingVolumeHasNaN(const BoundingVolume& volume) {
    return std::visit([](const auto& v) { return HasNaN(v); }, volume);
}

// Lets a caller check each volume once with BoundingVolumeHasNaN and then compare it with many
// others.
bool NaNFreeBoundingVolumesOverlap(const BoundingVolume& a, const BoundingVolume& b) {
    // No assertion of the precondition here: it would make the very checks this saves.
    return std::visit([](const auto& x, const auto& y) { return Overlap(x, y); }, a, b);
}

QueryShape ToQueryShape(const BoundingVolume& volume) {
    return std::visit([](const auto& v) { return QueryShape(v); }, volume);
}

void CollectSamplesInShape(const BvhTree<Sphere>& hierarchy, const QueryShape& shape, DynamicArray<int32_t>& out) {
    // Cleared before the early return, so an empty tree also yields an empty list and not old
    // entries. Collect reads node 0 at once and must not see a tree without nodes.
    out.clear();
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
        // The upper limit leaves room for the neighbour at index + 1: with 5 nodes the last cell
        // is 3. Each axis therefore needs at least two nodes. A non-finite value goes to cell 0,
        // because converting it to int would be undefined.
        const int index = std::isfinite(f) ? static_cast<int>(std::clamp(f, 0.0f, float(dims[k] - 2))) : 0;
        cell[k] = index;
        // Clamping holds a point outside the grid at the nearest boundary value; the distance it
        // lies outside is kept separately.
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
            // Trilinear weight of the corner, whose bit k selects the upper node along axis k. The
            // eight weights sum to 1.
            w *= upper ? fraction[k] : 1.0f - fraction[k];
        }
        v += w * values[grid.GetIndex(at[0], at[1], at[2])];
    }
    // A negative value is returned unchanged, since the root below would lose its sign.
    if (v < 0.0f) {
        return v;
    }
    // Combines the boundary value with the offset to the grid as the sides of a right angle: 3 at
    // the boundary and 4 outside along one axis give 5. Inside the grid the offsets are zero and
    // the result is v.
    return std::sqrt(v * v + outside[0] * outside[0] + outside[1] * outside[1] + outside[2] * outside[2]);
}

} // namespace tarvo
