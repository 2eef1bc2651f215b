/*
 * Carries a rigid body's pose and velocity through the steps and stages of a time integrator.
 * EntityIncrementStep saves the last step's end, EntityPreFirstStage pushes it onto the histories
 * and forms the step start, EntityPreStage forms the stage start, the solver's vectors then move
 * the pose, EntityPostStage reads the velocity off that motion, and EntityPostLastStage combines
 * the stages. One-step, one-stage methods take the shorter EntityPreOnlyStage and
 * EntityPostOnlyStage. Poses are those of the centre of mass, with the root transform derived from
 * them. The rotation since the stage start is held beside the pose, so small turns keep their
 * precision.
 */
#include "rigid/tarvo_rigid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "actor/tarvo_integration_bundle_reflection.h"
#include "kernels/tarvo_rotations.h"
#include "rigid/tarvo_rigid_impacts.h"

namespace tarvo {
namespace {

using rotations::kNormGuard;

using Vec3 = NdArray<float, 3>;

Vec3 TranslationOf(const Simd<float, 4>& v) {
    return {v[0], v[1], v[2]};
}

Matrix3Columns Scaled(const Matrix3Columns& m, float s) {
    return {m[0] * s, m[1] * s, m[2] * s};
}

// 0.5 trace(inertia) I - inertia, column by column.
Matrix3Columns SecondMomentOf(const Matrix3Columns& inertia) {
    // For a diagonal inertia of (2, 3, 5) the half trace is 5 and the result is diagonal (3, 2,
    // 0): the mass lies in the plane z = 0. Off-diagonal entries only change sign.
    const float halfTrace = 0.5f * (inertia[0][0] + inertia[1][1] + inertia[2][2]);
    Matrix3Columns result;
    for (size_t k = 0; k < 3; ++k) {
        Simd<float, 4> diagonal{};
        diagonal[k] = halfTrace;
        result[k] = diagonal - inertia[k];
    }
    return result;
}

} // namespace

// The tensor passed in belongs to density_, and the pair is kept unchanged as the reference that
// later densities scale from. density_ is a divisor here and in SetDensity, so it must not be
// zero.
CRigidBodyInertia::CRigidBodyInertia(const Simd<float, 4>& centerOfMass_, float volume_,
                                     const Matrix3Columns& inertiaTensor, float density_)
    : volume(volume_), referenceInertia(inertiaTensor), referenceDensity(density_), centerOfMass(centerOfMass_),
      density(density_), mass(volume_ * density_) {
    // The scale is 1 here; the same formula as in SetDensity keeps the two paths alike. The second
    // moment is read from the scaled inertia, so it has to come after it.
    inertia = Scaled(referenceInertia, density / referenceDensity);
    secondMoment = SecondMomentOf(inertia);
}

// Mass, inertia and second moment are linear in density, while volume and centre of mass stay.
// Scaling starts from the reference tensor, not from the present one, so repeated changes gather
// no rounding and a density of 0 can be left again. With a reference density of 1000, a new
// density of 500 halves the reference inertia.
void CRigidBodyInertia::SetDensity(float newDensity) {
    density = newDensity;
    mass = newDensity * volume;
    inertia = Scaled(referenceInertia, newDensity / referenceDensity);
    secondMoment = SecondMomentOf(inertia);
}

namespace rigid {
namespace {

// The comparison is exact on purpose: a weight merely close to 1 still has to go through the full
// combination, because the shortcut copies the stage without weighting it.
bool IsExactlyOne(const Matrix<float, -1, 1>& weights) {
    return weights.Rows() == 1 && weights[0] == 1.0f;
}

template <typename T> Span<const T> AsSpan(const DynamicArray<T>& values) {
    return Span<const T>(values.data(), values.size());
}

// Whether the history holds the numSteps - 1 earlier values the method combines; reported when it
// does not, so that nothing past its end is read.
template <typename T> bool HasEnoughHistory(const IntegrationBundle<T>& integration, const TimeIntegratorState& intState) {
    // With numSteps = 3, two earlier values must already be stored, since the push that follows
    // adds the third. A one-step method passes with an empty history.
    TARVO_ASSERT_MSG(isize(integration.prevSteps) + 1 >= intState.numSteps,
                     "Insufficient previous steps for the time integrator.");
    return isize(integration.prevSteps) + 1 >= intState.numSteps;
}

bool HasStepWeights(const TimeIntegratorState& intState) {
    // The combination reads weights 1 to numSteps - 1, so a three-step method needs three rows
    // although row 0 is not read. One-step methods skip the combination and may have no weights.
    const bool enough = intState.numSteps <= 1 || intState.stepStartWeights.Rows() >= intState.numSteps;
    TARVO_ASSERT_MSG(enough, "Fewer step-start weights than steps of the time integrator.");
    return enough;
}

template <typename T> bool HasStagesFor(const Matrix<float, -1, 1>& weights, const DynamicArray<T>& stages) {
    // A negative row count is taken as 0 before the cast; cast directly, it would become a huge
    // size and fail the check. No weights at all is valid and makes CombineStages return the step
    // start.
    const bool enough = size_t(std::max(weights.Rows(), 0)) <= stages.size();
    TARVO_ASSERT_MSG(enough, "More stage weights than stages.");
    return enough;
}

// stepStart when there is no weight, stages[0] for a single weight of exactly 1 (a bit copy,
// flag included), else the combination over the stages.
template <typename T, typename Combine>
auto CombineStages(const Matrix<float, -1, 1>& weights, const IntegrationBundle<T>& bundle, Combine combine) {
    // The order of the cases matters: IsExactlyOne looks at the weights only after an empty set
    // has been dealt with. The copy for a single 1 also spares the rotation a trip through
    // logarithm and exponential, which would change its last bits.
    if (weights.Rows() <= 0) {
        return bundle.stepStart.value;
    }
    if (IsExactlyOne(weights)) {
        return bundle.stages[0].value;
    }
    return combine(bundle.stepStart.value, AsSpan(bundle.stages), weights.Data(), 0, weights.Rows());
}

TransformRT CombineStagePoses(const Matrix<float, -1, 1>& weights, const IntegrationBundle<TransformRTContainer>& states) {
    return CombineStages(weights, states, CombineRigidStates);
}

RigidBodyVel CombineStageVels(const Matrix<float, -1, 1>& weights, const IntegrationBundle<RigidBodyVelContainer>& vels) {
    return CombineStages(weights, vels, CombineRigidVels);
}

} // namespace

namespace {

// A dynamic body's root transform is its centre-of-mass state moved back by the centre of mass
// (RigidStateToRootTransform), which every step and setter writes with the state: in an image
// that holds both, they agree to within rounding.
const char* RootTransformsFollowTheStates(const Registry& registry, const capture::ImageRawRecords& image) {
    // Articulated links are left out, as this relation is checked only for bodies with a
    // CRigidState of their own. The centre of mass comes from the registry, whereas the state and
    // the root transform come from the image.
    const auto bodies = registry.view<const TagRigidActor, const CRigidState<TimeStep::Current>,
                                      const CRootTransform, const CRigidBodyInertia>(entt::exclude<TagArticulatedLinkActor>);
    for (const entt::entity body : bodies) {
        CRigidState<TimeStep::Current> state;
        CRootTransform root;
        // An image may hold only one of the two records for a body; there is then nothing to
        // compare and the body passes.
        if (!image.Find(registry, body, state) || !image.Find(registry, body, root)) {
            continue;
        }
        TransformRT expected;
        RigidStateToRootTransform(bodies.get<const CRigidBodyInertia>(body).centerOfMass, state.value, expected);
        const Quaternion& a = expected.rotation;
        const Quaternion& b = root.worldFromLocal.rotation;
        // Comparing components without regard for q and -q being the same rotation works because
        // RigidStateToRootTransform copies the quaternion, sign included. A NaN fails the
        // comparison and is reported as a mismatch.
        bool same = std::abs(a.x - b.x) <= 1e-6f && std::abs(a.y - b.y) <= 1e-6f && std::abs(a.z - b.z) <= 1e-6f &&
                    std::abs(a.w - b.w) <= 1e-6f;
        for (int k = 0; k < 3; ++k) {
            // The tolerance grows with the coordinate, as float rounding does: at 0 it is 1e-5, at
            // 100 about 1e-3.
            const float tolerance = 1e-5f * (1.0f + std::abs(expected.translation[k]));
            same = same && std::abs(expected.translation[k] - root.worldFromLocal.translation[k]) <= tolerance;
        }
        if (!same) {
            return "The image holds a root transform that does not follow the body's state. Record: "
                   "tarvo::CRootTransform.";
        }
    }
    // Null means that no mismatch was found; a message stops the search at the first body that
    // fails.
    return nullptr;
}

// The velocity contact keeps of a dynamic body's last step (a robot link's too) is a copy of its
// velocity, which every step and setter writes with it: in an image that holds both, they agree.
const char* KeptVelocitiesFollowTheVelocities(const Registry& registry, const capture::ImageRawRecords& image) {
    // Unlike the root transform check, this one keeps articulated links in and excludes static
    // actors, for which no step velocity is compared.
    const auto bodies = registry.view<const TagRigidActor, const CRigidVel<TimeStep::Current>,
                                      const CPrevRigidVelocity>(entt::exclude<TagStaticActor>);
    const auto same = [](const Simd<float, 4>& a, const Simd<float, 4>& b) {
        for (int k = 0; k < 3; ++k) {
            // Written as a negated "within tolerance" so that a NaN on either side counts as a
            // difference; a plain "greater than" would let it pass. The tolerance is relative for
            // large speeds: 1e-6 at rest, 1e-5 at a component of 9.
            if (!(std::abs(a[k] - b[k]) <= 1e-6f * (1.0f + std::abs(a[k])))) {
                return false;
            }
        }
        return true;
    };
    for (const entt::entity body : bodies) {
        CRigidVel<TimeStep::Current> velocity;
        CPrevRigidVelocity kept;
        if (image.Find(registry, body, velocity) && image.Find(registry, body, kept) &&
            !(same(velocity.value.vcom, kept.linearVelocity) && same(velocity.value.omega, kept.angularVelocity))) {
            return "The image holds a velocity that its copy for contact does not match. Record: "
                   "tarvo::CRigidVel<tarvo::TimeStep::Current>.";
        }
    }
    return nullptr;
}

} // namespace

void InitializeOnce(Registry& registry) {
    // Both checks follow the same convention: they return null for a consistent image, or a
    // message naming the record at fault.
    capture::details::RegisterImageConsistencyCheck(registry, &RootTransformsFollowTheStates);
    capture::details::RegisterImageConsistencyCheck(registry, &KeptVelocitiesFollowTheVelocities);
    ecs::RegisterComponent<CRigidBodyInertia>(registry);
    ecs::RegisterComponent<CRigidVel<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CRigidVel<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CRigidVel<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CIntegrationRigidVels>(registry);
    InitializeImpactsOnce(registry);
    ecs::RegisterComponent<CRigidExportParams>(registry);
}

// Returns the held rotation as long as it still belongs to these two orientations, otherwise forms
// it anew. Code that writes an orientation therefore need not invalidate the held value: the
// changed bits make it stale by themselves. What is gained is precision, since a tiny turn
// recomputed from two rounded orientations carries their rounding.
Quaternion StageRotation(const CRigidStageRotation* held, const Quaternion& current, const Quaternion& stageStart) {
    const auto same = [](const Quaternion& a, const Quaternion& b) {
        // Bits are compared, not values, so even a last-bit change of an orientation drops the
        // held rotation. It also means that the orientations have to be stored exactly as the
        // components hold them, without normalising them first.
        return std::memcmp(&a, &b, sizeof(Quaternion)) == 0;
    };
    if (held != nullptr && same(held->current, current) && same(held->stageStart, stageStart)) {
        return held->relative;
    }
    return RelativeRotation(current, stageStart);
}

// Without simulation parameters in the registry's context the answer is false.
bool TurnsOnGroup(const Registry& registry) {
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    return simulation != nullptr && simulation->experimentalEval.rotationOnGroup;
}

// Rotation vector of a turn: its axis times its angle in radians, along the shorter way round. A
// half turn about z, q = (0, 0, 1, 0), has s = 1 and w = 0, so the factor is 2 acos(0) = pi and
// the result is (0, 0, pi).
NdArray<float, 3> SpinOfTurn(const Quaternion& turn) {
    Quaternion q = NormalizeQuaternion(turn);
    // q and -q are the same rotation. Taking the one with w >= 0 keeps the angle within pi;
    // otherwise a small turn stored with w near -1 would read as almost a full one.
    if (q.w < 0.0f) {
        q = {-q.x, -q.y, -q.z, -q.w};
    }
    const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // The angle over the sine of its half, by its series where a still body's turn has no axis.
    float factor = 2.0f + s * s / 3.0f;
    // Each inverse function is used where it is well conditioned: asin up to a quarter turn, acos
    // beyond it. Near w = 1 acos would lose a small angle to rounding, and near s = 1 asin would
    // do the same for an angle near pi. Below 1e-3 the series avoids dividing by a vanishing s.
    if (s > 1e-3f) {
        factor = 2.0f * (q.w < s ? std::acos(q.w) : std::asin(s)) / s;
    }
    return {q.x * factor, q.y * factor, q.z * factor};
}

// Expects a unit quaternion. The identity is removed in the algebra, not by subtracting 1 from the
// diagonal, so the entries of a small turn keep their relative precision when a caller divides
// them by a short step. A quarter turn about z (z = w = sqrt(0.5)) gives d(0, 0) = d(1, 1) = -1,
// d(0, 1) = -1, d(1, 0) = 1 and zeros elsewhere.
NdArray<float, 3, 3> RotationMinusIdentity(const Quaternion& q) {
    // R = I + 2 w [v] + 2 [v]^2 with [v]^2 = v v^T - |v|^2 I.
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    NdArray<float, 3, 3> d;
    d(0, 0) = -2.0f * (y * y + z * z);
    d(1, 1) = -2.0f * (x * x + z * z);
    d(2, 2) = -2.0f * (x * x + y * y);
    d(0, 1) = 2.0f * (x * y - w * z);
    d(1, 0) = 2.0f * (x * y + w * z);
    d(0, 2) = 2.0f * (x * z + w * y);
    d(2, 0) = 2.0f * (x * z - w * y);
    d(1, 2) = 2.0f * (y * z - w * x);
    d(2, 1) = 2.0f * (y * z + w * x);
    return d;
}

// Combines poses k0 to k1 - 1 as weighted offsets from base. Translations combine linearly;
// rotations are turned into rotation vectors relative to base, summed, and applied to base from
// the left in one go. One pose turned 0.2 rad from base with a coefficient of 0.5 gives 0.1 rad.
// Coefficients and poses share the index k, so both must reach k1 - 1.
TransformRT CombineRigidStates(const TransformRT& base, Span<const TransformRTContainer> poses,
                               const float* coefficients, int32_t k0, int32_t k1) {
    TransformRT result = base;
    Vec3 rotation{};
    for (int32_t k = k0; k < k1; ++k) {
        // Differences are taken from base and not from the running result, so the order of the
        // poses has no effect beyond rounding.
        const TransformRT& pose = poses[size_t(k)].value;
        integration::AddWeightedDifference(result.translation.data(), coefficients[k], pose.translation.data(),
                                           base.translation.data(), 3);
        const Vec3 log = LogRelativeRotation(pose.rotation, base.rotation);
        for (size_t i = 0; i < 3; ++i) {
            rotation[i] = std::fma(coefficients[k], log[i], rotation[i]);
        }
    }
    // An empty range skips the exponential but still normalises, so even then the rotation can
    // differ from base in its last bits.
    result.rotation = NormalizeQuaternion(k1 > k0 ? ExpRotation(rotation) * base.rotation : base.rotation);
    return result;
}

// The velocity counterpart of CombineRigidStates, with the same index range. Everything is linear
// here, vsym included, which is why no logarithm is needed.
RigidBodyVel CombineRigidVels(const RigidBodyVel& base, Span<const RigidBodyVelContainer> velocities,
                              const float* coefficients, int32_t k0, int32_t k1) {
    RigidBodyVel result = base;
    for (int32_t k = k0; k < k1; ++k) {
        const RigidBodyVel& v = velocities[size_t(k)].value;
        const float c = coefficients[k];
        integration::AddWeightedDifference(result.vcom.data(), c, v.vcom.data(), base.vcom.data(), 4);
        integration::AddWeightedDifference(result.omega.data(), c, v.omega.data(), base.omega.data(), 4);
        integration::AddWeightedDifference(result.vsym[0].data(), c, v.vsym[0].data(), base.vsym[0].data(), 4);
        integration::AddWeightedDifference(result.vsym[1].data(), c, v.vsym[1].data(), base.vsym[1].data(), 4);
    }
    // vsym has just been combined along with omega. Keeping base's flag could make UpdateVSym
    // replace the combination with a value worked out from omega alone.
    result.isVSymDirty = false;
    return result;
}

// Puts element at the front, newest first, and drops what the method no longer needs. After a
// successful push the history has exactly numSteps entries, since the check guarantees numSteps -
// 1 before it. With numSteps = 3, pushing c onto [a, b] gives [c, a, b]; the next push drops b.
// When the history is too short nothing changes and the result is false.
template <typename T> bool PushStepHistory(IntegrationBundle<T>& integration, const T& element,
                                           const TimeIntegratorState& intState) {
    if (!HasEnoughHistory(integration, intState)) {
        return false;
    }
    DynamicArray<T>& history = integration.prevSteps;
    const size_t finalSize = std::min(history.size() + 1, size_t(std::max(intState.numSteps, 0)));
    if (history.size() < finalSize) {
        history.Resize(finalSize);
    }
    // Runs from the back, so that an entry is copied on before it is overwritten. The loop stops
    // at index 1, and with a final size of 0 or 1 it does not run.
    for (size_t i = finalSize; i-- > 1;) {
        history[i] = history[i - 1];
    }
    if (finalSize > 0) {
        history[0] = element;
    }
    // Shortens a history left by a method with more steps; the growing case was handled before the
    // shift.
    history.Resize(finalSize);
    return true;
}

// The template's body lives in this source file, so other sources can link only against the
// instantiations listed here. A new element type needs its own line.
template bool PushStepHistory<TransformRTContainer>(IntegrationBundle<TransformRTContainer>&,
                                                    const TransformRTContainer&, const TimeIntegratorState&);
template bool PushStepHistory<RigidBodyVelContainer>(IntegrationBundle<RigidBodyVelContainer>&,
                                                     const RigidBodyVelContainer&, const TimeIntegratorState&);

// ---- root transform

void RigidStateToRootTransform(const Simd<float, 4>& c, const TransformRT& state, TransformRT& root) {
    const Vec3 rotated = state.rotation.Rotate(TranslationOf(c));
    root.rotation = state.rotation;
    root.translation = {state.translation[0] - rotated[0], state.translation[1] - rotated[1],
                        state.translation[2] - rotated[2]};
}

// Inverse of RigidStateToRootTransform. With the centre of mass at (1, 0, 0) in the body and a
// quarter turn about z, the offset is (0, 1, 0) in the world: a root at (5, -1, 0) gives a state
// at (5, 0, 0), and the other way round.
TransformRT RootTransformToRigidState(const Simd<float, 4>& c, const TransformRT& root) {
    const Vec3 rotated = root.rotation.Rotate(TranslationOf(c));
    return {root.rotation,
            {root.translation[0] + rotated[0], root.translation[1] + rotated[1], root.translation[2] + rotated[2]}};
}

// Writes both forms of the pose together, which is what RootTransformsFollowTheStates relies on.
// Velocities are not touched.
void SetRootTransform(const TransformRT& root, const CRigidBodyInertia& inertia, CRootTransform& rootTransform,
                      CRigidState<TimeStep::Current>& state) {
    rootTransform.worldFromLocal = root;
    state.value = RootTransformToRigidState(inertia.centerOfMass, root);
}

void ComputeRootTransformCurrent(const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Current>& state,
                                 CRootTransform& rootTransform) {
    RigidStateToRootTransform(inertia.centerOfMass, state.value, rootTransform.worldFromLocal);
}

// Fills only the stage-start half of the component; the current transform beside it keeps its
// value.
void ComputeRootTransformAtStageStart(const CRigidBodyInertia& inertia,
                                      const CRigidState<TimeStep::StageStart>& state, CRootTransform& rootTransform) {
    RigidStateToRootTransform(inertia.centerOfMass, state.value, rootTransform.worldFromLocalStageStart);
}

// ---- the island's vectors

namespace {

// A pose takes 7 entries, a translation and a quaternion in the order x, y, z, w; an increment or
// gradient takes 6, a translation and a rotation vector. The two kinds of island vector therefore
// need separate offsets per body.
constexpr int32_t kSolutionSize = 7;
constexpr int32_t kDofsSize = 6;

bool SliceFits(int32_t offset, int32_t size, int32_t rows) {
    // The sum is formed in 64 bits, since an offset near the 32-bit maximum would otherwise
    // overflow and could appear to fit.
    const bool fits = offset >= 0 && int64_t(offset) + size <= rows;
    TARVO_ASSERT_MSG(fits, "The actor's slice lies outside the island vector.");
    return fits;
}

} // namespace

// The rotation written to the slice is the one since the stage start, not the orientation itself:
// a body that has not turned yields (0, 0, 0, 1) in entries 3 to 6. EntitySetSolution reads the
// same layout back.
void EntityGetSolution(SolutionView slice, const CRigidState<TimeStep::Current>& state,
                       const CRigidState<TimeStep::StageStart>& stageStart, const CRigidStageRotation* stageRotation) {
    if (!SliceFits(0, kSolutionSize, slice.Rows())) {
        return;
    }
    const TransformRT& pose = state.value;
    const Quaternion r = StageRotation(stageRotation, pose.rotation, stageStart.value.rotation);
    float* out = slice.Data();
    out[0] = pose.translation[0];
    out[1] = pose.translation[1];
    out[2] = pose.translation[2];
    out[3] = r.x;
    out[4] = r.y;
    out[5] = r.z;
    out[6] = r.w;
}

namespace {

// The state of translation t and rotation r since the stage start; r composed as it is.
void StoreStageState(const float* t, const Quaternion& r, const CRigidState<TimeStep::StageStart>& stageStart,
                     CRigidState<TimeStep::Current>& state, CRigidStageRotation* stageRotation) {
    // Composed with the unit stage-start orientation: the orientation has the norm of r, and no
    // rounding of a norm carries from one stage to the next.
    state.value.rotation = r * NormalizeQuaternion(stageStart.value.rotation);
    state.value.translation = {t[0], t[1], t[2]};
    // The stage-start orientation is saved as stored, not in the normalised form used in the
    // product above, because StageRotation later compares it bit for bit with the component.
    if (stageRotation != nullptr) {
        *stageRotation = CRigidStageRotation{r, state.value.rotation, stageStart.value.rotation};
    }
}

} // namespace

// Takes a slice that starts at the body's own pose. The root transform is not updated here;
// EntityPostNewSolution does that as well.
void EntitySetSolution(ConstSolutionView slice, const CRigidState<TimeStep::StageStart>& stageStart,
                       CRigidState<TimeStep::Current>& state, CRigidStageRotation* stageRotation) {
    if (!SliceFits(0, kSolutionSize, slice.Rows())) {
        return;
    }
    const float* in = slice.Data();
    StoreStageState(in, Quaternion{in[3], in[4], in[5], in[6]}, stageStart, state, stageRotation);
}

void EntityPostNewSolution(ConstSolutionView solution, const CDofOffset& offset, const CRigidBodyInertia& inertia,
                           const CRigidState<TimeStep::StageStart>& stageStart, CRigidState<TimeStep::Current>& state,
                           CRigidStageRotation* stageRotation, CRootTransform& rootTransform) {
    if (!SliceFits(offset.poseOffset, kSolutionSize, solution.Rows())) {
        return;
    }
    // The state has to be set first, as the root transform is derived from it.
    EntitySetSolution(ConstSolutionView(solution.Data() + offset.poseOffset, kSolutionSize), stageStart, state,
                      stageRotation);
    ComputeRootTransformCurrent(inertia, state, rootTransform);
}

// Applies an increment to the pose in solution and stores the outcome in the state, the held
// rotation and the root transform. The solution vector itself is only read. It starts from
// solution and not from the present state, so calling it again with another increment does not
// pile up motion.
void EntityPostNewIncrement(ConstSolutionView solution, ConstSolutionView increment, const CDofOffset& offset,
                            const CRigidBodyInertia& inertia, const CDirichletBC<float>& dirichlet,
                            const CRigidState<TimeStep::StageStart>& stageStart, CRigidState<TimeStep::Current>& state,
                            CRigidStageRotation* stageRotation, CRootTransform& rootTransform) {
    // Both slices are checked before anything is written, so a bad offset leaves state and root
    // transform in step.
    if (!SliceFits(offset.poseOffset, kSolutionSize, solution.Rows()) ||
        !SliceFits(offset.dofsOffset, kDofsSize, increment.Rows())) {
        return;
    }
    const float* x = solution.Data() + offset.poseOffset;
    const float* dx = increment.Data() + offset.dofsOffset;
    // The increment's rotation is a world-frame rotation: it multiplies from the left, here onto
    // the rotation since the stage start, which keeps its precision.
    Quaternion r = NormalizeQuaternion(ExpRotation({dx[3], dx[4], dx[5]}) * Quaternion{x[3], x[4], x[5], x[6]});
    const Quaternion& base = stageStart.value.rotation;
    // The solution carries the rotation relative to the stage start, but boundary conditions
    // prescribe absolute values, so the orientation is composed before they are applied.
    const Quaternion q = NormalizeQuaternion(r * base);
    float pose[kSolutionSize] = {x[0] + dx[0], x[1] + dx[1], x[2] + dx[2], q.x, q.y, q.z, q.w};
    SetDirichletBCs(dirichlet, SolutionView(pose, kSolutionSize));
    // A prescribed orientation is given absolute.
    const bool prescribedRotation = std::any_of(dirichlet.poseIndices.begin(), dirichlet.poseIndices.end(),
                                                [](int32_t index) { return index >= 3 && index < kSolutionSize; });
    // Only indices 3 to 6 are quaternion entries. When one of them is prescribed, the r from the
    // increment no longer describes the pose and is formed again; otherwise the more precise r is
    // kept. A prescribed translation leaves it alone.
    if (prescribedRotation) {
        r = RelativeRotation(Quaternion{pose[3], pose[4], pose[5], pose[6]}, base);
    }
    state.value.rotation = {pose[3], pose[4], pose[5], pose[6]};
    state.value.translation = {pose[0], pose[1], pose[2]};
    if (stageRotation != nullptr) {
        *stageRotation = CRigidStageRotation{r, state.value.rotation, base};
    }
    ComputeRootTransformCurrent(inertia, state, rootTransform);
}

// Guesses the stage's motion by carrying on at the stage-start velocity for one stage step. True
// means that the slice holds a usable prediction. On false it holds zeros, except when the slice
// does not fit, where nothing is written.
bool EntityPredictIncrement(SolutionView increment, const CDofOffset& offset, const CTimeIntegratorState& intState,
                            const CRigidState<TimeStep::StageStart>& stageStart,
                            const CRigidVel<TimeStep::StageStart>& stageStartVel) {
    if (!SliceFits(offset.dofsOffset, kDofsSize, increment.Rows())) {
        return false;
    }
    const float h = intState.stageStepSize;
    const RigidBodyVel& v = stageStartVel.value;
    float* dx = increment.Data() + offset.dofsOffset;
    for (size_t i = 0; i < 3; ++i) {
        dx[i] = h * v.vcom[i];
        dx[3 + i] = h * v.omega[i];
    }
    // An infinite step (or a velocity that is not finite) predicts nothing usable.
    for (int i = 0; i < kDofsSize; ++i) {
        // One bad entry clears all six, so that the solver does not start from a partly valid
        // increment.
        if (!std::isfinite(dx[i])) {
            std::fill(dx, dx + kDofsSize, 0.0f);
            return false;
        }
    }
    // A body at rest drifts at rounding-level speeds: carried on at them it would move by less
    // than its pose's float resolution, and the solve would go on from a point no better than the
    // start (a resting stack then spends its Newton steps in line searches on rounding noise).
    constexpr float kEps = std::numeric_limits<float>::epsilon();
    const Vec3 t = stageStart.value.translation;
    const float along = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2]);
    const float turn = std::sqrt(dx[3] * dx[3] + dx[4] * dx[4] + dx[5] * dx[5]);
    const float position = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // Both parts must be negligible: a body spinning in place is still predicted. The translation
    // is measured against the distance from the origin, about 1.2e-6 at a distance of 10, as that
    // sets the float spacing of the position. At the origin itself only a zero displacement counts
    // as rest.
    if (along <= kEps * position && turn <= kEps) {
        std::fill(dx, dx + kDofsSize, 0.0f);
        return false;
    }
    return true;
}

