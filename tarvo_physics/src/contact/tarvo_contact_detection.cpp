#include "contact/tarvo_contact_detection.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log_once.h"

#include "actor/tarvo_contact_tolerances.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_crossings.h"
#include "contact/tarvo_edge_contacts.h"
#include "contact/tarvo_thin_parts.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "kernels/tarvo_prefetch.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const BoundingVolume kUnbounded = Sphere{{0.0f, 0.0f, 0.0f}, kInfinity};

template <TimeStep S> const TransformRT& PlacementOf(const Registry& registry, entt::entity e) {
    const CRootTransform& root = registry.get<CRootTransform>(e);
    if constexpr (S == TimeStep::StageStart) {
        return GetStageStartTransform(registry, e, root);
    } else {
        return root.worldFromLocal;
    }
}

// The pose of the collider in the colliding actor's frame.
TransformRT Relative(const TransformRT& colliding, const TransformRT& collider) {
    return colliding.Inverse() * collider;
}

bool IsEmptyMapping(const BaseMap* map) { return map == nullptr; }

template <TimeStep S> const BaseMap* MappingOf(const Registry& registry, entt::entity collider) {
    const auto* mapping = registry.try_get<CSdfMapping<S>>(collider);
    return mapping != nullptr ? mapping->map : nullptr;
}

// ---- queries

template <typename Shape>
void RunPrimitiveQuery(const Shape* shape, const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    const TransformRT rel = Relative(in.collidingTransform, in.colliderTransform);
    FindPointContactsParallel<Shape>(in.points, shape, in.params, rel, *out.contactIndices, *out.positions,
                                     *out.sdfInfo, *out.unitGradients, kPointQueryGrain);
}

void SphereQuery(const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    const Sphere shape = in.registry->get<CSphereCollider>(in.collider).value;
    RunPrimitiveQuery(&shape, in, out);
}
// How deep a point lies inside the box (the distance to its nearest face; negative outside).
float DepthInBox(const Obb& box, const Vec3& point) {
    // The box's frame carries box coordinates b to the collider's as R b + t.
    const Vec3 d{point[0] - box.transform.translation[0], point[1] - box.transform.translation[1],
                 point[2] - box.transform.translation[2]};
    float depth = kInfinity;
    for (int k = 0; k < 3; ++k) {
        const float b = box.transform.rotation[0][k] * d[0] + box.transform.rotation[1][k] * d[1] +
                        box.transform.rotation[2][k] * d[2];
        depth = std::min(depth, box.halfExtents[k] - std::fabs(b));
    }
    return depth;
}

// A rigid body's sample that lay deeper inside a box than the contact band at the stage start (a
// body set inside it) reads no deeper than the band's deep end: its penalty, and the friction it
// carries, stay those of a sample at the band's bottom, and the stage's solve takes the body to
// the face without the push that a centimetres-deep sample's penalty gives (three 2 cm cubes set
// inside a box-collider bowl left at 112 m/s at h = 1/240, the solve Stopped at its cap). A sample
// that enters during the stage, as a thrown body's, keeps its depth.
void HoldSetInsideToTheBand(const Obb& box, const ContactQueryInputs& in, const ContactQueryOutputs& out,
                            size_t first) {
    const Registry& registry = *in.registry;
    DynamicArray<float>& distances = out.sdfInfo->distances;
    // Most passes hold no sample inside at all: they read nothing more.
    float deepest = 0.0f;
    for (size_t k = first; k < distances.size(); ++k) {
        deepest = std::min(deepest, distances[k]);
    }
    if (!(deepest < 0.0f)) {
        return;
    }
    const ContactParams& params = registry.get<ContactParams>(in.collider);
    const float band = 2.0f * params.penaltySmoothingHalfDistance - params.penaltyThresholdDefault;
    // Robot links are left out, as colliding bodies and as boxes: held at the band, a limp
    // humanoid dropped onto another diverged in most of its steps.
    if (!(band > 0.0f) || !(deepest < -band) || !registry.all_of<TagRigidActor>(in.colliding) ||
        registry.all_of<TagArticulatedLinkActor>(in.colliding) ||
        registry.all_of<TagArticulatedLinkActor>(in.collider)) {
        return;
    }
    std::optional<TransformRT> startFromColliding;
    for (size_t k = first; k < distances.size(); ++k) {
        if (!(distances[k] < -band)) {
            continue;
        }
        if (!startFromColliding.has_value()) {
            startFromColliding = PlacementOf<TimeStep::StageStart>(registry, in.collider).Inverse() *
                                 PlacementOf<TimeStep::StageStart>(registry, in.colliding);
        }
        const Vec3& point = in.points[static_cast<size_t>((*out.contactIndices)[k])];
        if (DepthInBox(box, startFromColliding->TransformPoint(point)) > band) {
            distances[k] = -band;
        }
    }
}

void BoxQuery(const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    const Obb shape = in.registry->get<CBoxCollider>(in.collider).value;
    const size_t first = out.sdfInfo->distances.size();
    RunPrimitiveQuery(&shape, in, out);
    HoldSetInsideToTheBand(shape, in, out, first);
}
void PlaneQuery(const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    const Plane shape = in.registry->get<CPlaneCollider>(in.collider).value;
    RunPrimitiveQuery(&shape, in, out);
}
void MeshQuery(const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    RunPrimitiveQuery(in.registry->get<CMeshCollider>(in.collider).collider.get(), in, out);
}

template <TimeStep S> void SdfQuery(const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    const Sdf* shape = in.registry->get<CSdfCollider>(in.collider).sdf.get();
    if (shape == nullptr) {
        return;
    }
    // A reduced-order collider without its rigid transform is placed by its plain placement.
    const TransformRT rel = Relative(in.collidingTransform, in.colliderTransform);
    if (const BaseMap* map = MappingOf<S>(*in.registry, in.collider); !IsEmptyMapping(map)) {
        const MappedSdfCollider mapped{shape, map};
        FindPointContactsMapped(in.points, &mapped, in.params, rel, *in.colliderVolume, *out.contactIndices,
                                *out.positions, out.sdfInfo, *out.unitGradients, out.numColliderDofs,
                                out.jacobianRows, out.jacDofs);
        return;
    }
    const auto* gridSdf = dynamic_cast<const GridSdf*>(shape);
    TARVO_ASSERT_MSG(gridSdf, "Only grid SDF is supported.");
    if (gridSdf == nullptr) {
        return;
    }
    FindSdfPointContacts(in.points, *gridSdf, in.registry->try_get<CSdfSideMesh>(in.collider), in.params, rel,
                         *out.contactIndices, *out.positions, *out.sdfInfo, *out.unitGradients);
}

// The point-cloud query at time step S (the collider's displacement of S): with a fixed pairing
// one contact per point, else the collider points within reach of each point (the actor against
// its own cloud searching in self contact), then the contact fields of the pairs.
template <TimeStep S> void PointCloudQuery(const ContactQueryInputs& in, const ContactQueryOutputs& out) {
    const Registry& registry = *in.registry;
    *out.unitGradients = true;
    const auto& discretization = registry.get<CColliderPointCloudDiscretization>(in.collider);
    const DisplacementView displacement = ViewOf(registry.get<CFinalDisplacementRef<S>>(in.collider));
    const auto& cloud = registry.get<CPointCloudColliderParams>(in.collider);
    const ContactParams& contact = registry.get<ContactParams>(in.collider);
    DynamicArray<int>& indices = *out.contactIndices;
    DynamicArray<int> searched;
    Span<const int> colliderPoints = in.colliderPointIndices;
    if (!in.colliderPointIndices.empty()) {
        indices.Resize(in.points.size());
        for (size_t i = 0; i < indices.size(); ++i) {
            indices[i] = static_cast<int>(i);
        }
    } else {
        CollidingPointCloudDiscretization colliding = static_cast<const CFemSurfaceDiscretization*>(nullptr);
        if (const auto* surface = registry.try_get<CFemSurfaceDiscretization>(in.collider)) {
            colliding = surface;
        } else if (const auto* segments = registry.try_get<CFemSegmentDiscretization>(in.collider)) {
            colliding = segments;
        }
        const DynamicArray<DynamicArray<int>> lists = ComputePointsToColliderPoints(
            cloud, discretization, displacement, in.colliderTransform, colliding, in.collider == in.colliding,
            in.points, in.sampleIndices, in.collidingTransform, registry.get<SpatialHashTable>(in.collider),
            contact.penaltyThresholdDefault + contact.penaltyThresholdExtraPadding);
        DynamicArray<int>& pairs = out.colliderPointIndices != nullptr ? *out.colliderPointIndices : searched;
        ComputePointCloudContactIndices(lists, indices, pairs);
        colliderPoints = Span<const int>(pairs.data(), pairs.size());
    }
    ComputePointCloudContactDetectionFields(discretization, displacement, in.colliderTransform, in.points,
                                            in.collidingTransform, Span<const int>(indices.data(), indices.size()),
                                            colliderPoints, cloud.radius, *out.positions, out.sdfInfo,
                                            out.numColliderDofs, out.weights, out.jacobianRows, out.jacDofs);
}

// ---- narrow phase helpers

void ClearResult(ContactDetectionResult& r) {
    r.sampleIndices.Clear();
    r.colliderPositions.Clear();
    r.stageStartPositions.Clear();
    r.sdfInfo.distances.Clear();
    r.sdfInfo.gradients.Clear();
    r.stageStartSdfInfo.distances.Clear();
    r.stageStartSdfInfo.gradients.Clear();
    r.sampleNormals.Clear();
    r.colliderRotations.Clear();
    r.stageStartColliderRotations.Clear();
    r.colliderJacDofs.Clear();
    r.unitGradients = true;
    r.samplePositions.Clear();
    r.stageStartIndices.Clear();
    r.forcePerUnitArea.Clear();
    r.weights.Clear();
    r.colliderPointIndices.Clear();
    r.lostSides = 0;
}

