#pragma once

#include <functional>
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

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_physics/tarvo_rod_params.h"

#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "actor/tarvo_polyline_mesh.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace fem {
// The stencil element of a rod: three consecutive nodes of four dofs.
struct RodStencilElement {
    static constexpr int kNumNodes = 3;
};
} // namespace fem

class TriangularMesh;
class PolylineShape;

// The components of a rod actor that other modules read, declared here with those members; the rod
// module's creation fills them and its registration completes them.

// The rod's pose at one time step: four values per node (its displacement from the rest position,
// then the twist of the element that starts at the node, accumulated since the step began) and one
// frame axis per element. The Current and StageStart displacement buffers are allocated once, at
// creation: CFinalDisplacementRef views them, so every copy into them keeps the buffer.
template <TimeStep S> struct CRodPose : RodPoseContainer {
    using ReflectedComponent = CRodPose;
    CRodPose() = default;
    // 4 N zero displacements and E zero axes.
    CRodPose(int32_t nodeCount, bool isClosedLoop);

    // Every node where a placement may put it, every twist and frame axis finite.
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            const CRodPose& pose) {
        return RestoredRodPoseProblem(registry, e, pose.value);
    }
};

// The rod's reference frame axis of each element, viewing the shape's axes.
struct CReferenceElementFrameAxes {
    CReferenceElementFrameAxes() = default;
    explicit CReferenceElementFrameAxes(Span<const NdArray<float, 3>> referenceAxes) : axes(referenceAxes) {
        TARVO_ASSERT(!axes.empty());
    }
    Span<const NdArray<float, 3>> axes;
};

// The lumped mass of each node: half of each adjacent element's linear density times its length.
struct CNodalMasses {
    DynamicArray<float> values;
};
// The twist inertia of each element: the rotational inertia per length times its length.
struct CElementRotationalInertias {
    DynamicArray<float> values;
};
// The discrete curvature binormal of each node at rest (zero at the ends of an open rod).
struct CReferenceNodeCurvatureBinormal {
    DynamicArray<NdArray<float, 3>> values;
};
struct CRodMaterialParams {
    experimental::RodMaterialParams value;
};

// A rod's visual mesh, embedded along its polyline (shared with the shape).
struct CRodVisualMeshEmbedding {
    std::shared_ptr<const RodVisualMeshEmbeddingData> embedding;
};
// The skinning Jacobian of the visual mesh over the rod's 4 N dofs: compressed rows of three-float
// entries, one row per visual vertex (rowOffsets has one more entry), columns ascending within a
// row and made of whole node blocks.
struct CRodSkinningData {
    int32_t numColumns = 0;
    DynamicArray<int32_t> rowOffsets;
    DynamicArray<int32_t> columns;
    DynamicArray<NdArray<float, 3>> values;
};
// The deformed visual vertices, three floats each.
struct CRodDeformedVisualNodes {
    DynamicArray<float> values;
};
// The rod's contact samples come from its visual mesh instead of its segments.
struct TagUseVisualMeshContact {};

// The stencil rows of a rod of nodeCount nodes, one per node: row i holds node i and the next two
// (wrapping around when closed; an open rod's last two rows stop at its last node), and the
// second graph gives, entry for entry, each node's slot (0, 1, 2) in its row. Slot b of a stencil
// element owns its dofs 4b to 4b + 3.
std::pair<OwningGraph, OwningGraph> GenerateRodConnectivityAndStencil(int nodeCount, bool isClosedLoop);

// Binds every vertex of a rod's visual mesh to the elements its skinning names. `frameAxes` holds
// one axis per element (generate them first when the rod has none); the skinning's index and
// weight arrays are moved into the result.
std::shared_ptr<const RodVisualMeshEmbeddingData>
ComputeRodVisualMeshEmbedding(Span<const NdArray<float, 3>> nodes, Span<const NdArray<float, 3>> frameAxes,
                              const TriangularMesh& visualMesh, SkinningData&& skinning, bool isClosedLoop);

namespace rod {

using RodVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using RodPreviousVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Previous>;
using RodStageStartVelocity =
    CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::StageStart>;
using RodVelocityBundle = CIntegrationVelocitySlices<DisplacementLayer::Default>;

// The discrete curvature binormal of every node, 2 (t0 x t1) / (1 + t0 . t1) over the node's
// Voronoi length (half its two edges), t0 and t1 the unit tangents of the edges before and after
// it: its length is 2 tan of half the turning angle per unit length. Zero at both ends of an open
// polyline and beside a zero-length edge. out holds one entry per position.
void ComputeRodNodeCurvatureBinormals(Span<const NdArray<float, 3>> positions, bool isClosedLoop,
                                      Span<NdArray<float, 3>> out);

} // namespace rod
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CRodPose<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CRodPose<tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::CRodPose<tarvo::TimeStep::Previous>)
