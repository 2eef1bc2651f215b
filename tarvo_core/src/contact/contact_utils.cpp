#include "tarvo_core/contact/contact_utils.h"

#include <cmath>
#include <limits>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

using V4 = Simd<float, 4>;

V4 Point4(const NdArray<float, 3>& x) {
    return {x[0], x[1], x[2], 0.0f};
}

Span<const NdArray<int, 3>> TrianglesOf(const TriangularMesh& mesh) {
    const std::vector<int>& c = mesh.GetElementConnectivity();
    return Span<const NdArray<int, 3>>(reinterpret_cast<const NdArray<int, 3>*>(c.data()), c.size() / 3);
}

} // namespace

MeshColliderBvh<Aabb>::MeshColliderBvh(std::shared_ptr<const TriangularMesh> mesh) : _mesh(std::move(mesh)) {
    TARVO_ASSERT(_mesh != nullptr);
}

MeshColliderBvh<Aabb>::~MeshColliderBvh() = default;

void MeshColliderBvh<Aabb>::ComputeFeatureNormals() {
    _nodeNormals.assign(static_cast<size_t>(_mesh->GetNumNodes()), NdArray<float, 3>{});
    // One output per edge of the half-edge structure (the mesh's own edge list has the same count).
    _edgeNormals.assign(std::max(_halfEdges.edges.size(), _mesh->GetEdges().size()), NdArray<float, 3>{});
    _mesh->ComputeNodeNormals(_nodeCoordinates, _elementNormals, Span<NdArray<float, 3>>(_nodeNormals));
    _mesh->ComputeEdgeNormals(_halfEdges, _elementNormals, Span<NdArray<float, 3>>(_edgeNormals));
}

void MeshColliderBvh<Aabb>::Build(bool allowRefitting) {
    _halfEdges = _mesh->GenerateHalfEdgeStructure();
    bool closed = IsMeshClosed(_halfEdges);
    if (!allowRefitting && !closed) {
        ScopedError weldError;
        std::shared_ptr<TriangularMesh> welded =
            TriangularMeshFromClusteredVertices(_mesh->GetCoordinates(), TrianglesOf(*_mesh), 1e-6f, weldError);
        if (welded != nullptr) {
            _mesh = std::move(welded);
            _halfEdges = _mesh->GenerateHalfEdgeStructure();
            closed = IsMeshClosed(_halfEdges);
        }
    }
    _isClosed = closed;

    _bvh.reset();
    _bvhObject.reset();
    _ownNodeCoordinates.clear();
    _ownElementNormals.clear();
    _displacements = {};
    if (allowRefitting) {
        _ownNodeCoordinates = _mesh->GetCoordinates();
        _ownElementNormals = _mesh->GetElementNormals();
        _nodeCoordinates = Span<const NdArray<float, 3>>(_ownNodeCoordinates);
        _elementNormals = Span<const NdArray<float, 3>>(_ownElementNormals);
    } else {
        _nodeCoordinates = Span<const NdArray<float, 3>>(_mesh->GetCoordinates());
        _elementNormals = Span<const NdArray<float, 3>>(_mesh->GetElementNormals());
    }
    ComputeFeatureNormals();

    _bvhObject = std::make_unique<TriangularMeshBvhObject<Aabb>>(_mesh, _nodeCoordinates);
    if (_bvhObject->GetNumElements() > 0) {
        _bvh = std::make_unique<BvhTree<Aabb>>(_bvhObject.get(), BvhTreeParams{});
    }
    _isBuilt = true;
}

void MeshColliderBvh<Aabb>::Refit(Span<const float> displacements, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (_ownNodeCoordinates.empty()) {
        TARVO_SET_ERROR(error, "Trying to refit MeshCollider created with allowRefitting = false");
        return;
    }
    TARVO_ASSERT_MSG(displacements.size() == 3 * _nodeCoordinates.size(), "Size of displacements does not match mesh");
    _displacements = Span<const NdArray<float, 3>>(reinterpret_cast<const NdArray<float, 3>*>(displacements.data()),
                                                   displacements.size() / 3);
    _mesh->ComputeNodeCoordinates(_displacements, Span<NdArray<float, 3>>(_ownNodeCoordinates));
    _mesh->ComputeElementNormals(Span<const NdArray<float, 3>>(_ownNodeCoordinates),
                                 Span<NdArray<float, 3>>(_ownElementNormals));
    ComputeFeatureNormals();
    if (_bvh != nullptr) {
        _bvh->Refit();
    }
}

