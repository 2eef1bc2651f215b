#include "rigid/tarvo_rigid_contact.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/span.h"

#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_contact_rigid_pair_pass.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_creation.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"

namespace tarvo::rigid {
namespace {

// The scene gravity's length.
float GravityNorm(const Simd<float, 4>& g) {
    return std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
}

// A vector's part along the gravity g of length gravity (a force's push down).
template <typename Vector> float AlongGravity(const Vector& v, const Simd<float, 4>& g, float gravity) {
    return (v[0] * g[0] + v[1] * g[1] + v[2] * g[2]) / gravity;
}

// A point's height: up is against the gravity.
template <typename Point> float HeightAlongGravity(const Point& x, const Simd<float, 4>& g, float gravity) {
    return -AlongGravity(x, g, gravity);
}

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

float ContactFootprint(const CContactSamples<TimeStep::Current>& samples) {
    float area = 0.0f;
    for (const float w : samples.weights) {
        area += w;
    }
    return area / 6.0f;
}

CContactSamples<TimeStep::Current>::FixedExtent MeasureFixedExtent(const CContactSamples<TimeStep::Current>& samples) {
    CContactSamples<TimeStep::Current>::FixedExtent extent;
    extent.footprint = ContactFootprint(samples);
    const auto& points = samples.positions;
    if (points.empty()) {
        return extent;
    }
    NdArray<float, 3> lo = points.front();
    NdArray<float, 3> hi = points.front();
    for (const NdArray<float, 3>& p : points) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    extent.centre = {0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])};
    for (const NdArray<float, 3>& p : points) {
        extent.radius = std::max(extent.radius, vec3::Length(vec3::Sub(p, extent.centre)));
    }
    return extent;
}

void UpdateOwnWeightPressure(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    const auto* inertia = registry.try_get<CRigidBodyInertia>(entity);
    const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(entity);
    const auto* sceneGravity = registry.ctx().find<CSceneGravity>();
    if (inertia == nullptr || samples == nullptr || sceneGravity == nullptr ||
        !registry.all_of<TagRigidActor>(entity) || registry.all_of<TagStaticActor>(entity)) {
        return;
    }
    const float gravity = GravityNorm(sceneGravity->value);
    const float footprint = ContactFootprint(*samples);
    const float mass = inertia->mass;
    const bool weighs = registry.all_of<TagUseGravity>(entity) && footprint > 0.0f && mass > 0.0f;
    registry.get_or_emplace<CContactOwnWeightPressure>(entity).pressure = weighs ? mass * gravity / footprint : 0.0f;
}

