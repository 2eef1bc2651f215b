/*
 * Deforms a mesh skin with the links of an articulated robot and derives the Jacobians its
 * contacts need. Initialisation stores the reference positions, the skinning weights and the
 * discretization on the skin entity. From then on the link transforms give root-frame
 * displacements, and the link Jacobian, multiplied by the skinning derivative, gives each node's
 * derivative by the robot's dofs. Contact set-up reads that product, so UpdateSkinJacobians has to
 * run before SetupSkinContactJacobians whenever the links have moved. An optional list of active
 * nodes narrows the work, and nodes outside it keep older values until a pass over all nodes.
 */
#include "articulated/tarvo_articulated_skin.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_group.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable.h"
#include "deformable/tarvo_discretization_functions.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "articulated/tarvo_skinned_maps.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using ConstRowView = Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;

// The sparse product of rows [first, end) of S with J into out (row-major, J's column count).
void SparseDenseRows(const SparseMatrix<float, int, int, DynamicArray>& S, const ConstRowView& J,
                     articulated::JacobianMatrix& out, int32_t first, int32_t end) {
    const int32_t cols = J.Cols();
    const float* j = J.Data();
    float* o = out.Data();
    for (int32_t r = first; r < end; ++r) {
        float* row = o + int64_t(r) * cols;
        // The row is accumulated below, so whatever an earlier product left in it has to be
        // cleared first. A row of S without entries ends up zero.
        std::fill(row, row + cols, 0.0f);
        for (int e = S._ptr[size_t(r)]; e < S._ptr[size_t(r) + 1]; ++e) {
            const float a = S._v[size_t(e)];
            // Column i of S selects row i of J, which starts i * cols floats in. The 64-bit
            // product keeps a large Jacobian's offset from overflowing.
            const float* in = j + int64_t(S._idx[size_t(e)]) * cols;
            for (int32_t c = 0; c < cols; ++c) {
                row[c] = std::fma(a, in[c], row[c]);
            }
        }
    }
}

// A multiply and an add per column, with the column count rounded up to even: 7 columns cost 8 per
// entry. The result is at least 1 because the caller divides by it.
int64_t SparseDenseCost(int64_t entries, int32_t cols) {
    return std::max<int64_t>(1, entries * 2 * ((int64_t(cols) + 1) / 2));
}

// Weights and indices go in pairs, weightsPerNode of them for each node: 100 nodes with 4 weights
// each need exactly 400 of both. The product is taken in 64 bits so that a count from a file
// cannot wrap around into a match.
template <typename Mesh> bool NodeCountMatches(const SkinningData& data, const Mesh& mesh) {
    if (data.weights.size() != data.indices.size() || data.weightsPerNode <= 0) {
        return false;
    }
    return int64_t(data.weights.size()) == int64_t(data.weightsPerNode) * mesh.GetNumNodes();
}

} // namespace

// Computes S * J over all rows in parallel. Each range of rows writes only its own part of out, so
// the ranges need no locking. out must not share storage with J, whose rows are read while out is
// being written.
articulated::JacobianMatrix& MultiplySparseDense(articulated::JacobianMatrix& out,
                                                 const SparseMatrix<float, int, int, DynamicArray>& S,
                                                 const ConstRowView& J) {
    // The row pointers number one more than the rows; a matrix that was never filled has none at
    // all and counts as zero rows.
    const int32_t rows = S._ptr.size() == 0 ? 0 : int32_t(S._ptr.size()) - 1;
    // Storage is renewed only when the shape changes, so repeated products for the same skin reuse
    // the buffer.
    if (out.Rows() != rows || out.Cols() != J.Cols()) {
        out.Resize(rows, J.Cols());
    }
    if (rows == 0) {
        return out;
    }
    const int64_t cost = SparseDenseCost(int64_t(S._idx.size()), J.Cols());
    // Chooses the rows per task so that each carries about 50000 units of cost. With 3000 rows,
    // 12000 entries and 10 columns the cost is 120000 and the grain 1250 rows. A nearly empty
    // matrix yields a huge grain, which the next call limits to the row count before narrowing it
    // to int.
    const int64_t grain = std::max<int64_t>(1, int64_t(rows) * 50000 / cost);
    ParallelForRange("SparseMatrixProduct", 0, rows, int(std::min<int64_t>(rows, grain)), rows,
                     [&](int first, int end) { SparseDenseRows(S, J, out, first, end); });
    return out;
}

