/*
 * Turns loss gradients with respect to actors' contact forces into gradients with respect to rigid
 * bodies' positions and rotations. The data passes through forceAdjoints, an array on each contact
 * record with one vector per contact: preparing zeroes it, seeding adds weighted force gradients
 * to it, and accumulating multiplies it by the transposed force derivative and sums the result
 * into six numbers per body. The calls must run in that order on the same contact records, since
 * seeds add up and accumulation skips records whose array doesn't fit their contacts. Accumulation
 * runs once for the current state and once for the stage-start state, each into its own
 * CDiffContactGrad.
 */
#include "differentiable/tarvo_contact_force_adjoints.h"

#include <algorithm>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_island_assembly.h"
#include "contact/tarvo_contact_response.h"
#include "system/tarvo_diff_components.h"
#include "rigid/tarvo_rigid.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using AsyncRecords = CActiveCollisions<ContactType::Async, TimeStep::Current>;
using SyncRecords = CActiveCollisions<ContactType::Sync, TimeStep::Current>;

// Gives the record one zero adjoint per contact. The fill covers entries that were there before,
// so calling this twice is harmless as long as no seed came in between.
void SizeAndZero(ActiveCollision& record) {
    record.forceAdjoints.Resize(record.result.sampleIndices.size());
    std::fill(record.forceAdjoints.begin(), record.forceAdjoints.end(), Vec3{0.0f, 0.0f, 0.0f});
}

using vec3::Cross;
using vec3::Sub;

// Adds sign times (t, r) to a vector laid out as translation first, then rotation. Both loops stop
// at the vector's length, so a vector of 3 rows takes only t and an empty one takes nothing.
void AddSix(Vector<float>& to, const Vec3& t, const Vec3& r, float sign = 1.0f) {
    for (int32_t i = 0; i < 3 && i < to.Rows(); ++i) {
        to[i] += sign * t[size_t(i)];
    }
    for (int32_t i = 0; i < 3 && 3 + i < to.Rows(); ++i) {
        to[3 + i] += sign * r[size_t(i)];
    }
}

// Adds w[s_k] M0^T g to every contact's adjoint; M0 is the record's first frame.
void SeedRecord(ActiveCollision& record, const std::vector<float>& weights, const Vec3& g) {
    const ContactDetectionResult& result = record.result;
    const size_t n = result.sampleIndices.size();
    if (n == 0 || result.colliderRotations.empty()) {
        return;
    }
    // Not prepared (or re-detected since): start from zero rather than write past the array.
    if (record.forceAdjoints.size() != n) {
        SizeAndZero(record);
    }
    // The force gradient is turned once per record: f[c] is the dot product of m[c] with g, and
    // the contacts below differ only in their weight.
    const auto& m = result.colliderRotations[0];
    Vec3 f;
    for (size_t c = 0; c < 3; ++c) {
        f[c] = m[c][0] * g[0] + m[c][1] * g[1] + m[c][2] * g[2];
    }
    // Several contacts may name the same sample, and each gets that sample's full weight. With
    // weights {0.25, 0.75} and sample indices {1, 1, 5}, the first two contacts each gain 0.75 f
    // and the third is skipped, as 5 lies outside the weights.
    for (size_t k = 0; k < n; ++k) {
        const int32_t s = result.sampleIndices[k];
        if (s < 0 || size_t(s) >= weights.size()) {
            continue;
        }
        const float w = weights[size_t(s)];
        for (size_t c = 0; c < 3; ++c) {
            record.forceAdjoints[k][c] += w * f[c];
        }
    }
}