namespace {

using Registry = entt::basic_registry<entt::entity>;

// A body whose surface sweeps more than this many narrowed band widths a step is fast for it.
constexpr double kFastSweepBands = 1.0;
// Set moving by the user while in contact, a body keeps its band unless it sweeps more than this
// many (a throw): a cube set sliding down a slope at 1 m/s (12 a step at h = 0.01 s) stays on its
// whole base, one thrown at 50 m/s into a pile meets it as a flying one does.
constexpr double kThrownSweepBands = 64.0;
// The narrowed half-width spans at least this many roundings of the body's coordinates: a cube
// held on a slope 10 m out crept 1.007 mm/s on 420 of them, 0.933 on the collider's band.
constexpr float kBandRoundings = 512.0f;

// The spacing of floats at the body's largest coordinate.
float PositionRounding(const TransformRT& pose) {
    const auto& t = pose.translation;
    const float far = std::max({std::fabs(t[0]), std::fabs(t[1]), std::fabs(t[2])});
    return std::nextafter(far, std::numeric_limits<float>::infinity()) - far;
}

// Whether a moving partner in contact keeps the collider's band: a body whose band does not follow
// its size (a robot's link, a soft body, a rigid body without the switch), or one that keeps it.
bool PartnerKeepsWideBand(const Registry& registry, entt::entity partner) {
    if (registry.all_of<TagStaticActor>(partner)) {
        return false;
    }
    const CContactBodySize* size = registry.try_get<CContactBodySize>(partner);
    return size == nullptr || size->bandExtent == 0.0f;
}

// Each record of the contact type, as (colliding, collider).
template <ContactType T, typename F> void ForEachRecordPair(const Registry& registry, F&& f) {
    const auto withRecords = registry.view<const CActiveCollisions<T, TimeStep::Current>>();
    for (const entt::entity e : withRecords) {
        for (const ActiveCollision& record :
             withRecords.template get<const CActiveCollisions<T, TimeStep::Current>>(e).value) {
            f(e, record.collider);
        }
    }
}

// The surface's sweep in the step (its speed and its turn at its reach, times dt).
double Sweep(const RigidBodyVel& v, float reach, double dt) {
    const float linear = std::sqrt(v.vcom[0] * v.vcom[0] + v.vcom[1] * v.vcom[1] + v.vcom[2] * v.vcom[2]);
    const float angular = std::sqrt(v.omega[0] * v.omega[0] + v.omega[1] * v.omega[1] + v.omega[2] * v.omega[2]);
    return double(linear + angular * reach) * dt;
}

// Before its first step a body has no contact records: one made within reach of another moving
// body keeps the collider's band until they say what it touches.
bool MadeNearAMovingBody(const Registry& registry, entt::entity e, const CContactBodySize& size) {
    const auto movers = registry.view<const CRootTransform, const CRigidVel<TimeStep::Current>>();
    const auto& a = movers.get<const CRootTransform>(e).worldFromLocal.translation;
    for (const entt::entity other : movers) {
        if (other == e || registry.all_of<TagStaticActor>(other)) {
            continue;
        }
        const CContactBodySize* otherSize = registry.try_get<CContactBodySize>(other);
        const float otherReach = otherSize != nullptr ? otherSize->reach : std::numeric_limits<float>::infinity();
        const auto& b = movers.get<const CRootTransform>(other).worldFromLocal.translation;
        const float dx = a[0] - b[0];
        const float dy = a[1] - b[1];
        const float dz = a[2] - b[2];
        const float reach = size.reach + otherReach + 2.0f * ContactParams{}.penaltyThresholdDefault;
        if (dx * dx + dy * dy + dz * dz < reach * reach) {
            return true;
        }
    }
    return false;
}

} // namespace

void FollowBodySizesWhereSlow(Registry& registry, double dt) {
    auto view =
        registry.view<CContactBodySize, CContactBandState, const CRigidVel<TimeStep::Current>, const CRootTransform>();
    for (const entt::entity e : view) {
        CContactBodySize& size = view.get<CContactBodySize>(e);
        CContactBandState& band = view.get<CContactBandState>(e);
        const double sweep = Sweep(view.get<const CRigidVel<TimeStep::Current>>(e).value, size.reach, dt);
        const double width = 2.0 * double(kBandHalfWidthPerSize) * double(size.leastExtent);
        const bool fast = sweep > kFastSweepBands * width;
        const bool thrown = band.setMoving != 0 && sweep > kThrownSweepBands * width;
        const bool flying = fast && (band.touching == 0 || thrown);
        const bool coarse = kBandHalfWidthPerSize * size.leastExtent <
                            kBandRoundings * PositionRounding(view.get<const CRootTransform>(e).worldFromLocal);
        // A body that carries others keeps the collider's band: at the narrowed one a 100 kg cube
        // sliding on a 1 kg one stopped upright where a rigid pair tips.
        const CContactHandedDownLoad* handed = registry.try_get<const CContactHandedDownLoad>(e);
        const bool carries = handed != nullptr && handed->pressure > 0.0f;
        const bool fresh = band.stepped == 0 && MadeNearAMovingBody(registry, e, size);
        if (registry.all_of<TagArticulatedLinkActor>(e) || flying || coarse || carries || fresh ||
            band.touchesWidePartner != 0) {
            band.keepsColliderBand = 1;
        } else if (band.stepped != 0 && band.touching == 0) {
            band.keepsColliderBand = 0;
        }
        band.setMoving = 0;
        band.stepped = 1;
        size.bandExtent = band.keepsColliderBand != 0 ? 0.0f : size.leastExtent;
        ::tarvo::rigid::PlaceCornerSamples(registry, e, size.bandExtent > 0.0f);
    }
}