// Prepares a skin in three stages: mesh components, displacement slices, then the skinning data
// tied to the skeleton. The skeleton's links must already stand in the pose the mesh was modelled
// for, because their current transforms become the reference frames. If one of the last two checks
// fails, the skin has its mesh and displacements but receives no new CArticulatedSkinningData.
void InitSkinnedMesh(Registry& registry, entt::entity skin, entt::entity skeleton,
                     const std::shared_ptr<const Shape>& shape, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const auto* tetShape = dynamic_cast<const TetrahedralMeshShape*>(shape.get());
    const auto* triShape = dynamic_cast<const TriangularMeshShape*>(shape.get());
    std::shared_ptr<const SimplicialMesh> simulation;
    std::shared_ptr<const TriangularMesh> surface;
    if (tetShape != nullptr && tetShape->GetMesh() != nullptr) {
        simulation = tetShape->GetMesh();
        surface = tetShape->GetSurfaceMesh();
    } else if (triShape != nullptr && triShape->GetMesh() != nullptr) {
        // A triangular mesh is its own surface, so both pointers refer to the same object; a
        // tetrahedral shape supplies a separate surface mesh.
        simulation = triShape->GetMesh();
        surface = triShape->GetMesh();
    }
    if (simulation == nullptr || surface == nullptr) {
        TARVO_SET_ERROR(error, "Mesh not available");
        return;
    }
    const std::shared_ptr<const SkinningData>& skinningData = shape->GetMeshSkinning();
    if (skinningData == nullptr) {
        TARVO_SET_ERROR(error, "Skinning data not available");
        return;
    }
    // Skin data from a file must not make the skinning read past the mesh.
    if (!NodeCountMatches(*skinningData, *simulation)) {
        TARVO_LOG_ERROR("Skinning data of %zu weights and %zu indices, %d a node, for a mesh of %d nodes",
                        skinningData->weights.size(), skinningData->indices.size(), int(skinningData->weightsPerNode),
                        simulation->GetNumNodes());
        TARVO_SET_ERROR(error, "Skinning data does not match the skin mesh's node count.");
        return;
    }
    // A skin that already has its mesh keeps it, since plain emplace requires the component to be
    // absent. The displacement slices and skinning data further down are replaced on every call.
    if (!registry.all_of<CSimplicialMesh>(skin)) {
        registry.emplace<CSimplicialMesh>(skin, CSimplicialMesh{simulation});
        registry.emplace<CSurfaceMesh>(skin, surface);
        registry.emplace_or_replace<CShape>(skin).shape = shape;
        if (tetShape != nullptr) {
            registry.emplace<CTetrahedralMesh>(skin, CTetrahedralMesh{tetShape->GetMesh()});
        } else {
            registry.emplace<CTriangularMesh>(skin, CTriangularMesh{triShape->GetMesh()});
        }
        const auto* meshShape = dynamic_cast<const GridSdfShape*>(shape.get());
        if (meshShape != nullptr && meshShape->GetAttachments().visualMesh != nullptr &&
            meshShape->GetAttachments().visualEmbedding != nullptr) {
            registry.emplace<CVisualMesh>(skin, meshShape->GetAttachments().visualMesh,
                                          meshShape->GetAttachments().visualEmbedding);
        }
    }
    // Three floats per node in node order, the layout shared by the displacements, the reference
    // positions and the rows of the Jacobians.
    const int32_t values = 3 * simulation->GetNumNodes();
    auto makeSlice = [&](auto& slice) {
        slice.value.Resize(values);
        slice.value.SetZero();
    };
    // Both slices must be sized before the references below are made, since those refer to the
    // vectors' buffers. Resizing a slice later would require its reference to be made again.
    makeSlice(registry.emplace_or_replace<CSkinnedDisplacement<TimeStep::Current>>(skin));
    makeSlice(registry.emplace_or_replace<CSkinnedDisplacement<TimeStep::StageStart>>(skin));
    // Emplacing another component may move a storage's elements, never their heap buffers.
    registry.emplace_or_replace<CFinalDisplacementRef<TimeStep::Current>>(
        skin, registry.get<CSkinnedDisplacement<TimeStep::Current>>(skin).value);
    registry.emplace_or_replace<CFinalDisplacementRef<TimeStep::StageStart>>(
        skin, registry.get<CSkinnedDisplacement<TimeStep::StageStart>>(skin).value);

    // Unused bones are allowed, so a robot may have links that move no node of the skin.
    const SkinningParams params = articulated::compound::CreateSkinningParams(registry, skeleton, true, error);
    if (!error.IsOK()) {
        return;
    }
    DSkinningTransform transform = skinning::CreateSkinningTransform(*skinningData, params, error);
    if (!error.IsOK()) {
        return;
    }
    const int32_t numNodes = simulation->GetNumNodes();
    const int32_t numDofs = registry.get<CArticulatedProps>(skeleton).numDofs;
    // Assembled locally and moved into the registry only once complete, so no other code can find
    // a half-filled component.
    CArticulatedSkinningData data(std::move(transform));
    data.referencePositions.Resize(3 * numNodes);
    const std::vector<NdArray<float, 3>>& coordinates = simulation->GetCoordinates();
    for (int32_t v = 0; v < numNodes; ++v) {
        // Node v occupies elements 3v to 3v + 2: node 5 fills 15, 16 and 17.
        for (int k = 0; k < 3; ++k) {
            data.referencePositions[3 * v + k] = coordinates[size_t(v)][k];
        }
    }
    data.skinningData.weightsPerNode = skinningData->weightsPerNode;
    data.skinningData.indices = skinningData->indices;
    data.skinningData.weights = skinningData->weights;
    // The dense derivative has three rows per node and one column per dof. It gets its full size
    // here because the update for listed nodes writes into it without resizing.
    data.positionsWrtDofs = articulated::CreateJacobianStorage(3 * numNodes, numDofs);
    // Allocated once from the skinning transform; later updates pass this same matrix back to that
    // transform to be refilled.
    data.positionsWrtBones = data.skinningTransform.CreateDTransformDBonesMatrix();
    registry.emplace_or_replace<CArticulatedSkinningData>(skin, std::move(data));
}

