#include "rigid/tarvo_rigid_impacts.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_physics/tarvo_contact_calibration.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_response.h"
#include "ecs/tarvo_capture_attributes.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_differentiable.h"
#include "system/tarvo_simulation.h"

// Captured as bytes: the impacts are plain records without padding.
SR_BeginStructNamed("tarvo::CContactImpacts", tarvo::CContactImpacts)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

namespace tarvo::rigid {
namespace {

using vec3::Vec3;

// cos 45 degrees: a support faces a push whose opposite lies within 45 degrees of its normal.
constexpr float kFacingCosine = 0.70710678f;

Vec3 Xyz(const Simd<float, 4>& v) {
    return {v[0], v[1], v[2]};
}

// A body's part in an impact: where its centre is, how fast it moves at the step's start and end,
// and how an impulse turns it. Null velocity: a static collider, moved by its owner only.
struct ImpactBody {
    entt::entity entity = entt::null;
    Vec3 centre{};
    Vec3 startLinear{};
    Vec3 startAngular{};
    Vec3 endLinear{};
    Vec3 endAngular{};
    CRigidVel<TimeStep::Current>* velocity = nullptr;
    float inverseMass = 0.0f;
    vec3::Mat3 rotation{};
    vec3::Mat3 inverseInertia{};
    // The scene's gravity where it acts on the body, else 0.
    Vec3 gravity{};
    // Takes no share of an impulse: static, or resting on a support behind it.
    bool held = false;

