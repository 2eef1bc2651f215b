#pragma once

#include <cstdint>
#include <utility>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"

// Components that every actor kind shares: the per-step vectors of an actor's degrees of freedom
// (time slices), the rigid-state container, the integration bundles with the integrator state,
// and the conservative step bounds.
namespace tarvo {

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

// One vector of one actor at one time step of the current step.
template <typename T, typename Metadata, TimeStep S> struct CTimeSlice : CVectorComponent<T, Metadata> {
    using CVectorComponent<T, Metadata>::CVectorComponent;
    CTimeSlice() = default;
};

template <DisplacementLayer L> using DisplacementVector = VectorComponent<float, DisplacementVectorMetadata<L>>;
template <DisplacementLayer L> using VelocityVector = VectorComponent<float, VelocityVectorMetadata<L>>;

// A rigid transform as a value of its own: the base of the rigid states and the element of the
// rigid integration bundle. The default is the identity.
struct TransformRTContainer {
    TransformRT value;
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
};

template <DisplacementLayer L> struct CIntegrationVelocitySlices : IntegrationBundle<VelocityVector<L>>, NoCopy {
    using ReflectedComponent = CIntegrationVelocitySlices;
    using IntegrationBundle<VelocityVector<L>>::IntegrationBundle;
    CIntegrationVelocitySlices() = default;
};

struct CIntegrationRigidStates : IntegrationBundle<TransformRTContainer>, NoCopy {
    using ReflectedComponent = CIntegrationRigidStates;
    CIntegrationRigidStates() = default;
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

// A world box bounding the actor for a whole step (corners with 1 in the fourth lane), and the
// request to widen it once at the next pre-step.
struct CConservativeStepBounds : NoCopy {
    using ReflectedComponent = CConservativeStepBounds;
    Aabb box;
    bool needsNextStepRelaxation = true;
};

} // namespace tarvo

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
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::DisplacementVector<tarvo::DisplacementLayer::Default>>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::VelocityVector<tarvo::DisplacementLayer::Default>>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::VelocityVector<tarvo::DisplacementLayer::Skinned>>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::TransformRTContainer>)
SR_DeclareTypeInfo(, tarvo::CIntegrationDisplacementSlices)
SR_DeclareTypeInfo(, tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Default>)
SR_DeclareTypeInfo(, tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Skinned>)
SR_DeclareTypeInfo(, tarvo::CIntegrationRigidStates)
SR_DeclareTypeInfo(, tarvo::CConservativeStepBounds)
