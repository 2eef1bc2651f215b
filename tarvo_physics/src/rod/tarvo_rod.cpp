/*
 * Turns a rod's polyline into the data built on it: the node graph, the embedding of a visual
 * mesh, the curvature at the nodes, and a complete tubular model. The functions share no state but
 * one convention: element e runs from node e to node e + 1, wrapping to node 0 in a closed loop,
 * so an open rod has one element fewer than nodes. The tube generator binds each vertex to one
 * element with weight 1, in the layout of skinning that ComputeRodVisualMeshEmbedding reads.
 */
#include "rod/tarvo_rod.h"
#include "tarvo_core/geometry/vec3_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_physics/tarvo_rod_params.h"

#include "shape/tarvo_shape.h"

namespace tarvo {

namespace {

using vec3::Cross;
using vec3::Dot;
using vec3::Length;
using vec3::Scale;
using vec3::Sub;
using vec3::Vec3;

Vec3 Divided(const Vec3& a, float s) {
    return {a[0] / s, a[1] / s, a[2] / s};
}

} // namespace

// Row i lists node i and the next two, and the second graph holds their offsets from i. Four open
// nodes give the rows {0,1,2}, {1,2,3}, {2,3}, {3} with the slots {0,1,2}, {0,1,2}, {0,1}, {0}. In
// a closed loop every row has three entries, in order of offset and not of node number: row 3 of
// four is {3,0,1}.
std::pair<OwningGraph, OwningGraph> GenerateRodConnectivityAndStencil(int nodeCount, bool isClosedLoop) {
    GraphBuilder rows(nodeCount, 3 * nodeCount);
    GraphBuilder slots(nodeCount, 3 * nodeCount);
    for (int i = 0; i < nodeCount; ++i) {
        const int last = isClosedLoop ? 2 : std::min(2, nodeCount - 1 - i);
        int rowNodes[3];
        int rowSlots[3];
        for (int j = 0; j <= last; ++j) {
            rowNodes[j] = (i + j) % nodeCount;
            rowSlots[j] = j;
        }
        rows.PushBack(rowNodes, rowNodes + last + 1);
        slots.PushBack(rowSlots, rowSlots + last + 1);
    }
    return {std::move(rows).Finish(), std::move(slots).Finish()};
}

// Stores each influence's vertex position in the frame of its element, measured from the element's
// midpoint. The indices and weights are moved out of the skinning passed in, and neighbouring
// nodes must be distinct, since the element's length is a divisor.
std::shared_ptr<const RodVisualMeshEmbeddingData>
ComputeRodVisualMeshEmbedding(Span<const NdArray<float, 3>> nodes, Span<const NdArray<float, 3>> frameAxes,
                              const TriangularMesh& visualMesh, SkinningData&& skinning, bool isClosedLoop) {
    const int numNodes = static_cast<int>(nodes.size());
    const int numElements = numNodes - (isClosedLoop ? 0 : 1);
    TARVO_ASSERT_MSG(isize(frameAxes) == numElements,
                     "frameAxes must have one entry per polyline element (caller should generate if needed)");

    auto data = std::make_shared<RodVisualMeshEmbeddingData>();
    data->weightsPerNode = skinning.weightsPerNode;
    data->indices = std::move(skinning.indices);
    data->weights = std::move(skinning.weights);

    const std::vector<NdArray<float, 3>>& positions = visualMesh.GetCoordinates();
    // A negative weightsPerNode counts as zero. With no influences the loop below does not run, so
    // its division by weightsPerNode is not reached.
    const int64_t numInfluences = std::max<int64_t>(data->weightsPerNode, 0) * static_cast<int64_t>(positions.size());
    // The influences index the vertex and element arrays directly: a skinning that does not match
    // the mesh or names an element the rod lacks would read outside them.
    TARVO_ASSERT_MSG(static_cast<int64_t>(data->indices.size()) >= numInfluences &&
                         static_cast<int64_t>(data->weights.size()) >= numInfluences,
                     "Visual mesh skinning must hold weightsPerNode entries per visual vertex.");
    data->localCoordinates.Resize(static_cast<size_t>(numInfluences), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
    data->inverseElementLengths.Resize(static_cast<size_t>(std::max(numElements, 0)), 0.0f);

    for (int e = 0; e < numElements; ++e) {
        data->inverseElementLengths[e] = 1.0f / Length(Sub(nodes[(e + 1) % numNodes], nodes[e]));
    }
    for (int64_t i = 0; i < numInfluences; ++i) {
        const int g = data->indices[i];
        TARVO_ASSERT_MSG(g >= 0 && g < numElements,
                         "Visual mesh skinning names an element the polyline does not have.");
        const Vec3& a = nodes[g];
        const Vec3& b = nodes[(g + 1) % numNodes];
        const Vec3 tangent = Scale(Sub(b, a), data->inverseElementLengths[g]);
        const Vec3& d1 = frameAxes[g];
        const Vec3 midpoint = Scale(vec3::Add(a, b), 0.5f);
        // Influences are stored vertex by vertex: with four weights per vertex, influence 9
        // belongs to vertex 2.
        const Vec3 r = Sub(positions[i / data->weightsPerNode], midpoint);
        // Components along the tangent, d1 and tangent x d1; they rebuild the position only if d1
        // is a unit vector normal to the tangent. For an element from (0,0,0) to (2,0,0) with d1 =
        // (0,1,0), a vertex at (1.5, 0.2, 0.1) is stored as (0.5, 0.2, 0.1).
        data->localCoordinates[i] = {Dot(tangent, r), Dot(d1, r), Dot(Cross(tangent, d1), r)};
    }
    return data;
}

namespace rod {

// The spans must not overlap: a node's neighbours are read after earlier entries of out have been
// written.
void ComputeRodNodeCurvatureBinormals(Span<const NdArray<float, 3>> positions, bool isClosedLoop,
                                      Span<NdArray<float, 3>> out) {
    TARVO_ASSERT_MSG(out.size() == positions.size(), "One curvature binormal per node is expected.");
    const int numNodes = static_cast<int>(positions.size());
    // An empty rod must leave here, as the open branch below writes the first and last entries
    // without a check.
    if (out.size() != positions.size() || numNodes == 0) {
        return;
    }
    const auto binormal = [&](int i, int previous, int next) {
        const Vec3 e0 = Sub(positions[i], positions[previous]);
        const Vec3 e1 = Sub(positions[next], positions[i]);
        const float l0 = Length(e0);
        const float l1 = Length(e1);
        // FLT_MIN makes the tangent of a zero-length edge zero instead of NaN; at ordinary lengths
        // it is lost in rounding.
        const Vec3 t0 = Divided(e0, l0 + FLT_MIN);
        const Vec3 t1 = Divided(e1, l1 + FLT_MIN);
        const Vec3 turn = Cross(t0, t1);
        // Reaches zero where the rod folds straight back on itself, hence the floor under the
        // divisor.
        const float denominator = std::max(1.0f + Dot(t0, t1), FLT_MIN);
        const float voronoiLength = (l0 + l1) / 2.0f;
        Vec3 b;
        for (int k = 0; k < 3; ++k) {
            // The result has the length 2 tan(angle / 2) / voronoiLength. Two unit edges at a
            // right angle give 2 * 1 / 1 / 1 = 2.
            b[k] = 2.0f * turn[k] / denominator / voronoiLength;
        }
        return b;
    };
    if (isClosedLoop) {
        for (int i = 0; i < numNodes; ++i) {
            // numNodes is added before the remainder because -1 % numNodes is negative in C++.
            out[i] = binormal(i, (i - 1 + numNodes) % numNodes, (i + 1) % numNodes);
        }
        return;
    }
    // An end node has one edge and so no turn. With a single node both writes hit the same entry
    // and the loop does not run.
    out[0] = Vec3{0.0f, 0.0f, 0.0f};
    out[numNodes - 1] = Vec3{0.0f, 0.0f, 0.0f};
    for (int i = 1; i + 1 < numNodes; ++i) {
        out[i] = binormal(i, i - 1, i + 1);
    }
}

} // namespace rod

namespace experimental {

// On failure the error is set and an empty model is returned. The checks run from counts and sizes
// to geometry to frame axes, so the later validators see a polyline that passed the earlier ones.
ModelData GenerateTubularRodModelData(Span<const NdArray<float, 3>> nodes, Span<const NdArray<float, 3>> frameAxes,
                                      float radius, int32_t numCrossSectionSegments, bool isClosedLoop, Error& error) {
    const int numNodes = isize(nodes);
    if (isClosedLoop && numNodes < 3) {
        TARVO_SET_ERROR(error, "Must have at least 3 nodes for a closed loop.");
    } else if (!isClosedLoop && numNodes < 2) {
        TARVO_SET_ERROR(error, "Must have at least 2 nodes.");
    }
    if (!(radius > 0.0f) || !std::isfinite(radius)) {
        TARVO_SET_ERROR(error, "Radius must be positive and finite.");
    }
    if (numCrossSectionSegments < 3) {
        TARVO_SET_ERROR(error, "numCrossSectionSegments must be at least 3.");
    }
    if (!error.IsOK()) {
        return {};
    }
    model::ValidatePolylineGeometry(nodes, isClosedLoop, error);
    if (!error.IsOK()) {
        return {};
    }
    if (!frameAxes.empty()) {
        model::ValidatePolylineElementFrameAxes(frameAxes, nodes, isClosedLoop, error);
        if (!error.IsOK()) {
            return {};
        }
    }

    // The tube's rings use this generated frame even when the caller passes frameAxes; those go
    // into elementFrameAxes alone, so a twist in them does not turn the rings.
    const std::vector<Vec3> bishop = GenerateDiscreteBishopFrame(nodes, isClosedLoop);
    const int numElements = static_cast<int>(model::NumPolylineElements(nodes.size(), isClosedLoop));
    const int segments = numCrossSectionSegments;
    // A closed loop has one ring per element midpoint; an open rod adds a ring at each end and two
    // cap centres. Three open nodes with 8 segments give 4 rings, 34 vertices and 48 + 16 = 64
    // triangles.
    const int numRings = isClosedLoop ? numNodes : numNodes + 1;
    const size_t numVertices = static_cast<size_t>(numRings) * segments + (isClosedLoop ? 0 : 2);
    const size_t numTriangles = 2 * static_cast<size_t>(numNodes) * segments + (isClosedLoop ? 0 : 2 * segments);

    MeshData tube;
    tube.nodesPerElement = 3;
    tube.coordinates.Reserve(3 * numVertices);
    tube.connectivity.Reserve(3 * numTriangles);
    SkinningData skinning;
    skinning.weightsPerNode = 1;
    skinning.indices.Reserve(numVertices);
    skinning.weights.Reserve(numVertices);
    // Position and skinning are pushed together, so that entry k of the skinning belongs to vertex
    // k.
    const auto addVertex = [&](const Vec3& position, int element) {
        tube.coordinates.push_back(position[0]);
        tube.coordinates.push_back(position[1]);
        tube.coordinates.push_back(position[2]);
        skinning.indices.push_back(element);
        skinning.weights.push_back(1.0f);
    };
    const auto addRing = [&](const Vec3& centre, int element) {
        const Vec3 edge = Sub(nodes[(element + 1) % numNodes], nodes[element]);
        const Vec3 tangent = Divided(edge, Length(edge) + FLT_MIN);
        const Vec3& d1 = bishop[element];
        const Vec3 d2 = Cross(tangent, d1);
        for (int i = 0; i < segments; ++i) {
            // The angle stops one segment short of a full turn, and the triangles close the ring
            // by wrapping the index, so no vertex is doubled at the seam.
            const float theta = (1.0f / static_cast<float>(segments)) * (static_cast<float>(i) * 6.2831855f);
            const float c = std::cos(theta);
            const float s = std::sin(theta);
            addVertex({centre[0] + radius * (c * d1[0] + s * d2[0]), centre[1] + radius * (c * d1[1] + s * d2[1]),
                       centre[2] + radius * (c * d1[2] + s * d2[2])},
                      element);
        }
    };
    const auto midpoint = [&](int element) {
        return Scale(vec3::Add(nodes[element], nodes[(element + 1) % numNodes]), 0.5f);
    };
    if (isClosedLoop) {
        for (int j = 0; j < numNodes; ++j) {
            addRing(midpoint(j), j);
        }
    } else {
        // Rings at both end nodes and at every element midpoint; an end ring takes its element's frame.
        for (int k = 0; k <= numNodes; ++k) {
            // Clamps the ring number to an existing element: for three nodes, rings 0 to 3 take
            // elements 0, 0, 1, 1.
            const int element = std::min(std::max(k, 1), numNodes - 1) - 1;
            addRing(k == 0 ? nodes[0] : (k == numNodes ? nodes[numNodes - 1] : midpoint(k - 1)), element);
        }
        // The cap centres must follow the rings, since the cap triangles find them at numRings *
        // segments and the index after it.
        addVertex(nodes[0], 0);
        addVertex(nodes[numNodes - 1], numNodes - 2);
    }

    const auto addTriangle = [&](int a, int b, int c) {
        tube.connectivity.push_back(a);
        tube.connectivity.push_back(b);
        tube.connectivity.push_back(c);
    };
    for (int j = 0; j < numNodes; ++j) {
        const int ring = j * segments;
        const int nextRing = (isClosedLoop ? (j + 1) % numNodes : j + 1) * segments;
        for (int i = 0; i < segments; ++i) {
            const int next = (i + 1) % segments;
            // The winding makes the normals point outwards, given d2 = tangent x d1. With 8
            // segments, i = 7 in the first band gives (7, 0, 8) and (7, 8, 15).
            addTriangle(ring + i, ring + next, nextRing + next);
            addTriangle(ring + i, nextRing + next, nextRing + i);
        }
    }
    if (!isClosedLoop) {
        const int startCap = numRings * segments;
        const int endCap = startCap + 1;
        const int lastRing = numNodes * segments;
        for (int i = 0; i < segments; ++i) {
            // Wound against the ring's direction, so that this cap faces back along the rod; the
            // end cap runs with it and faces forward.
            addTriangle(startCap, (i + 1) % segments, i);
        }
        for (int i = 0; i < segments; ++i) {
            addTriangle(endCap, lastRing + i, lastRing + (i + 1) % segments);
        }
    }
    tube.skinning = std::move(skinning);

    MeshData polyline;
    polyline.nodesPerElement = 2;
    polyline.coordinates.Reserve(3 * nodes.size());
    for (const Vec3& node : nodes) {
        polyline.coordinates.push_back(node[0]);
        polyline.coordinates.push_back(node[1]);
        polyline.coordinates.push_back(node[2]);
    }
    polyline.connectivity = GeneratePolylineConnectivity(numNodes, isClosedLoop);

    // A view, either of the caller's axes or of bishop, so bishop has to live until the axes are
    // copied below.
    const Span<const Vec3> axes = frameAxes.empty() ? Span<const Vec3>(bishop.data(), bishop.size()) : frameAxes;
    DynamicArray<float> flatAxes;
    flatAxes.Reserve(3 * static_cast<size_t>(numElements));
    for (const Vec3& axis : axes) {
        flatAxes.push_back(axis[0]);
        flatAxes.push_back(axis[1]);
        flatAxes.push_back(axis[2]);
    }

    ModelData model;
    // The polyline becomes the model's mesh and the tube its visual mesh, which carries its own
    // skinning to the polyline's elements.
    model.mesh = std::move(polyline);
    model.visualMesh = std::move(tube);
    model.elementFrameAxes = std::move(flatAxes);
    return model;
}

} // namespace experimental
} // namespace tarvo
