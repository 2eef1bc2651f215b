#include "step/tarvo_stage_first_contact.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

namespace tarvo::solver {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using Pair = std::pair<entt::entity, entt::entity>;

// Bisections of the way: its end found within 2^-16 of it (a 3 m way to 0.05 mm).
constexpr int kBisections = 16;

bool IsRobot(const Registry& registry, entt::entity actor) {
    return registry.all_of<TagArticulatedActor>(actor);
}

// The actor's DOFs as a slice of the island's, or nothing when they do not fit.
std::optional<std::pair<int32_t, int32_t>> DofsOf(const Registry& registry, entt::entity actor, int32_t rows) {
    const auto* offset = registry.try_get<CDofOffset>(actor);
    const auto* info = registry.try_get<CActorDofInfo>(actor);
    if (offset == nullptr || info == nullptr || offset->dofsOffset < 0 || info->dofsSize <= 0 ||
        int64_t(offset->dofsOffset) + info->dofsSize > rows) {
        return std::nullopt;
    }
    return std::pair{offset->dofsOffset, info->dofsSize};
}

bool AllZero(const float* values, int32_t count) {
    return std::all_of(values, values + count, [](float v) { return v == 0.0f; });
}

// The pose entries of a slice that moves by its own differences: as many as its DOFs.
void AddDifference(const Registry& registry, entt::entity actor, ConstDenseVectorViewOf<float> from,
                   ConstDenseVectorViewOf<float> to, DenseVectorViewOf<float> way) {
    const auto dofs = DofsOf(registry, actor, way.Rows());
    const auto* offset = registry.try_get<CDofOffset>(actor);
    const auto* info = registry.try_get<CActorDofInfo>(actor);
    if (!dofs.has_value() || info->poseSize != info->dofsSize || offset->poseOffset < 0 ||
        int64_t(offset->poseOffset) + info->poseSize > std::min(from.Rows(), to.Rows())) {
        return;
    }
    float* out = way.Data() + dofs->first;
    if (!AllZero(out, dofs->second)) {
        return;
    }
    for (int32_t i = 0; i < dofs->second; ++i) {
        out[i] = to[offset->poseOffset + i] - from[offset->poseOffset + i];
    }
}

// The deepest sample of each pair of the island's current contacts, with the mean of the pushes on
// the samples inside (in the world).
struct PairContact {
    float depth = -std::numeric_limits<float>::infinity();
    Vec3 push{0.0f, 0.0f, 0.0f};
};
using Contacts = std::map<Pair, PairContact>;

Vec3 InWorld(const ContactDetectionResult& r, size_t i, const Vec3& v, const Quaternion& colliderRotation) {
    const auto& rotations = r.colliderRotations;
    if (!rotations.empty()) {
        const auto& c = rotations[rotations.size() == r.sampleIndices.size() ? i : 0];
        Vec3 out{0.0f, 0.0f, 0.0f};
        for (int row = 0; row < 3; ++row) {
            out[row] = c[0][row] * v[0] + c[1][row] * v[1] + c[2][row] * v[2];
        }
        return out;
    }
    return colliderRotation.Rotate(v);
}

template <ContactType T> void AddContacts(const Registry& registry, entt::entity actor, Contacts& out) {
    const auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor);
    if (records == nullptr) {
        return;
    }
    for (const ActiveCollision& record : records->value) {
        const ContactDetectionResult& r = record.result;
        const auto* root = registry.try_get<CRootTransform>(record.collider);
        const Quaternion rotation = root != nullptr ? root->worldFromLocal.rotation : Quaternion{};
        const size_t count =
            std::min(r.sampleIndices.size(), std::min(r.sdfInfo.distances.size(), r.sdfInfo.gradients.size()));
        for (size_t i = 0; i < count; ++i) {
            const Vec3& g = r.sdfInfo.gradients[i];
            const float length = r.unitGradients ? 1.0f : std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            if (!(length > 0.0f) || !std::isfinite(r.sdfInfo.distances[i])) {
                continue;
            }
            const float depth = -r.sdfInfo.distances[i] / length;
            PairContact& pair = out[Pair{actor, record.collider}];
            pair.depth = std::max(pair.depth, depth);
            if (depth > 0.0f) {
                const Vec3 push = InWorld(r, i, g, rotation);
                for (int k = 0; k < 3; ++k) {
                    pair.push[k] += push[k] / length;
                }
            }
        }
    }
}

