#include "step/tarvo_stage_crossings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_crossings.h"
#include "contact/tarvo_contact_detection.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo::solver {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

template <ContactType T> entt::entity KeptSideCollider(const Registry& registry, entt::entity actor) {
    if (const auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor)) {
        for (const ActiveCollision& record : records->value) {
            if (record.result.lostSides > 0) {
                return record.collider;
            }
        }
    }
    return entt::null;
}

template <ContactType T> bool KeepsAnySide(const Registry& registry, entt::entity actor) {
    return KeptSideCollider<T>(registry, actor) != entt::null;
}

// The actor's penalty scale times `factor`, or back at 1 without one.
template <ContactType T> void ScalePenalty(Registry& registry, entt::entity actor, std::optional<float> factor) {
    if (auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor)) {
        records->penaltyScale = factor.has_value() ? records->penaltyScale * *factor : 1.0f;
    }
}

template <ContactType T> bool StiffenedFor(const Registry& registry, entt::entity actor) {
    const auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor);
    return records != nullptr && records->penaltyScale != 1.0f;
}

bool Stiffened(const Registry& registry, entt::entity actor) {
    return StiffenedFor<ContactType::Async>(registry, actor) || StiffenedFor<ContactType::Sync>(registry, actor);
}

// A rigid body whose samples keep their sides, or a soft or reduced-order body, with what the pair
// test reads of it: its volume placed at the stage start and now, its contact
// padding, its velocity at the step's start, and its samples at the stage start with the placement
// of the frame they are in.
struct MovingBody {
    entt::entity actor = entt::null;
    ColliderType kind = ColliderType::None;
    float padding = 0.0f;
    BoundingVolume start;
    BoundingVolume now;
    Vec3 startCentre;
    Vec3 nowCentre;
    Vec3 velocity;
    const std::vector<Vec3>* samples = nullptr;
    TransformRT worldFromSamplesAtStart;
};

double DotOf(const Vec3& a, const Vec3& b) {
    return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

// `v` times `s` and over `length`, each taken in double.
Vec3 Times(const Vec3& v, double s) {
    return {float(s * v[0]), float(s * v[1]), float(s * v[2])};
}
Vec3 Over(const Vec3& v, double length) {
    return {float(v[0] / length), float(v[1] / length), float(v[2] / length)};
}

// The extent of a placed volume along the unit `e`; unbounded for a plane.
std::pair<double, double> ExtentAlong(const BoundingVolume& volume, const Vec3& e) {
    return std::visit(
        [&](const auto& shape) -> std::pair<double, double> {
            using V = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<V, Sphere>) {
                const double c = DotOf(shape.center, e);
                return {c - shape.radius, c + shape.radius};
            } else if constexpr (std::is_same_v<V, Aabb>) {
                double c = 0.0;
                double half = 0.0;
                for (int k = 0; k < 3; ++k) {
                    c += 0.5 * (double(shape.min[k]) + shape.max[k]) * e[k];
                    half += 0.5 * (double(shape.max[k]) - shape.min[k]) * std::fabs(double(e[k]));
                }
                return {c - half, c + half};
            } else if constexpr (std::is_same_v<V, Obb>) {
                const auto& rows = shape.transform.rotation;
                double c = 0.0;
                double half = 0.0;
                for (int k = 0; k < 3; ++k) {
                    c += double(shape.transform.translation[k]) * e[k];
                    // The box's k-th axis is the rotation's k-th column.
                    const double axis = double(rows[0][k]) * e[0] + double(rows[1][k]) * e[1] + double(rows[2][k]) * e[2];
                    half += double(shape.halfExtents[k]) * std::fabs(axis);
                }
                return {c - half, c + half};
            } else {
                return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
            }
        },
        volume);
}

// The directions of a placed box's edges (`count` of them): none for a sphere or a plane.
struct EdgeDirections {
    std::array<Vec3, 3> axes{};
    size_t count = 0;
};

EdgeDirections EdgeDirectionsOf(const BoundingVolume& volume) {
    if (std::holds_alternative<Aabb>(volume)) {
        return {{Vec3{1.0f, 0.0f, 0.0f}, Vec3{0.0f, 1.0f, 0.0f}, Vec3{0.0f, 0.0f, 1.0f}}, 3};
    }
    if (const auto* box = std::get_if<Obb>(&volume)) {
        const auto& rows = box->transform.rotation;
        return {{Vec3{rows[0][0], rows[1][0], rows[2][0]}, Vec3{rows[0][1], rows[1][1], rows[2][1]},
                 Vec3{rows[0][2], rows[1][2], rows[2][2]}},
                3};
    }
    return {};
}