void NoteBandContacts(Registry& registry) {
    // Scenes without such bodies pay nothing.
    const auto* stored = std::as_const(registry).storage<CContactBandState>();
    if (stored == nullptr || stored->empty()) {
        return;
    }
    auto states = registry.view<CContactBandState>();
    for (const entt::entity e : states) {
        CContactBandState& band = states.get<CContactBandState>(e);
        band.touching = 0;
        band.touchesWidePartner = 0;
    }
    const auto note = [&](entt::entity a, entt::entity b) {
        for (const auto [self, partner] : {std::pair{a, b}, std::pair{b, a}}) {
            if (CContactBandState* band = registry.try_get<CContactBandState>(self)) {
                band->touching = 1;
                band->touchesWidePartner |= PartnerKeepsWideBand(registry, partner) ? 1 : 0;
            }
        }
    };
    ForEachRecordPair<ContactType::Async>(registry, note);
    ForEachRecordPair<ContactType::Sync>(registry, note);
}

namespace {

// One body's part of the loads from above of its island, in N.
struct LoadNode {
    entt::entity body;
    float height = 0.0f;
    float weight = 0.0f;
    // What the body presses its supports with: its weight, the push on it and what is handed down.
    float total = 0.0f;
    // The part of total the bodies above hand down.
    float handedDown = 0.0f;
    // The bodies below it it rests on, and its static colliders as one.
    int32_t supports = 0;
};

// Kept per thread across steps, so that a step allocates nothing once the island's sizes are met.
struct LoadScratch {
    // The touching load-carrying bodies, each pair as (lower entity, higher entity).
    std::vector<std::pair<entt::entity, entt::entity>> pairs;
    // The bodies of the pairs and the pushed ones, by entity, each once: the nodes' bodies.
    std::vector<entt::entity> bodies;
    // The push on each of the island's load-keeping bodies, by entity.
    std::vector<std::pair<entt::entity, float>> pushes;
    std::vector<LoadNode> nodes;
    // Each pair of nodes one above the other, as (upper, lower).
    std::vector<std::pair<size_t, size_t>> rests;
    // Upper node i rests on the nodes restLowers[restBegins[i]] .. restLowers[restBegins[i + 1] - 1].
    std::vector<size_t> restBegins;
    std::vector<size_t> restLowers;
    // The nodes from the highest down.
    std::vector<size_t> order;
};

template <typename Pool> bool HasContacts(const Pool* collisions, entt::entity body) {
    const auto* records = collisions != nullptr ? collisions->try_get(body) : nullptr;
    if (records == nullptr) {
        return false;
    }
    for (const ActiveCollision& record : records->value) {
        if (!record.result.sampleIndices.empty()) {
            return true;
        }
    }
    return false;
}

// The part along the gravity of the force the user applies to a rigid body: what it presses on
// its supports beyond its weight. A pull away from them lightens nothing: the stiffer contact
// holds it as well.
float PushAlongGravity(const CExternalForces* external, const Simd<float, 4>& g, float gravity) {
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
    const float push = AlongGravity(force, g, gravity);
    return std::isfinite(push) && push > 0.0f ? push : 0.0f;
}

// A force over the body's footprint, from its own weight's pressure (weight > 0) or, for a
// weightless body, from its samples; zero where that gives no finite positive pressure.
struct FootprintScale {
    float scale = 0.0f;
    bool divide = false;