// The island's contacts as they stand.
Contacts ContactsNow(const Registry& registry, const CIslandDescendants& descendants) {
    Contacts out;
    for (const entt::entity actor : descendants.actors) {
        AddContacts<ContactType::Async>(registry, actor, out);
        AddContacts<ContactType::Sync>(registry, actor, out);
    }
    return out;
}

// How much deeper than at the stage start a pair must be pressed to count as met: the way of a
// body sliding along what it rests on leaves that pair's depth as it was.
constexpr float kDeeperThanAtStart = 1e-5f;

// The pairs with a sample inside now deeper than any of theirs was at the stage start, or only
// those with none inside then.
std::vector<PairMet> NewlyMet(const Contacts& atStart, const Contacts& now, bool untouchedOnly) {
    std::vector<PairMet> met;
    for (const auto& [pair, contact] : now) {
        const auto before = atStart.find(pair);
        const bool touched = before != atStart.end() && before->second.depth > 0.0f;
        const float startDepth = touched ? before->second.depth : 0.0f;
        if ((untouchedOnly && touched) || !(contact.depth > startDepth + kDeeperThanAtStart)) {
            continue;
        }
        const Vec3& p = contact.push;
        const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (!(length > 0.0f)) {
            continue;
        }
        met.push_back({pair.first, pair.second, Vec3{p[0] / length, p[1] / length, p[2] / length}});
    }
    return met;
}

// The island at `share` of the way from its stage start, its contacts found there as an assembly
// finds them (a soft body's grid follows its nodes only in an assembly's own work).
void MoveAlong(SnleProblem<float>& problem, const Matrix<float, -1, 1>& stageStart, const Matrix<float, -1, 1>& way,
               float share) {
    problem.SetSolution(stageStart.ConstView(), true);
    DenseVectorViewOf<float> increment = problem.GetIncrement();
    for (int32_t i = 0; i < increment.Rows() && i < way.Rows(); ++i) {
        increment[i] = share * way[i];
    }
    problem.UpdateSolution();
    problem.InvalidateCachedData();
    problem.UpdateResidual();
}

// Every actor's contact records of both types, as they stand.
struct CollisionRecords {
    std::vector<std::pair<entt::entity, CActiveCollisions<ContactType::Async, TimeStep::Current>>> async;
    std::vector<std::pair<entt::entity, CActiveCollisions<ContactType::Sync, TimeStep::Current>>> sync;
};

CollisionRecords RecordsOf(const Registry& registry, const CIslandDescendants& descendants) {
    CollisionRecords out;
    for (const entt::entity actor : descendants.actors) {
        if (const auto* records = registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor)) {
            out.async.emplace_back(actor, *records);
        }
        if (const auto* records = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor)) {
            out.sync.emplace_back(actor, *records);
        }
    }
    return out;
}

void PutBack(Registry& registry, const CollisionRecords& records) {
    for (const auto& [actor, kept] : records.async) {
        registry.get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor) = kept;
    }
    for (const auto& [actor, kept] : records.sync) {
        registry.get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor) = kept;
    }
}

// ---- velocities

// What the plastic impact of a pair reads of each side: its speed (a body of nodes' mean node
// velocity) and its mass, infinite for what takes none of the impact.
struct Side {
    Vec3 velocity{0.0f, 0.0f, 0.0f};
    double inverseMass = 0.0;
};