// Further apart than `margin`.
bool Disjoint(const std::pair<double, double>& a, const std::pair<double, double>& b, double margin) {
    return a.second + margin < b.first || b.second + margin < a.first;
}

std::optional<MovingBody> MovingBodyOf(const Registry& registry, entt::entity actor) {
    const auto* info = registry.try_get<CColliderInfo>(actor);
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(actor);
    const auto* velocity = registry.try_get<CRigidVel<TimeStep::Previous>>(actor);
    const auto* params = registry.try_get<ContactParams>(actor);
    if (info == nullptr || volume == nullptr || velocity == nullptr || params == nullptr ||
        ColliderKeepsSides(registry, actor, info->type) != SidesKept::OfRigidBody) {
        return std::nullopt;
    }
    const CRootTransform& root = registry.get<CRootTransform>(actor);
    const Simd<float, 4>& v = velocity->value.vcom;
    const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(actor);
    return MovingBody{actor,
                      info->type,
                      GetContactPadding(*params),
                      TransformBoundingVolume(volume->localShape, root.worldFromLocalStageStart),
                      TransformBoundingVolume(volume->localShape, root.worldFromLocal),
                      root.worldFromLocalStageStart.translation,
                      root.worldFromLocal.translation,
                      Vec3{v[0], v[1], v[2]},
                      samples != nullptr ? &samples->positions : nullptr,
                      root.worldFromLocalStageStart};
}

// The middle of a placed volume's box.
Vec3 CentreOf(const BoundingVolume& volume) {
    Vec3 centre{0.0f, 0.0f, 0.0f};
    const Vec3 axes[3] = {Vec3{1.0f, 0.0f, 0.0f}, Vec3{0.0f, 1.0f, 0.0f}, Vec3{0.0f, 0.0f, 1.0f}};
    for (int k = 0; k < 3; ++k) {
        const auto [low, high] = ExtentAlong(volume, axes[k]);
        centre[k] = float(0.5 * (low + high));
    }
    return centre;
}

// A soft or reduced-order body, read as at rest: its samples keep their side of a rigid body's
// collider, but a stage whose iterate turned that body far reads their paths in its turned frame
// (from under it to under it again, a cube flipped as it passed a slab) and misses that it was
// carried wholly through them.
std::optional<MovingBody> BodyOfNodesOf(const Registry& registry, entt::entity actor) {
    const auto* now = registry.try_get<CBoundingVolume<TimeStep::Current>>(actor);
    // Its volume at the step's start, as its sweep past a collider reads it.
    const auto* start = registry.try_get<CBoundingVolume<TimeStep::Previous>>(actor);
    const auto* samples = registry.try_get<CContactSamples<TimeStep::StageStart>>(actor);
    const auto* params = registry.try_get<ContactParams>(actor);
    if (now == nullptr || start == nullptr || samples == nullptr || params == nullptr) {
        return std::nullopt;
    }
    const CRootTransform& root = registry.get<CRootTransform>(actor);
    const TransformRT& placedAtStart = GetStageStartTransform(registry, actor, root);
    MovingBody body{actor,
                    ColliderType::None,
                    GetContactPadding(*params),
                    TransformBoundingVolume(start->localShape, placedAtStart),
                    TransformBoundingVolume(now->localShape, root.worldFromLocal),
                    {},
                    {},
                    Vec3{0.0f, 0.0f, 0.0f},
                    &samples->positions,
                    placedAtStart};
    body.startCentre = CentreOf(body.start);
    body.nowCentre = CentreOf(body.now);
    return body;
}

