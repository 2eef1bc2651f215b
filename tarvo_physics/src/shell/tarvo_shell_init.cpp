/*
 * Builds a shell actor on an entity from its parameters and a triangle mesh shape. Input is
 * validated first, then components are attached in dependency order: state vectors, bending
 * stencils and their dof map, the sparsity pattern and system block made from that map, the
 * triangle elements, the contact surface and the collider. The consistent mass comes last, since
 * it is assembled over the system block's pattern with the material's density, and is then lumped.
 * Failures are reported through the error argument followed by an early return.
 */
#include "shell/tarvo_shell_init.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable.h"
#include "actor/tarvo_discretization.h"
#include "shell/tarvo_shell.h"
#include "shell/tarvo_shell_assembly.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using OnePointTriangles = FemDiscretization<triangular::Pk2DElement<1, 1>>;
using ThreePointTriangles = FemDiscretization<triangular::Pk2DElement<1, 3>>;
using TriangleMass = NdArray<float, 9, 9>;

// Both aliases fix the default displacement layer, so S alone selects which moment of the step a
// vector belongs to.
template <TimeStep S> using Displacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, S>;
template <TimeStep S> using Velocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, S>;

// The smallest normal float serves as a floor for the metric determinant: its reciprocal, about
// 8.5e37, is still finite, while that of a small enough subnormal overflows.
constexpr float kSmallestNormal = 1.17549435e-38f;

// Shapes the element kernel cannot take: no triangles, a vertex without a triangle (its rows of
// the system would be empty), a rest triangle without a positive finite area (its inverse metric
// overflows).
void ValidateShellMesh(const TriangularMesh& mesh, Error& error) {
    const int numTriangles = mesh.GetNumElements();
    if (numTriangles == 0) {
        TARVO_SET_ERROR(error, "Shell mesh has no triangles.");
        return;
    }
    const std::vector<int>& triangles = mesh.GetElementConnectivity();
    // One flag per vertex, set by each triangle corner that names it. The corner indices must lie
    // in 0..GetNumNodes() - 1, as they are used directly as subscripts.
    std::vector<bool> used(size_t(mesh.GetNumNodes()), false);
    for (const int v : triangles) {
        used[size_t(v)] = true;
    }
    for (const bool u : used) {
        if (!u) {
            TARVO_SET_ERROR(error, "Shell mesh has a vertex that no triangle uses.");
            // This leaves only the flag loop; the triangle checks below still run.
            break;
        }
    }
    const std::vector<Vec3>& x = mesh.GetCoordinates();
    for (int t = 0; t < numTriangles; ++t) {
        const Vec3& a = x[size_t(triangles[size_t(3 * t)])];
        const Vec3& b = x[size_t(triangles[size_t(3 * t + 1)])];
        const Vec3& c = x[size_t(triangles[size_t(3 * t + 2)])];
        const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const Vec3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const Vec3 n = vec3::Cross(e1, e2);
        // Half the length of the edges' cross product: for edges (1, 0, 0) and (0, 1, 0), n is (0,
        // 0, 1) and the area 0.5.
        const float area = 0.5f * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // The kernel's own measure of the rest metric, which cancels on slivers.
        const float g11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
        const float g12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
        const float g22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
        // In exact arithmetic this equals |n|^2, but here it is a difference of products, so a
        // thin triangle can lose all its digits, or even turn negative, while the area above stays
        // positive.
        const float det = g11 * g22 - g12 * g12;
        // The conditions are stated positively and then negated, so a NaN is rejected as well. The
        // two measures differ on tiny shapes: perpendicular edges of length 1e-10 have an area of
        // about 5e-21, which passes, but a determinant of about 1e-40, which does not.
        if (!(std::isfinite(area) && area > 0.0f && std::isfinite(det) && det >= kSmallestNormal)) {
            TARVO_SET_ERROR(error, "Shell mesh has a degenerate triangle.");
            break;
        }
    }
}