float* NodeVelocities(Registry& registry, entt::entity actor, int32_t& count, int32_t& stride) {
    auto* velocity = registry.try_get<CVelocitySlice<float, TimeStep::Current>>(actor);
    if (velocity == nullptr || !registry.any_of<TagSoftActor, TagShellActor, TagRodActor>(actor) ||
        registry.all_of<TagRomActor>(actor)) {
        return nullptr;
    }
    stride = registry.all_of<TagRodActor>(actor) ? 4 : 3;
    count = velocity->Size() / stride;
    return velocity->Data();
}

double MassOfNodes(const Registry& registry, entt::entity actor) {
    double mass = 0.0;
    if (const auto* masses = registry.try_get<CNodalMasses>(actor)) {
        for (const float m : masses->values) {
            mass += double(m);
        }
    } else if (const auto* lumped = registry.try_get<CLumpedMassMatrix>(actor)) {
        // One row a DOF, three a node.
        for (size_t i = 0; i < lumped->values.size(); i += 3) {
            mass += double(lumped->values[i]);
        }
    }
    return mass;
}

// Whether prescribed values hold some of the body's nodes where they are: a rod's held twists hold
// none.
bool Held(const Registry& registry, entt::entity actor) {
    const auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    if (dirichlet == nullptr) {
        return false;
    }
    const bool rod = registry.all_of<TagRodActor>(actor);
    return std::any_of(dirichlet->dofIndices.begin(), dirichlet->dofIndices.end(),
                       [rod](int32_t d) { return !rod || d % 4 < 3; });
}

Side SideOf(Registry& registry, entt::entity actor) {
    Side side;
    if (registry.all_of<TagStaticActor>(actor) || registry.all_of<TagArticulatedLinkActor>(actor) ||
        IsRobot(registry, actor) || Held(registry, actor)) {
        return side;
    }
    if (registry.all_of<TagRigidActor>(actor)) {
        const auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(actor);
        const auto* inertia = registry.try_get<CRigidBodyInertia>(actor);
        if (velocity != nullptr && inertia != nullptr && inertia->mass > 0.0f) {
            side.velocity = {velocity->value.vcom[0], velocity->value.vcom[1], velocity->value.vcom[2]};
            side.inverseMass = 1.0 / double(inertia->mass);
        }
        return side;
    }
    int32_t count = 0;
    int32_t stride = 0;
    const float* v = NodeVelocities(registry, actor, count, stride);
    const double mass = MassOfNodes(registry, actor);
    if (v == nullptr || count <= 0 || !(mass > 0.0)) {
        return side;
    }
    for (int32_t n = 0; n < count; ++n) {
        for (int k = 0; k < 3; ++k) {
            side.velocity[k] += v[n * stride + k] / float(count);
        }
    }
    side.inverseMass = 1.0 / mass;
    return side;
}

void AddVelocity(Registry& registry, entt::entity actor, const Vec3& dv) {
    if (auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(actor);
        velocity != nullptr && registry.all_of<TagRigidActor>(actor)) {
        for (int k = 0; k < 3; ++k) {
            velocity->value.vcom[k] += dv[k];
        }
        return;
    }
    int32_t count = 0;
    int32_t stride = 0;
    if (float* v = NodeVelocities(registry, actor, count, stride)) {
        for (int32_t n = 0; n < count; ++n) {
            for (int k = 0; k < 3; ++k) {
                v[n * stride + k] += dv[k];
            }
        }
    }
}

// The actor's velocity back at its stage start's.
void StageStartVelocity(Registry& registry, entt::entity actor) {
    if (registry.all_of<TagRigidActor>(actor) && !registry.any_of<TagArticulatedLinkActor, TagStaticActor>(actor)) {
        auto* current = registry.try_get<CRigidVel<TimeStep::Current>>(actor);
        const auto* start = registry.try_get<CRigidVel<TimeStep::StageStart>>(actor);
        if (current != nullptr && start != nullptr) {
            current->value = start->value;
        }
        return;
    }
    auto* current = registry.try_get<CVelocitySlice<float, TimeStep::Current>>(actor);
    const auto* start = registry.try_get<CVelocitySlice<float, TimeStep::StageStart>>(actor);
    if (current != nullptr && start != nullptr && current->Size() == start->Size() &&
        registry.any_of<TagSoftActor, TagShellActor, TagRodActor>(actor) && !registry.all_of<TagRomActor>(actor)) {
        std::copy(start->Data(), start->Data() + start->Size(), current->Data());
    }
}