bool RecordBefore(const ActiveCollision& a, const ActiveCollision& b) {
    const uint32_t ca = entt::to_integral(a.collider);
    const uint32_t cb = entt::to_integral(b.collider);
    return ca != cb ? ca < cb : a.result.partitionIndex < b.result.partitionIndex;
}

// The contact samples a pass tests: the active ones with their sample indices, or all of them.
struct SampleSet {
    Span<const Vec3> positions;
    Span<const int32_t> indexMap;
};

template <TimeStep S>
SampleSet GetSampleSet(const Registry& registry, entt::entity actor, const CContactSamples<S>& samples) {
    const auto* active = registry.try_get<CActiveBoundaryFaces>(actor);
    if (active == nullptr) {
        return {Span<const Vec3>(samples.positions.data(), samples.positions.size()), {}};
    }
    const size_t numActiveSamples = active->_activeFaces.size() * static_cast<size_t>(active->_numQuadPerFace);
    TARVO_ASSERT_MSG((samples.activePositions.size() == numActiveSamples) &&
                         (samples.activeIndices.size() == numActiveSamples),
                     "Active sample points must have been computed before performing collision detection.");
    return {Span<const Vec3>(samples.activePositions.data(), samples.activePositions.size()),
            Span<const int32_t>(samples.activeIndices.data(), samples.activeIndices.size())};
}

// The transform from the colliding actor's frame into the collider's grid.
MatrixTransformRT GridFromQuery(const GridSdf& grid, const TransformRT& rel) {
    const TransformRT colliderFromQuery = rel.Inverse();
    const Rows q = RotationColumns(colliderFromQuery);
    const auto& g = grid.GetGridFromActor();
    MatrixTransformRT m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // (G Q)_ij with G and Q held by columns.
            m.rotation[i][j] = g[0][i] * q[j][0] + g[1][i] * q[j][1] + g[2][i] * q[j][2];
        }
        m.rotation[i][3] = 0.0f;
        const Vec3& t = colliderFromQuery.translation;
        m.translation[i] = g[0][i] * t[0] + g[1][i] * t[1] + g[2][i] * t[2] + g[3][i];
    }
    m.translation[3] = 1.0f;
    return m;
}

void ChangeOfFrame(const TransformRT& colliderFromActor, const ContactDetectionResult& in, DynamicArray<int>& indices,
                   DynamicArray<Vec3>& positions) {
    const size_t n = in.samplePositions.size();
    indices.Resize(n);
    positions.Resize(n);
    for (size_t i = 0; i < n; ++i) {
        indices[i] = static_cast<int>(i);
    }
    TARVO_ASSERT_MSG(positions.size() == in.samplePositions.size(), "dst.size() == src.size()");
    const Vec3* src = in.samplePositions.data();
    Vec3* dst = positions.data();
    ParallelForRange("TransformPoints", 0, static_cast<int>(n), kTransformPointsGrain, INT_MAX, [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            dst[i] = colliderFromActor.TransformPoint(src[i]);
        }
    });
}

template <TimeStep SampleTime>
void EvaluateStageStartContactsImpl(const Registry& registry, entt::entity actor, bool explicitNormals,
                                    const CContactSamples<SampleTime>& samples, const TransformRT& actorStageStart,
                                    entt::entity collider, ContactDetectionResult& r) {
    const TransformRT& colliderStageStart = PlacementOf<TimeStep::StageStart>(registry, collider);
    const size_t n = r.sampleIndices.size();
    r.samplePositions.Resize(n);
    for (size_t j = 0; j < n; ++j) {
        r.samplePositions[j] = samples.positions[static_cast<size_t>(r.sampleIndices[j])];
    }
    r.stageStartIndices.Clear();
    bool flag = true;
    if (explicitNormals) {
        r.stageStartColliderRotations.push_back(RotationColumns(colliderStageStart));
        // No distance culling: every contact is evaluated.
        const ContactQueryInputs in{
            &registry, collider, actor, &kUnbounded, actorStageStart, colliderStageStart,
            Span<const Vec3>(r.samplePositions.data(), n), Span<const int>(r.sampleIndices.data(), n),
            ContactDetectionParams{kInfinity, true},
            Span<const int>(r.colliderPointIndices.data(), r.colliderPointIndices.size())};
        const ContactQueryOutputs out{.contactIndices = &r.stageStartIndices,
                                      .positions = &r.stageStartPositions,
                                      .sdfInfo = &r.stageStartSdfInfo,
                                      .unitGradients = &flag,
                                      .jacobianRows = &r.stageStartColliderRotations};
        if (const ContactQuery query = GetColliderContactQuery<TimeStep::StageStart>(registry, collider)) {
            query(in, out);
        }
    } else if (registry.get<CColliderInfo>(collider).type == ColliderType::PointCloud) {
        // Each contact's collider point where it was at the stage start; no distance is needed.
        const size_t c = r.colliderPointIndices.size();
        if (c > 0) {
            r.stageStartIndices.Resize(c);
            for (size_t i = 0; i < c; ++i) {
                r.stageStartIndices[i] = static_cast<int>(i);
            }
            ComputePointCloudContactDetectionFields(
                registry.get<CColliderPointCloudDiscretization>(collider),
                ViewOf(registry.get<CFinalDisplacementRef<TimeStep::StageStart>>(collider)), colliderStageStart,
                Span<const Vec3>(r.samplePositions.data(), n), actorStageStart,
                Span<const int>(r.stageStartIndices.data(), c), Span<const int>(r.colliderPointIndices.data(), c),
                0.0f, r.stageStartPositions, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    } else if (const BaseMap* map = MappingOf<TimeStep::StageStart>(registry, collider); !IsEmptyMapping(map)) {
        const MappedSdfCollider mapped{registry.get<CSdfCollider>(collider).sdf.get(), map};
        ContactDetectionParams params;
        params.threshold = kInfinity;
        FindPointContactsMapped(Span<const Vec3>(r.samplePositions.data(), n), &mapped, params,
                                Relative(actorStageStart, colliderStageStart), kUnbounded, r.stageStartIndices,
                                r.stageStartPositions, nullptr, flag, nullptr, nullptr, nullptr);
    } else {
        ChangeOfFrame(colliderStageStart.Inverse() * actorStageStart, r, r.stageStartIndices,
                                  r.stageStartPositions);
    }

    const size_t m = r.stageStartIndices.size();
    if (m == n) {
        return;
    }
    // Contacts the stage-start query left out keep their current values.
    DynamicArray<Vec3> positions;
    SdfInfo info;
    DynamicArray<Rows> rotations;
    positions.Reserve(n);
    const bool perContactRotations = explicitNormals && r.stageStartColliderRotations.size() > 1;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (k < m && r.stageStartIndices[k] == static_cast<int>(i)) {
            positions.push_back(r.stageStartPositions[k]);
            if (explicitNormals) {
                info.distances.push_back(r.stageStartSdfInfo.distances[k]);
                info.gradients.push_back(r.stageStartSdfInfo.gradients[k]);
                if (perContactRotations) {
                    rotations.push_back(r.stageStartColliderRotations[k]);
                }
            }
            ++k;
        } else {
            positions.push_back(r.colliderPositions[i]);
            if (explicitNormals) {
                info.distances.push_back(kInfinity);
                info.gradients.push_back(r.sdfInfo.gradients[i]);
                if (perContactRotations) {
                    rotations.push_back(r.colliderRotations[std::min(i, r.colliderRotations.size() - 1)]);
                }
            }
        }
    }
    r.stageStartPositions = std::move(positions);
    if (explicitNormals) {
        r.stageStartSdfInfo = std::move(info);
        if (perContactRotations) {
            r.stageStartColliderRotations = std::move(rotations);
        }
    }
}

// The contact margin of a collider kind whose query keeps candidates; invalid for the others.
ContactMargin KeptMarginOf(const Registry& registry, entt::entity collider, ColliderType kind, float threshold) {
    switch (kind) {
    case ColliderType::Box:
        return BoxMargin(registry.get<CBoxCollider>(collider).value, threshold);
    case ColliderType::Sphere:
        return SphereMargin(registry.get<CSphereCollider>(collider).value, threshold);
    case ColliderType::Plane: {
        // The gathering widens the collider's volume (its plane) by a length in units of its
        // normal: only a unit normal makes that a distance.
        const Plane& plane = registry.get<CPlaneCollider>(collider).value;
        const float n2 = plane.normal[0] * plane.normal[0] + plane.normal[1] * plane.normal[1] +
                         plane.normal[2] * plane.normal[2];
        return std::fabs(n2 - 1.0f) < kUnitNormalSquaredLengthTolerance ? PlaneMargin(plane, threshold)
                                                                        : ContactMargin{};
    }
    default:
        return {};
    }
}

// Where the kept samples lie farther than this from a collider's contact region, a pass sends none
// of them to the query: the margin of a list's gathering beyond the narrow phase's own padding, a
// quarter of the actor's reach from its origin (a body moves that far in a few steps at most).
float KeptReach(float padding, float maxLever) { return padding + 0.25f * maxLever; }

// Where a deformable actor's kept samples lie farther than this from a collider's contact region,
// a pass sends none of them to the query: its samples move on their own, so the margin is a
// distance they cover in a few steps rather than a share of the actor's size.
float KeptMovingReach(float padding) { return padding + 0.02f; }

// Whether no sample moved as far as `limit` from its earlier position (false for a NaN or
// another number of samples). Tested per coordinate against limit / sqrt(3) over the flat
// arrays: a little stricter than the distance, in a loop without branches or strides that the
// compiler vectorises.
bool NoneMovedFarther(Span<const Vec3> now, const DynamicArray<Vec3>& then, double limit) {
    if (now.size() != then.size() || !(limit > 0.0)) {
        return false;
    }
    static_assert(sizeof(Vec3) == 3 * sizeof(float), "positions are packed");
    // The float difference of two floats rounds by a unit in its last place at most.
    const float perCoordinate = float(limit / std::sqrt(3.0) * (1.0 - 1e-6));
    const float* p = reinterpret_cast<const float*>(now.data());
    const float* a = reinterpret_cast<const float*>(then.data());
    const size_t n = 3 * now.size();
    int far = 0;
    for (size_t i = 0; i < n; ++i) {
        far |= int(!(std::fabs(p[i] - a[i]) < perCoordinate));
    }
    return far == 0;
}

float SquaredDistance(const Vec3& a, const Vec3& b) {
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

double LeverOf(const Vec3& p) { return std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]); }

