/*
 * Builds a bounding-volume tree over an object's elements and uses it to find the element nearest
 * to a point; triangle and tetrahedron meshes are adapted as such objects at the end. Everything
 * is linked by index: a node owns a contiguous run of the permuted _elements array, and its
 * children split that run between them. The constructor fills the arrays top-down, Refit
 * recomputes volumes bottom-up along the level lists without changing the structure, and queries
 * descend from node 0. VolumeRules and the LowerBoundSqr overloads carry what differs between box
 * trees and sphere trees.
 */
#include "tarvo_core/geometry/bvh_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarvo_core/contact/point_triangle.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

namespace tarvo {

namespace {

using V4 = Simd<float, 4>;

V4 Min4(const V4& a, const V4& b) {
    // b wins when a is not a number, as std::fmin does for a NaN first argument.
    return {b[0] < a[0] || a[0] != a[0] ? b[0] : a[0], b[1] < a[1] || a[1] != a[1] ? b[1] : a[1],
            b[2] < a[2] || a[2] != a[2] ? b[2] : a[2], b[3] < a[3] || a[3] != a[3] ? b[3] : a[3]};
}
// A NaN in b fails the comparison and keeps a, so a lane comes out NaN only when it is NaN in both
// inputs.
V4 Max4(const V4& a, const V4& b) {
    return {b[0] > a[0] || a[0] != a[0] ? b[0] : a[0], b[1] > a[1] || a[1] != a[1] ? b[1] : a[1],
            b[2] > a[2] || a[2] != a[2] ? b[2] : a[2], b[3] > a[3] || a[3] != a[3] ? b[3] : a[3]};
}

// Componentwise minimum and maximum as a box union; the first box's NaN lanes stay NaN-free
// only when the second is finite, like the engine's vector min and max.
Aabb Union(const Aabb& a, const Aabb& b) {
    return {Min4(a.min, b.min), Max4(a.max, b.max)};
}

Aabb SphereBox(const Sphere& s) {
    return {{s.center[0] - s.radius, s.center[1] - s.radius, s.center[2] - s.radius, 1.0f},
            {s.center[0] + s.radius, s.center[1] + s.radius, s.center[2] + s.radius, 1.0f}};
}

// The lower bound of the squared distance from p to a box: the squared distance outside, minus
// the squared depth of the shallowest axis inside (negative inside).
inline float LowerBoundSqr(const Aabb& box, const V4& p) {
#if defined(__SSE4_1__)
    // The aligned loads rely on the box corners sitting on 16-byte boundaries; the point is loaded
    // unaligned, so it carries no such demand.
    const __m128 lo = _mm_load_ps(box.min.data());
    const __m128 hi = _mm_load_ps(box.max.data());
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 c = _mm_mul_ps(_mm_add_ps(lo, hi), half);
    const __m128 h = _mm_mul_ps(_mm_sub_ps(hi, lo), half);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 e = _mm_sub_ps(_mm_and_ps(_mm_sub_ps(_mm_loadu_ps(p.data()), c), absMask), h);
    const __m128 zero = _mm_setzero_ps();
    // Zero has to be the second operand: _mm_max_ps returns that one when a lane is NaN, which
    // matches the e > 0 test in the scalar branch.
    const __m128 outside = _mm_max_ps(e, zero);
    const __m128 sq = _mm_mul_ps(outside, outside);
    alignas(16) float s[4];
    alignas(16) float ev[4];
    _mm_store_ps(s, sq);
    _mm_store_ps(ev, e);
    // Only three lanes count; the fourth is padding. For the box from 0 to 2 on each axis, point
    // (5, 1, 1) gives e = (3, -1, -1) and the result 9, while (1.5, 1, 1) gives e = (-0.5, -1, -1)
    // and the result -0.25.
    const float sum = s[0] + s[1] + s[2];
    const float e01 = ev[1] > ev[0] ? ev[1] : ev[0];
    const float largest = ev[2] > e01 ? ev[2] : e01;
    const float inside = largest < 0.0f ? largest : 0.0f;
    return sum - inside * inside;
#else
    float sum = 0.0f;
    float largest = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k) {
        const float c = (box.min[k] + box.max[k]) * 0.5f;
        const float h = (box.max[k] - box.min[k]) * 0.5f;
        const float e = std::fabs(p[k] - c) - h;
        const float o = e > 0.0f ? e : 0.0f;
        sum += o * o;
        largest = e > largest ? e : largest;
    }
    const float inside = largest < 0.0f ? largest : 0.0f;
    return sum - inside * inside;
#endif
}

// Multiplying by the absolute value squares the gap but keeps its sign, as the box overload does.
// With radius 2, a point 5 from the centre gives 9 and a point 1 from it gives -1.
inline float LowerBoundSqr(const Sphere& sphere, const V4& p) {
    const float dx = p[0] - sphere.center[0];
    const float dy = p[1] - sphere.center[1];
    const float dz = p[2] - sphere.center[2];
    const float s = std::sqrt(dx * dx + dy * dy + dz * dz) - sphere.radius;
    return s * std::fabs(s);
}

// Box and Centre feed the choice of splits, FromUnion makes an inner node's volume during the
// build, and Merge makes leaf volumes and the inner ones of a refit.
template <typename Bv> struct VolumeRules;

template <> struct VolumeRules<Aabb> {
    static Aabb Box(const Aabb& bv) { return bv; }
    static V4 Centre(const Aabb& bv) { return (bv.min + bv.max) * 0.5f; }
    static Aabb FromUnion(const Aabb& u) { return u; }
    static Aabb Merge(const Aabb& running, const Aabb& next) { return Union(running, next); }
};

template <> struct VolumeRules<Sphere> {
    static Aabb Box(const Sphere& bv) { return SphereBox(bv); }
    static V4 Centre(const Sphere& bv) { return {bv.center[0], bv.center[1], bv.center[2], 1.0f}; }
    // The sphere goes through the corners of the union box, so it encloses whatever the box does:
    // extents of 2, 2 and 1 have a diagonal of 3 and give radius 1.5.
    static Sphere FromUnion(const Aabb& u) {
        const V4 c = (u.min + u.max) * 0.5f;
        const V4 d = u.max - u.min;
        return {{c[0], c[1], c[2]}, Length3(d) * 0.5f};
    }
    static Sphere Merge(const Sphere& running, const Sphere& next) { return MergeSpheres(running, next); }
};

} // namespace

