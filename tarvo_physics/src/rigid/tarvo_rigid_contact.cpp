#include "rigid/tarvo_rigid_contact.h"

#include <algorithm>
#include <utility>
#include <vector>
#include <cmath>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/span.h"

#include "contact/tarvo_contact_rigid_pair_pass.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"

namespace tarvo::rigid {
namespace {

using Vec3 = NdArray<float, 3>;
using Mat3 = NdArray<float, 3, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

using vec3::Mul;
using vec3::RotatedAxes;
using vec3::Transpose;

Mat3 FromRows(const float (&values)[9]) {
    Mat3 m;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            m(i, j) = values[3 * i + j];
        }
    }
    return m;
}

// Adds sign * R a R^T into rows rowOffset.. and columns columnOffset.. of the Hessian.
void AddRotatedBlock(NdArray<float, 6, 6>& hessian, size_t rowOffset, size_t columnOffset, float sign, const Mat3& r,
                     const Mat3& a) {
    const Mat3 rotated = Mul(Mul(r, a), Transpose(r));
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            hessian(rowOffset + i, columnOffset + j) += sign * rotated(i, j);
        }
    }
}

} // namespace

namespace {

// A face of the cube of the same surface: the area of the body's contact samples over six.
float ContactFootprint(const CContactSamples<TimeStep::Current>& samples) {
    float area = 0.0f;
    for (const float w : samples.weights) {
        area += w;
    }
    return area / 6.0f;
}

} // namespace

void UpdateContactLoadPressure(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    const auto* inertia = registry.try_get<CRigidBodyInertia>(entity);
    const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(entity);
    const auto* sceneGravity = registry.ctx().find<CSceneGravity>();
    if (inertia == nullptr || samples == nullptr || sceneGravity == nullptr ||
        !registry.all_of<TagRigidActor>(entity) || registry.all_of<TagStaticActor>(entity)) {
        return;
    }
    const Simd<float, 4>& g = sceneGravity->value;
    const float gravity = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    const float footprint = ContactFootprint(*samples);
    const float mass = inertia->mass;
    const bool weighs = registry.all_of<TagUseGravity>(entity) && footprint > 0.0f && mass > 0.0f;
    registry.get_or_emplace<CContactLoadPressure>(entity).value = weighs ? mass * gravity / footprint : 0.0f;
}

namespace {

// One body's part of the carried loads of its island.
struct LoadNode {
    entt::entity body;
    float height = 0.0f;
    float weight = 0.0f;
    float total = 0.0f;
    int32_t supports = 0;
};

template <ContactType T>
bool HasContacts(const entt::basic_registry<entt::entity>& registry, entt::entity body) {
    const auto* collisions = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(body);
    if (collisions == nullptr) {
        return false;
    }
    for (const ActiveCollision& record : collisions->value) {
        if (!record.result.sampleIndices.empty()) {
            return true;
        }
    }
    return false;
}

// The part along the gravity of the force the user applies to a rigid body: what it presses on
// its supports beyond its weight. A pull away from them lightens nothing: the stiffer contact
// holds it as well.
float PushAlongGravity(const entt::basic_registry<entt::entity>& registry, entt::entity body, const Simd<float, 4>& g,
                       float gravity) {
    const auto* external = registry.try_get<CExternalForces>(body);
    if (external == nullptr || !(gravity > 0.0f)) {
        return 0.0f;
    }
    float force[3] = {0.0f, 0.0f, 0.0f};
    const size_t count = std::min(external->dofs.size(), external->forces.size());
    for (size_t i = 0; i < count; ++i) {
        if (external->dofs[i] >= 0 && external->dofs[i] < 3) {
            force[external->dofs[i]] += external->forces[i];
        }
    }
    const float push = (force[0] * g[0] + force[1] * g[1] + force[2] * g[2]) / gravity;
    return std::isfinite(push) && push > 0.0f ? push : 0.0f;
}

// Whether a contact partner takes part in the carried loads: a rigid body that keeps one, or a
// soft body, whose weight rests on the rigid bodies below it.
bool CarriesLoad(const entt::basic_registry<entt::entity>& registry, entt::entity e) {
    return registry.all_of<CContactCarriedLoad>(e) || registry.all_of<TagSoftActor>(e);
}

// The pairs of touching load-carrying bodies among `actors`' Sync records, each as (lower entity,
// higher entity); whether any of them touched anything.
bool GatherLoadPairs(const entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                     std::vector<std::pair<entt::entity, entt::entity>>& pairs) {
    bool anyContact = false;
    for (const entt::entity body : actors) {
        if (!CarriesLoad(registry, body)) {
            continue;
        }
        anyContact = anyContact || HasContacts<ContactType::Async>(registry, body);
        const auto* collisions = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(body);
        if (collisions == nullptr) {
            continue;
        }
        for (const ActiveCollision& record : collisions->value) {
            if (record.result.sampleIndices.empty()) {
                continue;
            }
            anyContact = true;
            // Soft bodies among themselves pass nothing: only rigid bodies keep what they carry.
            const bool rigidSide =
                registry.all_of<CContactCarriedLoad>(body) || registry.all_of<CContactCarriedLoad>(record.collider);
            if (rigidSide && CarriesLoad(registry, record.collider)) {
                pairs.emplace_back(std::min(body, record.collider), std::max(body, record.collider));
            }
        }
    }
    return anyContact;
}

} // namespace

