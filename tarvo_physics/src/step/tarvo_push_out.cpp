#include "step/tarvo_push_out.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/simplicial_mesh.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_contact_tolerances.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "actor/tarvo_discretization.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "system/tarvo_simulation.h"

namespace tarvo::rigid {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// The depth of a body that contact keeps away from a plane, or that is nowhere below it.
constexpr float kNotBelow = -std::numeric_limits<float>::infinity();
// Rounds over the planes that hold a body: each round moves it out of each plane in turn, and two
// planes whose normals are 106 degrees apart (+-0.8, 0, 0.6) leave 0.28 of the depth a plane.
constexpr int kRounds = 8;
// A velocity left pointing into a plane by less than this share of its speed is taken as along it.
constexpr float kInwardRounding = 1e-6f;

// A static plane in the world: points x with normal . x = distance lie on it, above it where more.
struct WorldPlane {
    entt::entity entity;
    Vec3 normal;
    float distance;
    // How deep a body may lie below it before it is moved out.
    float allowedDepth;
    ContactLayerId layer;
};

float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The scene's static planes with a unit normal that others collide with, by entity, so that the
// bodies meet them in one order; into a list kept by the caller, so that a warmed-up step
// allocates nothing.
void CollectStaticPlanes(const Registry& registry, std::vector<WorldPlane>& planes) {
    planes.clear();
    const auto view = registry.view<const CPlaneCollider, const CRootTransform, const TagStaticActor>();
    for (const entt::entity entity : view) {
        const auto* info = registry.try_get<CColliderInfo>(entity);
        if (info != nullptr && info->type == ColliderType::None) {
            continue;
        }
        const CPlaneCollider& collider = view.get<const CPlaneCollider>(entity);
        const CRootTransform& root = view.get<const CRootTransform>(entity);
        const Vec3 n = root.worldFromLocal.TransformVector(collider.value.normal);
        if (!(std::fabs(Dot(n, n) - 1.0f) < kUnitNormalSquaredLengthTolerance)) {
            continue;
        }
        const Vec3 t{root.worldFromLocal.translation[0], root.worldFromLocal.translation[1],
                     root.worldFromLocal.translation[2]};
        const ContactParams* params = registry.try_get<ContactParams>(entity);
        const ContactParams contact = params != nullptr ? *params : ContactParams{};
        const float band = std::max(SmoothingBandWidth(contact), contact.penaltyThresholdDefault);
        planes.push_back(WorldPlane{entity, n, collider.value.distance + Dot(n, t), band, ContactLayerOf(registry, entity)});
    }
    std::sort(planes.begin(), planes.end(), [](const auto& a, const auto& b) { return a.entity < b.entity; });
}

// Whether contact lets the body's samples touch the plane: the body uses contact, and the scene's
// filter passes the pair with the body colliding and the plane the collider, as contact asks it.
bool TouchesPlane(const Registry& registry, const CContactFilterTable* filter, entt::entity body,
                  const WorldPlane& plane) {
    if (!registry.all_of<TagUseContact>(body)) {
        return false;
    }
    if (filter == nullptr) {
        return true;
    }
    return IsContactEnabled(*filter, body, plane.entity, ContactLayerOf(registry, body), plane.layer);
}

// A body whose position the user prescribes stays where it is held.
bool IsHeld(const Registry& registry, entt::entity body) {
    const auto* held = registry.try_get<CDofPositionsBC>(body);
    return held != nullptr && !held->dofIndices.empty();
}

// The sphere about a body's local bounds: its lowest point lies at least as deep as any of the
// body's samples.
struct BoundingSphere {
    Vec3 centre;
    float radius = 0.0f;
};

BoundingSphere SphereAbout(const AnyShape& localVolume) {
    const Aabb box = BoundingAabb(localVolume);
    BoundingSphere sphere;
    float radius2 = 0.0f;
    for (int k = 0; k < 3; ++k) {
        sphere.centre[k] = 0.5f * (box.min[k] + box.max[k]);
        const float half = 0.5f * (box.max[k] - box.min[k]);
        radius2 += half * half;
    }
    sphere.radius = std::sqrt(radius2);
    return sphere;
}

// How deep the sphere's lowest point lies below the plane: a few operations a body and plane.
float BoundsDepth(const BoundingSphere& sphere, const TransformRT& root, const WorldPlane& plane) {
    return plane.distance - (Dot(plane.normal, root.TransformPoint(sphere.centre)) - sphere.radius);
}

// Whether a rigid body's bounds reach deeper than some plane's band: what every body costs a step.
bool BoundsReachPastABand(const Registry& registry, entt::entity body, const std::vector<WorldPlane>& planes) {
    const BoundingSphere sphere = SphereAbout(registry.get<CBoundingVolume<TimeStep::Current>>(body).localShape);
    const TransformRT& root = registry.get<CRootTransform>(body).worldFromLocal;
    return std::any_of(planes.begin(), planes.end(),
                       [&](const WorldPlane& plane) { return BoundsDepth(sphere, root, plane) > plane.allowedDepth; });
}

// The samples that take part in the body's contact: where only some of its faces keep samples
// (a robot link's mass carrier keeps none), those alone.
const std::vector<Vec3>& TakingPart(const Registry& registry, entt::entity body,
                                    const CContactSamples<TimeStep::Current>& samples) {
    return registry.all_of<CActiveBoundaryFaces>(body) ? samples.activePositions : samples.positions;
}

// How deep the body's deepest contact sample lies below the plane.
float SampleDepth(const std::vector<Vec3>& samples, const TransformRT& root, const WorldPlane& plane) {
    float deepest = kNotBelow;
    for (const Vec3& local : samples) {
        const Vec3 x = root.TransformPoint(local);
        deepest = std::max(deepest, plane.distance - Dot(plane.normal, x));
    }
    return std::isfinite(deepest) ? deepest : kNotBelow;
}

// One body's hold by the planes: per plane the depth of its deepest point (kNotBelow where contact
// keeps it from the plane), the shift that brings it out, and the normals of the planes it is
// moved out of. Kept by the caller, so that a warmed-up step allocates nothing.
struct Hold {
    std::vector<float> depths;
    Vec3 shift{};
    std::vector<uint8_t> movedOutOf;
    std::vector<Vec3> normals;
};

enum class HoldOutcome { Free, MovedOut, HemmedIn };

// The shift that brings a body out of every plane it lies deeper below than the plane's band: out
// of each in turn, onto it, round after round until a round moves it no more. A translation keeps
// which point is deepest, so after a shift s a plane's depth is its depth less n . s.
HoldOutcome SolveShift(const std::vector<WorldPlane>& planes, Hold& hold) {
    hold.shift = Vec3{0.0f, 0.0f, 0.0f};
    hold.movedOutOf.assign(planes.size(), 0);
    hold.normals.clear();
    for (int round = 0; round < kRounds; ++round) {
        bool moved = false;
        for (size_t p = 0; p < planes.size(); ++p) {
            const float depth = hold.depths[p] - Dot(planes[p].normal, hold.shift);
            if (!(depth > planes[p].allowedDepth)) {
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                hold.shift[k] += depth * planes[p].normal[k];
            }
            hold.movedOutOf[p] = 1;
            moved = true;
        }
        if (!moved && round == 0) {
            return HoldOutcome::Free;
        }
        if (!moved) {
            for (size_t p = 0; p < planes.size(); ++p) {
                if (hold.movedOutOf[p] != 0) {
                    hold.normals.push_back(planes[p].normal);
                }
            }
            return HoldOutcome::MovedOut;
        }
    }
    return HoldOutcome::HemmedIn;
}

// The velocity without the parts that point into the given planes: dropped for each in turn, round
// after round while they hem it in (two planes at an acute angle); where that does not settle, none
// is left.
Vec3 WithoutInward(Vec3 v, Span<const Vec3> normals) {
    for (int round = 0; round < kRounds; ++round) {
        const float floor = round == 0 ? 0.0f : -kInwardRounding * std::sqrt(Dot(v, v));
        bool dropped = false;
        for (const Vec3& n : normals) {
            const float inward = v[0] * n[0] + v[1] * n[1] + v[2] * n[2];
            if (inward < floor) {
                for (int k = 0; k < 3; ++k) {
                    v[k] -= inward * n[k];
                }
                dropped = true;
            }
        }
        if (!dropped || normals.size() == 1) {
            return v;
        }
    }
    return Vec3{0.0f, 0.0f, 0.0f};
}

Span<const Vec3> NormalsOf(const Hold& hold) {
    return Span<const Vec3>(hold.normals.data(), hold.normals.size());
}

// The bodies already said to lie hemmed in by planes, kept by the scene: each is said once.
struct CGroundPlaneHemWarnings {
    std::vector<entt::entity> warned;
};

void WarnHemmedIn(Registry& registry, entt::entity body) {
    auto* warnings = registry.ctx().find<CGroundPlaneHemWarnings>();
    if (warnings == nullptr) {
        warnings = &registry.ctx().emplace<CGroundPlaneHemWarnings>();
    }
    if (std::find(warnings->warned.begin(), warnings->warned.end(), body) != warnings->warned.end()) {
        return;
    }
    warnings->warned.push_back(body);
    TARVO_LOG(LogChannel::Warning,
              "Actor '%s' lies below static planes that leave it no place outside all of them: it is left where "
              "it is, and their contact may throw it.",
              ActorNameForMessages(registry, body).c_str());
}

// Whether the body is to be moved by hold.shift; a body the planes hem in is said and left.
bool ShouldMove(Registry& registry, entt::entity body, const std::vector<WorldPlane>& planes, Hold& hold) {
    switch (SolveShift(planes, hold)) {
    case HoldOutcome::Free:
        return false;
    case HoldOutcome::HemmedIn:
        WarnHemmedIn(registry, body);
        return false;
    case HoldOutcome::MovedOut:
        break;
    }
    return true;
}

// ---- dynamic rigid bodies, by their contact samples

void MoveRigidBody(Registry& registry, entt::entity body, const Hold& hold) {
    CRootTransform& root = registry.get<CRootTransform>(body);
    TransformRT moved = root.worldFromLocal;
    for (int k = 0; k < 3; ++k) {
        moved.translation[k] += hold.shift[k];
    }
    SetRootTransform(moved, registry.get<CRigidBodyInertia>(body), root,
                     registry.get<CRigidState<TimeStep::Current>>(body));
    const auto dropInward = [&](Simd<float, 4>& v) {
        const Vec3 kept = WithoutInward(Vec3{v[0], v[1], v[2]}, NormalsOf(hold));
        for (int k = 0; k < 3; ++k) {
            v[k] = kept[k];
        }
    };
    if (auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(body)) {
        dropInward(velocity->value.vcom);
        velocity->value.isVSymDirty = true;
    }
    if (auto* previous = registry.try_get<CPrevRigidVelocity>(body)) {
        dropInward(previous->linearVelocity);
    }
    InvalidateActorStepHistory(registry, body);
}

void PushRigidBodiesOut(Registry& registry, const CContactFilterTable* filter, const std::vector<WorldPlane>& planes,
                        Hold& hold) {
    const auto bodies =
        registry.view<const TagRigidActor, const CRigidBodyInertia, const CBoundingVolume<TimeStep::Current>,
                      const CContactSamples<TimeStep::Current>, const CRootTransform,
                      const CRigidState<TimeStep::Current>>(entt::exclude<TagStaticActor, TagArticulatedLinkActor>);
    for (const entt::entity body : bodies) {
        if (!BoundsReachPastABand(registry, body, planes) || IsHeld(registry, body)) {
            continue;
        }
        const auto& samples = bodies.get<const CContactSamples<TimeStep::Current>>(body);
        const TransformRT& root = bodies.get<const CRootTransform>(body).worldFromLocal;
        for (size_t p = 0; p < planes.size(); ++p) {
            hold.depths[p] = TouchesPlane(registry, filter, body, planes[p])
                                 ? SampleDepth(TakingPart(registry, body, samples), root, planes[p])
                                 : kNotBelow;
        }
        if (ShouldMove(registry, body, planes, hold)) {
            MoveRigidBody(registry, body, hold);
        }
    }
}

// ---- soft bodies, shells and rods, by their nodes

// A deformable's nodes: their rest positions in its local frame and its current displacement, of
// which the first three of every `stride` values move a node (a rod's fourth is its twist).
struct Nodes {
    Span<const Vec3> rest;
    const float* displacement = nullptr;
    int stride = 3;
};

bool FindNodes(const Registry& registry, entt::entity body, Nodes& nodes) {
    const auto& displacement = registry.get<CFinalDisplacementRef<TimeStep::Current>>(body);
    if (const auto* polyline = registry.try_get<CPolylineMesh>(body)) {
        nodes.rest = polyline->nodes;
        nodes.stride = 4;
    } else if (const auto* mesh = registry.try_get<CSimplicialMesh>(body); mesh != nullptr && mesh->mesh != nullptr) {
        const std::vector<Vec3>& rest = mesh->mesh->GetCoordinates();
        nodes.rest = Span<const Vec3>(rest.data(), rest.size());
        nodes.stride = 3;
    } else {
        return false;
    }
    nodes.displacement = displacement.data;
    return displacement.data != nullptr && int64_t(nodes.rest.size()) * nodes.stride <= int64_t(displacement.count);
}

// How deep the deepest node lies below the plane, worked in the body's frame: the plane's normal
// turned into it, its distance less the root's offset along the normal.
float NodeDepth(const Nodes& nodes, const TransformRT& root, const WorldPlane& plane) {
    const Vec3 n = root.rotation.Conjugate().Rotate(plane.normal);
    const float distance = plane.distance - Dot(plane.normal, root.translation);
    float lowest = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < nodes.rest.size(); ++i) {
        const Vec3& x = nodes.rest[i];
        const float* u = nodes.displacement + size_t(nodes.stride) * i;
        lowest = std::min(lowest, n[0] * (x[0] + u[0]) + n[1] * (x[1] + u[1]) + n[2] * (x[2] + u[2]));
    }
    const float depth = distance - lowest;
    return std::isfinite(depth) ? depth : kNotBelow;
}