// ---- velocities through the step

void ComputeVelocityAtStepStart(const CTimeIntegratorState& intState, const CRigidVel<TimeStep::Previous>& previous,
                                CIntegrationRigidVels& integration) {
    // Tested before the stages are resized or the history is shifted, so a refusal leaves the
    // bundle as it was.
    if (!HasEnoughHistory(integration, intState) || !HasStepWeights(intState)) {
        return;
    }
    integration.stages.Resize(size_t(std::max(intState.numStages, 0)), previous);
    PushStepHistory<RigidBodyVelContainer>(integration, previous, intState);
    if (intState.numSteps <= 1) {
        integration.stepStart = previous;
    } else {
        // The push above has to come first: it puts previous at index 0 and the older steps from
        // index 1 on. The sum starts at 1 because entry 0 is the base itself, whose difference
        // from the base is zero.
        integration.stepStart.value = CombineRigidVels(previous.value, AsSpan(integration.prevSteps),
                                                       intState.stepStartWeights.Data(), 1, intState.numSteps);
    }
}

void ComputeVelocityAtStageStart(const CTimeIntegratorState& intState, const CIntegrationRigidVels& integration,
                                 CRigidVel<TimeStep::StageStart>& stageStart) {
    // When there are more weights than stages, the stage-start velocity keeps its former value.
    if (HasStagesFor(intState.stageWeights, integration.stages)) {
        stageStart.value = CombineStageVels(intState.stageWeights, integration);
    }
}

