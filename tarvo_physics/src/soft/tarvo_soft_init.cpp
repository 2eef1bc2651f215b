/*
 * Turns a creation request into a soft actor by adding components to an entity in a fixed order:
 * identity, material, energy tags and meshes, state vectors, system block and discretizations,
 * optional pivot, boundary, collider, contact samples and mass. Later steps read what earlier ones
 * stored: views point into the state vectors' buffers, the mass matrix takes its size from the
 * system block, and the contact side asks which collider type was recorded. Problems are reported
 * through the Error handed down the steps, and nothing is rolled back, so an entity whose creation
 * failed keeps the components it had received. A separate routine registers component types and
 * the soft query fills with a registry.
 */
#include "soft/tarvo_soft_init.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/tetrahedral_map.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_contact_response.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture_attributes.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace soft {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CActorAsyncContactSemaphore>(registry);
    ecs::RegisterComponent<CRigidTransformEval>(registry);
    ecs::RegisterComponent<EvalPoint>(registry);
    ecs::RegisterComponent<CSkinnedEnergy>(registry);
    ecs::RegisterComponent<CStressDisplacementRef>(registry);
    ecs::RegisterComponent<CSoftExportParams>(registry);
    // The routine table is taken by reference from the registry, so the soft fills are written
    // into it in place.
    SetSoftQueryFills(GetQueryFillRoutines(registry));
}

} // namespace soft