// The root moves by the shift, so every node moves with it and keeps its local place; each node's
// velocity (local, as the nodes are) loses its part into the planes.
void MoveDeformable(Registry& registry, entt::entity body, int stride, Hold& hold) {
    CRootTransform& root = registry.get<CRootTransform>(body);
    for (int k = 0; k < 3; ++k) {
        root.worldFromLocal.translation[k] += hold.shift[k];
    }
    const Quaternion toLocal = root.worldFromLocal.rotation.Conjugate();
    for (Vec3& n : hold.normals) {
        n = toLocal.Rotate(n);
    }
    const auto dropInward = [&](auto* slice) {
        if (slice == nullptr) {
            return;
        }
        float* v = slice->Data();
        for (int64_t i = 0; (i + 1) * stride <= int64_t(slice->Size()); ++i) {
            float* node = v + i * stride;
            const Vec3 kept = WithoutInward(Vec3{node[0], node[1], node[2]}, NormalsOf(hold));
            for (int k = 0; k < 3; ++k) {
                node[k] = kept[k];
            }
        }
    };
    dropInward(registry.try_get<CVelocitySlice<float, TimeStep::Current>>(body));
    dropInward(registry.try_get<CVelocitySlice<float, TimeStep::Previous>>(body));
    InvalidateActorStepHistory(registry, body);
}

