#pragma once

#include <algorithm>
#include <cmath>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/linear_algebra/utils/assembly.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "actor/tarvo_restore_limits.h"

// Components that every actor kind shares: identity and bounding volumes, the per-step vectors of
// an actor's degrees of freedom (time slices), rigid states, the integration bundles with the
// integrator state and the final-displacement views, the root transform, recentering settings and
// mesh colour, the conservative step bounds, and the kind tags. The scene-wide values live in
// tarvo_scene_components.h.
//
// Scene state capture saves a component only when its reflected description carries
// attribute::CaptureState (per entity) or attribute::CaptureStateCtx (registry context): the
// Current instances of the time-stepped families do, their Previous and StageStart instances do
// not (the step rebuilds them), and tags, names and settings never do.
namespace tarvo::capture {
class ImageRawRecords;
} // namespace tarvo::capture

namespace tarvo {

// ---- identity and bounding volumes

// The actor's name from its creation parameters (may be empty) and its kind; set once by the kind's
// initialiser.
struct CActorInfo : NoCopy {
    std::string name;
    ActorType type = ActorType::None;
    // The actor's place among the actors its scene made, in the order made, from 0 (a robot's
    // links counted); -1 before the scene has finished making it.
    int32_t index = -1;
};

// The actor as messages name it: its name, or, for an actor without one, its kind and its index
// in the scene ("rigid actor 12"), which tell a program that names no actor which one is meant.
std::string ActorNameForMessages(const entt::basic_registry<entt::entity>& registry, entt::entity e);

// The first problem of a restored image's bounding volume (see ComponentTypeInfo::checkRestoredValue)
// for the entity, whose live volume is `live` (null when it has none), else null: a shape that is
// not finite or not ordered, or a rigid body's volume, which its shape fixes, changed.
const char* RestoredBoundingVolumeProblem(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                          const AnyShape& restored, const AnyShape* live);

// The first problem of a restored image's node displacements (count values, `stride` per node,
// the first three of each the node's displacement from its rest position in the actor's frame):
// a value that is not finite, or a node that the actor's placement puts beyond the placement
// limit, where no setter or placement puts one. The placement is `worldFromLocal`, or the actor's
// live one (CRootTransform) when null: the per-record checks use the live one, and
// NodesWhereTheImagePlacesThem checks again with the image's own where it differs. Null for a
// valid one, and for a slice whose node count is not the actor's (refused by the length checks).
const char* RestoredNodeDisplacementProblem(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            const float* values, int64_t count, int32_t stride,
                                            const TransformRT* worldFromLocal = nullptr);

// The image's current placement of a deformable actor when the image holds one that differs from
// the live one, else null (the per-record checks held its nodes with the live one already).
const TransformRT* MovedImagePlacement(const entt::basic_registry<entt::entity>& registry,
                                       const capture::ImageRawRecords& image, entt::entity e, TransformRT& out);
inline constexpr const char* kRestoredNodeProblem =
    "The image holds a node position that is not finite or lies beyond the placement limit.";

// The actor's bounding shape in its own local frame (the frame CRootTransform places in the world).
// An Obb's transform.rotation holds the rows of its box-to-world rotation (the box axes are the
// columns), as every routine that builds or reads one assumes. The default is a sphere of radius 0
// at the origin with every byte of the object zero, so that equal volumes are equal byte for byte.
template <TimeStep S> struct CBoundingVolume : NoCopy {
    using ReflectedComponent = CBoundingVolume;

    CBoundingVolume() noexcept {
        // The variant's storage is larger than a sphere: clear all of it after the variant exists
        // (stores before its construction would be dead to the compiler), then make the sphere,
        // which rewrites only its own bytes and the index.
        std::memset(static_cast<void*>(&localShape), 0, sizeof(localShape));
        localShape.template emplace<Sphere>();
    }
    explicit CBoundingVolume(const AnyShape& shape) noexcept : CBoundingVolume() { localShape = shape; }

    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            const CBoundingVolume& volume) {
        const auto* live = registry.try_get<CBoundingVolume>(e);
        return RestoredBoundingVolumeProblem(registry, e, volume.localShape, live != nullptr ? &live->localShape : nullptr);
    }