namespace {

using Registry = entt::basic_registry<entt::entity>;

// Steps 1 and 2: the refusals that end creation at once, and the warnings.
void ValidateSoftActorParams(const SoftActorParams& params, bool forSkinnedActor, Error& error) {
    // With all three switches off AssembleBody would have no body term to add. A body made for a
    // skinned actor is exempt from this check.
    if (!forSkinnedActor && !params.hasInertia && !params.hasGravity && !params.hasStress) {
        TARVO_SET_ERROR(error, "Soft actors must have at least one of inertia, gravity or stress enabled.");
    }
    // The checks run one after another without an early return; InitSoftActor tests error once,
    // after all of them.
    ValidateSoftMaterialParams(params.material, error);
    ValidateContactParams(params.contact, error);
}

// Neither case ends creation. The mass part of the Hessian is 1 / h^2 + alpha / h with inertia and
// 0 without it, so alpha drops out, and stiffness damping is switched on only together with
// stress.
void WarnAboutInactiveDamping(const SoftActorParams& params) {
    if (!params.hasInertia && params.material.massDampingCoefficient > 0.0f) {
        TARVO_LOG_WARNING("Nonzero soft mass damping inactive because hasInertia is false.\n");
    }
    if (!params.hasStress && params.material.stiffnessDampingCoefficient > 0.0f) {
        TARVO_LOG_WARNING("Nonzero soft stiffness damping inactive because hasStress is false.\n");
    }
}

// Every state vector is made with its final length in DOFs, and the returned reference lets the
// caller build views on the buffer.
template <typename Slice> Slice& EmplaceSlice(Registry& registry, entt::entity e, int32_t size) {
    return registry.emplace<Slice>(e, size);
}

// The 3 x 3 block-sparse system block over the structure's node pattern, one block row per node of
// the mesh (nodes no element uses get empty rows), all values zero.
OwningBlockSparseMatrix<3> MakeBlockMatrix(const NodalBasedStructure& structure, int numNodes) {
    // The node graph maps directly onto block rows: its offsets become the row starts and its
    // targets the block columns. Both are copied, since the structure keeps its own.
    const OwningGraph& pattern = structure.nodeNeighbours;
    DynamicArray<int> ptr(pattern.offsets);
    // The padding loop below reads ptr.back(), so there must be at least the leading 0.
    if (ptr.empty()) {
        ptr.push_back(0);
    }
    // Repeating the last offset makes a row of length zero. With offsets {0, 3, 6, 9} and a mesh
    // of 5 nodes, 9 is appended twice, giving the 6 entries that 5 rows need; rows 3 and 4 then
    // hold no blocks.
    while (isize(ptr) < numNodes + 1) {
        ptr.push_back(ptr.back());
    }
    DynamicArray<int> idx(pattern.targets);
    DynamicArray<float> values;
    // Nine floats a block, so 16 stored blocks take 144 floats. The size has to be read before idx
    // is moved into the matrix.
    values.Resize(9 * idx.size(), 0.0f);
    return OwningBlockSparseMatrix<3>(numNodes, std::move(ptr), std::move(idx), std::move(values));
}

// The mean length of the boundary's edges: the element scale at the surface.
float MeanBoundaryEdgeLength(const TetrahedralMesh& mesh) {
    const std::vector<NdArray<int, 2>>& edges = mesh.GetBoundaryMesh()->GetEdges();
    const std::vector<NdArray<float, 3>>& x = mesh.GetBoundaryMesh()->GetCoordinates();
    double sum = 0.0;
    for (const NdArray<int, 2>& edge : edges) {
        const NdArray<float, 3>& a = x[size_t(edge[0])];
        const NdArray<float, 3>& b = x[size_t(edge[1])];
        // Each difference is taken in float; the cast on the first factor then makes the product
        // and the running sum double, so many short edges add up without losing digits.
        sum += std::sqrt(double(a[0] - b[0]) * (a[0] - b[0]) + double(a[1] - b[1]) * (a[1] - b[1]) +
                         double(a[2] - b[2]) * (a[2] - b[2]));
    }
    // A boundary without edges gives 0 instead of a division by zero.
    return edges.empty() ? 0.0f : float(sum / double(edges.size()));
}

// Step 3: identity, placement and the integrator's per-actor state.
void EmplaceSoftIdentity(Registry& registry, entt::entity e, const SoftActorParams& params) {
    // The soft output queries select their actors by TagSoftActor, so without it none of them
    // would refresh for this entity.
    registry.emplace<TagSoftActor>(e);
    registry.emplace<TagDeformableActor>(e);
    auto& info = registry.emplace<CActorInfo>(e);
    info.name = params.name;
    info.type = ActorType::Soft;
    registry.emplace<CDofOffset>(e);
    registry.emplace<CSoftExportParams>(e).boundaryElementType = params.boundaryElementType;
    EmplaceContactLayer(registry, e, params.layer);
    registry.emplace<CRootTransform>(e).worldFromLocal = params.worldFromLocal;
    registry.emplace<CTimeIntegratorState>(e);
    registry.emplace<CConvergenceStatus>(e);
}

// Step 4: the material record, then the shape's per-element data of the same model.
CSoftMaterialParams& EmplaceSoftMaterial(Registry& registry, entt::entity e, const SoftActorParams& params,
                                         const TetrahedralMeshShape& shape, int32_t numTets, Error& error) {
    // This accepts an entity that already has a material record. The plain emplace used for the
    // other components requires that the entity does not have the component yet.
    auto& material = registry.emplace_or_replace<CSoftMaterialParams>(e);
    soft::SetMaterialParams(params.material, material);
    // Per-element data of another material model is passed over without an error, and the record
    // made from params.material stands alone. Only matching data can set error here, which
    // InitSoftActor tests right afterwards.
    if (const auto& data = shape.GetMaterial(); data != nullptr && data->type == params.material.type) {
        soft::SetMaterialParamsField(data.get(), numTets, material, error);
    }
    return material;
}

// Steps 5 and 6: the energy terms, the shape and its meshes.
void EmplaceSoftEnergyAndMeshes(Registry& registry, entt::entity e, const SoftActorParams& params,
                                const std::shared_ptr<const TetrahedralMeshShape>& shape) {
    // The tags carry no data: AssembleBody takes them as optional tags, and their presence alone
    // switches a term on.
    if (params.hasInertia) {
        registry.emplace<TagUseInertia>(e);
    }
    if (params.hasStress) {
        registry.emplace<TagUseStress>(e);
    }
    if (params.hasGravity) {
        registry.emplace<TagUseGravity>(e);
    }
    // Added whatever the switches say, because AssembleBody takes it as a required component and
    // would otherwise not run for this entity.
    registry.emplace<CSkinnedEnergy>(e);
    const std::shared_ptr<const TetrahedralMesh>& mesh = shape->GetMesh();
    registry.emplace<CShape>(e).shape = shape;
    // The tetrahedral and the simplicial component share ownership of one mesh; nothing is copied.
    registry.emplace<CTetrahedralMesh>(e).mesh = mesh;
    registry.emplace<CSimplicialMesh>(e).mesh = mesh;
    registry.emplace<CSurfaceMesh>(e, shape->GetSurfaceMesh());
    const MeshShapeAttachments& attachments = shape->GetAttachments();
    // The visual mesh and its embedding are only useful as a pair, so a shape with just one of
    // them gets no visual component.
    if (attachments.visualMesh != nullptr && attachments.visualEmbedding != nullptr) {
        registry.emplace<CVisualMesh>(e, attachments.visualMesh, attachments.visualEmbedding);
    }
}

// Steps 7 and 8: the solver's bookkeeping and the state vectors, sized once: the views hold their
// buffers. Returns the current displacement.
soft::SoftDisplacement& EmplaceSoftState(Registry& registry, entt::entity e, int32_t dofs) {
    registry.emplace<CDirichletBC<float>>(e);
    registry.emplace<CPrevRigidVelocity>(e);
    auto& dofInfo = registry.emplace<CActorDofInfo>(e);
    // Both sizes equal the DOF count, three a node: a mesh of 100 nodes gives 300.
    dofInfo.dofsSize = dofs;
    dofInfo.poseSize = dofs;
    auto& current = EmplaceSlice<soft::SoftDisplacement>(registry, e, dofs);
    EmplaceSlice<soft::SoftDisplacementPrevious>(registry, e, dofs);
    auto& stageStart = EmplaceSlice<soft::SoftDisplacementStageStart>(registry, e, dofs);
    registry.emplace<CIntegrationDisplacementSlices>(e, dofs);
    EmplaceSlice<soft::SoftVelocity>(registry, e, dofs);
    EmplaceSlice<soft::SoftVelocityPrevious>(registry, e, dofs);
    EmplaceSlice<soft::SoftVelocityStageStart>(registry, e, dofs);
    registry.emplace<soft::SoftVelocitySlices>(e, dofs);
    // Emplacing another component may move a storage's elements, never their heap buffers.
    registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(e, current.value);
    registry.emplace<CFinalDisplacementRef<TimeStep::StageStart>>(e, stageStart.value);
    // Starts as a view of the current displacement, so the elastic energy query reads that vector
    // unless the view is pointed elsewhere. Resizing the displacement would leave this pointer and
    // length stale.
    registry.emplace<CStressDisplacementRef>(e, CStressDisplacementRef{current.Size(), current.Data()});
    return current;
}

// What steps 9 to 12 make and the later steps read.
struct SoftSystemParts {
    // These are references to components held by the registry, so the struct is for use within one
    // creation only, and none of the components may be removed while it is in use.
    CNodalBasedStructure& structure;
    CLocal2GlobalMap& map;
    CFullSparsityPattern& pattern;
    CActorSnle& snle;
    FemDiscretization<tetrahedral::Pk3DElement<1, 1>>& low;
    FemDiscretization<tetrahedral::Pk3DElement<1, 4>>& fourPoint;
};

// Steps 9 to 12: the nodal structure, the local-to-global map, the sparsity and the system block,
// and the volume discretizations.
SoftSystemParts EmplaceSoftSystem(Registry& registry, entt::entity e, const TetrahedralMesh& mesh,
                                  Span<const NdArray<int, 4>> tetrahedra, int32_t numNodes, int32_t dofs) {
    auto& structure = registry.emplace<CNodalBasedStructure>(e, NodalBasedStructure(tetrahedra));
    auto& map = registry.emplace<CLocal2GlobalMap>(e);
    // Three DOFs a node, matching the length of the state vectors. The sparsity graph below is
    // derived from this map, so the map must be initialized first.
    map.value.Initialize(mesh, 3);
    auto& pattern = registry.emplace<CFullSparsityPattern>(e);
    pattern.value = MakeSparsityGraph(map.value, dofs);
    // Index 0 picks the 3 x 3 block-sparse alternative of the variant. EmplaceSoftMass reads it
    // back with std::get<0>, which would throw if another alternative were stored here.
    auto& snle = registry.emplace<CActorSnle>(e, DResidualMatrix{std::in_place_index<0>, MakeBlockMatrix(structure, numNodes)});
    registry.emplace<CActorConvergenceWeights>(e);
    // Starts without a stored material or element terms, so the first assembly pass has nothing to
    // reuse and evaluates its elements.
    registry.emplace<soft::CSoftElementResults>(e);
    // One point is enough for elasticity: the displacement is linear over a tetrahedron, so its
    // gradient, and with it F, is constant there.
    auto& low = registry.emplace<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(
        e, MakeTetrahedralDiscretization<1>(mesh));
    // Mass integrates products of two linear shape functions, which are quadratic over the
    // element; a single point would not integrate them exactly, hence the four-point rule.
    auto& fourPoint = registry.emplace<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>(
        e, MakeTetrahedralDiscretization<4>(mesh));
    return SoftSystemParts{structure, map, pattern, snle, low, fourPoint};
}

// Step 13: the recentring pivot, the element point it sits in and the rigid transform read there.
void EmplaceRecenteringPivot(Registry& registry, entt::entity e, const TetrahedralMesh& mesh,
                             const SoftSystemParts& parts, const soft::SoftDisplacement& current) {
    int pivotElement = -1;
    NdArray<float, 3> pivot{};
    const bool pivotFound = mesh.GetRigidPivot(pivotElement, pivot);
    TARVO_ASSERT_MSG(pivotFound, "No recentering pivot; something went wrong");
    TARVO_ASSERT(pivotElement >= 0);
    TARVO_ASSERT(pivotElement < (int)parts.low.femElements.size());
    // Repeats the asserted conditions, so that where asserts do nothing the actor merely goes
    // without its recentring components instead of femElements being indexed out of range.
    if (pivotFound && pivotElement >= 0 && pivotElement < isize(parts.low.femElements)) {
        const soft::EvalPoint point = soft::MakeEvalPoint(parts.low.femElements[size_t(pivotElement)], pivot);
        TARVO_ASSERT_MSG(point.IsValid(), "The EvalPoint should be valid because the element index is valid");
        const auto& stored = registry.emplace<soft::EvalPoint>(e, point);
        auto& eval = registry.emplace<CRigidTransformEval>(e);
        // Evaluated at once from the current displacement, so the rigid transform can be read
        // before any step has run. It reads the map, which EmplaceSoftSystem must have
        // initialized.
        soft::UpdateRigidTransformEval(current, parts.map, stored, eval);
        registry.emplace<CMeshPivot>(e).value = pivot;
        registry.emplace<RecenteringParams>(e);
    }
}

// Step 14: the boundary faces, their map and structure.
CFemBoundaryDiscretization& EmplaceSoftBoundary(Registry& registry, entt::entity e,
                                                ActorBoundaryElementType boundaryElementType,
                                                const TetrahedralMesh& mesh, Span<const NdArray<int, 4>> tetrahedra,
                                                const SoftSystemParts& parts) {
    auto& boundary = registry.emplace<CFemBoundaryDiscretization>(
        e, MakeBoundaryDiscretization(boundaryElementType, mesh, parts.low));
    // The face type depends on the requested boundary element type, so the node lists are built
    // generically; all that is needed from a face is the index of its parent tetrahedron.
    std::visit(
        [&](const auto& faces) {
            // A compressed list of nodes per face. Two faces give offsets {0, 4, 8} and eight
            // targets; the leading 0 is why one more offset than faces is reserved.
            OwningGraph faceNodes;
            faceNodes.offsets.Reserve(faces.femElements.size() + 1);
            faceNodes.offsets.push_back(0);
            for (const auto& face : faces.femElements) {
                const int parent = face.GetParentElementIndex();
                // All four nodes of the parent are listed, not just the three corners of the face.
                // Every node pair of a face is therefore a pair within one tetrahedron, for which
                // the volume pattern already has a block. A tetrahedron with two boundary faces is
                // listed twice, once for each.
                for (int a = 0; a < 4; ++a) {
                    faceNodes.targets.push_back(tetrahedra[size_t(parent)][size_t(a)]);
                }
                faceNodes.offsets.push_back(int(faceNodes.targets.size()));
            }
            // Over the volume's block pattern: the faces' terms land in the actor's one matrix.
            registry.emplace<CBoundaryNodalBasedStructure>(
                e, NodalBasedStructure(faceNodes, parts.structure.nodeNeighbours));
            registry.emplace<CBoundaryLocal2GlobalMap>(e).value.Initialize(faceNodes, 3);
        },
        boundary.value);
    return boundary;
}

// Others meet the body through its own signed distance, looked up where the body now is: each point
// is mapped through the deformed tetrahedra to the rest shape's grid.
void EmplaceSdfCollider(Registry& registry, entt::entity e, const SoftActorRequest& request,
                        const std::shared_ptr<const TetrahedralMesh>& mesh, Error& error) {
    const SoftActorParams& params = request.params;
    // Leaves before any mapping, contact or collider component is added.
    if (request.experimentalParams.isRom) {
        TARVO_SET_ERROR(error, "Tetrahedral map SDF not supported for ROM actors.");
        return;
    }
    // Partners are sought before they touch, so points just outside map too: within one boundary
    // edge of the surface the closest tetrahedron's linear extension stands in for the body.
    const float reach = MeanBoundaryEdgeLength(*mesh);
    // Each call makes a new map over the shared rest mesh. Stage start and current are two
    // different deformed states, so one map could not serve both.
    const auto makeMap = [&]() {
        auto map = std::make_shared<TetrahedralMap>(mesh);
        map->SetOutsideReach(reach);
        return map;
    };
    auto& stageStartMap = registry.emplace<CSdfMapping<TimeStep::StageStart>>(e);
    stageStartMap.owned = makeMap();
    // A plain pointer to the object that owned keeps alive. It stays good when the component
    // itself is moved, but whoever replaces owned must set map again.
    stageStartMap.map = stageStartMap.owned.get();
    auto& currentMap = registry.emplace<CSdfMapping<TimeStep::Current>>(e);
    currentMap.owned = makeMap();
    currentMap.map = currentMap.owned.get();
    // Added here because the grid padding below is derived from it. The None case of
    // EmplaceSoftCollider adds its own, so an entity passes through only one of the two.
    const ContactParams& contact = registry.emplace<ContactParams>(e, params.contact);
    auto& collider = registry.emplace<CSdfCollider>(e);
    // A copy, as the request is const. Its padding is always replaced below: a default threshold
    // of 0.01 with 0.02 of extra padding makes the grid reach 0.03 beyond the surface.
    GridSdfParams sdf = request.experimentalParams.sdf;
    // The grid reaches as far out as contacts are sought.
    sdf.boundaryPaddingDist = contact.penaltyThresholdDefault + contact.penaltyThresholdExtraPadding;
    // Built once from the rest boundary. Deformation is left to the two maps, so the grid need not
    // be rebuilt as the body moves.
    auto grid = std::make_shared<GridSdf>(mesh->GetBoundaryMesh(), sdf, error);
    // If the grid could not be built, the collider component stays without one and error carries
    // the reason. The diagnostics come first because the move empties the local pointer.
    if (error.IsOK()) {
        LogSdfColliderDiagnostics(*grid, params.name.c_str());
        collider.sdf = std::move(grid);
    }
}

// Steps 15 and 16: the bounds and the collider. A refused collider kind is reported, and creation
// goes on for the caller to discard.
void EmplaceSoftCollider(Registry& registry, entt::entity e, const SoftActorRequest& request,
                         const std::shared_ptr<const TetrahedralMesh>& mesh, Error& error) {
    // Current and previous bounds both start as the mesh's own oriented box, so each holds a valid
    // shape before the first step.
    const Obb box = mesh->GetObb();
    registry.emplace<CBoundingVolume<TimeStep::Current>>(e, AnyShape{box});
    registry.emplace<CBoundingVolume<TimeStep::Previous>>(e, AnyShape{box});
    // Must exist before the switch, whose Sdf branch fetches it to overwrite the type. The refused
    // kinds leave it at None, so they get no collider-side Jacobians later.
    registry.emplace<CColliderInfo>(e).type = ColliderType::None;
    const int32_t colliderType = int32_t(request.experimentalParams.colliderType);
    TARVO_ASSERT_MSG(colliderType >= 0 && colliderType <= 7, "Invalid ColliderType");
    switch (request.experimentalParams.colliderType) {
    case ColliderType::Sphere:
    case ColliderType::Box:
    case ColliderType::Mesh:
    case ColliderType::Plane:
    case ColliderType::PointCloud:
        TARVO_SET_ERROR(error, "Unsupported ColliderType.");
        break;
    case ColliderType::None:
        // A body without a collider still gets contact samples on its boundary and can meet other
        // bodies' colliders through them, so it needs contact parameters too.
        registry.emplace<ContactParams>(e, request.params.contact);
        break;
    case ColliderType::Auto:
    case ColliderType::Sdf:
        EmplaceSdfCollider(registry, e, request, mesh, error);
        // What is stored is the resolved kind: a request for Auto is recorded as Sdf, and later
        // code does not have to handle Auto.
        registry.get<CColliderInfo>(e).type = ColliderType::Sdf;
        break;
    default:
        break;
    }
}

// The contact samples, one a quadrature point of every boundary face, and the response they are
// assembled from; then steps 17 and 18: only a collider kind other than None has collider-side
// Jacobians, and the semaphore the island assembly waits on.
void EmplaceSoftContactSide(Registry& registry, entt::entity e, const SoftActorRequest& request,
                            const CFemBoundaryDiscretization& boundary) {
    const int32_t colliderType = int32_t(request.experimentalParams.colliderType);
    // The sample count is fixed here from the boundary discretization: 200 faces with 3 quadrature
    // points each give 600 samples. The collider kind does not matter as long as it is in range,
    // so None gets samples as well.
    if (request.withContactComponents && colliderType >= 0 && colliderType <= 7) {
        deformable::EmplaceContactComponents(registry, e, CountQuadraturePoints(boundary));
        registry.emplace<CDeformablePointAsyncCollisionsResponse>(e);
    }
    // Reads the type recorded by EmplaceSoftCollider, not the requested one, so that step must
    // have run before.
    if (registry.get<CColliderInfo>(e).type != ColliderType::None) {
        registry.emplace<CCollJacs<CollRole::Collider>>(e);
    }
    // The count starts at 0, so a wait blocks until detection has signalled. Held by pointer, the
    // semaphore keeps its address if the registry moves the component.
    registry.emplace<CActorAsyncContactSemaphore>(e).asyncContactUpToDate = std::make_unique<TaskSemaphore>(0);
    registry.emplace<CConservativeStepBounds>(e);
}

// Step 19: the mass matrices, consistent, lumped and per element, from the material's density.
void EmplaceSoftMass(Registry& registry, entt::entity e, const SoftSystemParts& parts,
                     const CSoftMaterialParams& material) {
    auto& massMatrix = registry.emplace<CMassMatrix>(e);
    // One float for each value of the system block, in the same layout. PlanBodyPass compares the
    // two sizes and, when they agree, starts the Hessian as a scaled copy of these values.
    massMatrix.values.Resize(size_t(std::get<0>(parts.snle.fullDResidual)._v.size()), 0.0f);
    registry.emplace<CLumpedMassMatrix>(e);
    using FourPoint = FemDiscretization<tetrahedral::Pk3DElement<1, 4>>;
    auto& elementMasses = registry.emplace<CPerElementMassMatrix<FourPoint>>(e);
    elementMasses.values.Resize(size_t(parts.map.value.GetNumElements()));
    // Fills all three mass components in one call, so they have to be in place by now. The
    // elements' masses are integrated with the four-point discretization.
    soft::UpdateSoftMass(parts.snle, parts.map, parts.structure, material, parts.fourPoint, parts.pattern, massMatrix,
                         elementMasses, registry.get<CLumpedMassMatrix>(e), nullptr);
}

} // namespace

