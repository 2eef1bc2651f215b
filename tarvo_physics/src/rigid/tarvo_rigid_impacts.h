#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_restore_limits.h"

// The bounce a pair's normal contact damping means. The penalty contact is far stiffer than a
// step, and Backward Euler, which takes every step in which a body may meet a collider, damps the
// impact away whatever the damping: a ball given a restitution comes to rest on the floor at the
// studio's steps. So a pair with damping meets its restitution as an impact law beside the penalty:
// the normal speed at which the pair came together is kept while it touches, and once it no longer
// approaches, the pair leaves at the restitution the damping gives for that speed
// (experimental::EffectiveCoefficientOfRestitution), as an impulse on both bodies at the contact,
// where the step left it slower. A pair without damping is left as the step leaves it.
namespace tarvo {

// One collider a body touches with damping: the normal speed at which the two came together and
// the speed its restitution has them leave at, whether the bounce was given (1) or is still to
// come (0), and the contact's normal (world, away from the collider) and its place from the body's
// centre at the last touch, for a pair that parts before its bounce was given. A pair whose record
// held no contact at the step's end (near = 1) keeps its relative velocity at that step's start:
// a step that meets a moving body may slow the two before a contact is held at its end, and the
// next step's touch then came in at that speed. lastStep is the scene's step count at the last step
// that ended with the two touching or near; a pair that was apart for a step meets anew.
struct ContactImpact {
    uint64_t lastStep = 0;
    entt::entity collider = entt::null;
    float approachSpeed = 0.0f;
    float leaveSpeed = 0.0f;
    uint32_t bounced = 0;
    float normal[3] = {0.0f, 0.0f, 0.0f};
    float lever[3] = {0.0f, 0.0f, 0.0f};
    float nearVelocity[3] = {0.0f, 0.0f, 0.0f};
    uint32_t near = 0;
};
static_assert(sizeof(ContactImpact) == 64);

// The impacts of a dynamic rigid body whose contacts may be damped: made with the body when its
// contact damping is positive, or when it is set so later (rigid::KeepContactImpacts). Captured as
// its memory image: a restored run bounces where the first did. A body touching more colliders with
// damping at once than it has room for bounces off the first ones it met.
struct CContactImpacts {
    using ReflectedComponent = CContactImpacts;
    static constexpr size_t kCapacity = 8;
    std::array<ContactImpact, kCapacity> impacts{};

    static const char* CheckRestoredValue(const CContactImpacts& held) {
        for (const ContactImpact& impact : held.impacts) {
            bool finite = true;
            for (size_t k = 0; k < 3; ++k) {
                finite = finite && std::isfinite(impact.normal[k]) && std::isfinite(impact.lever[k]) &&
                         IsRestorableSpeed(impact.nearVelocity[k]);
            }
            if (!(impact.approachSpeed >= 0.0f && IsRestorableSpeed(impact.approachSpeed)) ||
                !(impact.leaveSpeed >= 0.0f && impact.leaveSpeed <= impact.approachSpeed) || impact.bounced > 1 ||
                impact.near > 1 || !finite) {
                return "The image holds a contact impact whose speeds are negative, not finite, beyond the speed "
                       "limit or leaving faster than they came, or whose contact is not finite.";
            }
        }
        return nullptr;
    }
};

namespace rigid {

using Registry = entt::basic_registry<entt::entity>;

// Registers CContactImpacts (captured). Once per registry.
void InitializeImpactsOnce(Registry& registry);

// Gives a dynamic rigid body (not a robot's link) its impacts when its contact damping is positive;
// one that has them keeps them.
void KeepContactImpacts(Registry& registry, entt::entity body);

// At the end of an island's step: each body with impacts among rigidActors records the colliders it
// now touches with a damped pair, and gives every pair whose approach is over the bounce its
// approach speed means. Touches only the island's bodies (and reads static colliders). Not in a
// differentiable scene, whose adjoints know no impulse beside the step.
void GiveImpactsTheirBounce(Registry& registry, Span<const entt::entity> rigidActors);

} // namespace rigid
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CContactImpacts)