// Builds the finite elements on which contact is sampled and returns the number of sample points,
// or 0 on an error. The count covers the whole mesh even when subsampling activates only some
// faces: 200 faces with 3 quadrature points give 600.
int32_t InitDiscretizationSkinMesh(Registry& registry, entt::entity skin, const Shape& shape,
                                   const std::optional<BoundarySubsamplingParams>& subsampling,
                                   ActorBoundaryElementType elementType, Error& error) {
    if (!error.IsOK()) {
        return 0;
    }
    if (subsampling.has_value()) {
        const float density = subsampling->subsamplingDensity;
        // Written as a negated range test so that a NaN density, which fails every comparison, is
        // refused as well.
        if (!(density >= 0.0f && density <= 1.0f)) {
            TARVO_SET_ERROR(error, "Boundary subsampling density must be between 0 and 1.");
        }
        const int32_t strategy = int32_t(subsampling->strategy);
        if (strategy != int32_t(BoundarySubsamplingStrategy::UniformProbability) &&
            strategy != int32_t(BoundarySubsamplingStrategy::AreaProportional)) {
            TARVO_SET_ERROR(error, "Invalid boundary subsampling strategy.");
        }
        if (!error.IsOK()) {
            return 0;
        }
    }
    // A density of exactly 1 keeps every face, so it is treated like no subsampling and creates no
    // list of active faces.
    const bool subsample = subsampling.has_value() && subsampling->subsamplingDensity < 1.0f;
    const auto countSamples = [](const auto& variant) {
        // The element type, and with it the number of quadrature points, is known only to the
        // variant's active alternative, hence the visit.
        return std::visit(
            [](const auto& fem) {
                using E = typename std::decay_t<decltype(fem)>::ElementType;
                return int32_t(fem.femElements.size()) * int32_t(E::kNumQuadraturePoints);
            },
            variant.value);
    };
    if (const auto* tetShape = dynamic_cast<const TetrahedralMeshShape*>(&shape)) {
        const TetrahedralMesh& mesh = *tetShape->GetMesh();
        // The boundary discretization is derived from this volume one, so the volume has to be
        // created first.
        const auto& volume = registry.emplace_or_replace<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(
            skin, MakeTetrahedralDiscretization<1>(mesh));
        const auto& boundary =
            registry.emplace_or_replace<CFemBoundaryDiscretization>(skin, MakeBoundaryDiscretization(elementType, mesh, volume));
        if (subsample) {
            const auto& faces =
                registry.emplace_or_replace<CActiveBoundaryFaces>(skin, CreateActiveBoundaryFaces(*subsampling, *tetShape, boundary));
            // This node list is what later narrows ResolveSkinning and the Jacobian update. No
            // volume elements are passed as active, so the active faces are the only selection
            // given.
            registry.emplace_or_replace<CActiveUniqueNodes>(skin, CreateActiveUniqueNodes(CActiveVolumeElements{}, faces));
        }
        return countSamples(registry.get<CFemBoundaryDiscretization>(skin));
    }
    const auto* triShape = dynamic_cast<const TriangularMeshShape*>(&shape);
    TARVO_ASSERT_MSG(triShape != nullptr, "A skin is a tetrahedral or a triangular mesh.");
    if (triShape == nullptr) {
        return 0;
    }
    const TriangularMesh& mesh = *triShape->GetMesh();
    const auto& surface =
        registry.emplace_or_replace<CFemSurfaceDiscretization>(skin, MakeSurfaceDiscretization(elementType, mesh));
    registry.emplace_or_replace<CFemSurfaceDiscretizationLite>(skin, MakeSurfaceDiscretizationLite(elementType, mesh));
    // Only the faces are thinned out here. No list of active nodes is created for a triangular
    // skin, so its skinning covers all nodes.
    if (subsample) {
        registry.emplace_or_replace<CActiveBoundaryFaces>(skin,
                                                          CreateActiveBoundaryFaces(*subsampling, triShape->GetMesh(), surface));
    }
    return countSamples(registry.get<CFemSurfaceDiscretization>(skin));
}