// A robot that met something at rest, its links too; any other at its stage-start joint velocities.
void RobotVelocity(Registry& registry, entt::entity robot, bool atRest) {
    auto* joints = registry.try_get<CArticulatedJointVels<TimeStep::Current>>(robot);
    const auto* start = registry.try_get<CArticulatedJointVels<TimeStep::StageStart>>(robot);
    if (joints != nullptr) {
        for (size_t j = 0; j < joints->value.size(); ++j) {
            joints->value[j].value =
                atRest || start == nullptr || j >= start->value.size() ? RigidBodyVel{} : start->value[j].value;
        }
    }
    const auto* members = registry.try_get<CGroupMembers>(robot);
    if (members == nullptr) {
        return;
    }
    for (const entt::entity link : members->actors) {
        auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(link);
        const auto* linkStart = registry.try_get<CRigidVel<TimeStep::StageStart>>(link);
        if (velocity != nullptr) {
            velocity->value = atRest || linkStart == nullptr ? RigidBodyVel{} : linkStart->value;
        }
    }
}

// The stage's stores of the velocities as the current ones.
void StoreStageVelocity(Registry& registry, entt::entity actor) {
    const auto* intState = registry.try_get<CTimeIntegratorState>(actor);
    if (intState == nullptr) {
        return;
    }
    const size_t stage = size_t(std::max(intState->stageIndex, 0));
    if (auto* vels = registry.try_get<CIntegrationRigidVels>(actor)) {
        if (const auto* current = registry.try_get<CRigidVel<TimeStep::Current>>(actor);
            current != nullptr && stage < vels->stages.size()) {
            vels->stages[stage].value = current->value;
        }
    }
    if (auto* slices = registry.try_get<CIntegrationVelocitySlices<DisplacementLayer::Default>>(actor)) {
        const auto* current = registry.try_get<CVelocitySlice<float, TimeStep::Current>>(actor);
        if (current != nullptr && stage < slices->stages.size() && slices->stages[stage].Size() == current->Size()) {
            std::copy(current->Data(), current->Data() + current->Size(), slices->stages[stage].Data());
        }
    }
    if (auto* bundles = registry.try_get<CIntegrationArticulatedJointVels>(actor)) {
        if (const auto* joints = registry.try_get<CArticulatedJointVels<TimeStep::Current>>(actor)) {
            for (size_t j = 0; j < joints->value.size() && j < bundles->value.size(); ++j) {
                if (stage < bundles->value[j].stages.size()) {
                    bundles->value[j].stages[stage].value = joints->value[j].value;
                }
            }
        }
    }
}

// The robot a link belongs to, the actor itself for any other.
entt::entity OwnerOf(const Registry& registry, entt::entity actor) {
    if (!registry.all_of<TagArticulatedLinkActor>(actor)) {
        return actor;
    }
    const auto* member = registry.try_get<CGroupMemberInfo>(actor);
    return member != nullptr ? member->group : actor;
}

// How deep a pair may stand in each other where they met and count as at the face.
constexpr float kAtTheFace = 1e-4f;

