#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_contact_tolerances.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"

// The penalty contact response with friction: what the contacts of one detection record add to
// the energy, the force on each contacting sample and that force's derivative, and the contact
// parameters of a pair of actors that it is evaluated with. The assemblies of each actor kind map
// the per-contact results onto their own degrees of freedom.
namespace tarvo {

// A half-open range [begin, end).
template <typename T> struct Interval {
    T begin{};
    T end{};
};

// How fast the two sides of a record's contacts slid past each other at the stage start: at the
// collider-frame point x the colliding side moved at linear + angular x x relative to the
// collider, both in the collider's stage-start frame. positionScale is the largest world
// coordinate of the two sides, at which their positions round; stillShare the narrowest share of
// the stick band the record's contacts take when still; turnSpeed how fast the turn of one side
// against the other moved its surface across the contacts, which every contact's band takes as
// its slip at least (RecordTurnSpeed, rigid::TurnSpeed).
struct StageStartSlip {
    float linear[3] = {};
    float angular[3] = {};
    float positionScale = 0.0f;
    float stillShare = 1.0f;
    float turnSpeed = 0.0f;
};

// The angular speed of the slip times the largest distance of the record's stage-start positions
// from their mean: a body rolling or rocking on its contacts turns them across a patch whose
// points slip at up to about that, which a band narrowed to each point's own slip would meet with
// full friction where the whole band met it with a share (a ball rolling down a plank lost 1-3 %
// more of its distance).
float RecordTurnSpeed(const StageStartSlip& slip, const ContactDetectionResult& record);

// How the response is evaluated; callers zero it and set the fields.
struct ContactEvalConfig {
    // Belongs to the assembly callers; the response does not read it.
    bool assemblyFlag = false;
    // The threshold includes penaltyThresholdExtraPadding (colliders without a surface of their own).
    bool usePaddedThreshold = false;
    // Contacts whose sample normal points along the contact normal (beyond maxAlignmentNormals)
    // are off; the sample normal may then serve as friction normal.
    bool checkNormalAlignment = false;
    // The lagged distance and the friction normal come from the stage-start evaluation.
    bool explicitNormals = false;
    // The friction normal force fades out with the alignment of the normals.
    bool fadeFriction = false;
    // Friction uses the normal force at the current distance instead of the lagged one.
    bool implicitNormalForceForDissipation = false;
    // The rank-one Coulomb term is left out of the force derivative; with stageDisplacements
    // only where the slip has left the stick band (|slip| >= dt x frictionFalloffVel), with
    // exactSlidingFrictionSlope only inside it.
    bool fittedFrictionHessian = false;
    // CoulombFrictionModel; any other value evaluates no Coulomb term.
    int32_t frictionModel = 0;
    // With fittedFrictionHessian, the rank-one term is kept where the slip has left the stick
    // band: there F'' = 0 and the force's size is fixed, and the secant's stiffness along the
    // slip holds Newton to a linear rate. The rigid bodies' contacts with static colliders set it
    // while no moving body rests on the body (its CContactHandedDownLoad).
    bool exactSlidingFrictionSlope = false;
    // Each contact's displacement since the stage start in the collider's frame, one per entry of
    // the detection record, when the caller knows it better than the difference of the two
    // positions: those are rounded at the scale of their distance from the origin, which a
    // friction stick band a few hundred roundings wide turns into force noise no Newton step can
    // remove. Friction and damping read it, and the distance is corrected to first order for the
    // current position's rounding. Null: the difference of the positions and the measured
    // distance.
    const NdArray<float, 3>* stageDisplacements = nullptr;
    // The record's slip at the stage start, when the caller knows it: a contact that was sliding
    // slower than frictionFalloffVel reaches its full friction over a stick band narrowed to its
    // own slip over the step (down to the record's still share of the band), so that what
    // friction holds stays put rather than creeping at a share of frictionFalloffVel. Null, or
    // under explicit normals (which differentiable scenes take: their adjoints hold the band
    // fixed), the whole band.
    const StageStartSlip* stageStartSlip = nullptr;
};

// The narrowest stick band a contact that was still at the stage start gets, as a share of
// dt x frictionFalloffVel, against a collider that stands still: a body held at 75 % of its
// friction creeps at half this share of frictionFalloffVel (0.25 mm/s at the default 0.01 m/s).
constexpr float kStillStickShare = 0.05f;
// The same between two moving bodies, whose contacts round with both poses: a free robot's link
// on a movable box stopped two of fifty steps at the step tolerance with 0.05 (0.5 mm/s at 75 %).
constexpr float kStillStickShareBetweenMovingBodies = 0.1f;
// Nor narrower than this many roundings of the positions at their largest world coordinate: the
// slip is the difference of two rounded positions of bodies rounded there, and with 4 roundings
// the friction between two cubes sliding together 10 m out held the upper one with noise that
// let the pair slide 17 % too far (16: within 1 % of the origin's).
constexpr float kStickBandRoundings = 16.0f;

// The per-contact outputs, indexed like the detection record's arrays. Owned by the caller and
// reused; an output that is not requested must be empty.
struct CollisionResponseResult {
    CollisionResponseResult() = default;
    explicit CollisionResponseResult(Allocator* allocator) : energy(allocator), force(allocator), dforce(allocator) {}