void ComputeVelocityAtStageEnd(const CTimeIntegratorState& intState,
                               const CRigidState<TimeStep::StageStart>& stageStart,
                               const CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& velocity,
                               const CRigidStageRotation* stageRotation, bool sine,
                               const NdArray<float, 3>* predictedSpin) {
    const float h = intState.stageStepSize;
    // +inf stays allowed (the inverse-kinematics solver steps by it): every velocity is then 0.
    TARVO_ASSERT_MSG(h > 0.0f, "The stage's step size must be positive, not %g.", double(h));
    RigidBodyVel& v = velocity.value;
    // Cleared before the step size is tested, so a zero, negative or NaN step leaves the body at
    // rest, not with an old velocity. The reset also covers the vsym flag.
    v = RigidBodyVel{};
    if (!(h > 0.0f)) {
        return;
    }
    const TransformRT& p0 = stageStart.value;
    const TransformRT& p1 = current.value;
    // W = (R1 R0^T - I) / h, from the rotation since the stage start: formed from the two
    // orientations, its entries would carry their rounding divided by h.
    const Quaternion turn = StageRotation(stageRotation, p1.rotation, p0.rotation);
    // Entries are still plain differences here; the loop below turns them into rates. For a turn
    // of 0.1 rad about z the skew part is sin(0.1) = 0.09983, so with h = 0.01 the sine form gives
    // 9.983 rad/s where the logarithm gives 10.
    NdArray<float, 3, 3> w = RotationMinusIdentity(turn);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            w(i, j) /= h;
        }
    }
    for (size_t i = 0; i < 3; ++i) {
        v.vcom[i] = (p1.translation[i] - p0.translation[i]) / h;
    }
    // The spin is the turn's exact logarithm over h, so that the next stage's prediction turns the
    // body by as much again; the axial vector of W's skew part reads its sine, which below
    // kLeastLoggedTurn is the same within a float's rounding and is kept, bit for bit, there. vsym
    // is minus W's symmetric part, which the chord's prediction reads.
    v.omega = {(w(2, 1) - w(1, 2)) / 2.0f, (w(0, 2) - w(2, 0)) / 2.0f, (w(1, 0) - w(0, 1)) / 2.0f, 0.0f};
    const NdArray<float, 3> spin = sine ? NdArray<float, 3>{} : SpinOfTurn(turn);
    // The squared lengths are compared, which saves a root. With sine set the logarithm is not
    // formed and predictedSpin has no effect; it has none below the threshold either.
    if (!sine && spin[0] * spin[0] + spin[1] * spin[1] + spin[2] * spin[2] >= kLeastLoggedTurn * kLeastLoggedTurn) {
        v.omega = {spin[0] / h, spin[1] / h, spin[2] / h, 0.0f};
        if (predictedSpin != nullptr) {
            // The predicted spin and what the stage turned the body off its prediction: a free
            // body keeps the spin bit for bit, and a contact's angular impulse adds K^-1 of itself.
            const NdArray<float, 3>& s = *predictedSpin;
            // Example for a turn above the threshold: a predicted spin of 1 rad/s with h = 0.1
            // gives 0.1 rad. If the stage turned the body 0.12 rad about the same axis, off is
            // 0.02 rad and omega becomes 1 + 0.02 / 0.1 = 1.2 rad/s.
            const Quaternion predicted = ExpRotation(NdArray<float, 3>{h * s[0], h * s[1], h * s[2]});
            const NdArray<float, 3> off = SpinOfTurn(turn * predicted.Conjugate());
            v.omega = {s[0] + off[0] / h, s[1] + off[1] / h, s[2] + off[2] / h, 0.0f};
        }
    }
    // Storage order: the diagonal in vsym[0], then the entries xy, xz and yz in vsym[1].
    // VSymByRows relies on the same order.
    v.vsym[0] = {-w(0, 0), -w(1, 1), -w(2, 2), 0.0f};
    v.vsym[1] = {-(w(0, 1) + w(1, 0)) / 2.0f, -(w(0, 2) + w(2, 0)) / 2.0f, -(w(1, 2) + w(2, 1)) / 2.0f, 0.0f};
}