// Returns the smallest sphere around both. Radius 1 at x = 0 and radius 3 at x = 10 give f = -0.2,
// centre (0 + 10 + 2) / 2 = 6 and radius 7, which spans -1 to 13, the outer ends of the two.
Sphere MergeSpheres(const Sphere& s, const Sphere& t) {
    const float dx = s.center[0] - t.center[0];
    const float dy = s.center[1] - t.center[1];
    const float dz = s.center[2] - t.center[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const float r1 = s.radius;
    const float r2 = t.radius;
    if (r1 - r2 >= d) {
        return s;
    }
    if (r2 - r1 >= d) {
        return t;
    }
    // For concentric spheres d is 0, but then one of the containment tests above has already
    // returned, so this does not divide by zero.
    const float f = (r1 - r2) / d;
    Sphere result;
    for (int k = 0; k < 3; ++k) {
        result.center[k] = (s.center[k] + t.center[k] + (s.center[k] - t.center[k]) * f) * 0.5f;
    }
    result.radius = (d + r1 + r2) * 0.5f;
    return result;
}

// Subtrees of at least this many elements build their two halves concurrently.
constexpr size_t kParallelBuildSize = 16384;

// Nodes, leaves and level lists of a (sub)tree under construction, numbered from its own start.
template <typename Bv> struct BvhTree<Bv>::BuildOutput {
    std::vector<Node> nodes;
    std::vector<int> leaves;
    std::vector<std::vector<int>> levels;
};

// Per-element boxes, centres and areas, computed once per build instead of once per level.
template <typename Bv> struct BvhTree<Bv>::BuildScratch {
    std::vector<Aabb> boxes;
    std::vector<V4> centres;
    std::vector<float> areas;
    std::vector<Bv> volumes;
};

template <typename Bv> BvhTree<Bv>::BvhTree(const BvhObject<Bv>* object, const BvhTreeParams& params) {
    TARVO_ASSERT_MSG(object, "Invalid BVH object supplied");
    TARVO_ASSERT_MSG(object->GetNumElements() > 0, "Cannot build BVH tree from empty object.");
    TARVO_ASSERT_MSG((dynamic_cast<PointSetBvhObject<Bv> const*>(object) == nullptr) ||
                         (params.splittingAlgorithm != BvhSplittingAlgorithm::TopDown_AreaWeightedMean),
                     "PointSetBvhObject does not support area-weighted splitting. Use "
                     "BvhSplitting::AlgorithmTopDown_Mean instead.");
    // A leaf must hold an element and the root needs a level of its own.
    TARVO_ASSERT_MSG(params.maxLeafSize >= 1, "maxLeafSize must be at least 1");
    TARVO_ASSERT_MSG(params.maxDepth >= 1, "maxDepth must be at least 1");

    // Only the pointer is kept, and queries and refits call through it, so the object must outlive
    // the tree.
    _object = object;
    _params = params;
    _levels.resize(static_cast<size_t>(params.maxDepth));

    const int count = object->GetNumElements();
    _elements.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        _elements[static_cast<size_t>(i)] = i;
    }

    // The scratch data is complete before BuildNode starts and is only read from then on, which
    // lets halves built concurrently share it.
    BuildScratch scratch;
    scratch.volumes.resize(static_cast<size_t>(count));
    scratch.boxes.resize(static_cast<size_t>(count));
    scratch.centres.resize(static_cast<size_t>(count));
    scratch.areas.resize(static_cast<size_t>(count));
    ParallelForRange("BvhElementVolumes", 0, count, 16384, INT_MAX, [&](int begin, int end) {
        for (int e = begin; e < end; ++e) {
            const Bv bv = object->GetBv(e);
            const Aabb box = VolumeRules<Bv>::Box(bv);
            const V4 d = box.max - box.min;
            scratch.volumes[static_cast<size_t>(e)] = bv;
            scratch.boxes[static_cast<size_t>(e)] = box;
            scratch.centres[static_cast<size_t>(e)] = VolumeRules<Bv>::Centre(bv);
            // This is the surface area of the element's box, not of the element itself; it serves
            // as the weight in area-weighted splitting.
            scratch.areas[static_cast<size_t>(e)] = 2.0f * (d[0] * d[1] + d[1] * d[2] + d[2] * d[0]);
        }
    });
    BuildOutput out;
    // Every split leaves both sides non-empty, so there are at most count leaves and 2 * count - 1
    // nodes.
    out.nodes.reserve(static_cast<size_t>(2 * count));
    out.levels = std::move(_levels);
    BuildNode(-1, Span<int>(_elements.data(), _elements.size()), 0, scratch, out);
    _nodes = std::move(out.nodes);
    _leaves = std::move(out.leaves);
    _levels = std::move(out.levels);
    ShrinkBuffers();
    // This is the inverse of _elements: the order 2, 0, 1 gives positions 1, 2, 0. It has to wait
    // for the build, which is still permuting the elements until then. The search uses it to break
    // ties.
    _elementPositions.resize(_elements.size());
    for (size_t k = 0; k < _elements.size(); ++k) {
        _elementPositions[static_cast<size_t>(_elements[k])] = static_cast<int>(k);
    }
}

