/*
 * Turns a tetrahedral soft actor into a reduced-order one by resolving its ROM source to a basis
 * and emplacing the components sized by it. InitSoftActorRom drives the work: checks that need no
 * component come first, then the model, the optional adaptivity and sample mesh, the reduced
 * system, and the optional velocities and switching. The model step yields a RomSizes value that
 * fixes the later allocations, and it leaves the basis and the fixed-transform tag that the
 * adaptivity step reads. Failures go into the shared Error, which is tested between the steps;
 * components emplaced before a failure stay on the actor.
 */
#include "rom/tarvo_soft_rom_init.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "tarvo_core/linear_algebra/qr.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "deformable/tarvo_discretization_functions.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "rom/tarvo_soft_rom_polynomial_crom_systems.h"
#include "actor/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::rom {
namespace {

using Registry = entt::basic_registry<entt::entity>;

constexpr const char* kPolynomialOrderText =
    "Failed to read the polynomial order from the ROM source string. Expected \"polynomial_crom_order_N\" where N is "
    "a non-negative integer.";
// Bounds the basis size: order 4 has 35 monomials, hence 105 columns. Parsing accepts higher
// orders, and the code that builds a basis refuses them with its own message.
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
        // Testing after every digit keeps the 64-bit value far from overflow however long the text
        // is. "0003" gives 3, while "2147483648" is refused at its last digit.
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
    }
    return int32_t(value);
}

// Monomials of total order at most p.
int64_t NumMonomials(int64_t p) {
    // Order 1 gives 2 * 3 * 4 / 6 = 4, order 2 gives 10 and order 3 gives 20. The division is
    // exact because one of three consecutive integers is divisible by 3 and at least one is even.
    return (p + 1) * (p + 2) * (p + 3) / 6;
}

// The span borrows the mesh's coordinate storage, so the shape has to outlive it.
Span<const NdArray<float, 3>> ReferencePositions(const TetrahedralMeshShape& shape) {
    const std::vector<NdArray<float, 3>>& coordinates = shape.GetMesh()->GetCoordinates();
    return Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
}

RomSizes InitPolynomialCrom(Registry& registry, entt::entity actor, const PolynomialCromData& data,
                            const TetrahedralMeshShape& shape, bool rigid, Error& error) {
    // The constant and linear modes already cover translation and small rotation, so six further
    // rigid unknowns would describe the same motion twice.
    if (rigid) {
        TARVO_SET_ERROR(error, "Polynomial CROM already includes a rigid transform.");
        return {};
    }
    if (data.order > kMaxPolynomialOrder) {
        TARVO_SET_ERROR(error, "Polynomial CROM only supports order <=4");
        return {};
    }
    // From here on a polynomial model is handled as a linear one: its generated basis goes through
    // the same setup as a stored basis, with the rigid transform held fixed.
    LinearRomData linear;
    linear.transformLayer = false;
    linear.basis = polynomial_crom::CreateOrthonormalBasis(data.order, ReferencePositions(shape));
    return InitLinearRomBasis(registry, actor, linear, shape, false, error);
}

bool IsPolynomialSource(std::string_view text) {
    // Tests the prefix alone. A source with the prefix but a malformed number still counts as
    // polynomial, so it ends in a parse error rather than in a search among the mesh's stored
    // models.
    return text.size() >= kPolynomialCromPrefix.size() && text.substr(0, kPolynomialCromPrefix.size()) == kPolynomialCromPrefix;
}

// The polynomial order a source names, when it names a valid one.
std::optional<int32_t> PolynomialOrderOf(const DynamicString& source) {
    const std::string_view text(source.data(), source.size());
    if (!IsPolynomialSource(text)) {
        return std::nullopt;
    }
    // An empty result covers both a source of another kind and a malformed number. The early
    // checks skip both, and FindRomData reports the malformed one later.
    return ParseOrder(text.substr(kPolynomialCromPrefix.size()));
}