// One pass's selection from a kept list for the collider's margin at the pose, into r's scratch,
// and its steps. `samples` and `numSamples` name the sample set the list is for; `moving` holds
// every sample's current position when the samples move in the actor's frame (empty for a rigid
// actor's): their own displacement adds to the pose's motion. The samples measured are counted
// in `measured`.
struct KeptSelection {
    KeptCandidates& kept;
    const ContactMargin& margin;
    const KeptPose& pose;
    const void* samples;
    size_t numSamples;
    Span<const Vec3> moving;
    ContactDetectionResult& r;
    size_t& measured;
    bool isMoving;

    const Vec3& PositionOf(size_t i) const {
        return isMoving ? moving[size_t(kept.indices[i])] : kept.positions[i];
    }

    void Send(size_t i) const {
        r.samplePositions.push_back(PositionOf(i));
        r.stageStartIndices.push_back(kept.indices[i]);
        kept.selected.push_back(int(i));
    }

    // Whether no candidate can have changed side since the last pass. How far a candidate's margin
    // can have moved since the last pass that looked at each: the pose's motion (a moving sample
    // lies within the reach of its gathering lever) and for moving samples their own displacement
    // since. `k` bounds a sample's displacement's effect on its margin.
    bool SelectionHolds(bool regather, double k) const {
        bool reuse = !regather && kept.sureBy > 0.0;
        if (reuse && isMoving) {
            const double poseSpare =
                kept.sureBy - MotionBetween(kept.lastPose, pose).Bound(kept.maxLever + kept.reach);
            reuse = NoneMovedFarther(moving, kept.looked, poseSpare / k);
        } else if (reuse) {
            reuse = MotionBetween(kept.lastPose, pose).Bound(kept.maxLever) < kept.sureBy;
        }
        return reuse;
    }

    // The same candidates as the last pass's. The spare shrinks by the motion since the last
    // pass's pose, which stays the reference.
    void SendSelectionAgain() const {
        r.samplePositions.Reserve(kept.selected.size());
        r.stageStartIndices.Reserve(kept.selected.size());
        for (const int i : kept.selected) {
            r.samplePositions.push_back(PositionOf(size_t(i)));
            r.stageStartIndices.push_back(kept.indices[size_t(i)]);
        }
    }

    // Sends the candidates that may be in contact, measuring again those whose side may have
    // changed; sets `regather` when that needs more poses than a list holds. Returns by how much
    // the selection is sure to hold (negative when samples were measured or may have crossed).
    double MeasureCandidates(const PoseMotion& sinceGathering, double k, bool& regather) const {
        const size_t n = kept.indices.size();
        double sureBy = INFINITY;
        PoseMotion motions[kMaxKeptPoses];
        motions[0] = sinceGathering;
        for (size_t j = 1; j < kept.poses.size(); ++j) {
            motions[j] = MotionBetween(kept.poses[j], pose);
        }
        // Written in place, at most every candidate, then cut to those sent.
        r.samplePositions.Resize(n);
        r.stageStartIndices.ResizeUninitialized(n);
        kept.selected.ResizeUninitialized(n);
        Vec3* sentPositions = r.samplePositions.data();
        int* sentIndices = r.stageStartIndices.data();
        int* sentCandidates = kept.selected.data();
        size_t sent = 0;
        // Measurements against the pose a list already holds share its entry.
        int posed = SamePose(kept.poses.back(), pose) ? int(kept.poses.size()) - 1 : -1;
        // A moving sample's own displacement d adds k d to its bound: its side holds while
        // (k d)^2 < (|m| - the pose's bound)^2. Only the samples left out bound a moving list's
        // reuse of the selection (sending one more to the query changes nothing it gives).
        const double k2 = k * k;
        for (size_t i = 0; i < n; ++i) {
            const double bound = motions[kept.poseOf[i]].Bound(kept.levers[i]);
            const double m = kept.margins[i];
            // -1 out of contact before and since, 1 in, 0 could have crossed.
            int side = 0;
            if (isMoving) {
                const double spare = std::fabs(m) - bound;
                const double d2 = SquaredDistance(PositionOf(i), kept.positions[i]);
                // NaN compares false: measured again.
                if (spare > 0.0 && k2 * d2 < spare * spare) {
                    side = m < 0.0 ? -1 : 1;
                    if (side < 0 && sureBy >= 0.0) {
                        sureBy = std::min(sureBy, spare - k * std::sqrt(d2));
                    }
                }
            } else if (m + bound < 0.0) {
                side = -1;
                sureBy = std::min(sureBy, -m - bound);
            } else if (m - bound > 0.0) {
                side = 1;
                sureBy = std::min(sureBy, m - bound);
            }
            if (side < 0) {
                continue;
            }
            if (side == 0) {
                // Measured again, from here on against this pose.
                if (posed < 0) {
                    if (kept.poses.size() >= kMaxKeptPoses) {
                        regather = true;
                        break;
                    }
                    kept.poses.push_back(pose);
                    posed = int(kept.poses.size()) - 1;
                }
                MeasureAgain(i, posed);
                // A moving list reuses its selection only after a quiet pass: while samples cross,
                // the positions a reuse is measured from are not worth keeping.
                sureBy = -1.0;
            }
            sentPositions[sent] = PositionOf(i);
            sentIndices[sent] = kept.indices[i];
            sentCandidates[sent] = int(i);
            ++sent;
        }
        r.samplePositions.Resize(sent);
        r.stageStartIndices.ResizeUninitialized(sent);
        kept.selected.ResizeUninitialized(sent);
        return sureBy;
    }

    // Candidate i's margin measured at the pose, the list's entry `posed`.
    void MeasureAgain(size_t i, int posed) const {
        if (isMoving) {
            kept.positions[i] = PositionOf(i);
            kept.levers[i] = float(LeverOf(kept.positions[i]) * (1.0 + 1e-5));
        }
        kept.margins[i] = float(MarginAt(margin, pose, kept.positions[i]));
        kept.poseOf[i] = uint8_t(posed);
        ++measured;
    }

    // Gathers the list anew and sends every candidate, as the full search gives them; of moving
    // samples, measured one by one just now, only those not surely out.
    void Regather(const auto& gather) const {
        kept.Forget();
        measured += gather(kept);
        kept.margin = margin;
        kept.samples = samples;
        kept.numSamples = numSamples;
        kept.gathered = true;
        kept.poses.push_back(pose);
        const size_t gathered = kept.indices.size();
        // A gathering that measured its samples on the way left their margins.
        if (kept.margins.size() != gathered) {
            kept.margins.Resize(gathered);
            for (size_t i = 0; i < gathered; ++i) {
                kept.margins[i] = float(MarginAt(margin, pose, kept.positions[i]));
            }
            measured += gathered;
        }
        kept.poseOf.Resize(gathered);
        for (size_t i = 0; i < gathered; ++i) {
            kept.poseOf[i] = 0;
        }
        r.samplePositions.Clear();
        r.stageStartIndices.Clear();
        const PoseMotion rounding = MotionBetween(pose, pose);
        for (size_t i = 0; i < gathered; ++i) {
            if (!isMoving || !(double(kept.margins[i]) + rounding.Bound(kept.levers[i]) < 0.0)) {
                Send(i);
            }
        }
    }
};

// The query's candidates from the kept list: the samples that may be in contact now, in the
// order the full search yields them, into r's scratch. Measures (and counts) only the samples
// whose margin the motion since their last measurement could have used up; gathers the list anew
// when the samples it left out may have come near, when it was made for another collider shape,
// threshold or sample set, or when it holds too many poses.
void SelectKeptCandidates(const KeptSelection& selection, const auto& gather, Span<const Vec3>& points,
                          Span<const int>& candidateIndices) {
    KeptCandidates& kept = selection.kept;
    const KeptPose& pose = selection.pose;
    const Span<const Vec3> moving = selection.moving;
    ContactDetectionResult& r = selection.r;
    const bool isMoving = selection.isMoving;
    bool regather = !kept.gathered || !(kept.margin == selection.margin) || kept.samples != selection.samples ||
                    kept.numSamples != selection.numSamples || kept.poses.empty();
    // NaN compares false: a pose with a NaN gathers anew, as the full search would look. The motion
    // since the gathering is also the first pose's below: taken once.
    const PoseMotion sinceGathering = regather ? PoseMotion{} : MotionBetween(kept.poses[0], pose);
    const double poseReach = regather ? 0.0 : sinceGathering.Bound(kept.maxLever);
    regather = regather || !(poseReach < kept.reach);
    const double k = DisplacementBound(pose, 1.0);
    if (!regather && isMoving) {
        // A left-out sample comes no nearer than the pose's motion plus its own displacement.
        regather = !NoneMovedFarther(moving, kept.anchors, (double(kept.reach) - poseReach) / k);
    }
    r.samplePositions.Clear();
    r.stageStartIndices.Clear();
    if (selection.SelectionHolds(regather, k)) {
        selection.SendSelectionAgain();
        points = Span<const Vec3>(r.samplePositions.data(), r.samplePositions.size());
        candidateIndices = Span<const int>(r.stageStartIndices.data(), r.stageStartIndices.size());
        return;
    }
    kept.selected.Clear();
    double sureBy = INFINITY;
    if (!regather) {
        sureBy = selection.MeasureCandidates(sinceGathering, k, regather);
    }
    if (regather) {
        selection.Regather(gather);
        // Measured just now: the next pass looks at each again.
        sureBy = -1.0;
    }
    if (isMoving && sureBy > 0.0) {
        kept.looked.Resize(moving.size());
        std::copy(moving.begin(), moving.end(), kept.looked.begin());
    } else if (isMoving) {
        kept.looked.Clear();
    }
    kept.lastPose = pose;
    kept.sureBy = sureBy;
    points = Span<const Vec3>(r.samplePositions.data(), r.samplePositions.size());
    candidateIndices = Span<const int>(r.stageStartIndices.data(), r.stageStartIndices.size());
}