    float Over(float force) const {
        const float value = divide ? force / scale : force * scale;
        return std::isfinite(value) && value > 0.0f ? CappedContactLoad(value) : 0.0f;
    }
};

FootprintScale FootprintScaleOf(float weight, const CContactOwnWeightPressure* own,
                                const CContactSamples<TimeStep::Current>* samples) {
    FootprintScale out;
    if (weight > 0.0f && own != nullptr && own->pressure > 0.0f) {
        out.scale = own->pressure / weight;
    } else if (samples != nullptr) {
        out.scale = ContactFootprint(*samples);
        out.divide = out.scale > 0.0f;
    }
    return out;
}

using Registry = entt::basic_registry<entt::entity>;
template <typename T> using StorageOf = std::remove_reference_t<decltype(std::declval<Registry&>().storage<T>())>;

// The walk of an island's loads from above: the touching pairs, each body's node, the pairs one
// above the other, the loads handed down from the highest body down, and the pressures stored.
// The storages are looked up once: the walk touches each body several times.
class LoadsFromAboveWalk {
public:
    LoadsFromAboveWalk(Registry& registry, const CSceneGravity& sceneGravity, LoadScratch& scratch)
        : _read(registry), _fromAbove(registry.storage<CContactLoadFromAbove>()),
          _handedDown(registry.storage<CContactHandedDownLoad>()), _softs(_read.storage<TagSoftActor>()),
          _externals(_read.storage<CExternalForces>()), _g(sceneGravity.value), _gravity(GravityNorm(_g)), _s(scratch) {
    }

    void Run(Span<const entt::entity> rigidActors, Span<const entt::entity> softActors) {
        ClearLoads(rigidActors);
        if (!(_gravity > 0.0f)) {
            return;
        }
        _s.pairs.clear();
        GatherPairs(rigidActors);
        // A soft body's contacts count only where it touches a rigid body.
        GatherPairs(softActors);
        if (!CollectBodies(rigidActors)) {
            return;
        }
        MakeNodes();
        PairOneAboveTheOther();
        GroupRests();
        OrderByHeight();
        HandDown();
        Store();
    }

private:
    bool IsSoft(entt::entity e) const { return _softs != nullptr && _softs->contains(e); }

    // Whether a contact partner takes part in the loads: a rigid body that keeps one, or a soft
    // body, whose weight rests on the rigid bodies below it.
    bool CarriesLoad(entt::entity e) const { return _fromAbove.contains(e) || IsSoft(e); }

    float PushOn(entt::entity body) const {
        return PushAlongGravity(_externals != nullptr ? _externals->try_get(body) : nullptr, _g, _gravity);
    }

    // Every body's loads are written anew: one whose island touches nothing carries the pushes on
    // it alone, dropping what it carried at once, and lands with its own stiffness.
    void ClearLoads(Span<const entt::entity> rigidActors) {
        for (const entt::entity body : rigidActors) {
            if (auto* fromAbove = _fromAbove.try_get(body)) {
                fromAbove->pressure = 0.0f;
            }
            if (auto* handedDown = _handedDown.try_get(body)) {
                handedDown->pressure = 0.0f;
            }
        }
    }

    // The pairs of touching load-carrying bodies among the actors' Sync records.
    void GatherPairs(Span<const entt::entity> actors) {
        const auto* sync = _read.storage<CActiveCollisions<ContactType::Sync, TimeStep::Current>>();
        for (const entt::entity body : actors) {
            const auto* collisions = sync != nullptr && CarriesLoad(body) ? sync->try_get(body) : nullptr;
            if (collisions == nullptr) {
                continue;
            }
            const bool bodyKeepsLoad = _fromAbove.contains(body);
            for (const ActiveCollision& record : collisions->value) {
                // Soft bodies among themselves pass nothing: only rigid bodies keep what they carry.
                const bool rigidSide = bodyKeepsLoad || _fromAbove.contains(record.collider);
                if (!record.result.sampleIndices.empty() && rigidSide && CarriesLoad(record.collider)) {
                    _s.pairs.emplace_back(std::min(body, record.collider), std::max(body, record.collider));
                }
            }
        }
    }