void InitCollidingSkinMesh(Registry& registry, entt::entity skin, entt::entity skeleton, const Shape& shape,
                           Span<const ContactPartitionStrategy> strategies, const ContactParams& contact,
                           int32_t sampleCount) {
    registry.emplace_or_replace<ContactParams>(skin, contact);
    registry.emplace_or_replace<CSkinnedContactSnle>(skin);
    registry.emplace_or_replace<TagSkinnedContact>(skin);
    // Each time step slice takes its volume by move, so the shape is asked for a fresh one per
    // pass. Both slices therefore start from the same undeformed bounds.
    for (int pass = 0; pass < 2; ++pass) {
        Error error;
        AnyShape volume = shape.GetBoundingVolume(error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
        if (pass == 0) {
            registry.emplace_or_replace<CBoundingVolume<TimeStep::Current>>(skin, std::move(volume));
        } else {
            registry.emplace_or_replace<CBoundingVolume<TimeStep::Previous>>(skin, std::move(volume));
        }
    }
    deformable::EmplaceContactComponents(registry, skin, sampleCount);
    auto& bounds = registry.emplace_or_replace<CConservativeStepBounds>(skin);
    // Minimum and maximum coincide at the origin, so the box starts without extent and says
    // nothing yet about the mesh.
    bounds.box.min = Simd<float, 4>{0.0f, 0.0f, 0.0f, 1.0f};
    bounds.box.max = Simd<float, 4>{0.0f, 0.0f, 0.0f, 1.0f};
    bounds.needsNextStepRelaxation = true;
    // The skeleton is passed along with the skin, and the partitions' first descriptor later
    // supplies the dof columns for SetupSkinJacData.
    registry.emplace_or_replace<CContactPartitions>(skin,
                                                    InitializeContactPartitions(registry, skin, skeleton, strategies));
}

} // namespace tarvo