    DynamicArray<double> energy;
    DynamicArray<NdArray<float, 3>> force;
    // Row i: the derivatives of force component i; the fourth lane is 0.
    DynamicArray<NdArray<Simd<float, 4>, 3>> dforce;

    // Sets the size of each selected array to n (new entries are not initialised).
    void Resize(int n, bool withEnergy, bool withForce, bool withDForce);
};

// The response of contacts [range.begin, range.end) of contactQuery. G = CurrentState
// differentiates with respect to each contact's current position, G = PreviousState with respect
// to its stage-start position (friction and damping only). dt is the stage's time step; +infinity
// turns the friction and damping terms off. The requested arrays must have one entry per contact.
template <GradTarget G>
void ComputeCollisionResponseRange(Interval<int> range, const ContactDetectionResult& contactQuery,
                                   const ContactParams& params, const ContactEvalConfig& config, float dt,
                                   bool assemEnergy, bool assemForce, bool assemDForce,
                                   CollisionResponseResult& outResponse);

// Scales the range's entries of every non-empty output by the record's weights, when it has any.
void ApplyContactWeights(const ContactDetectionResult& contactQuery, Interval<int> range,
                         CollisionResponseResult& outResponse);

// ---- pair parameters

// The parameters of a contact between a colliding actor A and a collider B: B's, with the
// friction and damping coefficients as geometric means, the penalty and falloff velocity as
// geometric means (A's own against a static collider), and the penalty scaled for curve contact
// (A's length scale to the power 2 - collidingDimension) and for point-cloud colliders
// (pointRadius to the power -pointCloudDimension).
ContactParams CombineContactParams(const ContactParams& collidingParams, const ContactParams& colliderParams,
                                   bool colliderIsStatic, int collidingDimension, int pointCloudDimension,
                                   float pointRadius);

// The loads a dynamic rigid body's contact stiffness follows, each over the body's footprint (the
// area of its contact samples over six: a face of the cube of the same surface), in Pa. Three
// parts, one component each:
// - CContactOwnWeightPressure: its own weight;
// - CContactLoadFromAbove: everything beyond its own weight that presses it on its supports, the
//   bodies resting on it (with what they carry) and the pushes on it;
// - CContactHandedDownLoad: the part of the load from above that the bodies resting on it hand
//   down, without the pushes on the body itself.
// The last two are captured with the state, under the record names "tarvo::CContactCarriedLoad"
// and "tarvo::CContactRestingLoad" that images have always held them under.

// The body's own weight over its footprint. Set when the body is made and again when its mass or
// the scene's gravity changes (rigid::UpdateOwnWeightPressure); not captured. A soft body with
// contact has one too, over the face of a cube of its volume (soft::OwnWeightPressure), kept at
// each step of its island.
struct CContactOwnWeightPressure {
    float pressure = 0.0f;
};

// The least extent of a moving rigid body whose contact band follows its size
// (ContactParams::bandFollowsBodySize; NarrowBandToBodySize), of its surface's box in its own
// frame, and what its band follows in the coming step. Set where its samples are made; not
// captured (they are made again from the shape; the step's band comes from CContactBandState).
struct CContactBodySize {
    float leastExtent = 0.0f;
    // The radius of the ball about the body's origin that holds its samples.
    float reach = 0.0f;
    // The extent its band follows in the coming step: leastExtent, or 0 while it keeps the
    // collider's band (rigid::FollowBodySizesWhereSlow).
    float bandExtent = 0.0f;
    // The corner samples (the samples from firstCorner on) at the inset of the narrowed band [1]
    // and of the collider's [0]; `narrowPlaced` says which set the samples hold.
    struct CornerSet {
        std::vector<NdArray<float, 3>> positions;
        std::vector<int32_t> faces;
        std::vector<NdArray<float, 3>> barycentrics;
    };
    CornerSet corners[2];
    size_t firstCorner = 0;
    bool narrowPlaced = true;
};

// Whether such a body keeps the collider's band, and what the last step found of its contacts;
// captured with the state (as bytes), so that a restored run takes the same bands.
struct CContactBandState {
    using ReflectedComponent = CContactBandState;
    // It keeps the collider's band until it is slow and out of contact again.
    uint8_t keepsColliderBand = 0;
    // The last step found it in contact, and with a moving partner that keeps the collider's band.
    uint8_t touching = 0;
    uint8_t touchesWidePartner = 0;
    // The user set its velocity since its last step.
    uint8_t setMoving = 0;
    // It has stepped.
    uint8_t stepped = 0;
    uint8_t _padding[3] = {};
};

// What presses the body on its supports beyond its own weight: the weight of the rigid and soft
// bodies resting on it, the pushes on them and the pushes on it. Computed at the end of each step
// of its island (rigid::UpdateIslandLoadsFromAbove), raised at once by a large new push
// (rigid::TakeUpPush), and read by the next step's stiffness.
// The largest contact load (Pa) a step keeps and a restored image may hold: a terapascal, beyond
// every material (1e8 N on a square centimetre). The load sets the next step's contact stiffness,
// and a load far beyond it throws the body off its supports. Every writer of a load holds it to
// this bound (CappedContactLoad), so a capture of any push restores.
inline constexpr float kContactLoadLimit = 1e12f;
// Written as an in-range test, so that NaN fails it.
inline bool IsContactLoad(float pressure) {
    return pressure >= 0.0f && pressure <= kContactLoadLimit;
}
inline float CappedContactLoad(float pressure) {
    return pressure < kContactLoadLimit ? pressure : kContactLoadLimit;
}

struct CContactLoadFromAbove {
    using ReflectedComponent = CContactLoadFromAbove;
    float pressure = 0.0f;