// Builds the subtree over slice and returns its index in out. A node is appended before its
// children, so the numbering is depth-first: the left child directly follows its parent and the
// right child follows the whole left subtree. The slice is reordered in place, so it must be a
// non-empty part of _elements.
template <typename Bv>
int BvhTree<Bv>::BuildNode(int parent, Span<int> slice, int depth, BuildScratch& scratch, BuildOutput& out) {
    const int index = static_cast<int>(out.nodes.size());
    // Element ranges count from the start of _elements even when the node goes into a separate
    // buffer, so appending that buffer later shifts node indices only.
    const int offset = static_cast<int>(slice.data() - _elements.data());
    const size_t n = slice.size();
    {
        Node node;
        node.parent = parent;
        node.elementsBegin = offset;
        node.elementsEnd = offset + static_cast<int>(n);
        out.nodes.push_back(node);
    }
    out.levels[static_cast<size_t>(depth)].push_back(index);

    // The depth limit wins over the leaf size: at the last level a leaf takes all that is left,
    // and with maxDepth 1 the root is one leaf holding every element. The test also keeps depth
    // within out.levels.
    if (n > _params.maxLeafSize && depth + 1 < _params.maxDepth) {
        const bool areaWeighted = _params.splittingAlgorithm == BvhSplittingAlgorithm::TopDown_AreaWeightedMean;
        Aabb u = scratch.boxes[static_cast<size_t>(slice[0])];
        V4 weighted{};
        float weight = 0.0f;
        for (const int e : slice) {
            const Aabb& box = scratch.boxes[static_cast<size_t>(e)];
            u = Union(u, box);
            const V4& c = scratch.centres[static_cast<size_t>(e)];
            if (areaWeighted) {
                const float a = scratch.areas[static_cast<size_t>(e)];
                weighted = weighted + c * a;
                weight += a;
            } else {
                weighted = weighted + c;
                weight += 1.0f;
            }
        }
        const V4 extent = u.max - u.min;
        int axis;
        // Splits along the longest side of the union box; ties go to the lower axis.
        if (extent[0] >= extent[1] && extent[0] >= extent[2]) {
            axis = 0;
        } else if (extent[1] >= extent[2]) {
            axis = 1;
        } else {
            axis = 2;
        }
        // The split is the mean of the element centres on that axis, weighted or not: centres 0, 1
        // and 8 have mean 3, which separates 0 and 1 from 8. If all weights are zero the quotient
        // is NaN, no centre compares below it, and the halving further down takes over.
        const float split = weighted[static_cast<size_t>(axis)] / weight;

        const auto below = [&](int e) {
            return scratch.centres[static_cast<size_t>(e)][static_cast<size_t>(axis)] < split;
        };
        size_t r = 0;
        size_t q = n;
        // In-place partition: entries before r are below the split, and those from q on are not.
        // For centres 8, 0, 1 and split 3, the 8 swaps with the 1 to give 1, 0, 8, and the loop
        // stops with r = 2. The order within each side is not preserved.
        while (r != q) {
            if (below(slice[r])) {
                ++r;
                continue;
            }
            do {
                --q;
            } while (q != r && !below(slice[q]));
            if (q == r) {
                break;
            }
            std::swap(slice[r], slice[q]);
            ++r;
        }
        // Elements with equal centres all land on one side. Cutting the run in half instead gives
        // each child at least one element, since n is at least 2 here, and so the recursion always
        // makes progress.
        if (r == 0 || r == n) {
            r = n / 2;
        }

        out.nodes[static_cast<size_t>(index)].bv = VolumeRules<Bv>::FromUnion(u);
        int left = -1;
        int right = -1;
        if (n < kParallelBuildSize) {
            left = BuildNode(index, slice.subspan(0, r), depth + 1, scratch, out);
            right = BuildNode(index, slice.subspan(r, n - r), depth + 1, scratch, out);
        } else {
            // The two halves are built at once, the right one into buffers of its own that are
            // then appended: the numbering is the one a sequential build gives.
            BuildOutput rightOut;
            rightOut.levels.resize(out.levels.size());
            // The halves write to different buffers and reorder disjoint parts of _elements, so
            // they need no locking. The right half's return value is dropped because its root is
            // always node 0 of rightOut.
            ParallelForN("BvhBuild", 2, 1, [&](int half) {
                if (half == 0) {
                    left = BuildNode(index, slice.subspan(0, r), depth + 1, scratch, out);
                } else {
                    BuildNode(-1, slice.subspan(r, n - r), depth + 1, scratch, rightOut);
                }
            });
            // Taken after the left half is finished, this is where the right subtree will start.
            // With base 7, a node whose children are 1 and 4 in rightOut gets 8 and 11, and the
            // right root, whose parent is -1, is attached to index.
            const int base = static_cast<int>(out.nodes.size());
            for (Node node : rightOut.nodes) {
                node.parent = node.parent < 0 ? index : node.parent + base;
                if (node.left >= 0) {
                    node.left += base;
                    node.right += base;
                }
                out.nodes.push_back(node);
            }
            for (const int leaf : rightOut.leaves) {
                out.leaves.push_back(leaf + base);
            }
            for (size_t d = 0; d < rightOut.levels.size(); ++d) {
                for (const int node : rightOut.levels[d]) {
                    out.levels[d].push_back(node + base);
                }
            }
            right = base;
        }
        // The node is looked up again by index because the appends made for the children may have
        // moved the vector's storage.
        Node& node = out.nodes[static_cast<size_t>(index)];
        node.left = left;
        node.right = right;
        return index;
    }

    // A leaf merges the element volumes themselves rather than wrapping their union box as inner
    // nodes do.
    Bv volume = scratch.volumes[static_cast<size_t>(slice[0])];
    for (size_t k = 1; k < n; ++k) {
        volume = VolumeRules<Bv>::Merge(volume, scratch.volumes[static_cast<size_t>(slice[k])]);
    }
    Node& node = out.nodes[static_cast<size_t>(index)];
    node.isLeaf = 1;
    node.bv = volume;
    out.leaves.push_back(index);
    // Partitioning has scrambled the run; sorting puts the leaf's elements in ascending order,
    // which decides ties between them in the search.
    std::sort(slice.begin(), slice.end());
    return index;
}