// Whether the stage carried `b` wholly past `a`: at the step's start `b` came at `a` from wholly
// before it, on a line that meets it (their volumes at the stage start come within a contact's
// padding seen along their relative velocity, across the line between them and across that), and
// now it lies wholly beyond `a` along that velocity. No motion of one step carries a body around another it was thrown straight at: a
// stage's iterate that did so (two light cubes head-on, turned far by the solve, each slipped
// beside the other) met no sample of either inside the other, and no side test found it.
bool CarriedWhollyPast(const Registry& registry, const MovingBody& a, const MovingBody& b) {
    const Vec3 w = vec3::Sub(b.velocity, a.velocity);
    const double speed = std::sqrt(DotOf(w, w));
    if (!(speed > 0.0)) {
        return false;
    }
    const Vec3 along = Over(w, speed);
    const Vec3 apart = vec3::Sub(b.startCentre, a.startCentre);
    const double ahead = DotOf(apart, along);
    if (!(ahead < 0.0)) {
        return false;
    }
    // Two directions across the velocity: toward the other's centre and across both.
    Vec3 side = vec3::Sub(apart, Times(along, ahead));
    if (!(DotOf(side, side) > 1e-12)) {
        side = std::fabs(along[0]) < 0.9f ? vec3::Cross(along, Vec3{1.0f, 0.0f, 0.0f}) : vec3::Cross(along, Vec3{0.0f, 1.0f, 0.0f});
    }
    const double sideLength = std::sqrt(DotOf(side, side));
    side = Over(side, sideLength);
    const Vec3 third = vec3::Cross(along, side);
    const double padding = std::max(a.padding, b.padding);
    // It came at `a` only from wholly before it: a body sliding along another (a box on a plank,
    // off its end) already lay beside it along its way.
    if (!(ExtentAlong(b.start, along).second < ExtentAlong(a.start, along).first + padding)) {
        return false;
    }
    const auto separates = [&](const Vec3& axis) {
        const double length = std::sqrt(DotOf(axis, axis));
        if (!(length > 1e-6)) {
            return false;
        }
        const Vec3 unit = Over(axis, length);
        return Disjoint(ExtentAlong(a.start, unit), ExtentAlong(b.start, unit), padding);
    };
    if (separates(side) || separates(third)) {
        return false;
    }
    // Seen along the velocity, two boxes are apart where some edge of either, turned across the
    // velocity, parts them: a body passing another's corner aslant comes at it on no other axis.
    for (const BoundingVolume* volume : {&a.start, &b.start}) {
        const EdgeDirections edges = EdgeDirectionsOf(*volume);
        for (size_t k = 0; k < edges.count; ++k) {
            if (separates(vec3::Cross(along, edges.axes[k]))) {
                return false;
            }
        }
    }
    if (!(ExtentAlong(b.now, along).first > ExtentAlong(a.now, along).second)) {
        return false;
    }
    // Their volumes only bound them: a ball through a hoop, or a box under a table, passes through
    // the other's volume and meets nothing. Some sample of `b` moved straight along the velocity,
    // as far as the stage carried it past `a`, must enter `a`'s shape.
    if (b.samples == nullptr) {
        return false;
    }
    const TransformRT aFromWorld = registry.get<CRootTransform>(a.actor).worldFromLocalStageStart.Inverse();
    const TransformRT aFromB = aFromWorld * b.worldFromSamplesAtStart;
    const double carried = DotOf(vec3::Sub(vec3::Sub(b.nowCentre, b.startCentre), vec3::Sub(a.nowCentre, a.startCentre)), along);
    const Vec3 path = Times(along, carried);
    return AnyPathEntersShape(registry, a.actor, a.kind, *b.samples, aFromB, aFromWorld.TransformVector(path));
}

// The island's rigid bodies (by their place in its list) the stage moved further than any point of
// their volume lies from their origin.
std::vector<size_t> BodiesMovedPastTheirReach(const Registry& registry, const CIslandDescendants& descendants) {
    std::vector<size_t> fast;
    // Looked up once: every stage end of a pile reads each of its bodies.
    const auto* roots = registry.storage<CRootTransform>();
    const auto* volumes = registry.storage<CBoundingVolume<TimeStep::Current>>();
    if (roots == nullptr || volumes == nullptr) {
        return fast;
    }
    for (size_t i = 0; i < descendants.rigidActors.size(); ++i) {
        const entt::entity body = descendants.rigidActors[i];
        const auto* root = roots->contains(body) ? &roots->get(body) : nullptr;
        const auto* volume = volumes->contains(body) ? &volumes->get(body) : nullptr;
        if (root == nullptr || volume == nullptr) {
            continue;
        }
        const Vec3 moved = vec3::Sub(root->worldFromLocal.translation, root->worldFromLocalStageStart.translation);
        const double lever = LeverBound(volume->localShape);
        if (DotOf(moved, moved) > lever * lever) {
            fast.push_back(i);
        }
    }
    return fast;
}

