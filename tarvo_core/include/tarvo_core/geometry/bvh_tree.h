#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

class TriangularMesh;
class TetrahedralMesh;

enum class BvhSplittingAlgorithm : int32_t {
    TopDown_AreaWeightedMean = 0,
    TopDown_Mean = 1,
};

struct BvhTreeParams {
    BvhSplittingAlgorithm splittingAlgorithm = BvhSplittingAlgorithm::TopDown_AreaWeightedMean;
    // A node with at most this many elements becomes a leaf; at least 1.
    uint64_t maxLeafSize = 8;
    // The root is at depth 0 and a node at depth d splits only while d + 1 < maxDepth; at least 1.
    int32_t maxDepth = 20;
    int32_t refitMinChunkSize = 32;
};

// The elements a tree is built over. GetBv and VGetDistanceSqr are called from several threads
// at once (parallel refit, concurrent queries) and must be safe for that.
template <typename Bv> class BvhObject {
public:
    virtual ~BvhObject() = default;
    virtual int GetNumElements() const = 0;
    virtual Bv GetBv(int element) const = 0;
    virtual float GetDistanceSqr(const NdArray<float, 3>& point, int element) const = 0;
    virtual float VGetDistanceSqr(Simd<float, 4> point, int element) const = 0;
};

// Overlap of two volumes; touching counts.
inline bool Overlaps(const Aabb& a, const Aabb& b) {
    return a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[1] >= b.min[1] && b.max[1] >= a.min[1] &&
           a.max[2] >= b.min[2] && b.max[2] >= a.min[2];
}
inline bool Overlaps(const Sphere& a, const Sphere& b) {
    const float dx = a.center[0] - b.center[0];
    const float dy = a.center[1] - b.center[1];
    const float dz = a.center[2] - b.center[2];
    const float r = a.radius + b.radius;
    return dx * dx + dy * dy + dz * dz <= r * r;
}