// A node at depth d has its parent at depth d - 1, so the used levels have no gaps and everything
// from the first empty one on can go. If all maxDepth levels are in use, nothing is erased.
template <typename Bv> void BvhTree<Bv>::ShrinkBuffers() {
    const auto firstEmpty = std::find_if(_levels.begin(), _levels.end(), [](const auto& l) { return l.empty(); });
    _levels.erase(firstEmpty, _levels.end());
    _nodes.shrink_to_fit();
    _leaves.shrink_to_fit();
    _elements.shrink_to_fit();
    _levels.shrink_to_fit();
    for (std::vector<int>& level : _levels) {
        level.shrink_to_fit();
    }
}

// Compares counts only: elements that have moved do not make the tree invalid, but they do call
// for a Refit.
template <typename Bv> bool BvhTree<Bv>::IsValid() const {
    return _object != nullptr && static_cast<size_t>(_object->GetNumElements()) == _elements.size();
}

// Reads the object's current volumes rather than those stored at build time. It works for inner
// nodes too, as their range covers the whole subtree.
template <typename Bv> Bv BvhTree<Bv>::ComputeNodeBv(int nodeIndex) const {
    const Span<const int> elements = GetElements(_nodes[static_cast<size_t>(nodeIndex)]);
    if (elements.empty()) {
        return Bv{};
    }
    Bv volume = _object->GetBv(elements[0]);
    for (size_t k = 1; k < elements.size(); ++k) {
        volume = VolumeRules<Bv>::Merge(volume, _object->GetBv(elements[k]));
    }
    return volume;
}

