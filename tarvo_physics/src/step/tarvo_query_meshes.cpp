/*
 * Fills the mesh query outputs of an entity as flat float arrays, three per node, from rest
 * coordinates and current displacements. The fills depend on each other: surface normals read the
 * surface positions, and a deformable's visual positions read the simulation node positions, so
 * those must be filled earlier in the same update. Visual positions and normals come from one
 * call, in that order. Rigid and static actors keep their surface and visual results once filled,
 * while deformables recompute them on each call. The last function stores one routine per output
 * and sends entities the general visual routine does not accept to the rod version.
 */
#include "step/tarvo_query_meshes.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/mesh_embedding.h"

#include "rod/tarvo_rod_skinning.h"

namespace tarvo {
namespace {

// The smallest normal float, added to a length before dividing. A zero vector then gives a large
// finite scale times zero, so zero rather than NaN, while for ordinary lengths the addition is
// lost in rounding.
constexpr float kSmallestNormal = 1.1754944e-38f;

// Each index reads and writes only its own place, so out may be the same array as a or b. The
// range counts floats, not nodes, and a chunk may begin in the middle of a node.
void Add(float* out, const float* a, const float* b, int n) {
    ParallelForRange("Add", 0, n, 8192, 2147483647, [out, a, b](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            out[i] = a[i] + b[i];
        }
    });
}

// Views the points as one run of 3 * size floats, which relies on the triples being tightly
// packed. Null for an empty vector, which has no first element to point at.
const float* Flat(const std::vector<NdArray<float, 3>>& points) {
    return points.empty() ? nullptr : points[0].data();
}

// Takes a node index, not a float offset: node 2 reads floats 6, 7 and 8.
NdArray<float, 3> Point(const float* flat, int node) {
    return {flat[3 * node], flat[3 * node + 1], flat[3 * node + 2]};
}

NdArray<float, 3> Normalised(const NdArray<float, 3>& v) {
    const float scale = 1.0f / (std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + kSmallestNormal);
    return {v[0] * scale, v[1] * scale, v[2] * scale};
}

} // namespace

void UpdateQueryNodePositions(const CSimplicialMesh& mesh, const CFinalDisplacementRef<TimeStep::Current>& displacement,
                              CQueryNodePositions& output) {
    const std::vector<NdArray<float, 3>>& rest = mesh.mesh->GetCoordinates();
    const int n = int(3 * rest.size());
    output.nodePositions.Resize(size_t(n));
    // Both counts are in floats, so a mesh of 100 nodes needs 300. A longer displacement is
    // accepted and its tail ignored.
    TARVO_ASSERT_MSG(displacement.count >= n, "The displacement is shorter than the mesh's coordinates.");
    if (displacement.count < n) {
        return;
    }
    Add(output.nodePositions.data(), Flat(rest), displacement.data, n);
}

void UpdateQuerySurfaceNodePositions(const CSurfaceMesh& surface,
                                     const CFinalDisplacementRef<TimeStep::Current>* displacement,
                                     ecs::OptionalTag<TagRigidActor> isRigid, ecs::OptionalTag<TagStaticActor> isStatic,
                                     CQuerySurfaceNodePositions& output) {
    const TriangularMesh& mesh = *surface.mesh;
    const std::vector<NdArray<float, 3>>& reference = mesh.GetActiveNodeCoordinates();
    const int n = int(3 * reference.size());
    // The copied coordinates are the reference ones, without the actor's motion. The displacement
    // is not read on this path and may be null.
    if (isRigid || isStatic) {
        if (output.positions.empty()) {
            output.positions.Resize(size_t(n));
            std::copy(Flat(reference), Flat(reference) + n, output.positions.data());
        }
        return;
    }
    TARVO_ASSERT_MSG(displacement != nullptr, "A deformable's surface positions need its displacement.");
    if (displacement == nullptr) {
        return;
    }
    const std::vector<int>& nodes = mesh.GetActiveNodes();
    // Gathers the displacements in surface order first, so that they line up with the reference
    // coordinates. With active nodes {4, 9}, floats 12 to 14 and 27 to 29 land in places 0 to 5.
    output.positions.Resize(0);
    output.positions.Reserve(size_t(n));
    for (const int node : nodes) {
        for (int k = 0; k < 3; ++k) {
            output.positions.push_back(displacement->data[3 * node + k]);
        }
    }
    // Adds the reference in place, turning the gathered displacements into positions.
    Add(output.positions.data(), output.positions.data(), Flat(reference), n);
}