    AnyShape localShape;
};
static_assert(std::is_trivially_copyable_v<AnyShape>, "CBoundingVolume clears its shape's bytes");

// The box of the corners lo and hi grown by pad on every side, as the identity-rotation oriented
// box the deformable kinds keep as their bounding volume.
inline Obb PaddedBoxOf(const NdArray<float, 3>& lo, const NdArray<float, 3>& hi, float pad) {
    Obb box;
    box.transform.translation =
        Simd<float, 4>{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f, 1.0f};
    box.halfExtents =
        Simd<float, 4>{(hi[0] - lo[0]) * 0.5f + pad, (hi[1] - lo[1]) * 0.5f + pad, (hi[2] - lo[2]) * 0.5f + pad, 0.0f};
    return box;
}

// A second, separate set of slices for the skinned layer of an actor.
enum class DisplacementLayer : int32_t {
    Default = 0,
    Skinned = 1,
};

// What the entries of a vector mean.
enum class MatrixSemantics : int32_t {
    DisplacementVector = 0,
    PositionVector = 1,
    TangentSpaceVector = 2,
    CotangentSpaceVector = 3,
    NormalVector = 4,
    ReducedCoordinatesVector = 5,
    ReducedTangentSpaceVector = 6,
    ReducedCotangentSpaceVector = 7,
    ReducedModelJacobian = 8,
};

// Metadata tags: they add no storage, they only make each (meaning, layer, time step) combination a
// component type of its own.
template <MatrixSemantics S> struct MatrixMetadata {};
template <DisplacementLayer L>
struct DisplacementVectorMetadata : MatrixMetadata<MatrixSemantics::DisplacementVector> {};
template <DisplacementLayer L> struct VelocityVectorMetadata : MatrixMetadata<MatrixSemantics::TangentSpaceVector> {};

// An owning vector of T. A copy takes a buffer of exactly the source's length from the source's
// allocator.
template <typename T, typename Metadata> struct VectorComponent {
    using Vector = Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::Owner, 0>;

    VectorComponent() = default;
    // `rows` zeros; a null allocator is the default allocator.
    explicit VectorComponent(int32_t rows, Allocator* allocator = nullptr) : value(rows, allocator) { value.SetZero(); }

    int32_t Size() const { return value.Rows(); }
    T* Data() { return value.Data(); }
    const T* Data() const { return value.Data(); }

    // Exchanges the buffers, lengths and allocators: no element is copied and nothing is allocated,
    // whatever the two allocators are.
    friend void swap(VectorComponent& a, VectorComponent& b) noexcept {
        std::swap(a.value._rows, b.value._rows);
        std::swap(a.value._storage._data, b.value._storage._data);
        std::swap(a.value._storage._capacity, b.value._storage._capacity);
        std::swap(a.value._storage._allocator, b.value._storage._allocator);
    }

    Vector value;
};

// A vector component that lives in a registry: moved, never copied.
template <typename T, typename Metadata> struct CVectorComponent : VectorComponent<T, Metadata>, NoCopy {
    using VectorComponent<T, Metadata>::VectorComponent;
    CVectorComponent() = default;
};

// One vector of one actor at one time step of the current step: the metadata and the time step
// only make each (meaning, layer, step) a component type of its own; the slice is one vector.
template <typename T, typename Metadata, TimeStep S> struct CTimeSlice : CVectorComponent<T, Metadata> {
    using ReflectedComponent = CTimeSlice;
    using CVectorComponent<T, Metadata>::CVectorComponent;
    CTimeSlice() = default;

    // A restored displacement puts every node where a placement may: see
    // RestoredNodeDisplacementProblem.
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            const CTimeSlice& slice)
        requires std::is_same_v<T, float> && std::is_base_of_v<MatrixMetadata<MatrixSemantics::DisplacementVector>,
                                                               Metadata>
    {
        return RestoredNodeDisplacementProblem(registry, e, slice.Data(), slice.Size(), 3);
    }
    // A restored node velocity is one a step or a setter writes: finite, within the speed limit.
    static const char* CheckRestoredValue(const CTimeSlice& slice)
        requires std::is_same_v<T, float> && std::is_base_of_v<MatrixMetadata<MatrixSemantics::TangentSpaceVector>,
                                                               Metadata>
    {
        return IsRestorableSpeeds(slice.Data(), size_t(std::max(slice.Size(), 0))) ? nullptr
                                                                                   : kRestoredVelocityProblem;
    }
};

