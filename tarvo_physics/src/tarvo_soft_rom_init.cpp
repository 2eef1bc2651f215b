/*
 * Prepares an existing soft actor to be solved in the coordinates of a reduced basis instead of
 * its nodal degrees of freedom. InitSoftActorRom runs the checks that touch no component, turns
 * the source string into a model, sets up the basis components, and uses the resulting RomSizes to
 * size the dof info, the reduced matrix and residual, and the Jacobian. Both supported model kinds
 * end in InitLinearRomBasis; a polynomial one first has its basis generated from the node
 * coordinates. The discretizations, the CActorSnle and, for a sample mesh, the shape, material and
 * mass components must already be on the actor, because they are fetched with get. Failures are
 * reported through the Error argument, and components emplaced before a failure stay on the actor.
 */
#include "tarvo_soft_rom_init.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "tarvo_common_components.h"
#include "tarvo_discretization.h"
#include "tarvo_discretization_functions.h"
#include "tarvo_ecs_registry.h"
#include "tarvo_shape.h"
#include "tarvo_simulation.h"
#include "tarvo_snle.h"
#include "tarvo_soft.h"
#include "tarvo_soft_rom_components.h"
#include "tarvo_soft_rom_jacobian.h"
#include "tarvo_soft_rom_polynomial_crom_systems.h"