void UpdateQuerySurfaceNodeNormals(const CQuerySurfaceNodePositions& positions, const CSurfaceMesh& surface,
                                   ecs::OptionalTag<TagRigidActor> isRigid, ecs::OptionalTag<TagStaticActor> isStatic,
                                   CQuerySurfaceNodeNormals& output) {
    if ((isRigid || isStatic) && !output.normals.empty()) {
        return;
    }
    // Without positions the earlier normals stay as they are, and a later call tries again.
    if (positions.positions.empty()) {
        return;
    }
    const TriangularMesh& mesh = *surface.mesh;
    // These indices count surface nodes, so they address the positions directly; the adjacency
    // further down needs the mesh's own node numbers instead.
    const std::vector<int>& local = mesh.GetActiveElementConnectivity();
    const int numTriangles = mesh.GetNumElements();
    const std::vector<int>& nodes = mesh.GetActiveNodes();
    output.triangleNormals.Resize(size_t(numTriangles));
    output.normals.Resize(3 * nodes.size());
    const float* x = positions.positions.data();
    NdArray<float, 3>* faces = output.triangleNormals.data();
    // Two passes: faces first, then each node gathers from its faces. Every iteration writes only
    // its own entry, so neither pass needs locking, but the second needs all faces finished.
    ParallelForRange("UpdateQuerySurfaceNodeNormals", 0, numTriangles, 1000, 2147483647, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            const NdArray<float, 3> x0 = Point(x, local[size_t(3 * t)]);
            const NdArray<float, 3> x1 = Point(x, local[size_t(3 * t + 1)]);
            const NdArray<float, 3> x2 = Point(x, local[size_t(3 * t + 2)]);
            const NdArray<float, 3> a{x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]};
            const NdArray<float, 3> b{x2[0] - x1[0], x2[1] - x1[1], x2[2] - x1[2]};
            // Left unnormalised on purpose: the length is twice the triangle's area, which gives
            // the area weighting in the node sums. For (0,0,0), (2,0,0), (0,1,0), a is (2,0,0), b
            // is (-2,1,0) and the result (0,0,2), for an area of 1.
            faces[t] = vec3::Cross(a, b);
        }
    });
    // Adjacency over the mesh's own node numbering; the surface node s is active node s.
    const std::vector<int>& adjacency = mesh.GetNodeToElements();
    float* out = output.normals.data();
    ParallelForRange("UpdateQuerySurfaceNodeNormals", 0, int(nodes.size()), 1000, 2147483647, [&](int begin, int end) {
        for (int s = begin; s < end; ++s) {
            const int g = nodes[size_t(s)];
            NdArray<float, 3> sum{};
            // One array holds both offsets and element indices: entries g and g + 1 bound the
            // stretch of the same array that lists the node's elements. With 12 and 15 there, the
            // elements are at places 12, 13 and 14.
            for (int k = adjacency[size_t(g)]; k < adjacency[size_t(g) + 1]; ++k) {
                const NdArray<float, 3>& f = faces[adjacency[size_t(k)]];
                sum = {sum[0] + f[0], sum[1] + f[1], sum[2] + f[2]};
            }
            const NdArray<float, 3> normal = Normalised(sum);
            std::copy(normal.begin(), normal.end(), out + 3 * s);
        }
    });
}

void UpdateQueryVisualNodeNormals(bool keepIfComputed, const CVisualMesh& visual,
                                  const CQueryVisualNodePositions& positions, CQueryVisualNodeNormals& output) {
    if (keepIfComputed && !output.normals.empty()) {
        return;
    }
    const TriangularMesh& mesh = *visual.mesh;
    const int numNodes = mesh.GetNumNodes();
    // The loop below accumulates into this array, so it must start at zero; emptying it first
    // makes every entry a new one that takes the fill value.
    output.normals.Resize(0);
    output.normals.Resize(3 * size_t(numNodes), 0.0f);
    // With too few positions the normals keep their full size and are all zero.
    if (isize(positions.positions) < 3 * numNodes) {
        return;
    }
    const std::vector<int>& triangles = mesh.GetElementConnectivity();
    const float* x = positions.positions.data();
    float* n = output.normals.data();
    // Runs serially because triangles sharing a node add to the same entry. Writing the bound as t
    // + 2 also keeps an empty list from wrapping around.
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const int i0 = triangles[t];
        const int i1 = triangles[t + 1];
        const int i2 = triangles[t + 2];
        const NdArray<float, 3> x0 = Point(x, i0);
        const NdArray<float, 3> a{x[3 * i1] - x0[0], x[3 * i1 + 1] - x0[1], x[3 * i1 + 2] - x0[2]};
        const NdArray<float, 3> b{x[3 * i2] - x0[0], x[3 * i2 + 1] - x0[1], x[3 * i2 + 2] - x0[2]};
        const NdArray<float, 3> c = vec3::Cross(a, b);
        for (const int i : {i0, i1, i2}) {
            for (int k = 0; k < 3; ++k) {
                n[3 * i + k] += c[k];
            }
        }
    }
    for (int i = 0; i < numNodes; ++i) {
        // Each sum is replaced in place by its unit vector; a node that no triangle uses stays
        // zero.
        const NdArray<float, 3> normal = Normalised(Point(n, i));
        std::copy(normal.begin(), normal.end(), n + 3 * i);
    }
}