void KeepIslandCarriedLoads(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> rigidActors,
                            Span<const entt::entity> softActors) {
    const auto* sceneGravity = registry.ctx().find<CSceneGravity>();
    if (rigidActors.empty() || sceneGravity == nullptr) {
        return;
    }
    thread_local std::vector<std::pair<entt::entity, entt::entity>> pairs;
    thread_local std::vector<LoadNode> nodes;
    pairs.clear();
    nodes.clear();
    const bool rigidContact = GatherLoadPairs(registry, rigidActors, pairs);
    // A soft body's contacts count only where it touches a rigid body.
    const size_t rigidPairs = pairs.size();
    GatherLoadPairs(registry, softActors, pairs);
    const bool softContact = pairs.size() > rigidPairs;
    if (!rigidContact && !softContact) {
        return;
    }
    for (const entt::entity body : rigidActors) {
        if (auto* carried = registry.try_get<CContactCarriedLoad>(body)) {
            carried->pressure = 0.0f;
        }
    }
    const Simd<float, 4>& g = sceneGravity->value;
    const float gravity = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (!(gravity > 0.0f)) {
        return;
    }
    const auto makeNode = [&](entt::entity body) {
        LoadNode node;
        node.body = body;
        if (registry.all_of<TagSoftActor>(body)) {
            // The middle of the body's bounds for its height: its nodes move on their own.
            if (const auto* bounds = registry.try_get<CConservativeStepBounds>(body)) {
                const Aabb& box = bounds->box;
                const float x[3] = {0.5f * (box.min[0] + box.max[0]), 0.5f * (box.min[1] + box.max[1]),
                                    0.5f * (box.min[2] + box.max[2])};
                node.height = -(x[0] * g[0] + x[1] * g[1] + x[2] * g[2]) / gravity;
            }
            if (registry.all_of<TagUseGravity>(body)) {
                node.weight = soft::GetActorMass(registry, body) * gravity;
            }
            node.total = node.weight;
        } else {
            const auto* state = registry.try_get<CRigidState<TimeStep::Current>>(body);
            const auto* inertia = registry.try_get<CRigidBodyInertia>(body);
            if (state != nullptr) {
                const auto& x = state->value.translation;
                node.height = -(x[0] * g[0] + x[1] * g[1] + x[2] * g[2]) / gravity;
            }
            if (inertia != nullptr && registry.all_of<TagUseGravity>(body)) {
                node.weight = inertia->mass * gravity;
            }
            const float push = PushAlongGravity(registry, body, g, gravity);
            node.total = push > 0.0f ? node.weight + push : node.weight;
        }
        node.supports = HasContacts<ContactType::Async>(registry, body) ? 1 : 0;
        return node;
    };
    // The bodies of the pairs and the pushed ones, by entity, with their heights along the gravity
    // and their loads.
    for (const auto& [a, b] : pairs) {
        nodes.push_back(makeNode(a));
        nodes.push_back(makeNode(b));
    }
    for (const entt::entity body : rigidActors) {
        if (registry.all_of<CContactCarriedLoad>(body) && PushAlongGravity(registry, body, g, gravity) > 0.0f) {
            nodes.push_back(makeNode(body));
        }
    }
    if (nodes.empty()) {
        return;
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    const auto byBody = [](const LoadNode& a, const LoadNode& b) { return a.body < b.body; };
    std::sort(nodes.begin(), nodes.end(), byBody);
    nodes.erase(std::unique(nodes.begin(), nodes.end(), [](const LoadNode& a, const LoadNode& b) { return a.body == b.body; }),
                nodes.end());
    const auto indexOf = [&](entt::entity body) {
        LoadNode key;
        key.body = body;
        return size_t(std::lower_bound(nodes.begin(), nodes.end(), key, byBody) - nodes.begin());
    };
    // Each pair as (upper, lower) node indices; side by side pairs carry nothing.
    thread_local std::vector<std::pair<size_t, size_t>> rests;
    rests.clear();
    for (const auto& [a, b] : pairs) {
        const size_t i = indexOf(a);
        const size_t j = indexOf(b);
        if (nodes[i].height == nodes[j].height) {
            continue;
        }
        const bool aAbove = nodes[i].height > nodes[j].height;
        rests.emplace_back(aAbove ? i : j, aAbove ? j : i);
        ++nodes[aAbove ? i : j].supports;
    }
    // From the highest body down, each hands its load on to its supports below.
    thread_local std::vector<size_t> order;
    order.resize(nodes.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return nodes[a].height > nodes[b].height || (nodes[a].height == nodes[b].height && nodes[a].body < nodes[b].body);
    });
    std::sort(rests.begin(), rests.end());
    for (const size_t upper : order) {
        const LoadNode& node = nodes[upper];
        if (node.supports == 0) {
            continue;
        }
        const float share = node.total / float(node.supports);
        for (auto it = std::lower_bound(rests.begin(), rests.end(), std::make_pair(upper, size_t(0)));
             it != rests.end() && it->first == upper; ++it) {
            nodes[it->second].total += share;
        }
    }
    for (const LoadNode& node : nodes) {
        const auto* own = registry.try_get<CContactLoadPressure>(node.body);
        auto* carried = registry.try_get<CContactCarriedLoad>(node.body);
        if (own == nullptr || carried == nullptr) {
            continue;
        }
        float pressure = 0.0f;
        if (node.weight > 0.0f && own->value > 0.0f) {
            // The footprint from the own weight's pressure.
            pressure = (node.total - node.weight) * (own->value / node.weight);
        } else if (const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(node.body)) {
            // A weightless body still carries what rests on it and what pushes it.
            const float footprint = ContactFootprint(*samples);
            pressure = footprint > 0.0f ? (node.total - node.weight) / footprint : 0.0f;
        }
        carried->pressure = std::isfinite(pressure) && pressure > 0.0f ? pressure : 0.0f;
    }
}