// The names the engine's messages use for the default-layer slices.
template <typename T, TimeStep S>
using CDisplacementSlice = CTimeSlice<T, DisplacementVectorMetadata<DisplacementLayer::Default>, S>;
template <typename T, TimeStep S>
using CVelocitySlice = CTimeSlice<T, VelocityVectorMetadata<DisplacementLayer::Default>, S>;

template <DisplacementLayer L> using DisplacementVector = VectorComponent<float, DisplacementVectorMetadata<L>>;
template <DisplacementLayer L> using VelocityVector = VectorComponent<float, VelocityVectorMetadata<L>>;

// IsSteppablePose and the other limits of restored values are in tarvo_restore_limits.h.

// A rigid transform as a value of its own: the base of the rigid states and the element of the
// rigid integration bundle. The default is the identity.
struct TransformRTContainer {
    TransformRT value;
};

// The pose of a rigid body's centre-of-mass frame at one time step: value.rotation is the body's
// orientation, value.translation the world position of its centre of mass. Copied bytewise.
template <TimeStep S> struct CRigidState : TransformRTContainer {
    using ReflectedComponent = CRigidState;
    static const char* CheckRestoredValue(const CRigidState& state) {
        return IsSteppablePose(state.value) ? nullptr : kRestoredPoseProblem;
    }
};

// The data the time integration of one quantity of an actor needs across steps and stages.
//   stepStart  the combination the current step starts from (rebuilt every step)
//   prevSteps  states at the starts of the most recent steps, newest first; the only slot that
//              outlives a step, so the only one that is serialised
//   stages     the solution of each implicit stage of the current step
// Room for 3 entries is reserved in both arrays, the most any method uses, so that they never
// grow during stepping. Destruction runs stages, prevSteps, then stepStart.
template <typename T> struct IntegrationBundle {
    static constexpr size_t kReservedEntries = 3;

    IntegrationBundle() {
        prevSteps.Reserve(kReservedEntries);
        stages.Reserve(kReservedEntries);
    }
    // For vector elements: stepStart holds `size` zeros.
    explicit IntegrationBundle(int32_t size) requires requires(T t) { t.value.Resize(size); } : IntegrationBundle() {
        stepStart.value.Resize(size);
        stepStart.value.SetZero();
    }

    T stepStart;
    DynamicArray<T> prevSteps;
    DynamicArray<T> stages;
};

// The three integration components of the common set.
struct CIntegrationDisplacementSlices : IntegrationBundle<DisplacementVector<DisplacementLayer::Default>>, NoCopy {
    using ReflectedComponent = CIntegrationDisplacementSlices;
    using IntegrationBundle::IntegrationBundle;
    CIntegrationDisplacementSlices() = default;
    // Only the history is captured: each earlier slice as the current one is held.
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            const CIntegrationDisplacementSlices& slices) {
        for (const DisplacementVector<DisplacementLayer::Default>& slice : slices.prevSteps) {
            if (const char* problem = RestoredNodeDisplacementProblem(registry, e, slice.Data(), slice.Size(), 3)) {
                return problem;
            }
        }
        return nullptr;
    }
};

template <DisplacementLayer L> struct CIntegrationVelocitySlices : IntegrationBundle<VelocityVector<L>>, NoCopy {
    using ReflectedComponent = CIntegrationVelocitySlices;
    using IntegrationBundle<VelocityVector<L>>::IntegrationBundle;
    CIntegrationVelocitySlices() = default;
    // Only the history is captured: each earlier slice as the current one is held.
    static const char* CheckRestoredValue(const CIntegrationVelocitySlices& slices) {
        for (const VelocityVector<L>& slice : slices.prevSteps) {
            if (!IsRestorableSpeeds(slice.Data(), size_t(std::max(slice.Size(), 0)))) {
                return kRestoredVelocityProblem;
            }
        }
        return nullptr;
    }
};