// The excluded component keeps rods out, which is what makes the registered routine fall through
// to the rod version.
void UpdateQueryVisualNodePositionsAndNormals(entt::exclude_t<CRodVisualMeshEmbedding>,
                                              ecs::OptionalTag<TagRigidActor> isRigid,
                                              ecs::OptionalTag<TagStaticActor> isStatic, const CVisualMesh& visual,
                                              const CQueryNodePositions* positionQuery,
                                              CQueryVisualNodePositions& output, CQueryVisualNodeNormals* normals) {
    const TriangularMesh& mesh = *visual.mesh;
    const size_t n = 3 * size_t(mesh.GetNumNodes());
    const bool fixedShape = isRigid || isStatic;
    if (!fixedShape) {
        // The node positions are an optional input since only a deformable needs them. When they
        // are missing, both outputs are left untouched.
        const bool ready = visual.embedding && positionQuery && !positionQuery->nodePositions.empty();
        TARVO_ASSERT_MSG(ready, "CQueryVisualNodePositions prerequisites for a deformable actor not satisfied.");
        if (!ready) {
            return;
        }
        output.positions.Resize(n);
        const DynamicArray<float>& nodes = positionQuery->nodePositions;
        visual.embedding->Update(
            Span<const NdArray<float, 3>>(reinterpret_cast<const NdArray<float, 3>*>(nodes.data()), nodes.size() / 3),
            Span<NdArray<float, 3>>(reinterpret_cast<NdArray<float, 3>*>(output.positions.data()), n / 3));
    } else if (output.positions.empty()) {
        output.positions.Resize(n);
        std::copy(Flat(mesh.GetCoordinates()), Flat(mesh.GetCoordinates()) + n, output.positions.data());
    }
    if (normals != nullptr) {
        // Must follow the positions, which it reads. The fixed shape flag makes it keep existing
        // normals, and because that test is separate from the one on positions, normals cleared
        // alone are filled again.
        UpdateQueryVisualNodeNormals(fixedShape, visual, output, *normals);
    }
}

namespace rod {
namespace {

// The visual-node query of a rod: the deformed vertices of the current pose (the array resized
// to 3 per vertex), then their normals when the actor has that output.
void UpdateQueryRodVisualNodePositionsAndNormals(const CVisualMesh& visual, const CRodVisualMeshEmbedding& embedding,
                                                 const CPolylineMesh& polyline,
                                                 const CRodPose<TimeStep::Current>& pose,
                                                 CQueryVisualNodePositions& output, CQueryVisualNodeNormals* normals) {
    const auto& reference = visual.mesh->GetCoordinates();
    // Sized before the call below, which writes through a fixed view of this array.
    output.positions.Resize(3 * reference.size());
    ComputeDeformedVisualNodes(Span<const NdArray<float, 3>>(reference.data(), reference.size()),
                               *embedding.embedding, polyline, pose,
                               Span<float>(output.positions.data(), output.positions.size()));
    if (normals != nullptr) {
        // A rod's shape follows its pose, so its normals are never kept from an earlier call.
        UpdateQueryVisualNodeNormals(false, visual, output, *normals);
    }
}

} // namespace
} // namespace rod

// Each routine is tried on the entity through the function's parameter types, so changing a
// signature above also changes which entities that query applies to.
void SetQueryMeshFills(QueryFillRoutines& routines) {
    using Registry = entt::basic_registry<entt::entity>;
    using Fill = QueryFillRoutines::Output;
    routines.routines[Fill::NodePositions] = [](Registry& registry, entt::entity e) {
        ecs::TryInvokeOnEntity(registry, e, &UpdateQueryNodePositions);
    };
    routines.routines[Fill::SurfaceNodePositions] = [](Registry& registry, entt::entity e) {
        ecs::TryInvokeOnEntity(registry, e, &UpdateQuerySurfaceNodePositions);
    };
    routines.routines[Fill::SurfaceNodeNormals] = [](Registry& registry, entt::entity e) {
        ecs::TryInvokeOnEntity(registry, e, &UpdateQuerySurfaceNodeNormals);
    };
    routines.routines[Fill::VisualNodePositionsAndNormals] = [](Registry& registry, entt::entity e) {
        // Rods deform their visual mesh through their own embedding.
        if (!ecs::TryInvokeOnEntity(registry, e, &UpdateQueryVisualNodePositionsAndNormals)) {
            ecs::TryInvokeOnEntity(registry, e, &rod::UpdateQueryRodVisualNodePositionsAndNormals);
        }
    };
}

} // namespace tarvo