// Moves the actor by `shift` (in the world) in the increment: a rigid body's translation, every
// node of a soft body, shell or rod.
void AddShift(const Registry& registry, entt::entity actor, const Vec3& shift, DenseVectorViewOf<float> increment) {
    const auto dofs = DofsOf(registry, actor, increment.Rows());
    if (!dofs.has_value()) {
        return;
    }
    float* d = increment.Data() + dofs->first;
    if (registry.all_of<TagRigidActor>(actor)) {
        for (int k = 0; k < 3; ++k) {
            d[k] += shift[k];
        }
        return;
    }
    // Nodes in the body's frame.
    const auto* root = registry.try_get<CRootTransform>(actor);
    const Vec3 local = root != nullptr ? root->worldFromLocal.rotation.Conjugate().Rotate(shift) : shift;
    const int32_t stride = registry.all_of<TagRodActor>(actor) ? 4 : 3;
    for (int32_t n = 0; n + 2 < dofs->second; n += stride) {
        for (int k = 0; k < 3; ++k) {
            d[n + k] += local[k];
        }
    }
}

// How thick a volume is where it is thinnest; unbounded for a plane.
double ThinnestOf(const AnyShape& volume) {
    return std::visit(
        [](const auto& shape) -> double {
            using V = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<V, Sphere>) {
                return 2.0 * double(shape.radius);
            } else if constexpr (std::is_same_v<V, Aabb>) {
                return std::min({double(shape.max[0]) - shape.min[0], double(shape.max[1]) - shape.min[1],
                                 double(shape.max[2]) - shape.min[2]});
            } else if constexpr (std::is_same_v<V, Obb>) {
                return 2.0 * double(std::min({shape.halfExtents[0], shape.halfExtents[1], shape.halfExtents[2]}));
            } else {
                return std::numeric_limits<double>::infinity();
            }
        },
        volume);
}

// How many even steps the way is walked in before its first contact is narrowed down: one, unless
// it carries some part of the island further than half the thinnest body of nodes there, at most
// 64.
int32_t WalksAlong(const Registry& registry, const CIslandDescendants& descendants, const Matrix<float, -1, 1>& way) {
    double thinnest = std::numeric_limits<double>::infinity();
    for (const auto* list : {&descendants.softActors, &descendants.shellActors, &descendants.rodActors}) {
        for (const entt::entity actor : *list) {
            if (const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(actor)) {
                thinnest = std::min(thinnest, ThinnestOf(volume->localShape));
            }
        }
    }
    if (!std::isfinite(thinnest)) {
        return 1;
    }
    double farthest = 0.0;
    for (int32_t i = 0; i < way.Rows(); ++i) {
        farthest = std::max(farthest, std::fabs(double(way[i])));
    }
    // Each coordinate's move bounds a point's along its axis; across all three, by root 3.
    const double steps = std::ceil(std::sqrt(3.0) * farthest / std::max(0.5 * thinnest, 1e-4));
    return int32_t(std::clamp(steps, 1.0, 64.0));
}

} // namespace

void AddMovesToReached(const Registry& registry, const CIslandDescendants& descendants,
                       ConstDenseVectorViewOf<float> stageStart, ConstDenseVectorViewOf<float> reached,
                       DenseVectorViewOf<float> way) {
    for (const entt::entity actor : descendants.compoundActors) {
        if (IsRobot(registry, actor)) {
            AddDifference(registry, actor, stageStart, reached, way);
        }
    }
}

namespace {

// Whether some pair of `now` has a sample inside deeper than the face's band and than the pair's
// deepest in `before`.
bool DeeperThan(const Contacts& now, const Contacts& before) {
    for (const auto& [pair, contact] : now) {
        const auto was = before.find(pair);
        const float wasDepth = was != before.end() ? std::max(was->second.depth, 0.0f) : 0.0f;
        if (contact.depth > std::max(wasDepth, kAtTheFace) + kDeeperThanAtStart) {
            return true;
        }
    }
    return false;
}

} // namespace