void PushDeformablesOut(Registry& registry, const CContactFilterTable* filter, const std::vector<WorldPlane>& planes,
                        Hold& hold) {
    const auto bodies = registry.view<const TagDeformableActor, const TagUseContact, const CRootTransform,
                                      const CFinalDisplacementRef<TimeStep::Current>>(
        entt::exclude<TagSoftSkinnedActor, TagRomActor>);
    for (const entt::entity body : bodies) {
        Nodes nodes;
        if (!FindNodes(registry, body, nodes)) {
            continue;
        }
        const TransformRT& root = bodies.get<const CRootTransform>(body).worldFromLocal;
        bool reaches = false;
        for (size_t p = 0; p < planes.size(); ++p) {
            hold.depths[p] = NodeDepth(nodes, root, planes[p]);
            reaches = reaches || hold.depths[p] > planes[p].allowedDepth;
        }
        if (!reaches || IsHeld(registry, body)) {
            continue;
        }
        for (size_t p = 0; p < planes.size(); ++p) {
            if (!TouchesPlane(registry, filter, body, planes[p])) {
                hold.depths[p] = kNotBelow;
            }
        }
        if (ShouldMove(registry, body, planes, hold)) {
            MoveDeformable(registry, body, nodes.stride, hold);
        }
    }
}