// The pairs of the island's rigid bodies the stage carried wholly past each other, each once.
// Only a body that moved further than its own reach can be one of them, so that a pile whose bodies
// barely move pays one length a body; only bodies whose colliders keep sides are read, so that a
// robot's links without colliders pay nothing (a falling 10,000-link chain's far links, most of
// them past their reach, spent 2.7 s of a stage walking each other's empty entries).
std::vector<std::pair<entt::entity, entt::entity>> PairsCarriedWhollyPast(const Registry& registry,
                                                                       const CIslandDescendants& descendants) {
    std::vector<std::pair<entt::entity, entt::entity>> pairs;
    const std::vector<size_t> fast = BodiesMovedPastTheirReach(registry, descendants);
    std::vector<std::optional<MovingBody>> bodies;
    if (fast.empty()) {
        return pairs;
    }
    bodies.resize(descendants.rigidActors.size());
    std::vector<size_t> read;
    for (size_t i = 0; i < bodies.size(); ++i) {
        bodies[i] = MovingBodyOf(registry, descendants.rigidActors[i]);
        if (bodies[i].has_value()) {
            read.push_back(i);
        }
    }
    std::vector<bool> isFast(bodies.size(), false);
    for (const size_t i : fast) {
        isFast[i] = true;
    }
    for (const size_t i : fast) {
        if (!bodies[i].has_value()) {
            continue;
        }
        for (const size_t j : read) {
            // A pair of two fast bodies is tested from its first.
            if (j == i || (isFast[j] && j < i)) {
                continue;
            }
            if (CarriedWhollyPast(registry, *bodies[i], *bodies[j]) || CarriedWhollyPast(registry, *bodies[j], *bodies[i])) {
                pairs.emplace_back(bodies[i]->actor, bodies[j]->actor);
            }
        }
    }
    // A fast rigid body against the island's soft and reduced-order bodies: their samples, moved
    // along the rigid body's way, must enter its shape.
    if (descendants.softActors.empty()) {
        return pairs;
    }
    std::vector<MovingBody> bodiesOfNodes;
    for (const entt::entity actor : descendants.softActors) {
        if (std::optional<MovingBody> body = BodyOfNodesOf(registry, actor)) {
            bodiesOfNodes.push_back(std::move(*body));
        }
    }
    for (const size_t i : fast) {
        for (const MovingBody& body : bodiesOfNodes) {
            if (bodies[i].has_value() && CarriedWhollyPast(registry, *bodies[i], body)) {
                pairs.emplace_back(bodies[i]->actor, body.actor);
            }
        }
    }
    return pairs;
}

std::string NameOf(const Registry& registry, entt::entity e) {
    const auto* info = registry.try_get<CActorInfo>(e);
    return info != nullptr && !info->name.empty() ? info->name : "no name";
}

} // namespace

std::optional<PassedCollider> FindPassedCollider(const Registry& registry, const CIslandDescendants& descendants) {
    for (const entt::entity actor : descendants.actors) {
        entt::entity collider = KeptSideCollider<ContactType::Async>(registry, actor);
        if (collider == entt::null) {
            collider = KeptSideCollider<ContactType::Sync>(registry, actor);
        }
        if (collider != entt::null) {
            return PassedCollider{actor, collider};
        }
    }
    const auto pairs = PairsCarriedWhollyPast(registry, descendants);
    if (!pairs.empty()) {
        return PassedCollider{pairs.front().first, pairs.front().second};
    }
    return std::nullopt;
}

bool AnyRigidBodyMovedPastItsReach(const Registry& registry, const CIslandDescendants& descendants) {
    return !BodiesMovedPastTheirReach(registry, descendants).empty();
}

void StiffenActorsPastColliders(Registry& registry, const CIslandDescendants& descendants, float factor) {
    std::vector<entt::entity> carried;
    for (const auto& [a, b] : PairsCarriedWhollyPast(registry, descendants)) {
        carried.push_back(a);
        carried.push_back(b);
    }
    for (const entt::entity actor : descendants.actors) {
        if (Stiffened(registry, actor) || KeepsAnySide<ContactType::Async>(registry, actor) ||
            KeepsAnySide<ContactType::Sync>(registry, actor) ||
            std::find(carried.begin(), carried.end(), actor) != carried.end()) {
            ScalePenalty<ContactType::Async>(registry, actor, factor);
            ScalePenalty<ContactType::Sync>(registry, actor, factor);
        }
    }
}

void UnstiffenActors(Registry& registry, const CIslandDescendants& descendants) {
    for (const entt::entity actor : descendants.actors) {
        ScalePenalty<ContactType::Async>(registry, actor, std::nullopt);
        ScalePenalty<ContactType::Sync>(registry, actor, std::nullopt);
    }
}

void WarnOfPassedCollider(const Registry& registry, const PassedCollider& passed) {
    TARVO_LOG(LogChannel::Warning,
              "Actor '%s' would have passed through '%s' in this step, even with its contacts %.0f times as stiff: "
              "the step ends Diverged and keeps its start, at its velocity.\n",
              NameOf(registry, passed.actor).c_str(), NameOf(registry, passed.collider).c_str(),
              std::pow(double(kPassedStiffening), double(kPassedStiffeningRounds)));
}

} // namespace tarvo::solver