    static const char* CheckRestoredValue(const CContactLoadFromAbove& load) {
        if (!IsContactLoad(load.pressure)) {
            return "The image holds a carried contact load that is negative, not finite or beyond 1e12 Pa.";
        }
        return nullptr;
    }
};

// The part of CContactLoadFromAbove that the bodies resting on the body hand down (their weight
// and the pushes on them), without the pushes on the body itself; computed with it. While moving
// bodies rest on it, its contacts with static colliders keep the secant friction slope: impacts
// from above stop or reverse its slips within a step, which the actual slope (zero along the
// slip) lets the Newton step overshoot.
struct CContactHandedDownLoad {
    using ReflectedComponent = CContactHandedDownLoad;
    float pressure = 0.0f;

    static const char* CheckRestoredValue(const CContactHandedDownLoad& load) {
        if (!IsContactLoad(load.pressure)) {
            return "The image holds a resting contact load that is negative, not finite or beyond 1e12 Pa.";
        }
        return nullptr;
    }
};

// The penalty coefficient of contacts that carry loadPressure: the pair's own, raised where it
// would let that pressure press the contact deeper into the smoothing band than 30 % of its
// half-width. Friction's moment about a body's centre is held by the normal force shifting to
// the leading contacts, which a soft contact does by the body turning; the turn grows with the
// depth the load presses the contact to, and heavy bodies pitched over under friction. With the
// stiffness following the load, a heavy body rests as deep as a light one and moves as it does.
// Without smoothing (h <= 0) or without a load the coefficient stays.
float LoadFollowingPenalty(float penalty, float smoothingHalfDistance, float loadPressure);

// The same for a body's own weight (ownPressure) and its load from above (fromAbovePressure), of
// which handedDownPressure is what the bodies resting on it hand down: that share, up to 1e4 times
// the body's own weight, is held at 20 % of the half-width, the rest of the load at 30 %. A heavy
// body resting on a light one pitches the pair on the light one's footprint, which the shallower
// depth holds.
float LoadFollowingPenalty(float penalty, float smoothingHalfDistance, float ownPressure, float fromAbovePressure,
                           float handedDownPressure);

// The dimension of the colliding actor's contact geometry: 1 for a rod that samples its centre
// line, 2 otherwise.
template <typename Reg> int GetContactDimension(const Reg& reg, entt::entity colliding) {
    return reg.template all_of<const TagRodActor>(colliding) ? 1 : 2;
}

// Whether a record holds a static mesh's edge contacts (AddEdgeContacts): weighted contacts that
// name no collider points.
inline bool HoldsEdgeContacts(const ContactDetectionResult& record) {
    return !record.weights.empty() && record.colliderPointIndices.empty();
}

// The pair parameters of colliding against collider (not symmetric). Both must carry contact
// parameters. Reg reads ContactParams, CPointCloudColliderParams, TagStaticActor, TagRodActor and
// CContactBodySize of any entity. `edgeHeld`: the pair's record holds a static mesh's edge
// contacts (HoldsEdgeContacts), which keep the collider's own band.
template <typename Reg>
ContactParams GetContactPairParams(const Reg& reg, entt::entity colliding, entt::entity collider,
                                   bool edgeHeld = false) {
    const ContactParams* a = reg.template try_get<const ContactParams>(colliding);
    const ContactParams* b = reg.template try_get<const ContactParams>(collider);
    TARVO_ASSERT_MSG(a != nullptr && b != nullptr, "Colliding and collider actors must have contact params.");
    if (a == nullptr || b == nullptr) {
        return ContactParams{};
    }
    const bool colliderIsStatic = reg.template all_of<const TagStaticActor>(collider);
    // A point-cloud collider scales the penalty by its radius to the power of its dimension.
    const CPointCloudColliderParams* pointCloud = reg.template try_get<const CPointCloudColliderParams>(collider);
    ContactParams pair = CombineContactParams(*a, *b, colliderIsStatic, GetContactDimension(reg, colliding),
                                              pointCloud != nullptr ? pointCloud->contactDimension : 0,
                                              pointCloud != nullptr ? pointCloud->radius : 0.0f);
    // The band of a body that carries its size follows it; against a moving body that carries
    // one too, the smaller of the two (a static collider's size plays no part). The edge contacts
    // measure their depth against the collider's band, and held by them the narrowed band stuck a
    // box sliding along a shelf's front edge.
    if (const CContactBodySize* size = reg.template try_get<const CContactBodySize>(colliding);
        size != nullptr && !edgeHeld) {
        float least = size->bandExtent;
        const CContactBodySize* other = reg.template try_get<const CContactBodySize>(collider);
        if (other != nullptr && !colliderIsStatic) {
            least = other->bandExtent > 0.0f ? kMovingPairBandScale * std::min(least, other->bandExtent) : 0.0f;
        }
        NarrowBandToBodySize(pair, least);
    }
    // The contact carries the heavier side's load, its weight and what rests on it, each part at
    // its own depth: the stiffer need of the two sides.
    const float penalty = pair.penaltyCoefficient;
    for (const entt::entity side : {colliding, collider}) {
        if (const CContactOwnWeightPressure* own = reg.template try_get<const CContactOwnWeightPressure>(side)) {
            const CContactLoadFromAbove* fromAbove = reg.template try_get<const CContactLoadFromAbove>(side);
            const CContactHandedDownLoad* handedDown = reg.template try_get<const CContactHandedDownLoad>(side);
            pair.penaltyCoefficient = std::max(
                pair.penaltyCoefficient, LoadFollowingPenalty(penalty, pair.penaltySmoothingHalfDistance, own->pressure,
                                                              fromAbove != nullptr ? fromAbove->pressure : 0.0f,
                                                              handedDown != nullptr ? handedDown->pressure : 0.0f));
        }
    }
    return pair;
}

// The registry itself as a Reg of the two functions above.
struct RegistryContactRead {
    const entt::basic_registry<entt::entity>* registry;
    template <typename T> const T* try_get(entt::entity e) const {
        return registry->try_get<std::remove_const_t<T>>(e);
    }
    template <typename... T> bool all_of(entt::entity e) const {
        return registry->all_of<std::remove_const_t<T>...>(e);
    }
};

} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CContactLoadFromAbove)
SR_DeclareTypeInfo(, tarvo::CContactHandedDownLoad)
SR_DeclareTypeInfo(, tarvo::CContactBandState)
