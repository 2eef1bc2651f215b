/*
 * Turns the contact records a step leaves on the actors into flat, caller-readable outputs: sample
 * positions, signed distances, surface points of a grid collider, world-space contact points, node
 * forces, and a force and torque per partner. Contacts where the actor owns the samples come from
 * its Async and Sync records; contacts where a partner owns them come from the actor's
 * collider-side Jacobian entries, whose force is negated when summed per partner. Both paths share
 * the same readers, which choose the sample owner's poses, check the record's array sizes and
 * rotate forces to world space. A diverged step gives outputs that are valid but empty. When some
 * pair has contacts without forces, the contact-point and force updates return before they clear
 * anything.
 */
#include "contact/tarvo_contact_queries.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

#include "contact/tarvo_contact_sample_faces.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_scene_components.h"
#include "system/tarvo_island_members.h"

namespace tarvo {

namespace {

using Registry = ContactQueryRegistry;
using Vec3 = NdArray<float, 3>;
using Columns = NdArray<Simd<float, 4>, 3>;
using AsyncRecords = CActiveCollisions<ContactType::Async, TimeStep::Current>;
using SyncRecords = CActiveCollisions<ContactType::Sync, TimeStep::Current>;

// The smallest normal float: keeps a zero gradient from dividing by zero.
constexpr float kTiny = std::numeric_limits<float>::min();

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec3 Scale(const Vec3& a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}

using vec3::Cross;
float Norm(const Vec3& a) {
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

void AddTo(Vec3& sum, const Vec3& v, float sign = 1.0f) {
    for (size_t c = 0; c < 3; ++c) {
        sum[c] += sign * v[c];
    }
}

// The matrix is stored by columns, so m[c][r] is row r of column c and the sum is the ordinary
// product m v. The fourth lane of each column is not read.
Vec3 Apply(const Columns& m, const Vec3& v) {
    Vec3 out;
    for (size_t r = 0; r < 3; ++r) {
        out[r] = m[0][r] * v[0] + m[1][r] * v[1] + m[2][r] * v[2];
    }
    return out;
}

void Append3(DynamicArray<float>& out, const Vec3& v) {
    out.push_back(v[0]);
    out.push_back(v[1]);
    out.push_back(v[2]);
}

// An actor without a status component counts as not diverged, so its records are read as usual.
bool Diverged(const CConvergenceStatus* status) {
    return status != nullptr && status->stepStatus == ConvergenceStatus::Diverged;
}

// Gives an empty handle when the registry has no scene handle, when the scene value is 0, or when
// the entity is null. The null test compares the index bits alone, so it holds whatever version
// bits the entity carries.
ActorHandle HandleOf(const Registry& registry, entt::entity entity) {
    const CSceneHandle* scene = registry.ctx().find<CSceneHandle>();
    if (scene == nullptr || scene->value == 0 || entt::to_entity(entity) == entt::entity_traits::index_mask) {
        return ActorHandle{};
    }
    return ActorHandle::FromParts(scene->value, entt::to_integral(entity));
}

// The poses through which one sample owner's contacts are read. A partner that is not in the
// reader's island may still be stepping, so its previous pose (which no step task writes) stands
// in for its moving ones; partners of synchronous contact always share the island.
struct OwnerPoses {
    // Places the samples: the previous pose for deformables, whose samples the step moved in
    // that frame.
    TransformRT samples;
    // The pose at the stage start, for the sample velocities.
    TransformRT stageStart;
    // Also selects the frame in which Async forces are read; see WorldForce.
    bool deformable = false;
};

OwnerPoses PosesOf(const Registry& registry, entt::entity owner, entt::entity reader) {
    const CRootTransform& root = registry.get<CRootTransform>(owner);
    OwnerPoses poses;
    poses.deformable = registry.all_of<TagDeformableActor>(owner);
    bool stepping = false;
    // An actor reading its own samples takes its own moving poses. A partner counts as stepping
    // only if both actors have island info, the partner's island is set and the two islands
    // differ; if any of this fails, its ordinary poses are used.
    if (owner != reader) {
        const auto* own = registry.try_get<CIslandMemberInfo>(owner);
        const auto* theirs = registry.try_get<CIslandMemberInfo>(reader);
        stepping = own != nullptr && theirs != nullptr && own->island != entt::null && own->island != theirs->island;
    }
    if (stepping) {
        // With the same pose for both ends of the stage, the pose adds nothing to the sample
        // velocity; what remains is the samples' motion inside that frame.
        poses.samples = poses.stageStart = root.worldFromLocalPrev;
        return poses;
    }
    poses.samples = poses.deformable ? root.worldFromLocalPrev : root.worldFromLocal;
    // A rigid owner moves by its pose, so the stage-start pose is needed to measure its velocity.
    // For other owners the pose is the same at both ends and the velocity comes from the change of
    // the sample positions themselves.
    poses.stageStart = registry.all_of<TagRigidActor>(owner) ? root.worldFromLocalStageStart : poses.samples;
    return poses;
}

// The collider frame of contact k: one shared entry, or one per contact.
const Columns& FrameOf(const ContactDetectionResult& contact, size_t k) {
    return contact.colliderRotations.size() == 1 ? contact.colliderRotations[0] : contact.colliderRotations[k];
}

// The world force of contact k: the assembly's force (collider frame, per unit area) times the
// sample's weight; asynchronous contact of a deformable is kept in the owner's frame.
Vec3 WorldForce(const ContactDetectionResult& contact, size_t k, float weight, const OwnerPoses& poses,
                ContactType type) {
    // A force per area of (0, 0, 200) on a sample of weight 0.01 gives (0, 0, 2) here, still in
    // the stored frame. The branch below decides which rotation takes it to world space; using the
    // collider's frame for a deformable's Async contact would turn it twice or wrongly.
    const Vec3 f = Scale(contact.forcePerUnitArea[k], weight);
    if (poses.deformable && type == ContactType::Async) {
        return poses.samples.rotation.Rotate(f);
    }
    return Apply(FrameOf(contact, k), f);
}

// Whether the pair's records are complete: a force per contact (the assembly keeps them for
// queried actors) and a frame for each.
bool Readable(const ContactDetectionResult& collisionResult) {
    // Callers index the parallel arrays by contact without further size checks, so a record must
    // pass here first. An empty record passes with either no frame or one. The stage-start
    // positions are not covered, which is why the contact-point reader tests their count itself.
    const size_t numContacts = collisionResult.colliderPositions.size();
    TARVO_ASSERT_MSG(numContacts == collisionResult.forcePerUnitArea.size(),
                     "Expected a force vector for every contact between this pair of entities");
    const size_t frames = collisionResult.colliderRotations.size();
    return numContacts == collisionResult.forcePerUnitArea.size() &&
           numContacts == collisionResult.sampleIndices.size() &&
           collisionResult.sdfInfo.distances.size() == numContacts &&
           collisionResult.sdfInfo.gradients.size() == numContacts && (frames == 1 || frames == numContacts);
}

// Where a sample of the owner lies on its surface; false (nothing written) when the owner keeps no
// surface the sample can be placed on.
// On the triangle surface of a rigid body or shell, else on the boundary of a tetrahedral body.
bool LocateSample(const CFemSurfaceDiscretizationLite* surface, const CFemBoundaryDiscretization* boundary,
                  int32_t sample, int32_t& face, NdArray<int32_t, 3>* nodes, Vec3& weights) {
    // The surface takes precedence: if it is present and cannot place the sample, the boundary is
    // not tried. A null nodes pointer means the caller needs only the face and the weights.
    if (surface != nullptr) {
        return contact::LocateContactSampleOnFace(*surface, sample, &face, nodes, weights);
    }
    return boundary != nullptr && contact::LocateContactSampleOnFace(boundary->value, sample, &face, nodes, weights);
}

// Reads one pair's record, with actorA as the owner of the samples and actorB as the collider; the
// reader is whichever of the two is being queried and only affects the choice of poses. Each
// contact can append a point, spread its force over the three nodes of its face, or both,
// depending on which outputs are non-null. Points are appended, so the caller clears the list
// before its first pair.
void AppendActiveContactsWorldSpace(const Registry& registry, entt::entity reader, entt::entity actorA,
                                    entt::entity actorB, const ContactDetectionResult& contact, ContactType type,
                                    DynamicArray<QueryContactPoint>* outPoints, contact::NodeForceMap* outNodeForces) {
    const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(actorA);
    const auto* stageStartSamples = registry.try_get<CContactSamples<TimeStep::StageStart>>(actorA);
    const auto* boundaryDiscretization = registry.try_get<CFemBoundaryDiscretization>(actorA);
    const auto* surfaceDiscretization = registry.try_get<CFemSurfaceDiscretizationLite>(actorA);
    const bool isRodActor = registry.all_of<TagRodActor>(actorA);
    TARVO_ASSERT_MSG(boundaryDiscretization || surfaceDiscretization || isRodActor,
                     "Colliding actor must have a boundary or surface discretization unless it is a rod actor");
    TARVO_ASSERT_MSG(!outNodeForces || !isRodActor, "Node contact forces not supported for rod actors");
    // Rod samples have no face nodes to receive a force, so the node output is dropped and the
    // points are still written.
    if (isRodActor) {
        outNodeForces = nullptr;
    }
    if (!Readable(contact)) {
        return;
    }
    const OwnerPoses poses = PosesOf(registry, actorA, reader);
    const auto* integrator = registry.try_get<CTimeIntegratorState>(actorA);
    const float h = integrator != nullptr ? integrator->stageStepSize : 0.0f;
    // Before any stage ran there is no interval to measure velocities over.
    const float invH = h > 0.0f ? 1.0f / h : 0.0f;
    const ActorHandle handleA = HandleOf(registry, actorA);
    const ActorHandle handleB = HandleOf(registry, actorB);
    const size_t n = contact.colliderPositions.size();
    // Without a stage-start position per contact the relative motion is taken as zero, and the
    // collider's point then gets the same velocity as the sample.
    const bool stageStartKnown = contact.stageStartPositions.size() == n;
    for (size_t k = 0; k < n; ++k) {
        const int32_t s = contact.sampleIndices[k];
        // The index comes from the record while the positions come from the actor's current
        // samples; an index outside them drops that contact and leaves the others.
        if (s < 0 || size_t(s) >= samples.positions.size()) {
            continue;
        }
        const float w = samples.weights[size_t(s)];
        const Vec3 force = WorldForce(contact, k, w, poses, type);
        int32_t face = 0;
        NdArray<int32_t, 3> nodes{};
        Vec3 coords{0.0f, 0.0f, 0.0f};
        const bool located = LocateSample(surfaceDiscretization, boundaryDiscretization, s, face,
                                           outNodeForces ? &nodes : nullptr, coords);
        if (outPoints != nullptr) {
            const Columns& frame = FrameOf(contact, k);
            const Vec3 g = Apply(frame, contact.sdfInfo.gradients[k]);
            // The gradient need not have unit length, so it is normalised before the distance is
            // laid along it. A zero gradient gives 0 times about 8.5e37, which is still zero: the
            // normal is then the zero vector and posB equals posA.
            const Vec3 normal = Scale(g, 1.0f / (Norm(g) + kTiny));
            const float d = contact.sdfInfo.distances[k];
            QueryContactPoint& point = outPoints->emplace_back();
            point.actorA = handleA;
            point.actorB = handleB;
            point.distance = d;
            point.posA = poses.samples.TransformPoint(samples.positions[size_t(s)]);
            // Steps back from the sample along the normal by the signed distance. With posA at
            // height 0.498, normal (0, 0, 1) and distance -0.002, posB lies at height 0.5, so a
            // penetrating sample gets a point outside itself on the collider's surface.
            point.posB = Sub(point.posA, Scale(normal, d));
            point.normal = normal;
            point.force = force;
            // A sample with no stage-start counterpart uses its current local position, so its
            // velocity then reflects the owner's pose change alone.
            const bool stageStartSample =
                stageStartSamples != nullptr && size_t(s) < stageStartSamples->positions.size();
            const Vec3& p0 = stageStartSample ? stageStartSamples->positions[size_t(s)] : samples.positions[size_t(s)];
            // World displacement since the stage start over the stage length: 0.002 m in a stage
            // of 0.01 s gives 0.2 m/s. With invH at 0 the velocity is zero.
            point.pointVelocityA = Scale(Sub(point.posA, poses.stageStart.TransformPoint(p0)), invH);
            const Vec3 relative =
                stageStartKnown ? Sub(contact.colliderPositions[k], contact.stageStartPositions[k]) : Vec3{};
            // The relative term is how far the sample moved in the collider's frame, rotated to
            // world. Taking it from the sample's velocity leaves that of the collider at the
            // contact: 0.2 m/s for the sample and 0.0005 m of relative motion in 0.01 s give 0.2 -
            // 0.05 = 0.15 m/s.
            point.pointVelocityB = Sub(point.pointVelocityA, Scale(Apply(frame, relative), invH));
            point.sampleIndex = s;
            point.intWeight = w;
            // A sample that lies on no known face still yields a point, with element 0 and zero
            // coordinates. On a located sample the coordinates are the weights of the face's
            // nodes.
            point.elementIndex = located ? face : 0;
            point.parametricCoords = located ? coords : Vec3{};
        }
        if (outNodeForces != nullptr && located) {
            // The coordinates share the force out among the face's nodes, so an unlocated sample
            // adds nothing to the node forces although its point is reported.
            contact::AccumulateNodeContactForce(*outNodeForces, nodes, force, coords);
        }
    }
}

// Adds one pair's force and torque to the partner's entry (subtracts them on the reaction side,
// where the partner owns the samples and the forces act on it).
void AccumulateActorContactForces(const Registry& registry, entt::entity entity, entt::entity partner,
                                  const ContactDetectionResult& contact, ContactType type, bool reaction,
                                  const Vec3* centreOfMass, DynamicArray<ActorContactForce>& forces) {
    // The samples, weights and poses belong to the owner, which on the reaction side is the
    // partner; the entity stays the reader in both cases.
    const entt::entity owner = reaction ? partner : entity;
    Vec3 force{0.0f, 0.0f, 0.0f};
    Vec3 torque{0.0f, 0.0f, 0.0f};
    if (Readable(contact)) {
        const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(owner);
        const OwnerPoses poses = PosesOf(registry, owner, entity);
        for (size_t k = 0; k < contact.colliderPositions.size(); ++k) {
            const int32_t s = contact.sampleIndices[k];
            if (s < 0 || size_t(s) >= samples.positions.size()) {
                continue;
            }
            const Vec3 f = WorldForce(contact, k, samples.weights[size_t(s)], poses, type);
            AddTo(force, f);
            if (centreOfMass != nullptr) {
                // The lever arm runs from the entity's centre of mass to the contact sample, even
                // when the sample belongs to the partner. Without a centre the torque stays zero.
                const Vec3 at = poses.samples.TransformPoint(samples.positions[size_t(s)]);
                AddTo(torque, Cross(Sub(at, *centreOfMass), f));
            }
        }
    }
    const float sign = reaction ? -1.0f : 1.0f;
    const uint32_t other = entt::to_integral(partner);
    // One entry per partner, however many records the pair has. If the Async record gives (0, 0,
    // 2) and a collider-side record of the same partner sums to (0, 0, -5), the entry ends at (0,
    // 0, 2) + (0, 0, 5) = (0, 0, 7). A pair whose record is not readable still gets an entry, with
    // zero contribution.
    for (ActorContactForce& entry : forces) {
        if (entry.other == other) {
            AddTo(entry.force, force, sign);
            AddTo(entry.torque, torque, sign);
            return;
        }
    }
    forces.push_back({other, Scale(force, sign), Scale(torque, sign)});
}

// The order of the tests matters: the registry may only be asked for components of a valid entity.
// The last test guarantees the samples and root transform that the readers fetch from the partner
// without checking.
bool SkipsPartner(const Registry& registry, const CollJacEntry& entry) {
    return entry._contact == nullptr || !registry.valid(entry._other) ||
           registry.all_of<CRequiresFarSdfEvaluation>(entry._other) ||
           !registry.all_of<CContactSamples<TimeStep::Current>, CRootTransform>(entry._other);
}

// The assembly keeps a pair's per-contact forces only while one of the pair is queried, so the
// records a step left before a query was registered have contacts and no forces. A zero-length step
// right after the registration refreshes the queries from those records: the outputs then stay
// without a result until a step assembles the pairs again, as for any query before its first step.
bool ForcesKept(const ContactDetectionResult& contact) {
    return contact.colliderPositions.empty() || !contact.forcePerUnitArea.empty();
}

// A single pair without its forces refuses the whole refresh, since a partial sum would look like
// a complete result. Collider-side entries that the readers skip are left out here too, so they
// cannot hold back the result.
bool EveryPairKeptItsForces(const Registry& registry, const AsyncRecords& async, const SyncRecords& sync,
                            const CCollJacs<CollRole::Collider>* colliderJacs) {
    const auto kept = [](const ActiveCollision& r) { return ForcesKept(r.result); };
    if (!std::all_of(async.value.begin(), async.value.end(), kept) ||
        !std::all_of(sync.value.begin(), sync.value.end(), kept)) {
        return false;
    }
    if (colliderJacs != nullptr) {
        for (const CollJacEntry& j : colliderJacs->value) {
            if (!SkipsPartner(registry, j) && !ForcesKept(*j._contact)) {
                return false;
            }
        }
    }
    return true;
}

struct DistanceCandidate {
    int32_t sample = 0;
    float distance = 0.0f;
    Vec3 position{};
    Vec3 gradient{};
};

// Gathers the distance readings of one record list into out, several per sample if the sample is
// near several colliders. A null list adds nothing. Positions and gradients are given in world
// space, and the gradient keeps its stored length.
template <typename Records>
void CollectDistances(const Records* records, const CContactSamples<TimeStep::Current>& samples,
                      const TransformRT& worldFromLocal, std::vector<DistanceCandidate>& out) {
    if (records == nullptr) {
        return;
    }
    for (const ActiveCollision& record : records->value) {
        const ContactDetectionResult& r = record.result;
        // These records are not passed through Readable, because distances do not need forces. The
        // shortest of the three arrays bounds the loop, and the frame test below keeps FrameOf in
        // range: with no frames every contact is skipped.
        const size_t n = std::min({r.sampleIndices.size(), r.sdfInfo.distances.size(), r.sdfInfo.gradients.size()});
        const size_t frames = r.colliderRotations.size();
        for (size_t k = 0; k < n; ++k) {
            const int32_t s = r.sampleIndices[k];
            if (s < 0 || size_t(s) >= samples.positions.size() || (frames != 1 && k >= frames)) {
                continue;
            }
            out.push_back({s, r.sdfInfo.distances[k], worldFromLocal.TransformPoint(samples.positions[size_t(s)]),
                           Apply(FrameOf(r, k), r.sdfInfo.gradients[k])});
        }
    }
}

// Compares exactly, component by component. Opposite quaternions describe the same rotation but
// count as different here, which costs a needless transform and does not change the result beyond
// rounding.
bool SameTransform(const TransformRT& a, const TransformRT& b) {
    return a.rotation.x == b.rotation.x && a.rotation.y == b.rotation.y && a.rotation.z == b.rotation.z &&
           a.rotation.w == b.rotation.w && a.translation[0] == b.translation[0] &&
           a.translation[1] == b.translation[1] && a.translation[2] == b.translation[2];
}

} // namespace

// Copies the samples as three floats each, then re-expresses them in the current local frame for a
// soft actor that uses recentring and whose frame has moved. Other actors keep the plain copy.
void UpdateQueryContactSamples(const CContactSamples<TimeStep::Current>& samples, const CRootTransform& root,
                               const RecenteringParams* recentering, ecs::OptionalTag<TagSoftActor> isSoft,
                               CQueryContactSamples& output) {
    // Four samples become 12 floats, so the copy below moves 48 bytes and relies on the positions
    // being stored without gaps. The empty case skips the copy because memcpy must not be given a
    // null pointer, even for zero bytes.
    output.positions.Resize(3 * samples.positions.size());
    if (!samples.positions.empty()) {
        std::memcpy(output.positions.data(), samples.positions.data(), output.positions.size() * sizeof(float));
    }
    if (recentering == nullptr || !isSoft || !recentering->useRecentering) {
        return;
    }
    if (SameTransform(root.worldFromLocal, root.worldFromLocalPrev) || samples.positions.empty()) {
        return;
    }
    // Recentring moved the local frame after the step: inverse(current) after previous.
    const TransformRT relative = root.worldFromLocal.Inverse() * root.worldFromLocalPrev;
    float* values = output.positions.data();
    ParallelForRange("TransformPoints", 0, int(samples.positions.size()), 8192, INT_MAX,
                     [values, &relative](int begin, int end) {
                         // Each index reads and writes its own three floats, so the ranges can run
                         // in parallel in place.
                         for (int i = begin; i < end; ++i) {
                             float* p = values + 3 * size_t(i);
                             const Vec3 moved = relative.TransformPoint({p[0], p[1], p[2]});
                             p[0] = moved[0];
                             p[1] = moved[1];
                             p[2] = moved[2];
                         }
                     });
}

// Reports one reading per sample, the smallest distance over all its colliders, sorted by sample
// index. The four arrays stay in step: entry i has one index, one distance, and three floats each
// of position and gradient starting at 3 i.
void UpdateQuerySdfDistances(const CContactSamples<TimeStep::Current>& samples, const CRootTransform& root,
                             const AsyncRecords* async, const SyncRecords* sync,
                             const CRequiresFarSdfEvaluation* farSdf, const CConvergenceStatus* status,
                             CQuerySdfDistances& output) {
    output.sampleIndices.Clear();
    output.distances.Clear();
    output.worldPositions.Clear();
    output.distanceGrads.Clear();
    output.stepDiverged = Diverged(status);
    if (!output.stepDiverged) {
        std::vector<DistanceCandidate> candidates;
        // Async readings are collected first, so on equal distances they win over Sync ones.
        CollectDistances(async, samples, root.worldFromLocal, candidates);
        CollectDistances(sync, samples, root.worldFromLocal, candidates);
        // By sample, each in the order it was found: the first of a sample's smallest distances
        // stays, and the readings come out sorted by sample so that runs compare equal.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const DistanceCandidate& a, const DistanceCandidate& b) { return a.sample < b.sample; });
        size_t kept = 0;
        // Compacts the sorted list in place; kept never exceeds i, so no unread candidate is
        // overwritten. For (7, 0.02), (3, 0.01), (7, 0.01) the sort gives 3, 7, 7 and the loop
        // keeps (3, 0.01), then replaces 0.02 by 0.01 for sample 7. The strict comparison leaves
        // the earlier reading on a tie.
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (kept > 0 && candidates[kept - 1].sample == candidates[i].sample) {
                if (candidates[i].distance < candidates[kept - 1].distance) {
                    candidates[kept - 1] = candidates[i];
                }
                continue;
            }
            candidates[kept++] = candidates[i];
        }
        output.sampleIndices.Reserve(kept);
        output.distances.Reserve(kept);
        output.worldPositions.Reserve(3 * kept);
        output.distanceGrads.Reserve(3 * kept);
        for (size_t i = 0; i < kept; ++i) {
            output.sampleIndices.push_back(candidates[i].sample);
            output.distances.push_back(candidates[i].distance);
            Append3(output.worldPositions, candidates[i].position);
            Append3(output.distanceGrads, candidates[i].gradient);
        }
    }
    output.isValid = true;
    output.maxSdfFarDistanceEvaluation = farSdf != nullptr ? farSdf->farDistance : 0.0f;
}

// Finds points on the zero surface of a grid collider by scattering points through its local
// bounding box and projecting them repeatedly along the gradient. Results are in the collider's
// local frame, three floats per point and per normal. Any other kind of collider leaves both
// outputs empty.
void UpdateQuerySdfSurface(const CSdfCollider& collider, const CBoundingVolume<TimeStep::Current>& volume,
                           CQuerySdfSurface& output) {
    output.points.Clear();
    output.normals.Clear();
    const auto* grid = dynamic_cast<const GridSdf*>(collider.sdf.get());
    if (grid == nullptr || !grid->HasGrid()) {
        return;
    }
    const Aabb box = BoundingAabb(volume.localShape);
    int32_t counts[3];
    float steps[3];
    for (int a = 0; a < 3; ++a) {
        const float extent = box.max[a] - box.min[a];
        const float cells = std::isfinite(extent) ? std::trunc(extent / 0.005f) : 2.0f;
        // Between 2 and 32 points per axis, so at most 32768 in total, and the divisor of the step
        // is at least 1. An extent of 0.052 gives 10 points with a step of 0.052 / 9, about
        // 0.0058, so the first and last points lie on the box's faces.
        counts[a] = int32_t(std::clamp(cells, 2.0f, 32.0f));
        steps[a] = extent / float(counts[a] - 1);
    }
    std::vector<Vec3> working;
    working.reserve(size_t(counts[0]) * size_t(counts[1]) * size_t(counts[2]));
    float x = box.min[0];
    // The integer counters fix how many points are made; the coordinates are summed, so rounding
    // may shift the last one slightly but cannot add or lose a point.
    for (int32_t i = 0; i < counts[0]; ++i, x += steps[0]) {
        float y = box.min[1];
        for (int32_t j = 0; j < counts[1]; ++j, y += steps[1]) {
            float z = box.min[2];
            for (int32_t k = 0; k < counts[2]; ++k, z += steps[2]) {
                working.push_back({x, y, z});
            }
        }
    }
    const TransformRT identity{};
    const ContactDetectionParams params{0.01f, true};
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    std::vector<Vec3> next;
    // Each pass measures the remaining points anew, because one step along the gradient lands on
    // the surface only where the field is a true distance near the point. Points the search does
    // not return drop out, as do those still too far off after the fifth pass.
    for (int pass = 0; pass < 5 && !working.empty(); ++pass) {
        indices.Clear();
        positions.Clear();
        info.distances.Clear();
        info.gradients.Clear();
        bool unit = false;
        FindPointContactsT<GridSdf>(Span<const Vec3>(working.data(), working.size()), grid, params, identity, indices,
                                    positions, info, unit);
        next.clear();
        for (size_t c = 0; c < indices.size(); ++c) {
            const Vec3& g = info.gradients[c];
            const Vec3 normal = Scale(g, 1.0f / (Norm(g) + kTiny));
            const float d = info.distances[c];
            const Vec3 projected = Sub(positions[c], Scale(normal, d));
            // A point within 0.001 is stored after its projection, with the normal from before it.
            // One at distance 0.004 is moved by 0.004 and goes to the next pass, which stores it
            // if the new distance is small enough.
            if (std::fabs(d) <= 0.001f) {
                Append3(output.points, projected);
                Append3(output.normals, normal);
            } else {
                next.push_back(projected);
            }
        }
        working.swap(next);
    }
}

void UpdateQueryActiveContactsWorldSpace(const Registry& registry, entt::entity entity,
                                         entt::get_t<TagQueryActiveContacts>,
                                         entt::exclude_t<CRequiresFarSdfEvaluation>, const AsyncRecords& async,
                                         const SyncRecords& sync, const CCollJacs<CollRole::Collider>* colliderJacs,
                                         const CConvergenceStatus* status, CQueryContactPoints* points,
                                         CQueryNodeContactForces* nodeForces) {
    // Either output may be absent; the other is still filled.
    if (points == nullptr && nodeForces == nullptr) {
        return;
    }
    const bool diverged = Diverged(status);
    // Checked before the outputs are cleared, so on refusal they keep their content and flags. A
    // diverged step skips the check because its records are not read at all.
    if (!diverged && !EveryPairKeptItsForces(registry, async, sync, colliderJacs)) {
        return;
    }
    DynamicArray<QueryContactPoint>* outPoints = points != nullptr ? &points->contacts : nullptr;
    contact::NodeForceMap* outNodes = nodeForces != nullptr ? &nodeForces->accumulator : nullptr;
    if (outPoints != nullptr) {
        outPoints->Clear();
    }
    if (outNodes != nullptr) {
        outNodes->clear();
    }
    if (!diverged) {
        for (const ActiveCollision& r : async.value) {
            AppendActiveContactsWorldSpace(registry, entity, entity, r.collider, r.result, ContactType::Async,
                                           outPoints, outNodes);
        }
        for (const ActiveCollision& r : sync.value) {
            AppendActiveContactsWorldSpace(registry, entity, entity, r.collider, r.result, ContactType::Sync, outPoints,
                                           outNodes);
        }
        // Here the partner owns the samples, so it is actorA and the force in the point is the one
        // acting on it. The node output is withheld, since the face nodes would be the partner's
        // and not this entity's.
        if (colliderJacs != nullptr && outPoints != nullptr) {
            for (const CollJacEntry& j : colliderJacs->value) {
                if (!SkipsPartner(registry, j)) {
                    AppendActiveContactsWorldSpace(registry, entity, j._other, entity, *j._contact, ContactType::Sync,
                                                   outPoints, nullptr);
                }
            }
        }
    }
    if (points != nullptr) {
        points->stepDiverged = diverged;
        points->isValid = true;
    }
    if (nodeForces != nullptr) {
        nodeForces->forces.Clear();
        nodeForces->forces.Reserve(outNodes->size());
        for (const auto& [node, force] : *outNodes) {
            nodeForces->forces.push_back({node, force});
        }
        // Sorting by node makes the order independent of how the accumulator iterates.
        std::sort(nodeForces->forces.begin(), nodeForces->forces.end(),
                  [](const NodeContactForce& a, const NodeContactForce& b) { return a.node < b.node; });
        nodeForces->stepDiverged = diverged;
        nodeForces->isValid = true;
    }
}

// Sums the contact forces on the entity per partner, from the records it owns and, with the sign
// reversed, from those where it is the collider. Torques are taken about the rigid state's
// translation; an actor without the rigid tag gets zero torques.
void UpdateQueryActorContactForces(const Registry& registry, entt::entity entity,
                                   entt::exclude_t<CRequiresFarSdfEvaluation>,
                                   const CContactSamples<TimeStep::Current>&, const AsyncRecords& async,
                                   const SyncRecords& sync, const CCollJacs<CollRole::Collider>* colliderJacs,
                                   const CRigidState<TimeStep::Current>* rigidState, const CConvergenceStatus* status,
                                   ecs::OptionalTag<TagRigidActor> isRigid, CQueryActorContactForces& output) {
    const bool hasRigidActorTag = isRigid;
    TARVO_ASSERT_MSG(!hasRigidActorTag || rigidState, "Rigid actors must have a rigid state");
    const bool diverged = Diverged(status);
    if (!diverged && !EveryPairKeptItsForces(registry, async, sync, colliderJacs)) {
        return;
    }
    output.forces.Clear();
    output.stepDiverged = diverged;
    if (!output.stepDiverged) {
        const Vec3* centre = hasRigidActorTag && rigidState != nullptr ? &rigidState->value.translation : nullptr;
        // An upper bound on the entries, as several records of one partner merge into one.
        output.forces.Reserve(async.value.size() + sync.value.size() +
                              (colliderJacs != nullptr ? colliderJacs->value.size() : 0));
        for (const ActiveCollision& r : async.value) {
            AccumulateActorContactForces(registry, entity, r.collider, r.result, ContactType::Async, false, centre,
                                         output.forces);
        }
        for (const ActiveCollision& r : sync.value) {
            AccumulateActorContactForces(registry, entity, r.collider, r.result, ContactType::Sync, false, centre,
                                         output.forces);
        }
        if (colliderJacs != nullptr) {
            for (const CollJacEntry& j : colliderJacs->value) {
                if (!SkipsPartner(registry, j)) {
                    AccumulateActorContactForces(registry, entity, j._other, *j._contact, ContactType::Sync, true,
                                                 centre, output.forces);
                }
            }
        }
    }
    output.isValid = true;
}

} // namespace tarvo