// Records a difference between a pass's contacts from kept candidates and a full search's.
void CompareWithFullSearch(NarrowPhaseComparison& check, entt::entity actor, entt::entity collider,
                           const ContactDetectionResult& kept, const ContactDetectionResult& full) {
    const size_t n = kept.sampleIndices.size();
    bool same = n == full.sampleIndices.size();
    double worst = 0.0;
    double worstNormal = 0.0;
    const bool normals = kept.sdfInfo.gradients.size() == n && full.sdfInfo.gradients.size() == n;
    for (size_t i = 0; same && i < n; ++i) {
        same = kept.sampleIndices[i] == full.sampleIndices[i];
        if (same) {
            const double d = std::fabs(double(kept.sdfInfo.distances[i]) - double(full.sdfInfo.distances[i]));
            worst = std::max(worst, std::isnan(d) ? INFINITY : d);
            for (int k = 0; normals && k < 3; ++k) {
                const double g = std::fabs(double(kept.sdfInfo.gradients[i][k]) - double(full.sdfInfo.gradients[i][k]));
                worstNormal = std::max(worstNormal, std::isnan(g) ? INFINITY : g);
            }
        }
    }
    const std::lock_guard<std::mutex> lock(check.mutex);
    ++check.comparisons;
    check.contacts += int64_t(full.sampleIndices.size());
    check.maxDistanceDifference = std::max(check.maxDistanceDifference, worst);
    check.maxNormalDifference = std::max(check.maxNormalDifference, worstNormal);
    if (!same) {
        ++check.mismatches;
        if (check.firstMismatch.empty()) {
            check.firstMismatch = "actor " + std::to_string(entt::to_integral(actor)) + " against collider " +
                                  std::to_string(entt::to_integral(collider)) + ": " + std::to_string(n) +
                                  " contacts from kept candidates, " + std::to_string(full.sampleIndices.size()) +
                                  " from the full search";
        }
    }
}

// What one actor's pass against one collider reads throughout: the actor's samples, the
// collider's padded volume, both placements and the query's threshold; and the pass's steps.
template <TimeStep S, bool kFar> struct ColliderPass {
    const Registry& registry;
    entt::entity actor;
    entt::entity collider;
    const CBoundingVolume<TimeStep::Current>& volume;
    const CContactSamples<TimeStep::Current>& samples;
    const CContactSamples<TimeStep::StageStart>* stageStartSamples;
    const TransformRT& actorTransform;
    const TransformRT& colliderTransform;
    TransformRT rel;
    BoundingVolume widened;
    ColliderType kind;
    float farDistance;
    float padding;
    ContactDetectionParams detection;

    // Candidates: the samples near the collider's placed volume (`within`), into r's scratch.
    template <typename Tested>
    void SelectCandidates(const Tested& tested, const BoundingVolume& within, ContactDetectionResult& r,
                          Span<const Vec3>& points, Span<const int>& candidateIndices) const {
        points = {};
        candidateIndices = {};
        if (!BoundingVolumesOverlap(volume.localShape, within)) {
            return;
        }
        const SampleSet set = GetSampleSet(registry, actor, tested);
        const bool useHierarchy =
            tested.bsh.has_value() && tested.bsh->tree != nullptr && (!kFar || std::isfinite(farDistance));
        bool filter = useHierarchy && kind != ColliderType::Mesh;
        QueryShape shape;
        if (filter && kind == ColliderType::Sdf) {
            if (!IsEmptyMapping(MappingOf<S>(registry, collider))) {
                filter = false;
            } else {
                const auto* grid = VerifiedCast<const GridSdf*>(registry.get<CSdfCollider>(collider).sdf.get());
                filter = grid != nullptr;
                if (filter) {
                    // Robot links keep the grid's cut: with the face-read cells kept too, a Dex3-1
                    // finger pressed onto its limit with its effort met its neighbour's thin parts
                    // and went 0.02 rad past.
                    const bool links = registry.all_of<TagArticulatedLinkActor>(actor) ||
                                       registry.all_of<TagArticulatedLinkActor>(collider);
                    const auto* sides = links ? nullptr : registry.try_get<CSdfSideMesh>(collider);
                    shape = GridSdfQueryShape{grid, farDistance + padding, GridFromQuery(*grid, rel),
                                              sides != nullptr ? &sides->faceReads : nullptr, rel.Inverse()};
                }
            }
        } else if (filter) {
            shape = ToQueryShape(within);
        }
        if (!filter) {
            points = set.positions;
            candidateIndices = Span<const int>(set.indexMap.data(), set.indexMap.size());
            return;
        }
        TARVO_ASSERT_MSG(set.positions.size() == static_cast<size_t>(tested.bsh->tree->GetObject()->GetNumElements()),
                         "Inconsistent number of sample points. Is the BVH tree up-to-date with the number of active "
                         "sample points?");
        CollectSamplesInShape(*tested.bsh->tree, shape, r.stageStartIndices);
        r.samplePositions.Resize(r.stageStartIndices.size());
        for (size_t j = 0; j < r.stageStartIndices.size(); ++j) {
            const int32_t s = r.stageStartIndices[j];
            r.samplePositions[j] = set.positions[static_cast<size_t>(s)];
            if (!set.indexMap.empty()) {
                r.stageStartIndices[j] = set.indexMap[static_cast<size_t>(s)];
            }
        }
        points = Span<const Vec3>(r.samplePositions.data(), r.samplePositions.size());
        candidateIndices = Span<const int>(r.stageStartIndices.data(), r.stageStartIndices.size());
    }

    // The collider's query over the candidates, its contacts' sample indices mapped back.
    void RunQuery(ContactDetectionResult& r, Span<const Vec3> points, Span<const int> candidateIndices) const {
        if (points.empty()) {
            return;
        }
        const ContactQueryInputs in{&registry, collider, actor, &widened, actorTransform, colliderTransform, points,
                                    candidateIndices, detection, {}};
        const ContactQueryOutputs out{&r.sampleIndices, &r.colliderPointIndices, &r.colliderPositions,
                                      &r.sdfInfo, &r.unitGradients, &r.numColliderDofs, &r.weights,
                                      &r.colliderRotations, &r.colliderJacDofs};
        r.colliderRotations.push_back(RotationColumns(colliderTransform));
        if (const ContactQuery query = GetColliderContactQuery<S>(registry, collider)) {
            query(in, out);
        }
        if (!candidateIndices.empty()) {
            for (int& s : r.sampleIndices) {
                s = candidateIndices[static_cast<size_t>(s)];
            }
        }
    }

    // The query over every sample near the collider's placed volume.
    void FullSearch(ContactDetectionResult& r, size_t& measured) const {
        BoundingVolume placed = TransformBoundingVolume(widened, rel);
        if constexpr (kFar) {
            placed = ExpandBoundingVolume(placed, farDistance);
        }
        Span<const Vec3> points;
        Span<const int> candidateIndices;
        if (S == TimeStep::StageStart && stageStartSamples != nullptr) {
            SelectCandidates(*stageStartSamples, placed, r, points, candidateIndices);
        } else {
            SelectCandidates(samples, placed, r, points, candidateIndices);
        }
        RunQuery(r, points, candidateIndices);
        measured += points.size();
    }

    // Fills a kept list anew: a rigid actor's samples from its hierarchy (their margins left to
    // the caller), moving samples one by one in index order as the full search takes them. The
    // samples measured on the way.
    size_t GatherKeptCandidates(const ContactMargin& margin, const KeptPose& pose, const SampleSet& set, bool moving,
                                ContactDetectionResult& r, KeptCandidates& list) const {
        float maxLever = 0.0f;
        for (const Vec3& p : set.positions) {
            maxLever = std::max(maxLever, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        }
        // The lever is measured in float: a little more covers its rounding.
        list.maxLever = maxLever * (1.0f + 1e-5f);
        if (moving) {
            list.reach = KeptMovingReach(padding);
            list.anchors.Resize(set.positions.size());
            for (size_t i = 0; i < set.positions.size(); ++i) {
                const Vec3& p = set.positions[i];
                list.anchors[i] = p;
                const double m = MarginAt(margin, pose, p);
                // Those left out are at least the reach outside (a NaN is kept: it is measured
                // again at every pass, as the full search would).
                if (!(m <= -double(list.reach))) {
                    list.indices.push_back(int(i));
                    list.positions.push_back(p);
                    list.levers.push_back(float(LeverOf(p) * (1.0 + 1e-5)));
                    list.margins.push_back(float(m));
                }
            }
            return set.positions.size();
        }
        list.reach = KeptReach(padding, list.maxLever);
        Span<const Vec3> points;
        Span<const int> candidateIndices;
        const BoundingVolume within = TransformBoundingVolume(ExpandBoundingVolume(widened, list.reach), rel);
        SelectCandidates(samples, within, r, points, candidateIndices);
        for (size_t i = 0; i < points.size(); ++i) {
            const Vec3& p = points[i];
            list.indices.push_back(candidateIndices.empty() ? int(i) : candidateIndices[i]);
            list.positions.push_back(p);
            list.levers.push_back(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) * (1.0f + 1e-5f));
        }
        return 0;
    }

    // The query over the kept list's candidates, compared with a full search when checked.
    void DetectFromKeptCandidates(const ContactMargin& margin, KeptCandidates& kept, const CNarrowPhaseCheck* check,
                                  ContactDetectionResult& r, size_t& measured) const {
        const SampleSet set = GetSampleSet(registry, actor, samples);
        const KeptPose pose = KeptPoseOf(rel);
        // A rigid actor's samples are gathered from its hierarchy; moving samples (a deformable
        // actor's, which have none) one by one.
        const bool moving = !registry.all_of<TagRigidActor>(actor);
        const auto gather = [&](KeptCandidates& list) -> size_t {
            return GatherKeptCandidates(margin, pose, set, moving, r, list);
        };
        Span<const Vec3> points;
        Span<const int> candidateIndices;
        const Span<const Vec3> movingPositions = moving ? set.positions : Span<const Vec3>{};
        const KeptSelection selection{kept,
                                      margin,
                                      pose,
                                      set.positions.data(),
                                      set.positions.size(),
                                      movingPositions,
                                      r,
                                      measured,
                                      !movingPositions.empty()};
        SelectKeptCandidates(selection, gather, points, candidateIndices);
        RunQuery(r, points, candidateIndices);
        if (check != nullptr) {
            ContactDetectionResult full;
            size_t ignored = 0;
            FullSearch(full, ignored);
            CompareWithFullSearch(*check->comparison, actor, collider, r, full);
        }
    }
};

