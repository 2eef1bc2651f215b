#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"

#include "tarvo_integration.h"

namespace tarvo {

class TriangularMesh;

// The components of a rod actor that other modules read, declared here with those members; the rod
// module's creation fills them and its registration completes them.

// The rod's polyline: views of the shape's rest node positions (in the rod's local frame) and of
// its segment connectivity (two node indices per element), and whether it closes on itself (then it
// has as many elements as nodes, else one fewer).
struct CPolylineMesh {
    CPolylineMesh() = default;
    CPolylineMesh(Span<const NdArray<float, 3>> nodePositions, Span<const int> connectivity, bool closedLoop)
        : nodes(nodePositions), flatConnectivity(connectivity), isClosedLoop(closedLoop) {
        TARVO_ASSERT(static_cast<int>(nodes.size()) >= 2);
        TARVO_ASSERT(!isClosedLoop || static_cast<int>(nodes.size()) >= 3);
        TARVO_ASSERT_MSG(static_cast<int>(flatConnectivity.size()) == 2 * NumElements(), "Invalid connectivity.");
    }

    int NumNodes() const { return static_cast<int>(nodes.size()); }
    int NumElements() const { return isClosedLoop ? NumNodes() : NumNodes() - 1; }

    Span<const NdArray<float, 3>> nodes;
    Span<const int> flatConnectivity;
    bool isClosedLoop = false;
};

// The rod's pose at one time step: four values per node (its displacement from the rest position,
// then its twist) and one frame axis per element.
template <TimeStep S> struct CRodPose : RodPoseContainer {};

// The stencil rows of a rod of nodeCount nodes, one per node: row i holds node i and the next two
// (wrapping around when closed; an open rod's last two rows stop at its last node), and the
// second graph gives, entry for entry, each node's slot (0, 1, 2) in its row. Slot b of a stencil
// element owns its dofs 4b to 4b + 3.
std::pair<OwningGraph, OwningGraph> GenerateRodConnectivityAndStencil(int nodeCount, bool isClosedLoop);

// One reference axis per polyline element (N - 1 for an open polyline of N nodes, N for a closed
// one), carried from element to element by parallel transport; a closed loop spreads the
// holonomy over its elements so that the frame closes. At least two nodes, elements of non-zero
// length.
std::vector<NdArray<float, 3>> GenerateDiscreteBishopFrame(Span<const NdArray<float, 3>> nodes, bool isClosedLoop);

// How the visual mesh of a rod follows the rod's element frames. Its leading part is the
// skinning it was computed from: each visual vertex has `weightsPerNode` influences, each naming a
// rod element, a weight and the vertex's fixed coordinates (along the tangent, along d1, along
// tangent x d1) relative to that element's midpoint. Created once per shape, then shared read-only.
struct RodVisualMeshEmbeddingData {
    int32_t weightsPerNode = 0;
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;
    DynamicArray<NdArray<float, 3>> localCoordinates;
    DynamicArray<float> inverseElementLengths;
};

// Binds every vertex of a rod's visual mesh to the elements its skinning names. `frameAxes` holds
// one axis per element (generate them first when the rod has none); the skinning's index and
// weight arrays are moved into the result.
std::shared_ptr<const RodVisualMeshEmbeddingData>
ComputeRodVisualMeshEmbedding(Span<const NdArray<float, 3>> nodes, Span<const NdArray<float, 3>> frameAxes,
                              const TriangularMesh& visualMesh, SkinningData&& skinning, bool isClosedLoop);

namespace rod {

// The discrete curvature binormal of every node, 2 (t0 x t1) / (1 + t0 . t1) over the node's
// Voronoi length (half its two edges), t0 and t1 the unit tangents of the edges before and after
// it: its length is 2 tan of half the turning angle per unit length. Zero at both ends of an open
// polyline and beside a zero-length edge. out holds one entry per position.
void ComputeRodNodeCurvatureBinormals(Span<const NdArray<float, 3>> positions, bool isClosedLoop,
                                      Span<NdArray<float, 3>> out);

} // namespace rod
} // namespace tarvo