// Six node ids per triangle, a missing neighbour's slot holding the triangle's first vertex.
OwningGraph MakeSixNodeRows(const OwningGraph& connectivity, const OwningGraph& slots) {
    // The two graphs run in parallel: entry i of slots says which of the six places, 0..5, node i
    // of connectivity takes. Nodes 4, 7, 9, 12 with slots 0, 1, 2, 4 become 4, 7, 9, 4, 12, 4.
    // Filling with the row's own first node keeps each id valid and brings no foreign node into
    // the row. A row must hold at least one node, because the first is read unconditionally.
    const int rows = connectivity.NumRows();
    GraphBuilder out(rows, 6 * rows);
    for (int r = 0; r < rows; ++r) {
        const int begin = connectivity.offsets[size_t(r)];
        const int end = connectivity.offsets[size_t(r) + 1];
        const int first = connectivity.targets[size_t(begin)];
        int nodes[6] = {first, first, first, first, first, first};
        for (int i = begin; i < end; ++i) {
            nodes[slots.targets[size_t(i)]] = connectivity.targets[size_t(i)];
        }
        out.PushBack(nodes, nodes + 6);
    }
    return std::move(out).Finish();
}

// One row of three corner ids per triangle, without the neighbours across its edges; triangle 2
// takes entries 6, 7 and 8 of the connectivity. The contact map and structure are built from these
// rows.
OwningGraph MakeTriangleRows(const TriangularMesh& mesh) {
    const std::vector<int>& triangles = mesh.GetElementConnectivity();
    const int rows = mesh.GetNumElements();
    GraphBuilder out(rows, 3 * rows);
    for (int t = 0; t < rows; ++t) {
        out.PushBack(triangles.data() + 3 * t, triangles.data() + 3 * t + 3);
    }
    return std::move(out).Finish();
}

// The shell's system block: the scalar pattern's 3 x 3 block form, all values zero.
OwningBlockSparseMatrix<3> MakeSystemBlock(const OwningGraph& pattern, int numDofs) {
    // The block layout is derived while the scalar matrix is still whole; only afterwards is its
    // value buffer moved out. The buffer is reused at full length, so the block matrix stores as
    // many values as the scalar pattern has entries.
    OwningSparseMatrix scalar(numDofs, pattern);
    details::BlockSparsity blocks = MakeBlockSparsity3(MakeConstView(scalar));
    return OwningBlockSparseMatrix<3>(blocks.blockCols, std::move(blocks.pattern.offsets),
                                      std::move(blocks.pattern.targets), std::move(scalar._v));
}

// The point table of the three-point rule: (N0, N1, N2) at (2/3, 1/6), (1/6, 2/3), (1/6, 1/6).
constexpr float kThreePointShapeValues[3][3] = {
    {0.166666627f, 0.666666687f, 0.166666672f},
    {0.166666627f, 0.166666672f, 0.666666687f},
    {0.666666627f, 0.166666672f, 0.166666672f},
};

// The consistent mass of one triangle over its own nine dofs, rho A / 12 [2 1 1; 1 2 1; 1 1 2] per
// component up to rounding.
void ComputeTriangleMass(const triangular::Pk2DElement<1, 3>& element, float density, TriangleMass& m) {
    // Accumulates into m, which must be zero on entry. With each weight A/3, the diagonal sums the
    // squares 1/36 + 16/36 + 1/36 = 1/2, giving rho A / 6, and an off-diagonal pair sums 4/36 +
    // 4/36 + 1/36 = 1/4, giving rho A / 12. The rows of the point table must follow the order of
    // the element's quadrature weights.
    for (int q = 0; q < 3; ++q) {
        const float w = element.quadratureWeights[q];
        const float* n = kThreePointShapeValues[q];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                const float v = (density * n[a]) * n[b];
                // Mass does not couple x, y and z, so the value goes only to entries with equal
                // components: vertices 1 and 2 fill (3, 6), (4, 7) and (5, 8), and the rest of
                // that 3 x 3 block stays zero.
                for (int c = 0; c < 3; ++c) {
                    m(3 * a + c, 3 * b + c) = std::fma(w, v, m(3 * a + c, 3 * b + c));
                }
            }
        }
    }
}