// An inner node trusts the volumes stored in its children, so both must have been refitted first.
template <typename Bv> void BvhTree<Bv>::RefitNode(int nodeIndex) {
    Node& node = _nodes[static_cast<size_t>(nodeIndex)];
    if (node.isLeaf) {
        node.bv = ComputeNodeBv(nodeIndex);
    } else {
        node.bv = VolumeRules<Bv>::Merge(_nodes[static_cast<size_t>(node.left)].bv,
                                         _nodes[static_cast<size_t>(node.right)].bv);
    }
}

// Runs from the deepest level up, and a level must finish before the one above it starts. Nodes
// within a level can run in parallel, since each writes its own volume and reads only the level
// below. Element runs and splits stay as built, so the bounds follow moved elements but get looser
// as neighbours drift apart. Inner spheres come from merging the children here, so they can differ
// from the built ones.
template <typename Bv> void BvhTree<Bv>::Refit() {
    for (size_t d = _levels.size(); d-- > 0;) {
        const std::vector<int>& level = _levels[d];
        ParallelForEach("RefitNode", level, _params.refitMinChunkSize, [this](int nodeIndex) { RefitNode(nodeIndex); });
    }
}

// The search visits the nearer child first and prunes a subtree only when its bound is above the
// best distance by more than rounding. It returns what a depth-first search from element 0, left
// child before right, that keeps the first of equally near elements would return: element 0 when
// it is among the nearest, otherwise the nearest element that comes first in the element array
// (the leaves' order). bestPosition -1 stands for element 0's precedence.
template <typename Bv>
void BvhTree<Bv>::FindClosestOnNode(int nodeIndex, Simd<float, 4> point, int& bestIndex, float& best) const {
    int bestPosition = bestIndex == 0 ? -1 : _elementPositions[static_cast<size_t>(bestIndex)];
    // The bound must be allowed to equal best, since an equally near element earlier in the order
    // may still be waiting there. The negated comparison also prunes a NaN bound.
    const auto prunes = [&](float bound) { return !(bound <= best + best * 1.0e-6f); };
    struct Entry {
        int node;
        float bound;
    };
    Entry stack[130];
    int top = 0;
    float bound = LowerBoundSqr(_nodes[static_cast<size_t>(nodeIndex)].bv, point);
    for (;;) {
        if (!prunes(bound)) {
            const Node& node = _nodes[static_cast<size_t>(nodeIndex)];
            if (node.isLeaf) {
                for (int k = node.elementsBegin; k < node.elementsEnd; ++k) {
                    const int e = _elements[static_cast<size_t>(k)];
                    const float d = _object->VGetDistanceSqr(point, e);
                    // With best 4 held at position 9, an element at position 3 that is also at 4
                    // takes over. No position is below -1, so element 0 is never displaced by a
                    // tie.
                    if (d < best || (d == best && k < bestPosition)) {
                        best = d;
                        bestIndex = e;
                        bestPosition = k;
                    }
                }
            } else {
                Entry nearer{node.left, LowerBoundSqr(_nodes[static_cast<size_t>(node.left)].bv, point)};
                Entry farther{node.right, LowerBoundSqr(_nodes[static_cast<size_t>(node.right)].bv, point)};
                // The strict comparison visits the left child first when the bounds are equal.
                // Visiting order affects how soon best shrinks, while the tie rule in the leaves
                // settles which element wins.
                if (farther.bound < nearer.bound) {
                    std::swap(nearer, farther);
                }
                if (top < 128) {
                    stack[top++] = farther;
                } else {
                    // Deeper than any tree the build makes (maxDepth is far below this).
                    FindClosestOnNode(farther.node, point, bestIndex, best);
                    // The nested search may have replaced bestIndex, which would leave the local
                    // position out of date.
                    bestPosition = bestIndex == 0 ? -1 : _elementPositions[static_cast<size_t>(bestIndex)];
                }
                nodeIndex = nearer.node;
                bound = nearer.bound;
                continue;
            }
        }
        if (top == 0) {
            return;
        }
        // The stored bound is tested again at the top of the loop, because best may have shrunk
        // since the entry was pushed; many far subtrees are dropped there unopened.
        --top;
        nodeIndex = stack[top].node;
        bound = stack[top].bound;
    }
}

