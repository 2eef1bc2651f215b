// Rod actors: creation, the per-step and per-stage systems that carry a rod's pose through the
// island solve, and the body terms it assembles into its block.
#include "rod/tarvo_rod_actor.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <variant>

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/elements/rod_stress_kernels.h"
#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/rotation_utils.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable.h"
#include "actor/tarvo_image_placements.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_skinning.h"
#include "actor/tarvo_integration_bundle_reflection.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

// The zero axes are placeholders, since a zero axis stays zero under any transport or twist. For
// the Current, StageStart and Previous poses, EmplaceRodState copies the shape's frame axes over
// them right after construction. An open rod of 5 nodes gets 20 displacement entries and 4 axes,
// while a closed one gets 20 and 5.
template <TimeStep S> CRodPose<S>::CRodPose(int32_t nodeCount, bool isClosedLoop) {
    value = MakeZeroRodPose(nodeCount, isClosedLoop);
}
// The constructor is defined in this source file and merely declared in the header, so other
// translation units link against these three instantiations. A rod pose for a further time step
// needs its own line here, as well as a reflection entry at the end of the file.
template struct CRodPose<TimeStep::Current>;
template struct CRodPose<TimeStep::StageStart>;
template struct CRodPose<TimeStep::Previous>;

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using Mat3 = NdArray<float, 3, 3>;

// The smallest positive normal float. Added to a length, it turns a division by zero into a zero
// result instead of a NaN, and for a length of ordinary size it vanishes in rounding, so normal
// tangents are unaffected.
constexpr float kFloatMin = FLT_MIN;

using vec3::Cross;

// R^T v.
Vec3 TransposedMul(const Mat3& m, const Vec3& v) {
    // For a rotation the transpose is the inverse. With the root rotation as m, this takes a world
    // direction into the rod's local frame, which is how gravity, external forces and held
    // positions enter the solve.
    return vec3::Mul(vec3::Transpose(m), v);
}

// Single precision, as the frame transport and the body terms use it. The segment and rigid-mode
// corrections further down write their products out in double instead.
float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The tangent of element e with the node displacements read from u (four floats per node): the
// rest edge plus the displacements' difference, as the body terms measure it, so that an even
// translation leaves the tangent as it was.
Vec3 TangentOf(Span<const Vec3> positions, const float* u, int e) {
    const int n = isize(positions);
    // The wrap matters for a closed rod alone, where the last element runs from node n - 1 back to
    // node 0. An open rod has n - 1 elements, so its e + 1 never reaches n.
    const int next = (e + 1) % n;
    Vec3 d;
    for (int k = 0; k < 3; ++k) {
        // The two differences are formed separately and then added. With rest nodes 0.1 apart and
        // both displaced by 1000, the displacement difference is exactly 0 and the edge stays 0.1.
        // Adding first would round each position to steps of about 0.00006 and tilt short edges by
        // noise.
        d[k] = (positions[next][k] - positions[e][k]) + (u[4 * next + k] - u[4 * e + k]);
    }
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + kFloatMin;
    return {d[0] / length, d[1] / length, d[2] / length};
}

// Rot(t1, theta) Transport(t0 -> t1) a: the axis carried by the minimal rotation between the two
// tangents, then turned about the new one. Antiparallel tangents keep the weight finite, and a
// zero tangent gives a zero axis.
Vec3 TransportAndTwist(const Vec3& t0, const Vec3& t1, float theta, const Vec3& a) {
    // This is the rotation formula written without an angle: c is the axis scaled by the sine and
    // d is the cosine. For t0 = x and t1 = y, c is z, d is 0 and w is 1. An axis a = z then comes
    // out unchanged, and a = y comes out as -x.
    const Vec3 c = Cross(t0, t1);
    const float d = Dot(t0, t1);
    const float denominator = 1.0f + d;
    // NaN compares false, so a NaN denominator also takes FLT_MIN.
    const float w = 1.0f / (denominator > kFloatMin ? denominator : kFloatMin);
    const float ca = Dot(c, a);
    const Vec3 ca_cross = Cross(c, a);
    const Vec3 p{d * a[0] + ca_cross[0] + w * c[0] * ca, d * a[1] + ca_cross[1] + w * c[1] * ca,
                 d * a[2] + ca_cross[2] + w * c[2] * ca};
    // The second rotation turns p about the new tangent by theta. With theta 0 it returns p
    // itself. With t1 = y, p = z and a quarter turn, it returns x. An axis that was perpendicular
    // to t0 and of unit length stays perpendicular to t1 and of unit length, apart from rounding.
    const float s = std::sin(theta);
    const float co = std::cos(theta);
    const Vec3 tp = Cross(t1, p);
    const float tdp = Dot(t1, p);
    return {co * p[0] + s * tp[0] + (1.0f - co) * t1[0] * tdp, co * p[1] + s * tp[1] + (1.0f - co) * t1[1] * tdp,
            co * p[2] + s * tp[2] + (1.0f - co) * t1[2] * tdp};
}

// The root rotation as a row-major matrix.
Mat3 RootRotation(const TransformRT& transform) {
    return QuaternionToRotationMatrix(transform.rotation);
}

} // namespace

// ---- the block pattern

BlockSparsity4 MakeBlockSparsity4(int32_t numRows, Span<const int> rowOffsets, Span<const int> columns) {
    // Turns a scalar compressed-row pattern into one of 4 x 4 blocks. It relies on the pattern
    // being made of whole blocks: the four rows of a node share the same columns, and those
    // columns come in ascending runs of four starting at a multiple of 4. MakeSparsityGraph is
    // given four-dof node maps, which produce that shape.
    BlockSparsity4 out;
    out.numBlockRows = numRows / 4;
    const int n = isize(rowOffsets);
    // An empty pattern still gets a valid offset array, one zero more than it has block rows, so
    // that a loop over its rows finds nothing to visit instead of reading past the end.
    if (n <= 1 || numRows == 0) {
        out.blockRowOffsets.Resize(size_t(n == 0 ? 1 : (n - 1) / 4 + 1), 0);
        return out;
    }
    const int b = (n - 1) / 4;
    out.blockRowOffsets.Resize(size_t(b) + 1, 0);
    for (int k = 0; k <= b; ++k) {
        // The scalar offset at row 4k counts sixteen entries for each block before block row k. If
        // block row 0 holds three blocks, its four scalar rows have 12 entries each, so the offset
        // at row 4 is 48 and the block offset is 3.
        out.blockRowOffsets[size_t(k)] = rowOffsets[size_t(4 * k)] / 16;
    }
    // The first scalar row of each group of four stands for the whole group, and the first column
    // of each run of four stands for its block. Columns 0 to 3 and 8 to 11 give block columns 0
    // and 2.
    for (int r = 0; r < n - 1; r += 4) {
        const int count = rowOffsets[size_t(r) + 1] - rowOffsets[size_t(r)];
        for (int i = 0; i < count; i += 4) {
            out.blockColumns.push_back(columns[size_t(rowOffsets[size_t(r)] + i)] / 4);
        }
    }
    return out;
}

// ---- creation