// What an actor's passes against each of its potential colliders share.
struct ActorDetectionRequest {
    const Registry& registry;
    entt::entity actor;
    const CBoundingVolume<TimeStep::Current>& volume;
    const CContactSamples<TimeStep::Current>& samples;
    const CContactSamples<TimeStep::StageStart>* stageStartSamples;
    const CContactPartitions* partitions;
    const TransformRT& actorTransform;
    float farDistance;
    ColliderType actorColliderType;
    bool explicitNormals;
    const CNarrowPhaseCheck* check;
    // The inverse of the actor's stage-start placement and how far its volume reaches from its
    // origin, for the sides its samples keep.
    TransformRT actorFromWorldAtStart;
    double lever;
    // What the current passes give the records' penalty scale.
    float penaltyScale;
};

// The actor's contacts with one collider into `results` (one a partition), from the kept list's
// candidates when it is given and the collider allows one.
template <ContactType T, TimeStep S, bool kFar>
void DetectAgainstCollider(const ActorDetectionRequest& request, entt::entity collider,
                           Span<ContactDetectionResult* const> results, KeptCandidates* kept) {
    const Registry& registry = request.registry;
    const entt::entity actor = request.actor;
    const float farDistance = request.farDistance;
    const CContactSamples<TimeStep::StageStart>* stageStartSamples = request.stageStartSamples;
    ContactDetectionResult& r0 = *results[0];
    const ContactParams& params = registry.get<ContactParams>(collider);
    const float padding = GetContactPadding(params);
    const BoundingVolume& colliderVolume =
        (S == TimeStep::StageStart && T == ContactType::Async)
            ? registry.get<CBoundingVolume<TimeStep::Previous>>(collider).localShape
            : registry.get<CBoundingVolume<TimeStep::Current>>(collider).localShape;
    const CRootTransform& colliderRoot = registry.get<CRootTransform>(collider);
    const TransformRT& colliderTransform =
        S == TimeStep::Current ? colliderRoot.worldFromLocal : PlacementOf<S>(registry, collider);
    const bool extraPadding =
        request.actorColliderType == ColliderType::None || request.actorColliderType == ColliderType::PointCloud;
    ContactDetectionParams detection;
    detection.threshold =
        farDistance + params.penaltyThresholdDefault + (extraPadding ? params.penaltyThresholdExtraPadding : 0.0f);
    const ColliderPass<S, kFar> pass{registry,
                                     actor,
                                     collider,
                                     request.volume,
                                     request.samples,
                                     stageStartSamples,
                                     request.actorTransform,
                                     colliderTransform,
                                     Relative(request.actorTransform, colliderTransform),
                                     ExpandBoundingVolume(colliderVolume, padding),
                                     registry.get<CColliderInfo>(collider).type,
                                     farDistance,
                                     padding,
                                     detection};

    size_t measured = 0;
    // A kept list holds only what the query's contact region lies inside: a threshold beyond the
    // padding would reach past the volume the list was gathered in.
    const ContactMargin margin = kept != nullptr && detection.threshold <= padding
                                     ? KeptMarginOf(registry, collider, pass.kind, detection.threshold)
                                     : ContactMargin{};
    if (margin.valid) {
        pass.DetectFromKeptCandidates(margin, *kept, request.check, r0, measured);
    } else {
        if (kept != nullptr) {
            kept->Forget();
        }
        pass.FullSearch(r0, measured);
    }
    if constexpr (S == TimeStep::Current && !kFar) {
        HoldSamplesOnTheirSide(SideKeepingPass{registry, actor, collider, pass.kind, request.samples, stageStartSamples,
                                             colliderRoot, pass.rel, pass.widened, padding,
                                             params.penaltySmoothingHalfDistance, request.actorFromWorldAtStart,
                                             request.lever},
                             r0);
        for (ContactDetectionResult* r : results) {
            r->penaltyScale = request.penaltyScale;
        }
    }
    CountSampleEvaluations(registry, measured);
    constexpr bool kStageStartValues = S == TimeStep::Current && !kFar;
    // A static mesh's sharp edges against the body's faces, which its samples, a sixth of a face
    // apart, leave between them (their contacts come after the samples' own, with their own
    // stage-start values).
    const bool edges = kStageStartValues && request.partitions == nullptr && registry.all_of<CColliderEdges>(collider);
    if (r0.sampleIndices.empty() && !edges) {
        return;
    }
    if constexpr (kStageStartValues) {
        if (!r0.sampleIndices.empty()) {
            const TransformRT& actorStageStart = PlacementOf<TimeStep::StageStart>(registry, actor);
            if (stageStartSamples != nullptr) {
                EvaluateStageStartContacts(registry, actor, request.explicitNormals, *stageStartSamples,
                                           actorStageStart, collider, r0);
            } else {
                EvaluateStageStartContacts(registry, actor, request.explicitNormals, request.samples, actorStageStart,
                                           collider, r0);
            }
        }
        if (edges) {
            AddEdgeContacts(EdgeContactPass{registry, actor, collider, request.samples, request.volume.localShape,
                                            request.actorTransform, colliderTransform, detection.threshold,
                                            params.penaltySmoothingHalfDistance, request.explicitNormals},
                            r0);
        }
    }
    if (request.partitions != nullptr) {
        DistributeContactsToPartitions(request.explicitNormals, kStageStartValues, results, *request.partitions);
    }
}

template <typename T> void MoveEntries(DynamicArray<T>& from, size_t j, size_t kept, DynamicArray<T>* to) {
    if (to != nullptr) {
        to->push_back(from[j]);
    } else if (kept != j) {
        from[kept] = from[j];
    }
}

} // namespace

const TransformRT& GetStageStartTransform(const Registry& registry, entt::entity e, const CRootTransform& root) {
    if (registry.all_of<TagStaticActor>(e)) {
        return root.worldFromLocalPrev;
    }
    if (registry.all_of<TagRigidActor>(e)) {
        return root.worldFromLocalStageStart;
    }
    return root.worldFromLocal;
}

PassedColliders::PassedColliders(const Registry& registry, entt::entity actor, const BoundingVolume& localNow,
                                 float widen, bool forPairSet)
    : _registry(registry), _actor(actor), _localNow(localNow), _widen(widen), _forPairSet(forPairSet) {}

bool PassedColliders::PassedStatic(entt::entity collider, const BoundingVolume& theirs) {
    const auto* info = _registry.try_get<CColliderInfo>(collider);
    if (info == nullptr || ColliderKeepsSides(_registry, collider, info->type) == SidesKept::No) {
        return false;
    }
    if (!_sweptMade) {
        _swept = StageSweptVolume(_registry, _actor, _localNow, _widen);
        _sweptMade = true;
    }
    return _swept.has_value() && BoundingVolumesOverlap(*_swept, theirs);
}

std::optional<BoundingVolume> StageSweptVolume(const Registry& registry, entt::entity actor,
                                               const BoundingVolume& localNow, float widen) {
    const CRootTransform& root = registry.get<CRootTransform>(actor);
    const TransformRT& start = GetStageStartTransform(registry, actor, root);
    // A rigid body's volume stays in its frame; a body of nodes had its step-start volume.
    const auto* previous = registry.all_of<TagRigidActor>(actor)
                               ? nullptr
                               : registry.try_get<CBoundingVolume<TimeStep::Previous>>(actor);
    if (previous == nullptr && start == root.worldFromLocal) {
        return std::nullopt;
    }
    const BoundingVolume& localAtStart = previous != nullptr ? previous->localShape : localNow;
    return SweptVolume(ExpandBoundingVolume(localNow, widen), root.worldFromLocal,
                       ExpandBoundingVolume(localAtStart, widen), start);
}

Rows RotationColumns(const TransformRT& transform) {
    Rows columns;
    for (int k = 0; k < 3; ++k) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[k] = 1.0f;
        const Vec3 c = transform.rotation.Rotate(axis);
        columns[k] = Simd<float, 4>{c[0], c[1], c[2], 0.0f};
    }
    return columns;
}

void CountSampleEvaluations(const Registry& registry, size_t samples) {
    // Most kept passes measure nothing: they leave the shared counter's line alone.
    if (samples == 0) {
        return;
    }
    if (const auto* counters = registry.ctx().find<CNarrowPhaseCounters>()) {
        counters->sampleEvaluations.fetch_add(int64_t(samples), std::memory_order_relaxed);
    }
}

int64_t TakeSampleEvaluations(Registry& registry) {
    const auto* counters = registry.ctx().find<CNarrowPhaseCounters>();
    return counters != nullptr ? counters->sampleEvaluations.exchange(0, std::memory_order_relaxed) : 0;
}

// ---- potential colliders