    // The nodes' bodies and the pushes, each sorted by entity; false when there is none.
    bool CollectBodies(Span<const entt::entity> rigidActors) {
        auto& bodies = _s.bodies;
        auto& pushes = _s.pushes;
        bodies.clear();
        pushes.clear();
        for (const auto& [a, b] : _s.pairs) {
            bodies.push_back(a);
            bodies.push_back(b);
        }
        for (const entt::entity body : rigidActors) {
            if (_fromAbove.contains(body)) {
                const float push = PushOn(body);
                pushes.emplace_back(body, push);
                if (push > 0.0f) {
                    bodies.push_back(body);
                }
            }
        }
        if (bodies.empty()) {
            return false;
        }
        std::sort(bodies.begin(), bodies.end());
        bodies.erase(std::unique(bodies.begin(), bodies.end()), bodies.end());
        std::sort(pushes.begin(), pushes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::sort(_s.pairs.begin(), _s.pairs.end());
        _s.pairs.erase(std::unique(_s.pairs.begin(), _s.pairs.end()), _s.pairs.end());
        return true;
    }

    // Each body's node: its height along the gravity, its weight and the push on it.
    void MakeNodes() {
        const auto* async = _read.storage<CActiveCollisions<ContactType::Async, TimeStep::Current>>();
        const auto* states = _read.storage<CRigidState<TimeStep::Current>>();
        const auto* inertias = _read.storage<CRigidBodyInertia>();
        const auto* weighed = _read.storage<TagUseGravity>();
        const auto isWeighed = [&](entt::entity e) { return weighed != nullptr && weighed->contains(e); };
        _s.nodes.clear();
        size_t nextPush = 0;
        for (const entt::entity body : _s.bodies) {
            // Both are by entity: the pushes are walked alongside.
            while (nextPush < _s.pushes.size() && _s.pushes[nextPush].first < body) {
                ++nextPush;
            }
            LoadNode node;
            node.body = body;
            if (IsSoft(body)) {
                // The middle of the body's bounds for its height: its nodes move on their own.
                if (const auto* bounds = _read.try_get<CConservativeStepBounds>(body)) {
                    const Aabb& box = bounds->box;
                    const float x[3] = {0.5f * (box.min[0] + box.max[0]), 0.5f * (box.min[1] + box.max[1]),
                                        0.5f * (box.min[2] + box.max[2])};
                    node.height = HeightAlongGravity(x, _g, _gravity);
                }
                node.weight = isWeighed(body) ? soft::GetActorMass(_read, body) * _gravity : 0.0f;
                node.total = node.weight;
            } else {
                const auto* state = states != nullptr ? states->try_get(body) : nullptr;
                const auto* inertia = inertias != nullptr ? inertias->try_get(body) : nullptr;
                if (state != nullptr) {
                    node.height = HeightAlongGravity(state->value.translation, _g, _gravity);
                }
                if (inertia != nullptr && isWeighed(body)) {
                    node.weight = inertia->mass * _gravity;
                }
                const bool listed = nextPush < _s.pushes.size() && _s.pushes[nextPush].first == body;
                const float push = listed ? _s.pushes[nextPush].second : PushOn(body);
                node.total = push > 0.0f ? node.weight + push : node.weight;
            }
            node.supports = HasContacts(async, body) ? 1 : 0;
            _s.nodes.push_back(node);
        }
    }

    // The node of a body of the pairs (each has one), searched without a branch on the
    // comparisons: their outcomes change from one search to the next and would mispredict.
    size_t NodeOf(entt::entity body) const {
        const LoadNode* first = _s.nodes.data();
        size_t n = _s.nodes.size();
        while (n > 1) {
            const size_t half = n / 2;
            first = first[half].body < body ? first + half : first;
            n -= half;
        }
        return size_t(first - _s.nodes.data()) + (first->body < body ? 1 : 0);
    }

    // Each pair as (upper, lower) nodes, the upper one counting the lower as a support; side by
    // side pairs carry nothing.
    void PairOneAboveTheOther() {
        auto& nodes = _s.nodes;
        _s.rests.clear();
        for (const auto& [a, b] : _s.pairs) {
            const size_t i = NodeOf(a);
            const size_t j = NodeOf(b);
            if (nodes[i].height == nodes[j].height) {
                continue;
            }
            const bool aAbove = nodes[i].height > nodes[j].height;
            _s.rests.emplace_back(aAbove ? i : j, aAbove ? j : i);
            ++nodes[aAbove ? i : j].supports;
        }
    }

    // Each upper node's lower ones, grouped by a count: the pairs are distinct, so a body rests on
    // another at most once and the order within a group changes no sum.
    void GroupRests() {
        auto& begins = _s.restBegins;
        auto& lowers = _s.restLowers;
        const size_t count = _s.nodes.size();
        begins.assign(count + 1, 0);
        for (const auto& rest : _s.rests) {
            ++begins[rest.first + 1];
        }
        for (size_t i = 0; i < count; ++i) {
            begins[i + 1] += begins[i];
        }
        lowers.resize(_s.rests.size());
        for (const auto& [upper, lower] : _s.rests) {
            lowers[begins[upper]++] = lower;
        }
        // Each begin moved to its group's end: shifted back by one group.
        for (size_t i = count; i > 0; --i) {
            begins[i] = begins[i - 1];
        }
        begins[0] = 0;
    }

    // The nodes from the highest down, ties by entity.
    void OrderByHeight() {
        const auto& nodes = _s.nodes;
        auto& order = _s.order;
        order.resize(nodes.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return nodes[a].height > nodes[b].height ||
                   (nodes[a].height == nodes[b].height && nodes[a].body < nodes[b].body);
        });
    }