void ComputeVelocityAtTimeStepEnd(const CTimeIntegratorState& intState, const CIntegrationRigidVels& integration,
                                  CRigidVel<TimeStep::Current>& current) {
    // Runs on the stage velocities that EntityPostStage stored, so it has to follow the last
    // stage.
    if (HasStagesFor(intState.finalWeights, integration.stages)) {
        current.value = CombineStageVels(intState.finalWeights, integration);
    }
}

// ---- stage systems

namespace {

// The rotation since the stage start, kept with the two orientations it was formed from.
void UpdateStageRotation(const CRigidState<TimeStep::StageStart>& stageStart,
                         const CRigidState<TimeStep::Current>& current, CRigidStageRotation& stageRotation) {
    const Quaternion& base = stageStart.value.rotation;
    stageRotation = CRigidStageRotation{RelativeRotation(current.value.rotation, base), current.value.rotation, base};
}

// A one-step method's first and only stage: it starts at the step start and ends the step with
// its one final weight of exactly 1.
bool StartsAtStepStart(const TimeIntegratorState& intState) {
    // These conditions together make both combinations plain copies: no stage weights means the
    // stage starts at the step start, and a final weight of 1 means the stage's end is the step's
    // end. Only then may the stage stores be bypassed.
    return intState.numSteps == 1 && intState.numStages == 1 && intState.stageIndex == 0 &&
           intState.stageWeights.Rows() <= 0 && IsExactlyOne(intState.finalWeights);
}

} // namespace