const TransformRT& ColliderFrame(const ContactRead& read, entt::entity collider, bool stageStart) {
    const CRootTransform& root = read.get<const CRootTransform>(collider);
    if (!stageStart) {
        return root.worldFromLocal;
    }
    if (read.all_of<const TagStaticActor>(collider)) {
        return root.worldFromLocalPrev;
    }
    if (read.all_of<const TagRigidActor>(collider)) {
        return root.worldFromLocalStageStart;
    }
    return root.worldFromLocal;
}

template <GradTarget G>
void AssembleContactResponse(const ContactRead& read, entt::entity entity, bool queryActiveContacts,
                             const ContactEvalConfig& config, const CContactSamples<TimeStep::Current>* samples,
                             const TransformRTContainer& pose,
                             CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, double* energy,
                             NdArray<float, 6>* gradient, NdArray<float, 6, 6>* hessian, float dt) {
    static_assert(G == GradTarget::CurrentState || G == GradTarget::PreviousState);
    constexpr bool kStageStart = G == GradTarget::PreviousState;
    NdArray<float, 6> gradientSum{};
    NdArray<float, 6, 6> hessianSum{};
    if (collisions != nullptr && samples != nullptr) {
        const Span<const float> weights(samples->weights.data(), samples->weights.size());
        const Vec3 centre = pose.value.translation;
        for (ActiveCollision& record : collisions->value) {
            const ContactDetectionResult& result = record.result;
            const int n = int(result.sampleIndices.size());
            const ContactParams pair = GetContactPairParams(read, entity, record.collider);

            // Per contact in the collider's frame; turned into the world once per record.
            const TransformRT& frame = ColliderFrame(read, record.collider, kStageStart);
            const Vec3 offset{centre[0] - frame.translation[0], centre[1] - frame.translation[1],
                              centre[2] - frame.translation[2]};
            const Vec3 localCentre = frame.rotation.Conjugate().Rotate(offset);
            NdArray<float, 3>* forces = nullptr;
            if (gradient != nullptr && queryActiveContacts) {
                record.result.forcePerUnitArea.Resize(size_t(n));
                forces = record.result.forcePerUnitArea.data();
            }
            RigidColliderSums sums;
            SumRigidColliderContacts<G>(result, pair, config, dt, weights, localCentre, energy, gradient != nullptr,
                                        hessian != nullptr, sums, forces);
            const Mat3 rotation = RotatedAxes(frame.rotation);
            if (gradient != nullptr) {
                const Vec3 worldForce = Mul(rotation, Vec3{sums.force[0], sums.force[1], sums.force[2]});
                const Vec3 worldTorque = Mul(rotation, Vec3{sums.torque[0], sums.torque[1], sums.torque[2]});
                for (size_t a = 0; a < 3; ++a) {
                    gradientSum[a] -= worldForce[a];
                    gradientSum[3 + a] -= worldTorque[a];
                }
            }
            if (hessian != nullptr) {
                AddRotatedBlock(hessianSum, 0, 0, -1.0f, rotation, FromRows(sums.att));
                AddRotatedBlock(hessianSum, 0, 3, 1.0f, rotation, FromRows(sums.atr));
                AddRotatedBlock(hessianSum, 3, 0, -1.0f, rotation, FromRows(sums.art));
                AddRotatedBlock(hessianSum, 3, 3, 1.0f, rotation, FromRows(sums.arr));
            }
        }
    }
    if (gradient != nullptr) {
        *gradient = gradientSum;
    }
    if (hessian != nullptr) {
        *hessian = hessianSum;
    }
}