namespace tarvo::articulated::compound {
namespace {

using ConstVector = DSkinningTransform::ConstVector;
using Vector = DSkinningTransform::Vector;

// A missing list and an empty one both give an empty span, which the code below reads as all
// nodes. A caller for whom the two differ has to test the pointer itself, as ResolveSkinning does.
Span<const int> NodesOf(const CActiveUniqueNodes* active) {
    return active != nullptr ? Span<const int>(active->nodes.data(), active->nodes.size()) : Span<const int>();
}

// Position v of the slice: the skinned world position turned into the root frame, less the
// reference position.
void ToRootFrameDisplacement(const TransformRT& rootInverse, const Matrix<float, -1, 1>& reference, float* slice,
                             int32_t v) {
    // The position is copied out before its slot is overwritten. With the root moved by (1, 0, 0)
    // and unrotated, world (1, 2, 3) becomes local (0, 2, 3), and a reference of (0, 2, 2.5)
    // leaves (0, 0, 0.5). Running this twice on a node would take the displacement for a world
    // position.
    const NdArray<float, 3> world{slice[3 * v], slice[3 * v + 1], slice[3 * v + 2]};
    const NdArray<float, 3> local = rootInverse.TransformPoint(world);
    for (int k = 0; k < 3; ++k) {
        slice[3 * v + k] = local[k] - reference[3 * v + k];
    }
}

} // namespace

// Captures the link poses at the time of the call, both in the world and relative to the root.
// Bone i is group member i, so the members' order has to agree with the bone indices in the
// skinning data.
SkinningParams CreateSkinningParams(const Registry& registry, entt::entity skeleton, bool allowUnusedBones,
                                    Error& error) {
    SkinningParams params;
    if (!error.IsOK()) {
        return params;
    }
    const auto* members = registry.try_get<CGroupMembers>(skeleton);
    if (members == nullptr) {
        TARVO_SET_ERROR(error, "Not a compound actor");
        return params;
    }
    params.parameterizationScale = 1.0f;
    const size_t L = members->actors.size();
    params.referenceFrames.initialWorldFromBone.resize(L);
    params.referenceFrames.referenceRootFromBone.resize(L);
    TransformRT root;
    // The root frame is read from the first member. A group without members gets empty frame lists
    // and never reaches that lookup.
    if (L > 0) {
        root = registry.get<CRootTransform>(members->actors[0]).worldFromLocal;
    }
    const TransformRT rootInverse = root.Inverse();
    for (size_t i = 0; i < L; ++i) {
        const TransformRT& pose = registry.get<CRigidState<TimeStep::Current>>(members->actors[i]).value;
        params.referenceFrames.initialWorldFromBone[i] = pose;
        // Taking the root out makes the reference pose independent of where the robot stands in
        // the world, matching the root-frame reference positions of the mesh.
        params.referenceFrames.referenceRootFromBone[i] = rootInverse * pose;
    }
    params.allowUnusedBones = allowUnusedBones;
    return params;
}

// Skins in two passes over one buffer: the transform writes world positions into the displacement
// slice, then each is turned into a root-frame displacement in place. With AllNodes the active
// list is ignored. Otherwise no list means every node, an empty list means no work, and a filled
// one means just its nodes.
template <TimeStep S, bool AllNodes>
void ResolveSkinning(const CArticulatedLinkTransforms<S>& links, const CRootTransform& root,
                     const CArticulatedSkinningData& skinning, const CActiveUniqueNodes* active,
                     CSkinnedDisplacement<S>& displacement) {
    const Matrix<float, -1, 1>& reference = skinning.referencePositions;
    const Span<const int> nodes = AllNodes ? Span<const int>() : NodesOf(active);
    // This has to come before the transform, where an empty span would stand for the whole mesh
    // instead of for nothing.
    if (!AllNodes && active != nullptr && nodes.empty()) {
        return;
    }
    float* slice = displacement.value.Data();
    // Until the loops below have finished, the slice holds world positions, so nothing may read it
    // as displacements in between.
    skinning.skinningTransform.Transform(Span<const TransformRT>(links.value.data(), links.value.size()),
                                         ConstVector(reference.Data(), reference.Rows()),
                                         Vector(slice, displacement.value.Rows()), nodes);
    const TransformRT rootInverse = root.worldFromLocal.Inverse();
    if (nodes.empty()) {
        const int32_t n = reference.Rows() / 3;
        for (int32_t v = 0; v < n; ++v) {
            ToRootFrameDisplacement(rootInverse, reference, slice, v);
        }
        return;
    }
    // Nodes off the list keep the displacement of an earlier call. A node listed twice would be
    // converted twice and come out wrong, so the list must hold each node once.
    for (const int v : nodes) {
        ToRootFrameDisplacement(rootInverse, reference, slice, v);
    }
}

// The template body is in this source file, so other files can use only the combinations
// instantiated here. A stage-start pass over all nodes is not among them.
template void ResolveSkinning<TimeStep::Current, false>(const CArticulatedLinkTransforms<TimeStep::Current>&,
                                                        const CRootTransform&, const CArticulatedSkinningData&,
                                                        const CActiveUniqueNodes*,
                                                        CSkinnedDisplacement<TimeStep::Current>&);
template void ResolveSkinning<TimeStep::StageStart, false>(const CArticulatedLinkTransforms<TimeStep::StageStart>&,
                                                           const CRootTransform&, const CArticulatedSkinningData&,
                                                           const CActiveUniqueNodes*,
                                                           CSkinnedDisplacement<TimeStep::StageStart>&);
template void ResolveSkinning<TimeStep::Current, true>(const CArticulatedLinkTransforms<TimeStep::Current>&,
                                                       const CRootTransform&, const CArticulatedSkinningData&,
                                                       const CActiveUniqueNodes*,
                                                       CSkinnedDisplacement<TimeStep::Current>&);

// Refreshes the sparse derivative of the node positions by the bone transforms. The reference
// positions come in as an argument, so a caller may supply others than those stored in the
// skinning data.
void ResolveSkinningJacobianDBones(Span<const TransformRT> bones, const Matrix<float, -1, 1>& positions,
                                   ArticulatedSkinningData& skinning, const CActiveUniqueNodes* active) {
    skinning.skinningTransform.DTransformDBones(bones, ConstVector(positions.Data(), positions.Rows()),
                                                skinning.positionsWrtBones, NodesOf(active));
}

// Applies the chain rule: the positions' derivative by the bones times the bones' derivative by
// the dofs. The link transforms and the Jacobian must belong to the same robot state, or the
// product mixes two poses.
void ResolveSkinningJacobianDJoints(const CArticulatedLinkTransforms<TimeStep::Current>& links,
                                    const CArticulatedJacobian& jacobian, const CActiveUniqueNodes* active,
                                    CArticulatedSkinningData& skinning) {
    ResolveSkinningJacobianDBones(Span<const TransformRT>(links.value.data(), links.value.size()),
                                  skinning.referencePositions, skinning, active);
    const ConstRowView J(jacobian.value.Data(), jacobian.value.Rows(), jacobian.value.Cols());
    const auto& S = skinning.positionsWrtBones;
    const Span<const int> nodes = NodesOf(active);
    // Unlike in ResolveSkinning, an empty list leads to the full product here, just as a missing
    // one does.
    if (nodes.empty()) {
        MultiplySparseDense(skinning.positionsWrtDofs, S, J);
        return;
    }
    // Only the listed nodes' rows; the others keep their values.
    const int32_t numNodes = skinning.referencePositions.Rows() / 3;
    const int64_t entries = int64_t(S._idx.size());
    // Aims at about 100000 units of work per task, using the mesh's average entries per node. With
    // 1000 nodes, 36000 entries and 10 columns, the total is 720000 and a task takes 138 nodes.
    // The inner limits keep the divisor above zero when there are no entries or no columns.
    const int64_t grain = std::max<int64_t>(
        1, int64_t(numNodes) * 100000 / std::max<int64_t>(1, 2 * entries * std::max<int32_t>(1, J.Cols())));
    ParallelForRange("SparseMatrixProduct", 0, int(nodes.size()), int(std::min<int64_t>(grain, INT_MAX)), INT_MAX,
                     [&](int first, int end) {
                         for (int i = first; i < end; ++i) {
                             const int v = nodes[size_t(i)];
                             // The end row is exclusive: node 5 updates rows 15, 16 and 17. Since
                             // the list names each node once, no two tasks write the same rows.
                             // The output's column count must equal J's, because this path steps
                             // through it by J's width.
                             SparseDenseRows(S, J, skinning.positionsWrtDofs, 3 * v, 3 * v + 3);
                         }
                     });
}

// Brings the current displacements up to date with the current link transforms, which have to be
// computed beforehand. The active list is taken as a pointer because a skin without one is skinned
// in full.
void UpdateDerivedStatePipeline(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](const CArticulatedLinkTransforms<TimeStep::Current>& links, const CRootTransform& root,
                                  const CArticulatedSkinningData& skinning, const CActiveUniqueNodes* active,
                                  CSkinnedDisplacement<TimeStep::Current>& displacement) {
                                   ResolveSkinning<TimeStep::Current, false>(links, root, skinning, active, displacement);
                               });
    }
}

