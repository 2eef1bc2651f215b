#include "contact/tarvo_contact_detection.h"

#include <cmath>
#include <optional>

#include "tarvo_core/geometry/vec3_ops.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_crossings.h"

// The sweeps of an actor past the rigid bodies and point clouds it is tested against, in each
// body's own frame.
namespace tarvo {

namespace {

// 2 |vec(to conj(from))|, the largest chord a unit vector's turn from one rotation to the other
// draws, with a little more for the quaternions' rounding.
double TurnChord(const Quaternion& to, const Quaternion& from) {
    const Quaternion turn = to * from.Conjugate();
    return 2.0 * std::sqrt(double(turn.x) * turn.x + double(turn.y) * turn.y + double(turn.z) * turn.z) + 1e-6;
}

// The sum of the components' magnitudes of a - b: at least its length, without a root.
double SumOfMagnitudes(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return std::fabs(double(a[0]) - b[0]) + std::fabs(double(a[1]) - b[1]) + std::fabs(double(a[2]) - b[2]);
}

} // namespace

ColliderStageMotion StageMotionOf(const Registry& registry, entt::entity collider) {
    ColliderStageMotion motion;
    motion.isStatic = registry.all_of<TagStaticActor>(collider);
    const auto* info = registry.try_get<CColliderInfo>(collider);
    const SidesKept kept = info != nullptr ? ColliderKeepsSides(registry, collider, info->type) : SidesKept::No;
    if (kept == SidesKept::OfMappedGrid) {
        motion.sweepsInWorld = true;
        return motion;
    }
    if (kept != SidesKept::OfRigidBody && kept != SidesKept::OfPointCloud) {
        return motion;
    }
    const CRootTransform& root = registry.get<CRootTransform>(collider);
    // A point cloud's frame stays put through a stage; its points move in it.
    const TransformRT& start = GetStageStartTransform(registry, collider, root);
    motion.halfThickness = HalfThicknessOf(registry, collider, info->type);
    motion.startTranslation = start.translation;
    motion.shift = vec3::Sub(root.worldFromLocal.translation, start.translation);
    motion.turn = TurnChord(root.worldFromLocal.rotation, start.rotation);
    return motion;
}

bool PassedColliders::PassedMoving(entt::entity collider, const ColliderStageMotion& motion) {
    if (!std::isfinite(motion.halfThickness)) {
        return motion.sweepsInWorld && PassedBodyOfNodes(collider);
    }
    if (!_own.has_value()) {
        const CRootTransform& root = _registry.get<CRootTransform>(_actor);
        OwnMotion own;
        own.now = &root.worldFromLocal;
        own.start = &GetStageStartTransform(_registry, _actor, root);
        own.rigid = _registry.all_of<TagRigidActor>(_actor);
        own.lever = LeverBound(_localNow);
        own.turn = TurnChord(own.now->rotation, own.start->rotation);
        own.shift = vec3::Sub(own.now->translation, own.start->translation);
        _own = own;
    }
    const OwnMotion& own = *_own;
    if (own.rigid) {
        // How far a point of the actor moved in the collider's frame: the two translations'
        // difference, the actor's turn at its lever, and the collider's turn at the point's distance
        // from its origin at the stage start.
        const double moved = SumOfMagnitudes(own.shift, motion.shift) + own.turn * own.lever +
                             motion.turn * (SumOfMagnitudes(own.start->translation, motion.startTranslation) + own.lever);
        const double ahead = _forPairSet ? 2.0 * double(_widen) : 0.0;
        // A little more covers the rounding of the placements.
        if (!(moved * (1.0 + 1e-5) + 1e-7 + ahead >= double(motion.halfThickness))) {
            return false;
        }
    }
    const auto* volume = _registry.try_get<CBoundingVolume<TimeStep::Current>>(collider);
    const auto* params = _registry.try_get<ContactParams>(collider);
    if (volume == nullptr || params == nullptr) {
        return false;
    }
    const CRootTransform& theirs = _registry.get<CRootTransform>(collider);
    // The actor's placements in the collider's frame now and at the stage start.
    const TransformRT inTheirs = theirs.worldFromLocal.Inverse() * *own.now;
    const TransformRT inTheirsAtStart = GetStageStartTransform(_registry, collider, theirs).Inverse() * *own.start;
    const auto* previous = own.rigid ? nullptr : _registry.try_get<CBoundingVolume<TimeStep::Previous>>(_actor);
    const BoundingVolume& localAtStart = previous != nullptr ? previous->localShape : _localNow;
    const std::optional<BoundingVolume> swept =
        SweptVolume(ExpandBoundingVolume(_localNow, _widen), inTheirs, ExpandBoundingVolume(localAtStart, _widen),
                    inTheirsAtStart);
    return swept.has_value() &&
           BoundingVolumesOverlap(*swept, ExpandBoundingVolume(volume->localShape, GetContactPadding(*params)));
}

bool PassedColliders::PassedBodyOfNodes(entt::entity collider) {
    const auto* volume = _registry.try_get<CBoundingVolume<TimeStep::Current>>(collider);
    const auto* params = _registry.try_get<ContactParams>(collider);
    if (volume == nullptr || params == nullptr) {
        return false;
    }
    if (!_sweptMade) {
        _swept = StageSweptVolume(_registry, _actor, _localNow, _widen);
        _sweptMade = true;
    }
    const CRootTransform& theirs = _registry.get<CRootTransform>(collider);
    const std::optional<BoundingVolume> theirSweep =
        StageSweptVolume(_registry, collider, volume->localShape, GetContactPadding(*params));
    const BoundingVolume ours =
        _swept.has_value() ? *_swept
                           : TransformBoundingVolume(ExpandBoundingVolume(_localNow, _widen),
                                                     _registry.get<CRootTransform>(_actor).worldFromLocal);
    const BoundingVolume their =
        theirSweep.has_value()
            ? *theirSweep
            : TransformBoundingVolume(ExpandBoundingVolume(volume->localShape, GetContactPadding(*params)),
                                      theirs.worldFromLocal);
    return BoundingVolumesOverlap(ours, their);
}

} // namespace tarvo