namespace {

// Lower bound of the squared distance from p to a box (negative inside), as the tree uses it.
inline float BoxLowerBoundSqr(const Aabb& box, const V4& p) {
    float sum = 0.0f;
    float largest = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k) {
        const float c = (box.min[k] + box.max[k]) * 0.5f;
        const float h = (box.max[k] - box.min[k]) * 0.5f;
        const float e = std::fabs(p[k] - c) - h;
        const float o = std::fmax(e, 0.0f);
        sum += o * o;
        largest = std::fmax(largest, e);
    }
    const float inside = std::fmin(largest, 0.0f);
    return sum - inside * inside;
}

} // namespace

int MeshColliderBvh<Aabb>::FindClosestTriangle(const V4& p, int hint, float& outDistanceSqr) const {
    outDistanceSqr = std::numeric_limits<float>::infinity();
    if (_bvh == nullptr) {
        return -1;
    }
    const int* triangles = _mesh->GetElementConnectivity().data();
    const NdArray<float, 3>* nodes = _nodeCoordinates.data();
    const auto distance = [&](int t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        return ClosestPointOnTriangle(p, Point4(nodes[tri[0]]), Point4(nodes[tri[1]]), Point4(nodes[tri[2]]), nullptr,
                                      nullptr);
    };
    int bestIndex = hint >= 0 ? hint : 0;
    float best = distance(bestIndex);
    // Subtrees whose bound is above the best by more than rounding are skipped; a bound equal to
    // the best is still searched, so that the lowest index among equally near triangles wins.
    const auto prunes = [&](float bound) { return !(bound <= best + best * 1.0e-6f); };
    const std::vector<int>& elements = _bvh->GetElementArray();

    struct Entry {
        int node;
        float bound;
    };
    Entry stack[128];
    int top = 0;
    int nodeIndex = 0;
    float bound = BoxLowerBoundSqr(_bvh->GetNode(0).bv, p);
    for (;;) {
        if (!prunes(bound)) {
            const BvhTree<Aabb>::Node& node = _bvh->GetNode(nodeIndex);
            if (node.isLeaf) {
                for (int k = node.elementsBegin; k < node.elementsEnd; ++k) {
                    const int e = elements[static_cast<size_t>(k)];
                    const float d = distance(e);
                    if (d < best || (d == best && e < bestIndex)) {
                        best = d;
                        bestIndex = e;
                    }
                }
            } else {
                const float boundLeft = BoxLowerBoundSqr(_bvh->GetNode(node.left).bv, p);
                const float boundRight = BoxLowerBoundSqr(_bvh->GetNode(node.right).bv, p);
                Entry nearer{node.left, boundLeft};
                Entry farther{node.right, boundRight};
                if (boundRight < boundLeft) {
                    std::swap(nearer, farther);
                }
                // The depth is bounded by maxDepth (20 by default), far below the stack size.
                TARVO_ASSERT(top < 128);
                stack[top++] = farther;
                nodeIndex = nearer.node;
                bound = nearer.bound;
                continue;
            }
        }
        if (top == 0) {
            break;
        }
        --top;
        nodeIndex = stack[top].node;
        bound = stack[top].bound;
    }
    outDistanceSqr = best;
    return bestIndex;
}

int MeshColliderBvh<Aabb>::FindClosestTriangleBruteForce(const V4& p, float& outDistanceSqr) const {
    const int* triangles = _mesh->GetElementConnectivity().data();
    const int numTriangles = _mesh->GetNumElements();
    int closest = -1;
    float best = std::numeric_limits<float>::infinity();
    for (int t = 0; t < numTriangles; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        const float d = ClosestPointOnTriangle(p, Point4(_nodeCoordinates[tri[0]]), Point4(_nodeCoordinates[tri[1]]),
                                               Point4(_nodeCoordinates[tri[2]]), nullptr, nullptr);
        if (d < best) {
            best = d;
            closest = t;
        }
    }
    outDistanceSqr = best;
    return closest;
}

float MeshColliderBvh<Aabb>::ComputeSign(const V4& p, int triangle, float* outBarycentric, int* outEdges) const {
    const int* tri = _mesh->GetElementConnectivity().data() + 3 * static_cast<size_t>(triangle);
    TriangleFeatureNormals normals;
    int h = _halfEdges.faceHalfEdges[static_cast<size_t>(triangle)];
    for (int k = 0; k < 3; ++k) {
        normals.vertexNormals[k] = Point4(_nodeNormals[static_cast<size_t>(tri[k])]);
        const int edge = _halfEdges.halfEdges[static_cast<size_t>(h)].edge;
        normals.edgeNormals[k] = Point4(_edgeNormals[static_cast<size_t>(edge)]);
        if (outEdges != nullptr) {
            outEdges[k] = edge;
        }
        h = _halfEdges.halfEdges[static_cast<size_t>(h)].next;
    }
    normals.computeSign = true;
    normals.sign = 1.0f;
    float barycentric[4];
    ClosestPointOnTriangle(p, Point4(_nodeCoordinates[tri[0]]), Point4(_nodeCoordinates[tri[1]]),
                           Point4(_nodeCoordinates[tri[2]]), &normals,
                           outBarycentric != nullptr ? outBarycentric : barycentric);
    return normals.sign;
}