namespace tarvo::rom {
namespace {

using Registry = entt::basic_registry<entt::entity>;

constexpr const char* kPolynomialOrderText =
    "Failed to read the polynomial order from the ROM source string. Expected \"polynomial_crom_order_N\" where N is "
    "a non-negative integer.";
// The limit is applied by InitPolynomialCrom to parsed and stored models alike. At order 4,
// NumMonomials gives 35.
constexpr int32_t kMaxPolynomialOrder = 4;

// A plain decimal number: digits only, at least one, no sign, within int32 (leading zeros allowed).
std::optional<int32_t> ParseOrder(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = 10 * value + (c - '0');
        // Testing after each digit keeps value within int32 before the next multiplication, so the
        // 64-bit arithmetic cannot overflow however long the text is. For example, "2147483648" is
        // refused at its last digit, while "007" gives 7.
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
    }
    return int32_t(value);
}

// Monomials of total order at most p.
int64_t NumMonomials(int64_t p) {
    // The division is exact, since a product of three consecutive integers is divisible by 6.
    // Order 2 gives 3 * 4 * 5 / 6 = 10.
    return (p + 1) * (p + 2) * (p + 3) / 6;
}

// The span owns nothing, so it may be used only while the coordinate vector behind it exists and
// keeps its size.
Span<const NdArray<float, 3>> ReferencePositions(const TetrahedralMeshShape& shape) {
    const std::vector<NdArray<float, 3>>& coordinates = shape.GetMesh()->GetCoordinates();
    return Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
}

RomSizes InitPolynomialCrom(Registry& registry, entt::entity actor, const PolynomialCromData& data,
                            const TetrahedralMeshShape& shape, bool rigid, Error& error) {
    // FindRomData turns the transform layer off for an order read from the source string, so this
    // refusal concerns models stored with the shape.
    if (rigid) {
        TARVO_SET_ERROR(error, "Polynomial CROM already includes a rigid transform.");
        return {};
    }
    if (data.order > kMaxPolynomialOrder) {
        TARVO_SET_ERROR(error, "Polynomial CROM only supports order <=4");
        return {};
    }
    LinearRomData linear;
    linear.transformLayer = false;
    linear.basis = polynomial_crom::CreateOrthonormalBasis(data.order, ReferencePositions(shape));
    return InitLinearRomBasis(registry, actor, linear, shape, false, error);
}

// The refusals that need no component: features that are not available, and inputs that would
// otherwise trap inside the basis factorization or the sample-mesh builders.
void CheckBeforeEmplacing(const experimental::RomParams& params, const TetrahedralMeshShape& shape, Error& error) {
    if (params.romAdaptivity) {
        TARVO_SET_ERROR(error, "ROM adaptivity is not available yet.");
    }
    if (params.romFomSwitching) {
        TARVO_SET_ERROR(error, "ROM/FOM switching is not available yet.");
    }
    if (params.sampleMesh && params.sampleMesh->dynamicSampleMesh) {
        TARVO_SET_ERROR(error, "Dynamic sample meshes are not available yet.");
    }
    // Stops here so that the mesh and the sample mesh are examined only when no unavailable
    // feature was requested.
    if (!error.IsOK()) {
        return;
    }
    // The thin QR of the polynomial basis needs at least as many rows as columns.
    const DynamicString& source = params.romSource;
    const std::string_view text(source.data(), source.size());
    if (text.size() >= kPolynomialCromPrefix.size() && text.substr(0, kPolynomialCromPrefix.size()) == kPolynomialCromPrefix) {
        const std::optional<int32_t> order = ParseOrder(text.substr(kPolynomialCromPrefix.size()));
        // An order that cannot be read, or one above the limit, passes here without an error and
        // is reported later by FindRomData or InitPolynomialCrom. Order 2 needs 10 nodes, so a
        // mesh with 9 is refused.
        if (order && *order <= kMaxPolynomialOrder && shape.GetMesh()->GetNumNodes() < NumMonomials(*order)) {
            TARVO_SET_ERROR(error, "The mesh has too few nodes for the polynomial CROM order.");
            return;
        }
    }
    if (params.sampleMesh) {
        ValidateSampleMeshInit(params.sampleMesh->initialSampleMesh, shape, error);
    }
}

// The steps depend on each other: the unique nodes are gathered from the active volume elements
// and boundary faces, so both must be on the actor first, and the mass update takes the same
// volume elements.
void InitSampleMesh(Registry& registry, entt::entity actor, const experimental::SampleMeshParams& params,
                    Error& error) {
    const auto& shapeRef = registry.get<CShape>(actor).shape;
    const auto* shape = VerifiedCast<const TetrahedralMeshShape*>(shapeRef.get());
    const auto& boundary = registry.get<CFemBoundaryDiscretization>(actor);
    std::visit(
        [&](const auto& init) {
            auto& volume = registry.emplace_or_replace<CActiveVolumeElements>(actor, CreateActiveVolumeElements(init, *shape));
            // The error does not leave the lambda, so the boundary faces are still created; the
            // check after the visit prevents nodes and mass from being derived from an empty set.
            if (volume.elements.empty()) {
                TARVO_SET_ERROR(error, "Active volume elements must not be empty.");
            }
            registry.emplace_or_replace<CActiveBoundaryFaces>(actor, CreateActiveBoundaryFaces(init, *shape, boundary));
        },
        params.initialSampleMesh);
    if (!error.IsOK()) {
        return;
    }
    const auto& volume = registry.get<CActiveVolumeElements>(actor);
    registry.emplace_or_replace<CActiveUniqueNodes>(
        actor, CreateActiveUniqueNodes(volume, registry.get<CActiveBoundaryFaces>(actor)));
    using FourPoint = FemDiscretization<tetrahedral::Pk3DElement<1, 4>>;
    // Passing the active volume elements makes this differ from an update over the full mesh. It
    // needs the four-point discretization, whereas the pivot in InitLinearRomBasis is looked up in
    // the one-point one.
    soft::UpdateSoftMass(registry.get<CActorSnle>(actor), registry.get<CLocal2GlobalMap>(actor),
                         registry.get<CNodalBasedStructure>(actor), registry.get<CSoftMaterialParams>(actor),
                         registry.get<FourPoint>(actor), registry.get<CFullSparsityPattern>(actor),
                         registry.get<CMassMatrix>(actor), registry.get<CPerElementMassMatrix<FourPoint>>(actor),
                         registry.get<CLumpedMassMatrix>(actor), &volume);
}

// The basis of the model: stored, polynomial, or refused; the rigid transform is solved when the
// model has a pivot layer and the actor is no part of a soft-skinned actor.
RomSizes InitModel(Registry& registry, entt::entity actor, const RomData& data, const TetrahedralMeshShape& shape,
                   bool isSoftSkinnedPart, Error& error) {
    const bool layer = std::visit([](const auto& model) { return model.transformLayer; }, data);
    // For a part of a soft-skinned actor the layer flag is ignored: the model is set up without
    // rigid degrees of freedom, and a polynomial model with the flag set is then not refused.
    const bool rigid = !isSoftSkinnedPart && layer;
    // The case labels are positions in the RomData variant, so they must change together with the
    // order of its alternatives, as must the in_place_index in FindRomData.
    switch (data.index()) {
    case 0:
        return InitLinearRomBasis(registry, actor, std::get<0>(data), shape, rigid, error);
    case 1:
        return InitPolynomialCrom(registry, actor, std::get<1>(data), shape, rigid, error);
    default:
        TARVO_SET_ERROR(error, "Neural CROMs are deprecated.");
        return {};
    }
}

RomSizes ResolveModel(Registry& registry, entt::entity actor, const DynamicString& source,
                      const TetrahedralMeshShape& shape, bool isSoftSkinnedPart, Error& error) {
    const std::optional<RomData> data = FindRomData(source, shape, error);
    if (!error.IsOK()) {
        return {};
    }
    TARVO_ASSERT(data.has_value());
    return data ? InitModel(registry, actor, *data, shape, isSoftSkinnedPart, error) : RomSizes{};
}

} // namespace