    // From the highest body down, each hands its load on to its supports below, shared equally.
    void HandDown() {
        auto& nodes = _s.nodes;
        for (const size_t upper : _s.order) {
            const LoadNode& node = nodes[upper];
            if (node.supports == 0) {
                continue;
            }
            const float share = node.total / float(node.supports);
            for (size_t k = _s.restBegins[upper]; k < _s.restBegins[upper + 1]; ++k) {
                nodes[_s.restLowers[k]].total += share;
                nodes[_s.restLowers[k]].handedDown += share;
            }
        }
    }

    // Each rigid body's loads beyond its own weight over its footprint.
    void Store() {
        const auto* own = _read.storage<CContactOwnWeightPressure>();
        const auto* samplings = _read.storage<CContactSamples<TimeStep::Current>>();
        for (const LoadNode& node : _s.nodes) {
            const auto* ownPressure = own != nullptr ? own->try_get(node.body) : nullptr;
            auto* fromAbove = _fromAbove.try_get(node.body);
            if (ownPressure == nullptr || fromAbove == nullptr) {
                continue;
            }
            const FootprintScale footprint = FootprintScaleOf(
                node.weight, ownPressure, samplings != nullptr ? samplings->try_get(node.body) : nullptr);
            fromAbove->pressure = footprint.Over(node.total - node.weight);
            if (auto* handedDown = _handedDown.try_get(node.body)) {
                handedDown->pressure = footprint.Over(node.handedDown);
            }
        }
    }

    const Registry& _read;
    StorageOf<CContactLoadFromAbove>& _fromAbove;
    StorageOf<CContactHandedDownLoad>& _handedDown;
    const StorageOf<TagSoftActor>* _softs;
    const StorageOf<CExternalForces>* _externals;
    const Simd<float, 4>& _g;
    const float _gravity;
    LoadScratch& _s;
};

// The walk with the scratch taken once: kept apart from the caller (no inlining, no constant
// argument carried in), as otherwise the compiler looks the thread's storage up again at each use.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noipa]]
#else
[[gnu::noinline]]
#endif
void ComputeLoadsFromAbove(Registry& registry, Span<const entt::entity> rigidActors,
                           Span<const entt::entity> softActors, const CSceneGravity& sceneGravity, LoadScratch& s) {
    LoadsFromAboveWalk(registry, sceneGravity, s).Run(rigidActors, softActors);
}

} // namespace