    Vec3 StartVelocityAt(const Vec3& p) const {
        return vec3::Add(startLinear, vec3::Cross(startAngular, vec3::Sub(p, centre)));
    }
    Vec3 EndVelocityAt(const Vec3& p) const {
        return vec3::Add(endLinear, vec3::Cross(endAngular, vec3::Sub(p, centre)));
    }
    // The world inverse inertia applied to u: R I^-1 R^T u.
    Vec3 TurnBy(const Vec3& u) const {
        return vec3::Mul(rotation, vec3::Mul(inverseInertia, vec3::Mul(vec3::Transpose(rotation), u)));
    }
    // What a unit impulse along n at p changes the speed of p along n by.
    float Compliance(const Vec3& p, const Vec3& n) const {
        if (velocity == nullptr || held) {
            return 0.0f;
        }
        const Vec3 rn = vec3::Cross(vec3::Sub(p, centre), n);
        return inverseMass + vec3::Dot(rn, TurnBy(rn));
    }
    void Push(const Vec3& p, const Vec3& impulse) {
        if (velocity == nullptr) {
            return;
        }
        RigidBodyVel& v = velocity->value;
        const Vec3 turn = TurnBy(vec3::Cross(vec3::Sub(p, centre), impulse));
        for (size_t k = 0; k < 3; ++k) {
            v.vcom[k] += impulse[k] * inverseMass;
            v.omega[k] += turn[k];
        }
        v.isVSymDirty = true;
        // The body's other pairs see the speed it leaves with now.
        endLinear = Xyz(v.vcom);
        endAngular = Xyz(v.omega);
    }
};

// The inverse of a symmetric positive inertia given by columns; zero when it has none.
vec3::Mat3 InverseInertia(const Matrix3Columns& m) {
    const float a = m[0][0], b = m[1][0], c = m[2][0], d = m[1][1], e = m[2][1], f = m[2][2];
    const float c00 = d * f - e * e, c01 = c * e - b * f, c02 = b * e - c * d;
    const float det = a * c00 + b * c01 + c * c02;
    if (!(det > 0.0f) || !std::isfinite(det)) {
        return vec3::Mat3{};
    }
    const float s = 1.0f / det;
    const float c11 = a * f - c * c, c12 = b * c - a * e, c22 = a * d - b * b;
    return {c00 * s, c01 * s, c02 * s, c01 * s, c11 * s, c12 * s, c02 * s, c12 * s, c22 * s};
}

// A dynamic rigid body's part, or false for one that is not a plain rigid body (a robot's link,
// a soft or deformable body: their velocities are not the rigid body's alone).
bool DynamicBodyOf(Registry& registry, entt::entity e, const Vec3& gravity, ImpactBody& out) {
    if (!registry.all_of<TagRigidActor>(e) || registry.any_of<TagStaticActor, TagArticulatedLinkActor>(e)) {
        return false;
    }
    auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(e);
    const auto* start = registry.try_get<CRigidVel<TimeStep::Previous>>(e);
    const auto* state = registry.try_get<CRigidState<TimeStep::Current>>(e);
    const auto* inertia = registry.try_get<CRigidBodyInertia>(e);
    if (velocity == nullptr || start == nullptr || state == nullptr || inertia == nullptr || !(inertia->mass > 0.0f)) {
        return false;
    }
    out.entity = e;
    out.centre = state->value.translation;
    out.startLinear = Xyz(start->value.vcom);
    out.startAngular = Xyz(start->value.omega);
    out.endLinear = Xyz(velocity->value.vcom);
    out.endAngular = Xyz(velocity->value.omega);
    out.velocity = velocity;
    out.inverseMass = 1.0f / inertia->mass;
    out.rotation = vec3::RotationMatrix(state->value.rotation);
    out.inverseInertia = InverseInertia(inertia->inertia);
    out.gravity = registry.all_of<TagUseGravity>(e) ? gravity : Vec3{};
    return true;
}

// A static collider's part: the velocity its owner's moves give it over the step, at start and
// end alike.
bool StaticBodyOf(const Registry& registry, entt::entity e, ImpactBody& out) {
    const auto* root = registry.try_get<CRootTransform>(e);
    if (!registry.all_of<TagStaticActor>(e) || root == nullptr) {
        return false;
    }
    out.entity = e;
    if (const auto* moved = registry.try_get<CPrevRigidVelocity>(e)) {
        out.centre = root->worldFromLocal.TransformPoint(Xyz(moved->pivot));
        out.startLinear = out.endLinear = Xyz(moved->linearVelocity);
        out.startAngular = out.endAngular = Xyz(moved->angularVelocity);
    }
    return true;
}

// Where and along what a body touches one collider at the step's end: the contacts' mean point
// and normal (world), each contact weighted by its depth into the force band and its weight.
struct Touch {
    Vec3 point{};
    Vec3 normal{};
    float weight = 0.0f;
};

void AddRecord(const ContactDetectionResult& result, const TransformRT& colliderFrame, float threshold, Touch& touch) {
    const size_t n = result.sampleIndices.size();
    if (result.colliderPositions.size() < n || result.sdfInfo.distances.size() < n ||
        result.sdfInfo.gradients.size() < n) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const float depth = threshold - result.sdfInfo.distances[i];
        const float w = depth * (result.weights.size() == n ? result.weights[i] : 1.0f);
        if (!(depth > 0.0f) || !(w > 0.0f)) {
            continue;
        }
        const Vec3 p = colliderFrame.TransformPoint(result.colliderPositions[i]);
        const Vec3 g = colliderFrame.TransformVector(result.sdfInfo.gradients[i]);
        touch.point = vec3::Add(touch.point, vec3::Scale(p, w));
        touch.normal = vec3::Add(touch.normal, vec3::Scale(g, w));
        touch.weight += w;
    }
}

ContactImpact* FindImpact(CContactImpacts& held, entt::entity collider) {
    for (ContactImpact& impact : held.impacts) {
        if (impact.collider == collider && impact.collider != entt::null) {
            return &impact;
        }
    }
    return nullptr;
}

// A slot no pair holds: empty, or left by a pair apart for more than a step. One held at the last
// step's end is not free: its pair may come later in the body's records.
ContactImpact* FreeImpact(CContactImpacts& held, uint64_t step) {
    for (ContactImpact& impact : held.impacts) {
        if (impact.collider == entt::null || impact.lastStep + 1 < step) {
            return &impact;
        }
    }
    return nullptr;
}

class ImpactWalk {
public:
    explicit ImpactWalk(Registry& registry) : _registry(registry) {
        const auto* counter = registry.ctx().find<CSceneStepCounter>();
        const auto* time = registry.ctx().find<CSceneTime>();
        const auto* gravity = registry.ctx().find<CSceneGravity>();
        _step = counter != nullptr ? counter->value : 0;
        _h = time != nullptr ? float(time->_deltaSeconds) : 0.0f;
        _gravity = gravity != nullptr ? Xyz(gravity->value) : Vec3{};
        // What gravity gives a resting body over two steps: an approach no faster is a body
        // settling, not an impact.
        const float settling = 2.0f * vec3::Length(_gravity) * _h;
        _settlingSpeed = std::isfinite(settling) ? settling : 0.0f;
    }