template void AssembleContactResponse<GradTarget::CurrentState>(
    const ContactRead&, entt::entity, bool, const ContactEvalConfig&, const CContactSamples<TimeStep::Current>*,
    const TransformRTContainer&, CActiveCollisions<ContactType::Async, TimeStep::Current>*, double*,
    NdArray<float, 6>*, NdArray<float, 6, 6>*, float);
template void AssembleContactResponse<GradTarget::PreviousState>(
    const ContactRead&, entt::entity, bool, const ContactEvalConfig&, const CContactSamples<TimeStep::Current>*,
    const TransformRTContainer&, CActiveCollisions<ContactType::Async, TimeStep::Current>*, double*,
    NdArray<float, 6>*, NdArray<float, 6, 6>*, float);

void AssembleRigidContact(const AssemblyParams& params, entt::entity entity, bool queryActiveContacts,
                          const ContactRead& read, const CSimulationParams& simulation,
                          const CColliderInfo* colliderInfo, const CContactSamples<TimeStep::Current>* samples,
                          const TransformRTContainer& pose,
                          CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, float dt,
                          double* energy, NdArray<float, 6>* gradient, NdArray<float, 6, 6>* hessian) {
    const ColliderType kind = colliderInfo != nullptr ? colliderInfo->type : ColliderType::None;
    const ExperimentalEvalParams& eval = simulation.experimentalEval;
    ContactEvalConfig config;
    config.assemblyFlag = params.projectPsd;
    config.usePaddedThreshold = kind == ColliderType::None || kind == ColliderType::PointCloud;
    config.checkNormalAlignment = !read.any_of<const TagShellActor, const TagRodActor>(entity);
    config.explicitNormals = eval.explicitNormals;
    config.fadeFriction = eval.fadeFriction;
    config.implicitNormalForceForDissipation = eval.implicitNormalForceForDissipation;
    config.fittedFrictionHessian = params.saturationHessian.contactFriction;
    config.frictionModel = int32_t(eval.frictionModel);
    config.exactSlidingFrictionSlope = true;
    if (params.gradTarget == GradTarget::CurrentState) {
        AssembleContactResponse<GradTarget::CurrentState>(read, entity, queryActiveContacts, config, samples, pose,
                                                          collisions, energy, gradient, hessian, dt);
    } else if (params.gradTarget == GradTarget::PreviousState) {
        AssembleContactResponse<GradTarget::PreviousState>(read, entity, queryActiveContacts, config, samples, pose,
                                                           collisions, energy, gradient, hessian, dt);
    }
}

