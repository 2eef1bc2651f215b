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
// test reads of it: its volume placed at the stage start and now, its contact padding, and its
// samples at the stage start with the placement of the frame they are in.
struct MovingBody {
    entt::entity actor = entt::null;
    ColliderType kind = ColliderType::None;
    float padding = 0.0f;
    BoundingVolume start;
    BoundingVolume now;
    Vec3 startCentre;
    Vec3 nowCentre;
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
    const auto* params = registry.try_get<ContactParams>(actor);
    if (info == nullptr || volume == nullptr || params == nullptr ||
        ColliderKeepsSides(registry, actor, info->type) != SidesKept::OfRigidBody) {
        return std::nullopt;
    }
    const CRootTransform& root = registry.get<CRootTransform>(actor);
    const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(actor);
    return MovingBody{actor,
                      info->type,
                      GetContactPadding(*params),
                      TransformBoundingVolume(volume->localShape, root.worldFromLocalStageStart),
                      TransformBoundingVolume(volume->localShape, root.worldFromLocal),
                      root.worldFromLocalStageStart.translation,
                      root.worldFromLocal.translation,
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
                    &samples->positions,
                    placedAtStart};
    body.startCentre = CentreOf(body.start);
    body.nowCentre = CentreOf(body.now);
    return body;
}