    void Run(entt::entity e, Span<const entt::entity> island) {
        auto* held = _registry.try_get<CContactImpacts>(e);
        ImpactBody body;
        if (held == nullptr || !DynamicBodyOf(_registry, e, _gravity, body)) {
            return;
        }
        // Static colliders' records are the Async ones, moving bodies' the Sync ones.
        MeetEach(*held, body, _registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(e));
        MeetEach(*held, body, _registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(e));
        // A collider the body no longer touches is forgotten: the next touch is a new impact.
        for (ContactImpact& impact : held->impacts) {
            if (impact.collider == entt::null || impact.lastStep == _step) {
                continue;
            }
            if (impact.bounced == 0 && impact.near == 0 && impact.lastStep + 1 == _step) {
                Part(body, impact, island);
            }
            impact = ContactImpact{};
        }
    }

private:
    template <typename Records> void MeetEach(CContactImpacts& held, ImpactBody& body, const Records* records) {
        if (records == nullptr) {
            return;
        }
        const std::vector<ActiveCollision>& list = records->value;
        // Records come sorted by collider: each collider's partitions are one touch.
        for (size_t i = 0; i < list.size();) {
            size_t end = i + 1;
            while (end < list.size() && list[end].collider == list[i].collider) {
                ++end;
            }
            Meet(held, body, list.data() + i, list.data() + end);
            i = end;
        }
    }

    void Meet(CContactImpacts& held, ImpactBody& body, const ActiveCollision* begin, const ActiveCollision* end) {
        const entt::entity collider = begin->collider;
        const auto* root = _registry.try_get<CRootTransform>(collider);
        if (root == nullptr || !_registry.all_of<ContactParams>(collider)) {
            return;
        }
        const ContactParams pair =
            GetContactPairParams(_registry, body.entity, collider, HoldsEdgeContacts(begin->result));
        const float damping = pair.normalViscousDampingCoefficient;
        if (!(damping > 0.0f) || !std::isfinite(damping)) {
            return;
        }
        ImpactBody other;
        if (!DynamicBodyOf(_registry, collider, _gravity, other) && !StaticBodyOf(_registry, collider, other)) {
            return;
        }
        Touch touch;
        for (const ActiveCollision* record = begin; record != end; ++record) {
            AddRecord(record->result, root->worldFromLocal, pair.penaltyThresholdDefault, touch);
        }
        const float length = vec3::Length(touch.normal);
        if (!(touch.weight > 0.0f) || !(length > 0.0f) || !std::isfinite(length)) {
            Near(held, body, other);
            return;
        }
        const Vec3 p = vec3::Scale(touch.point, 1.0f / touch.weight);
        const Vec3 n = vec3::Scale(touch.normal, 1.0f / length);
        // Normal speeds of the body away from the collider, at the step's start and end.
        const float startSpeed = vec3::Dot(n, vec3::Sub(body.StartVelocityAt(p), other.StartVelocityAt(p)));
        const float endSpeed = vec3::Dot(n, vec3::Sub(body.EndVelocityAt(p), other.EndVelocityAt(p)));
        ContactImpact* impact = FindImpact(held, collider);
        // Touching at the last step's end (or at this one's, in a step taken again) it goes on.
        const bool goesOn = impact != nullptr && impact->lastStep + 1 >= _step;
        if (!goesOn) {
            impact = impact != nullptr ? impact : FreeImpact(held, _step);
            if (impact == nullptr) {
                return;
            }
            *impact = ContactImpact{};
            impact->collider = collider;
        }
        impact->lastStep = _step;
        if (impact->near != 0) {
            // Near at the last step's end: the pair met within that step, at its start's speed.
            impact->near = 0;
            const Vec3 before{impact->nearVelocity[0], impact->nearVelocity[1], impact->nearVelocity[2]};
            impact->approachSpeed = std::max(0.0f, std::min(-vec3::Dot(n, before), kRestoredSpeedLimit));
        }
        // A moving partner holds the same impact from its side: the two share it, and it bounces once.
        ContactImpact* partner = other.velocity != nullptr ? PartnerImpact(collider, body.entity) : nullptr;
        if (partner != nullptr && partner->bounced != 0) {
            impact->bounced = 1;
        }
        if (impact->bounced != 0) {
            return;
        }
        // The pair met within the step: what gravity adds to the approach over the step bounds the
        // speed at the meeting from above, as free flight to the step's end would have it.
        const float gained = -_h * vec3::Dot(n, vec3::Sub(body.gravity, other.gravity));
        const float approach = std::max(-startSpeed, -startSpeed + std::max(gained, 0.0f));
        impact->approachSpeed = std::max(impact->approachSpeed, std::min(approach, kRestoredSpeedLimit));
        if (partner != nullptr) {
            impact->approachSpeed = std::max(impact->approachSpeed, partner->approachSpeed);
        }
        const float still = std::max(_settlingSpeed, pair.frictionFalloffVel);
        impact->leaveSpeed = 0.0f;
        if (impact->approachSpeed > still) {
            Error error;
            const float restitution =
                experimental::EffectiveCoefficientOfRestitution(damping, impact->approachSpeed, error);
            impact->leaveSpeed = error.IsOK() ? restitution * impact->approachSpeed : 0.0f;
        }
        if (partner != nullptr) {
            partner->approachSpeed = impact->approachSpeed;
            partner->leaveSpeed = impact->leaveSpeed;
        }
        const Vec3 lever = vec3::Sub(p, body.centre);
        for (size_t k = 0; k < 3; ++k) {
            impact->normal[k] = n[k];
            impact->lever[k] = lever[k];
        }
        // Approaching, leaving (given its bounce once apart, RaiseLeave), or only now come to a
        // stop, which a stiff contact resolved over several steps passes through at its deepest:
        // the impact is not over.
        if (endSpeed < -still || endSpeed > still || startSpeed < -still) {
            return;
        }
        // At rest in contact: the step took the bounce, which the pair is given now.
        impact->bounced = 1;
        if (partner != nullptr) {
            partner->bounced = 1;
        }
        RaiseLeave(body, other, p, n, impact->leaveSpeed);
    }