// The entity must be valid and still without these components, and error must come in OK, or
// creation ends at the first test. A failed validation or a missing mesh leaves the entity
// untouched; a material error leaves it partly filled; a collider error lets the remaining steps
// run. The caller has to look at error in every case.
void InitSoftActor(Registry& registry, entt::entity e, const SoftActorRequest& request, Error& error) {
    const SoftActorParams& params = request.params;
    const std::shared_ptr<const TetrahedralMeshShape>& shape = request.shape;
    // 1.
    ValidateSoftActorParams(params, request.forSkinnedActor, error);
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(shape != nullptr && shape->GetMesh() != nullptr, "mesh");
    // Tested before the first component is added, since everything below dereferences the shape
    // and its mesh.
    if (shape == nullptr || shape->GetMesh() == nullptr) {
        TARVO_SET_ERROR(error, "Cannot create actor. Requires a TetrahedralMeshShape.");
        return;
    }
    // 2.
    WarnAboutInactiveDamping(params);
    EmplaceSoftIdentity(registry, e, params);

    const std::shared_ptr<const TetrahedralMesh>& mesh = shape->GetMesh();
    const int32_t numNodes = mesh->GetNumNodes();
    const int32_t numTets = mesh->GetNumElements();
    // Counts every mesh node, including those no tetrahedron uses; their matrix rows are the empty
    // ones made by MakeBlockMatrix.
    const int32_t dofs = 3 * numNodes;

    const CSoftMaterialParams& material = EmplaceSoftMaterial(registry, e, params, *shape, numTets, error);
    if (!error.IsOK()) {
        return;
    }
    EmplaceSoftEnergyAndMeshes(registry, e, params, shape);
    const soft::SoftDisplacement& current = EmplaceSoftState(registry, e, dofs);
    const std::vector<int>& connectivity = mesh->GetElementConnectivity();
    // Views the flat index list as groups of four without copying: {0, 1, 2, 3, 1, 2, 3, 4} reads
    // as two tetrahedra. The list must hold 4 * numTets indices, and the span is good only while
    // the mesh lives, which the shape ensures.
    const Span<const NdArray<int, 4>> tetrahedra(reinterpret_cast<const NdArray<int, 4>*>(connectivity.data()),
                                                 size_t(numTets));
    const SoftSystemParts parts = EmplaceSoftSystem(registry, e, *mesh, tetrahedra, numNodes, dofs);
    if (request.experimentalParams.useRecentering) {
        EmplaceRecenteringPivot(registry, e, *mesh, parts, current);
    }
    const CFemBoundaryDiscretization& boundary =
        EmplaceSoftBoundary(registry, e, params.boundaryElementType, *mesh, tetrahedra, parts);
    EmplaceSoftCollider(registry, e, request, mesh, error);
    EmplaceSoftContactSide(registry, e, request, boundary);
    EmplaceSoftMass(registry, e, parts, material);
    // 20. The load its contacts' stiffness follows, kept by its island's steps.
    if (request.withContactComponents) {
        // Worked out from the entity's own components, so it comes after all of them, the mass
        // included, are in place.
        registry.emplace<CContactOwnWeightPressure>(e).pressure = soft::OwnWeightPressure(registry, e);
    }
}

} // namespace tarvo

// ---- reflection: "tarvo::CRigidTransformEval", captured

SR_BeginStruct(tarvo::CRigidTransformEval)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(value)
SR_EndStruct()