// Kept apart from the displacement update, so positions can be refreshed without paying for the
// matrix product. The link Jacobian must be current before this runs.
void UpdateSkinJacobians(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](const CArticulatedLinkTransforms<TimeStep::Current>& links,
                                  const CArticulatedJacobian& jacobian, const CActiveUniqueNodes* active,
                                  CArticulatedSkinningData& skinning) {
                                   ResolveSkinningJacobianDJoints(links, jacobian, active, skinning);
                               });
    }
}

// Covers all nodes, whereas the updates for listed nodes leave the rest behind. Afterwards the
// whole mesh agrees with the final link transforms.
void ResolveSkinsAfterStep(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](const CArticulatedLinkTransforms<TimeStep::Current>& links, const CRootTransform& root,
                                  const CArticulatedSkinningData& skinning,
                                  CSkinnedDisplacement<TimeStep::Current>& displacement) {
                                   ResolveSkinning<TimeStep::Current, true>(links, root, skinning, nullptr, displacement);
                               });
    }
}

// Uses the links and displacements of the stage start alone, leaving the current slice untouched.
// The active list applies here too, so the two slices agree on which nodes are refreshed.
void ResolveSkinsAtStageStart(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](const CArticulatedLinkTransforms<TimeStep::StageStart>& links,
                                  const CRootTransform& root, const CArticulatedSkinningData& skinning,
                                  const CActiveUniqueNodes* active,
                                  CSkinnedDisplacement<TimeStep::StageStart>& displacement) {
                                   ResolveSkinning<TimeStep::StageStart, false>(links, root, skinning, active,
                                                                                displacement);
                               });
    }
}