    // The partner's record of the impact with the body, while it lasts.
    ContactImpact* PartnerImpact(entt::entity partner, entt::entity body) {
        auto* held = _registry.try_get<CContactImpacts>(partner);
        ContactImpact* impact = held != nullptr ? FindImpact(*held, body) : nullptr;
        return impact != nullptr && impact->lastStep + 1 >= _step ? impact : nullptr;
    }

    // A damped pair recorded without a contact at the step's end: a new or near pair keeps its
    // relative velocity at the step's start; a touching one is left to part.
    void Near(CContactImpacts& held, const ImpactBody& body, const ImpactBody& other) {
        ContactImpact* impact = FindImpact(held, other.entity);
        const bool goesOn = impact != nullptr && impact->lastStep + 1 >= _step;
        if (goesOn && impact->near == 0) {
            return;
        }
        impact = impact != nullptr ? impact : FreeImpact(held, _step);
        if (impact == nullptr) {
            return;
        }
        *impact = ContactImpact{};
        impact->collider = other.entity;
        impact->lastStep = _step;
        impact->near = 1;
        const Vec3 relative = vec3::Sub(body.startLinear, other.startLinear);
        for (size_t k = 0; k < 3; ++k) {
            impact->nearVelocity[k] = std::clamp(relative[k], -kRestoredSpeedLimit, kRestoredSpeedLimit);
        }
    }