// Whether the stage carried `b` wholly past `a` along the way it carried them relative to each
// other (the two centres' moves since the stage start): at the stage start `b` stood wholly before
// `a` along that way, on a line that meets it (their volumes then come within a contact's padding
// seen along it, across the line between them and across that), and now it lies wholly beyond `a`
// along it. The way is what the stage did, not where the bodies headed at the step's start: a body
// that glanced off the other's corner and was turned aside lies beyond it along its old heading but
// was never carried through it. A stage's iterate can carry a body round one it was thrown straight
// at, no sample of either ever inside the other, so no side test sees it.
bool CarriedWhollyPast(const Registry& registry, const MovingBody& a, const MovingBody& b) {
    const Vec3 w = vec3::Sub(vec3::Sub(b.nowCentre, b.startCentre), vec3::Sub(a.nowCentre, a.startCentre));
    const double carried = std::sqrt(DotOf(w, w));
    if (!(carried > 0.0)) {
        return false;
    }
    const Vec3 along = Over(w, carried);
    const Vec3 apart = vec3::Sub(b.startCentre, a.startCentre);
    const double ahead = DotOf(apart, along);
    if (!(ahead < 0.0)) {
        return false;
    }
    // Two directions across the way: toward the other's centre and across both.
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
    // Seen along the way, two boxes are apart where some edge of either, turned across the way,
    // parts them: a body passing another's corner aslant comes at it on no other axis.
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
    // the other's volume and meets nothing. Some sample of `b` carried straight along the way, as
    // far as the stage carried it past `a`, must enter `a`'s shape.
    if (b.samples == nullptr) {
        return false;
    }
    // A body of nodes has no shape the side test reads: its volume stands for it.
    if (a.kind == ColliderType::None) {
        return true;
    }
    const TransformRT aFromWorld = registry.get<CRootTransform>(a.actor).worldFromLocalStageStart.Inverse();
    const TransformRT aFromB = aFromWorld * b.worldFromSamplesAtStart;
    return AnyPathEntersShape(registry, a.actor, a.kind, *b.samples, aFromB, aFromWorld.TransformVector(w));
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

// The island's soft and reduced-order bodies (by their place in its list) the stage moved further
// than half their box's diagonal, with what the pair test reads of each.
std::vector<std::pair<size_t, MovingBody>> BodiesOfNodesMovedFar(const Registry& registry,
                                                                 const CIslandDescendants& descendants) {
    std::vector<std::pair<size_t, MovingBody>> fast;
    for (size_t i = 0; i < descendants.softActors.size(); ++i) {
        std::optional<MovingBody> body = BodyOfNodesOf(registry, descendants.softActors[i]);
        if (!body.has_value()) {
            continue;
        }
        const Vec3 moved = vec3::Sub(body->nowCentre, body->startCentre);
        // Half the diagonal of its box, squared.
        double reach = 0.0;
        for (const Vec3& axis : {Vec3{1.0f, 0.0f, 0.0f}, Vec3{0.0f, 1.0f, 0.0f}, Vec3{0.0f, 0.0f, 1.0f}}) {
            const auto [from, to] = ExtentAlong(body->start, axis);
            reach += 0.25 * (to - from) * (to - from);
        }
        if (DotOf(moved, moved) > reach) {
            fast.emplace_back(i, std::move(*body));
        }
    }
    return fast;
}

// The pairs the stage carried wholly past each other, each once: two rigid bodies that keep sides,
// a fast rigid body and a soft or reduced-order body, and a fast soft body and another (whose
// samples a map can place only within a boundary edge of its body: a soft cube carried further past
// a slab in one stage meets nothing of it). Only a body that moved further than its own reach can
// be one of them, tested against its step partners, so that a pile whose bodies barely move pays
// one length a body and one where a single cube is carried past a plate pays for that cube's
// partners; a body whose colliders keep no sides is not read, so that a robot's links without
// colliders pay nothing (a falling 10,000-link chain's far links, most of them past their reach,
// spent 2.7 s of a stage walking each other's empty entries).
std::vector<std::pair<entt::entity, entt::entity>> PairsCarriedWhollyPast(const Registry& registry,
                                                                       const CIslandDescendants& descendants) {
    std::vector<std::pair<entt::entity, entt::entity>> pairs;
    const std::vector<size_t> fast = BodiesMovedPastTheirReach(registry, descendants);
    const std::vector<std::pair<size_t, MovingBody>> fastOfNodes = descendants.softActors.empty()
                                                                       ? std::vector<std::pair<size_t, MovingBody>>{}
                                                                       : BodiesOfNodesMovedFar(registry, descendants);
    if (fast.empty() && fastOfNodes.empty()) {
        return pairs;
    }
    // The island's rigid bodies by entity, each read as the pair test reads it when first met.
    std::vector<std::pair<entt::entity, size_t>> rigidByActor;
    std::vector<std::optional<MovingBody>> rigid(descendants.rigidActors.size());
    std::vector<bool> read(descendants.rigidActors.size(), false);
    if (!fast.empty()) {
        for (size_t i = 0; i < descendants.rigidActors.size(); ++i) {
            rigidByActor.emplace_back(descendants.rigidActors[i], i);
        }
        std::sort(rigidByActor.begin(), rigidByActor.end());
    }
    const auto rigidBody = [&](size_t i) -> const MovingBody* {
        if (!read[i]) {
            rigid[i] = MovingBodyOf(registry, descendants.rigidActors[i]);
            read[i] = true;
        }
        return rigid[i].has_value() ? &*rigid[i] : nullptr;
    };
    for (const size_t i : fast) {
        const MovingBody* body = rigidBody(i);
        if (body == nullptr) {
            continue;
        }
        // Its step partners among the island's rigid bodies, each once; a pair of two fast bodies
        // from its first.
        std::vector<size_t> partners;
        const auto addPartners = [&](const auto* list) {
            if (list == nullptr) {
                return;
            }
            for (const entt::entity partner : list->value) {
                const auto at = std::lower_bound(rigidByActor.begin(), rigidByActor.end(),
                                                 std::pair<entt::entity, size_t>{partner, 0});
                if (at != rigidByActor.end() && at->first == partner && at->second != i) {
                    partners.push_back(at->second);
                }
            }
        };
        addPartners(registry.try_get<CConservativePotentialColliders<ContactType::Async>>(body->actor));
        addPartners(registry.try_get<CConservativePotentialColliders<ContactType::Sync>>(body->actor));
        std::sort(partners.begin(), partners.end());
        partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
        for (const size_t j : partners) {
            if (std::binary_search(fast.begin(), fast.end(), j) && j < i) {
                continue;
            }
            const MovingBody* other = rigidBody(j);
            if (other != nullptr &&
                (CarriedWhollyPast(registry, *body, *other) || CarriedWhollyPast(registry, *other, *body))) {
                pairs.emplace_back(body->actor, other->actor);
            }
        }
    }
    if (descendants.softActors.empty()) {
        return pairs;
    }
    // A fast rigid body against the island's soft and reduced-order bodies: their samples, moved
    // along the rigid body's way, must enter its shape.
    std::vector<MovingBody> bodiesOfNodes;
    if (!fast.empty()) {
        for (const entt::entity actor : descendants.softActors) {
            if (std::optional<MovingBody> body = BodyOfNodesOf(registry, actor)) {
                bodiesOfNodes.push_back(std::move(*body));
            }
        }
    }
    for (const size_t i : fast) {
        const MovingBody* body = rigidBody(i);
        for (const MovingBody& ofNodes : bodiesOfNodes) {
            if (body != nullptr && CarriedWhollyPast(registry, *body, ofNodes)) {
                pairs.emplace_back(body->actor, ofNodes.actor);
            }
        }
    }
    // A fast soft body against the others.
    for (const auto& [i, body] : fastOfNodes) {
        for (size_t j = 0; j < descendants.softActors.size(); ++j) {
            if (j == i) {
                continue;
            }
            const std::optional<MovingBody> other = BodyOfNodesOf(registry, descendants.softActors[j]);
            if (other.has_value() && CarriedWhollyPast(registry, *other, body)) {
                pairs.emplace_back(body.actor, other->actor);
            }
        }
    }
    return pairs;
}

// The least half extent of a volume; unbounded for a plane.
double LeastHalfExtent(const BoundingVolume& volume) {
    return std::visit(
        [](const auto& shape) -> double {
            using V = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<V, Sphere>) {
                return double(shape.radius);
            } else if constexpr (std::is_same_v<V, Aabb>) {
                double least = std::numeric_limits<double>::infinity();
                for (int k = 0; k < 3; ++k) {
                    least = std::min(least, 0.5 * (double(shape.max[k]) - shape.min[k]));
                }
                return least;
            } else if constexpr (std::is_same_v<V, Obb>) {
                return double(std::min({shape.halfExtents[0], shape.halfExtents[1], shape.halfExtents[2]}));
            } else {
                return std::numeric_limits<double>::infinity();
            }
        },
        volume);
}