// Fits a box around the skinned mesh. Rest coordinates plus displacements are positions in the
// root frame, so the box is expressed there too. S selects which displacements are read; the
// result goes to the current volume in either case.
template <TimeStep S>
void UpdateBounds(entt::get_t<TagCompoundActor>, const CTriangularMesh& mesh, const CFinalDisplacementRef<S>& displacement,
                  CBoundingVolume<TimeStep::Current>& volume) {
    const std::vector<NdArray<float, 3>>& rest = mesh.mesh->GetCoordinates();
    // The shorter of the two lengths decides, so neither array is read past its end, and a
    // negative count becomes zero nodes.
    const size_t nodes = std::min(rest.size(), size_t(std::max(displacement.count, 0) / 3));
    const Aabb box = CalcAabbWithDisplacements(
        Span<const NdArray<float, 3>>(rest.data(), nodes),
        Span<const NdArray<float, 3>>(reinterpret_cast<const NdArray<float, 3>*>(displacement.data), nodes));
    // The box is aligned with the root frame's axes, so only centre and half extents are set.
    // Corners (0, 0, 0) and (2, 4, 1) give centre (1, 2, 0.5) and half extents (1, 2, 0.5). The
    // fourth component is 1 for the point and 0 for the extents.
    Obb obb;
    obb.transform.translation = Simd<float, 4>{0.5f * (box.min[0] + box.max[0]), 0.5f * (box.min[1] + box.max[1]),
                                               0.5f * (box.min[2] + box.max[2]), 1.0f};
    obb.halfExtents = Simd<float, 4>{0.5f * (box.max[0] - box.min[0]), 0.5f * (box.max[1] - box.min[1]),
                                     0.5f * (box.max[2] - box.min[2]), 0.0f};
    volume.localShape = obb;
}

template void UpdateBounds<TimeStep::Current>(entt::get_t<TagCompoundActor>, const CTriangularMesh&,
                                              const CFinalDisplacementRef<TimeStep::Current>&,
                                              CBoundingVolume<TimeStep::Current>&);
template void UpdateBounds<TimeStep::StageStart>(entt::get_t<TagCompoundActor>, const CTriangularMesh&,
                                                 const CFinalDisplacementRef<TimeStep::StageStart>&,
                                                 CBoundingVolume<TimeStep::Current>&);

// Fills one contact's Jacobian by chaining two maps. The outer one leads from the contact's sample
// points and collider rotations to the element nodes, the inner one from those nodes to the
// robot's dofs. The entry's contact and Jacobian pointers are followed unchecked, so both must be
// set.
template <typename E>
void SetupSkinJacData(const FemDiscretization<E>& elements, const CContactPartitions& partitions,
                      const CArticulatedSkinningData& skinning, const CDofOffset& offset, CollJacEntry& entry) {
    const ContactDetectionResult& collision = *entry._contact;
    const ContactPartition& partition = partitions.partitions[size_t(collision.partitionIndex)];
    // The partition's first descriptor must hold an index group, as std::get throws for any other
    // alternative. Its indices name the dof columns this partition uses.
    const IndexGroupsDescriptor& columns = std::get<IndexGroupsDescriptor>(partition.descriptors.at(0));
    const articulated::JacobianMatrix& S = skinning.positionsWrtDofs;
    // The inner map looks at the stored derivative through a view, so that matrix may be neither
    // resized nor refreshed while contacts are being set up.
    dmap::DMapSkinning<false> inner(0, dmap::DMapSkinning<false>::JacobianView(S.Data(), S.Rows(), S.Cols()),
                                    Span<int const>(columns.indices.data(), columns.indices.size()), offset.dofsOffset);
    const auto& rotations = collision.colliderRotations;
    dmap::DMapQuad<E> outer(Span<E const>(elements.femElements.data(), elements.femElements.size()),
                            Span<const dmap::RotationRows>(rotations.data(), rotations.size()));
    auto chain = dmap::MakeChain(outer, inner);
    Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
    chain.ComputeJacobianBlocks(Span<int const>(collision.sampleIndices.data(), collision.sampleIndices.size()), slices);
    // Compression has to wait until the chain has written the slice's blocks and their indices.
    slices[0].CompressIndices();
}

template <typename E>
void SetupSkinCollidingJacobians(const FemDiscretization<E>& elements, DynamicArray<CollJacEntry*>& entries,
                                 const CContactPartitions& partitions, const CArticulatedSkinningData& skinning,
                                 const CDofOffset& offset) {
    // A grain of 1 lets single contacts be spread over the workers. The tasks share the elements,
    // partitions and skinning data read-only, and each writes through its own entry.
    ParallelForRange("SetupCollidingJacobiansArticulatedCompound", 0, int(entries.size()), 1, INT_MAX,
                     [&](int first, int end) {
                         for (int i = first; i < end; ++i) {
                             SetupSkinJacData(elements, partitions, skinning, offset, *entries[size_t(i)]);
                         }
                     });
}

// The two tag parameters carry no data; they restrict the system to articulated actors that are
// not blended.
template <typename Discretization>
void SetupCollidingJacobians(entt::get_t<TagArticulatedActor>, entt::exclude_t<TagBlendedActor>,
                             const Discretization& discretization, const CDofOffset& offset,
                             const CArticulatedSkinningData& skinning, const CContactPartitions& partitions,
                             CCollJacs<CollRole::Colliding>& jacobians) {
    // Declared before the array that draws on it, so it is destroyed after the array. The pointer
    // list lives only for this call.
    InlineFiloAllocator<2048> arena;
    DynamicArray<CollJacEntry*> entries(&arena);
    AppendEntriesToFill(jacobians, entries);
    if (entries.empty()) {
        return;
    }
    // Resolving the element type once out here keeps the variant's dispatch out of the loop over
    // contacts.
    std::visit([&](const auto& fem) { SetupSkinCollidingJacobians(fem, entries, partitions, skinning, offset); },
               discretization.value);
}