// Per contact j of the record, s_j = B_j^T v_j: the loss gradient with respect to the contact
// point in the partner's frame. Sums g = sum s_j and h = sum (p_j - c) x s_j.
template <GradTarget G>
void RecordPointGradient(const Registry& registry, entt::entity actor, const ActiveCollision& record,
                         const ContactEvalConfig& config, float dt, const Vec3& c, CollisionResponseResult& scratch,
                         Vec3& g, Vec3& h) {
    // The caller must have checked the record with Carries, because forceAdjoints is indexed below
    // up to the number of contacts without another check.
    const ContactDetectionResult& result = record.result;
    const int n = int(result.sampleIndices.size());
    const ContactParams params =
        GetContactPairParams(RegistryContactRead{&registry}, actor, record.collider, HoldsEdgeContacts(result));
    scratch.Resize(n, false, false, true);
    ComputeCollisionResponseRange<G>(Interval<int>{0, n}, result, params, config, dt, false, false, true, scratch);
    // The points must belong to the same state as the derivative, otherwise the moment arms in h
    // would be measured at the wrong pose.
    const auto& points = G == GradTarget::CurrentState ? result.colliderPositions : result.stageStartPositions;
    g = Vec3{0.0f, 0.0f, 0.0f};
    h = Vec3{0.0f, 0.0f, 0.0f};
    for (size_t j = 0; j < size_t(n); ++j) {
        const Vec3& v = record.forceAdjoints[j];
        const auto& B = scratch.dforce[j];
        Vec3 s;
        for (size_t col = 0; col < 3; ++col) {
            // This is the transposed product: v runs over the rows of B, the force components, and
            // the result is indexed by column, the point's coordinates.
            s[col] = v[0] * B[0][col] + v[1] * B[1][col] + v[2] * B[2][col];
        }
        // A contact without a stored point still counts in g, but its zero arm leaves h unchanged.
        const Vec3 arm = j < points.size() ? Sub(points[j], c) : Vec3{0.0f, 0.0f, 0.0f};
        const Vec3 t = Cross(arm, s);
        for (size_t a = 0; a < 3; ++a) {
            g[a] += s[a];
            h[a] += t[a];
        }
    }
}

// Counts every record, including ones the accumulation later skips, so the result is an upper
// bound for the scratch size. It is 0 when there are no records.
template <typename Records> size_t LargestRecord(const Records& records) {
    size_t most = 0;
    for (const ActiveCollision& r : records.value) {
        most = std::max(most, r.result.sampleIndices.size());
    }
    return most;
}

// True only if there is exactly one adjoint per contact. A record that was never prepared, was
// detected again with another count, or has no contacts gives false.
bool Carries(const ActiveCollision& record) {
    return !record.forceAdjoints.empty() && record.forceAdjoints.size() == record.result.sampleIndices.size();
}

// The previous-state gradient is taken at the start of the stage, so poses are read from
// StageStart, matching the stageStartPositions used for the contact points.
constexpr TimeStep StateOf(GradTarget G) {
    return G == GradTarget::CurrentState ? TimeStep::Current : TimeStep::StageStart;
}

// Contacts of the actor's samples with colliders treated as fixed.
template <GradTarget G>
void AccumulateOneSidedContactAdjoints(const Registry& registry, entt::entity a, const ExperimentalEvalParams& eval,
                                       CollisionResponseResult& scratch) {
    constexpr TimeStep S = StateOf(G);
    const auto* integrator = registry.try_get<CTimeIntegratorState>(a);
    const auto* state = registry.try_get<CRigidState<S>>(a);
    const auto* records = registry.try_get<AsyncRecords>(a);
    auto* out = const_cast<Registry&>(registry).try_get<CDiffContactGrad<G>>(a);
    if (!registry.all_of<TagRigidActor, CQueryActorContactForces>(a) || registry.all_of<TagStaticActor>(a) ||
        integrator == nullptr || state == nullptr || records == nullptr || out == nullptr || records->value.empty()) {
        return;
    }
    // The step's evaluation with the exact force derivative: no PSD projection, no fitted friction.
    const ContactEvalConfig config =
        MakeActorContactEvalConfig(registry, a, eval, /*assemblyFlag=*/false, /*fittedFrictionHessian=*/false);
    // Sized for the largest record up front, so the resize for each record below never asks for
    // more than this.
    scratch.Resize(int(LargestRecord(*records)), false, false, true);
    Vec3 G3{0.0f, 0.0f, 0.0f};
    Vec3 H3{0.0f, 0.0f, 0.0f};
    for (const ActiveCollision& record : records->value) {
        const auto* root = registry.try_get<CRootTransform>(record.collider);
        if (!Carries(record) || root == nullptr) {
            continue;
        }
        const TransformRT& frame = root->worldFromLocalPrev;
        // Brings the actor's position into the collider's frame, where the contact points are
        // given. The moment h is then already about the actor's own position and needs no shift
        // afterwards.
        const Vec3 c = frame.rotation.Conjugate().Rotate(Sub(state->value.translation, frame.translation));
        Vec3 g, h;
        RecordPointGradient<G>(registry, a, record, config, integrator->stageStepSize, c, scratch, g, h);
        // Rotating the summed moment equals summing the moments of rotated vectors, so one
        // rotation per record is enough. Only in world axes may sums from colliders with different
        // orientations be added together.
        const Vec3 wg = frame.rotation.Rotate(g);
        const Vec3 wh = frame.rotation.Rotate(h);
        for (size_t k = 0; k < 3; ++k) {
            G3[k] += wg[k];
            H3[k] += wh[k];
        }
    }
    AddSix(out->value, G3, H3);
}