// A body's translation in a step.
Vec3 ShiftOf(const ApproachBodies::Body& body, const DenseVectorViewOf<float>& step, bool negated) {
    const float sign = negated ? -1.0f : 1.0f;
    const float* d = step.Data() + body.dofsOffset;
    return {sign * d[0], sign * d[1], sign * d[2]};
}

// The axes a pair of placed boxes is apart on if it is apart at all: each box's face normals and
// the cross products of their edges (a sphere or a plane gives none of its own).
std::vector<Vec3> SeparatingAxes(const BoundingVolume& a, const BoundingVolume& b) {
    const EdgeDirections ea = EdgeDirectionsOf(a);
    const EdgeDirections eb = EdgeDirectionsOf(b);
    std::vector<Vec3> axes;
    for (size_t i = 0; i < ea.count; ++i) {
        axes.push_back(ea.axes[i]);
    }
    for (size_t j = 0; j < eb.count; ++j) {
        axes.push_back(eb.axes[j]);
    }
    for (size_t i = 0; i < ea.count; ++i) {
        for (size_t j = 0; j < eb.count; ++j) {
            const Vec3 c = vec3::Cross(ea.axes[i], eb.axes[j]);
            const double length = std::sqrt(DotOf(c, c));
            if (length > 1e-3) {
                axes.push_back(Over(c, length));
            }
        }
    }
    if (axes.empty()) {
        const Vec3 apart = vec3::Sub(CentreOf(b), CentreOf(a));
        const double length = std::sqrt(DotOf(apart, apart));
        axes.push_back(length > 0.0 ? Over(apart, length) : Vec3{1.0f, 0.0f, 0.0f});
    }
    return axes;
}

// The share of a step (`relative`: `a`'s translation less `b`'s) at which two placed volumes first
// overlap deeper than `allowance` on every separating axis: 1 where the step never takes them that
// deep. Each axis's overlap is the interval overlap of their extents as the step moves them. The
// turns are left out: read at the volumes' far corners (a plank turned a little moves its end
// centimetres), they would hold a cube sliding on a plank to a standstill.
double ShareBeforeTooDeep(const BoundingVolume& a, const BoundingVolume& b, const Vec3& relative, double allowance) {
    double low = 0.0;
    double high = 1.0;
    for (const Vec3& axis : SeparatingAxes(a, b)) {
        const auto [aLow, aHigh] = ExtentAlong(a, axis);
        const auto [bLow, bHigh] = ExtentAlong(b, axis);
        const double r = DotOf(relative, axis);
        // Deeper than the allowance where both a's front past b's back and b's front past a's back
        // exceed it: (aHigh - bLow) + s r > allowance and (bHigh - aLow) - s r > allowance.
        const auto above = [&](double at, double rate, double& from, double& to) {
            // at + s rate > allowance on [from, to].
            if (rate > 0.0) {
                from = std::max(from, (allowance - at) / rate);
            } else if (rate < 0.0) {
                to = std::min(to, (allowance - at) / rate);
            } else if (!(at > allowance)) {
                to = -1.0;
            }
        };
        above(aHigh - bLow, r, low, high);
        above(bHigh - aLow, -r, low, high);
        if (!(low < high)) {
            return 1.0;
        }
    }
    return low;
}