struct CIntegrationRigidStates : IntegrationBundle<TransformRTContainer>, NoCopy {
    using ReflectedComponent = CIntegrationRigidStates;
    CIntegrationRigidStates() = default;
    // Only the history is captured.
    static const char* CheckRestoredValue(const CIntegrationRigidStates& states) {
        for (const TransformRTContainer& pose : states.prevSteps) {
            if (!IsSteppablePose(pose.value)) {
                return kRestoredPoseProblem;
            }
        }
        return nullptr;
    }
};

// The coefficients of the running stage of the island's time integration method.
struct TimeIntegratorState {
    using Weights = Matrix<float, -1, 1>;

    // Step size of the running stage; -1 until a stage has set it.
    float stageStepSize = -1.0f;
    int32_t stageIndex = 0;
    // Number of step states the method combines (1 for one-step methods).
    int32_t numSteps = 0;
    // Weight of each entry of prevSteps in stepStart, indexed like prevSteps (entry 0 unused: the
    // weights sum to one, so the combination is formed as increments from the newest state).
    Weights stepStartWeights;
    int32_t numStages = 0;
    // One weight per stage already solved in this step (length stageIndex), for the stage start.
    Weights stageWeights;
    // One weight per stage, for the state at the end of the step.
    Weights finalWeights;
};

// Per actor entity; written for every member of an island before each stage.
struct CTimeIntegratorState : TimeIntegratorState, NoCopy {};

// A view of count floats at data that the view does not own.
struct VectorComponentRef {
    VectorComponentRef() = default;
    explicit VectorComponentRef(Matrix<float, -1, 1>& vector) : count(vector.Rows()), data(vector.Data()) {}

    int32_t count = 0;
    float* data = nullptr;
};

// The actor's final displacement vector at one time step (Current or StageStart), read by contact,
// queries and debug drawing without knowing the actor kind. It is set once, at creation, to the
// actor's own vector (for soft and shell actors its default-layer displacement slice of the same
// step). The view holds a raw pointer: the viewed vector must keep its buffer for as long as the
// view lives, so it is never resized or reallocated after creation. Moving the slice inside the
// registry keeps its buffer; a restore that would change the vector's length must be refused
// rather than reallocate.
template <TimeStep S> struct CFinalDisplacementRef : VectorComponentRef {
    using VectorComponentRef::VectorComponentRef;
};

// ---- root transform, recentering and colour

// The actor's local-to-world transform now, at the end of the previous step and at the start of
// the running stage. The actor's local quantities (rest shape, displacements, collider, centre of
// mass) are expressed in this frame.
struct CRootTransform : NoCopy {
    using ReflectedComponent = CRootTransform;

    TransformRT worldFromLocal;
    TransformRT worldFromLocalPrev;
    TransformRT worldFromLocalStageStart;

    // Steppable placements. A restore does not move a static actor (its owner does, through its
    // setter): one that is not a robot's link keeps its placements in the scene whatever the
    // image holds, with one Warning where the image holds others (see KeepStaticPlacements).
    static const char* CheckRestoredValue(const CRootTransform& root);
};

// Whether two placements are the same by value (-0.0 equals 0.0).
bool SamePlacement(const TransformRT& a, const TransformRT& b);

// RecenteringParams, the soft actors' re-centring settings, is public (tarvo_actor_params.h).

// The colour of the actor's surface in debug drawing, packed with 8 bits per channel as the
// debug-draw collector takes it. An actor without the component is drawn in kDefaultMeshColor.
struct CMeshColor {
    static constexpr uint32_t kDefaultMeshColor = 0xFFFFFFFFu;

    uint32_t value = kDefaultMeshColor;
};

// A world box bounding the actor for a whole step (corners with 1 in the fourth lane), and the
// request to widen it once at the next pre-step.
struct CConservativeStepBounds : NoCopy {
    using ReflectedComponent = CConservativeStepBounds;
    Aabb box;
    bool needsNextStepRelaxation = true;
    // Whether this step's box was widened so (not kept in captured states): such a box may have
    // joined the actor to others it cannot reach.
    bool relaxedThisStep = false;