// Opens a step. The velocity must be saved before it is cleared, or the histories would receive
// zeros. The pose stays in current, which remains the starting point until the solver moves it.
void EntityIncrementStep(const CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                         CRigidState<TimeStep::Previous>& previous, CRigidVel<TimeStep::Previous>& previousVel) {
    previous.value = current.value;
    previousVel.value = currentVel.value;
    currentVel.value = RigidBodyVel{};
}

void EntityPreFirstStage(const CTimeIntegratorState& intState, const CRigidState<TimeStep::Previous>& previous,
                         const CRigidVel<TimeStep::Previous>& previousVel, CIntegrationRigidStates& states,
                         CIntegrationRigidVels& vels) {
    // Both histories are checked before either changes.
    if (!HasEnoughHistory(states, intState) || !HasEnoughHistory(vels, intState) || !HasStepWeights(intState)) {
        return;
    }
    states.stages.Resize(size_t(std::max(intState.numStages, 0)), previous);
    PushStepHistory<TransformRTContainer>(states, previous, intState);
    if (intState.numSteps > 1) {
        // Older poses are read from index 1 on, after the push has placed previous at index 0,
        // just as for the velocities.
        states.stepStart.value = CombineRigidStates(previous.value, AsSpan(states.prevSteps),
                                                    intState.stepStartWeights.Data(), 1, intState.numSteps);
    } else {
        states.stepStart = previous;
    }
    ComputeVelocityAtStepStart(intState, previousVel, vels);
}