// Whether some sample of `from`, placed as it is and moved straight by `relative` (its move less the
// other's, in the world), enters the shape of `into` as the side test reads it (of a collider that
// keeps sides; false for the others): volumes only bound the bodies, and a cube thrown through a
// free tunnel passes through the tunnel's volume and meets none of it.
bool AnySampleEnters(const Registry& registry, entt::entity from, entt::entity into, const Vec3& relative) {
    const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(from);
    const auto* info = registry.try_get<CColliderInfo>(into);
    if (samples == nullptr || info == nullptr) {
        return false;
    }
    const TransformRT intoFromWorld = registry.get<CRootTransform>(into).worldFromLocal.Inverse();
    const TransformRT intoFromSamples = intoFromWorld * registry.get<CRootTransform>(from).worldFromLocal;
    return AnyPathEntersShape(registry, into, info->type, samples->positions, intoFromSamples,
                              intoFromWorld.TransformVector(relative));
}

// The axis along which two placed volumes overlap least (from `a` toward `b`), and by how much:
// negative where they are apart.
std::pair<Vec3, double> LeastOverlap(const BoundingVolume& a, const BoundingVolume& b) {
    Vec3 best{1.0f, 0.0f, 0.0f};
    double least = std::numeric_limits<double>::infinity();
    const Vec3 apart = vec3::Sub(CentreOf(b), CentreOf(a));
    for (const Vec3& axis : SeparatingAxes(a, b)) {
        const auto [aLow, aHigh] = ExtentAlong(a, axis);
        const auto [bLow, bHigh] = ExtentAlong(b, axis);
        const double overlap = std::min(aHigh - bLow, bHigh - aLow);
        if (overlap < least) {
            least = overlap;
            best = DotOf(apart, axis) < 0.0 ? Times(axis, -1.0) : axis;
        }
    }
    return {best, least};
}

// How much of the relative translation `relative` (a's less b's) along `normal` to take off so
// that the two do not end it deeper in each other than `allowance`, or nothing where their motion
// never takes them that deep. Bodies apart at the stage start may close to that depth on any path
// the step takes them, and then along the axis they were most apart on; bodies touching then
// (pressed together since the last step) press on along the axis they touch on by only as much
// more; bodies sliding along each other (a box on a plank) or already deeper (a tumbling cube's
// corner in a plank) are left to their contacts.
struct ExcessApproach {
    Vec3 normal;
    double excess = 0.0;
};

std::optional<ExcessApproach> ExcessOfApproach(const Registry& registry, const ApproachBodies::Body& a,
                                               const ApproachBodies::Body& b, const Vec3& relative, double allowance) {
    const double length = std::sqrt(DotOf(relative, relative));
    if (!(length > allowance)) {
        return std::nullopt;
    }
    const auto* volumeA = registry.try_get<CBoundingVolume<TimeStep::Current>>(a.actor);
    const auto* volumeB = registry.try_get<CBoundingVolume<TimeStep::Current>>(b.actor);
    if (volumeA == nullptr || volumeB == nullptr) {
        return std::nullopt;
    }
    const CRootTransform& rootA = registry.get<CRootTransform>(a.actor);
    const CRootTransform& rootB = registry.get<CRootTransform>(b.actor);
    const BoundingVolume placedA = TransformBoundingVolume(volumeA->localShape, rootA.worldFromLocal);
    const BoundingVolume placedB = TransformBoundingVolume(volumeB->localShape, rootB.worldFromLocal);
    const auto [normal, atStart] =
        LeastOverlap(TransformBoundingVolume(volumeA->localShape, rootA.worldFromLocalStageStart),
                     TransformBoundingVolume(volumeB->localShape, rootB.worldFromLocalStageStart));
    const double along = DotOf(relative, normal);
    if (!(along > 0.0)) {
        return std::nullopt;
    }
    if (atStart < 0.0) {
        if (!(ShareBeforeTooDeep(placedA, placedB, relative, allowance) < 1.0)) {
            return std::nullopt;
        }
    } else if (!(atStart <= allowance) || !(along > 0.5 * length)) {
        return std::nullopt;
    }
    const auto [aLow, aHigh] = ExtentAlong(placedA, normal);
    const auto [bLow, bHigh] = ExtentAlong(placedB, normal);
    // From the gap along the normal (its overlap's negative) to the allowance inside; from deeper,
    // a quarter of the allowance further.
    const double allowed = std::max((bLow - aHigh) + allowance, 0.25 * allowance);
    if (!(along > allowed) || (!AnySampleEnters(registry, a.actor, b.actor, relative) &&
                               !AnySampleEnters(registry, b.actor, a.actor, Times(relative, -1.0)))) {
        return std::nullopt;
    }
    return ExcessApproach{normal, along - allowed};
}