// Binary bounding-volume hierarchy over the elements of a BvhObject, Bv = Aabb or Sphere.
// Built top-down by splitting at the (area-weighted) mean of the element centres along the
// longest axis; nodes are numbered in pre-order (a node, its left subtree, its right subtree).
// The object is not owned and must outlive the tree. Queries are const and may run
// concurrently; Refit must not overlap them.
template <typename Bv> class TARVO_CORE_API BvhTree {
public:
    struct Node {
        uint8_t isLeaf = 0;
        int parent = -1;
        int left = -1;
        int right = -1;
        int elementsBegin = -1;
        int elementsEnd = -1;
        Bv bv{};
    };

    // maxLeafSize 0 and maxDepth below 1 are refused by assertion (no valid tree exists for them).
    BvhTree(const BvhObject<Bv>* object, const BvhTreeParams& params);

    bool IsValid() const;
    const BvhObject<Bv>* GetObject() const { return _object; }
    const BvhTreeParams& GetParams() const { return _params; }
    const Bv& GetRootBv() const { return _nodes[0].bv; }

    // Recomputes every volume from the object, deepest level first, each level as a parallel loop.
    void Refit();

    // fn(element) for every element whose volume overlaps the query volume.
    template <typename Fn> void Query(const Bv& volume, const Fn& fn) const {
        if (!_nodes.empty()) {
            QueryNode(volume, 0, fn);
        }
    }

    // fn(element of this tree, element of other) for every pair of overlapping elements.
    template <typename Fn> void Intersect(const BvhTree& other, const Fn& fn) const {
        if (!_nodes.empty() && !other._nodes.empty()) {
            IntersectNodes(other, 0, 0, fn);
        }
    }

    // The element nearest to the point (the first found among equally near ones: element 0,
    // then depth-first order); its squared distance goes to outDistanceSqr when not null.
    int FindClosest(const NdArray<float, 3>& point, float* outDistanceSqr) const;
    int VFindClosest(Simd<float, 4> point, float* outDistanceSqr) const;

    // The same search with a known element (hint) as the first candidate besides element 0, for
    // a point near the one the hint was found for: most of the tree then fails its bound at
    // once. The result is that of VFindClosest.
    int VFindClosestFrom(Simd<float, 4> point, int hint, float* outDistanceSqr) const;

    Node& GetNode(int index) { return _nodes[static_cast<size_t>(index)]; }
    const Node& GetNode(int index) const { return _nodes[static_cast<size_t>(index)]; }
    int GetNodeCount() const { return static_cast<int>(_nodes.size()); }
    Span<const int> GetElements(const Node& node) const {
        const int end = node.elementsEnd > node.elementsBegin ? node.elementsEnd : node.elementsBegin;
        return Span<const int>(_elements.data() + node.elementsBegin, static_cast<size_t>(end - node.elementsBegin));
    }
    const std::vector<int>& GetElementArray() const { return _elements; }
    // Where the element sits in the element array.
    int GetElementPosition(int element) const { return _elementPositions[static_cast<size_t>(element)]; }
    const std::vector<int>& GetLeaves() const { return _leaves; }
    const std::vector<std::vector<int>>& GetLevels() const { return _levels; }

    Bv ComputeNodeBv(int nodeIndex) const;
    void RefitNode(int nodeIndex);

private:
    struct BuildScratch;
    struct BuildOutput;
    int BuildNode(int parent, Span<int> slice, int depth, BuildScratch& scratch, BuildOutput& out);
    void ShrinkBuffers();
    void FindClosestOnNode(int nodeIndex, Simd<float, 4> point, int& bestIndex, float& best) const;

    template <typename Fn> void QueryNode(const Bv& volume, int nodeIndex, const Fn& fn) const {
        for (;;) {
            const Node& node = _nodes[static_cast<size_t>(nodeIndex)];
            if (!Overlaps(node.bv, volume)) {
                return;
            }
            if (node.isLeaf) {
                for (const int e : GetElements(node)) {
                    if (Overlaps(_object->GetBv(e), volume)) {
                        fn(e);
                    }
                }
                return;
            }
            QueryNode(volume, node.left, fn);
            nodeIndex = node.right;
        }
    }

    template <typename Fn> void IntersectNodes(const BvhTree& other, int a, int b, const Fn& fn) const {
        const Node& na = _nodes[static_cast<size_t>(a)];
        const Node& nb = other._nodes[static_cast<size_t>(b)];
        if (!Overlaps(na.bv, nb.bv)) {
            return;
        }
        if (na.isLeaf && nb.isLeaf) {
            for (const int ea : GetElements(na)) {
                const Bv bva = _object->GetBv(ea);
                for (const int eb : other.GetElements(nb)) {
                    if (Overlaps(bva, other._object->GetBv(eb))) {
                        fn(ea, eb);
                    }
                }
            }
        } else if (na.isLeaf) {
            IntersectNodes(other, a, nb.left, fn);
            IntersectNodes(other, a, nb.right, fn);
        } else if (nb.isLeaf) {
            IntersectNodes(other, na.left, b, fn);
            IntersectNodes(other, na.right, b, fn);
        } else {
            IntersectNodes(other, na.left, nb.left, fn);
            IntersectNodes(other, na.left, nb.right, fn);
            IntersectNodes(other, na.right, nb.left, fn);
            IntersectNodes(other, na.right, nb.right, fn);
        }
    }

    const BvhObject<Bv>* _object = nullptr;
    BvhTreeParams _params;
    std::vector<Node> _nodes;
    std::vector<int> _elements;
    std::vector<int> _leaves;
    std::vector<std::vector<int>> _levels;
    // Position of every element in _elements, for the order among equally near elements.
    std::vector<int> _elementPositions;
};

// The smallest sphere holding s and t by the engine's running merge (s is the running sphere).
TARVO_CORE_API Sphere MergeSpheres(const Sphere& s, const Sphere& t);