    // The pair leaves at `leave` along n at p where the step left it slower: an impulse on both
    // bodies, momentum kept, never beyond the restitution's share of the approach.
    void RaiseLeave(ImpactBody& body, ImpactBody& other, const Vec3& p, const Vec3& n, float leave) {
        const float endSpeed = vec3::Dot(n, vec3::Sub(body.EndVelocityAt(p), other.EndVelocityAt(p)));
        if (!(leave > 0.0f) || !(endSpeed < leave)) {
            return;
        }
        // A side resting on a support behind it passes its share on to the support: the pair
        // leaves as off something held (a cube dropped on a cube resting on the floor bounces as
        // off the floor).
        body.held = body.velocity == nullptr || RestsAgainst(body.entity, other.entity, n);
        other.held = other.velocity == nullptr || RestsAgainst(other.entity, body.entity, vec3::Scale(n, -1.0f));
        const float compliance = body.Compliance(p, n) + other.Compliance(p, n);
        if (!(compliance > 0.0f) || !std::isfinite(compliance)) {
            return;
        }
        const float j = (leave - endSpeed) / compliance;
        for (ImpactBody* side : {&body, &other}) {
            if (!side->held) {
                side->Push(p, vec3::Scale(n, side == &body ? j : -j));
                InvalidateActorStepHistory(_registry, side->entity);
            }
        }
    }

    // Whether the body rests, its bounce given, on a collider other than `partner` that faces a push
    // along `push` (its normal within 45 degrees of the push's opposite).
    bool RestsAgainst(entt::entity e, entt::entity partner, const Vec3& push) const {
        const auto* held = _registry.try_get<CContactImpacts>(e);
        if (held == nullptr) {
            return false;
        }
        for (const ContactImpact& impact : held->impacts) {
            const Vec3 normal{impact.normal[0], impact.normal[1], impact.normal[2]};
            if (impact.collider != entt::null && impact.collider != partner && impact.bounced != 0 &&
                impact.lastStep + 1 >= _step && vec3::Dot(normal, push) < -kFacingCosine) {
                return true;
            }
        }
        return false;
    }

    // A pair that touched at the last step's end and is apart now, its impact not yet over: it
    // left while the contact still pushed it out, and leaves at least at its restitution's speed.
    // A moving partner must be one of the island's: a partner of another island is another task's.
    void Part(ImpactBody& body, const ContactImpact& impact, Span<const entt::entity> island) {
        if (!_registry.valid(impact.collider)) {
            return;
        }
        ImpactBody other;
        const bool moving = DynamicBodyOf(_registry, impact.collider, _gravity, other);
        if (moving && std::find(island.begin(), island.end(), impact.collider) == island.end()) {
            return;
        }
        if (!moving && !StaticBodyOf(_registry, impact.collider, other)) {
            return;
        }
        ContactImpact* partner = moving ? PartnerImpact(impact.collider, body.entity) : nullptr;
        if (partner != nullptr) {
            if (partner->bounced != 0) {
                return;
            }
            partner->bounced = 1;
        }
        const Vec3 n{impact.normal[0], impact.normal[1], impact.normal[2]};
        const Vec3 p = vec3::Add(body.centre, Vec3{impact.lever[0], impact.lever[1], impact.lever[2]});
        RaiseLeave(body, other, p, n, impact.leaveSpeed);
    }

    Registry& _registry;
    uint64_t _step = 0;
    float _h = 0.0f;
    Vec3 _gravity{};
    float _settlingSpeed = 0.0f;
};

} // namespace

void InitializeImpactsOnce(Registry& registry) {
    ecs::RegisterComponent<CContactImpacts>(registry);
}

void KeepContactImpacts(Registry& registry, entt::entity body) {
    const auto* params = registry.try_get<ContactParams>(body);
    if (params == nullptr || !(params->normalViscousDampingCoefficient > 0.0f) ||
        registry.all_of<CContactImpacts>(body) || !registry.all_of<TagRigidActor, CRigidVel<TimeStep::Current>>(body) ||
        registry.any_of<TagStaticActor, TagArticulatedLinkActor>(body)) {
        return;
    }
    registry.emplace<CContactImpacts>(body);
}

void GiveImpactsTheirBounce(Registry& registry, Span<const entt::entity> rigidActors) {
    const auto* impacts = std::as_const(registry).storage<CContactImpacts>();
    // A differentiable scene's steps are what its adjoints differentiate: an impulse beside the
    // step has none, and would make the gradients another motion's.
    if (rigidActors.empty() || impacts == nullptr || impacts->empty() ||
        registry.ctx().contains<TagDifferentiableScene>()) {
        return;
    }
    ImpactWalk walk(registry);
    for (const entt::entity e : rigidActors) {
        walk.Run(e, rigidActors);
    }
}

} // namespace tarvo::rigid