void EntityPreStage(const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                    const CIntegrationRigidStates& states, const CIntegrationRigidVels& vels,
                    CRigidState<TimeStep::StageStart>& stageStart, CRigidVel<TimeStep::StageStart>& stageStartVel,
                    CRootTransform& rootTransform, const CRigidState<TimeStep::Current>& current,
                    CRigidStageRotation& stageRotation) {
    if (!HasStagesFor(intState.stageWeights, states.stages)) {
        return;
    }
    // The stage start comes first: the root transform and the held rotation below are both derived
    // from it. In a first stage without weights it is simply the step start.
    stageStart.value = CombineStagePoses(intState.stageWeights, states);
    ComputeRootTransformAtStageStart(inertia, stageStart, rootTransform);
    ComputeVelocityAtStageStart(intState, vels, stageStartVel);
    // The stage start has moved, so a rotation held from the stage before would no longer match.
    // Forming it here lets StageRotation reuse it until one of the two orientations changes.
    UpdateStageRotation(stageStart, current, stageRotation);
}

// Does the work of EntityPreFirstStage and EntityPreStage in one call for a method that
// StartsAtStepStart accepts. The stage stores and the bundles' step starts are not filled, so
// EntityPostOnlyStage is the matching call after the solve.
void EntityPreOnlyStage(const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                        const CRigidState<TimeStep::Previous>& previous,
                        const CRigidVel<TimeStep::Previous>& previousVel, CIntegrationRigidStates& states,
                        CIntegrationRigidVels& vels, CRigidState<TimeStep::StageStart>& stageStart,
                        CRigidVel<TimeStep::StageStart>& stageStartVel, CRootTransform& rootTransform,
                        const CRigidState<TimeStep::Current>& current, CRigidStageRotation& stageRotation) {
    TARVO_ASSERT_MSG(StartsAtStepStart(intState), "Not the only stage of a one-step method.");
    // The histories are kept up although a one-step method reads nothing from them: a later step
    // with a two-step method then finds the one earlier value it needs.
    PushStepHistory<TransformRTContainer>(states, previous, intState);
    PushStepHistory<RigidBodyVelContainer>(vels, previousVel, intState);
    // The step start of a one-step method is the previous step's end, and so is the start of a
    // first stage that combines no earlier stage.
    stageStart.value = previous.value;
    ComputeRootTransformAtStageStart(inertia, stageStart, rootTransform);
    stageStartVel.value = previousVel.value;
    UpdateStageRotation(stageStart, current, stageRotation);
}

void EntityPostStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Previous>& previous,
                     const CRigidState<TimeStep::StageStart>& stageStart, CRootTransform& rootTransform,
                     CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                     CIntegrationRigidStates& states, CIntegrationRigidVels& vels,
                     const CRigidStageRotation* stageRotation, bool sine, const NdArray<float, 3>* predictedSpin) {
    // Runs before the result is stored, so that after a diverged stage the stores receive the
    // previous pose and zero velocity, not the failed result that EntityPostLastStage would then
    // combine.
    EntityPostOnlyStage(status, intState, inertia, previous, stageStart, rootTransform, current, currentVel,
                        stageRotation, sine, predictedSpin);
    const size_t stage = size_t(std::max(intState.stageIndex, 0));
    // Both stores are tested together, so a stage is saved with pose and velocity or not at all.
    const bool stored = stage < states.stages.size() && stage < vels.stages.size();
    TARVO_ASSERT_MSG(stored, "Stage %i has no place in the stage stores.", int(intState.stageIndex));
    if (stored) {
        states.stages[stage].value = current.value;
        vels.stages[stage].value = currentVel.value;
    }
}

// Ends a stage without saving it in the bundles. The velocity is read from the pose change since
// the stage start, so the pose must be final when this is called.
void EntityPostOnlyStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                         const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Previous>& previous,
                         const CRigidState<TimeStep::StageStart>& stageStart, CRootTransform& rootTransform,
                         CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                         const CRigidStageRotation* stageRotation, bool sine, const NdArray<float, 3>* predictedSpin) {
    ComputeVelocityAtStageEnd(intState, stageStart, current, currentVel, stageRotation, sine, predictedSpin);
    if (status.stageStatus == ConvergenceStatus::Diverged) {
        // The stage's result is not trusted: start again from the previous step, at rest.
        current.value = previous.value;
        currentVel.value = RigidBodyVel{};
        // The root transform still follows the diverged pose, so it has to be brought back along
        // with the state. In the normal case the state is unchanged here and needs no update.
        ComputeRootTransformCurrent(inertia, current, rootTransform);
    }
}

// Gives the body the velocity it had at the end of the previous step in place of the zero that
// EntityIncrementStep left. The stage store gets the same value, so that EntityPostLastStage
// combines it too.
void KeepVelocityOfPassingStage(const CTimeIntegratorState& intState, const CRigidVel<TimeStep::Previous>& previousVel,
                                CRigidVel<TimeStep::Current>& currentVel, CIntegrationRigidVels& vels) {
    currentVel.value = previousVel.value;
    const size_t stage = size_t(std::max(intState.stageIndex, 0));
    // No assertion here, unlike in EntityPostStage: a step opened by EntityPreOnlyStage does not
    // size the stage stores, so having no place for the stage is an accepted case.
    if (stage < vels.stages.size()) {
        vels.stages[stage].value = previousVel.value;
    }
}

// Replaces the last stage's pose and velocity with the combination by the final weights. Needs
// EntityPostStage to have stored the stages first. A single weight of 1 copies stage 0; no weights
// give the step start.
void EntityPostLastStage(const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                         const CIntegrationRigidStates& states, const CIntegrationRigidVels& vels,
                         CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                         CRootTransform& rootTransform) {
    if (!HasStagesFor(intState.finalWeights, states.stages)) {
        return;
    }
    current.value = CombineStagePoses(intState.finalWeights, states);
    // Follows the combined pose, which in general differs from the last stage's pose that the root
    // transform described until now.
    ComputeRootTransformCurrent(inertia, current, rootTransform);
    ComputeVelocityAtTimeStepEnd(intState, vels, currentVel);
}

// ---- other entry points

namespace {

Simd<float, 4> Normalize3(const Simd<float, 4>& v) {
    // The guard in the divisor keeps a zero vector at zero instead of dividing by zero, at the
    // price of a length very slightly below 1.
    return v / (Length3(v) + kNormGuard);
}

} // namespace