template <>
void FindPointContactsT<MeshColliderBvh<Aabb>>(Span<const NdArray<float, 3>> points,
                                               const MeshColliderBvh<Aabb>* collider,
                                               const ContactDetectionParams& params,
                                               const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                                               DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                               bool& outUnitGradients) {
    outUnitGradients = true;
    const int count = static_cast<int>(points.size());
    if (count < 1) {
        return;
    }
    const TriangularMesh& mesh = *collider->GetMesh();
    const Span<const NdArray<float, 3>> nodes = collider->GetNodeCoordinates();
    const int* triangles = mesh.GetElementConnectivity().data();
    const std::vector<NdArray<float, 3>>& nodeNormals = collider->GetNodeNormals();
    const std::vector<NdArray<float, 3>>& edgeNormals = collider->GetEdgeNormals();
    const Span<const NdArray<float, 3>> elementNormals = collider->GetElementNormals();
    const Quaternion toCollider = colliderToPoints.rotation.Conjugate();

    int previous = -1;
    for (int i = 0; i < count; ++i) {
        // p_C = R^T (p - t).
        const NdArray<float, 3>& pi = points[i];
        const NdArray<float, 3> pc =
            toCollider.Rotate({pi[0] - colliderToPoints.translation[0], pi[1] - colliderToPoints.translation[1],
                               pi[2] - colliderToPoints.translation[2]});
        const V4 p = Point4(pc);

        float d2 = std::numeric_limits<float>::infinity();
        const int closest = params.useBvh ? collider->FindClosestTriangle(p, previous, d2)
                                          : collider->FindClosestTriangleBruteForce(p, d2);
        if (closest < 0) {
            continue;
        }
        previous = closest;

        float b[4];
        int edges[3];
        const float sign = collider->ComputeSign(p, closest, b, edges);
        const float distance = sign * std::sqrt(d2);
        if (!(distance <= params.threshold)) {
            continue;
        }

        const int* tri = triangles + 3 * static_cast<size_t>(closest);
        NdArray<float, 3> g{};
        if (std::fabs(distance) >= 1e-5f) {
            const NdArray<float, 3>& v0 = nodes[tri[0]];
            const NdArray<float, 3>& v1 = nodes[tri[1]];
            const NdArray<float, 3>& v2 = nodes[tri[2]];
            NdArray<float, 3> diff;
            for (int k = 0; k < 3; ++k) {
                diff[k] = pc[k] - (b[0] * v0[k] + b[1] * v1[k] + b[2] * v2[k]);
            }
            const float length = std::sqrt(diff[0] * diff[0] + diff[1] * diff[1] + diff[2] * diff[2]) + 1.17549435e-38f;
            for (int k = 0; k < 3; ++k) {
                g[k] = sign * diff[k] / length;
            }
        } else {
            constexpr float eps = 1e-5f;
            if (b[0] > eps && b[1] > eps && b[2] > eps) {
                g = elementNormals[static_cast<size_t>(closest)];
            } else if (b[0] > eps && b[1] > eps) {
                g = edgeNormals[static_cast<size_t>(edges[0])];
            } else if (b[1] > eps && b[2] > eps) {
                g = edgeNormals[static_cast<size_t>(edges[1])];
            } else if (b[0] > eps && b[2] > eps) {
                g = edgeNormals[static_cast<size_t>(edges[2])];
            } else if (b[0] > eps) {
                g = nodeNormals[static_cast<size_t>(tri[0])];
            } else if (b[1] > eps) {
                g = nodeNormals[static_cast<size_t>(tri[1])];
            } else if (b[2] > eps) {
                g = nodeNormals[static_cast<size_t>(tri[2])];
            } else {
                TARVO_ASSERT_MSG(false, "Bad parametric coordinates");
            }
        }
        outIndices.push_back(i);
        outPositions.push_back(pc);
        outSdfInfo.distances.push_back(distance);
        outSdfInfo.gradients.push_back(g);
    }
}

} // namespace tarvo