// The triangles of a shared triangle mesh, at the mesh's own node positions or at positions the
// caller owns (and may move before a Refit of the tree).
template <typename Bv> class TriangularMeshBvhObject;
template <> class TARVO_CORE_API TriangularMeshBvhObject<Aabb> final : public BvhObject<Aabb> {
public:
    TriangularMeshBvhObject(const std::shared_ptr<const TriangularMesh>& mesh,
                            Span<const NdArray<float, 3>> coordinates);
    ~TriangularMeshBvhObject() override;

    // An empty coordinates span means the mesh's own node coordinates.
    void Initialize(const std::shared_ptr<const TriangularMesh>& mesh, Span<const NdArray<float, 3>> coordinates);
    bool IsInitialized() const { return _mesh != nullptr; }

    int GetNumElements() const override;
    Aabb GetBv(int element) const override;
    float GetDistanceSqr(const NdArray<float, 3>& point, int element) const override;
    float VGetDistanceSqr(Simd<float, 4> point, int element) const override;

    const std::shared_ptr<const TriangularMesh>& GetMesh() const { return _mesh; }
    Span<const NdArray<float, 3>> GetCoordinates() const { return _coordinates; }
    const int* GetTriangles() const { return _triangles; }

private:
    std::shared_ptr<const TriangularMesh> _mesh;
    Span<const NdArray<float, 3>> _coordinates;
    const int* _triangles = nullptr;
};

// The tetrahedra of a shared tetrahedral mesh; distance 0 inside a tetrahedron.
template <typename Bv> class TetrahedralMeshBvhObject;
template <> class TARVO_CORE_API TetrahedralMeshBvhObject<Aabb> final : public BvhObject<Aabb> {
public:
    TetrahedralMeshBvhObject(const std::shared_ptr<const TetrahedralMesh>& mesh,
                             Span<const NdArray<float, 3>> coordinates);
    ~TetrahedralMeshBvhObject() override;

    void Initialize(const std::shared_ptr<const TetrahedralMesh>& mesh, Span<const NdArray<float, 3>> coordinates);
    bool IsInitialized() const { return _mesh != nullptr; }

    int GetNumElements() const override;
    Aabb GetBv(int element) const override;
    float GetDistanceSqr(const NdArray<float, 3>& point, int element) const override;
    float VGetDistanceSqr(Simd<float, 4> point, int element) const override;

private:
    std::shared_ptr<const TetrahedralMesh> _mesh;
    Span<const NdArray<float, 3>> _coordinates;
};

// The points of a span, one element each (zero-size volumes: no area-weighted splitting).
template <typename Bv> class TARVO_CORE_API PointSetBvhObject final : public BvhObject<Bv> {
public:
    explicit PointSetBvhObject(Span<const NdArray<float, 3>> points) : _points(points) {}

    int GetNumElements() const override { return static_cast<int>(_points.size()); }
    Bv GetBv(int element) const override;
    float GetDistanceSqr(const NdArray<float, 3>& point, int element) const override {
        return VGetDistanceSqr(Simd<float, 4>{point[0], point[1], point[2], 0.0f}, element);
    }
    float VGetDistanceSqr(Simd<float, 4> point, int element) const override {
        const NdArray<float, 3>& x = _points[static_cast<size_t>(element)];
        const float dx = point[0] - x[0];
        const float dy = point[1] - x[1];
        const float dz = point[2] - x[2];
        return dx * dx + dy * dy + dz * dz;
    }

private:
    Span<const NdArray<float, 3>> _points;
};

template <> inline Aabb PointSetBvhObject<Aabb>::GetBv(int element) const {
    const NdArray<float, 3>& x = _points[static_cast<size_t>(element)];
    return {{x[0], x[1], x[2], 1.0f}, {x[0], x[1], x[2], 1.0f}};
}
template <> inline Sphere PointSetBvhObject<Sphere>::GetBv(int element) const {
    return {_points[static_cast<size_t>(element)], 0.0f};
}

extern template class TARVO_CORE_API BvhTree<Aabb>;
extern template class TARVO_CORE_API BvhTree<Sphere>;

} // namespace tarvo