void UpdateVSym(ecs::CtxGlobal<const CSceneTime> time, CRigidVel<TimeStep::Current>& velocity) {
    RigidBodyVel& v = velocity.value;
    // The flag marks an omega that was set without its vsym. Velocities from the stage functions
    // come with their own vsym and a cleared flag, so they pass through untouched.
    if (!v.isVSymDirty) {
        return;
    }
    v.isVSymDirty = false;
    const float h = float(time->_deltaSeconds);
    const Simd<float, 4> w{v.omega[0], v.omega[1], v.omega[2], 0.0f};
    const float radicand = 1.0f - h * h * Dot3(w, w);
    // The radicand turns negative once h times the spin exceeds 1: with h = 0.1 and 12 rad/s it is
    // 1 - 1.44. Clamping it to 0 keeps the root from becoming NaN.
    const float f = (std::sqrt(radicand > 0.0f ? radicand : 0.0f) - 1.0f) / h;
    // A body at rest has no axis to normalise, so x stands in. f is then close to 0, and the
    // choice hardly shows in the result.
    const bool still = std::abs(w[0]) <= 1e-6f && std::abs(w[1]) <= 1e-6f && std::abs(w[2]) <= 1e-6f;
    const Simd<float, 4> n = still ? Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f} : Normalize3(w);
    // The helper must not be parallel to n, or t1 would vanish. y serves unless n itself lies
    // close to y, where z takes over. For n along x this gives t1 = y and t2 = z.
    const Simd<float, 4> a = std::abs(n[1]) > 0.9f ? Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}
                                                   : Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f};
    const Simd<float, 4> t1 = Normalize3(a - n * Dot3(n, a));
    const Simd<float, 4> t2 = Cross3(n, t1);
    // S = f (t1 t1^T + t2 t2^T) = f (I - n n^T).
    const auto s = [&](size_t i, size_t j) { return f * (t1[i] * t1[j] + t2[i] * t2[j]); };
    v.vsym[0] = {s(0, 0), s(1, 1), s(2, 2), 0.0f};
    v.vsym[1] = {s(0, 1), s(0, 2), s(1, 2), 0.0f};
}

// Expands the six stored entries to the full symmetric matrix. A diagonal of (1, 2, 3) with (4, 5,
// 6) for xy, xz and yz becomes 1 4 5, 4 2 6, 5 6 3.
std::array<float, 9> VSymByRows(const RigidBodyVel& velocity) {
    const Simd<float, 4>& d = velocity.vsym[0];
    const Simd<float, 4>& o = velocity.vsym[1];
    return {d[0], o[0], o[1], o[0], d[1], o[2], o[1], o[2], d[2]};
}

// Vectors are copied to three-entry arrays so that the fourth SIMD lane stays out of the
// recording. vsym is recorded as stored: the dirty flag is not looked at here.
void RecordState(const CRigidState<TimeStep::Current>& state, const CRigidVel<TimeStep::Current>& velocity,
                 CRecordingData& data) {
    const TransformRT& pose = state.value;
    const RigidBodyVel& v = velocity.value;
    const float translation[3] = {pose.translation[0], pose.translation[1], pose.translation[2]};
    const float rotation[4] = {pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w};
    const float vcom[3] = {v.vcom[0], v.vcom[1], v.vcom[2]};
    const float omega[3] = {v.omega[0], v.omega[1], v.omega[2]};
    const std::array<float, 9> vsym = VSymByRows(v);
    RecordAttribute("translationCom", Span<const float>(translation), data);
    RecordAttribute("rotationCom", Span<const float>(rotation), data);
    RecordAttribute("vcom", Span<const float>(vcom), data);
    RecordAttribute("omega", Span<const float>(omega), data);
    RecordAttribute("vsym", Span<const float>(vsym.data(), vsym.size()), data);
}

// Maps the rotational part of the gradient g in place, using the rotation vector held in x at the
// same offset. The translational entries stay as they are. Both vectors are checked before g is
// written.
void TransportGradient(ConstSolutionView x, SolutionView g, const CDofOffset& offset) {
    const int32_t o = offset.dofsOffset;
    if (!SliceFits(o, kDofsSize, x.Rows()) || !SliceFits(o, kDofsSize, g.Rows())) {
        return;
    }
    const Simd<float, 4> theta{x[o + 3], x[o + 4], x[o + 5], 0.0f};
    const Simd<float, 4> v{g[o + 3], g[o + 4], g[o + 5], 0.0f};
    const float a2 = Dot3(theta, theta);
    const Simd<float, 4> cross = Cross3(theta, v);
    Simd<float, 4> result;
    // Below an angle of about 0.018 rad only the first-order term is kept; what is dropped is at
    // most about a2 / 6, or 5.4e-5 of v. It also avoids dividing by a vanishing angle. With theta
    // = (0, 0, 0.01) and v = (1, 0, 0) the cross product is (0, 0.01, 0) and the result (1,
    // -0.005, 0).
    if (a2 < 3.227e-4f) {
        result = v - cross * 0.5f;
    } else {
        // J = I - alpha [theta]x + beta [theta]x^2, the transposed left Jacobian of the exponential.
        const float a = std::sqrt(a2);
        const float half = a / 2.0f;
        const float sincHalf = half * half * half * half < 1.1920929e-7f ? 1.0f - half * half / 6.0f : std::sin(half) / half;
        const float sinc = a2 * a2 < 1.1920929e-7f ? 1.0f - a2 / 6.0f : std::sin(a) / a;
        // Equals (1 - cos a) / a2, written through the half angle because 1 - cos a cancels badly
        // for small angles. At a = pi, sincHalf is 2 / pi and alpha is 2 / pi^2, about 0.203.
        const float alpha = 0.5f * sincHalf * sincHalf;
        const float beta = (1.0f - sinc) / a2;
        result = v - cross * alpha + Cross3(theta, cross) * beta;
    }
    g[o + 3] = result[0];
    g[o + 4] = result[1];
    g[o + 5] = result[2];
}

} // namespace rigid

// Refreshes the Dirichlet conditions that EntityPostNewIncrement applies from the entity's
// prescribed positions. Entities that are not rigid actors, or that have no Dirichlet component,
// are skipped.
void PreStepRigidActorAsync(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    if (!registry.all_of<TagRigidActor>(entity)) {
        return;
    }
    auto* dirichlet = registry.try_get<CDirichletBC<float>>(entity);
    if (dirichlet == nullptr) {
        return;
    }
    // CDofPositionsBC is optional: the pointer is null for an entity without it and is passed on
    // as such.
    CopyDirichletConditions(registry.try_get<CDofPositionsBC>(entity), *dirichlet);
}

} // namespace tarvo

// ---- reflection: "tarvo::CRigidVel<tarvo::TimeStep::Current>", captured, the container as base

#define TARVO_RIGID_VEL(S)                                                                                             \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CRigidVel", {SR_EnumArg(S)}), tarvo::CRigidVel<S>)       \
        SR_Attribute(tarvo::attribute::CaptureState(0))                                                                \
        SR_BaseClass(tarvo::RigidBodyVelContainer)                                                                     \
    SR_EndStruct()

// The reflected name is built from the enum argument, and KeptVelocitiesFollowTheVelocities spells
// the one for Current by hand in its message, so a renaming has to touch both.
TARVO_RIGID_VEL(tarvo::TimeStep::Current)
TARVO_RIGID_VEL(tarvo::TimeStep::Previous)
TARVO_RIGID_VEL(tarvo::TimeStep::StageStart)
