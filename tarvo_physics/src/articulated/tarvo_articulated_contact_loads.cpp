#include "articulated/tarvo_articulated_contact_loads.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_response.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_contact.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_constraint.h"
#include "system/tarvo_simulation.h"

namespace tarvo::articulated {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using vec3::Vec3;

float Distance(const Vec3& a, const Vec3& b) {
    return vec3::Length(vec3::Sub(a, b));
}

template <typename T> using StorageOf = std::remove_reference_t<decltype(std::declval<Registry&>().storage<T>())>;

// The links' contact records, looked up once: most robots touch nothing, and this is all they pay.
// Before the step the broad phase's lists of this step stand in for them: the records are the last
// step's, which a restored state does not carry.
struct ContactRecords {
    ContactRecords(const Registry& registry, bool beforeTheStep)
        : async(beforeTheStep ? nullptr : registry.storage<CActiveCollisions<ContactType::Async, TimeStep::Current>>()),
          sync(beforeTheStep ? nullptr : registry.storage<CActiveCollisions<ContactType::Sync, TimeStep::Current>>()),
          asyncListed(beforeTheStep ? registry.storage<CConservativePotentialColliders<ContactType::Async>>()
                                    : nullptr),
          syncListed(beforeTheStep ? registry.storage<CConservativePotentialColliders<ContactType::Sync>>() : nullptr) {
    }

    // Whether the link has a collider near it (touching, when `touching`, some of its samples).
    bool Near(entt::entity link, bool touching = false) const {
        return Near(async, link, touching) || Near(sync, link, touching) ||
               (!touching && (Listed(asyncListed, link) || Listed(syncListed, link)));
    }

    template <typename Pool> static bool Listed(const Pool* pool, entt::entity link) {
        const auto* list = pool != nullptr ? pool->try_get(link) : nullptr;
        return list != nullptr && !list->value.empty();
    }

    template <typename Pool> static bool Near(const Pool* pool, entt::entity link, bool touching) {
        const auto* records = pool != nullptr ? pool->try_get(link) : nullptr;
        if (records == nullptr) {
            return false;
        }
        for (const ActiveCollision& record : records->value) {
            if (!touching || !record.result.sampleIndices.empty()) {
                return true;
            }
        }
        return false;
    }

    const StorageOf<CActiveCollisions<ContactType::Async, TimeStep::Current>>* async;
    const StorageOf<CActiveCollisions<ContactType::Sync, TimeStep::Current>>* sync;
    const StorageOf<CConservativePotentialColliders<ContactType::Async>>* asyncListed;
    const StorageOf<CConservativePotentialColliders<ContactType::Sync>>* syncListed;
};

// The elastic torque (a slide joint's force) of each joint's tracking constraint at the step's
// end, by link: its stiffness times the residual's length, capped by a saturation. Damping is
// left out: at rest against a surface it pushes nothing.
void JointTorques(const Registry& registry, entt::entity actor, std::vector<float>& torques) {
    const auto* slice = registry.try_get<CPoseSliceController<JointConstraint>>(actor);
    if (slice == nullptr) {
        return;
    }
    for (const PoseConstraintRecord& record : slice->records) {
        const auto e = static_cast<entt::entity>(record.handle.GetEntityValue());
        const auto* info = registry.try_get<CConstraintInfo>(e);
        if (info == nullptr || record.index < 0 || size_t(record.index) >= torques.size()) {
            continue;
        }
        float values[8] = {};
        const int32_t size = GetConstraintResidualSize(info->type);
        if (size <= 0 || size > 8) {
            continue;
        }
        bool active = false;
        EvalConstraint<TimeStep::Current>(registry, e, Span<float>(values, size_t(size)), {}, {}, active);
        float r2 = 0.0f;
        for (int32_t i = 0; i < size; ++i) {
            r2 += values[i] * values[i];
        }
        const float s = info->params.saturation;
        const float r = s >= 0.0f ? std::min(std::sqrt(r2), s) : std::sqrt(r2);
        const float torque = info->params.stiffness * r;
        torques[size_t(record.index)] = std::isfinite(torque) ? torque : 0.0f;
    }
}

// Where each joint lies, by link: its link's frame carries it.
void JointOrigins(const Registry& registry, const std::vector<entt::entity>& links, const compound::TreeKinematics& k,
                  size_t n, std::vector<Vec3>& joints) {
    joints.assign(n, Vec3{0.0f, 0.0f, 0.0f});
    for (size_t i = 0; i < n; ++i) {
        joints[i] =
            registry.get<CRootTransform>(links[i]).worldFromLocal.TransformPoint(k.rest[i].boneFromJoint.translation);
    }
}

// What each link of a robot on a free root carries of its weight: an equal share of the links
// that touch something, all of it while none does; nothing on a fixed root.
float StandingShare(const Registry& registry, const ContactRecords& contacts, const std::vector<entt::entity>& links,
                    const compound::TreeKinematics& k, size_t n, float gravity) {
    if (n == 0 || k.types[0] != ArticulatedJointType::Free || !(gravity > 0.0f)) {
        return 0.0f;
    }
    float weight = 0.0f;
    int touching = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto* inertia = registry.try_get<CRigidBodyInertia>(links[i]);
        if (inertia != nullptr && registry.all_of<TagUseGravity>(links[i])) {
            weight += inertia->mass * gravity;
        }
        if (registry.all_of<CContactLoadFromAbove>(links[i]) && contacts.Near(links[i], true)) {
            ++touching;
        }
    }
    return weight / float(std::max(touching, 1));
}