bool PressedInEachOther(const Registry& registry, const std::vector<DeepPair>& pairs) {
    for (const DeepPair& deep : pairs) {
        Contacts contacts;
        AddContacts<ContactType::Async>(registry, deep.first, contacts);
        AddContacts<ContactType::Sync>(registry, deep.first, contacts);
        AddContacts<ContactType::Async>(registry, deep.second, contacts);
        AddContacts<ContactType::Sync>(registry, deep.second, contacts);
        for (const Pair& pair : {Pair{deep.first, deep.second}, Pair{deep.second, deep.first}}) {
            if (const auto at = contacts.find(pair); at != contacts.end() && at->second.depth > deep.allowance) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// Whether it moved anything.
bool PushOutToTheFaces(Registry& registry, const CIslandDescendants& descendants, SnleProblem<float>& problem,
                       const std::vector<PairMet>& met) {
    const Contacts now = ContactsNow(registry, descendants);
    DenseVectorViewOf<float> increment = problem.GetIncrement();
    std::fill(increment.Data(), increment.Data() + std::max(increment.Rows(), 0), 0.0f);
    bool pushed = false;
    for (const PairMet& pair : met) {
        const auto at = now.find(Pair{pair.actor, pair.collider});
        if (at == now.end() || !(at->second.depth > kAtTheFace) || pair.actor == pair.collider) {
            continue;
        }
        const double a = SideOf(registry, pair.actor).inverseMass;
        const double b = SideOf(registry, pair.collider).inverseMass;
        if (!(a + b > 0.0)) {
            continue;
        }
        const double depth = at->second.depth;
        const Vec3& n = pair.normal;
        const auto along = [&](double share) {
            return Vec3{float(share * n[0]), float(share * n[1]), float(share * n[2])};
        };
        AddShift(registry, pair.actor, along(depth * a / (a + b)), increment);
        AddShift(registry, pair.collider, along(-depth * b / (a + b)), increment);
        pushed = true;
    }
    if (pushed) {
        problem.UpdateSolution();
    }
    return pushed;
}

} // namespace

std::optional<FirstContact> MoveToFirstContact(Registry& registry, const CIslandDescendants& descendants,
                                               SnleProblem<float>& problem, const Matrix<float, -1, 1>& stageStart,
                                               const Matrix<float, -1, 1>& way, bool untouchedOnly) {
    if (AllZero(way.Data(), way.Rows())) {
        return std::nullopt;
    }
    // The contacts the stage's last solve left, kept for a way that meets nothing.
    const CollisionRecords records = RecordsOf(registry, descendants);
    MoveAlong(problem, stageStart, way, 0.0f);
    const Contacts atStart = ContactsNow(registry, descendants);
    // The first share of the way, among evenly spaced ones, where something is met. A body the
    // way carries wholly past a body of nodes meets nothing of it at the way's end (a map places no
    // sample beyond a boundary edge of its body), so the way is walked in steps of half the
    // thinnest body of nodes of the island; past a rigid or static collider the side test holds
    // the samples that crossed it, and its end alone tells.
    const int32_t walks = WalksAlong(registry, descendants, way);
    float into = 1.0f;
    float clear = 0.0f;
    std::vector<PairMet> met;
    for (int32_t k = 1; k <= walks && met.empty(); ++k) {
        const float share = k == walks ? 1.0f : float(k) / float(walks);
        MoveAlong(problem, stageStart, way, share);
        met = NewlyMet(atStart, ContactsNow(registry, descendants), untouchedOnly);
        if (met.empty()) {
            clear = share;
        } else {
            into = share;
        }
    }
    if (met.empty()) {
        problem.SetSolution(stageStart.ConstView(), true);
        PutBack(registry, records);
        return std::nullopt;
    }
    for (int i = 0; i < kBisections; ++i) {
        const float half = 0.5f * (clear + into);
        MoveAlong(problem, stageStart, way, half);
        std::vector<PairMet> there = NewlyMet(atStart, ContactsNow(registry, descendants), untouchedOnly);
        if (there.empty()) {
            clear = half;
        } else {
            into = half;
            met = std::move(there);
        }
    }
    MoveAlong(problem, stageStart, way, clear);
    // A pair pressed into each other from the stage start on meets at once: the two are put back
    // to the face they met (a stiffer solve that stopped at its cap may leave a cube pressed into
    // a thin wall, and kept there the next stage would meet the same), shared as their masses
    // share a push.
    // The contacts there with their forces, as a stage's last assembly leaves them.
    const Contacts beforePush = ContactsNow(registry, descendants);
    if (PushOutToTheFaces(registry, descendants, problem, met)) {
        problem.InvalidateCachedData();
        problem.UpdateResidual();
        // A body pushed out of what it met may be pushed into a third: where any pair ends deeper
        // than it stood before the push (and than the face's band), the bodies stay unpushed, no
        // pair deeper than at the stage start.
        if (DeeperThan(ContactsNow(registry, descendants), beforePush)) {
            MoveAlong(problem, stageStart, way, clear);
        }
    }
    FirstContact out{clear, std::move(met), {}};
    for (const auto& entry : ContactsNow(registry, descendants)) {
        const auto& pair = entry.first;
        const auto& contact = entry.second;
        const Vec3& p = contact.push;
        const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const bool met = std::any_of(out.met.begin(), out.met.end(), [&pair](const PairMet& m) {
            return m.actor == pair.first && m.collider == pair.second;
        });
        if (contact.depth > 0.0f && length > 0.0f && !met) {
            out.touching.push_back({pair.first, pair.second, Vec3{p[0] / length, p[1] / length, p[2] / length}});
        }
    }
    return out;
}

// How many times the pressed pairs are swept for closing speeds after the pairs met.
constexpr int kImpactSweeps = 4;

void TakeOffSpeedIntoWhatWasMet(Registry& registry, const CIslandDescendants& descendants,
                                const FirstContact& contact) {
    std::vector<entt::entity> robotsMet;
    for (const PairMet& pair : contact.met) {
        for (const entt::entity side : {pair.actor, pair.collider}) {
            const entt::entity owner = OwnerOf(registry, side);
            if (IsRobot(registry, owner)) {
                robotsMet.push_back(owner);
            }
        }
    }
    for (const entt::entity actor : descendants.actors) {
        StageStartVelocity(registry, actor);
    }
    for (const entt::entity actor : descendants.compoundActors) {
        if (IsRobot(registry, actor)) {
            RobotVelocity(registry, actor, std::find(robotsMet.begin(), robotsMet.end(), actor) != robotsMet.end());
        }
    }
    // The pairs met first, then every pressed pair in turn, a few times over: an impact passes on
    // along a row of touching bodies.
    std::vector<const PairMet*> pairs;
    for (const PairMet& pair : contact.met) {
        pairs.push_back(&pair);
    }
    for (int sweep = 0; sweep < kImpactSweeps && !contact.touching.empty(); ++sweep) {
        for (const std::vector<PairMet>* list : {&contact.touching, &contact.met}) {
            for (const PairMet& pair : *list) {
                pairs.push_back(&pair);
            }
        }
    }
    for (const PairMet* met : pairs) {
        const PairMet& pair = *met;
        if (pair.actor == pair.collider) {
            continue;
        }
        const Side a = SideOf(registry, pair.actor);
        const Side b = SideOf(registry, pair.collider);
        const double inverse = a.inverseMass + b.inverseMass;
        const Vec3& n = pair.normal;
        const double closing = double(a.velocity[0] - b.velocity[0]) * n[0] +
                               double(a.velocity[1] - b.velocity[1]) * n[1] +
                               double(a.velocity[2] - b.velocity[2]) * n[2];
        if (!(closing < 0.0) || !(inverse > 0.0)) {
            continue;
        }
        const double impulse = -closing / inverse;
        const auto along = [&](double share) {
            return Vec3{float(share * n[0]), float(share * n[1]), float(share * n[2])};
        };
        AddVelocity(registry, pair.actor, along(impulse * a.inverseMass));
        AddVelocity(registry, pair.collider, along(-impulse * b.inverseMass));
    }
    // Nested members (a robot's links) included.
    for (const entt::entity actor : descendants.actors) {
        StoreStageVelocity(registry, actor);
    }
}

} // namespace tarvo::solver