// Seeding with element 0 gives the search a valid answer and a finite limit to prune against from
// the start. The distance output is optional.
template <typename Bv> int BvhTree<Bv>::VFindClosest(Simd<float, 4> point, float* outDistanceSqr) const {
    float best = _object->VGetDistanceSqr(point, 0);
    int bestIndex = 0;
    FindClosestOnNode(0, point, bestIndex, best);
    if (outDistanceSqr != nullptr) {
        *outDistanceSqr = best;
    }
    return bestIndex;
}

template <typename Bv> int BvhTree<Bv>::FindClosest(const NdArray<float, 3>& point, float* outDistanceSqr) const {
    return VFindClosest(Simd<float, 4>{point[0], point[1], point[2], 0.0f}, outDistanceSqr);
}

// The hint, for example the answer for a nearby earlier query, only tightens the starting limit.
// Element 0 is still measured first and the hint must be strictly nearer to replace it, so ties
// resolve as in VFindClosest. Hints out of range, such as -1, are ignored.
template <typename Bv> int BvhTree<Bv>::VFindClosestFrom(Simd<float, 4> point, int hint, float* outDistanceSqr) const {
    float best = _object->VGetDistanceSqr(point, 0);
    int bestIndex = 0;
    if (hint > 0 && hint < static_cast<int>(_elements.size())) {
        const float d = _object->VGetDistanceSqr(point, hint);
        if (d < best) {
            best = d;
            bestIndex = hint;
        }
    }
    FindClosestOnNode(0, point, bestIndex, best);
    if (outDistanceSqr != nullptr) {
        *outDistanceSqr = best;
    }
    return bestIndex;
}