// Contacts between two rigid bodies: equal and opposite forces, each body's own moment.
template <GradTarget G>
void AccumulateRigidPairContactAdjoints(Registry& registry, entt::entity a, const ExperimentalEvalParams& eval,
                                        CollisionResponseResult& scratch) {
    constexpr TimeStep S = StateOf(G);
    const auto* integrator = registry.try_get<CTimeIntegratorState>(a);
    const auto* state = registry.try_get<CRigidState<S>>(a);
    const auto* records = registry.try_get<SyncRecords>(a);
    auto* out = registry.try_get<CDiffContactGrad<G>>(a);
    if (!registry.all_of<TagRigidActor>(a) || integrator == nullptr || state == nullptr || records == nullptr ||
        out == nullptr || records->value.empty()) {
        return;
    }
    // The step's evaluation with the exact force derivative: no PSD projection, no fitted friction.
    const ContactEvalConfig config =
        MakeActorContactEvalConfig(registry, a, eval, /*assemblyFlag=*/false, /*fittedFrictionHessian=*/false);
    scratch.Resize(int(LargestRecord(*records)), false, false, true);
    for (const ActiveCollision& record : records->value) {
        const entt::entity b = record.collider;
        if (!Carries(record) || !registry.valid(b) || !registry.all_of<TagRigidActor>(b)) {
            continue;
        }
        const auto* partnerState = registry.try_get<CRigidState<S>>(b);
        const auto* inertia = registry.try_get<CRigidBodyInertia>(b);
        auto* partnerOut = registry.try_get<CDiffContactGrad<G>>(b);
        if (partnerState == nullptr || inertia == nullptr || partnerOut == nullptr) {
            continue;
        }
        // Moments are first taken about the partner's centre of mass, given in the partner's
        // frame, so that M can go to the partner directly and is shifted only for the actor.
        const Vec3 cb{inertia->centerOfMass[0], inertia->centerOfMass[1], inertia->centerOfMass[2]};
        Vec3 g, h;
        RecordPointGradient<G>(registry, a, record, config, integrator->stageStepSize, cb, scratch, g, h);
        const Vec3 F = partnerState->value.rotation.Rotate(g);
        const Vec3 M = partnerState->value.rotation.Rotate(h);
        const Vec3 arm = Sub(state->value.translation, partnerState->value.translation);
        // Moves the moment from the partner's position to the actor's. With arm (1, 0, 0), F (0,
        // 2, 0) and M (0, 0, 5), Cross(arm, F) is (0, 0, 2), so the actor gets moment (0, 0, 3).
        AddSix(out->value, F, Sub(M, Cross(arm, F)));
        // Static bodies carry no gradients.
        if (!registry.all_of<TagStaticActor>(b)) {
            // The contact point is relative to the partner, so shifting the partner one way acts
            // like shifting the actor the other way, hence the minus sign. In the example above
            // the partner gets (0, -2, 0) and (0, 0, -5).
            AddSix(partnerOut->value, F, M, -1.0f);
        }
    }
}

} // namespace

void PrepareContactForceAdjoints(Registry& registry, AsyncRecords& async, SyncRecords& sync,
                                 const CCollJacs<CollRole::Collider>* colliderJacs) {
    for (ActiveCollision& r : async.value) {
        SizeAndZero(r);
    }
    for (ActiveCollision& r : sync.value) {
        SizeAndZero(r);
    }
    if (colliderJacs == nullptr) {
        return;
    }
    for (const CollJacEntry& entry : colliderJacs->value) {
        // These records are stored on the other actor, which may not be prepared in its own right.
        // Zeroing one that was already zeroed changes nothing.
        if (ActiveCollision* r = FindReferencedRecord(registry, entry)) {
            SizeAndZero(*r);
        }
    }
}

// Every record must be zeroed before the first seed: an actor's collider entries reach into other
// actors' records, so preparing one actor after seeding another could erase seeds.
void PrepareAllContactForceAdjoints(Registry& registry) {
    auto view = registry.view<CQueryActorContactForces, AsyncRecords, SyncRecords>();
    for (const entt::entity e : view) {
        PrepareContactForceAdjoints(registry, view.get<AsyncRecords>(e), view.get<SyncRecords>(e),
                                    registry.try_get<CCollJacs<CollRole::Collider>>(e));
    }
}