template <ContactType T>
void SetupActiveCollisionNormals(const entt::basic_registry<entt::entity>& registry, bool explicitNormals,
                                 const CContactSamples<TimeStep::Current>& samples, const CRootTransform& root,
                                 CActiveCollisions<T, TimeStep::Current>& collisions) {
    const ContactRead read(registry);
    const Quaternion& actorRotation =
        explicitNormals ? root.worldFromLocalStageStart.rotation : root.worldFromLocal.rotation;
    for (ActiveCollision& record : collisions.value) {
        ContactDetectionResult& result = record.result;
        const size_t n = result.sampleIndices.size();
        // Nothing to test on a record without contacts; it is left as it is.
        if (n == 0) {
            continue;
        }
        // The record's own to-collider Jacobians, the ones its contact Jacobians use: a mapped
        // collider has one per contact, which its rigid frame does not give.
        const DynamicArray<Rows>& jacobians =
            explicitNormals ? result.stageStartColliderRotations : result.colliderRotations;
        const Quaternion frameRotation = ColliderFrame(read, record.collider, explicitNormals).rotation.Conjugate();
        result.sampleNormals.Resize(n);
        for (size_t k = 0; k < n; ++k) {
            const size_t s = size_t(result.sampleIndices[k]);
            if (s >= samples.normals.size()) {
                result.sampleNormals[k] = Vec3{};
                continue;
            }
            const Vec3 world = actorRotation.Rotate(samples.normals[s]);
            // Detection stores at least one Jacobian; a record without any is taken in the collider's frame.
            if (jacobians.empty()) {
                result.sampleNormals[k] = frameRotation.Rotate(world);
                continue;
            }
            const Rows& t = jacobians[jacobians.size() == n ? k : 0];
            // Not normalised: a mapped collider's Jacobian need not preserve lengths.
            for (size_t a = 0; a < 3; ++a) {
                result.sampleNormals[k][a] = t[a][0] * world[0] + t[a][1] * world[1] + t[a][2] * world[2];
            }
        }
    }
}

template void SetupActiveCollisionNormals<ContactType::Async>(const entt::basic_registry<entt::entity>&, bool,
                                                              const CContactSamples<TimeStep::Current>&,
                                                              const CRootTransform&,
                                                              CActiveCollisions<ContactType::Async, TimeStep::Current>&);
template void SetupActiveCollisionNormals<ContactType::Sync>(const entt::basic_registry<entt::entity>&, bool,
                                                             const CContactSamples<TimeStep::Current>&,
                                                             const CRootTransform&,
                                                             CActiveCollisions<ContactType::Sync, TimeStep::Current>&);

} // namespace tarvo::rigid