    // A box of finite corners in order, or the empty box a step has not bounded yet.
    static const char* CheckRestoredValue(const CConservativeStepBounds& bounds);
};

// The outcome of the actor's nonlinear solves: of the latest integration stage, and the worst
// over the stages of the current step. Both None until the actor's island is first solved.
struct CConvergenceStatus : NoCopy {
    using ReflectedComponent = CConvergenceStatus;
    ConvergenceStatus stageStatus = ConvergenceStatus::None;
    ConvergenceStatus stepStatus = ConvergenceStatus::None;

    static const char* CheckRestoredValue(const CConvergenceStatus& status) {
        const auto known = [](ConvergenceStatus s) {
            return int32_t(s) >= int32_t(ConvergenceStatus::None) && int32_t(s) <= int32_t(ConvergenceStatus::Diverged);
        };
        return known(status.stageStatus) && known(status.stepStatus) ? nullptr
                                                                       : "The image holds an unknown convergence status.";
    }
};

// ---- kind tags: their presence on an entity is the whole information; never reflected or captured,
// so a restored state does not change which entities carry which tags.

// A dynamic rigid body, including each non-static link of an articulated actor.
struct TagRigidActor {};
// A static actor (instead of TagRigidActor): moves only when its root transform is set.
struct TagStaticActor {};
// A link of an articulated actor: a rigid body whose state comes from the reduced coordinates.
struct TagArticulatedLinkActor {};
// A reduced-coordinate actor that owns link entities and joints.
struct TagArticulatedActor {};
// An articulated actor coupled with soft skinned bodies.
struct TagBlendedActor {};
// A compound of actors and constraints solved as one problem.
struct TagCompoundActor {};
// A tetrahedral soft actor (also a reduced-order or skinned one).
struct TagSoftActor {};
// A soft actor currently running on its reduced-order model; comes and goes with model switching.
struct TagRomActor {};
// A soft actor driven by an articulated skeleton; uses the skinned displacement layer.
struct TagSoftSkinnedActor {};
struct TagShellActor {};
struct TagRodActor {};
// Every soft, shell and rod actor: contact is expressed through its nodes, and bounding volumes
// are captured only while some entity carries it.
struct TagDeformableActor {};
// A soft actor with a WarpFlow collider.
struct TagHasWarpFlowCollider {};
// A colliding skin mesh of an articulated actor, or a rod that uses its visual mesh for contact:
// its contact runs on the island's skinned-contact path.
struct TagSkinnedContact {};
// Creation of the actor, constraint or island has completed.
struct TagFullyInitialized {};
// Debug-draw systems skip the entity.
struct TagExcludedFromDebugDraw {};

// ---- nodal structures of finite-element actors

// The element-assembly structures of a finite-element body (tarvo::NodalBasedStructure: which
// elements share nodes, so that element contributions are assembled in parallel without two
// workers writing one node), built by the actor initialisers.
// The structure of the actor's body elements (tetrahedra, triangles or segments).
struct CNodalBasedStructure : NodalBasedStructure, NoCopy {
    CNodalBasedStructure() = default;
    explicit CNodalBasedStructure(NodalBasedStructure structure) : NodalBasedStructure(std::move(structure)) {}
};
// The structure of a soft actor's boundary (contact) elements.
struct CBoundaryNodalBasedStructure : NodalBasedStructure, NoCopy {
    CBoundaryNodalBasedStructure() = default;
    explicit CBoundaryNodalBasedStructure(NodalBasedStructure structure)
        : NodalBasedStructure(std::move(structure)) {}
};
// The structure of the contact elements of a shell or rod.
struct CContactNodalBasedStructure : NodalBasedStructure, NoCopy {
    CContactNodalBasedStructure() = default;
    explicit CContactNodalBasedStructure(NodalBasedStructure structure) : NodalBasedStructure(std::move(structure)) {}
};