// ---- robots with free roots, by their deepest link

// Whether every link on the robot's root hangs from a free joint: such a robot moves whole, while
// one fixed to the world stays where it is held.
bool HasOnlyFreeRoots(const Registry& registry, entt::entity robot) {
    const articulated::compound::TreeKinematics k = articulated::compound::KinematicsOf(registry, robot);
    bool any = false;
    for (size_t i = 0; i < k.parents.size(); ++i) {
        if (k.parents[i] >= 0) {
            continue;
        }
        if (i >= k.types.size() || k.types[i] != ArticulatedJointType::Free || k.dofInfos[i].linearSize != 3) {
            return false;
        }
        any = true;
    }
    return any;
}

bool IsContactLink(const Registry& registry, entt::entity link) {
    return registry.all_of<TagArticulatedLinkActor, TagUseContact, CBoundingVolume<TimeStep::Current>,
                           CContactSamples<TimeStep::Current>, CRootTransform>(link);
}

// Per plane the depth of the deepest sample of the links that touch it.
void LinkDepths(const Registry& registry, const CContactFilterTable* filter, const std::vector<entt::entity>& links,
                const std::vector<WorldPlane>& planes, Hold& hold) {
    std::fill(hold.depths.begin(), hold.depths.end(), kNotBelow);
    for (const entt::entity link : links) {
        if (!IsContactLink(registry, link)) {
            continue;
        }
        const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(link);
        const TransformRT& root = registry.get<CRootTransform>(link).worldFromLocal;
        for (size_t p = 0; p < planes.size(); ++p) {
            if (TouchesPlane(registry, filter, link, planes[p])) {
                hold.depths[p] =
                    std::max(hold.depths[p], SampleDepth(TakingPart(registry, link, samples), root, planes[p]));
            }
        }
    }
}