// The member definitions live in this source file, so a tree over another volume type needs its
// own instantiation here, along with its VolumeRules and LowerBoundSqr.
template class TARVO_CORE_API BvhTree<Aabb>;
template class TARVO_CORE_API BvhTree<Sphere>;

// ------------------------------------------------------------------------------------------------
// Providers.

namespace {

V4 Point4(const NdArray<float, 3>& x) {
    return {x[0], x[1], x[2], 0.0f};
}

// Needs at least one point, since the first one seeds both corners.
Aabb BoxOf(std::initializer_list<const NdArray<float, 3>*> points) {
    const NdArray<float, 3>& first = **points.begin();
    V4 lo{first[0], first[1], first[2], 1.0f};
    V4 hi = lo;
    for (const NdArray<float, 3>* p : points) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::fmin(lo[k], (*p)[k]);
            hi[k] = std::fmax(hi[k], (*p)[k]);
        }
    }
    return {lo, hi};
}

// The positions a mesh object reads: the given ones (one per mesh node) or, for an empty span,
// the mesh's own node coordinates.
Span<const NdArray<float, 3>> CheckedCoordinates(const SimplicialMesh* mesh,
                                                 Span<const NdArray<float, 3>> coordinates) {
    TARVO_ASSERT_MSG(mesh != nullptr, "Invalid mesh pointer");
    if (!(coordinates.empty() || coordinates.size() == static_cast<size_t>(mesh->GetNumNodes()))) [[unlikely]] {
        if (assert_impl::ReportFailureFormatted(TARVO_SOURCE_FILE, __LINE__,
                                                "!coordinates || coordinates.size() == mesh->GetNumNodes()",
                                                "Invalid coordinates")) {
            TARVO_DEBUG_BREAK();
        }
    }
    // The result is a view, not a copy. Positions passed in by the caller must stay alive as long
    // as the mesh object reads them.
    return coordinates.empty() ? Span<const NdArray<float, 3>>(mesh->GetCoordinates()) : coordinates;
}

} // namespace

TriangularMeshBvhObject<Aabb>::TriangularMeshBvhObject(const std::shared_ptr<const TriangularMesh>& mesh,
                                                       Span<const NdArray<float, 3>> coordinates) {
    Initialize(mesh, coordinates);
}

TriangularMeshBvhObject<Aabb>::~TriangularMeshBvhObject() = default;

// CheckedCoordinates comes first because it asserts that the mesh is not null before anything here
// dereferences it. _triangles points into the mesh's own connectivity, which holding the mesh
// keeps alive.
void TriangularMeshBvhObject<Aabb>::Initialize(const std::shared_ptr<const TriangularMesh>& mesh,
                                               Span<const NdArray<float, 3>> coordinates) {
    _coordinates = CheckedCoordinates(mesh.get(), coordinates);
    _mesh = mesh;
    _triangles = _mesh->GetElementConnectivity().data();
}

int TriangularMeshBvhObject<Aabb>::GetNumElements() const {
    return _mesh->GetNumElements();
}

// Node indices are stored three per triangle, so element 2 uses entries 6, 7 and 8. Coordinates
// are read on each call.
Aabb TriangularMeshBvhObject<Aabb>::GetBv(int element) const {
    const int* t = _triangles + 3 * static_cast<size_t>(element);
    return BoxOf({&_coordinates[t[0]], &_coordinates[t[1]], &_coordinates[t[2]]});
}

float TriangularMeshBvhObject<Aabb>::GetDistanceSqr(const NdArray<float, 3>& point, int element) const {
    return VGetDistanceSqr(Point4(point), element);
}