namespace {

// The collider's padded volume placed at S; the stage-start member of Async reads its previous volume.
template <ContactType T, TimeStep S> BoundingVolume PaddedPlacedVolume(const Registry& registry, entt::entity c) {
    const BoundingVolume& local = (S == TimeStep::StageStart && T == ContactType::Async)
                                      ? registry.get<CBoundingVolume<TimeStep::Previous>>(c).localShape
                                      : registry.get<CBoundingVolume<TimeStep::Current>>(c).localShape;
    return TransformBoundingVolume(ExpandBoundingVolume(local, GetContactPadding(registry.get<ContactParams>(c))),
                                   PlacementOf<S>(registry, c));
}

// Once per process, whichever contact type and pass met the limit first.
void WarnOfPairLimit(const Registry& registry, entt::entity actor, size_t found, size_t limit) {
    TARVO_LOG_ONCE(LogChannel::Warning,
                   "Actor \"%s\" meets %zu colliders in one contact pass, more than its contact pair limit of %zu "
                   "(ContactParams::maxContactPairs): only the nearest take part in its contact. Steps count the "
                   "colliders left out in SolverStats::droppedContactPairs.",
                   ActorNameForMessages(registry, actor).c_str(), found, limit);
}

NdArray<float, 3> CentreOf(const BoundingVolume& volume) {
    const Aabb box = BoundingAabb(volume);
    return {0.5f * (box.min[0] + box.max[0]), 0.5f * (box.min[1] + box.max[1]), 0.5f * (box.min[2] + box.max[2])};
}

// Keeps the pass's colliders to the actor's ContactParams::maxContactPairs, the nearest by the
// centres of their placed volumes (a volume without a finite centre, a plane's, counts as nearest;
// ties go to the earlier entry; the kept stay in list order), and counts the others. Bodies heaped
// in one spot would otherwise each meet every other one: memory and time with the square of their
// number. The islands still join every pair the broad phase found.
template <ContactType T, TimeStep S>
void LimitPotentialColliders(const Registry& registry, entt::entity actor, const BoundingVolume& own,
                             CPotentialColliders<T>& potential) {
    const auto* params = registry.try_get<ContactParams>(actor);
    const size_t limit = size_t(std::max(params != nullptr ? params->maxContactPairs : 1, 1));
    const size_t found = potential.value.size();
    if (found <= limit) {
        return;
    }
    const NdArray<float, 3> centre = CentreOf(own);
    std::vector<std::pair<float, uint32_t>> order(found);
    for (size_t i = 0; i < found; ++i) {
        const NdArray<float, 3> c = CentreOf(PaddedPlacedVolume<T, S>(registry, potential.value[i]));
        const float dx = c[0] - centre[0];
        const float dy = c[1] - centre[1];
        const float dz = c[2] - centre[2];
        const float d = dx * dx + dy * dy + dz * dz;
        order[i] = {std::isfinite(d) ? d : 0.0f, uint32_t(i)};
    }
    std::nth_element(order.begin(), order.begin() + ptrdiff_t(limit), order.end());
    std::vector<uint8_t> keep(found, 0);
    for (size_t k = 0; k < limit; ++k) {
        keep[order[k].second] = 1;
    }
    size_t to = 0;
    for (size_t from = 0; from < found; ++from) {
        if (keep[from] != 0) {
            potential.value[to++] = potential.value[from];
        }
    }
    potential.value.resize(to);
    potential.leftOut = int32_t(found - limit);
    WarnOfPairLimit(registry, actor, found, limit);
}

} // namespace

void PlaceColliderVolumes(const Registry& registry, Span<const entt::entity> colliders, PlacedColliderVolumes& placed) {
    placed.colliders.assign(colliders.begin(), colliders.end());
    placed.volumes.assign(colliders.size(), PlacedColliderVolume{});
    // Found through a table rather than searched: a binary search over a pile's entries costs the
    // refresh more than its volume tests.
    placed.positions.Build(Span<const entt::entity>(placed.colliders.data(), placed.colliders.size()));
    // A placement costs a few hundred instructions: chunks of a few dozen are worth a task.
    constexpr int kPlacementsPerChunk = 32;
    ParallelForN("PlaceColliderVolumes", int(placed.volumes.size()), kPlacementsPerChunk, [&](int i) {
        PlacedColliderVolume& entry = placed.volumes[size_t(i)];
        entry.volume = PaddedPlacedVolume<ContactType::Sync, TimeStep::Current>(registry, placed.colliders[size_t(i)]);
        entry.hasNaN = BoundingVolumeHasNaN(entry.volume);
        entry.motion = StageMotionOf(registry, placed.colliders[size_t(i)]);
    });
}

template <ContactType T, TimeStep S>
void RefreshPotentialColliders(const Registry& registry, entt::entity actor,
                               const CBoundingVolume<TimeStep::Current>& volume,
                               const CConservativePotentialColliders<T>& conservative, const CContactLayer&,
                               const CIslandMemberInfo&, CPotentialColliders<T>& potential,
                               const PlacedColliderVolumes* placed) {
    potential.value.clear();
    potential.leftOut = 0;
    if (conservative.value.empty()) {
        return;
    }
    const BoundingVolume own = TransformBoundingVolume(volume.localShape, PlacementOf<S>(registry, actor));
    // A volume with a NaN meets nothing; with shared placements the actor's own is checked once
    // for all its tests.
    if (placed != nullptr && BoundingVolumeHasNaN(own)) {
        return;
    }
    // A collider the actor passed since the stage start stays a potential one when its samples
    // keep the side they came from.
    PassedColliders sweeps(registry, actor, volume.localShape, 0.0f);
    const auto passed = [&](entt::entity c, const BoundingVolume& collider) {
        return S == TimeStep::Current && sweeps.Passed(c, collider);
    };
    for (const entt::entity c : conservative.value) {
        if constexpr (S == TimeStep::Current) {
            if (const PlacedColliderVolume* at = placed != nullptr ? placed->Find(c) : nullptr) {
                // A body the pass placed has its motion read once for every actor that lists it.
                const auto swept = [&] {
                    return at->motion.isStatic ? passed(c, at->volume) : sweeps.PassedMoving(c, at->motion);
                };
                if (!at->hasNaN && (NaNFreeBoundingVolumesOverlap(own, at->volume) || swept())) {
                    potential.value.push_back(c);
                }
                continue;
            }
        }
        const BoundingVolume colliderVolume = PaddedPlacedVolume<T, S>(registry, c);
        if (BoundingVolumesOverlap(own, colliderVolume) || passed(c, colliderVolume)) {
            potential.value.push_back(c);
        }
    }
    LimitPotentialColliders<T, S>(registry, actor, own, potential);
}

template <ContactType T>
void RefreshFarPotentialColliders(const Registry& registry, entt::entity actor,
                                  const CBoundingVolume<TimeStep::Current>& volume,
                                  const CConservativePotentialColliders<T>&, const CContactLayer& layer,
                                  const CIslandMemberInfo& member, CPotentialColliders<T>& potential) {
    potential.value.clear();
    potential.leftOut = 0;
    const auto* far = registry.try_get<CRequiresFarSdfEvaluation>(actor);
    const float farDistance = far != nullptr ? far->farDistance : 0.0f;
    const BoundingVolume own = TransformBoundingVolume(ExpandBoundingVolume(volume.localShape, farDistance),
                                                       registry.get<CRootTransform>(actor).worldFromLocal);
    const auto& filter = registry.ctx().get<CContactFilterTable>();
    // Static colliders belong to no island; an actor of the actor's own island is solved with it.
    for (const entt::entity c :
         registry.view<CColliderInfo, CContactLayer, CBoundingVolume<TimeStep::Current>, ContactParams>()) {
        const auto* island = registry.try_get<CIslandMemberInfo>(c);
        if (c == actor || registry.get<CColliderInfo>(c).type == ColliderType::None ||
            !IsContactEnabled(filter, actor, c, layer._layerId, registry.get<CContactLayer>(c)._layerId) ||
            (island != nullptr && island->island == member.island)) {
            continue;
        }
        const BoundingVolume placed =
            TransformBoundingVolume(ExpandBoundingVolume(registry.get<CBoundingVolume<TimeStep::Current>>(c).localShape,
                                                         GetContactPadding(registry.get<ContactParams>(c))),
                                    registry.get<CRootTransform>(c).worldFromLocal);
        if (BoundingVolumesOverlap(own, placed)) {
            potential.value.push_back(c);
        }
    }
    LimitPotentialColliders<T, TimeStep::Current>(registry, actor, own, potential);
}

// ---- narrow phase

void PrepareActiveCollisions(std::vector<ActiveCollision>& records, const std::vector<entt::entity>& potential,
                             int numPartitions) {
    const auto isPotential = [&](entt::entity c) {
        return std::find(potential.begin(), potential.end(), c) != potential.end();
    };
    std::erase_if(records, [&](const ActiveCollision& r) { return !isPotential(r.collider); });
    for (ActiveCollision& r : records) {
        ClearResult(r.result);
    }
    const size_t kept = records.size();
    for (const entt::entity c : potential) {
        const auto end = records.begin() + static_cast<std::ptrdiff_t>(kept);
        if (std::any_of(records.begin(), end, [c](const ActiveCollision& r) { return r.collider == c; })) {
            continue;
        }
        for (int p = 0; p < numPartitions; ++p) {
            ActiveCollision& record = records.emplace_back();
            record.collider = c;
            record.result.partitionIndex = p;
        }
    }
    // Records hold their contact lists by value, so even an insertion sort of an ordered list moves
    // each of them twice; from one pass to the next the list mostly keeps its order.
    if (!std::is_sorted(records.begin(), records.end(), RecordBefore)) {
        std::sort(records.begin(), records.end(), RecordBefore);
    }
}

int NarrowPhaseChunkSize(int numColliders, int others) {
    return PlanParallelFor(numColliders, others, 1, INT_MAX).chunkSize;
}