// Assembles the per-triangle masses into CMassMatrix over the system block's pattern with the
// Hessian-only element assembly, then lumps it.
void SetUpShellMass(Registry& registry, entt::entity e) {
    // Needs the system block, dof map, nodal structure, three-point triangles, material and
    // sparsity pattern on the entity already, since each is fetched without a check.
    const auto& snle = registry.get<CActorSnle>(e);
    const auto& blocks = std::get<OwningBlockSparseMatrix<3>>(snle.fullDResidual);
    auto& massMatrix = registry.emplace<CMassMatrix>(e);
    // The mass keeps no pattern of its own: value i belongs to the same matrix entry as value i of
    // the system block, so the two can be combined entry by entry as long as the block's layout
    // stays as it is.
    massMatrix.values.Resize(blocks._v.size(), 0.0f);
    auto& lumped = registry.emplace<CLumpedMassMatrix>(e);

    const auto& map = registry.get<CLocal2GlobalMap>(e);
    const auto& structure = registry.get<CNodalBasedStructure>(e);
    const auto& triangles = registry.get<ThreePointTriangles>(e);
    const float density = registry.get<CShellMaterialParams>(e).density;
    std::vector<TriangleMass> matrices(size_t(map.value.GetNumElements()));
    for (size_t t = 0; t < matrices.size(); ++t) {
        // ComputeTriangleMass adds to what it finds, so each matrix has to start from zero.
        std::memset(static_cast<void*>(&matrices[t]), 0, sizeof(TriangleMass));
        ComputeTriangleMass(triangles.femElements[t], density, matrices[t]);
    }

    using Op = details::NoDispElOpFn<fem::ShellStencilElement, 3, 8>::Type;
    // The 9 is the size of a triangle's own dof set: of the up to six stencil nodes, only the
    // three corners receive mass from it. The operation is given a span over matrices, which
    // therefore has to outlive the assembly below.
    const Op op = deformable::MakeAddMassMatrixToDResOp<fem::ShellStencilElement, 8, 9>(
        Span<const TriangleMass>(matrices.data(), matrices.size()));
    // This view pairs the system block's row and column layout with the mass matrix's values, so
    // the assembly fills the mass and leaves the system block's values untouched.
    BlockSparseMatrixView<float, 3> hessian;
    hessian.blockCols = blocks.blockCols;
    hessian._ptr = Span<int const>(blocks._ptr.data(), blocks._ptr.size());
    hessian._idx = Span<int const>(blocks._idx.data(), blocks._idx.size());
    hessian._v = Span<float>(massMatrix.values.data(), massMatrix.values.size());
    hessian.maxRowLength = blocks.maxRowLength;
    AssemblyOutputs outputs;
    outputs.hessian = hessian;
    outputs.assemDRes = true;
    // A mass does not depend on the displacements, so an empty view is passed for them; the
    // default subset stands for all elements.
    details::RunElementAssembly<fem::ShellStencilElement, false>(
        map.value, structure, op, Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(),
        outputs, AssemblyActiveSubset{});
    // Lumping reads the assembled values, so it has to follow the element pass.
    deformable::ComputeLumpedMassMatrix(registry.get<CFullSparsityPattern>(e), massMatrix, lumped);
}

} // namespace