// Records the first failure of the contact parameters in error (all checks run). Besides the
// ranges of the individual coefficients, every field must be finite and objScale positive: the
// padding terms widen the broad-phase boxes, and a non-finite padding would silently lose
// contacts. Negative padding terms stay allowed.
void ValidateContactParams(const ContactParams& params, Error& error);

// The name of an actor kind as the reflected enumeration gives it ("Rigid", "Soft", ...).
const char* ActorTypeName(ActorType type);

} // namespace tarvo

namespace tarvo::common_components {

// Registers the components and tags every actor kind shares, in their fixed order, with a scene
// registry whose component table is still open.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo::common_components

SR_DeclareTypeInfo(, tarvo::ActorType)
SR_DeclareTypeInfo(, tarvo::CBoundingVolume<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CBoundingVolume<tarvo::TimeStep::Previous>)
SR_DeclareTypeInfo(, tarvo::CBoundingVolume<tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::DisplacementLayer)
SR_DeclareTypeInfo(, tarvo::MatrixSemantics)
SR_DeclareTypeInfo(, tarvo::MatrixMetadata<tarvo::MatrixSemantics::DisplacementVector>)
SR_DeclareTypeInfo(, tarvo::MatrixMetadata<tarvo::MatrixSemantics::TangentSpaceVector>)
SR_DeclareTypeInfo(, tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>)
SR_DeclareTypeInfo(, tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>)
SR_DeclareTypeInfo(, tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>)
SR_DeclareTypeInfo(, tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>)
SR_DeclareTypeInfo(, tarvo::DisplacementVector<tarvo::DisplacementLayer::Default>)
SR_DeclareTypeInfo(, tarvo::DisplacementVector<tarvo::DisplacementLayer::Skinned>)
SR_DeclareTypeInfo(, tarvo::VelocityVector<tarvo::DisplacementLayer::Default>)
SR_DeclareTypeInfo(, tarvo::VelocityVector<tarvo::DisplacementLayer::Skinned>)
SR_DeclareTypeInfo(, tarvo::TransformRTContainer)
SR_DeclareTypeInfo(, tarvo::CRigidState<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CRigidState<tarvo::TimeStep::Previous>)
SR_DeclareTypeInfo(, tarvo::CRigidState<tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::DisplacementVector<tarvo::DisplacementLayer::Default>>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::VelocityVector<tarvo::DisplacementLayer::Default>>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::VelocityVector<tarvo::DisplacementLayer::Skinned>>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::TransformRTContainer>)
SR_DeclareTypeInfo(, tarvo::CIntegrationDisplacementSlices)
SR_DeclareTypeInfo(, tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Default>)
SR_DeclareTypeInfo(, tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Skinned>)
SR_DeclareTypeInfo(, tarvo::CIntegrationRigidStates)
SR_DeclareTypeInfo(, tarvo::CConservativeStepBounds)
SR_DeclareTypeInfo(, tarvo::CConvergenceStatus)
SR_DeclareTypeInfo(, tarvo::CRootTransform)
SR_DeclareTypeInfo(, tarvo::RecenteringParams)
SR_DeclareTypeInfo(, tarvo::ContactParams)

// The vector components and time slices over float, for each of the four metadata types.
#define TARVO_DECLARE_SLICES(Metadata)                                                                                 \
    SR_DeclareTypeInfo(, tarvo::CVectorComponent<float, Metadata>)                                                     \
    SR_DeclareTypeInfo(, tarvo::CTimeSlice<float, Metadata, tarvo::TimeStep::Current>)                                 \
    SR_DeclareTypeInfo(, tarvo::CTimeSlice<float, Metadata, tarvo::TimeStep::Previous>)                                \
    SR_DeclareTypeInfo(, tarvo::CTimeSlice<float, Metadata, tarvo::TimeStep::StageStart>)
TARVO_DECLARE_SLICES(tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>)
TARVO_DECLARE_SLICES(tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Skinned>)
TARVO_DECLARE_SLICES(tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Default>)
TARVO_DECLARE_SLICES(tarvo::VelocityVectorMetadata<tarvo::DisplacementLayer::Skinned>)
#undef TARVO_DECLARE_SLICES