ActiveCollision* FindReferencedRecord(Registry& registry, const CollJacEntry& entry) {
    if (entry._contact == nullptr || !registry.valid(entry._other)) {
        return nullptr;
    }
    const auto find = [&entry](auto* records) -> ActiveCollision* {
        if (records == nullptr) {
            return nullptr;
        }
        for (ActiveCollision& r : records->value) {
            // A record is recognised by the address of its result, not by its contents. The
            // records must therefore stay where they were when the entry was made; moving them in
            // memory breaks the match.
            if (&r.result == entry._contact) {
                return &r;
            }
        }
        return nullptr;
    };
    if (entry._contactType == int32_t(ContactType::Async)) {
        return find(registry.try_get<AsyncRecords>(entry._other));
    }
    if (entry._contactType == int32_t(ContactType::Sync)) {
        return find(registry.try_get<SyncRecords>(entry._other));
    }
    return nullptr;
}

void SeedContactForceAdjoints(Registry& registry, entt::entity entity, const entt::entity* other,
                              const NdArray<float, 3>& g) {
    // A null other selects contacts with every partner.
    const auto matches = [other](entt::entity e) { return other == nullptr || *other == e; };
    if (const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(entity)) {
        const auto seed = [&](auto* records) {
            if (records == nullptr) {
                return;
            }
            for (ActiveCollision& r : records->value) {
                if (matches(r.collider)) {
                    SeedRecord(r, samples->weights, g);
                }
            }
        };
        seed(registry.try_get<AsyncRecords>(entity));
        seed(registry.try_get<SyncRecords>(entity));
    }
    const auto* jacobians = registry.try_get<CCollJacs<CollRole::Collider>>(entity);
    if (jacobians == nullptr) {
        return;
    }
    // Where the entity is the collider, the force on it is the reverse of the one on the sampled
    // actor. If both sides are seeded, the adjoint holds the difference: weight 0.5 with f of 3
    // from the actor and 1 from the collider leaves 0.5 * 3 - 0.5 * 1 = 1.
    const Vec3 reaction{-g[0], -g[1], -g[2]};
    for (const CollJacEntry& entry : jacobians->value) {
        if (!registry.valid(entry._other) || !matches(entry._other) ||
            registry.all_of<CRequiresFarSdfEvaluation>(entry._other)) {
            continue;
        }
        // The weights come from the actor that owns the samples, because the record's sample
        // indices refer to its samples and not to the collider's.
        const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(entry._other);
        ActiveCollision* record = FindReferencedRecord(registry, entry);
        if (samples != nullptr && record != nullptr) {
            SeedRecord(*record, samples->weights, reaction);
        }
    }
}

void AccumulateContactForceAdjoints(Registry& registry) {
    // Cleared before any early return, so that without simulation parameters the gradients read as
    // zero instead of keeping old values. It must also finish for all bodies first, since the pair
    // pass writes to partners as well as to the member being visited.
    auto both = registry.view<CDiffContactGrad<GradTarget::CurrentState>, CDiffContactGrad<GradTarget::PreviousState>>();
    for (const entt::entity e : both) {
        auto& current = both.get<CDiffContactGrad<GradTarget::CurrentState>>(e).value;
        auto& previous = both.get<CDiffContactGrad<GradTarget::PreviousState>>(e).value;
        std::fill(current.Data(), current.Data() + current.Rows(), 0.0f);
        std::fill(previous.Data(), previous.Data() + previous.Rows(), 0.0f);
    }
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    if (simulation == nullptr) {
        return;
    }
    const ExperimentalEvalParams& eval = simulation->experimentalEval;
    // Working memory for the response results starts on the stack. The declaration order matters:
    // scratch is destroyed first, while the arena and the block it draws from still exist.
    alignas(16) unsigned char block[32768];
    FiloAllocator arena(block, sizeof(block));
    CollisionResponseResult scratch(&arena);
    // The view walks the islands from the last stored to the first.
    auto islands = registry.view<CIslandDescendants>();
    for (const entt::entity island : islands) {
        const std::vector<entt::entity>& members = islands.get<CIslandDescendants>(island).actors;
        // The passes run one after another because they share scratch, and two members touching
        // the same partner add to the same gradient. The fixed order also keeps the rounding of
        // the float sums repeatable.
        for (const entt::entity a : members) {
            AccumulateOneSidedContactAdjoints<GradTarget::CurrentState>(registry, a, eval, scratch);
        }
        for (const entt::entity a : members) {
            AccumulateRigidPairContactAdjoints<GradTarget::CurrentState>(registry, a, eval, scratch);
        }
        for (const entt::entity a : members) {
            AccumulateOneSidedContactAdjoints<GradTarget::PreviousState>(registry, a, eval, scratch);
        }
        for (const entt::entity a : members) {
            AccumulateRigidPairContactAdjoints<GradTarget::PreviousState>(registry, a, eval, scratch);
        }
    }
}

} // namespace tarvo