namespace {

// Every test fails a NaN as well: a NaN stiffness, density or inertia would otherwise reach the
// simulation.
void ValidateRodMaterial(const experimental::RodMaterialParams& m, Error& error) {
    if (!(m.axialStiffness > 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid axial stiffness");
    }
    if (!(m.torsionalStiffness >= 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid torsional stiffness");
    }
    if (!(m.flexuralStiffness[0] >= 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid flexural stiffness");
    }
    if (!(m.flexuralStiffness[1] >= 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid flexural stiffness");
    }
    if (!(m.linearDensity > 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid linear density");
    }
    if (!(m.rotationalInertia >= 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid rotational inertia");
    }
    // Each may be zero alone, but with both zero neither the inertia term nor torsion would resist
    // a twist. On a straight rod the twist unknowns would then be undetermined and their matrix
    // diagonal empty.
    if (m.rotationalInertia == 0.0f && m.torsionalStiffness == 0.0f) {
        TARVO_SET_ERROR(error, "Rotational inertia and torsional stiffness cannot both be zero.");
    }
    // The damping coefficients have to be finite as well as not negative. Zero is a valid value
    // and switches the corresponding term off, because MakeBatchedBodyOp tests each coefficient
    // for being greater than 0.
    const auto finiteAndNotNegative = [](float v) { return std::isfinite(v) && !(v < 0.0f); };
    if (!finiteAndNotNegative(m.massDampingCoefficient)) {
        TARVO_SET_ERROR(error, "Invalid mass damping coefficient");
    }
    if (!finiteAndNotNegative(m.stiffnessDampingCoefficient)) {
        TARVO_SET_ERROR(error, "Invalid stiffness damping coefficient");
    }
}

// The element graph of the nodal structure: every stencil row widened to three node slots by
// repeating its first node.
OwningGraph PadStencilRows(const OwningGraph& rows) {
    // The batched assembly needs the same number of nodes in each stencil. In an open rod of 5
    // nodes, row 3 holds {3, 4} and becomes {3, 4, 3}, and row 4 holds {4} and becomes {4, 4, 4}.
    // Rows that already have three nodes pass through unchanged.
    GraphBuilder padded(rows.NumRows(), 3 * rows.NumRows());
    for (int r = 0; r < rows.NumRows(); ++r) {
        const int begin = rows.offsets[size_t(r)];
        const int count = rows.offsets[size_t(r) + 1] - begin;
        int nodes[3];
        for (int b = 0; b < 3; ++b) {
            nodes[b] = rows.targets[size_t(begin + (b < count ? b : 0))];
        }
        padded.PushBack(nodes, nodes + 3);
    }
    return std::move(padded).Finish();
}

// Identity, placement and the integrator's per-actor state.
void EmplaceRodIdentity(Registry& registry, entt::entity e, const experimental::RodActorParams& params) {
    registry.emplace<TagRodActor>(e);
    registry.emplace<TagDeformableActor>(e);
    auto& info = registry.emplace<CActorInfo>(e);
    info.name = std::string(params.name.c_str());
    info.type = ActorType::Rod;
    registry.emplace<CDofOffset>(e);
    EmplaceContactLayer(registry, e, std::string_view(params.layer.c_str()));
    auto& root = registry.emplace<CRootTransform>(e);
    // The current, previous and stage-start placements begin equal, so the first step sees a root
    // that has not moved and derives no motion from it.
    root.worldFromLocal = params.worldFromLocal;
    root.worldFromLocalPrev = params.worldFromLocal;
    root.worldFromLocalStageStart = params.worldFromLocal;
    registry.emplace<CTimeIntegratorState>(e);
    registry.emplace<CConvergenceStatus>(e);
}

// The polyline views the shape, which CShape keeps alive.
const CPolylineMesh& EmplaceRodPolyline(Registry& registry, entt::entity e,
                                        const std::shared_ptr<const PolylineShape>& shape) {
    const auto& nodes = shape->GetNodes();
    const auto& axes = shape->GetFrameAxes();
    const auto& connectivity = shape->GetConnectivity();
    // The returned reference is used through the rest of InitRodActor while more components are
    // added. That works because the registry keeps each component type in its own storage, so
    // adding another type to the entity does not move this one.
    const auto& polyline = registry.emplace<CPolylineMesh>(
        e, Span<const Vec3>(nodes.data(), nodes.size()), Span<const int>(connectivity.data(), connectivity.size()),
        shape->IsClosedLoop());
    registry.emplace<CReferenceElementFrameAxes>(e, Span<const Vec3>(axes.data(), axes.size()));
    registry.emplace<CShape>(e).shape = shape;
    return polyline;
}

// Sizes, poses, velocities and the views of the displacement buffers.
void EmplaceRodState(Registry& registry, entt::entity e, const PolylineShape& shape, int n, int numElements) {
    const bool closed = shape.IsClosedLoop();
    const auto& axes = shape.GetFrameAxes();
    auto& dofInfo = registry.emplace<CActorDofInfo>(e);
    dofInfo.dofsSize = 4 * n;
    // The pose is longer than the unknowns because it also carries three floats of frame axis per
    // element. An open rod of 5 nodes has 20 dofs and a pose of 20 + 12 = 32 floats. This is why
    // solution vectors are addressed with a pose offset and increments with a dof offset.
    dofInfo.poseSize = 4 * n + 3 * numElements;
    auto& current = registry.emplace<CRodPose<TimeStep::Current>>(e, n, closed);
    auto& stageStart = registry.emplace<CRodPose<TimeStep::StageStart>>(e, n, closed);
    auto& previous = registry.emplace<CRodPose<TimeStep::Previous>>(e, n, closed);
    registry.emplace<CIntegrationRodPoses>(e, n, closed);
    // At zero displacement the current tangents equal the rest tangents, so the shape's own axes
    // are the matching frame. Later updates carry an axis from a previous one, so a zero left here
    // would never grow into a frame.
    for (RodPose* pose : {&current.value, &stageStart.value, &previous.value}) {
        std::copy(axes.begin(), axes.end(), pose->frameAxes.begin());
    }
    registry.emplace<rod::RodVelocity>(e, 4 * n);
    registry.emplace<rod::RodPreviousVelocity>(e, 4 * n);
    registry.emplace<rod::RodStageStartVelocity>(e, 4 * n);
    registry.emplace<rod::RodVelocityBundle>(e, 4 * n);
    // These views are taken from the displacement buffers that already sit in the registry, so
    // they have to come after the poses are added. Resizing one of those two buffers afterwards
    // could move it and leave its view on the old memory.
    registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(e, current.value.displacements);
    registry.emplace<CFinalDisplacementRef<TimeStep::StageStart>>(e, stageStart.value.displacements);
    registry.emplace<CDirichletBC<float>>(e);
    registry.emplace<CExternalForces>(e);
}

// The stencil map, the scalar pattern, the nodal structure of the stencils and the 4 x 4 block
// storage over the pattern.
void EmplaceRodSystem(Registry& registry, entt::entity e, int n, bool closed) {
    // Everything about the linear system follows from the stencil rows: first the map from stencil
    // to dofs, then the scalar pattern of coupled dofs, then the node structure, and last the
    // block matrix over that pattern. Each part reads the ones before it, so the order is fixed.
    auto [stencilRows, stencilSlots] = GenerateRodConnectivityAndStencil(n, closed);
    auto& map = registry.emplace<CLocal2GlobalMap>(e).value;
    map.Initialize(stencilRows, 4);
    map.InitializeStencilIndices(stencilSlots);
    // Twelve is three nodes of four dofs. With padded indices, stencil s starts at entry 12 s even
    // when it has fewer than three distinct nodes. The body terms depend on this when they look up
    // dofMap[12 * stencil].
    map.InitializePaddedIndices(12);
    const auto& pattern = registry.emplace<CFullSparsityPattern>(e, CFullSparsityPattern{MakeSparsityGraph(map, 4 * n)});
    // This second structure is built for its node adjacency. Taking the neighbours from the
    // unpadded rows keeps the repeated nodes of the padded rows out of the adjacency, while the
    // element rows below still have their fixed width of three.
    const NodalBasedStructure unpadded(OwningGraph(stencilRows), OwningGraph{});
    registry.emplace<CNodalBasedStructure>(
        e, NodalBasedStructure(PadStencilRows(stencilRows), unpadded.nodeNeighbours));

    BlockSparsity4 blocks = MakeBlockSparsity4(
        4 * n, Span<const int>(pattern.value.offsets.data(), pattern.value.offsets.size()),
        Span<const int>(pattern.value.targets.data(), pattern.value.targets.size()));
    DynamicArray<float> values;
    // One float per scalar entry of the pattern, so sixteen for each block. The storage is sized
    // here once, and assembly fills it in place without changing the pattern.
    values.Resize(pattern.value.targets.size(), 0.0f);
    OwningBlockSparseMatrix<4> hessian(blocks.numBlockRows, std::move(blocks.blockRowOffsets),
                                       std::move(blocks.blockColumns), std::move(values));
    // Index 1 selects the block-sparse alternative of the matrix variant. DispatchBodyAssembly
    // fetches the matrix with std::get<1>, which throws for any other alternative, so the two
    // places have to agree.
    registry.emplace<CActorSnle>(e, DResidualMatrix(std::in_place_index<1>, std::move(hessian)),
                                 PreconditionerType::ILU0);
    registry.emplace<CActorConvergenceWeights>(e);
    registry.emplace<rod::CRodStencilResults>(e);
}

// Visual-mesh contact: the samples lie on the tube's surface; returns their count.
int EmplaceTubeContactSamples(Registry& registry, entt::entity e, const experimental::RodActorParams& params,
                              const PolylineShape& shape) {
    // The visual mesh is dereferenced without a test here. InitRodActor calls this after it has
    // made sure that the shape has both a visual mesh and its embedding.
    const int sampleCount = CountQuadraturePoints(registry.emplace<CFemSurfaceDiscretization>(
        e, MakeSurfaceDiscretization(params.boundaryElementType, *shape.GetVisualMesh())));
    registry.emplace<TagUseVisualMeshContact>(e);
    registry.emplace<CSkinnedContactSnle>(e);
    registry.emplace<TagSkinnedContact>(e);
    return sampleCount;
}

// Bounding volumes of the rest nodes; then the collider kind (Auto means a point cloud), the
// contact samples and what carries them: the response of the touching samples and the semaphore
// the island assembly waits on until the rod's detection has run. Returns the collider kind.
ColliderType EmplaceRodContact(Registry& registry, entt::entity e, const experimental::RodActorParams& params,
                               const PolylineShape& shape, int sampleCount) {
    const auto& nodes = shape.GetNodes();
    // The box encloses the undeformed nodes in local coordinates. It is stored for the current and
    // the previous step alike, because a new rod has not moved between the two.
    const AnyShape box = CalcObb(Span<const Vec3>(nodes.data(), nodes.size()));
    registry.emplace<CBoundingVolume<TimeStep::Current>>(e, box);
    registry.emplace<CBoundingVolume<TimeStep::Previous>>(e, box);

    // Auto is resolved before the kind is stored, so readers of CColliderInfo see PointCloud for
    // such a rod. The caller gets the resolved kind as well and decides from it whether a point
    // cloud has to be built.
    const ColliderType collider = params.colliderType == ColliderType::Auto ? ColliderType::PointCloud
                                                                              : params.colliderType;
    registry.emplace<CColliderInfo>(e, CColliderInfo{collider});
    registry.emplace<ContactParams>(e, params.contact);
    deformable::EmplaceContactComponents(registry, e, sampleCount);
    registry.emplace<CDeformablePointAsyncCollisionsResponse>(e);
    // The semaphore starts at 0, so a waiter blocks until something releases it. It is held by
    // pointer, which gives it a fixed address even if the component itself is moved.
    registry.emplace<CActorAsyncContactSemaphore>(e).asyncContactUpToDate = std::make_unique<TaskSemaphore>(0);
    registry.emplace<CConservativeStepBounds>(e);
    return collider;
}

// Others collide with the rod through spheres around its nodes (each weighted by its share of the
// length) or around the Gauss points of a second segment discretization; the collider columns sit
// on the three displacements of a node, never on its twist.
bool AddRodPointCloudCollider(Registry& registry, entt::entity e, const experimental::RodActorParams& params,
                              const PolylineShape& shape, const CFemSegmentDiscretization& segments, Error& error) {
    const auto& nodes = shape.GetNodes();
    registry.emplace<TagUsePointCloudContact>(e);
    registry.emplace<CCollJacs<CollRole::Collider>>(e);
    // The source views the rest nodes and points to a segment discretization owned by this
    // function or its caller. Both outlive the call below, which is as long as the source itself
    // exists.
    PointCloudColliderSource source;
    source.contactDimension = 1;
    source.numDofsPerNode = 4;
    source.nodes = Span<const Vec3>(nodes.data(), nodes.size());
    source.segments = &segments.value;
    CFemSegmentDiscretization sampled;
    const int sampledType = params.pointCloud.segmentElementType;
    // The element type arrives as a plain integer, so its range is checked before the cast to the
    // enumeration. If quadrature points are not requested, or the value is outside 0 to 2, the
    // source keeps the rod's own segments.
    if (params.pointCloud.useSegmentQuadraturePoints && sampledType >= 0 && sampledType <= 2) {
        // The result is kept in a variable declared outside this block because the source stores
        // its address. Declared inside, it would be destroyed before AddPointCloudCollider reads
        // it.
        sampled = MakeSegmentDiscretization(static_cast<SegmentElementType>(sampledType),
                                            Span<const Vec3>(nodes.data(), nodes.size()), shape.IsClosedLoop());
        source.segments = &sampled.value;
    }
    return AddPointCloudCollider(registry, e, params.pointCloud, params.contact, source, error);
}

// The segments' contact map and structure, over the stencil's node adjacency.
void EmplaceSegmentContactStructure(Registry& registry, entt::entity e, int n, int numElements) {
    // A segment touches just its two end nodes, so its rows are narrower than the stencils. A
    // closed rod of 4 nodes gives the pairs 0-1, 1-2, 2-3 and 3-0, and an open one stops at 2-3.
    GraphBuilder pairs(numElements, 2 * numElements);
    for (int el = 0; el < numElements; ++el) {
        const int pair[2] = {el, (el + 1) % n};
        pairs.PushBack(pair, pair + 2);
    }
    const OwningGraph segmentRows = std::move(pairs).Finish();
    registry.emplace<CContactLocal2GlobalMap>(e).value.Initialize(segmentRows, 4);
    // The node neighbours are taken from the stencil structure, so EmplaceRodSystem has to run
    // first. The stencils couple nodes up to two apart, which already covers the two ends of a
    // segment.
    registry.emplace<CContactNodalBasedStructure>(
        e, NodalBasedStructure(segmentRows, registry.get<CNodalBasedStructure>(e).nodeNeighbours));
}

// Masses, inertias, the rest curvature and the material.
void EmplaceRodMassAndMaterial(Registry& registry, entt::entity e, const experimental::RodActorParams& params,
                               const PolylineShape& shape, int n, int numElements) {
    const auto& nodes = shape.GetNodes();
    const bool closed = shape.IsClosedLoop();
    DynamicArray<float> masses;
    masses.Resize(size_t(n), 0.0f);
    DynamicArray<float> inertias;
    inertias.Resize(size_t(numElements), 0.0f);
    // Each element hands half of its mass to either end. With nodes 2 apart and a linear density
    // of 3, an element weighs 6, so an open rod of three nodes gets 3, 6 and 3. The sum is the
    // density times the length, which is what GetActorMass returns.
    for (int el = 0; el < numElements; ++el) {
        const int j = (el + 1) % n;
        const Vec3 d{nodes[size_t(j)][0] - nodes[size_t(el)][0], nodes[size_t(j)][1] - nodes[size_t(el)][1],
                     nodes[size_t(j)][2] - nodes[size_t(el)][2]};
        const float length = std::sqrt(Dot(d, d));
        masses[size_t(el)] += 0.5f * length * params.material.linearDensity;
        masses[size_t(j)] += 0.5f * length * params.material.linearDensity;
        inertias[size_t(el)] = length * params.material.rotationalInertia;
    }
    registry.emplace<CNodalMasses>(e, CNodalMasses{std::move(masses)});
    registry.emplace<CElementRotationalInertias>(e, CElementRotationalInertias{std::move(inertias)});
    DynamicArray<Vec3> binormals;
    // The array has to hold one entry per node before the call, since the function writes through
    // a span and cannot grow it. The same function is used on the deformed nodes for the
    // convergence weights, so rest and current curvature are directly comparable.
    binormals.Resize(size_t(n), Vec3{0.0f, 0.0f, 0.0f});
    rod::ComputeRodNodeCurvatureBinormals(Span<const Vec3>(nodes.data(), nodes.size()), closed,
                                          Span<Vec3>(binormals.data(), binormals.size()));
    registry.emplace<CReferenceNodeCurvatureBinormal>(e, CReferenceNodeCurvatureBinormal{std::move(binormals)});
    registry.emplace<CRodMaterialParams>(e, CRodMaterialParams{params.material});
}

// The tube drawn around the rod: its deformed nodes and skinning Jacobian, sized once.
void EmplaceRodTube(Registry& registry, entt::entity e, const PolylineShape& shape) {
    registry.emplace<CVisualMesh>(e, shape.GetVisualMesh(), nullptr);
    const auto& embedding =
        registry.emplace<CRodVisualMeshEmbedding>(e, CRodVisualMeshEmbedding{shape.GetRodVisualEmbedding()});
    auto& deformed = registry.emplace<CRodDeformedVisualNodes>(e);
    // Three floats per visual vertex, zero until a skinning pass writes them. The Jacobian set up
    // below reads the CVisualMesh and CPolylineMesh components, so both have to be on the entity
    // by then.
    deformed.values.Resize(3 * shape.GetVisualMesh()->GetCoordinates().size(), 0.0f);
    rod::InitializeRodSkinningJacobian(registry.get<CVisualMesh>(e), embedding, registry.get<CPolylineMesh>(e),
                                       registry.emplace<CRodSkinningData>(e));
}

} // namespace

// Builds a rod on an existing entity. A bad material or a missing shape is reported before any
// component is added. Later failures, such as an unsupported collider kind, return with the
// components added so far still on the entity. Success is judged by the error object, as nothing
// is returned.
void InitRodActor(Registry& registry, entt::entity e, const experimental::RodActorParams& params,
                  std::shared_ptr<const PolylineShape> shape, Error& error) {
    // The material, before anything is added.
    ValidateRodMaterial(params.material, error);
    // An error that the caller had already set also stops the creation here, because the test
    // looks at the error object and not at the result of this one validation.
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(shape != nullptr, "A rod needs its polyline shape.");
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Cannot create actor. Requires a PolylineShape.");
        return;
    }
    EmplaceRodIdentity(registry, e, params);
    const CPolylineMesh& polyline = EmplaceRodPolyline(registry, e, shape);
    const int n = polyline.NumNodes();
    const bool closed = polyline.isClosedLoop;
    const int numElements = polyline.NumElements();
    EmplaceRodState(registry, e, *shape, n, numElements);
    EmplaceRodSystem(registry, e, n, closed);

    // The segment discretization; its Gauss points are the contact samples.
    const auto& nodes = shape->GetNodes();
    // The segments are built even when contact uses the tube, because the point-cloud collider may
    // take its sample points from them. They are stored on the entity further down, and just for
    // segment contact.
    CFemSegmentDiscretization segments =
        MakeSegmentDiscretization(params.segmentElementType, Span<const Vec3>(nodes.data(), nodes.size()), closed);
    int sampleCount = CountQuadraturePoints(segments);
    // A tube needs the mesh and its binding to the polyline together. The result decides two
    // separate things: whether visual-mesh contact is allowed, and whether the tube is drawn,
    // which happens whichever contact samples are in use.
    const bool hasTube = shape->GetVisualMesh() != nullptr && shape->GetRodVisualEmbedding() != nullptr;
    if (params.useVisualMeshContact) {
        if (!hasTube) {
            TARVO_SET_ERROR(error, "useVisualMeshContact requires a rod shape with visual mesh and embedding data.");
            return;
        }
        sampleCount = EmplaceTubeContactSamples(registry, e, params, *shape);
    }
    const ColliderType collider = EmplaceRodContact(registry, e, params, *shape, sampleCount);
    // None leaves the rod without a collider of its own, though its contact samples are set up all
    // the same. Auto cannot appear here, because EmplaceRodContact has already turned it into
    // PointCloud.
    if (collider != ColliderType::None) {
        if (collider != ColliderType::PointCloud) {
            TARVO_SET_ERROR(error, "Collider type not supported for rod actors.");
            return;
        }
        if (!AddRodPointCloudCollider(registry, e, params, *shape, segments, error)) {
            return;
        }
    }
    // This has to follow the point-cloud collider, which reads the segments through a pointer to
    // the local variable. The move below empties that variable.
    if (!params.useVisualMeshContact) {
        EmplaceSegmentContactStructure(registry, e, n, numElements);
        registry.emplace<CFemSegmentDiscretization>(e, std::move(segments));
    }

    EmplaceRodMassAndMaterial(registry, e, params, *shape, n, numElements);
    if (params.hasGravity) {
        registry.emplace<TagUseGravity>(e);
    }
    if (hasTube) {
        EmplaceRodTube(registry, e, *shape);
    }
}

// ---- pre-step Dirichlet conditions

void PreStepRodActorAsync(Registry& registry, entt::entity e) {
    // Rebuilds the list of held dofs for the coming step from the user's position targets, then
    // adds the pinned twist of an open rod. An entity lacking one of the four components is left
    // as it is.
    auto* dirichlet = registry.try_get<CDirichletBC<float>>(e);
    const auto* polyline = registry.try_get<CPolylineMesh>(e);
    const auto* root = registry.try_get<CRootTransform>(e);
    const auto* pattern = registry.try_get<CFullSparsityPattern>(e);
    if (dirichlet == nullptr || polyline == nullptr || root == nullptr || pattern == nullptr) {
        return;
    }
    // The lists are refilled from nothing in each call. Otherwise a condition that has been
    // released would stay in force, and the pinned twist would be added once more per step.
    dirichlet->dofIndices.Clear();
    dirichlet->poseIndices.Clear();
    dirichlet->poseValues.Clear();
    dirichlet->colValueIndices.Clear();
    if (const auto* positions = registry.try_get<CDofPositionsBC>(e); positions != nullptr &&
                                                                      !positions->poseIndices.empty()) {
        boundary_conditions::CopyIndicesToDirichlet(*positions, *dirichlet);
        // The loop writes into the Dirichlet values and reads the indices, so it is bounded by the
        // shorter of the two. The targets have their own length and are tested separately before a
        // triple is read.
        const size_t count = std::min(positions->dofIndices.size(), dirichlet->poseValues.size());
        const Mat3 r = RootRotation(root->worldFromLocal);
        const Vec3& t = root->worldFromLocal.translation;
        const auto& targets = positions->poseValues;
        size_t i = 0;
        while (i < count) {
            // When an entry is a node's x, the two entries after it are taken as that node's y and
            // z. The three have to be handled together because the rotation into the rod's frame
            // mixes the components.
            const int32_t index = positions->dofIndices[i];
            // Twists, and y or z entries that do not follow their node's x, stay at 0.
            if (index % 4 != 0 || i + 2 >= count || i + 2 >= targets.size()) {
                ++i;
                continue;
            }
            const int node = index / 4;
            // The target is a world position, whereas the unknown is a local displacement from
            // rest. So the root translation is removed, the root rotation undone and the rest
            // position subtracted. With the root at x = 1 and no rotation, a node resting at x = 2
            // with a target of x = 4 gets local 3 and displacement 1.
            const Vec3 p{targets[i] - t[0], targets[i + 1] - t[1], targets[i + 2] - t[2]};
            const Vec3 local = TransposedMul(r, p);
            const Vec3& x = polyline->nodes[size_t(node)];
            for (int k = 0; k < 3; ++k) {
                dirichlet->poseValues[i + size_t(k)] = local[k] - x[k];
            }
            i += 3;
        }
    }
    if (!polyline->isClosedLoop) {
        // The last node of an open rod starts no element, so its twist entry has neither inertia
        // nor stiffness and would leave an empty row in the matrix. Holding it at 0 keeps the
        // system solvable. For 5 nodes this is dof 19.
        const int last = 4 * polyline->NumNodes() - 1;
        dirichlet->dofIndices.push_back(last);
        dirichlet->poseIndices.push_back(last);
        dirichlet->poseValues.push_back(0.0f);
        // The stored entries of the last column: for each (last, c) the position of (c, last).
        const auto& offsets = pattern->value.offsets;
        const auto& targets = pattern->value.targets;
        // Compressed rows give no direct access to a column, so the column is found through
        // symmetry: each c stored in row last is a row that stores an entry in column last. The
        // inner search stops at the first hit because a column occurs once per row.
        for (int k = offsets[size_t(last)]; k < offsets[size_t(last) + 1]; ++k) {
            const int c = targets[size_t(k)];
            for (int m = offsets[size_t(c)]; m < offsets[size_t(c) + 1]; ++m) {
                if (targets[size_t(m)] == last) {
                    dirichlet->colValueIndices.push_back(m);
                    break;
                }
            }
        }
        // Positions found for the pinned twist are appended after those copied for the held nodes
        // and may lie before them in the value array. Sorting merges the two groups into one
        // ascending list.
        std::sort(dirichlet->colValueIndices.begin(), dirichlet->colValueIndices.end());
    }
}

namespace rod {

// ---- tangents and pose updates

NdArray<float, 3> ComputeRodElementTangent(Span<const NdArray<float, 3>> positions,
                                           const ConstDenseVectorViewOf<float>& displacements, int element) {
    return TangentOf(positions, displacements.Data(), element);
}

void ApplyLieDeltaToPose(Span<const NdArray<float, 3>> positions, const ConstDenseVectorViewOf<float>& displacements,
                         Span<const NdArray<float, 3>> frameAxes, const ConstDenseVectorViewOf<float>& delta,
                         DenseVectorViewOf<float> outDisplacements, Span<NdArray<float, 3>> outFrameAxes) {
    // The displacements are completed before any axis is touched, because an element's new tangent
    // depends on both of its nodes. The input and output displacements have to be separate
    // buffers: t0 is still read from the old values after the new ones are written, and sharing
    // one buffer would make the transport vanish.
    const int32_t n = outDisplacements.Rows();
    for (int32_t k = 0; k < n; ++k) {
        outDisplacements[k] = displacements[k] + delta[k];
    }
    for (int el = 0; el < isize(frameAxes); ++el) {
        const Vec3 t0 = TangentOf(positions, displacements.Data(), el);
        const Vec3 t1 = TangentOf(positions, outDisplacements.Data(), el);
        // The axis is carried from the old tangent to the new one and then turned by the twist
        // increment of the element's first node. The increment is enough, because the incoming
        // axis already contains the twist up to the old pose.
        outFrameAxes[size_t(el)] = TransportAndTwist(t0, t1, delta[4 * el + 3], frameAxes[size_t(el)]);
    }
}

void CombineRodPoses(Span<const NdArray<float, 3>> positions, const RodPoseContainer& base,
                     const RodPoseContainer* items, int32_t numItems, const Matrix<float, -1, 1>& weights,
                     int32_t first, int32_t end, RodPoseContainer& output) {
    // Displacements can be combined linearly, but frame axes cannot, since a weighted sum would be
    // neither of unit length nor perpendicular to the tangent. So the displacements are blended
    // first, and each axis is then carried over from the base pose's axis using the blended
    // result.
    const RodPose& b = base.value;
    RodPose& out = output.value;
    const int32_t n = std::min(out.displacements.Rows(), b.displacements.Rows());
    // If the output is the base itself, its displacements are already in place, and memcpy must
    // not be used on overlapping memory.
    if (&out != &b && n > 0) {
        std::memcpy(out.displacements.Data(), b.displacements.Data(), sizeof(float) * size_t(n));
    }
    TARVO_ASSERT_MSG(end <= numItems && end <= weights.Rows(), "More pose weights than poses.");
    // The index i selects the pose and its weight together, so the two arrays have to be in the
    // same order. The bound takes the smallest of the three limits and never reads beyond either
    // array.
    for (int32_t i = first; i < std::min({end, numItems, weights.Rows()}); ++i) {
        const RodPose& item = items[i].value;
        integration::AddWeightedDifference(out.displacements.Data(), weights[i], item.displacements.Data(),
                                           b.displacements.Data(), std::min(n, item.displacements.Rows()));
    }
    out.frameAxes.Resize(b.frameAxes.size());
    for (int el = 0; el < isize(b.frameAxes); ++el) {
        const Vec3 tb = TangentOf(positions, b.displacements.Data(), el);
        const Vec3 to = TangentOf(positions, out.displacements.Data(), el);
        // The twist entries are blended like the displacements, so their difference from the base
        // is the angle by which the axis still has to turn. This is why the twists of all poses
        // combined here have to be counted from the same zero, which EntityIncrementStep takes
        // care of.
        const float phi = out.displacements[4 * el + 3] - b.displacements[4 * el + 3];
        out.frameAxes[size_t(el)] = TransportAndTwist(tb, to, phi, b.frameAxes[size_t(el)]);
    }
}

namespace {

// stepStart, a single stage copied when its one weight is exactly 1, else the combination.
void FormStagePose(Span<const NdArray<float, 3>> positions, const Matrix<float, -1, 1>& weights,
                   const CIntegrationRodPoses& poses, RodPoseContainer& out) {
    // The two copying cases are more than shortcuts. Going through the base and a difference would
    // round, so a pose that should be identical to its source could differ in the last bits.
    // Copying also keeps the stored frame axes instead of recomputing them by transport.
    const int32_t m = std::max(weights.Rows(), 0);
    if (m == 0) {
        CopyRodPose(poses.stepStart.value, out.value);
    } else if (m == 1 && weights[0] == 1.0f && !poses.stages.empty()) {
        CopyRodPose(poses.stages[0].value, out.value);
    } else {
        CombineRodPoses(positions, poses.stepStart, poses.stages.data(), int32_t(poses.stages.size()), weights, 0, m,
                        out);
    }
}

} // namespace

void PrepareFirstStagePose(Span<const NdArray<float, 3>> positions, const CTimeIntegratorState& intState,
                           CIntegrationRodPoses& poses, const CRodPose<TimeStep::Previous>& previous) {
    const RodPoseContainer& p = previous;
    integration::ResizeStages<RodPoseContainer>(intState, p, poses);
    // The finished step is pushed into the history before the step-start pose is formed, because
    // the combination below reads that history.
    integration::PushPreviousStep<RodPoseContainer>(intState, p, poses);
    // A scheme using several earlier steps starts from a blend of them. The previous pose is the
    // base of that blend, so the weights are applied from index 1 on. With a single step, the
    // start of the step is just the previous pose.
    if (intState.numSteps > 1) {
        CombineRodPoses(positions, p, poses.prevSteps.data(), int32_t(poses.prevSteps.size()),
                        intState.stepStartWeights, 1, intState.numSteps, poses.stepStart);
    } else {
        // The step-start pose was built at creation with 4 N entries.
        if (poses.stepStart.value.displacements.Rows() != p.value.displacements.Rows()) {
            poses.stepStart.value.displacements.Resize(p.value.displacements.Rows());
        }
        CopyRodPose(p.value, poses.stepStart.value);
    }
}

void PrepareStagePose(Span<const NdArray<float, 3>> positions, const CTimeIntegratorState& intState,
                      const CIntegrationRodPoses& poses, CRodPose<TimeStep::StageStart>& stageStart) {
    // The stage weights describe where the stage begins in terms of the stages already solved. The
    // first stage of a step has none before it, and with no weights the step-start pose is copied.
    FormStagePose(positions, intState.stageWeights, poses, stageStart);
}

void FinishStepPose(Span<const NdArray<float, 3>> positions, const CTimeIntegratorState& intState,
                    const CIntegrationRodPoses& poses, CRodPose<TimeStep::Current>& current) {
    // This overwrites the Current pose, which until then holds the result of the last stage
    // solved. That result is not lost, because EntityPostStage has stored it among the stages the
    // final weights refer to.
    FormStagePose(positions, intState.finalWeights, poses, current);
}

// ---- step and stage systems

void EntityIncrementStep(CRodPose<TimeStep::Current>& current, RodVelocity& velocity,
                         RodPreviousVelocity& previousVelocity, CRodPose<TimeStep::Previous>& previous,
                         CIntegrationRodPoses& poses) {
    // Twist is counted from the start of the step, so it goes back to zero here, and its value is
    // subtracted from the older poses to keep the differences. With a twist of 0.3 now and 0.1 in
    // an older pose, the two become 0 and -0.2, still 0.2 apart and in the same order.
    Matrix<float, -1, 1>& u = current.value.displacements;
    if (u.Rows() >= 4) {
        for (int32_t i = 3; i < u.Rows(); i += 4) {
            const float v = u[i];
            u[i] = 0.0f;
            for (RodPoseContainer& older : poses.prevSteps) {
                if (i < older.value.displacements.Rows()) {
                    older.value.displacements[i] -= v;
                }
            }
        }
    }
    // The copy has to follow the reset, so that the Previous pose counts its twist from the same
    // zero as the step about to begin. The frame axes are copied as they are, since they already
    // include the twist that was just cleared.
    CopyRodPose(current.value, previous.value);
    const int32_t count = std::min(previousVelocity.Size(), velocity.Size());
    if (count > 0) {
        std::memcpy(previousVelocity.Data(), velocity.Data(), sizeof(float) * size_t(count));
    }
    // The old velocity has been saved in previousVelocity by now. EntityPostStage and
    // EntityPostLastStage write the new one.
    velocity.value.SetZero();
}

void EntityPreFirstStage(const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                         const RodPreviousVelocity& previousVelocity, RodVelocityBundle& velocities,
                         const CRodPose<TimeStep::Previous>& previous, CIntegrationRodPoses& poses) {
    // Runs once per step, after EntityIncrementStep has filled the previous pose and velocity and
    // before the first EntityPreStage. It prepares the velocity store and the pose store from the
    // same integrator state, so that both have an entry for each stage.
    integration::PrepareFirstStageSlices(intState, velocities, previousVelocity);
    PrepareFirstStagePose(polyline.nodes, intState, poses, previous);
}

void EntityPreStage(const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                    RodVelocityBundle& velocities, RodStageStartVelocity& stageStartVelocity,
                    CIntegrationRodPoses& poses, CRodPose<TimeStep::StageStart>& stageStart) {
    // Runs at the start of a stage. The start velocity and the start pose formed here enter the
    // inertia and damping terms in AssembleBody, and EntityPostStage measures the stage's motion
    // from the same pose.
    integration::PrepareStageSlices(intState, velocities, stageStartVelocity);
    PrepareStagePose(polyline.nodes, intState, poses, stageStart);
}

void EntityPostLastStage(const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                         CRodPose<TimeStep::Current>& current, RodVelocity& velocity, RodVelocityBundle& velocities,
                         CIntegrationRodPoses& poses) {
    // Runs once after the last stage has been stored. Pose and velocity are both rebuilt from the
    // stage stores, so the values that EntityPostStage left in Current and velocity are
    // intermediate results.
    FinishStepPose(polyline.nodes, intState, poses, current);
    integration::FinalizeLastStageSlices(intState, velocities, velocity);
}

void EntityPostStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const CRodPose<TimeStep::StageStart>& stageStart, const RodStageStartVelocity& stageStartVelocity,
                     CRodPose<TimeStep::Current>& current, RodVelocity& velocity, RodVelocityBundle& velocities,
                     CIntegrationRodPoses& poses) {
    const Matrix<float, -1, 1>& u = current.value.displacements;
    const Matrix<float, -1, 1>& u0 = stageStart.value.displacements;
    if (velocity.Size() != u.Rows()) {
        velocity.value.Resize(u.Rows());
    }
    // The velocity is the mean rate over the stage, for twists as well as positions. A node that
    // moved by 0.002 in a stage of 0.01 gets 0.2. The stage step size has to be nonzero.
    const float inverseStep = 1.0f / intState.stageStepSize;
    for (int32_t i = 0; i < u.Rows(); ++i) {
        velocity.value[i] = inverseStep * (u[i] - (i < u0.Rows() ? u0[i] : 0.0f));
    }
    if (status.stageStatus == ConvergenceStatus::Diverged) {
        // The stage's result is not trusted: the rod stays where the stage began, at its velocities.
        CopyRodPose(stageStart.value, current.value);
        velocity.value.SetZero();
        const int32_t count = std::min(velocity.Size(), stageStartVelocity.Size());
        if (count > 0) {
            std::memcpy(velocity.Data(), stageStartVelocity.Data(), sizeof(float) * size_t(count));
        }
    }
    // The stored copy is what later stages and the final combination read. It is made after the
    // divergence check, so a failed stage contributes its start pose and start velocity and not
    // the failed iterate. A negative stage index is treated as 0.
    const size_t stage = size_t(std::max(intState.stageIndex, 0));
    TARVO_ASSERT_MSG(stage < poses.stages.size() && stage < velocities.stages.size(),
                     "The stage store holds no entry for the stage.");
    if (stage < poses.stages.size()) {
        CopyRodPose(current.value, poses.stages[stage].value);
    }
    if (stage < velocities.stages.size()) {
        auto& stored = velocities.stages[stage];
        const int32_t count = std::min(stored.Size(), velocity.Size());
        if (count > 0) {
            std::memcpy(stored.Data(), velocity.Data(), sizeof(float) * size_t(count));
        }
    }
}

void EntityGetSolution(DenseVectorViewOf<float> slice, const CRodPose<TimeStep::Current>& current) {
    // The slice belongs to this rod alone and has to hold its whole pose: the displacements first,
    // then three floats per element axis. For an open rod of 5 nodes, entries 0 to 19 are
    // displacements and 20 to 31 are axes. EntitySetSolution reads the same layout back.
    const RodPose& pose = current.value;
    const int32_t n = pose.displacements.Rows();
    float* out = slice.Data();
    if (n > 0) {
        std::memcpy(out, pose.displacements.Data(), sizeof(float) * size_t(n));
    }
    for (size_t el = 0; el < pose.frameAxes.size(); ++el) {
        std::memcpy(out + n + 3 * el, pose.frameAxes[el].data(), 3 * sizeof(float));
    }
}

void EntitySetSolution(ConstDenseVectorViewOf<float> slice, CRodPose<TimeStep::Current>& current) {
    // The values are copied into the existing buffers, whose sizes determine how much is read from
    // the slice. The storage does not move, so the displacement views taken at creation remain
    // valid.
    RodPose& pose = current.value;
    const int32_t n = pose.displacements.Rows();
    const float* in = slice.Data();
    if (n > 0) {
        std::memcpy(pose.displacements.Data(), in, sizeof(float) * size_t(n));
    }
    for (size_t el = 0; el < pose.frameAxes.size(); ++el) {
        std::memcpy(pose.frameAxes[el].data(), in + n + 3 * el, 3 * sizeof(float));
    }
}

void EntityPostNewSolution(ConstDenseVectorViewOf<float> x, const CDofOffset& offset, const CActorDofInfo& info,
                           CRodPose<TimeStep::Current>& current) {
    RodPose& pose = current.value;
    const int32_t n = info.dofsSize;
    // Never for a rod made by InitRodActor: its buffers are 4 N long from creation. A repaired
    // buffer moves, so the views of it follow (by the caller, which owns the entity).
    if (pose.displacements.Rows() != n) {
        pose.displacements.Resize(n);
    }
    // Unlike EntitySetSolution, this receives the solution vector of the whole island and finds
    // the rod's part through its pose offset. The axes are taken from the vector as they are and
    // not recomputed from the displacements.
    const float* in = x.Data() + offset.poseOffset;
    if (n > 0) {
        std::memcpy(pose.displacements.Data(), in, sizeof(float) * size_t(n));
    }
    for (size_t el = 0; el < pose.frameAxes.size(); ++el) {
        std::memcpy(pose.frameAxes[el].data(), in + n + 3 * el, 3 * sizeof(float));
    }
}

namespace {

// Component k of segment i at pose u (four floats a node), in double.
double SegmentComponent(Span<const NdArray<float, 3>> rest, const float* u, int i, int k) {
    // Each value is widened to double before the subtraction, so the difference of two nearly
    // equal coordinates loses nothing further. The node index does not wrap around, which limits
    // its use to an open chain of segments.
    return double(rest[size_t(i + 1)][k]) - double(rest[size_t(i)][k]) + double(u[4 * (i + 1) + k]) -
           double(u[4 * i + k]);
}

// The turn factor c of segment i, whose linear update e + de is written to f: (1 + c) f has the
// length |e| + t.de (t = e / |e|). 0 (the linear update) for a zero segment, or where that length
// would not be positive.
double SegmentTurnFactor(Span<const NdArray<float, 3>> rest, const float* u, const float* du, int i, double f[3]) {
    // A linear update lengthens a segment that is meant to turn. With e = (1, 0, 0) and de = (0,
    // 1, 0), f is (1, 1, 0) with length 1.414, while the wanted length is 1. So c is about -0.293,
    // and (1 + c) f is (0.707, 0.707, 0). A pure stretch along e gives c = 0 and is left alone.
    double l2 = 0.0;
    double f2 = 0.0;
    double along = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double e = SegmentComponent(rest, u, i, k);
        const double de = double(du[4 * (i + 1) + k]) - double(du[4 * i + k]);
        f[k] = e + de;
        l2 += e * e;
        f2 += f[k] * f[k];
        along += e * de;
    }
    const double l = std::sqrt(l2);
    const double fl = std::sqrt(f2);
    if (!(l > 0.0) || !(fl > 0.0)) {
        return 0.0;
    }
    const double target = l + along / l;
    // Written so that a NaN keeps the linear update.
    return target > 0.0 && std::isfinite(target / fl) ? target / fl - 1.0 : 0.0;
}

} // namespace

bool RemoveSegmentStretch(Span<const NdArray<float, 3>> rest, const float* u, int numNodes, int anchor,
                          Span<const float> masses, float* dx) {
    // A false result leaves dx exactly as it came, here and in the later exit as well, because dx
    // is written after the whole solve has succeeded.
    if (numNodes < 2 || anchor < kFreeAnchor || anchor >= numNodes || isize(rest) < numNodes ||
        isize(masses) < numNodes) {
        return false;
    }
    // Segment i's constraint t_i . (dx_{i+1} - dx_i) = 0 with the node's inverse mass w (0 at the
    // anchor): J W J^T lambda = -J dx is tridiagonal, diagonal w_i + w_{i+1}, off-diagonal
    // -w_{i+1} t_i . t_{i+1}; solved by elimination in double (it is diagonally dominant).
    const int segments = numNodes - 1;
    // One buffer per thread is reused between calls, so repeated calls do not allocate once it has
    // grown. It holds six doubles per segment and one per node, divided up by the pointers below,
    // and assign clears what the last call left in it.
    thread_local std::vector<double> scratch;
    scratch.assign(size_t(6 * segments + numNodes), 0.0);
    double* t = scratch.data();                      // 3 per segment
    double* diagonal = t + 3 * segments;             // 1 per segment, then the eliminated ones
    double* right = diagonal + segments;             // 1 per segment, then lambda
    double* upper = right + segments;                // 1 per segment
    double* w = upper + segments;                    // 1 per node
    for (int j = 0; j < numNodes; ++j) {
        const double m = double(masses[size_t(j)]);
        // Written so that a NaN or non-positive mass makes the node immovable.
        w[j] = j == anchor || !(m > 0.0) || !std::isfinite(1.0 / m) ? 0.0 : 1.0 / m;
    }
    for (int i = 0; i < segments; ++i) {
        double l2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            t[3 * i + k] = SegmentComponent(rest, u, i, k);
            l2 += t[3 * i + k] * t[3 * i + k];
        }
        const double l = std::sqrt(l2);
        double rate = 0.0;
        for (int k = 0; k < 3; ++k) {
            t[3 * i + k] = l > 0.0 ? t[3 * i + k] / l : 0.0;
            rate += t[3 * i + k] * (double(dx[4 * (i + 1) + k]) - double(dx[4 * i + k]));
        }
        // A zero-length segment has no direction along which to constrain it. Its diagonal, its
        // right side and its coupling to the next segment all become 0, which later makes its
        // lambda 0 and its ends free of any impulse from it.
        diagonal[i] = l > 0.0 ? w[i] + w[i + 1] : 0.0;
        right[i] = -rate;
        upper[i] = 0.0;
        if (i + 1 < segments) {
            double along = 0.0;
            // The next tangent is not yet normalised: its dot product is scaled below.
            double next2 = 0.0;
            double next[3];
            for (int k = 0; k < 3; ++k) {
                next[k] = SegmentComponent(rest, u, i + 1, k);
                next2 += next[k] * next[k];
                along += t[3 * i + k] * next[k];
            }
            // Neighbouring constraints are coupled through the node they share, so an immovable
            // shared node, whose w is 0, separates them. In a straight chain of unit masses the
            // coupling is -1 and the diagonal 2.
            upper[i] = next2 > 0.0 ? -w[i + 1] * along / std::sqrt(next2) : 0.0;
        }
    }
    // Forward elimination, then back substitution into right (lambda); a segment with no mobile
    // end (or no length) keeps lambda 0.
    for (int i = 1; i < segments; ++i) {
        // Take three unit masses on a straight line with increments 0, 0 and 0.3 along it. The
        // diagonals are 2 and 2, the coupling -1 and the right sides 0 and -0.3. Elimination makes
        // the second diagonal 1.5, so the lambdas are -0.1 and -0.2, and all three nodes end up
        // moving by 0.1.
        if (diagonal[i - 1] > 0.0) {
            const double f = upper[i - 1] / diagonal[i - 1];
            diagonal[i] -= f * upper[i - 1];
            right[i] -= f * right[i - 1];
        }
    }
    for (int i = segments - 1; i >= 0; --i) {
        const double next = i + 1 < segments ? right[i + 1] : 0.0;
        // A pivot of practically zero means that the segment constrains nothing movable, so it is
        // given no impulse instead of being divided by. The check for finite values comes before
        // any output, so overflow is reported and does not reach the increment.
        right[i] = diagonal[i] > 1e-300 ? (right[i] - upper[i] * next) / diagonal[i] : 0.0;
        if (!std::isfinite(right[i])) {
            return false;
        }
    }
    // A segment pushes its two ends by equal and opposite amounts, so without immovable nodes the
    // mass-weighted mean of the increment is unchanged. The correction is scaled by the inverse
    // mass, which is 0 for the anchor, and the twist entries are not touched.
    for (int j = 0; j < numNodes; ++j) {
        for (int k = 0; k < 3; ++k) {
            double impulse = 0.0;
            if (j > 0) {
                impulse += t[3 * (j - 1) + k] * right[j - 1];
            }
            if (j < segments) {
                impulse -= t[3 * j + k] * right[j];
            }
            dx[4 * j + k] = float(double(dx[4 * j + k]) + w[j] * impulse);
        }
    }
    return true;
}

// Finds out whether one shift of the whole chain can respect the held positions. There are three
// outcomes: no position is held and the rod is free, one node is held completely and serves as
// anchor, or the held dofs cannot be satisfied by a single shift and kNoAnchor is returned.
int PositionIncrementAnchor(const CDirichletBC<float>* dirichlet) {
    if (dirichlet == nullptr) {
        return kFreeAnchor;
    }
    int node = kFreeAnchor;
    uint32_t held = 0;
    for (const int32_t d : dirichlet->dofIndices) {
        // Twist entries do not fix a position, so they are passed over. This includes the last
        // twist, which PreStepRodActorAsync holds on open rods, so that alone does not stop a rod
        // from counting as free.
        if (d < 0 || d % 4 == 3) {
            continue;
        }
        if (node != kFreeAnchor && d / 4 != node) {
            return kNoAnchor;
        }
        node = d / 4;
        held |= 1u << (d % 4);
    }
    // The value 7 means that x, y and z are all held. Held dofs 8, 9, 10 and 19 give node 2, since
    // 19 is a twist. Held dofs 8 and 9 leave z open and give kNoAnchor.
    return node == kFreeAnchor || held == 7u ? node : kNoAnchor;
}

void TurnSegmentsAlongIncrement(Span<const NdArray<float, 3>> rest, const float* u, const float* du, int numNodes,
                                int anchor, Span<const float> masses, float* out) {
    // Unusable arguments return without writing, so the caller's linear update in out stays in
    // force. The output must not share memory with u or du: the first loop stores partial sums in
    // out while both inputs are still needed.
    if (numNodes < 2 || anchor < kFreeAnchor || anchor >= numNodes || isize(rest) < numNodes) {
        return;
    }
    // d_j, the sum of the corrections c f of the segments before node j (d_0 = 0), waits in out's
    // position entries; the shift makes the anchor's d, or a free rod's mass-weighted mean of d,
    // zero.
    const bool weighted = isize(masses) >= numNodes;
    double d[3] = {0.0, 0.0, 0.0};
    double shift[3] = {0.0, 0.0, 0.0};
    double total = 0.0;
    for (int j = 0; j < numNodes; ++j) {
        if (j > 0) {
            double f[3];
            // For two nodes 1 apart along x, anchored at the first, with the second moved by 1
            // along y, the correction is about (-0.293, -0.293, 0). The second node then lands at
            // (0.707, 0.707, 0), still at distance 1 from the first.
            const double c = SegmentTurnFactor(rest, u, du, j - 1, f);
            for (int k = 0; k < 3; ++k) {
                d[k] += c * f[k];
            }
        }
        const double w = weighted ? double(masses[size_t(j)]) : 1.0;
        for (int k = 0; k < 3; ++k) {
            out[4 * j + k] = float(d[k]);
            if (anchor == kFreeAnchor) {
                // The sum is read back from out after its rounding to float. The anchor's own
                // entry therefore cancels exactly in the last loop, and the anchor moves by
                // precisely its linear increment, as a held position requires.
                shift[k] += w * double(out[4 * j + k]);
            } else if (anchor == j) {
                shift[k] = double(out[4 * j + k]);
            }
        }
        total += w;
    }
    if (anchor == kFreeAnchor) {
        for (double& v : shift) {
            // A free rod has no node that must stay put, so the mean correction is removed to keep
            // its centre of mass on the linear update. Without usable masses the nodes count
            // equally, and a total weight of 0 gives no shift at all.
            v = total > 0.0 ? v / total : 0.0;
        }
    }
    for (int j = 0; j < numNodes; ++j) {
        for (int k = 0; k < 3; ++k) {
            out[4 * j + k] =
                float(double(u[4 * j + k]) + double(du[4 * j + k]) + (double(out[4 * j + k]) - shift[k]));
        }
    }
}

void EntityPostNewIncrement(ConstDenseVectorViewOf<float> x, ConstDenseVectorViewOf<float> dx,
                            const CDofOffset& offset, const CActorDofInfo& info, const CPolylineMesh& polyline,
                            const CDirichletBC<float>* dirichlet, const CNodalMasses* masses,
                            CRodPose<TimeStep::Current>& current) {
    const int32_t n = info.dofsSize;
    const int numElements = polyline.NumElements();
    // The pose and the increment use different offsets, because each rod occupies more floats in x
    // than in dx. The trial pose is built from x and not from the Current component, so several
    // trial increments can be applied in turn from the same base.
    const float* base = x.Data() + offset.poseOffset;
    const float* delta = dx.Data() + offset.dofsOffset;
    Matrix<float, -1, 1>& out = current.value.displacements;
    // The frame axes lie directly behind the n displacements in x and are read there as triples of
    // floats, the layout that EntityGetSolution writes.
    ApplyLieDeltaToPose(polyline.nodes, ConstDenseVectorViewOf<float>(base, n),
                        Span<const Vec3>(reinterpret_cast<const Vec3*>(base + n), size_t(numElements)),
                        ConstDenseVectorViewOf<float>(delta, n),
                        DenseVectorViewOf<float>(out.Data(), std::min(n, out.Rows())),
                        Span<Vec3>(current.value.frameAxes.data(), current.value.frameAxes.size()));
    // The turned segments keep the linear update's directions, so the axes carried to them above
    // stay theirs. A closed loop's chain of segments would not close again.
    const int anchor = PositionIncrementAnchor(dirichlet);
    // This second pass replaces the position entries written above and leaves the twists and axes
    // as they are. It is left out when the held positions do not allow a single shift, or when the
    // buffer sizes do not match the polyline.
    if (anchor != kNoAnchor && !polyline.isClosedLoop && out.Rows() == n && n == 4 * polyline.NumNodes()) {
        const Span<const float> m = masses != nullptr ? Span<const float>(masses->values.data(), masses->values.size())
                                                      : Span<const float>();
        TurnSegmentsAlongIncrement(polyline.nodes, base, delta, polyline.NumNodes(), anchor, m, out.Data());
    }
}

// ---- mass and convergence weights

float GetActorMass(const Registry& registry, entt::entity actor) {
    TARVO_ASSERT_MSG(registry.all_of<TagRodActor>(actor), "Expected rod actor.");
    const auto* masses = registry.try_get<CNodalMasses>(actor);
    // The lumped masses add up to the linear density times the rest length. A rod without the
    // component reports 0, which ComputeRodConvergenceWeights accepts by falling back to unit
    // weights.
    float total = 0.0f;
    if (masses != nullptr) {
        for (const float m : masses->values) {
            total += m;
        }
    }
    return total;
}

bool CorrectFreeRigidModes(const Registry& registry, entt::entity actor, const float* residual, float* direction,
                           int32_t numDofs) {
    // Improves a search direction for a rod that nothing holds. Internal forces do not resist a
    // rigid motion, so along those six modes the matrix reduces to inertia and mass damping. The
    // part of the residual still unanswered there is solved exactly as a 6 x 6 system and added. A
    // false result leaves the direction unchanged.
    const auto* polyline = registry.try_get<CPolylineMesh>(actor);
    const auto* pose = registry.try_get<CRodPose<TimeStep::Current>>(actor);
    const auto* masses = registry.try_get<CNodalMasses>(actor);
    const auto* inertias = registry.try_get<CElementRotationalInertias>(actor);
    const auto* material = registry.try_get<CRodMaterialParams>(actor);
    const auto* intState = registry.try_get<CTimeIntegratorState>(actor);
    if (polyline == nullptr || pose == nullptr || masses == nullptr || inertias == nullptr || material == nullptr ||
        intState == nullptr) {
        return false;
    }
    const int numNodes = polyline->NumNodes();
    const int numElements = polyline->NumElements();
    if (numDofs != 4 * numNodes || pose->value.displacements.Rows() != numDofs || isize(masses->values) != numNodes ||
        isize(inertias->values) != numElements) {
        return false;
    }
    // A rod in contact is not free: the contact resists some of its rigid motions, and a
    // correction based on inertia alone would overshoot.
    if (const auto* collisions = registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor);
        collisions != nullptr && !collisions->value.empty()) {
        return false;
    }
    // Held DOFs other than the pinned twist of an open rod's last node tie the rod to the world.
    if (const auto* held = registry.try_get<CDirichletBC<float>>(actor)) {
        for (const int32_t dof : held->dofIndices) {
            // For an open rod of 5 nodes and 4 elements, dof 19 is the twist of node 4, which is
            // not below 4, so it is tolerated. A closed rod has as many elements as nodes, so any
            // held dof ends the correction.
            if (dof % 4 != 3 || dof / 4 < numElements) {
                return false;
            }
        }
    }
    const double h = intState->stageStepSize;
    if (!(h > 0.0) || !std::isfinite(1.0 / (h * h))) {
        return false;
    }
    const double alpha = material->value.massDampingCoefficient;
    // The same factors that MakeBatchedBodyOp applies to the masses: one for inertia and one for
    // mass damping. With h = 0.1 and a damping coefficient of 2 this is 100 + 20 = 120. The two
    // places have to agree, or the correction would solve for another matrix than the one
    // assembled.
    const double c = 1.0 / (h * h) + (alpha > 0.0 ? alpha / h : 0.0);

    const float* u = pose->value.displacements.Data();
    // Node n's position, as the kernels see it: the rest position plus the displacement.
    const auto position = [&](int n, int k) { return double(polyline->nodes[size_t(n)][k]) + double(u[4 * n + k]); };
    double mass = 0.0;
    // Turning about the centre of mass separates turns from translations in the mass-weighted
    // products. That keeps the 6 x 6 system well conditioned even when the rod is far from its
    // origin.
    std::array<double, 3> centre{0.0, 0.0, 0.0};
    for (int n = 0; n < numNodes; ++n) {
        const double m = masses->values[size_t(n)];
        for (int k = 0; k < 3; ++k) {
            centre[size_t(k)] += m * position(n, k);
        }
        mass += m;
    }
    if (!(mass > 0.0)) {
        return false;
    }
    for (double& x : centre) {
        x /= mass;
    }
    // Column j of Z at DOF (node n, entry k): translations j < 3, turns about axis j - 3.
    const auto zEntry = [&](int j, int n, int k) -> double {
        if (k < 3) {
            if (j < 3) {
                return j == k ? 1.0 : 0.0;
            }
            // e_a x (p - centre), component k.
            const int a = j - 3;
            const std::array<double, 3> q{position(n, 0) - centre[0], position(n, 1) - centre[1],
                                          position(n, 2) - centre[2]};
            const int b = (a + 1) % 3;
            const int d = (a + 2) % 3;
            return k == b ? -q[size_t(d)] : (k == d ? q[size_t(b)] : 0.0);
        }
        // A translation twists nothing, and the last node of an open rod has no element to twist.
        // For a turn about an axis, the element's twist is the share of that turn about its own
        // tangent, which is the tangent's component along the axis.
        if (j < 3 || n >= numElements) {
            return 0.0;
        }
        const int next = (n + 1) % numNodes;
        std::array<double, 3> t{};
        double length = 0.0;
        for (int i = 0; i < 3; ++i) {
            // The edge from the displacements' difference, as the kernels take it.
            t[size_t(i)] = double(polyline->nodes[size_t(next)][i] - polyline->nodes[size_t(n)][i]) +
                           (double(u[4 * next + i]) - double(u[4 * n + i]));
            length += t[size_t(i)] * t[size_t(i)];
        }
        length = std::sqrt(length);
        return length > 0.0 ? t[size_t(j - 3)] / length : 0.0;
    };
    // The diagonal of the inertial matrix: nodal mass for the three positions and element inertia
    // for the twist, both times c. The diagonal form makes the products below plain sums over the
    // dofs.
    const auto inertia = [&](int n, int k) -> double {
        return c * (k < 3 ? double(masses->values[size_t(n)])
                          : (n < numElements ? double(inertias->values[size_t(n)]) : 0.0));
    };
    // G holds the modes' mutual products weighted by the inertia, and rhs holds the defect
    // projected on each mode. The defect is the residual minus the inertial force of the present
    // direction, so a direction that is already right along the modes yields no correction.
    double G[6][6] = {};
    double rhs[6] = {};
    for (int n = 0; n < numNodes; ++n) {
        for (int k = 0; k < 4; ++k) {
            const int dof = 4 * n + k;
            const double w = inertia(n, k);
            const double defect = double(residual[dof]) - w * double(direction[dof]);
            double z[6];
            for (int j = 0; j < 6; ++j) {
                z[j] = zEntry(j, n, k);
            }
            for (int i = 0; i < 6; ++i) {
                rhs[i] += z[i] * defect;
                for (int j = 0; j < 6; ++j) {
                    G[i][j] += z[i] * w * z[j];
                }
            }
        }
    }
    // Symmetric elimination; a turn the inertia does not resist (about the axis of a straight rod
    // without twist inertia) is left out.
    double scale = 0.0;
    for (int i = 0; i < 6; ++i) {
        scale = std::max(scale, G[i][i]);
    }
    bool used[6] = {};
    for (int i = 0; i < 6; ++i) {
        // A mode counts as unresisted when what remains of its diagonal is negligible next to the
        // largest one. For a straight rod along x with no twist inertia, the turn about x moves no
        // mass and is skipped. Its y stays 0, so its column adds nothing in the back substitution.
        if (!(G[i][i] > 1e-9 * scale)) {
            continue;
        }
        used[i] = true;
        for (int r = i + 1; r < 6; ++r) {
            const double f = G[r][i] / G[i][i];
            for (int col = i; col < 6; ++col) {
                G[r][col] -= f * G[i][col];
            }
            rhs[r] -= f * rhs[i];
        }
    }
    double y[6] = {};
    for (int i = 5; i >= 0; --i) {
        if (!used[i]) {
            continue;
        }
        double sum = rhs[i];
        for (int col = i + 1; col < 6; ++col) {
            sum -= G[i][col] * y[col];
        }
        y[i] = sum / G[i][i];
    }
    // The direction has not been written to yet, so a non-finite solution can still be rejected
    // without leaving a half-corrected vector.
    for (const double v : y) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    for (int n = 0; n < numNodes; ++n) {
        for (int k = 0; k < 4; ++k) {
            const int dof = 4 * n + k;
            // A twist without inertia did not take part in the small system, so it gets no share
            // of the rigid turn. That includes the last twist of an open rod, which is held at 0.
            if (inertia(n, k) == 0.0 && k == 3) {
                continue;
            }
            double add = 0.0;
            for (int j = 0; j < 6; ++j) {
                add += zEntry(j, n, k) * y[j];
            }
            direction[dof] = float(double(direction[dof]) + add);
        }
    }
    return true;
}

void ComputeRodConvergenceWeights(const Registry& registry, entt::entity actor, float g, Matrix<float, -1, 1>& out) {
    const auto& masses = registry.get<CNodalMasses>(actor).values;
    const auto& inertias = registry.get<CElementRotationalInertias>(actor).values;
    const auto& material = registry.get<CRodMaterialParams>(actor).value;
    const auto& polyline = registry.get<CPolylineMesh>(actor);
    const auto& reference = registry.get<CReferenceNodeCurvatureBinormal>(actor).values;
    const auto& pose = registry.get<CRodPose<TimeStep::Current>>(actor).value;
    const int numNodes = isize(masses);

    // The curvature stays zero unless the rod has torsional stiffness, in which case it is
    // computed from the deformed nodes. Together with beta, the ratio of the larger bending
    // stiffness to the torsional one, it measures how strongly forces on the nodes can act on the
    // twist.
    std::vector<Vec3> kappa(size_t(numNodes), Vec3{0.0f, 0.0f, 0.0f});
    float beta = 0.0f;
    if (material.torsionalStiffness > 0.0f && polyline.NumNodes() == numNodes) {
        std::vector<Vec3> positions(static_cast<size_t>(numNodes));
        for (int i = 0; i < numNodes; ++i) {
            for (int k = 0; k < 3; ++k) {
                positions[size_t(i)][k] = polyline.nodes[size_t(i)][k] + pose.displacements[4 * i + k];
            }
        }
        ComputeRodNodeCurvatureBinormals(Span<const Vec3>(positions.data(), positions.size()), polyline.isClosedLoop,
                                         Span<Vec3>(kappa.data(), kappa.size()));
        beta = std::max(material.flexuralStiffness[0], material.flexuralStiffness[1]) / material.torsionalStiffness;
    }
    const float mass = GetActorMass(registry, actor);
    // Multiplying the square of a residual m * a by s / m gives m a^2 / (g^2 * mass). Summed over
    // the nodes this is the mass-weighted mean of (a / g)^2, independent of the rod's size. With g
    // = 10, a total mass of 10 and a node of mass 2, s is 0.001 and the node's weight 0.0005.
    const float s = mass > 0.0f ? 1.0f / (g * g * mass) : 0.0f;
    float inertiaSum = 0.0f;
    for (const float i : inertias) {
        inertiaSum += i;
    }
    float t = 0.0f;
    if (material.rotationalInertia > 0.0f && inertiaSum > 0.0f) {
        // The counterpart of s for twists, scaled by the rod's total twist inertia and by the
        // ratio of rotational inertia to linear density. It stays 0 for a rod without twist
        // inertia, whose twist weights then rest on curvature alone.
        t = material.rotationalInertia / (material.linearDensity * g * g * inertiaSum);
    }
    out.Resize(4 * numNodes);
    for (int i = 0; i < numNodes; ++i) {
        const float m = masses[size_t(i)];
        const float position = (m > 0.0f && s > 0.0f) ? s / m : 1.0f;
        out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = position;
        if (!polyline.isClosedLoop && i == numNodes - 1) {
            // The last twist of an open rod is held and belongs to no element, so a weight of 0
            // keeps its entry out of the measure.
            out[4 * i + 3] = 0.0f;
            continue;
        }
        const int j = (i + 1) % numNodes;
        float a = 0.0f;
        // A twist belongs to the element between nodes i and j, so the mass and curvature used for
        // it are the averages over those two nodes. For a closed rod, j of the last element is
        // node 0.
        const float meanMass = 0.5f * (m + masses[size_t(j)]);
        if (s > 0.0f && meanMass > 0.0f) {
            Vec3 c;
            Vec3 dc;
            for (int k = 0; k < 3; ++k) {
                c[k] = 0.5f * (kappa[size_t(i)][k] + kappa[size_t(j)][k]);
                const float c0 = size_t(j) < reference.size() && size_t(i) < reference.size()
                                     ? 0.5f * (reference[size_t(i)][k] + reference[size_t(j)][k])
                                     : 0.0f;
                dc[k] = c[k] - c0;
            }
            // The curvature itself and its departure from the rest curvature both count, the
            // latter multiplied by the stiffness ratio. A straight rod that is straight at rest
            // gives 0, and the weight then comes from the twist inertia.
            const float magnitude = std::sqrt(Dot(c, c)) + beta * std::sqrt(Dot(dc, dc));
            a = s * magnitude * magnitude / meanMass;
        }
        const float inertia = size_t(i) < inertias.size() ? inertias[size_t(i)] : 0.0f;
        const float b = (t > 0.0f && inertia > 0.0f) ? t / inertia : 0.0f;
        // The larger of the curvature-based and the inertia-based estimates is used. If neither
        // applies, the weight is 1 and not 0, because a zero weight would hide the twist residual
        // completely.
        const float w = std::max(a, b);
        out[4 * i + 3] = w > 0.0f ? w : 1.0f;
    }
}

// ---- body terms

bool AddGravityTerm(Span<const float> nodalMasses, const RodLaneDofs& dofs, const NdArray<int, 8>& stencils,
                    Span<const int> dofMap, BatchTypes<8>::Double* energy, RodLaneDofs* gradient, float gx, float gy,
                    float gz) {
    // Eight stencils are handled at once, one per lane. A stencil adds the weight of its first
    // node alone, and since exactly one stencil starts at each node, no node is counted twice. The
    // work is measured from the rest position, which shifts the energy by a constant and leaves
    // the gradient unaffected.
    for (int l = 0; l < 8; ++l) {
        const int node = dofMap[size_t(12 * stencils[l])] / 4;
        const float m = nodalMasses[size_t(node)];
        if (energy != nullptr) {
            const float work = m * (gx * dofs[0][l] + gy * dofs[1][l] + gz * dofs[2][l]);
            (*energy)[l] -= double(work);
        }
        if (gradient != nullptr) {
            (*gradient)[0][l] -= m * gx;
            (*gradient)[1][l] -= m * gy;
            (*gradient)[2][l] -= m * gz;
        }
    }
    return energy != nullptr || gradient != nullptr;
}

bool AddInertiaTerm(Span<const float> nodalMasses, Span<const float> elementRotationalInertias,
                    const RodLaneDofs& dofs, const NdArray<RodLanes, 4>& target, const NdArray<int, 8>& stencils,
                    float scale, Span<const int> dofMap, BatchTypes<8>::Double* energy, RodLaneDofs* gradient,
                    RodLaneHessian* hessian) {
    // Adds half of scale times mass times the squared distance from a target, again for the first
    // node of each stencil. The caller uses it twice: with the coasting position as target it is
    // inertia, and with the stage-start position it is mass damping.
    for (int l = 0; l < 8; ++l) {
        const int node = dofMap[size_t(12 * stencils[l])] / 4;
        const float m = scale * nodalMasses[size_t(node)];
        // The last node of an open rod starts no element and has no twist inertia.
        const float j = size_t(node) < elementRotationalInertias.size()
                            ? scale * elementRotationalInertias[size_t(node)]
                            : 0.0f;
        if (energy != nullptr || gradient != nullptr) {
            float d[4];
            for (int k = 0; k < 4; ++k) {
                d[k] = dofs[size_t(k)][l] - target[size_t(k)][l];
            }
            if (energy != nullptr) {
                (*energy)[l] += double(0.5f * (m * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + j * d[3] * d[3]));
            }
            if (gradient != nullptr) {
                (*gradient)[0][l] += m * d[0];
                (*gradient)[1][l] += m * d[1];
                (*gradient)[2][l] += m * d[2];
                (*gradient)[3][l] += j * d[3];
            }
        }
        // The 12 x 12 element matrix is stored as one flat array, so its diagonal entries are 13
        // apart. Entries 0, 13 and 26 belong to the first node's position and 39 to its twist. The
        // other two nodes get their inertia from the stencils that start at them.
        if (hessian != nullptr) {
            (*hessian)[0][l] += m;
            (*hessian)[13][l] += m;
            (*hessian)[26][l] += m;
            (*hessian)[39][l] += j;
        }
    }
    return energy != nullptr || gradient != nullptr || hessian != nullptr;
}

RodBodyOp MakeBatchedBodyOp(Span<const NdArray<float, 3>> restPositions, bool useGravity, Span<const float> nodalMasses,
                            Span<const float> elementRotationalInertias, Span<const NdArray<float, 3>> frameAxes,
                            Span<const NdArray<float, 3>> referenceFrameAxes,
                            const experimental::RodMaterialParams& material, NdArray<float, 3> gravity,
                            Span<const float> stageStartDisplacements, Span<const float> stageStartVelocities,
                            Span<const NdArray<float, 3>> stageStartFrameAxes, float stageStep,
                            bool exactBendingHessian, CRodStencilResults* results) {
    // A NaN coefficient is not greater than 0: that damping term is off.
    const bool stiffnessDamping = material.stiffnessDampingCoefficient > 0.0f;
    const bool massDamping = material.massDampingCoefficient > 0.0f;
    // Inertia scales with 1 / h^2 and both damping terms with 1 / h, because accelerations and
    // velocities are expressed through displacements over the stage step h, which has to be
    // nonzero.
    const float inertiaScale = 1.0f / (stageStep * stageStep);
    const float massDampingScale = massDamping ? material.massDampingCoefficient / stageStep : 0.0f;
    const float stiffnessDampingScale = stiffnessDamping ? material.stiffnessDampingCoefficient / stageStep : 0.0f;
    // The closure copies the spans and parameters but not the arrays behind the spans. The
    // operation is therefore valid as long as the rod's components stay in place, which holds in
    // AssembleBody, where it is built and used within one call.
    const auto evaluate = [=](const NdArray<int, 8>& stencils, Span<const int> dofMap, const RodLaneDofs& dofs,
                              BatchTypes<8>::Double* energy, RodLaneDofs* gradient, RodLaneHessian* hessian,
                              bool project) {
        bool wrote = false;
        const bool wanted = energy != nullptr || gradient != nullptr;
        if (useGravity && wanted) {
            wrote |= AddGravityTerm(nodalMasses, dofs, stencils, dofMap, energy, gradient, gravity[0], gravity[1],
                                    gravity[2]);
        }
        // The stage-start values of the damping terms, per lane: all three blocks for stiffness
        // damping, block 0 for mass damping alone.
        RodLaneDofs start{};
        // A pass that wants just the Hessian needs no start values for mass damping, whose Hessian
        // is constant. Stiffness damping needs the start values of all three nodes, because it
        // depends on how the whole stencil has deformed since the stage began.
        const int blocksRead = stiffnessDamping ? 3 : (wanted && massDamping ? 1 : 0);
        for (int l = 0; l < 8; ++l) {
            const int* lane = dofMap.data() + size_t(12 * stencils[l]);
            for (int b = 0; b < blocksRead; ++b) {
                const int first = lane[4 * b] & ~3;
                for (int k = 0; k < 4; ++k) {
                    start[size_t(4 * b + k)][l] = stageStartDisplacements[size_t(first + k)];
                }
            }
        }
        // The target is where the node would be at the end of the stage if no force acted: its
        // start plus h times its start velocity. It stays zero for a Hessian-only pass, in which
        // nothing reads it.
        NdArray<RodLanes, 4> target{};
        if (wanted) {
            for (int l = 0; l < 8; ++l) {
                const int d = dofMap[size_t(12 * stencils[l])];
                for (int k = 0; k < 4; ++k) {
                    target[size_t(k)][l] =
                        stageStartDisplacements[size_t(d + k)] + stageStep * stageStartVelocities[size_t(d + k)];
                }
            }
        }
        wrote |= AddInertiaTerm(nodalMasses, elementRotationalInertias, dofs, target, stencils, inertiaScale, dofMap,
                                energy, gradient, hessian);
        // With the stage start as target, the gradient becomes the coefficient times mass times (u
        // - u0) / h, which is a drag on the stage's mean velocity.
        if (massDamping) {
            NdArray<RodLanes, 4> damped{};
            if (wanted) {
                for (int k = 0; k < 4; ++k) {
                    damped[size_t(k)] = start[size_t(k)];
                }
            }
            wrote |= AddInertiaTerm(nodalMasses, elementRotationalInertias, dofs, damped, stencils, massDampingScale,
                                    dofMap, energy, gradient, hessian);
        }
        wrote |= fem::RodAxialStress<8>(restPositions, dofs, stencils, dofMap, energy, gradient, hessian,
                                        material.axialStiffness, project, stiffnessDampingScale,
                                        stiffnessDamping ? &start : nullptr);
        // A rod without bending or torsional stiffness skips this kernel altogether. The
        // stretching term above has no such test, because ValidateRodMaterial requires a positive
        // axial stiffness.
        if (std::max(material.flexuralStiffness[0], material.flexuralStiffness[1]) > 0.0f ||
            material.torsionalStiffness > 0.0f) {
            wrote |= fem::RodBendTwistStress<8>(
                restPositions, frameAxes, referenceFrameAxes, dofs, stencils, dofMap, energy, gradient, hessian,
                material.flexuralStiffness, material.torsionalStiffness, stiffnessDampingScale,
                stiffnessDamping ? &start : nullptr,
                stiffnessDamping ? stageStartFrameAxes : Span<const NdArray<float, 3>>(), exactBendingHessian);
        }
        return wrote;
    };
    // Without a result store the plain evaluation is returned, which adds to its outputs. The
    // version below instead writes over them, so the caller has to tell the assembly which of the
    // two it is getting.
    if (results == nullptr) {
        return evaluate;
    }
    return [=](const NdArray<int, 8>& stencils, Span<const int> dofMap, const RodLaneDofs& dofs,
               BatchTypes<8>::Double* energy, RodLaneDofs* gradient, RodLaneHessian* hessian, bool project) {
        // A batch is identified by its first stencil: each stencil starts at most one batch of a pass.
        std::unique_ptr<CRodStencilResults::Batch>& slot = results->batches[size_t(stencils[0])];
        // Stored values are usable if the batch consists of the same eight stencils and none of
        // them has been marked stale. Prepare sets those marks and sizes the arrays, so it has to
        // run before the first batch of a pass.
        bool stored = slot != nullptr && slot->stencils == stencils;
        for (int l = 0; l < 8 && stored; ++l) {
            stored = results->current[size_t(stencils[l])] != 0;
        }
        if (slot == nullptr) {
            slot = std::make_unique<CRodStencilResults::Batch>();
        }
        CRodStencilResults::Batch& batch = *slot;
        if (!stored) {
            batch.stencils = stencils;
            batch.held = 0;
        }
        // The PSD flag changes the stretching Hessian alone.
        if (hessian != nullptr && batch.project != project) {
            batch.held &= uint8_t(~CRodStencilResults::Batch::kHessian);
        }
        // Only the terms asked for that the batch does not hold: a line search's residual-only
        // trials need no Hessian.
        const uint8_t wanted = uint8_t((energy != nullptr ? CRodStencilResults::Batch::kEnergy : 0) |
                                       (gradient != nullptr ? CRodStencilResults::Batch::kGradient : 0) |
                                       (hessian != nullptr ? CRodStencilResults::Batch::kHessian : 0));
        // If a batch holds energy and gradient and the pass asks for gradient and Hessian, just
        // the Hessian is missing and gets evaluated. The gradient is served from the store.
        const uint8_t missing = uint8_t(wanted & ~batch.held);
        if (missing != 0) {
            const bool withEnergy = (missing & CRodStencilResults::Batch::kEnergy) != 0;
            const bool withGradient = (missing & CRodStencilResults::Batch::kGradient) != 0;
            const bool withHessian = (missing & CRodStencilResults::Batch::kHessian) != 0;
            // The terms add to their outputs, so each part about to be evaluated is cleared first.
            // Parts that are already held are passed as null and keep their values.
            if (withEnergy) {
                batch.energy = {};
            }
            if (withGradient) {
                batch.gradient = {};
            }
            if (withHessian) {
                batch.project = project;
                batch.hessian = {};
            }
            evaluate(stencils, dofMap, dofs, withEnergy ? &batch.energy : nullptr,
                     withGradient ? &batch.gradient : nullptr, withHessian ? &batch.hessian : nullptr, project);
            batch.held |= missing;
            for (int l = 0; l < 8; ++l) {
                const size_t e = size_t(stencils[l]);
                // Spare lanes repeat the batch's last stencil: it is evaluated once.
                if (l == 0 || stencils[l] != stencils[l - 1]) {
                    results->evaluations[e] += 1;
                }
                // Marking the stencils as current here, after the evaluation, lets the next pass
                // reuse the batch until Prepare finds that one of its nodes has moved.
                results->current[e] = 1;
            }
        }
        // The outputs are written over (the assembler hands them cleared, or leaves the Hessian
        // uncleared for an operation that writes it whole).
        if (energy != nullptr) {
            *energy = batch.energy;
        }
        if (gradient != nullptr) {
            *gradient = batch.gradient;
        }
        if (hessian != nullptr) {
            *hessian = batch.hessian;
        }
        // Every stencil carries its first node's inertia: any requested output is written.
        return energy != nullptr || gradient != nullptr || hessian != nullptr;
    };
}

void CRodStencilResults::Prepare(const std::array<uint32_t, kSettings>& passSettings, Span<const int> stencilDofs,
                                 Span<const float> poseDisplacements, Span<const NdArray<float, 3>> poseFrameAxes,
                                 Span<const float> stageStartDisplacements, Span<const float> stageStartVelocities,
                                 Span<const NdArray<float, 3>> stageStartFrameAxes) {
    // Decides which stored results survive into the coming pass. A change in the settings or the
    // stage start affects the whole rod and marks all stencils stale. A change in the pose marks
    // the stencils that contain a changed node. An unchanged pose keeps everything.
    const size_t numStencils = stencilDofs.size() / 12;
    const size_t numNodes = poseDisplacements.size() / 4;
    const size_t startSize = stageStartDisplacements.size() + stageStartVelocities.size() + 3 * stageStartFrameAxes.size();
    bool same = current.size() == numStencils && displacements.size() == poseDisplacements.size() &&
                frameAxes.size() == poseFrameAxes.size() && stageStart.size() == startSize && settings == passSettings;
    // Values are compared byte by byte, which is stricter than comparing floats: 0 and -0 count as
    // different, and a NaN with the same bits counts as equal. The stage start is kept as one
    // array of displacements, then velocities, then axes, and is compared section by section in
    // that order.
    if (same) {
        const float* start = stageStart.data();
        same = std::memcmp(start, stageStartDisplacements.data(), stageStartDisplacements.size_bytes()) == 0;
        start += stageStartDisplacements.size();
        same = same && std::memcmp(start, stageStartVelocities.data(), stageStartVelocities.size_bytes()) == 0;
        start += stageStartVelocities.size();
        same = same && std::memcmp(start, stageStartFrameAxes.data(), stageStartFrameAxes.size_bytes()) == 0;
    }
    if (!same) {
        settings = passSettings;
        displacements.assign(poseDisplacements.begin(), poseDisplacements.end());
        frameAxes.assign(poseFrameAxes.begin(), poseFrameAxes.end());
        stageStart.resize(startSize);
        float* start = stageStart.data();
        std::copy(stageStartDisplacements.begin(), stageStartDisplacements.end(), start);
        start += stageStartDisplacements.size();
        std::copy(stageStartVelocities.begin(), stageStartVelocities.end(), start);
        start += stageStartVelocities.size();
        for (const NdArray<float, 3>& axis : stageStartFrameAxes) {
            start = std::copy(axis.begin(), axis.end(), start);
        }
        // Clearing the marks is enough to invalidate the store. The batches themselves stay
        // allocated for reuse, and the evaluation counters keep their counts, since resize adds
        // zeros for new entries alone.
        current.assign(numStencils, 0);
        batches.resize(numStencils);
        evaluations.resize(numStencils, 0);
        return;
    }
    // A node moved when its dofs or its edge's frame axis changed.
    std::vector<uint8_t> moved(numNodes, 0);
    for (size_t node = 0; node < numNodes; ++node) {
        const float* was = displacements.data() + 4 * node;
        const float* now = poseDisplacements.data() + 4 * node;
        bool changed = std::memcmp(was, now, 4 * sizeof(float)) != 0;
        if (node < poseFrameAxes.size()) {
            changed = changed || std::memcmp(&frameAxes[node], &poseFrameAxes[node], sizeof(NdArray<float, 3>)) != 0;
        }
        moved[node] = changed ? 1 : 0;
    }
    // A node belongs to the stencil that starts at it and to the two before it. If node 4 moved,
    // stencils 2, 3 and 4 become stale and the rest keep their results. Entries 0, 4 and 8 are the
    // first dofs of the stencil's three nodes, and padded stencils just test a node twice.
    for (size_t e = 0; e < numStencils; ++e) {
        const int* dofs = stencilDofs.data() + 12 * e;
        if (moved[size_t(dofs[0] / 4)] | moved[size_t(dofs[4] / 4)] | moved[size_t(dofs[8] / 4)]) {
            current[e] = 0;
        }
    }
    // The new pose is stored after the comparison, so the next call compares against the pose for
    // which the remaining results hold.
    std::copy(poseDisplacements.begin(), poseDisplacements.end(), displacements.begin());
    std::copy(poseFrameAxes.begin(), poseFrameAxes.end(), frameAxes.begin());
}

void DispatchBodyAssembly(const CLocal2GlobalMap& map, const CNodalBasedStructure& structure, const RodBodyOp& op,
                          const ConstDenseVectorViewOf<float>& displacements, double* objective,
                          DenseVectorViewOf<float> residual, DResidualMatrix& hessian, const AssemblyParams& params,
                          const uint8_t* firstWrites, bool hessianWrittenOver) {
    using fem::RodStencilElement;
    // This has to be the same choice of map that AssembleBody makes, because the first-write table
    // and the stencil marks were computed from it.
    const Span<const int> dofMap = map.value.HasPaddedIndices() ? map.value.GetPaddedGlobalIndices()
                                                                : map.value.GetGlobalIndices();
    BlockSparseMatrixView<float, 4> view;
    // The view stays empty if no Hessian is requested, and the matrix variant is not opened in
    // that case.
    if (params.assembleDResidual) {
        view = MakeView(std::get<1>(hessian));
    }
    const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> state(
        displacements.Data(), displacements.Rows());
    const Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> gradient(residual.Data(),
                                                                                              residual.Rows());
    const bool energy = params.assembleObjective;
    const bool project = params.projectPsd;
    // Whether the gradient and the Hessian are assembled is a template argument, so each
    // combination is its own instantiation without tests in the inner loops. The energy and the
    // projection flag are passed at run time. The four branches differ in those two template flags
    // alone and have to be changed together.
    if (params.assembleResidual && params.assembleDResidual) {
        details::DynamicLoadBalancingAssembly<RodStencilElement, 4, 8, true, true, true>(
            dofMap, structure, op, state, {}, {}, energy, project, objective, gradient, view, hessianWrittenOver,
            firstWrites);
    } else if (params.assembleResidual) {
        details::DynamicLoadBalancingAssembly<RodStencilElement, 4, 8, true, false, true>(
            dofMap, structure, op, state, {}, {}, energy, project, objective, gradient, view, hessianWrittenOver,
            firstWrites);
    } else if (params.assembleDResidual) {
        details::DynamicLoadBalancingAssembly<RodStencilElement, 4, 8, false, true, true>(
            dofMap, structure, op, state, {}, {}, energy, project, objective, gradient, view, hessianWrittenOver,
            firstWrites);
    } else {
        details::DynamicLoadBalancingAssembly<RodStencilElement, 4, 8, false, false, true>(
            dofMap, structure, op, state, {}, {}, energy, project, objective, gradient, view, hessianWrittenOver,
            firstWrites);
    }
}

namespace {

// Values cleared by one task of the Hessian clearing; the calling thread takes the last range.
constexpr int64_t kMinClearedValuesPerTask = 150000;

float* HessianValues(DResidualMatrix& matrix, int64_t& count) {
    return std::visit(
        [&count](auto& m) -> float* {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                // One factor is widened before the multiplication, since the entry count of a
                // large dense matrix can exceed 32 bits: 50000 by 50000 is 2.5 billion.
                count = int64_t(m.Rows()) * m.Cols();
                return m.Data();
            } else {
                count = int64_t(m._v.size());
                return m._v.data();
            }
        },
        matrix);
}

void ClearHessian(DResidualMatrix& matrix) {
    int64_t count = 0;
    float* values = HessianValues(matrix, count);
    if (values == nullptr || count == 0) {
        return;
    }
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    // Without other threads, or below two full shares of values, the calling thread clears
    // everything itself, because handing out a small job would cost more than it saves.
    const int64_t ranges =
        scheduler == nullptr || scheduler->GetNumOtherThreads() == 0 ? 1 : std::max<int64_t>(1, count / kMinClearedValuesPerTask);
    if (ranges == 1) {
        std::fill(values, values + count, 0.0f);
        return;
    }
    // The division may leave a remainder, which goes to the last range. For 500000 values there
    // are 3 ranges of 166666, and the calling thread clears the remaining 166668.
    const int64_t per = count / ranges;
    TaskSemaphore join(0);
    for (int64_t r = 0; r + 1 < ranges; ++r) {
        float* first = values + r * per;
        // The start and length are captured by value because both belong to this loop's scope and
        // the task may run after the iteration has ended.
        scheduler->AddTask(join, "rod::ClearHessian", [first, per] { std::fill(first, first + per, 0.0f); });
    }
    std::fill(values + (ranges - 1) * per, values + count, 0.0f);
    // The wait is needed for two reasons: assembly must not add to values that a task is still
    // clearing, and the semaphore lives on this stack frame.
    join.Wait();
}

} // namespace

void AssembleBody(const AssemblyParams& params, Registry& registry, entt::entity actor) {
    // Evaluates the rod's own terms at the Current pose and writes them to its objective, residual
    // and Hessian. A pass that requests none of the three leaves the stored values as they are.
    if (!params.assembleObjective && !params.assembleResidual && !params.assembleDResidual) {
        return;
    }
    auto& snle = registry.get<CActorSnle>(actor);
    const auto& map = registry.get<CLocal2GlobalMap>(actor);
    const auto& structure = registry.get<CNodalBasedStructure>(actor);
    const auto& polyline = registry.get<CPolylineMesh>(actor);
    const auto& current = registry.get<CRodPose<TimeStep::Current>>(actor).value;
    const auto& stageStart = registry.get<CRodPose<TimeStep::StageStart>>(actor).value;
    const auto& reference = registry.get<CReferenceElementFrameAxes>(actor);
    const auto& masses = registry.get<CNodalMasses>(actor).values;
    const auto& inertias = registry.get<CElementRotationalInertias>(actor).values;
    const auto& root = registry.get<CRootTransform>(actor);
    const auto& material = registry.get<CRodMaterialParams>(actor).value;
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    const auto& stageStartVelocity = registry.get<RodStageStartVelocity>(actor);
    const auto& external = registry.get<CExternalForces>(actor);
    const bool useGravity = registry.all_of<TagUseGravity>(actor);

    // (1) The requested parts start from zero, or are written over by the pass.
    CRodStencilResults* results = registry.try_get<CRodStencilResults>(actor);
    const Span<const int> dofMap =
        map.value.HasPaddedIndices() ? map.value.GetPaddedGlobalIndices() : map.value.GetGlobalIndices();
    // The table has one entry per stencil dof, 3 nodes times 4, and depends on the connectivity
    // alone. It is therefore computed in the first pass and kept until the number of stencils
    // changes.
    if (results != nullptr && results->firstWrites.size() != size_t(structure.GetNumElements()) * 12) {
        results->firstWrites = details::ComputeFirstWrites<3, 4>(structure, dofMap);
    }
    // If the pass writes over its targets, clearing them first would be wasted work. The same flag
    // decides whether the first-write table is handed to the assembly below, so a target is either
    // cleared here or overwritten there. If the two disagreed, values of the last pass would
    // remain in the sums.
    const bool writtenOver = results != nullptr && structure.GetNumElements() > 0 &&
                             snle.fullResidual.Rows() == current.displacements.Rows();
    if (params.assembleObjective) {
        snle.objective = 0.0;
    }
    if (params.assembleResidual && !writtenOver) {
        snle.fullResidual.SetZero();
    }
    if (params.assembleDResidual && !writtenOver) {
        ClearHessian(snle.fullDResidual);
    }

    // (2) The body operation, with the world gravity in the rod's frame.
    const auto* gravityCtx = registry.ctx().find<CSceneGravity>();
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const Mat3 r = RootRotation(root.worldFromLocal);
    Vec3 gravity{0.0f, 0.0f, 0.0f};
    // The unknowns are displacements in the rod's local frame, so gravity has to be rotated into
    // it. A translation of the root does not matter for a direction. Without a scene gravity the
    // vector stays zero.
    if (gravityCtx != nullptr) {
        gravity = TransposedMul(r, Vec3{gravityCtx->value[0], gravityCtx->value[1], gravityCtx->value[2]});
    }
    const bool exactBendingHessian = simulation != nullptr && simulation->experimentalEval.exactBendingHessian;
    if (results != nullptr) {
        // Settings are stored as bit patterns so that they can sit in one integer array with the
        // flags and be compared exactly. A NaN then equals itself, which would not be the case if
        // floats were compared.
        const auto bits = [](float value) {
            uint32_t b = 0;
            std::memcpy(&b, &value, sizeof(b));
            return b;
        };
        // The list has to include each parameter that the evaluation reads besides the pose, the
        // stage start and the data fixed at creation. A new material parameter needs an entry here
        // and a larger kSettings. Otherwise stored results would still be used after the parameter
        // had changed.
        const std::array<uint32_t, CRodStencilResults::kSettings> settings = {
            bits(intState.stageStepSize), uint32_t(exactBendingHessian),
            uint32_t(useGravity), bits(gravity[0]), bits(gravity[1]), bits(gravity[2]), bits(material.linearDensity),
            bits(material.rotationalInertia), bits(material.axialStiffness), bits(material.torsionalStiffness),
            bits(material.flexuralStiffness[0]), bits(material.flexuralStiffness[1]),
            bits(material.massDampingCoefficient), bits(material.stiffnessDampingCoefficient)};
        // This has to happen before the assembly, since it sizes the batch store and marks the
        // stale stencils that the operation consults.
        results->Prepare(settings, dofMap,
                         Span<const float>(current.displacements.Data(), size_t(current.displacements.Rows())),
                         Span<const Vec3>(current.frameAxes.data(), current.frameAxes.size()),
                         Span<const float>(stageStart.displacements.Data(), size_t(stageStart.displacements.Rows())),
                         Span<const float>(stageStartVelocity.Data(), size_t(stageStartVelocity.Size())),
                         Span<const Vec3>(stageStart.frameAxes.data(), stageStart.frameAxes.size()));
    }
    const RodBodyOp op = MakeBatchedBodyOp(
        polyline.nodes, useGravity, Span<const float>(masses.data(), masses.size()),
        Span<const float>(inertias.data(), inertias.size()),
        Span<const Vec3>(current.frameAxes.data(), current.frameAxes.size()), reference.axes, material, gravity,
        Span<const float>(stageStart.displacements.Data(), size_t(stageStart.displacements.Rows())),
        Span<const float>(stageStartVelocity.Data(), size_t(stageStartVelocity.Size())),
        Span<const Vec3>(stageStart.frameAxes.data(), stageStart.frameAxes.size()), intState.stageStepSize,
        exactBendingHessian, results);
    DispatchBodyAssembly(map, structure, op,
                         ConstDenseVectorViewOf<float>(current.displacements.Data(), current.displacements.Rows()),
                         &snle.objective,
                         DenseVectorViewOf<float>(snle.fullResidual.Data(), snle.fullResidual.Rows()),
                         snle.fullDResidual, params, writtenOver ? results->firstWrites.data() : nullptr,
                         results != nullptr);

    // (3) External forces: twist entries are torques as given; translational entries are world
    // components, a whole x, y, z triple of one node rotated as one vector.
    const auto& dofs = external.dofs;
    const auto& forces = external.forces;
    // External forces are added after the stencil pass because that pass may write over the
    // residual instead of adding to it. Applied earlier, they would be lost. Surplus entries in
    // the longer of the two lists are ignored.
    const size_t count = std::min(dofs.size(), forces.size());
    const int32_t numDofs = snle.fullResidual.Rows();
    // A constant force f has the potential -f u, so the objective loses f u and the residual loses
    // f. A force of 3 on a displacement of 2 lowers the objective by 6. Dofs beyond the end of the
    // residual or the pose have no effect.
    const auto apply = [&](int32_t dof, float value) {
        if (dof < 0 || dof >= numDofs || dof >= current.displacements.Rows()) {
            return;
        }
        if (params.assembleObjective) {
            snle.objective -= double(value) * double(current.displacements[dof]);
        }
        if (params.assembleResidual) {
            snle.fullResidual[dof] -= value;
        }
    };
    for (size_t i = 0; i < count;) {
        const int32_t dof = dofs[i];
        if (dof % 4 == 3) {
            apply(dof, forces[i]);
            ++i;
            continue;
        }
        // The three entries have to be consecutive and in the order x, y, z to be taken as one
        // vector. Rotating them together gives the same sums as three lone entries would, since
        // rotation is linear.
        if (dof % 4 == 0 && i + 2 < count && dofs[i + 1] == dof + 1 && dofs[i + 2] == dof + 2) {
            const Vec3 local = TransposedMul(r, Vec3{forces[i], forces[i + 1], forces[i + 2]});
            for (int k = 0; k < 3; ++k) {
                apply(dof + k, local[k]);
            }
            i += 3;
            continue;
        }
        // A lone component: its world axis rotated into the rod's frame, projected back on the
        // component's own local axis.
        const int axis = dof % 4;
        Vec3 world{0.0f, 0.0f, 0.0f};
        world[axis] = forces[i];
        // A force along one world axis generally has parts along all three local axes, so all
        // three dofs of the node are updated. With the root turned a quarter turn about z, a force
        // of 5 along world x becomes -5 along local y.
        const Vec3 local = TransposedMul(r, world);
        const int node = dof - axis;
        for (int k = 0; k < 3; ++k) {
            apply(node + k, local[k]);
        }
        ++i;
    }
}

// ---- registration

namespace {

// The fold makes one registration call per listed type, in the order of the list.
template <typename... C> void Register(Registry& registry) {
    (ecs::RegisterComponent<C>(registry), ...);
}

// A rod's nodes where the image places the rod (see NodesWhereTheImagePlaces).
const char* RodNodesWhereTheImagePlacesThem(const Registry& registry, const capture::ImageRawRecords& image) {
    return NodesWhereTheImagePlaces<TagRodActor, CRodPose<TimeStep::Current>, CIntegrationRodPoses>(
        registry, image, [&registry](entt::entity e, const auto& pose, const TransformRT* at) {
            return RestoredRodPoseProblem(registry, e, pose.value, at);
        });
}

} // namespace

void InitializeOnce(Registry& registry) {
    Register<CPolylineMesh, CNodalMasses, CElementRotationalInertias, CReferenceElementFrameAxes,
             CReferenceNodeCurvatureBinormal, CRodMaterialParams, CIntegrationRodPoses, CRodPose<TimeStep::Current>,
             CRodPose<TimeStep::StageStart>, CRodPose<TimeStep::Previous>, CRodVisualMeshEmbedding, CRodSkinningData,
             CRodDeformedVisualNodes, TagUseVisualMeshContact, CRodStencilResults>(registry);
    // The check tests captured node positions against the placement in the image itself. That is
    // why the function it registers passes the transform `at` on to RestoredRodPoseProblem, an
    // argument that CheckRestoredValueIn leaves out.
    capture::details::RegisterImageConsistencyCheck(registry, &RodNodesWhereTheImagePlacesThem);
}

} // namespace rod
} // namespace tarvo

// ---- reflection: "tarvo::CRodPose<tarvo::TimeStep::Current>" and its twins, the pose container as
// the base; only the Current pose is captured.

#define TARVO_ROD_POSE(S)                                                                                              \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CRodPose", {SR_EnumArg(S)}), tarvo::CRodPose<S>)        \
        if constexpr (S == tarvo::TimeStep::Current) {                                                                 \
            SR_Attribute(tarvo::attribute::CaptureState(0))                                                            \
        }                                                                                                              \
        SR_BaseClass(tarvo::RodPoseContainer)                                                                          \
    SR_EndStruct()

// These lines stand outside the namespace, so the enumerator has to be written in full: the macro
// uses it as a template argument and to build the reflected name. The three time steps match the
// type declarations at the end of the rod header.
TARVO_ROD_POSE(tarvo::TimeStep::Current)
TARVO_ROD_POSE(tarvo::TimeStep::Previous)
TARVO_ROD_POSE(tarvo::TimeStep::StageStart)