// Runs the set-up once for each kind of discretization. Tetrahedral skins carry the boundary kind
// and triangular ones the surface kind, as InitDiscretizationSkinMesh assigns them.
void SetupSkinContactJacobians(Registry& registry, Span<const entt::entity> compounds) {
    if (compounds.empty()) {
        return;
    }
    // Without another worker both run here and nothing is counted.
    std::optional<TaskSemaphore> own;
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(ecs::detail::SchedulerWithOtherWorkers() != nullptr, own);
    using ecs::detail::ScheduleInvokeForEachImpl;
    ScheduleInvokeForEachImpl(semaphore, "articulated::compound::SetupCollidingJacobians<CFemBoundaryDiscretization>",
                              &SetupCollidingJacobians<CFemBoundaryDiscretization>, registry, compounds);
    ScheduleInvokeForEachImpl(semaphore, "articulated::compound::SetupCollidingJacobians<CFemSurfaceDiscretization>",
                              &SetupCollidingJacobians<CFemSurfaceDiscretization>, registry, compounds);
    // The scheduled work refers to the registry, the caller's span and possibly the local
    // semaphore, so the function must not return before it has finished.
    semaphore.Wait();
}

template <int Q> using SurfaceElement = triangular::Pk2DElement<1, Q>;

// Instantiates both templates for one element type so that other source files can link against
// them. Using a further quadrature count from outside needs its own line in the list below.
#define TARVO_SKIN_JACOBIANS(E)                                                                                        \
    template void SetupSkinJacData<E>(const FemDiscretization<E>&, const CContactPartitions&,                          \
                                      const CArticulatedSkinningData&, const CDofOffset&, CollJacEntry&);              \
    template void SetupSkinCollidingJacobians<E>(const FemDiscretization<E>&, DynamicArray<CollJacEntry*>&,            \
                                                 const CContactPartitions&, const CArticulatedSkinningData&,           \
                                                 const CDofOffset&);
TARVO_SKIN_JACOBIANS(TraceElement<1>)
TARVO_SKIN_JACOBIANS(TraceElement<3>)
TARVO_SKIN_JACOBIANS(TraceElement<6>)
TARVO_SKIN_JACOBIANS(TraceElement<7>)
TARVO_SKIN_JACOBIANS(TraceElement<12>)
TARVO_SKIN_JACOBIANS(TraceElement<16>)
TARVO_SKIN_JACOBIANS(SurfaceElement<1>)
TARVO_SKIN_JACOBIANS(SurfaceElement<3>)
TARVO_SKIN_JACOBIANS(SurfaceElement<6>)
TARVO_SKIN_JACOBIANS(SurfaceElement<7>)
TARVO_SKIN_JACOBIANS(SurfaceElement<12>)
TARVO_SKIN_JACOBIANS(SurfaceElement<16>)
#undef TARVO_SKIN_JACOBIANS

template void SetupCollidingJacobians<CFemBoundaryDiscretization>(entt::get_t<TagArticulatedActor>,
                                                                  entt::exclude_t<TagBlendedActor>,
                                                                  const CFemBoundaryDiscretization&, const CDofOffset&,
                                                                  const CArticulatedSkinningData&,
                                                                  const CContactPartitions&,
                                                                  CCollJacs<CollRole::Colliding>&);
template void SetupCollidingJacobians<CFemSurfaceDiscretization>(entt::get_t<TagArticulatedActor>,
                                                                 entt::exclude_t<TagBlendedActor>,
                                                                 const CFemSurfaceDiscretization&, const CDofOffset&,
                                                                 const CArticulatedSkinningData&,
                                                                 const CContactPartitions&,
                                                                 CCollJacs<CollRole::Colliding>&);

} // namespace tarvo::articulated::compound

namespace tarvo::dmap {

// Last link of the chain built in SetupSkinJacData: it receives the nodes the outer map asks for
// and writes their rows for the chosen dof columns into the map's slice.
void DMapSkinning<false>::ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
    // Repeats the asserted condition so that a missing slice is never indexed, even in builds
    // where assertions are compiled out. An empty node list leaves the slice as it was.
    if (outJacsY.size() <= _slice || indsX.empty()) {
        return;
    }
    WriteSkinJacobianRows(_skinningJacobian, _dofColumns, _dofOffset, indsX, outJacsY[_slice]);
}

} // namespace tarvo::dmap