std::optional<RomData> FindRomData(const DynamicString& source, const TetrahedralMeshShape& shape, Error& error) {
    if (!error.IsOK()) {
        return std::nullopt;
    }
    const std::string_view text(source.data(), source.size());
    // The prefix is tested before the stored models, so a stored model whose name begins with it
    // cannot be reached. The rest of the text must be a plain number; the upper limit on the order
    // is not tested here.
    if (text.size() >= kPolynomialCromPrefix.size() && text.substr(0, kPolynomialCromPrefix.size()) == kPolynomialCromPrefix) {
        const std::optional<int32_t> order = ParseOrder(text.substr(kPolynomialCromPrefix.size()));
        if (!order) {
            TARVO_SET_ERROR(error, kPolynomialOrderText);
            return std::nullopt;
        }
        return RomData{std::in_place_index<1>, PolynomialCromData{*order, false}};
    }
    const auto& roms = shape.GetExperimentalData().rom;
    const auto found = roms.find(std::string(text));
    if (found == roms.end()) {
        TARVO_SET_ERROR(error, "Could not find specified ROM.");
        return std::nullopt;
    }
    return found->second;
}

RomSizes InitLinearRomBasis(Registry& registry, entt::entity actor, const LinearRomData& data,
                            const TetrahedralMeshShape& shape, bool rigid, Error& error) {
    const int32_t numFullDofs = 3 * shape.GetMesh()->GetNumNodes();
    auto& basis = registry.emplace_or_replace<CRomLinearBasis>(actor);
    basis._referenceBasis = data.basis;
    basis.CheckActiveBasis();
    // The basis needs one row per nodal coordinate, three per node: 100 nodes require 300 rows.
    if (basis._referenceBasis.Rows() != numFullDofs) {
        TARVO_SET_ERROR(error, "The number of rows in the ROM basis matrix is inconsistent with the number of mesh nodes.");
        return {};
    }
    const int32_t m = basis._referenceBasis.Cols();
    auto& shift = registry.emplace_or_replace<CRomShiftVector>(actor);
    shift.value.Resize(numFullDofs);
    shift.value.SetZero();
    // One amplitude per basis column. The extra entries of a solved rigid transform are counted in
    // the returned sizes but have no amplitude.
    auto& amplitudes = registry.emplace_or_replace<CRomModeAmplitudes>(actor);
    amplitudes.value.Resize(m);
    amplitudes.value.SetZero();
    registry.emplace_or_replace<CRigidState<TimeStep::Current>>(actor);
    registry.emplace_or_replace<CRigidState<TimeStep::Previous>>(actor);
    auto& positions = registry.emplace_or_replace<CAuxiliaryPositionsForRomRigidTransform>(actor);
    positions.value.Resize(numFullDofs);
    positions.value.SetZero();
    // The current and previous rigid states above exist in both cases. Only an actor whose rigid
    // transform is solved gets the stage-start state; any other gets the tag that fixes the
    // transform in the solve.
    if (rigid) {
        registry.emplace_or_replace<CRigidState<TimeStep::StageStart>>(actor);
    } else {
        registry.emplace_or_replace<TagRomActorFixRigidTransformInSolve>(actor);
    }
    int pivotElement = -1;
    NdArray<float, 3> pivot{};
    const bool grp = shape.GetMesh()->GetRigidPivot(pivotElement, pivot);
    const auto& low = registry.get<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(actor);
    TARVO_ASSERT(grp);
    TARVO_ASSERT(pivotElement >= 0);
    TARVO_ASSERT(pivotElement < isize(low.femElements));
    // The index is tested before the cast to size_t, because the initial -1 would otherwise become
    // a huge index. The pivot's element number is used directly as an index into the one-point
    // discretization's elements.
    if (grp && pivotElement >= 0 && pivotElement < isize(low.femElements)) {
        registry.emplace_or_replace<CMeshPivot>(actor).value = pivot;
        const soft::EvalPoint point = soft::MakeEvalPoint(low.femElements[size_t(pivotElement)], pivot);
        TARVO_ASSERT_MSG(point.IsValid(), "The EvalPoint should be valid because the element index is valid.");
        registry.emplace_or_replace<soft::EvalPoint>(actor, point);
    }
    // With 10 modes on 100 nodes, a solved rigid transform gives 10 modes, 16 dofs, 17 pose
    // entries and 300 full dofs; without it the first three are all 10. Pose and dof counts
    // therefore must not be interchanged.
    return RomSizes{m, rigid ? m + 6 : m, rigid ? m + 7 : m, numFullDofs};
}