template <ContactType T, TimeStep S, bool kFar>
void DetectCollisionsWithPotentialColliders(const Registry& registry, entt::entity actor,
                                            const CBoundingVolume<TimeStep::Current>& volume,
                                            const CContactSamples<TimeStep::Current>& samples,
                                            const CContactSamples<TimeStep::StageStart>* stageStartSamples,
                                            const CContactPartitions* partitions,
                                            const CPotentialColliders<T>& potential, CActiveCollisions<T, S>& active) {
    const int numPartitions =
        partitions != nullptr ? std::max(static_cast<int>(partitions->partitions.size()), 1) : 1;
    PrepareActiveCollisions(active.value, potential.value, numPartitions);
    const int n = static_cast<int>(potential.value.size());
    if (n == 0) {
        return;
    }
    // The candidates' positions are gathered from the actor's samples below, in the order the
    // sample hierarchy yields them: requested now, their lines arrive while the hierarchy is
    // walked instead of one miss at a time in the gather (in a pile they were last read a whole
    // pass of every other actor ago).
    const Span<const Vec3> positions =
        stageStartSamples != nullptr && S == TimeStep::StageStart
            ? Span<const Vec3>(stageStartSamples->positions.data(), stageStartSamples->positions.size())
            : Span<const Vec3>(samples.positions.data(), samples.positions.size());
    PrefetchLines(positions.data(), positions.size() * sizeof(Vec3));
    alignas(16) unsigned char firstBlock[4096];
    FiloAllocator arena(firstBlock, sizeof(firstBlock));
    {
        DynamicArray<ContactDetectionResult*> lists(&arena);
        lists.Resize(static_cast<size_t>(n) * static_cast<size_t>(numPartitions), nullptr);
        for (int i = 0; i < n; ++i) {
            size_t first = 0;
            while (active.value[first].collider != potential.value[static_cast<size_t>(i)]) {
                first += static_cast<size_t>(numPartitions);
            }
            for (int p = 0; p < numPartitions; ++p) {
                lists[static_cast<size_t>(i * numPartitions + p)] = &active.value[first + static_cast<size_t>(p)].result;
            }
        }
        const auto* simulation = registry.ctx().find<CSimulationParams>();
        const bool explicitNormals = simulation != nullptr && simulation->experimentalEval.explicitNormals;
        const TransformRT& actorTransform = PlacementOf<S>(registry, actor);
        float farDistance = 0.0f;
        if constexpr (kFar) {
            if (const auto* far = registry.try_get<CRequiresFarSdfEvaluation>(actor)) {
                farDistance = far->farDistance;
            }
        }
        const auto* info = registry.try_get<CColliderInfo>(actor);
        const ColliderType actorKind = info != nullptr ? info->type : ColliderType::None;
        ContactDetectionResult* const* listData = lists.data();
        // Passes at the current state keep their candidates (in each collider's first record) from
        // one to the next: a rigid actor's samples stay where they are in its frame, a deformable
        // actor's are followed one by one (only while all of them take part, in index order: active
        // faces renumber them, and a hierarchy would order them otherwise).
        const auto* settings = registry.ctx().find<CNarrowPhaseSettings>();
        const bool followed = registry.all_of<TagRigidActor>(actor) ||
                              (!samples.bsh.has_value() && registry.try_get<CActiveBoundaryFaces>(actor) == nullptr);
        const bool keep =
            S == TimeStep::Current && !kFar && settings != nullptr && settings->keepCandidates && followed;
        const auto* checking = keep ? registry.ctx().find<CNarrowPhaseCheck>() : nullptr;
        const CNarrowPhaseCheck* check = checking != nullptr && checking->comparison != nullptr ? checking : nullptr;
        DynamicArray<KeptCandidates*> keptLists(&arena);
        if (keep) {
            keptLists.Resize(static_cast<size_t>(n), nullptr);
            for (int i = 0; i < n; ++i) {
                size_t first = 0;
                while (active.value[first].collider != potential.value[static_cast<size_t>(i)]) {
                    first += static_cast<size_t>(numPartitions);
                }
                keptLists[static_cast<size_t>(i)] = &active.value[first].kept;
            }
        }
        const ActorDetectionRequest request{registry,
                                            actor,
                                            volume,
                                            samples,
                                            stageStartSamples,
                                            partitions,
                                            actorTransform,
                                            farDistance,
                                            actorKind,
                                            explicitNormals,
                                            check,
                                            PlacementOf<TimeStep::StageStart>(registry, actor).Inverse(),
                                            LeverBound(volume.localShape),
                                            active.penaltyScale};
        ParallelForN("DetectCollisionsWithPotentialColliders", n, 1, [&](int i) {
            Span<ContactDetectionResult* const> results(listData + size_t(i * numPartitions), size_t(numPartitions));
            DetectAgainstCollider<T, S, kFar>(request, potential.value[static_cast<size_t>(i)], results,
                                              keep ? keptLists[static_cast<size_t>(i)] : nullptr);
        });
    }
}

void DistributeContactsToPartitions(bool explicitNormals, bool stageStart, Span<ContactDetectionResult* const> results,
                                    const CContactPartitions& partitions) {
    TARVO_ASSERT_MSG(results.size() == partitions.partitions.size(), "Inconsistent sizes.");
    if (results.size() != partitions.partitions.size() || results.empty()) {
        return;
    }
    ContactDetectionResult& r0 = *results[0];
    const size_t n = r0.sampleIndices.size();
    const bool moveStageStartInfo = stageStart && explicitNormals;
    // Arrays a query fills per contact only for some collider kinds (derivatives, weights and
    // collider points of mapped and point-cloud colliders, a mapped collider's frame per contact)
    // follow their contacts too; the consumers read them by contact position.
    const bool jacobians = n > 0 && r0.colliderJacDofs.size() == n;
    const bool weights = n > 0 && r0.weights.size() == n;
    const bool points = n > 0 && r0.colliderPointIndices.size() == n;
    const bool rotations = n > 1 && r0.colliderRotations.size() == n;
    const bool stageStartRotations = moveStageStartInfo && n > 1 && r0.stageStartColliderRotations.size() == n;
    for (size_t k = 1; k < results.size(); ++k) {
        ContactDetectionResult& rk = *results[k];
        rk.unitGradients = r0.unitGradients;
        rk.numColliderDofs = r0.numColliderDofs;
        if (!rotations && !r0.colliderRotations.empty()) {
            rk.colliderRotations.push_back(r0.colliderRotations[0]);
        }
        if (moveStageStartInfo && !stageStartRotations && !r0.stageStartColliderRotations.empty()) {
            rk.stageStartColliderRotations.push_back(r0.stageStartColliderRotations[0]);
        }
    }
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
        const int s = r0.sampleIndices[j];
        const int32_t p = static_cast<size_t>(s) < partitions.sampleToPartition.size()
                              ? partitions.sampleToPartition[static_cast<size_t>(s)]
                              : 0;
        ContactDetectionResult* to =
            p > 0 && static_cast<size_t>(p) < results.size() ? results[static_cast<size_t>(p)] : nullptr;
        const auto move = [&](auto& from, auto member) {
            MoveEntries(from, j, kept, to != nullptr ? &(to->*member) : nullptr);
        };
        move(r0.sampleIndices, &ContactDetectionResult::sampleIndices);
        move(r0.colliderPositions, &ContactDetectionResult::colliderPositions);
        MoveEntries(r0.sdfInfo.distances, j, kept, to != nullptr ? &to->sdfInfo.distances : nullptr);
        MoveEntries(r0.sdfInfo.gradients, j, kept, to != nullptr ? &to->sdfInfo.gradients : nullptr);
        if (stageStart) {
            move(r0.stageStartPositions, &ContactDetectionResult::stageStartPositions);
        }
        if (moveStageStartInfo) {
            MoveEntries(r0.stageStartSdfInfo.distances, j, kept,
                        to != nullptr ? &to->stageStartSdfInfo.distances : nullptr);
            MoveEntries(r0.stageStartSdfInfo.gradients, j, kept,
                        to != nullptr ? &to->stageStartSdfInfo.gradients : nullptr);
        }
        if (jacobians) {
            move(r0.colliderJacDofs, &ContactDetectionResult::colliderJacDofs);
        }
        if (weights) {
            move(r0.weights, &ContactDetectionResult::weights);
        }
        if (points) {
            move(r0.colliderPointIndices, &ContactDetectionResult::colliderPointIndices);
        }
        if (rotations) {
            move(r0.colliderRotations, &ContactDetectionResult::colliderRotations);
        }
        if (stageStartRotations) {
            move(r0.stageStartColliderRotations, &ContactDetectionResult::stageStartColliderRotations);
        }
        if (to == nullptr) {
            ++kept;
        }
    }
    r0.sampleIndices.Resize(kept);
    r0.colliderPositions.Resize(kept);
    r0.sdfInfo.distances.Resize(kept);
    r0.sdfInfo.gradients.Resize(kept);
    if (stageStart) {
        r0.stageStartPositions.Resize(kept);
    }
    if (moveStageStartInfo) {
        r0.stageStartSdfInfo.distances.Resize(kept);
        r0.stageStartSdfInfo.gradients.Resize(kept);
    }
    if (jacobians) {
        r0.colliderJacDofs.Resize(kept);
    }
    if (weights) {
        r0.weights.Resize(kept);
    }
    if (points) {
        r0.colliderPointIndices.Resize(kept);
    }
    if (rotations) {
        r0.colliderRotations.Resize(kept);
    }
    if (stageStartRotations) {
        r0.stageStartColliderRotations.Resize(kept);
    }
}

void EvaluateStageStartContacts(const Registry& registry, entt::entity actor, bool explicitNormals,
                                const CContactSamples<TimeStep::StageStart>& stageStartSamples,
                                const TransformRT& actorStageStart, entt::entity collider,
                                ContactDetectionResult& result) {
    EvaluateStageStartContactsImpl(registry, actor, explicitNormals, stageStartSamples, actorStageStart, collider,
                                   result);
}