float TriangularMeshBvhObject<Aabb>::VGetDistanceSqr(Simd<float, 4> point, int element) const {
    const int* t = _triangles + 3 * static_cast<size_t>(element);
    return PointTriangleDistanceSqr(point, Point4(_coordinates[t[0]]), Point4(_coordinates[t[1]]),
                                    Point4(_coordinates[t[2]]))[0];
}

TetrahedralMeshBvhObject<Aabb>::TetrahedralMeshBvhObject(const std::shared_ptr<const TetrahedralMesh>& mesh,
                                                         Span<const NdArray<float, 3>> coordinates) {
    Initialize(mesh, coordinates);
}

TetrahedralMeshBvhObject<Aabb>::~TetrahedralMeshBvhObject() = default;

void TetrahedralMeshBvhObject<Aabb>::Initialize(const std::shared_ptr<const TetrahedralMesh>& mesh,
                                                Span<const NdArray<float, 3>> coordinates) {
    _coordinates = CheckedCoordinates(mesh.get(), coordinates);
    _mesh = mesh;
}

int TetrahedralMeshBvhObject<Aabb>::GetNumElements() const {
    return _mesh->GetNumElements();
}

Aabb TetrahedralMeshBvhObject<Aabb>::GetBv(int element) const {
    const int* t = _mesh->GetElementConnectivity().data() + 4 * static_cast<size_t>(element);
    return BoxOf({&_coordinates[t[0]], &_coordinates[t[1]], &_coordinates[t[2]], &_coordinates[t[3]]});
}

float TetrahedralMeshBvhObject<Aabb>::GetDistanceSqr(const NdArray<float, 3>& point, int element) const {
    return VGetDistanceSqr(Point4(point), element);
}

float TetrahedralMeshBvhObject<Aabb>::VGetDistanceSqr(Simd<float, 4> point, int element) const {
    const int* t = _mesh->GetElementConnectivity().data() + 4 * static_cast<size_t>(element);
    const V4 x[4] = {Point4(_coordinates[t[0]]), Point4(_coordinates[t[1]]), Point4(_coordinates[t[2]]),
                     Point4(_coordinates[t[3]])};
    // Barycentric coordinates: the inverse of the 4x4 matrix with columns (x_k, 1) applied to
    // (p, 1). Row k of the inverse is the cofactor column of x_k over the determinant, which for
    // this matrix is the signed volume of the tetrahedron with x_k replaced by p.
    const auto det3 = [](const V4& a, const V4& b, const V4& c) { return Dot3(a, Cross3(b, c)); };
    const V4& p = point;
    // This is six times the signed volume. The factor and the sign cancel in the ratios below, so
    // either vertex orientation works.
    const float volume = det3(x[1] - x[0], x[2] - x[0], x[3] - x[0]);
    float lambda[4];
    lambda[0] = det3(x[1] - p, x[2] - p, x[3] - p) / volume;
    lambda[1] = det3(p - x[0], x[2] - x[0], x[3] - x[0]) / volume;
    lambda[2] = det3(x[1] - x[0], p - x[0], x[3] - x[0]) / volume;
    lambda[3] = det3(x[1] - x[0], x[2] - x[0], p - x[0]) / volume;
    // A point inside or on the boundary has distance 0, so neighbouring tetrahedra can tie on a
    // shared face.
    if (lambda[0] >= 0.0f && lambda[1] >= 0.0f && lambda[2] >= 0.0f && lambda[3] >= 0.0f) {
        return 0.0f;
    }
    // Row k is the face without vertex k. A negative lambda[k] puts the point beyond that face,
    // and the nearest point lies on one of those faces, so the others are skipped. For the unit
    // tetrahedron at the origin and point (2, 0, 0), lambda is (-1, 2, 0, 0): only face 0 is
    // measured, and the result is 1, the squared distance to (1, 0, 0).
    static constexpr int kOppositeFaces[4][3] = {{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}};
    float best = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 4; ++k) {
        if (lambda[k] < 0.0f) {
            const int* f = kOppositeFaces[k];
            best = std::fmin(best, PointTriangleDistanceSqr(point, x[f[0]], x[f[1]], x[f[2]])[0]);
        }
    }
    return best;
}

} // namespace tarvo