// Does nothing if error is already set on entry. Here warpFlowShape is only tested for null, and
// that decides whether velocity slices are created.
void InitSoftActorRom(Registry& registry, entt::entity actor, const experimental::RomParams& params,
                      std::shared_ptr<const TetrahedralMeshShape> shape,
                      std::shared_ptr<const WarpFlowShape> warpFlowShape, bool isSoftSkinnedPart, Error& error) {
    // 1-3.
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(shape != nullptr && shape->GetMesh() != nullptr, "Cannot initialize ROM actor without valid mesh.");
    if (shape == nullptr || shape->GetMesh() == nullptr) {
        TARVO_SET_ERROR(error, "Cannot initialize ROM actor without valid mesh.");
        return;
    }
    // The unsigned cast lets one comparison refuse negative values as well as those above 1.
    if (uint32_t(params.romProjectionStrategy) > 1u) {
        TARVO_SET_ERROR(error, "Invalid ROM projection strategy (RomParams::romProjectionStrategy).");
        return;
    }
    CheckBeforeEmplacing(params, *shape, error);
    if (!error.IsOK()) {
        return;
    }
    // 4, 5.
    registry.emplace_or_replace<TagRomActor>(actor);
    registry.emplace_or_replace<CRomProjectionStrategy>(actor).value = params.romProjectionStrategy;
    if (warpFlowShape != nullptr && params.romAdaptivity) {
        TARVO_SET_ERROR(error, "ROM adaptivity not supported with warp flow.");
        return;
    }
    // 6-8. The model's copy lives only while its basis is set up.
    const RomSizes sizes = ResolveModel(registry, actor, params.romSource, *shape, isSoftSkinnedPart, error);
    // After a failure the sizes are only default values, so nothing below may be sized from them.
    if (!error.IsOK()) {
        return;
    }
    // 9.
    auto& dofInfo = registry.emplace_or_replace<CActorDofInfo>(actor);
    dofInfo.dofsSize = sizes.numDofs;
    dofInfo.poseSize = sizes.numPoseEntries;
    // 11, 12.
    if (params.sampleMesh) {
        InitSampleMesh(registry, actor, *params.sampleMesh, error);
        if (!error.IsOK()) {
            return;
        }
    }
    // Each active node supplies three equations. With 16 reduced dofs, 5 nodes give 15 and are
    // refused, while 6 give 18 and pass. An actor without an active node set skips the test.
    if (const auto* nodes = registry.try_get<CActiveUniqueNodes>(actor);
        nodes != nullptr && 3 * int64_t(nodes->nodes.size()) < sizes.numDofs) {
        TARVO_SET_ERROR(error, "ROM problem is underdetermined. Please increase the number of active nodes or reduce the "
                               "ROM dimensions so that the latter is smaller than or equal to the number of active node "
                               "DoFs.");
        return;
    }
    // 13-15.
    registry.emplace_or_replace<CReducedSparsityPattern>(actor).value =
        MakeDenseSparsityGraph(sizes.numDofs, sizes.numDofs);
    auto& snle = registry.get<CActorSnle>(actor);
    // The matrix is square in the reduced dofs and matches the dense pattern set just above; 16
    // dofs give 256 entries. Pattern, matrix and residual must keep the same size.
    snle.reducedDResidual = DResidualMatrix{std::in_place_index<3>, sizes.numDofs, sizes.numDofs};
    SetValuesToZero(snle.reducedDResidual);
    snle.reducedResidual.Resize(sizes.numDofs);
    snle.reducedResidual.SetZero();
    snle.useReduced = true;
    // The unknowns are now the reduced dofs, so convergence weights already on the actor are
    // marked invalid instead of being used as they are.
    if (auto* weights = registry.try_get<CActorConvergenceWeights>(actor)) {
        weights->isValid = false;
    }
    // 16, 17.
    auto& properties = registry.emplace_or_replace<CRomCommonProperties>(actor);
    properties.numModes = sizes.numModes;
    properties.numDofs = sizes.numDofs;
    properties.numPoseEntries = sizes.numPoseEntries;
    properties.numFullDofs = sizes.numFullDofs;
    auto& jacobian = registry.emplace_or_replace<CRomJacobian>(actor);
    CRomJacobian::Dense dense;
    // One row per nodal coordinate and one column per reduced dof, for example 300 x 16. Only the
    // size is settled here; the entries start at zero, not at the basis values.
    dense.Resize(sizes.numFullDofs, sizes.numDofs);
    dense.SetZero();
    jacobian.value = std::move(dense);
    // 18: only actors driven by a flow-map model have ROM velocities.
    if (warpFlowShape != nullptr) {
        // Velocities are sized by the dofs, not by the pose entries, which are one more when the
        // rigid transform is solved.
        auto& current = registry.emplace_or_replace<CRomVelocitySlice<TimeStep::Current>>(actor);
        current.value.Resize(sizes.numDofs);
        current.value.SetZero();
        auto& previous = registry.emplace_or_replace<CRomVelocitySlice<TimeStep::Previous>>(actor);
        previous.value.Resize(sizes.numDofs);
        previous.value.SetZero();
    }
    // 19.
    if (params.meshColor) {
        registry.emplace_or_replace<CMeshColor>(actor).value = *params.meshColor;
    }
}

} // namespace tarvo::rom