// The largest force any joint between link i and the root presses the link with: its torque over
// the lever of the link's farthest sample (the samples' ball), a slide joint's force as it is;
// with slidesOnly the slide joints' alone.
float ForceThroughJoints(const compound::TreeKinematics& k, size_t i, size_t n, const std::vector<float>& torques,
                         const std::vector<Vec3>& joints, const Vec3& centre, float radius, bool slidesOnly) {
    float force = 0.0f;
    for (int j = int(i); j >= 0 && size_t(j) < n; j = k.parents[size_t(j)]) {
        const float torque = torques[size_t(j)];
        if (!(torque > 0.0f)) {
            continue;
        }
        const ArticulatedDofInfo& dofs = k.dofInfos[size_t(j)];
        const bool slides = dofs.linearSize > 0 && dofs.angularSize == 0;
        if (slidesOnly && !slides) {
            continue;
        }
        const float lever = std::max(Distance(centre, joints[size_t(j)]) + radius, 1e-6f);
        force = std::max(force, slides ? torque : torque / lever);
    }
    return force;
}

// Whether the robot has a slide joint (one that moves along its axis alone), read from its shape's
// tables without its kinematics.
bool HasSlideJoint(const Registry& registry, entt::entity actor) {
    const auto* shape = registry.try_get<CArticulatedBodyShape>(actor);
    if (shape == nullptr || shape->shape == nullptr) {
        return false;
    }
    for (const ArticulatedDofInfo& dofs : shape->shape->GetTables().jointDofInfos) {
        if (dofs.linearSize > 0 && dofs.angularSize == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void RaiseLinkLoadsCarriedThroughJoints(Registry& registry, Span<const entt::entity> compoundActors,
                                        bool beforeTheStep) {
    const ContactRecords contacts(std::as_const(registry), beforeTheStep);
    const auto near = [&contacts](entt::entity link) { return contacts.Near(link); };
    // Kept per thread across steps, so that a step allocates nothing once a robot's size is met.
    thread_local std::vector<float> torques;
    thread_local std::vector<Vec3> joints;
    for (const entt::entity actor : compoundActors) {
        if (beforeTheStep && !HasSlideJoint(registry, actor)) {
            continue;
        }
        const auto* members = registry.try_get<CGroupMembers>(actor);
        if (members == nullptr || std::none_of(members->actors.begin(), members->actors.end(), near) ||
            !registry.all_of<CArticulatedParents, CArticulatedRestTransforms>(actor)) {
            continue;
        }
        const auto* sceneGravity = registry.ctx().find<CSceneGravity>();
        const Simd<float, 4> g = sceneGravity != nullptr ? sceneGravity->value : Simd<float, 4>{};
        const float gravity = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const compound::TreeKinematics k = compound::KinematicsOf(registry, actor);
        const std::vector<entt::entity>& links = members->actors;
        const size_t n = std::min({links.size(), k.parents.size(), k.rest.size(), k.types.size(), k.dofInfos.size()});
        torques.assign(n, 0.0f);
        JointTorques(registry, actor, torques);
        const float share = beforeTheStep ? 0.0f : StandingShare(registry, contacts, links, k, n, gravity);
        // Nothing to raise a load to (a fixed root without joint tracking): a long chain lying on
        // a block would otherwise walk every link's joints back to the root each step.
        if (!(share > 0.0f) && std::none_of(torques.begin(), torques.end(), [](float t) { return t > 0.0f; })) {
            continue;
        }
        JointOrigins(registry, links, k, n, joints);
        for (size_t i = 0; i < n; ++i) {
            auto* load = registry.try_get<CContactLoadFromAbove>(links[i]);
            const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(links[i]);
            // A link with nothing near it keeps the load the walk left it (none): its contacts'
            // stiffness is set before it reaches a collider, and nothing else reads it.
            if (load == nullptr || samples == nullptr || !near(links[i])) {
                continue;
            }
            const auto extent = samples->fixedExtent.has_value() ? *samples->fixedExtent
                                                                 : ::tarvo::rigid::MeasureFixedExtent(*samples);
            const Vec3 centre = registry.get<CRootTransform>(links[i]).worldFromLocal.TransformPoint(extent.centre);
            const float force =
                std::max(share, ForceThroughJoints(k, i, n, torques, joints, centre, extent.radius, beforeTheStep));
            const float pressure = extent.footprint > 0.0f ? force / extent.footprint : 0.0f;
            if (std::isfinite(pressure) && pressure > load->pressure) {
                load->pressure = CappedContactLoad(pressure);
            }
        }
    }
}

} // namespace tarvo::articulated