// The translation rate of each free root, in the world, loses its part into the planes: the whole
// robot's velocity changes by the same vector, and its joints keep their rates.
void DropRootRatesIntoPlanes(Registry& registry, entt::entity robot, const Hold& hold) {
    thread_local std::vector<float> rates;
    rates.assign(size_t(std::max(registry.get<CArticulatedProps>(robot).numDofs, 0)), 0.0f);
    Error error;
    articulated::compound::GetArticulatedJointVelocities(registry, robot, Span<float>(rates.data(), rates.size()),
                                                         error);
    const articulated::compound::TreeKinematics k = articulated::compound::KinematicsOf(registry, robot);
    bool changed = false;
    for (size_t i = 0; i < k.parents.size() && error.IsOK(); ++i) {
        const int o = k.dofInfos[i].offset;
        if (k.parents[i] >= 0 || o < 0 || size_t(o) + 3 > rates.size()) {
            continue;
        }
        // Free translation rates are in the joint's parent-side frame.
        const Quaternion frame = k.root->rotation * k.rest[i].parentBoneFromJoint.rotation;
        const Vec3 rate = frame.Rotate(Vec3{rates[size_t(o)], rates[size_t(o) + 1], rates[size_t(o) + 2]});
        const Vec3 kept = WithoutInward(rate, NormalsOf(hold));
        if (kept == rate) {
            continue;
        }
        const Vec3 local = frame.Conjugate().Rotate(kept);
        std::copy(local.begin(), local.end(), rates.begin() + o);
        changed = true;
    }
    if (changed) {
        articulated::compound::SetArticulatedJointVelocities(registry, robot,
                                                             Span<const float>(rates.data(), rates.size()), error);
    }
}

void MoveRobot(Registry& registry, entt::entity robot, const Hold& hold) {
    TransformRT root = registry.get<CRootTransform>(robot).worldFromLocal;
    for (int k = 0; k < 3; ++k) {
        root.translation[k] += hold.shift[k];
    }
    // The links follow, and their step histories end.
    articulated::compound::SetArticulatedRootTransform(registry, robot, root);
    DropRootRatesIntoPlanes(registry, robot, hold);
}

void PushRobotsOut(Registry& registry, const CContactFilterTable* filter, const std::vector<WorldPlane>& planes,
                   Hold& hold) {
    const auto robots = registry.view<const TagArticulatedActor, const CGroupMembers, const CRootTransform,
                                      const CArticulatedProps>(entt::exclude<TagBlendedActor>);
    for (const entt::entity robot : robots) {
        const std::vector<entt::entity>& links = robots.get<const CGroupMembers>(robot).actors;
        const bool reaches = std::any_of(links.begin(), links.end(), [&](entt::entity link) {
            return IsContactLink(registry, link) && BoundsReachPastABand(registry, link, planes);
        });
        if (!reaches || IsHeld(registry, robot) || !HasOnlyFreeRoots(registry, robot)) {
            continue;
        }
        LinkDepths(registry, filter, links, planes, hold);
        if (ShouldMove(registry, robot, planes, hold)) {
            MoveRobot(registry, robot, hold);
        }
    }
}

} // namespace

void PushBodiesOutOfGroundPlanes(Registry& registry) {
    if (std::as_const(registry).storage<CPlaneCollider>() == nullptr) {
        return;
    }
    thread_local std::vector<WorldPlane> planes;
    CollectStaticPlanes(registry, planes);
    if (planes.empty()) {
        return;
    }
    thread_local Hold hold;
    hold.depths.resize(planes.size());
    const CContactFilterTable* filter = std::as_const(registry).ctx().find<CContactFilterTable>();
    PushRigidBodiesOut(registry, filter, planes, hold);
    PushDeformablesOut(registry, filter, planes, hold);
    PushRobotsOut(registry, filter, planes, hold);
}

} // namespace tarvo::rigid