constexpr const char* kTooFewNodesText = "The mesh has too few nodes for the polynomial CROM order.";

// The refusals that need no component: inputs that would otherwise trap inside the basis
// factorizations or the sample-mesh builders.
void CheckBeforeEmplacing(const experimental::RomParams& params, const TetrahedralMeshShape& shape, Error& error) {
    // The thin QR of a polynomial basis needs at least as many rows as columns.
    const int64_t nodes = shape.GetMesh()->GetNumNodes();
    // A basis has three columns per monomial and three rows per node, so the node count can be
    // compared with the monomial count directly: order 2 has 10 monomials and needs 10 nodes.
    // Orders above the limit are passed over here so that they get the message about the order.
    if (const std::optional<int32_t> order = PolynomialOrderOf(params.romSource);
        order && *order <= kMaxPolynomialOrder && nodes < NumMonomials(*order)) {
        TARVO_SET_ERROR(error, kTooFewNodesText);
        return;
    }
    if (params.romAdaptivity && params.romAdaptivity->index() == 0) {
        const auto& adaptivity = std::get<0>(*params.romAdaptivity);
        // The affine modes kept next to the candidates need 4 nodes; candidates of order g all
        // monomials of order 2 to g.
        const std::optional<int32_t> order = PolynomialOrderOf(adaptivity.candidateRomSource);
        // Subtracting 4 removes the constant and the three linear monomials, which are not
        // candidates. Order 2 leaves 6 monomials, or 18 columns, for which 6 nodes are enough;
        // order 3 needs 16 nodes.
        if (nodes < 4 || (order && *order >= 2 && *order <= kMaxPolynomialOrder && nodes < NumMonomials(*order) - 4)) {
            TARVO_SET_ERROR(error, kTooFewNodesText);
            return;
        }
    }
    if (params.sampleMesh) {
        ValidateSampleMeshInit(params.sampleMesh->initialSampleMesh, shape, error);
    }
}