void InitShellActor(Registry& registry, entt::entity e, const experimental::ShellActorParams& params,
                    std::shared_ptr<const TriangularMeshShape> shape, Error& error) {
    // 1. Parameters and mesh, before anything is attached.
    ValidateContactParams(params.contact, error);
    shell::ValidateShellMaterialParams(params.material, error);
    // Both validators have run by now, and nothing is attached yet, so a rejected parameter set
    // leaves the entity as it was. The mesh checks below keep to the same rule.
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(shape != nullptr && shape->GetMesh() != nullptr, "mesh");
    if (shape == nullptr || shape->GetMesh() == nullptr) {
        TARVO_SET_ERROR(error, "Cannot create actor. Requires a TriangularMeshShape.");
        return;
    }
    const std::shared_ptr<const TriangularMesh>& mesh = shape->GetMesh();
    ValidateShellMesh(*mesh, error);
    if (!error.IsOK()) {
        return;
    }

    // 2.-4. Identity, placement, material.
    registry.emplace<TagShellActor>(e);
    registry.emplace<TagDeformableActor>(e);
    auto& info = registry.emplace<CActorInfo>(e);
    info.name = params.name;
    info.type = ActorType::Shell;
    registry.emplace<CDofOffset>(e);
    EmplaceContactLayer(registry, e, params.layer);
    registry.emplace<CRootTransform>(e).worldFromLocal = params.worldFromLocal;
    registry.emplace<CTimeIntegratorState>(e);
    registry.emplace<CConvergenceStatus>(e);
    // The cast limits the assignment to the user-facing base part; whatever else the component
    // holds keeps its initial value.
    static_cast<experimental::ShellMaterialParams&>(registry.emplace<CShellMaterialParams>(e)) = params.material;
    if (params.hasGravity) {
        // The tag's presence is the switch itself: the body assembly takes it as an optional tag.
        registry.emplace<TagUseGravity>(e);
    }

    // 5.-6. The shape and its meshes; the visual mesh only with its embedding.
    registry.emplace<CShape>(e).shape = shape;
    registry.emplace<CTriangularMesh>(e).mesh = mesh;
    registry.emplace<CSimplicialMesh>(e).mesh = mesh;
    registry.emplace<CSurfaceMesh>(e, mesh);
    // The shape pointer is used again here, which is why it was copied into CShape above and not
    // moved.
    const MeshShapeAttachments& attachments = shape->GetAttachments();
    if (attachments.visualMesh != nullptr) {
        if (attachments.visualEmbedding != nullptr) {
            registry.emplace<CVisualMesh>(e, attachments.visualMesh, attachments.visualEmbedding);
        } else {
            TARVO_LOG_WARNING("Shell shape has a visual mesh but no embedding. The visual mesh will be ignored.\n");
        }
    }

    // 7.-8. Conditions, forces and the state vectors, sized once: the views below hold their buffers.
    registry.emplace<CDirichletBC<float>>(e);
    registry.emplace<CExternalForces>(e);
    // Three displacement components per vertex: a mesh of 4 vertices has 12 dofs. All state
    // vectors, the pattern and the system block share this size.
    const int numDofs = 3 * mesh->GetNumNodes();
    auto& dofInfo = registry.emplace<CActorDofInfo>(e);
    dofInfo.dofsSize = numDofs;
    dofInfo.poseSize = numDofs;
    auto& current = registry.emplace<Displacement<TimeStep::Current>>(e, numDofs);
    registry.emplace<Displacement<TimeStep::Previous>>(e, numDofs);
    auto& stageStart = registry.emplace<Displacement<TimeStep::StageStart>>(e, numDofs);
    registry.emplace<CIntegrationDisplacementSlices>(e, numDofs);
    registry.emplace<Velocity<TimeStep::Current>>(e, numDofs);
    registry.emplace<Velocity<TimeStep::Previous>>(e, numDofs);
    registry.emplace<Velocity<TimeStep::StageStart>>(e, numDofs);
    registry.emplace<CIntegrationVelocitySlices<DisplacementLayer::Default>>(e, numDofs);
    // The final displacement of a shell is its nodal displacement itself, so these refs are made
    // straight from the state vectors with no mapping in between.
    registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(e, current.value);
    registry.emplace<CFinalDisplacementRef<TimeStep::StageStart>>(e, stageStart.value);

    // 9.-11. Bending stencils: the nodal structure over six-node rows (the block pattern from the
    // unpadded rows) and the dof map padded to 18.
    auto [connectivity, slots] = mesh->GenerateBendingConnectivityAndStencil();
    // Built from copies of the connectivity, because the graph is needed again for the padded rows
    // and the dof map. Its neighbour lists come from real stencil nodes only, so the repeated ids
    // of the six-node rows play no part in the block pattern.
    const NodalBasedStructure unpadded(OwningGraph(connectivity), OwningGraph{});
    auto& structure = registry.emplace<CNodalBasedStructure>(
        e, NodalBasedStructure(MakeSixNodeRows(connectivity, slots), unpadded.nodeNeighbours));
    auto& map = registry.emplace<CLocal2GlobalMap>(e).value;
    // The map starts from the unpadded rows: a triangle with one neighbour has 4 nodes and 12
    // dofs. The slots then tell where those dofs sit in the six-node stencil, and the padding
    // brings each row to 6 x 3 = 18, the width the element kernel works with.
    map.Initialize(connectivity, 3);
    map.InitializeStencilIndices(slots);
    map.InitializePaddedIndices(18);

    // 12.-14. Sparsity and the system block.
    const auto& pattern =
        registry.emplace<CFullSparsityPattern>(e, CFullSparsityPattern{MakeSparsityGraph(map, numDofs)});
    // Alternative 0 has to be the 3 x 3 block-sparse matrix, because SetUpShellMass fetches it
    // from the variant by that type.
    registry.emplace<CActorSnle>(e, DResidualMatrix(std::in_place_index<0>, MakeSystemBlock(pattern.value, numDofs)));
    registry.emplace<CActorConvergenceWeights>(e);
    registry.emplace<shell::CShellElementResults>(e);

    // 15. The triangle elements, one- and three-point.
    registry.emplace<OnePointTriangles>(
        e, std::get<0>(MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q1, *mesh).value));
    // The index given to std::get has to match the requested rule, 0 for one point and 1 for
    // three; a mismatch throws std::bad_variant_access. The mass setup reads its quadrature
    // weights from this discretization.
    registry.emplace<ThreePointTriangles>(
        e, std::get<1>(MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *mesh).value));

    // 16.-19. The contact surface, its map and its structure.
    registry.emplace<CFemSurfaceDiscretization>(e, MakeSurfaceDiscretization(params.boundaryElementType, *mesh));
    registry.emplace<CFemSurfaceDiscretizationLite>(e,
                                                    MakeSurfaceDiscretizationLite(params.boundaryElementType, *mesh));
    const OwningGraph triangleRows = MakeTriangleRows(*mesh);
    registry.emplace<CContactLocal2GlobalMap>(e).value.Initialize(triangleRows, 3);
    // Contact rows hold only the three corners but borrow the neighbour lists of the bending
    // structure. Contact terms are added to the same system block, so both structures have to
    // agree on where a node pair is stored; the corners of a triangle are always part of its
    // bending stencil.
    registry.emplace<CContactNodalBasedStructure>(e, NodalBasedStructure(triangleRows, structure.nodeNeighbours));

    // 20.
    const Obb box = mesh->GetObb();
    // Both slices start from the box of the undeformed mesh, so the previous bounds are usable
    // before a first step has been taken.
    registry.emplace<CBoundingVolume<TimeStep::Current>>(e, AnyShape{box});
    registry.emplace<CBoundingVolume<TimeStep::Previous>>(e, AnyShape{box});

    // 21.-23. The collider: a shell always collides, and collides with others only as a point cloud.
    ColliderType collider = ColliderType::None;
    switch (params.colliderType) {
    case ColliderType::None:
        break;
    case ColliderType::Auto:
    case ColliderType::PointCloud:
        // Auto and PointCloud end up the same; None is kept, and the types left over are refused
        // below.
        collider = ColliderType::PointCloud;
        break;
    default:
        TARVO_SET_ERROR(error, "Collider type not supported for shell actors.");
        break;
    }
    // Unlike the checks at the top, this return comes after the components above were attached,
    // and before the mass is set up.
    if (!error.IsOK()) {
        return;
    }
    registry.emplace<CColliderInfo>(e).type = collider;
    registry.emplace<ContactParams>(e, params.contact);
    // The contact samples, one a quadrature point of the contact surface, and what carries them.
    const int sampleCount = CountQuadraturePoints(registry.get<CFemSurfaceDiscretization>(e));
    deformable::EmplaceContactComponents(registry, e, sampleCount);
    registry.emplace<CDeformablePointAsyncCollisionsResponse>(e);
    registry.emplace<CActorAsyncContactSemaphore>(e).asyncContactUpToDate = std::make_unique<TaskSemaphore>(0);

    // 24. Others collide with a shell through spheres around its vertices or the quadrature points
    // of its triangles.
    if (collider == ColliderType::PointCloud) {
        registry.emplace<CCollJacs<CollRole::Collider>>(e);
        PointCloudColliderSource source;
        source.contactDimension = 2;
        source.numDofsPerNode = 3;
        const std::vector<Vec3>& nodes = mesh->GetCoordinates();
        // The source only borrows the vertices and the mesh; the mesh components attached earlier
        // share ownership and keep both alive.
        source.nodes = Span<const Vec3>(nodes.data(), nodes.size());
        source.surface = mesh.get();
        if (!AddPointCloudCollider(registry, e, params.pointCloud, params.contact, source, error)) {
            return;
        }
    }

    // 25. Bounds of the conservative step, then the masses.
    registry.emplace<CConservativeStepBounds>(e);
    // Runs last, once everything it fetches from the registry is in place.
    SetUpShellMass(registry, e);
}

} // namespace tarvo