void UpdateIslandLoadsFromAbove(Registry& registry, Span<const entt::entity> rigidActors,
                                Span<const entt::entity> softActors) {
    const auto* sceneGravity = registry.ctx().find<CSceneGravity>();
    // Without any body keeping a load from above there is nothing to write.
    if (rigidActors.empty() || sceneGravity == nullptr ||
        std::as_const(registry).storage<CContactLoadFromAbove>() == nullptr) {
        return;
    }
    thread_local LoadScratch scratch;
    ComputeLoadsFromAbove(registry, rigidActors, softActors, *sceneGravity, scratch);
}

void TakeUpPush(Registry& registry, entt::entity body) {
    auto* fromAbove = registry.try_get<CContactLoadFromAbove>(body);
    const auto* sceneGravity = registry.ctx().find<CSceneGravity>();
    if (fromAbove == nullptr || sceneGravity == nullptr) {
        return;
    }
    const Simd<float, 4>& g = sceneGravity->value;
    const float gravity = GravityNorm(g);
    const auto* inertia = registry.try_get<CRigidBodyInertia>(body);
    const float weight = inertia != nullptr && registry.all_of<TagUseGravity>(body) ? inertia->mass * gravity : 0.0f;
    const auto* own = registry.try_get<CContactOwnWeightPressure>(body);
    const FootprintScale footprint =
        FootprintScaleOf(weight, own, registry.try_get<CContactSamples<TimeStep::Current>>(body));
    const auto* handedDownLoad = registry.try_get<CContactHandedDownLoad>(body);
    const float handedDown = handedDownLoad != nullptr ? handedDownLoad->pressure : 0.0f;
    const float push = footprint.Over(PushAlongGravity(registry.try_get<CExternalForces>(body), g, gravity));
    // A push within what the body presses its supports with already, and a push taken off, are
    // taken up at the step's end as the loads handed down are: the contact-force adjoints
    // differentiate a step at the stiffness it starts with, and their checks' small pushes must
    // not change it.
    if (push > (own != nullptr ? own->pressure : 0.0f) + handedDown) {
        fromAbove->pressure = std::max(fromAbove->pressure, CappedContactLoad(handedDown + push));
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

StageStartMotion MotionOf(const CRigidState<TimeStep::StageStart>& stageStart,
                          const CRigidVel<TimeStep::StageStart>& velocity) {
    StageStartMotion motion;
    const RigidBodyVel& v = velocity.value;
    for (size_t a = 0; a < 3; ++a) {
        motion.centre[a] = stageStart.value.translation[a];
        motion.linear[a] = v.vcom[a];
        motion.angular[a] = v.omega[a];
    }
    return motion;
}

StageStartSlip SlipPast(const StageStartMotion& moving, const StageStartMotion* collider,
                        const TransformRT& colliderFrame) {
    // In the world the relative velocity at x is a + w x x, with w the difference of the angular
    // velocities and a what remains of the linear ones about the origin; turned into the frame.
    Vec3 w = moving.angular;
    Vec3 a = vec3::Sub(moving.linear, vec3::Cross(moving.angular, moving.centre));
    float scale = 0.0f;
    for (size_t k = 0; k < 3; ++k) {
        scale = std::max(scale, std::abs(moving.centre[k]));
    }
    if (collider != nullptr) {
        w = vec3::Sub(w, collider->angular);
        a = vec3::Sub(a, vec3::Sub(collider->linear, vec3::Cross(collider->angular, collider->centre)));
        for (size_t k = 0; k < 3; ++k) {
            scale = std::max(scale, std::abs(collider->centre[k]));
        }
    }
    // x = R X + t: a + w x t + (w x R X), so the frame's field is R^T (a + w x t) + (R^T w) x X.
    const Quaternion inverse = colliderFrame.rotation.Conjugate();
    const Vec3 linear = inverse.Rotate(vec3::Add(a, vec3::Cross(w, colliderFrame.translation)));
    const Vec3 angular = inverse.Rotate(w);
    StageStartSlip slip;
    for (size_t k = 0; k < 3; ++k) {
        slip.linear[k] = linear[k];
        slip.angular[k] = angular[k];
    }
    slip.positionScale = scale;
    slip.stillShare = collider != nullptr ? kStillStickShareBetweenMovingBodies : kStillStickShare;
    return slip;
}

float TurnSpeed(const StageStartSlip& slip, const CContactSamples<TimeStep::Current>& samples,
                const ContactDetectionResult& record) {
    if (!samples.fixedExtent.has_value()) {
        return RecordTurnSpeed(slip, record);
    }
    const float* w = slip.angular;
    return std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * samples.fixedExtent->radius;
}

template <GradTarget G>
void AssembleContactResponse(const ContactRead& read, entt::entity entity, bool queryActiveContacts,
                             const ContactEvalConfig& config, const CContactSamples<TimeStep::Current>* samples,
                             const TransformRTContainer& pose,
                             CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, double* energy,
                             NdArray<float, 6>* gradient, NdArray<float, 6, 6>* hessian, float dt,
                             const StageStartMotion* motion) {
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
            const ContactParams pair = GetContactPairParams(read, entity, record.collider, HoldsEdgeContacts(result));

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
            // Against a collider that stands still the stick band follows the body's slip.
            ContactEvalConfig recordConfig = config;
            StageStartSlip slip;
            if (motion != nullptr && read.all_of<const TagStaticActor>(record.collider)) {
                // A static collider's stage-start frame (ColliderFrame): its previous one.
                slip = SlipPast(*motion, nullptr, read.get<const CRootTransform>(record.collider).worldFromLocalPrev);
                slip.turnSpeed = TurnSpeed(slip, *samples, result);
                recordConfig.stageStartSlip = &slip;
            }
            RigidColliderSums sums;
            SumRigidColliderContacts<G>(result, pair, recordConfig, dt, weights, localCentre, energy,
                                        gradient != nullptr, hessian != nullptr, sums, forces);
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
    const TransformRTContainer&, CActiveCollisions<ContactType::Async, TimeStep::Current>*, double*, NdArray<float, 6>*,
    NdArray<float, 6, 6>*, float, const StageStartMotion*);
template void AssembleContactResponse<GradTarget::PreviousState>(
    const ContactRead&, entt::entity, bool, const ContactEvalConfig&, const CContactSamples<TimeStep::Current>*,
    const TransformRTContainer&, CActiveCollisions<ContactType::Async, TimeStep::Current>*, double*, NdArray<float, 6>*,
    NdArray<float, 6, 6>*, float, const StageStartMotion*);

void AssembleRigidContact(const AssemblyParams& params, entt::entity entity, bool queryActiveContacts,
                          const ContactRead& read, const CSimulationParams& simulation,
                          const CColliderInfo* colliderInfo, const CContactSamples<TimeStep::Current>* samples,
                          const TransformRTContainer& pose,
                          CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, float dt,
                          double* energy, NdArray<float, 6>* gradient, NdArray<float, 6, 6>* hessian,
                          const StageStartMotion* motion) {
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
    // While moving bodies rest on it the secant stays: impacts from above stop or reverse the
    // slips within a step. A push of the user's alone does not, and keeps the actual slope.
    const CContactHandedDownLoad* resting = read.try_get<const CContactHandedDownLoad>(entity);
    config.exactSlidingFrictionSlope = resting == nullptr || !(resting->pressure > 0.0f);
    if (params.gradTarget == GradTarget::CurrentState) {
        AssembleContactResponse<GradTarget::CurrentState>(read, entity, queryActiveContacts, config, samples, pose,
                                                          collisions, energy, gradient, hessian, dt, motion);
    } else if (params.gradTarget == GradTarget::PreviousState) {
        AssembleContactResponse<GradTarget::PreviousState>(read, entity, queryActiveContacts, config, samples, pose,
                                                           collisions, energy, gradient, hessian, dt, motion);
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