void EvaluateStageStartContacts(const Registry& registry, entt::entity actor, bool explicitNormals,
                                const CContactSamples<TimeStep::Current>& samples, const TransformRT& actorStageStart,
                                entt::entity collider, ContactDetectionResult& result) {
    EvaluateStageStartContactsImpl(registry, actor, explicitNormals, samples, actorStageStart, collider, result);
}

template <TimeStep S> ContactQuery GetColliderContactQuery(const Registry& registry, entt::entity collider) {
    switch (registry.get<CColliderInfo>(collider).type) {
    case ColliderType::None:
        TARVO_ASSERT_MSG(false, "Expected a collider.");
        return nullptr;
    case ColliderType::Auto:
        TARVO_ASSERT_MSG(false, "ColliderType::Auto should have been resolved before reaching here.");
        return nullptr;
    case ColliderType::Sphere:
        return &SphereQuery;
    case ColliderType::Box:
        return &BoxQuery;
    case ColliderType::Mesh:
        return &MeshQuery;
    case ColliderType::Plane:
        return &PlaneQuery;
    case ColliderType::Sdf:
        return &SdfQuery<S>;
    case ColliderType::PointCloud:
        return &PointCloudQuery<S>;
    }
    return nullptr;
}

namespace {

// The grid of a signed-distance collider: its own, or the one its pending computation yields
// (waited for; the component is left to the step's hand-over, which logs the grid's diagnostics).
std::shared_ptr<const GridSdf> ResolveGridSdf(const Registry& registry, entt::entity actor) {
    const std::shared_ptr<const Sdf>& sdf = registry.get<CSdfCollider>(actor).sdf;
    if (sdf != nullptr) {
        return std::dynamic_pointer_cast<const GridSdf>(sdf);
    }
    const auto* pending = registry.try_get<CSdfColliderPending>(actor);
    if (pending == nullptr || pending->shape == nullptr) {
        return nullptr;
    }
    pending->shape->GetSemaphore().Wait();
    return pending->shape->GetGridSdf();
}

} // namespace

void FindColliderPointDistances(const Registry& registry, entt::entity actor, Span<const Vec3> points,
                                Span<float> distances, Error& error) {
    if (distances.size() != points.size()) {
        TARVO_SET_ERROR(error, "Size mismatch between input and output");
    }
    if (!error.IsOK()) {
        return;
    }
    const auto* info = registry.try_get<CColliderInfo>(actor);
    if (info == nullptr) {
        TARVO_SET_ERROR(error, "CColliderInfo component not found");
        return;
    }
    if (info->type == ColliderType::None) {
        TARVO_SET_ERROR(error, "Actor has no collider");
        return;
    }
    if (registry.all_of<CSdfMapping<TimeStep::Current>>(actor)) {
        TARVO_SET_ERROR(error, "Distance queries against soft actors is not yet supported");
        return;
    }
    TARVO_ASSERT_MSG(info->type != ColliderType::Auto,
                     "ColliderType::Auto should have been resolved before reaching here.");
    const bool isPrimitive = info->type == ColliderType::Sphere || info->type == ColliderType::Box ||
                             info->type == ColliderType::Mesh || info->type == ColliderType::Plane;
    if (!isPrimitive && info->type != ColliderType::Sdf) {
        TARVO_SET_ERROR(error, "Unsupported collider type");
        return;
    }
    std::shared_ptr<const GridSdf> grid;
    if (info->type == ColliderType::Sdf) {
        grid = ResolveGridSdf(registry, actor);
        // A computation that failed leaves no grid, and a grid-less query reports no point at all.
        if (grid == nullptr || !grid->HasGrid()) {
            TARVO_SET_ERROR(error, "Signed-distance grid is not available.");
            return;
        }
    }
    const size_t n = points.size();
    if (n == 0) {
        return;
    }

    const auto* root = registry.try_get<CRootTransform>(actor);
    const TransformRT localFromWorld = root != nullptr ? root->worldFromLocal.Inverse() : TransformRT{};
    DynamicArray<Vec3> local;
    local.Resize(n);
    // The queries skip non-finite points (and may never finish a search from one): such points
    // are queried at the origin instead and their distances replaced by NaN afterwards.
    std::atomic<bool> anyNonFinite = false;
    ParallelForRange("TransformPoints", 0, static_cast<int>(n), kTransformPointsGrain, INT_MAX, [&](int b, int e) {
        bool nonFinite = false;
        for (int i = b; i < e; ++i) {
            const Vec3 p = localFromWorld.TransformPoint(points[static_cast<size_t>(i)]);
            const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
            local[static_cast<size_t>(i)] = finite ? p : Vec3{0.0f, 0.0f, 0.0f};
            nonFinite = nonFinite || !finite;
        }
        if (nonFinite) {
            anyNonFinite.store(true, std::memory_order_relaxed);
        }
    });

    // With an infinite threshold every point is in contact; the mesh searches its hierarchy.
    const ContactDetectionParams params{kInfinity, true};
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo sdfInfo;
    indices.Reserve(n);
    positions.Reserve(n);
    sdfInfo.distances.Reserve(n);
    sdfInfo.gradients.Reserve(n);
    bool unitGradients = false;
    const Span<const Vec3> localPoints(local.data(), n);
    const auto query = [&]<typename C>(const C* collider) {
        FindPointContactsParallel<C>(localPoints, collider, params, TransformRT{}, indices, positions, sdfInfo,
                                     unitGradients, kPointQueryGrain);
    };
    switch (info->type) {
    case ColliderType::Sphere:
        query(&registry.get<CSphereCollider>(actor).value);
        break;
    case ColliderType::Box:
        query(&registry.get<CBoxCollider>(actor).value);
        break;
    case ColliderType::Mesh:
        query(registry.get<CMeshCollider>(actor).collider.get());
        break;
    case ColliderType::Plane:
        query(&registry.get<CPlaneCollider>(actor).value);
        break;
    default:
        query(grid.get());
        break;
    }

    if (indices.size() != n) {
        TARVO_ASSERT_MSG(false, "Not all input points generated a contact.");
        std::fill(distances.begin(), distances.end(), std::numeric_limits<float>::quiet_NaN());
    }
    for (size_t k = 0; k < indices.size(); ++k) {
        distances[static_cast<size_t>(indices[k])] = sdfInfo.distances[k];
    }
    if (anyNonFinite.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < n; ++i) {
            const Vec3 p = localFromWorld.TransformPoint(points[i]);
            if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
                distances[i] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
}

void FarSdfCollisionDetection(Registry& registry, entt::entity e) {
    const auto run = [&]<ContactType T>() {
        auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
        auto* potential = registry.try_get<CPotentialColliders<T>>(e);
        auto* conservative = registry.try_get<CConservativePotentialColliders<T>>(e);
        auto* layer = registry.try_get<CContactLayer>(e);
        auto* member = registry.try_get<CIslandMemberInfo>(e);
        if (volume != nullptr && potential != nullptr && conservative != nullptr && layer != nullptr &&
            member != nullptr) {
            RefreshFarPotentialColliders<T>(registry, e, *volume, *conservative, *layer, *member, *potential);
        }
        auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(e);
        auto* active = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(e);
        if (volume != nullptr && samples != nullptr && potential != nullptr && active != nullptr) {
            DetectCollisionsWithPotentialColliders<T, TimeStep::Current, true>(
                registry, e, *volume, *samples, registry.try_get<CContactSamples<TimeStep::StageStart>>(e),
                registry.try_get<CContactPartitions>(e), *potential, *active);
        }
    };
    run.template operator()<ContactType::Async>();
    run.template operator()<ContactType::Sync>();
}

#define TARVO_CONTACT_DETECTION_MEMBERS(T)                                                                             \
    template void RefreshPotentialColliders<T, TimeStep::Current>(                                                     \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CConservativePotentialColliders<T>&, const CContactLayer&, const CIslandMemberInfo&,                     \
        CPotentialColliders<T>&, const PlacedColliderVolumes*);                                                        \
    template void RefreshPotentialColliders<T, TimeStep::StageStart>(                                                  \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CConservativePotentialColliders<T>&, const CContactLayer&, const CIslandMemberInfo&,                     \
        CPotentialColliders<T>&, const PlacedColliderVolumes*);                                                        \
    template void RefreshFarPotentialColliders<T>(const Registry&, entt::entity,                                       \
                                                  const CBoundingVolume<TimeStep::Current>&,                           \
                                                  const CConservativePotentialColliders<T>&, const CContactLayer&,     \
                                                  const CIslandMemberInfo&, CPotentialColliders<T>&);                  \
    template void DetectCollisionsWithPotentialColliders<T, TimeStep::Current, false>(                                 \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CContactSamples<TimeStep::Current>&, const CContactSamples<TimeStep::StageStart>*,                       \
        const CContactPartitions*, const CPotentialColliders<T>&, CActiveCollisions<T, TimeStep::Current>&);           \
    template void DetectCollisionsWithPotentialColliders<T, TimeStep::Current, true>(                                  \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CContactSamples<TimeStep::Current>&, const CContactSamples<TimeStep::StageStart>*,                       \
        const CContactPartitions*, const CPotentialColliders<T>&, CActiveCollisions<T, TimeStep::Current>&);           \
    template void DetectCollisionsWithPotentialColliders<T, TimeStep::StageStart, false>(                              \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CContactSamples<TimeStep::Current>&, const CContactSamples<TimeStep::StageStart>*,                       \
        const CContactPartitions*, const CPotentialColliders<T>&, CActiveCollisions<T, TimeStep::StageStart>&);

TARVO_CONTACT_DETECTION_MEMBERS(ContactType::Async)
TARVO_CONTACT_DETECTION_MEMBERS(ContactType::Sync)
#undef TARVO_CONTACT_DETECTION_MEMBERS

template ContactQuery GetColliderContactQuery<TimeStep::Current>(const Registry&, entt::entity);
template ContactQuery GetColliderContactQuery<TimeStep::StageStart>(const Registry&, entt::entity);

} // namespace tarvo
