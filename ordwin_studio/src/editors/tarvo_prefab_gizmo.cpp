// The prefab editor's side of the viewport's transform gizmo: the placement it shows (the first
// selected record's) and the change of a drag applied to every selected record, scaled about the
// pivot along the pivot's axes.

#include <cmath>
#include <set>
#include <utility>

#include "assets/tarvo_prefab_asset.h"
#include "editors/tarvo_prefab_editor.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace ordwin::studio {

using Kind = TarvoPrefabEditor::Selection::Kind;
using tarvo::NdArray;
using tarvo::Quaternion;

namespace {

// The smallest normal float: a zero quaternion stays zero instead of dividing by zero.
constexpr float kSmallestNormal = 1.1754944e-38f;

Quaternion NormalizeRotation(const Quaternion& q) {
    // Added to an ordinary norm this term is lost in rounding, so a unit quaternion passes
    // unchanged and (0, 0, 0, 2) becomes (0, 0, 0, 1).
    const float n = q.Norm() + kSmallestNormal;
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

NdArray<float, 3> Uniform(float s) { return {s, s, s}; }

// A factor the gizmo cannot mean (a record whose scale was zero gives infinity or NaN) scales
// nothing.
NdArray<float, 3> UsableFactors(const NdArray<float, 3>& s) {
    NdArray<float, 3> usable = s;
    for (size_t i = 0; i < 3; ++i) {
        // NaN needs the isfinite test, since NaN <= 0 is false. Factors of (2, NaN, -1) come out
        // as (2, 1, 1), so a bad axis does not spoil the others.
        if (!std::isfinite(usable[i]) || usable[i] <= 0.0f) {
            usable[i] = 1.0f;
        }
    }
    return usable;
}

// The factor of a record with one scale: the axis that deviates most from 1, x before y before z.
float UniformFactor(const NdArray<float, 3>& s) {
    // Factors (0.5, 1.2, 1) deviate by 0.5, 0.2 and 0, so the result is 0.5. The comparisons are
    // strict, which gives ties to the earlier axis, and (1, 1, 1) returns exactly 1, the value the
    // caller tests for to leave single scales alone.
    const float dx = std::fabs(s[0] - 1.0f);
    const float dy = std::fabs(s[1] - 1.0f);
    const float dz = std::fabs(s[2] - 1.0f);
    if (dz > std::max({dx, dy, 0.0f})) {
        return s[2];
    }
    if (dy > std::max(dx, 0.0f)) {
        return s[1];
    }
    if (dx > 0.0f) {
        return s[0];
    }
    return 1.0f;
}

// One selected record's placement and scale, whichever list it is in.
struct GizmoRecord {
    // The pointers lead into the document's lists and own nothing, so a GizmoRecord must not
    // outlive a change to the size of those lists. FindRecord sets exactly one of scale3 and
    // scale1, and callers dereference scale1 whenever scale3 is null. For a nested prefab all
    // three actor pointers stay null.
    Quaternion* rotation = nullptr;
    NdArray<float, 3>* translation = nullptr;
    NdArray<float, 3>* scale3 = nullptr;
    float* scale1 = nullptr;
    tarvo::prefab::RigidActorPrefab* rigid = nullptr;
    tarvo::prefab::SoftActorPrefab* soft = nullptr;
    tarvo::prefab::ArticulatedActorPrefab* articulated = nullptr;
};

bool InRange(int32_t index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

std::optional<GizmoRecord> FindRecord(tarvo::prefab::ScenePrefab& prefab, const TarvoPrefabEditor::Selection& entry) {
    GizmoRecord record;
    switch (entry.kind) {
    case Kind::Rigid:
        if (!InRange(entry.index, prefab.actors.rigid.size())) {
            return std::nullopt;
        }
        record.rigid = &prefab.actors.rigid[static_cast<size_t>(entry.index)];
        record.rotation = &record.rigid->rotation;
        record.translation = &record.rigid->translation;
        record.scale3 = &record.rigid->scale;
        return record;
    case Kind::Soft:
        if (!InRange(entry.index, prefab.actors.soft.size())) {
            return std::nullopt;
        }
        record.soft = &prefab.actors.soft[static_cast<size_t>(entry.index)];
        record.rotation = &record.soft->rotation;
        record.translation = &record.soft->translation;
        record.scale3 = &record.soft->scale;
        return record;
    // A link has no placement of its own here: the gizmo shows and moves the actor that contains
    // it.
    case Kind::Articulated:
    case Kind::ArticulatedLink:
        if (!InRange(entry.index, prefab.actors.articulated.size())) {
            return std::nullopt;
        }
        record.articulated = &prefab.actors.articulated[static_cast<size_t>(entry.index)];
        record.rotation = &record.articulated->rotation;
        record.translation = &record.articulated->translation;
        record.scale1 = &record.articulated->scale;
        return record;
    case Kind::NestedPrefab: {
        if (!InRange(entry.index, prefab.prefabs.size())) {
            return std::nullopt;
        }
        tarvo::prefab::PrefabReference& reference = prefab.prefabs[static_cast<size_t>(entry.index)];
        record.rotation = &reference.rotation;
        record.translation = &reference.translation;
        record.scale1 = &reference.scale;
        return record;
    }
    default:
        return std::nullopt;
    }
}

NdArray<float, 3> Sub(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
NdArray<float, 3> Add(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

} // namespace

// The cast selects the shape held by the params base, even where the record type has a member of
// the same name. OnGizmoTransformDelta clears it when the scale changes, ahead of the restage.
void ReleaseLoadedShape(tarvo::prefab::RigidActorPrefab& actor) { static_cast<tarvo::RigidActorParams&>(actor).shape = {}; }
void ReleaseLoadedShape(tarvo::prefab::SoftActorPrefab& actor) { static_cast<tarvo::SoftActorParams&>(actor).shape = {}; }
void ReleaseLoadedShape(tarvo::prefab::ArticulatedLinkPrefab& link) {
    static_cast<tarvo::ArticulatedLinkParams&>(link).shape = {};
}
void ReleaseLoadedShapes(tarvo::prefab::ArticulatedActorPrefab& actor) {
    for (tarvo::prefab::ArticulatedLinkPrefab& link : actor.links) {
        ReleaseLoadedShape(link);
    }
    // The skin is optional, so it is tested before its shape is reached.
    if (actor.skin) {
        static_cast<tarvo::ArticulatedSkinParams&>(*actor.skin).shape = {};
    }
}

// Gives nothing when the selection is empty or its first entry no longer names a record. A record
// with a single scale reports it on all three axes, so the gizmo always receives a vector.
std::optional<std::pair<tarvo::TransformRT, NdArray<float, 3>>> TarvoPrefabEditor::GetTransformGizmoTarget() const {
    if (_selection.empty() || _prefabAsset == nullptr) {
        return std::nullopt;
    }
    const std::optional<GizmoRecord> record = FindRecord(Prefab(), _selection.front());
    if (!record) {
        return std::nullopt;
    }
    tarvo::TransformRT transform;
    transform.rotation = NormalizeRotation(*record->rotation);
    transform.translation = *record->translation;
    return std::make_pair(transform, record->scale3 != nullptr ? *record->scale3 : Uniform(*record->scale1));
}

void TarvoPrefabEditor::OnGizmoTransformDelta(const tarvo::TransformRT& delta, const NdArray<float, 3>& factors) {
    if (_prefabAsset == nullptr || IsSimulating()) {
        return;
    }
    tarvo::prefab::ScenePrefab& prefab = Prefab();
    const NdArray<float, 3> s = UsableFactors(factors);
    const float u = UniformFactor(s);
    // The pivot is copied before the loop because the first selected record is itself changed
    // there, and later records must still be measured from its old placement. Without a valid
    // first entry the pivot is the origin with no rotation.
    Quaternion pivotRotation = Quaternion::Identity();
    NdArray<float, 3> pivotPosition{};
    if (!_selection.empty()) {
        if (const std::optional<GizmoRecord> pivot = FindRecord(prefab, _selection.front())) {
            pivotRotation = NormalizeRotation(*pivot->rotation);
            pivotPosition = *pivot->translation;
        }
    }
    const Quaternion pivotInverse = pivotRotation.Conjugate();
    const Quaternion& q = delta.rotation;

    // Several links of one actor lead to the same record, and without this set the drag would be
    // applied to it once per link.
    std::set<std::pair<int32_t, int32_t>> done;
    for (const Selection& entry : _selection) {
        const int32_t group = entry.kind == Kind::ArticulatedLink ? static_cast<int32_t>(Kind::Articulated)
                                                                  : static_cast<int32_t>(entry.kind);
        const std::optional<GizmoRecord> record = FindRecord(prefab, entry);
        if (!record || !done.insert({group, entry.index}).second) {
            continue;
        }
        // The old rotation is kept because the scale step further down measures the record's axes
        // before the drag. The delta multiplies from the left, so it turns the record about the
        // scene's axes and not its own.
        const Quaternion before = NormalizeRotation(*record->rotation);
        *record->rotation = q * before;

        // The record is first moved by the delta, then its offset from the pivot is scaled in the
        // pivot's frame. With an unrotated pivot at (1, 0, 0), a moved position of (3, 0, 0) and
        // factors (2, 1, 1), the offset 2 becomes 4 and the record lands at (5, 0, 0).
        const NdArray<float, 3> moved = Add(q.Rotate(*record->translation), delta.translation);
        NdArray<float, 3> local = pivotInverse.Rotate(Sub(moved, pivotPosition));
        for (size_t i = 0; i < 3; ++i) {
            local[i] *= s[i];
        }
        *record->translation = Add(pivotPosition, pivotRotation.Rotate(local));

        if (record->scale3 != nullptr) {
            // Each local axis scales by the pivot-frame factors weighted by its squared components.
            const Quaternion relative = pivotInverse * before;
            const NdArray<float, 3> old = *record->scale3;
            for (size_t i = 0; i < 3; ++i) {
                NdArray<float, 3> axis{};
                axis[i] = 1.0f;
                // For a unit rotation the weights sum to 1, so equal factors act the same at any
                // angle. With factors (2, 1, 1), a record turned 90 degrees about z against the
                // pivot doubles along its local y and keeps x, while at 45 degrees both get 0.5 *
                // 2 + 0.5 * 1 = 1.5.
                const NdArray<float, 3> a = relative.Rotate(axis);
                (*record->scale3)[i] *= a[0] * a[0] * s[0] + a[1] * a[1] * s[1] + a[2] * a[2] * s[2];
            }
            // Loaded shapes are dropped only when the scale really changed, so a plain move or
            // turn keeps them.
            if (!(*record->scale3 == old)) {
                if (record->rigid != nullptr) {
                    ReleaseLoadedShape(*record->rigid);
                } else if (record->soft != nullptr) {
                    ReleaseLoadedShape(*record->soft);
                }
            }
        } else if (u != 1.0f) {
            *record->scale1 *= u;
            // A nested prefab also has a single scale but no shapes in its record, so only
            // articulated actors have any to release.
            if (record->articulated != nullptr) {
                ReleaseLoadedShapes(*record->articulated);
            }
        }
    }
    // Restaging once after the loop covers all records together. The undo history is only marked
    // as changed, as FinishStructuralEdit does when it is not told to record at once.
    RestagePrefab();
    _prefabAsset->SetDirty(true);
    _undoHistory.MarkChanged();
}

} // namespace ordwin::studio