void InitSampleMesh(Registry& registry, entt::entity actor, const experimental::SampleMeshParams& params,
                    Error& error) {
    // The actor must already have its shape and boundary discretization, since registry.get
    // requires the component to exist. The active elements and faces come first, because the
    // unique nodes are gathered from both.
    const auto& shapeRef = registry.get<CShape>(actor).shape;
    const auto* shape = VerifiedCast<const TetrahedralMeshShape*>(shapeRef.get());
    const auto& boundary = registry.get<CFemBoundaryDiscretization>(actor);
    std::visit(
        [&](const auto& init) {
            auto& volume = registry.emplace_or_replace<CActiveVolumeElements>(actor, CreateActiveVolumeElements(init, *shape));
            if (volume.elements.empty()) {
                // The error is tested after the visit, so the boundary faces are still created
                // when the volume set is empty.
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
    // The mass of the active volume elements.
    soft::UpdateSoftMass(registry, actor);
    if (!params.dynamicSampleMesh) {
        return;
    }
    const experimental::DynamicSampleMeshBsh& dynamic = std::get<0>(*params.dynamicSampleMesh);
    // Written so that NaN fails too.
    if (!(dynamic.maxSubsamplingDensity >= 0.0f && dynamic.maxSubsamplingDensity <= 1.0f)) {
        TARVO_SET_ERROR(error, "Invalid maximum subsampling density (maxSubsamplingDensity).");
        return;
    }
    registry.emplace_or_replace<CDynamicSampleMeshStrategy<experimental::DynamicSampleMeshBsh>>(actor).params = dynamic;
    const auto& hierarchies = shape->GetExperimentalData().bsh;
    // The hierarchies are keyed by std::string, so the name is converted using its explicit
    // length.
    const auto found = hierarchies.find(std::string(dynamic.bshName.data(), dynamic.bshName.size()));
    // An empty hierarchy would trap in the manager: it is refused like a missing one.
    if (found == hierarchies.end() || found->second.size() == 0) {
        TARVO_SET_ERROR(error, "Could not find requested BSH in the mesh.");
        return;
    }
    // The shape is read-only here, so the manager takes over a copy and the hierarchy stored with
    // the shape remains available to other actors.
    ContactSamplesBsh copy = found->second;
    registry.emplace_or_replace<hyper::CDynamicSampleMeshBshManager>(actor, std::move(copy), dynamic.anchorSelection,
                                                                     dynamic.boundGrowthRate);
    // A negative distance is raised to zero instead of being refused.
    registry.emplace_or_replace<CRequiresFarSdfEvaluation>(actor).farDistance = std::max(dynamic.farDistance, 0.0f);
}

// Candidate modes for the contact-force-informed basis, and the affine modes kept next to them
// when the rigid transform is held fixed.
void InitContactForceInformed(Registry& registry, entt::entity actor,
                              const experimental::ContactForceInformedRomAdaptivityParams& params,
                              const TetrahedralMeshShape& shape, Error& error) {
    // Modes are picked by where contact forces act, so the actor needs the components behind the
    // nodal contact force query.
    AddRemoveOrRefComponentsForQuery(registry, actor, QueryType::NodeContactForces, true, false);
    const std::optional<RomData> data = FindRomData(params.candidateRomSource, shape, error);
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(data, "Invalid ROM data.");
    if (!data) {
        return;
    }
    if (data->index() == 2) {
        TARVO_SET_ERROR(error, "ContactForceInformedRomAdaptivityParams requires the new model to be a linear ROM.");
        return;
    }
    CRomAdaptiveBasisContactForceInformed value;
    // The component derives from the parameter struct, so the cast assigns that part alone and
    // leaves the two bases to be filled below.
    static_cast<experimental::ContactForceInformedRomAdaptivityParams&>(value) = params;
    const Span<const NdArray<float, 3>> X = ReferencePositions(shape);
    // The tag is set while the starting model is initialized, so that step has to run before this
    // one. The order 1 basis has 12 columns, which is why the early check asks for at least 4
    // nodes.
    if (registry.all_of<TagRomActorFixRigidTransformInSolve>(actor)) {
        value.requiredBasis = polynomial_crom::CreateOrthonormalBasis(1, X);
    }
    if (data->index() == 0) {
        value.candidateBasis = std::get<0>(*data).basis;
    } else {
        const int32_t order = std::get<1>(*data).order;
        // Orders 0 and 1 have no columns beyond the affine ones, which would leave no candidates.
        if (order < 2) {
            TARVO_SET_ERROR(error,
                            "ContactForceInformedRomAdaptivityParams: Polynomial candidate basis order must be oder >= 2.");
            return;
        }
        if (order > kMaxPolynomialOrder) {
            TARVO_SET_ERROR(error, "Polynomial CROM only supports order <=4");
            return;
        }
        // The columns of total order 2 and higher: the first 12 are the constant and linear
        // monomials along each axis.
        const RomRowMatrix all = polynomial_crom::CreateBasisMatrix(order, X);
        constexpr int32_t kAffineColumns = 12;
        // The factorization reads a window of the full matrix without copying it. For order 2 a
        // row has 30 floats: the window starts at float 12, is 18 wide and steps by 30. The Q
        // factor makes the remaining columns orthonormal.
        value.candidateBasis = RowMajorQ(ThinQR(ThinQR::StridedRows{all.Data() + kAffineColumns, all.Rows(),
                                                                    all.Cols() - kAffineColumns, all.Cols()}));
    }
    auto& strategy = registry.emplace_or_replace<CRomAdaptiveBasisContactForceInformed>(actor, std::move(value));
    // The stored component is checked because value has been moved from. With 18 candidate modes,
    // 1 to 18 adaptive modes are accepted.
    if (strategy.numAdaptiveBasis < 1 || strategy.numAdaptiveBasis > strategy.candidateBasis.Cols()) {
        TARVO_SET_ERROR(error, "ContactForceInformedRomAdaptivityParams: numAdaptiveBasis must be > 0 and <= the num "
                               "modes in the candidate basis.");
    }
}

// A network fits when its layers chain and it has the given input and output sizes.
bool NetworkFits(const MLP& network, int64_t inputs, int64_t outputs) {
    const auto& layers = network.Layers();
    // The empty test stands first so that a network without layers is rejected before its
    // dimensions are asked for.
    if (layers.empty() || network.InputDim() != inputs || network.OutputDim() != outputs) {
        return false;
    }
    // Matching outer sizes do not prove that the inner ones agree: layers 11 to 64 and 64 to 3
    // chain, while 11 to 64 and 32 to 3 have the right ends and still fail.
    for (size_t i = 1; i < layers.size(); ++i) {
        if (layers[i].inputDim != layers[i - 1].outputDim) {
            return false;
        }
    }
    return true;
}

// The networks are read from model files: their sizes are checked against the mesh here, so that
// the decoders' size contracts hold during the step.
bool NeuralModelFits(const NeuralNetCromData& model, bool needsEncoder, int64_t numFullDofs) {
    // The latent size is taken from the state for zero displacement, and the networks are measured
    // against it. With 8 latent entries the decoder must take 11 inputs, the latent state plus a
    // reference position, and return 3.
    const int64_t latent = model.latentStateForZeroDisplacement.Rows();
    if (!NetworkFits(model.decoder.decoder, latent + 3, 3) || model.decoder.invStandardizeQ.Rows() != 6) {
        return false;
    }
    // The encoder maps all full dofs to the latent state. For a method that does not use it, a
    // missing or differently sized encoder is no reason to refuse the model.
    return !needsEncoder || (model.encoder && NetworkFits(*model.encoder, numFullDofs, latent) &&
                             model.encoderStandardizeQ && model.encoderStandardizeQ->Rows() == 6);
}

void InitNeuralAffine(Registry& registry, entt::entity actor, const experimental::NeuralAffineRomParams& params,
                      const TetrahedralMeshShape& shape, Error& error) {
    std::optional<RomData> data = FindRomData(params.neuralCromSource, shape, error);
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(data, "Invalid ROM data.");
    if (!data) {
        return;
    }
    if (data->index() != 2) {
        TARVO_SET_ERROR(error, "NeuralAffineRomParams requires the neuralCromSource to be a neural network CROM model.");
        return;
    }
    // A mutable reference, because the model is moved into the component at the end; data is this
    // call's own value, so the shape's stored model is not the one moved from.
    NeuralNetCromData& model = std::get<2>(*data);
    const bool needsEncoder = params.method == experimental::NeuralAffineRomMethod::Encoder ||
                              params.method == experimental::NeuralAffineRomMethod::EncoderHistoryBlend;
    if (needsEncoder) {
        // Both checks run; the first message is the one kept.
        if (!model.encoder) {
            TARVO_SET_ERROR(error,
                            "NeuralAffineRomMethod requires an encoder network, but the loaded model does not contain one.");
        }
        if (!model.encoderStandardizeQ) {
            TARVO_SET_ERROR(error, "NeuralAffineRomMethod requires input standardization data (mean and stdev), but the "
                                   "loaded model does not contain it.");
        }
        if (!error.IsOK()) {
            return;
        }
    }
    // This comes after the encoder checks so that a missing encoder is reported as such and not as
    // a size mismatch. The product is formed in 64 bits.
    if (!NeuralModelFits(model, needsEncoder, 3 * int64_t(shape.GetMesh()->GetNumNodes()))) {
        TARVO_SET_ERROR(error, "The neural CROM does not fit the actor's mesh.");
        return;
    }
    registry.emplace_or_replace<CNeuralAffineRomStrategy>(actor, params, std::move(model));
}

void InitAdaptivity(Registry& registry, entt::entity actor,
                    const std::variant<experimental::ContactForceInformedRomAdaptivityParams,
                                       experimental::NeuralAffineRomParams>& adaptivity,
                    const TetrahedralMeshShape& shape, Error& error) {
    if (const auto* recentering = registry.try_get<RecenteringParams>(actor);
        recentering != nullptr && recentering->useRecentering) {
        TARVO_SET_ERROR(error, "ROM adaptivity is not supported with recentering.");
        return;
    }
    // A polynomial starting model passes this test too, since its basis is stored in the same
    // component.
    if (!registry.all_of<CRomLinearBasis>(actor)) {
        TARVO_SET_ERROR(error, "ROM adaptivity requires the starting model to be a linear ROM.");
        return;
    }
    if (adaptivity.index() == 0) {
        InitContactForceInformed(registry, actor, std::get<0>(adaptivity), shape, error);
    } else {
        InitNeuralAffine(registry, actor, std::get<1>(adaptivity), shape, error);
    }
}

void InitSwitching(Registry& registry, entt::entity actor,
                   const std::variant<experimental::RomFomSwitchingTestOnlyParams,
                                      experimental::RomFomSwitchingContactInformedParams>& switching,
                   Error& error) {
    if (switching.index() == 0) {
        const auto& testOnly = std::get<0>(switching);
        // Both steps must be positive and in order: 1 and 2 are accepted, 0 and 5 or 5 and 5 are
        // refused.
        if (!(0 < testOnly.switchToFomStep && testOnly.switchToFomStep < testOnly.switchToRomStep)) {
            TARVO_SET_ERROR(error, "Invalid RomFomSwitchingTestOnlyParams.");
            return;
        }
    } else if (std::get<1>(switching).contactCountThreshold <= 0) {
        TARVO_SET_ERROR(error, "Invalid RomFomSwitchingContactInformedParams.");
        return;
    }
    registry.emplace_or_replace<CRomFomSwitchingParams>(actor).value = switching;
}

// The basis of the model: stored, polynomial, or refused; the rigid transform is solved when the
// model has a pivot layer and the actor is no part of a soft-skinned actor.
RomSizes InitModel(Registry& registry, entt::entity actor, const RomData& data, const TetrahedralMeshShape& shape,
                   bool isSoftSkinnedPart, Error& error) {
    const bool layer = std::visit([](const auto& model) { return model.transformLayer; }, data);
    // An actor that is part of a soft-skinned one gets no rigid unknowns even if its model has the
    // layer; its transform is then held fixed.
    const bool rigid = !isSoftSkinnedPart && layer;
    switch (data.index()) {
    case 0:
        return InitLinearRomBasis(registry, actor, std::get<0>(data), shape, rigid, error);
    case 1:
        return InitPolynomialCrom(registry, actor, std::get<1>(data), shape, rigid, error);
    default:
        // A network model is refused as the starting model but remains usable as the source of
        // neural affine adaptivity.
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
    // FindRomData returns a value whenever it leaves the error unset, so an empty result here
    // would break its contract.
    TARVO_ASSERT(data.has_value());
    return data ? InitModel(registry, actor, *data, shape, isSoftSkinnedPart, error) : RomSizes{};
}

} // namespace

// Resolves a source in one of two ways: text with the polynomial prefix is parsed into an order,
// and other text is looked up among the models stored with the shape. The prefix is tested first,
// so a stored model whose name begins with it cannot be reached. An error already set on entry
// gives an empty result without a lookup.
std::optional<RomData> FindRomData(const DynamicString& source, const TetrahedralMeshShape& shape, Error& error) {
    if (!error.IsOK()) {
        return std::nullopt;
    }
    const std::string_view text(source.data(), source.size());
    if (IsPolynomialSource(text)) {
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
    // Later products use one basis row per full dof, so a mesh of 100 nodes needs exactly 300
    // rows. The check precedes the allocation of the other vectors.
    if (basis._referenceBasis.Rows() != numFullDofs) {
        TARVO_SET_ERROR(error, "The number of rows in the ROM basis matrix is inconsistent with the number of mesh nodes.");
        return {};
    }
    const int32_t m = basis._referenceBasis.Cols();
    // With zero shift and zero amplitudes the local displacement is zero, so the actor starts in
    // its reference shape.
    auto& shift = registry.emplace_or_replace<CRomShiftVector>(actor);
    shift.value.Resize(numFullDofs);
    shift.value.SetZero();
    auto& amplitudes = registry.emplace_or_replace<CRomModeAmplitudes>(actor);
    amplitudes.value.Resize(m);
    amplitudes.value.SetZero();
    // The current and previous states exist even when the transform is held fixed. Code that needs
    // to know whether it is solved must therefore test the tag, as AddRigidContactJacobians does.
    registry.emplace_or_replace<CRigidState<TimeStep::Current>>(actor);
    registry.emplace_or_replace<CRigidState<TimeStep::Previous>>(actor);
    auto& positions = registry.emplace_or_replace<CAuxiliaryPositionsForRomRigidTransform>(actor);
    positions.value.Resize(numFullDofs);
    positions.value.SetZero();
    // The stage-start state and the fixed-transform tag exclude each other here: the first goes
    // with a solved transform, the second with a fixed one.
    if (rigid) {
        registry.emplace_or_replace<CRigidState<TimeStep::StageStart>>(actor);
    } else {
        registry.emplace_or_replace<TagRomActorFixRigidTransformInSolve>(actor);
    }
    int pivotElement = -1;
    NdArray<float, 3> pivot{};
    const bool grp = shape.GetMesh()->GetRigidPivot(pivotElement, pivot);
    // The linear element discretization must already be on the actor; pivotElement indexes its
    // element list.
    const auto& low = registry.get<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(actor);
    TARVO_ASSERT(grp);
    TARVO_ASSERT(pivotElement >= 0);
    TARVO_ASSERT(pivotElement < isize(low.femElements));
    // The pivot and its evaluation point are stored together or not at all. Without CMeshPivot,
    // GetRigidTransform returns the rigid state unchanged.
    if (grp && pivotElement >= 0 && pivotElement < isize(low.femElements)) {
        registry.emplace_or_replace<CMeshPivot>(actor).value = pivot;
        const soft::EvalPoint point = soft::MakeEvalPoint(low.femElements[size_t(pivotElement)], pivot);
        TARVO_ASSERT_MSG(point.IsValid(), "The EvalPoint should be valid because the element index is valid.");
        registry.emplace_or_replace<soft::EvalPoint>(actor, point);
    }
    // For 10 modes a solved transform gives 16 dofs and 17 pose entries, the extra pose entry
    // coming from the quaternion; a fixed one gives 10 and 10.
    return RomSizes{m, rigid ? m + 6 : m, rigid ? m + 7 : m, numFullDofs};
}

// Runs the setup in a fixed order, because later steps read components and sizes left by earlier
// ones. The actor must already carry its equation block and linear discretization. An error set on
// entry makes the call do nothing.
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
    // The unsigned cast lets one comparison reject negative values as well as those above 1, since
    // a negative value turns into a large one.
    if (uint32_t(params.romProjectionStrategy) > 1u) {
        TARVO_SET_ERROR(error, "Invalid ROM projection strategy (RomParams::romProjectionStrategy).");
        return;
    }
    // Runs before anything is emplaced, so an input refused here leaves the actor's components as
    // they were.
    CheckBeforeEmplacing(params, *shape, error);
    if (!error.IsOK()) {
        return;
    }
    // 4, 5.
    registry.emplace_or_replace<TagRomActor>(actor);
    registry.emplace_or_replace<CRomProjectionStrategy>(actor).value = params.romProjectionStrategy;
    // Adaptivity can change the mode count, and ActivateStagedBasis does not resize the ROM
    // velocities that a flow-map actor carries.
    if (warpFlowShape != nullptr && params.romAdaptivity) {
        TARVO_SET_ERROR(error, "ROM adaptivity not supported with warp flow.");
        return;
    }
    // 6-8. The model's copy lives only while its basis is set up.
    const RomSizes sizes = ResolveModel(registry, actor, params.romSource, *shape, isSoftSkinnedPart, error);
    if (!error.IsOK()) {
        return;
    }
    // 9.
    auto& dofInfo = registry.emplace_or_replace<CActorDofInfo>(actor);
    // These must equal the sizes in CRomCommonProperties set below; ActivateStagedBasis later
    // keeps the two in step.
    dofInfo.dofsSize = sizes.numDofs;
    dofInfo.poseSize = sizes.numPoseEntries;
    // 10.
    if (params.romAdaptivity) {
        // Has to follow the model step, whose basis component and fixed-transform tag it reads.
        InitAdaptivity(registry, actor, *params.romAdaptivity, *shape, error);
        if (!error.IsOK()) {
            return;
        }
    }
    // 11, 12.
    if (params.sampleMesh) {
        InitSampleMesh(registry, actor, *params.sampleMesh, error);
        if (!error.IsOK()) {
            return;
        }
    }
    // The sampled nodes must supply at least as many equations as there are unknowns. For 16 dofs,
    // 6 nodes give 18 and pass, while 5 give 15 and are refused. An actor without a list of active
    // nodes skips the test.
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
    // The block is dense because a mode can move all nodes and so couple with all other modes. It
    // has the same numDofs by numDofs shape as the sparsity pattern set just before.
    UseDenseReducedSystem(registry.get<CActorSnle>(actor), sizes.numDofs);
    if (auto* weights = registry.try_get<CActorConvergenceWeights>(actor)) {
        // Weights computed before this point belong to the system that was just replaced, so they
        // are marked invalid.
        weights->isValid = false;
    }
    // 16, 17.
    auto& properties = registry.emplace_or_replace<CRomCommonProperties>(actor);
    // A later basis switch adds the change in mode count to these values, so they must start from
    // the actual column count.
    properties.numModes = sizes.numModes;
    properties.numDofs = sizes.numDofs;
    properties.numPoseEntries = sizes.numPoseEntries;
    properties.numFullDofs = sizes.numFullDofs;
    auto& jacobian = registry.emplace_or_replace<CRomJacobian>(actor);
    CRomJacobian::Dense dense;
    // One row per full dof and one column per reduced dof: 100 nodes and 16 dofs give 300 by 16.
    // The contact code reads this matrix as three consecutive rows per node.
    dense.Resize(sizes.numFullDofs, sizes.numDofs);
    dense.SetZero();
    jacobian.value = std::move(dense);
    // 18: only actors driven by a flow-map model have ROM velocities.
    if (warpFlowShape != nullptr) {
        // Both steps are created together at the same size, so code that finds one can rely on the
        // other.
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
    // 20.
    if (params.romFomSwitching) {
        if (warpFlowShape != nullptr) {
            TARVO_SET_ERROR(error, "ROM/FOM switching is not supported with warp flow.");
            return;
        }
        // Parking space for the sample mesh is needed only if there is one; an actor without
        // active nodes has nothing to set aside while it runs full-order.
        if (registry.all_of<CActiveUniqueNodes>(actor)) {
            registry.emplace_or_replace<CSampleMeshCaching>(actor);
        }
        InitSwitching(registry, actor, *params.romFomSwitching, error);
        if (!error.IsOK()) {
            return;
        }
    }
    // 21.
    if (params.romAdaptivity) {
        // Adaptivity combined with a flow-map shape was refused earlier, so this would find
        // velocities that were on the actor before the call.
        const bool hasRomVelocity = registry.any_of<CRomVelocitySlice<TimeStep::Current>,
                                                    CRomVelocitySlice<TimeStep::Previous>>(actor);
        TARVO_ASSERT_MSG(!hasRomVelocity, "Adaptivity not supported with ROM velocity.");
    }
}

} // namespace tarvo::rom