// Where a step partner of the body at `i` stands in `bodies`: nothing for the body itself or one
// that is not a free rigid body of the island.
std::optional<size_t> PartnerAt(const ApproachBodies& bodies, entt::entity partner, size_t i) {
    const auto at =
        std::lower_bound(bodies.byActor.begin(), bodies.byActor.end(), std::pair<entt::entity, uint32_t>{partner, 0});
    if (at == bodies.byActor.end() || at->first != partner || at->second == i) {
        return std::nullopt;
    }
    return at->second;
}

// Calls `visit(j)` for the body at `j` of `bodies` of each step partner of the body at `i` that is
// a free rigid body of the island, from both contact types' partner lists in turn.
template <class Visit>
void ForEachStepPartner(const Registry& registry, const ApproachBodies& bodies, size_t i, Visit&& visit) {
    const entt::entity actor = bodies.bodies[i].actor;
    const auto each = [&](const auto* partners) {
        if (partners == nullptr) {
            return;
        }
        for (const entt::entity partner : partners->value) {
            if (const std::optional<size_t> other = PartnerAt(bodies, partner, i)) {
                visit(*other);
            }
        }
    };
    each(registry.try_get<CConservativePotentialColliders<ContactType::Async>>(actor));
    each(registry.try_get<CConservativePotentialColliders<ContactType::Sync>>(actor));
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

void PrepareApproachBodies(const Registry& registry, const CIslandDescendants& descendants, ApproachBodies& out) {
    if (out.madeFor == descendants.rigidActors) {
        return;
    }
    out.madeFor = descendants.rigidActors;
    out.bodies.clear();
    out.leastHalf = std::numeric_limits<double>::infinity();
    for (const entt::entity actor : descendants.rigidActors) {
        const auto* offset = registry.try_get<CDofOffset>(actor);
        const auto* info = registry.try_get<CActorDofInfo>(actor);
        const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(actor);
        if (registry.any_of<TagStaticActor, TagArticulatedLinkActor>(actor) ||
            !registry.all_of<CRootTransform>(actor) || offset == nullptr || info == nullptr || info->dofsSize != 6 ||
            volume == nullptr) {
            continue;
        }
        const auto* inertia = registry.try_get<CRigidBodyInertia>(actor);
        const double half = LeastHalfExtent(volume->localShape);
        if (!std::isfinite(half) || inertia == nullptr || !(inertia->mass > 0.0f)) {
            continue;
        }
        out.bodies.push_back({actor, offset->dofsOffset, half, 1.0 / double(inertia->mass)});
        out.leastHalf = std::min(out.leastHalf, half);
    }
    // A single body has no other to come at.
    if (out.bodies.size() < 2) {
        out.bodies.clear();
    }
    out.byActor.clear();
    for (size_t i = 0; i < out.bodies.size(); ++i) {
        out.byActor.emplace_back(out.bodies[i].actor, uint32_t(i));
    }
    std::sort(out.byActor.begin(), out.byActor.end());
}

bool BoundApproachOfMovingBodies(const Registry& registry, const ApproachBodies& bodies, DenseVectorViewOf<float> step,
                                 bool negated) {
    // A quarter of the thinner body's least half extent, inside the other.
    constexpr double kShareOfHalf = 0.25;
    if (bodies.bodies.empty()) {
        return false;
    }
    double most = 0.0;
    for (const ApproachBodies::Body& body : bodies.bodies) {
        if (int64_t(body.dofsOffset) + 6 > step.Rows()) {
            return false;
        }
        const Vec3 shift = ShiftOf(body, step, negated);
        const double length = DotOf(shift, shift);
        // A step that is not finite is the solve's own to reject.
        if (!std::isfinite(length)) {
            return false;
        }
        most = std::max(most, length);
    }
    // No pair can close by more than the least allowance: a settling pile ends here, allocating
    // nothing.
    if (!(2.0 * std::sqrt(most) > kShareOfHalf * bodies.leastHalf)) {
        return false;
    }
    std::vector<Vec3> shifts;
    shifts.reserve(bodies.bodies.size());
    for (const ApproachBodies::Body& body : bodies.bodies) {
        shifts.push_back(ShiftOf(body, step, negated));
    }
    bool bounded = false;
    // The pairs are found from the faster side's step partners (the partner lists run both ways).
    for (size_t i = 0; i < bodies.bodies.size(); ++i) {
        if (!(2.0 * std::sqrt(DotOf(shifts[i], shifts[i])) > kShareOfHalf * bodies.leastHalf)) {
            continue;
        }
        ForEachStepPartner(registry, bodies, i, [&](size_t j) {
            const ApproachBodies::Body& a = bodies.bodies[i];
            const ApproachBodies::Body& b = bodies.bodies[j];
            const std::optional<ExcessApproach> excess = ExcessOfApproach(
                registry, a, b, vec3::Sub(shifts[i], shifts[j]), kShareOfHalf * std::min(a.half, b.half));
            if (!excess.has_value()) {
                return;
            }
            // Taken off as the two masses share a push: what the pair carries together stays.
            const double total = a.inverseMass + b.inverseMass;
            shifts[i] = vec3::Sub(shifts[i], Times(excess->normal, excess->excess * a.inverseMass / total));
            shifts[j] = vec3::Add(shifts[j], Times(excess->normal, excess->excess * b.inverseMass / total));
            bounded = true;
        });
    }
    if (!bounded) {
        return false;
    }
    const float sign = negated ? -1.0f : 1.0f;
    for (size_t i = 0; i < bodies.bodies.size(); ++i) {
        float* d = step.Data() + bodies.bodies[i].dofsOffset;
        for (int k = 0; k < 3; ++k) {
            d[k] = sign * shifts[i][k];
        }
    }
    return true;
}

std::vector<DeepPair> MovingBodiesLeftInEachOther(const Registry& registry, const ApproachBodies& bodies) {
    constexpr double kShareOfHalf = 0.25;
    std::vector<DeepPair> out;
    if (bodies.bodies.empty()) {
        return out;
    }
    const auto placedAt = [&registry](entt::entity actor, bool atStageStart) {
        const CRootTransform& root = registry.get<CRootTransform>(actor);
        return TransformBoundingVolume(registry.get<CBoundingVolume<TimeStep::Current>>(actor).localShape,
                                       atStageStart ? root.worldFromLocalStageStart : root.worldFromLocal);
    };
    for (size_t i = 0; i < bodies.bodies.size(); ++i) {
        const ApproachBodies::Body& a = bodies.bodies[i];
        const CRootTransform& root = registry.get<CRootTransform>(a.actor);
        const Vec3 moved = vec3::Sub(root.worldFromLocal.translation, root.worldFromLocalStageStart.translation);
        // A body that moved less than the allowance cannot have pressed itself that deep (its
        // partner, moving, is found from its own list); a settling pile ends here.
        if (!(2.0 * std::sqrt(DotOf(moved, moved)) > kShareOfHalf * bodies.leastHalf)) {
            continue;
        }
        const auto aNow = placedAt(a.actor, false);
        ForEachStepPartner(registry, bodies, i, [&](size_t j) {
            const ApproachBodies::Body& b = bodies.bodies[j];
            const double allowance = kShareOfHalf * std::min(a.half, b.half);
            const double now = LeastOverlap(aNow, placedAt(b.actor, false)).second;
            if (!(now > allowance)) {
                return;
            }
            const double atStart = LeastOverlap(placedAt(a.actor, true), placedAt(b.actor, true)).second;
            if (now > std::max(atStart, 0.0) + allowance) {
                out.push_back({a.actor, b.actor, float(allowance)});
            }
        });
    }
    return out;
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

void WarnOfPassedCollider(const Registry& registry, const PassedCollider& passed, const char* handedOn) {
    TARVO_LOG(
        LogChannel::Warning,
        "Actor '%s' would have passed through '%s' in this step, even with its contacts %.0f times as stiff: %s\n",
        ActorNameForMessages(registry, passed.actor).c_str(), ActorNameForMessages(registry, passed.collider).c_str(),
        std::pow(double(kPassedStiffening), double(kPassedStiffeningRounds)), handedOn);
}

} // namespace tarvo::solver
