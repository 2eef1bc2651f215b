/*
 * Describes the components shared by the actor kinds to the reflection system, registers them with
 * the entity registry, and checks values that a captured image would put into them. InitializeOnce
 * ties this together: it registers the component types, places the store for static placements in
 * the registry context and hooks four functions into the capture module. Before an image is
 * written, the poses of static actors go into that store; after the restore they are copied back
 * and the store is emptied. The restore checks return null for an acceptable value and a message
 * otherwise, while the contact parameters report through an Error.
 */
#include "actor/tarvo_common_components.h"

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "ecs/tarvo_capture.h"
#include "actor/tarvo_image_placements.h"
#include "ecs/tarvo_capture_attributes.h"
#include "actor/tarvo_integration_bundle_reflection.h"
#include "actor/tarvo_discretization.h"
#include "actor/tarvo_polyline_mesh.h"

using tarvo::DisplacementLayer;
using tarvo::MatrixSemantics;
using tarvo::TimeStep;
using tarvo::detail::TemplateName;

// ActorTypeName looks its text up in this reflected list, so a new ActorType value needs an item
// here as well as a case in KindForMessages.
SR_BeginEnum(tarvo::ActorType)
    SR_EnumItem(None)
    SR_EnumItem(Rigid)
    SR_EnumItem(Soft)
    SR_EnumItem(Articulated)
    SR_EnumItem(Shell)
    SR_EnumItem(Rod)
SR_EndEnum()

// ---- bounding volumes: "tarvo::CBoundingVolume<tarvo::TimeStep::Current>", one field "localShape".
// The current and previous volumes of deformable actors change every step and are captured; those
// of rigid actors are fixed at creation, so nothing is captured while no deformable actor exists.

#define TARVO_BOUNDING_VOLUME(S)                                                                                       \
    SR_BeginStructNamed(TemplateName("tarvo::CBoundingVolume", {SR_EnumArg(S)}), tarvo::CBoundingVolume<S>)            \
        if constexpr (S != TimeStep::StageStart) {                                                                     \
            SR_Attribute(tarvo::attribute::CaptureState(entt::type_id<tarvo::TagDeformableActor>().hash()))            \
        }                                                                                                              \
        SR_Field(localShape)                                                                                           \
    SR_EndStruct()

TARVO_BOUNDING_VOLUME(TimeStep::Current)
TARVO_BOUNDING_VOLUME(TimeStep::Previous)
TARVO_BOUNDING_VOLUME(TimeStep::StageStart)

SR_BeginEnum(tarvo::DisplacementLayer)
    SR_EnumItem(Default)
    SR_EnumItem(Skinned)
SR_EndEnum()

SR_BeginEnum(tarvo::MatrixSemantics)
    SR_EnumItem(DisplacementVector)
    SR_EnumItem(PositionVector)
    SR_EnumItem(TangentSpaceVector)
    SR_EnumItem(CotangentSpaceVector)
    SR_EnumItem(NormalVector)
    SR_EnumItem(ReducedCoordinatesVector)
    SR_EnumItem(ReducedTangentSpaceVector)
    SR_EnumItem(ReducedCotangentSpaceVector)
    SR_EnumItem(ReducedModelJacobian)
SR_EndEnum()

    // ---- metadata tags

#define TARVO_MATRIX_METADATA(S)                                                                                       \
    SR_BeginStructNamed(TemplateName("tarvo::MatrixMetadata", {SR_EnumArg(S)}), tarvo::MatrixMetadata<S>)              \
    SR_EndStruct()

TARVO_MATRIX_METADATA(MatrixSemantics::DisplacementVector)
TARVO_MATRIX_METADATA(MatrixSemantics::TangentSpaceVector)

#define TARVO_LAYER_METADATA(Type, L, Semantics)                                                                       \
    SR_BeginStructNamed(TemplateName("tarvo::" #Type, {SR_EnumArg(L)}), tarvo::Type<L>)                                \
        SR_BaseClass(tarvo::MatrixMetadata<Semantics>)                                                                 \
    SR_EndStruct()

TARVO_LAYER_METADATA(DisplacementVectorMetadata, DisplacementLayer::Default, MatrixSemantics::DisplacementVector)
TARVO_LAYER_METADATA(DisplacementVectorMetadata, DisplacementLayer::Skinned, MatrixSemantics::DisplacementVector)
TARVO_LAYER_METADATA(VelocityVectorMetadata, DisplacementLayer::Default, MatrixSemantics::TangentSpaceVector)
TARVO_LAYER_METADATA(VelocityVectorMetadata, DisplacementLayer::Skinned, MatrixSemantics::TangentSpaceVector)

// ---- vector components: "tarvo::VectorComponent<float,<metadata>>", one field "value"

#define TARVO_VECTOR_COMPONENT(Metadata)                                                                               \
    SR_BeginStructNamed(TemplateName("tarvo::VectorComponent", {SR_TypeArg(float), SR_TypeArg(Metadata)}),             \
                        tarvo::VectorComponent<float, Metadata>)                                                       \
        SR_Field(value)                                                                                                \
    SR_EndStruct()

TARVO_VECTOR_COMPONENT(tarvo::DisplacementVectorMetadata<DisplacementLayer::Default>)
TARVO_VECTOR_COMPONENT(tarvo::DisplacementVectorMetadata<DisplacementLayer::Skinned>)
TARVO_VECTOR_COMPONENT(tarvo::VelocityVectorMetadata<DisplacementLayer::Default>)
TARVO_VECTOR_COMPONENT(tarvo::VelocityVectorMetadata<DisplacementLayer::Skinned>)

// ---- registry vector components and time slices: only the Current slices are captured, the
// others are rebuilt by every step.

#define TARVO_SLICE(Metadata, S)                                                                                       \
    SR_BeginStructNamed(TemplateName("tarvo::CTimeSlice", {SR_TypeArg(float), SR_TypeArg(Metadata), SR_EnumArg(S)}),   \
                        tarvo::CTimeSlice<float, Metadata, S>)                                                         \
        if constexpr (S == TimeStep::Current) {                                                                        \
            SR_Attribute(tarvo::attribute::CaptureState(0))                                                            \
        }                                                                                                              \
        SR_BaseClass(tarvo::CVectorComponent<float, Metadata>)                                                         \
    SR_EndStruct()

#define TARVO_SLICES(Metadata)                                                                                         \
    SR_BeginStructNamed(TemplateName("tarvo::CVectorComponent", {SR_TypeArg(float), SR_TypeArg(Metadata)}),            \
                        tarvo::CVectorComponent<float, Metadata>)                                                      \
        SR_BaseClass(tarvo::VectorComponent<float, Metadata>)                                                          \
    SR_EndStruct()                                                                                                     \
    TARVO_SLICE(Metadata, TimeStep::Current)                                                                           \
    TARVO_SLICE(Metadata, TimeStep::Previous)                                                                          \
    TARVO_SLICE(Metadata, TimeStep::StageStart)

TARVO_SLICES(tarvo::DisplacementVectorMetadata<DisplacementLayer::Default>)
TARVO_SLICES(tarvo::DisplacementVectorMetadata<DisplacementLayer::Skinned>)
TARVO_SLICES(tarvo::VelocityVectorMetadata<DisplacementLayer::Default>)
TARVO_SLICES(tarvo::VelocityVectorMetadata<DisplacementLayer::Skinned>)

// ---- rigid states: "tarvo::CRigidState<tarvo::TimeStep::Current>", the container as the base

SR_BeginStruct(tarvo::TransformRTContainer)
    SR_Field(value)
SR_EndStruct()

#define TARVO_RIGID_STATE(S)                                                                                           \
    SR_BeginStructNamed(TemplateName("tarvo::CRigidState", {SR_EnumArg(S)}), tarvo::CRigidState<S>)                    \
        if constexpr (S == TimeStep::Current) {                                                                        \
            SR_Attribute(tarvo::attribute::CaptureState(0))                                                            \
        }                                                                                                              \
        SR_BaseClass(tarvo::TransformRTContainer)                                                                      \
    SR_EndStruct()

TARVO_RIGID_STATE(TimeStep::Current)
TARVO_RIGID_STATE(TimeStep::Previous)
TARVO_RIGID_STATE(TimeStep::StageStart)

// ---- integration bundles: only prevSteps outlives a step, so only it is serialised

TARVO_INTEGRATION_BUNDLE(tarvo::DisplacementVector<DisplacementLayer::Default>)
TARVO_INTEGRATION_BUNDLE(tarvo::VelocityVector<DisplacementLayer::Default>)
TARVO_INTEGRATION_BUNDLE(tarvo::VelocityVector<DisplacementLayer::Skinned>)
TARVO_INTEGRATION_BUNDLE(tarvo::TransformRTContainer)

// The bundle components.
TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationDisplacementSlices", tarvo::CIntegrationDisplacementSlices,
                       tarvo::DisplacementVector<DisplacementLayer::Default>)
TARVO_BUNDLE_COMPONENT(TemplateName("tarvo::CIntegrationVelocitySlices", {SR_EnumArg(DisplacementLayer::Default)}),
                       tarvo::CIntegrationVelocitySlices<DisplacementLayer::Default>,
                       tarvo::VelocityVector<DisplacementLayer::Default>)
TARVO_BUNDLE_COMPONENT(TemplateName("tarvo::CIntegrationVelocitySlices", {SR_EnumArg(DisplacementLayer::Skinned)}),
                       tarvo::CIntegrationVelocitySlices<DisplacementLayer::Skinned>,
                       tarvo::VelocityVector<DisplacementLayer::Skinned>)
TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationRigidStates", tarvo::CIntegrationRigidStates, tarvo::TransformRTContainer)

// The box is not reflected; captures copy the whole value as bytes.
SR_BeginStructNamed("tarvo::CConservativeStepBounds", tarvo::CConservativeStepBounds)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(needsNextStepRelaxation)
SR_EndStruct()

SR_BeginStruct(tarvo::CConvergenceStatus)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(stageStatus)
    SR_Field(stepStatus)
SR_EndStruct()

// ---- root transform and recentering settings. All three transforms are captured; recentering
// settings are configuration, not state.

SR_BeginStruct(tarvo::CRootTransform)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(worldFromLocal)
    SR_Field(worldFromLocalPrev)
    SR_Field(worldFromLocalStageStart)
SR_EndStruct()

SR_BeginStruct(tarvo::RecenteringParams)
    SR_Field(useRecentering)
    SR_Field(rotationEpsilonDeg)
    SR_Attribute(RIdidive::Attribute_Units("deg"))
    SR_Field(translationEpsilon)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()

// ---- contact parameters: configuration, never captured

SR_BeginStruct(tarvo::ContactParams)
    SR_Field(penaltyCoefficient)
    SR_Attribute(RIdidive::Attribute_Units("Pa/m"))
    SR_Field(penaltySmoothingHalfDistance)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(penaltyThresholdDefault)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(penaltyThresholdExtraPadding)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(frictionWithColliderNormal)
    SR_Field(maxAlignmentNormals)
    SR_Field(viscousFrictionCoefficient)
    SR_Attribute(RIdidive::Attribute_Units("s/m"))
    SR_Field(coulombFrictionCoefficient)
    SR_Field(frictionFalloffVel)
    SR_Attribute(RIdidive::Attribute_Units("m/s"))
    SR_Field(normalViscousDampingCoefficient)
    SR_Attribute(RIdidive::Attribute_Units("s/m"))
    SR_Field(distanceErrorBound)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(objScale)
    SR_Field(collidingPenaltyLengthScale)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(maxContactPairs)
    SR_Field(bandFollowsBodySize)
SR_EndStruct()

namespace tarvo {

namespace {

// Local shapes stay far inside the float range: a volume's products in a step (world boxes, their
// growth by speed times step) must stay finite.
constexpr float kRestoredShapeLimit = 1e9f;

// Written as in-range tests, so that NaN fails them.
bool WithinShapeLimit(float v) {
    // The limit itself is accepted and both signs are covered; infinity fails as well as NaN.
    return std::abs(v) <= kRestoredShapeLimit;
}
// Stops at the first value outside the limit; a count of zero yields true.
bool WithinShapeLimit(const float* v, int count) {
    for (int k = 0; k < count; ++k) {
        if (!WithinShapeLimit(v[k])) {
            return false;
        }
    }
    return true;
}

// A radius of zero is accepted, a negative or NaN one is not. The centre and the radius are
// limited separately, so the sphere's outermost point may lie at up to twice the limit from the
// origin along an axis.
bool IsFiniteOrderedShape(const Sphere& s) {
    return WithinShapeLimit(s.center.data(), 3) && s.radius >= 0.0f && WithinShapeLimit(s.radius);
}
// Equal corners pass, so a box may be flat or a single point. A box whose minimum exceeds its
// maximum on one axis is refused even when the other two are in order.
bool IsFiniteOrderedShape(const Aabb& b) {
    for (int k = 0; k < 3; ++k) {
        if (!WithinShapeLimit(b.min[k]) || !WithinShapeLimit(b.max[k]) || !(b.min[k] <= b.max[k])) {
            return false;
        }
    }
    return true;
}
// Checks one axis per pass: a row of the rotation, a component of the translation and a half
// extent. The rotation is only held to the size of its entries; whether its rows are orthogonal or
// of unit length is not tested here.
bool IsFiniteOrderedShape(const Obb& b) {
    for (int k = 0; k < 3; ++k) {
        const Simd<float, 4>& row = b.transform.rotation[k];
        // The entries of a rotation lie in [-1, 1]; a little more is rounding.
        const bool rotation = std::abs(row[0]) <= 1.001f && std::abs(row[1]) <= 1.001f && std::abs(row[2]) <= 1.001f;
        // The half extent needs its own sign test because WithinShapeLimit takes the absolute
        // value: -2 would pass the limit but fails here, while 0 passes both and gives a flat box.
        if (!rotation || !WithinShapeLimit(b.transform.translation[k]) || !(b.halfExtents[k] >= 0.0f) ||
            !WithinShapeLimit(b.halfExtents[k])) {
            return false;
        }
    }
    return true;
}
// The plane needs a direction but not a unit one: a normal of (0, 0, 2) passes and (0, 0, 0) is
// refused.
bool IsFiniteOrderedShape(const Plane& p) {
    // The limit test comes first and rejects NaN, which matters because a NaN component would
    // satisfy the comparison with zero.
    const bool normal = WithinShapeLimit(p.normal.data(), 3) && (p.normal[0] != 0.0f || p.normal[1] != 0.0f ||
                                                                 p.normal[2] != 0.0f);
    return normal && WithinShapeLimit(p.distance);
}

// The same alternative with the same bytes.
bool SameShape(const AnyShape& a, const AnyShape& b) {
    // The index test must come first: std::get on a variant that holds another alternative throws.
    return a.index() == b.index() && std::visit(
                                         [&b](const auto& shape) {
                                             using Shape = std::decay_t<decltype(shape)>;
                                             // Comparing bytes is stricter than comparing floats:
                                             // 0.0 and -0.0 count as different shapes here,
                                             // whereas SamePlacement treats them as equal.
                                             return std::memcmp(&shape, &std::get<Shape>(b), sizeof(Shape)) == 0;
                                         },
                                         a);
}

} // namespace

// Returns null when the restored volume may be taken, otherwise the message for the refusal. The
// shape's own numbers are judged first; only then does the kind of actor decide whether the volume
// must also match the live one. Without a live volume that second test is skipped.
const char* RestoredBoundingVolumeProblem(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                          const AnyShape& restored, const AnyShape* live) {
    // The generic lambda is instantiated for each alternative of AnyShape, so a shape type added
    // to the variant needs an IsFiniteOrderedShape overload that accepts it.
    if (!std::visit([](const auto& shape) { return IsFiniteOrderedShape(shape); }, restored)) {
        return "The image holds a bounding volume that is not finite or not ordered.";
    }
    // Only the deformable kinds and compounds rebuild their volumes as they move.
    const bool fixed = registry.any_of<TagRigidActor, TagStaticActor>(e) &&
                       !registry.any_of<TagDeformableActor, TagCompoundActor>(e);
    // The volume of such a body has to equal the live one byte for byte, because nothing would
    // rebuild a wrong one later: it would stay with the body after the restore.
    if (fixed && live != nullptr && !SameShape(restored, *live)) {
        return "The image holds a bounding volume of a rigid body other than its shape's.";
    }
    return nullptr;
}

// Checks one actor's restored displacements in two stages: first that the numbers are finite, then
// that each displaced node lands within the placement limit in the world. The stride is the number
// of values per node, of which the first three are read as the displacement, so it must be at
// least 3. A given placement takes precedence over the actor's live root transform.
const char* RestoredNodeDisplacementProblem(const entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            const float* values, int64_t count, int32_t stride,
                                            const TransformRT* placement) {
    // This runs before the mesh is looked up, so non-finite values are refused for an actor
    // without nodes too. A negative count is raised to zero first, since the conversion to size_t
    // would turn it into a huge length.
    if (!IsFiniteValues(values, size_t(std::max<int64_t>(count, 0)))) {
        return kRestoredNodeProblem;
    }
    Span<const NdArray<float, 3>> nodes;
    // The first mesh found supplies the rest positions, in the order tetrahedral, surface,
    // polyline. A tetrahedral or surface component whose mesh pointer is null falls through to the
    // next kind.
    if (const auto* tet = registry.try_get<CTetrahedralMesh>(e); tet != nullptr && tet->mesh != nullptr) {
        nodes = Span<const NdArray<float, 3>>(tet->mesh->GetCoordinates().data(), tet->mesh->GetCoordinates().size());
    } else if (const auto* surface = registry.try_get<CSurfaceMesh>(e); surface != nullptr && surface->mesh != nullptr) {
        nodes = Span<const NdArray<float, 3>>(surface->mesh->GetCoordinates().data(),
                                              surface->mesh->GetCoordinates().size());
    } else if (const auto* polyline = registry.try_get<CPolylineMesh>(e)) {
        nodes = polyline->nodes;
    }
    const auto* root = registry.try_get<CRootTransform>(e);
    // World positions can only be formed with a pose and exactly one group of values per node; 4
    // nodes with a stride of 3 need a count of 12. Otherwise the finiteness test above is the
    // whole check and the values are accepted. The product is taken in 64 bits so that it does not
    // overflow for large meshes.
    if ((placement == nullptr && root == nullptr) || nodes.empty() || int64_t(nodes.size()) * stride != count) {
        return nullptr;
    }
    const TransformRT& worldFromLocal = placement != nullptr ? *placement : root->worldFromLocal;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The values of a node start at its index times the stride: node 2 with a stride of 3
        // begins at value 6.
        const float* u = values + i * size_t(stride);
        const NdArray<float, 3> local{nodes[i][0] + u[0], nodes[i][1] + u[1], nodes[i][2] + u[2]};
        const NdArray<float, 3> world = worldFromLocal.TransformPoint(local);
        // The test is made on the world position, not on the displacement, because a moderate
        // displacement can still leave the limit once the root transform is added. One node
        // outside is enough to refuse the record.
        if (!IsWithinPlacementLimit(world.data(), 3)) {
            return kRestoredNodeProblem;
        }
    }
    return nullptr;
}

// Tells whether the image puts the actor somewhere other than the scene does. The result is either
// null or the address of the caller's `out`, so it lives only as long as that variable; `out` is
// left unwritten when null is returned.
const TransformRT* MovedImagePlacement(const entt::basic_registry<entt::entity>& registry,
                                       const capture::ImageRawRecords& image, entt::entity e, TransformRT& out) {
    CRootTransform root;
    const auto* live = registry.try_get<CRootTransform>(e);
    // Three cases give null: the actor has no root transform, the image holds none for it, or both
    // agree on the current pose. The previous and stage-start poses play no part in the
    // comparison. The order matters, as `live` is dereferenced only after the null test and `root`
    // is read only after Find has succeeded.
    if (live == nullptr || !image.Find(registry, e, root) || SamePlacement(root.worldFromLocal, live->worldFromLocal)) {
        return nullptr;
    }
    out = root.worldFromLocal;
    return &out;
}

// All three poses are tested because all three are captured and written back; one unusable pose
// refuses the whole component.
const char* CRootTransform::CheckRestoredValue(const CRootTransform& root) {
    const bool steppable = IsSteppablePose(root.worldFromLocal) && IsSteppablePose(root.worldFromLocalPrev) &&
                           IsSteppablePose(root.worldFromLocalStageStart);
    return steppable ? nullptr : kRestoredPoseProblem;
}

// Exact comparison without a tolerance. A quaternion and its negation describe the same rotation
// but count as different here, 0.0 equals -0.0, and a pose that contains NaN differs even from
// itself.
bool SamePlacement(const TransformRT& a, const TransformRT& b) {
    return a.rotation.x == b.rotation.x && a.rotation.y == b.rotation.y && a.rotation.z == b.rotation.z &&
           a.rotation.w == b.rotation.w && a.translation[0] == b.translation[0] &&
           a.translation[1] == b.translation[1] && a.translation[2] == b.translation[2];
}

// Only the order of the corners is tested. A box with equal corners passes; one whose minimum lies
// above its maximum on an axis, as in a box emptied by inverted limits, is refused.
const char* CConservativeStepBounds::CheckRestoredValue(const CConservativeStepBounds& bounds) {
    for (int k = 0; k < 3; ++k) {
        // Written as an in-order test, so that NaN fails it.
        if (!(bounds.box.min[k] <= bounds.box.max[k])) {
            return "The image holds step bounds that are not a box.";
        }
    }
    return nullptr;
}

// Checks in two passes: first the ranges, then finiteness for the float fields listed in the
// table. The range tests catch NaN, but positive infinity satisfies conditions such as "greater
// than 0", so the second pass is needed. penaltyThresholdDefault and distanceErrorBound have no
// range test and may be negative.
void ValidateContactParams(const ContactParams& params, Error& error) {
    // Each comparison is written so that NaN fails it.
    if (!(params.penaltyCoefficient > 0.0f)) {
        TARVO_SET_ERROR(error, "Contact penalty coefficient (penaltyCoefficient) must be positive.");
    }
    if (!(params.penaltySmoothingHalfDistance >= 0.0f)) {
        TARVO_SET_ERROR(error,
                        "Contact penalty smoothing half-distance (penaltySmoothingHalfDistance) must not be negative.");
    }
    if (!(params.penaltyThresholdExtraPadding >= 0.0f)) {
        TARVO_SET_ERROR(error, "Penalty threshold extra padding (penaltyThresholdExtraPadding) must not be negative.");
    }
    // The absolute value covers both ends of the interval in one comparison: -1 and 1 are
    // accepted, 1.01 and -1.01 are not.
    if (!(std::abs(params.maxAlignmentNormals) <= 1.0f)) {
        TARVO_SET_ERROR(error, "Maximum normal alignment (maxAlignmentNormals) must be in [-1, 1].");
    }
    if (!(params.coulombFrictionCoefficient >= 0.0f)) {
        TARVO_SET_ERROR(error, "Coulomb friction coefficient (coulombFrictionCoefficient) must not be negative.");
    }
    if (!(params.viscousFrictionCoefficient >= 0.0f)) {
        TARVO_SET_ERROR(error, "Viscous friction coefficient (viscousFrictionCoefficient) must not be negative.");
    }
    if (!(params.frictionFalloffVel >= 0.0f)) {
        TARVO_SET_ERROR(error, "Friction falloff velocity (frictionFalloffVel) must not be negative.");
    }
    if (!(params.normalViscousDampingCoefficient >= 0.0f)) {
        TARVO_SET_ERROR(error,
                        "Normal viscous damping coefficient (normalViscousDampingCoefficient) must not be negative.");
    }
    // Zero is refused here, unlike for the friction and damping coefficients, where zero is an
    // accepted value.
    if (!(params.collidingPenaltyLengthScale > 0.0f)) {
        TARVO_SET_ERROR(error, "Colliding penalty length scale (collidingPenaltyLengthScale) must be positive.");
    }
    // Infinite values pass the range checks above; the padding terms are not range-checked at all.
    const struct {
        float value;
        const char* message;
    } finiteChecks[] = {
        {params.penaltyCoefficient, "Contact penalty coefficient (penaltyCoefficient) must be finite."},
        {params.penaltySmoothingHalfDistance,
         "Contact penalty smoothing half-distance (penaltySmoothingHalfDistance) must be finite."},
        {params.penaltyThresholdDefault, "Default penalty threshold (penaltyThresholdDefault) must be finite."},
        {params.penaltyThresholdExtraPadding,
         "Penalty threshold extra padding (penaltyThresholdExtraPadding) must be finite."},
        {params.maxAlignmentNormals, "Maximum normal alignment (maxAlignmentNormals) must be finite."},
        {params.viscousFrictionCoefficient,
         "Viscous friction coefficient (viscousFrictionCoefficient) must be finite."},
        {params.coulombFrictionCoefficient,
         "Coulomb friction coefficient (coulombFrictionCoefficient) must be finite."},
        {params.frictionFalloffVel, "Friction falloff velocity (frictionFalloffVel) must be finite."},
        {params.normalViscousDampingCoefficient,
         "Normal viscous damping coefficient (normalViscousDampingCoefficient) must be finite."},
        {params.distanceErrorBound, "Distance error bound (distanceErrorBound) must be finite."},
        {params.objScale, "Object scale (objScale) must be finite."},
        {params.collidingPenaltyLengthScale,
         "Colliding penalty length scale (collidingPenaltyLengthScale) must be finite."},
    };
    // A float parameter added to ContactParams is covered by this loop only once it has a row in
    // the table, with a message of its own.
    for (const auto& check : finiteChecks) {
        if (!std::isfinite(check.value)) {
            TARVO_SET_ERROR(error, check.message);
        }
    }
    if (!(params.objScale > 0.0f)) {
        TARVO_SET_ERROR(error, "Object scale (objScale) must be positive.");
    }
    // The limit is compared as a plain number, so zero and negative values fail alike and 1 is the
    // smallest accepted limit.
    if (params.maxContactPairs < 1) {
        TARVO_SET_ERROR(error, "Contact pair limit (maxContactPairs) must be at least 1.");
    }
}

// Returns the reflected item name, such as "Soft". The value is widened through int64_t before it
// becomes unsigned, so that a negative value would keep its sign bits in the 64-bit lookup key.
// Messages for users take their wording from KindForMessages instead.
const char* ActorTypeName(ActorType type) {
    const auto& info = static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<ActorType>::GetTypeInfo());
    return RIdidive::detail::EnumToStringImpl(info, static_cast<uint64_t>(static_cast<int64_t>(type)));
}

namespace {

// The switch has no default, which lets a compiler warn when a new ActorType is left out. None and
// values outside the enumeration end at the plain "actor" below.
const char* KindForMessages(ActorType type) {
    switch (type) {
    case ActorType::Rigid:
        return "rigid actor";
    case ActorType::Soft:
        return "soft actor";
    case ActorType::Articulated:
        return "articulated actor";
    case ActorType::Shell:
        return "shell actor";
    case ActorType::Rod:
        return "rod actor";
    case ActorType::None:
        break;
    }
    return "actor";
}

} // namespace

// Picks the most specific description available. A named actor gives its name; an unnamed soft
// actor with index 3 gives "soft actor 3", and with a negative index "a new soft actor". An entity
// without CActorInfo still yields text, so callers can put the result straight into a message.
std::string ActorNameForMessages(const entt::basic_registry<entt::entity>& registry, entt::entity e) {
    const auto* info = registry.try_get<CActorInfo>(e);
    if (info == nullptr) {
        return "an unknown actor";
    }
    if (!info->name.empty()) {
        return info->name;
    }
    const char* kind = KindForMessages(info->type);
    return info->index >= 0 ? std::string(kind) + " " + std::to_string(info->index) : std::string("a new ") + kind;
}

} // namespace tarvo

namespace tarvo::common_components {

namespace {

using Registry = entt::basic_registry<entt::entity>;

// The placements (now, at the last step's end, at the stage start) of every static actor that is
// not a robot's link, as the scene holds them right before a restore writes an image. A robot's
// welded links follow their robot, whose placement the image restores.
struct CStaticPlacementsBeforeRestore {
    // One actor's poses in the order now, previous, stage start. HoldStaticPlacements fills the
    // array and KeepStaticPlacements reads it by position, so both must keep that order.
    struct Kept {
        entt::entity actor;
        TransformRT placements[3];
    };
    // Filled just before an image is written and emptied after the restore. Entities are stored
    // rather than component pointers, since a restore may replace or remove the components.
    std::vector<Kept> kept;
};

// A deformable body's nodes where the image places the body (see NodesWhereTheImagePlaces).
const char* NodesWhereTheImagePlacesThem(const Registry& registry, const capture::ImageRawRecords& image) {
    // Covers both the current displacements and the integration history of deformable actors. The
    // lambda hands on the placement it receives, so that the nodes are judged there; a null
    // placement makes RestoredNodeDisplacementProblem fall back to the live root transform. The
    // stride is 3 because these slices hold three values per node.
    return NodesWhereTheImagePlaces<TagDeformableActor, CDisplacementSlice<float, TimeStep::Current>,
                                    CIntegrationDisplacementSlices>(
        registry, image, [&registry](entt::entity e, const auto& slice, const TransformRT* at) {
            return RestoredNodeDisplacementProblem(registry, e, slice.Data(), slice.Size(), 3, at);
        });
}

// The half diagonal of a captured volume: the greatest distance from its centre to a point of it.
float HalfDiagonalOf(const AnyShape& shape) {
    // Half extents of (1, 2, 2) give the square root of 1 + 4 + 4, which is 3.
    if (const auto* box = std::get_if<Obb>(&shape)) {
        const float x = box->halfExtents[0];
        const float y = box->halfExtents[1];
        const float z = box->halfExtents[2];
        return std::sqrt(x * x + y * y + z * z);
    }
    if (const auto* sphere = std::get_if<Sphere>(&shape)) {
        return sphere->radius;
    }
    // Other shapes give no measure. The negative value is a marker that SpreadBeyondCaptured
    // recognises and answers by refusing nothing.
    return -1.0f;
}

// The rest places of a soft body's or shell's nodes, in its frame; empty for other kinds.
Span<const NdArray<float, 3>> RestNodesOf(const Registry& registry, entt::entity e) {
    // The span borrows the mesh's coordinate storage, so it is valid only while that mesh lives.
    // Rods get an empty span here, which exempts them from the spread test although
    // RestoredNodeDisplacementProblem does look at their polyline.
    if (const auto* tet = registry.try_get<CTetrahedralMesh>(e); tet != nullptr && tet->mesh != nullptr) {
        return {tet->mesh->GetCoordinates().data(), tet->mesh->GetCoordinates().size()};
    }
    if (const auto* surface = registry.try_get<CSurfaceMesh>(e); surface != nullptr && surface->mesh != nullptr) {
        return {surface->mesh->GetCoordinates().data(), surface->mesh->GetCoordinates().size()};
    }
    return {};
}

// The half diagonal of the larger of the bounding volumes (current and previous) the image holds
// for each deformable actor: how far apart the body's nodes lay when the image was captured.
std::vector<std::pair<entt::entity, float>> CapturedSpreads(const Registry& registry,
                                                            const capture::ImageRawRecords& image) {
    // Holds one entry per actor, found by a linear search. Current and previous volumes of the
    // same body merge into one number.
    std::vector<std::pair<entt::entity, float>> spreads;
    const auto take = [&](entt::entity e, const AnyShape& shape) {
        // A decoded record can also belong to an actor that is not deformable, so the tag is
        // tested here for both ways of reading.
        if (!registry.all_of<TagDeformableActor>(e)) {
            return;
        }
        const float half = HalfDiagonalOf(shape);
        for (auto& [entity, spread] : spreads) {
            if (entity == e) {
                // Half diagonals of 0.5 and 0.6 leave 0.6. As the marker for an unmeasurable shape
                // is negative, it never replaces a real measure and is itself replaced by one.
                spread = std::max(spread, half);
                return;
            }
        }
        spreads.emplace_back(e, half);
    };
    // The pointer parameter only carries the volume type into the lambda, which is why the calls
    // below pass null; it is never dereferenced.
    const auto each = [&]<typename Volume>(const Volume*) {
        const bool decoded = image.ForEachDecoded<Volume>(
            registry, [&](entt::entity e, const Volume& volume) { take(e, volume.localShape); });
        if (decoded) {
            return;
        }
        // When the records could not be visited in decoded form, each deformable actor that has
        // this volume in the scene is looked up in the image on its own. Actors the image holds
        // nothing for get no entry from this pass.
        for (const entt::entity e : registry.view<const TagDeformableActor, const Volume>()) {
            Volume volume;
            if (image.Find(registry, e, volume)) {
                take(e, volume.localShape);
            }
        }
    };
    each(static_cast<const CBoundingVolume<TimeStep::Current>*>(nullptr));
    each(static_cast<const CBoundingVolume<TimeStep::Previous>*>(nullptr));
    return spreads;
}

// Whether the displacements (three a node) put a node farther from the nodes' mean than any two
// points of a volume of half diagonal `captured` lie apart: a node set off its body, which no
// step of the captured body put there. Slack as the volumes' own check holds them (a millimetre
// and a percent).
bool SpreadBeyondCaptured(Span<const NdArray<float, 3>> rest, float captured, const float* values, int64_t count) {
    // Without rest nodes, with a count other than three values per node, or without a usable
    // captured measure there is nothing to compare, so the answer is false. The negated comparison
    // sends a NaN measure the same way.
    if (rest.empty() || int64_t(rest.size()) * 3 != count || !(captured >= 0.0f)) {
        return false;
    }
    // Summed in double precision, so that adding up many nodes does not lose the small differences
    // that the test depends on.
    double mean[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < rest.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            mean[k] += double(rest[i][k]) + double(values[3 * i + size_t(k)]);
        }
    }
    for (double& m : mean) {
        m /= double(rest.size());
    }
    // The mean of points inside a box or sphere lies inside it too, so no node can be farther from
    // the mean than the volume's full diagonal, twice the half diagonal. With a captured value of
    // 0.5 the allowance is 2 * 0.5 * 1.01 + 0.001 = 1.011. Distances do not change under a rigid
    // transform, so the body's local frame serves and no root transform is needed.
    const double allowed = 2.0 * double(captured) * 1.01 + 1e-3;
    for (size_t i = 0; i < rest.size(); ++i) {
        double squared = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = double(rest[i][k]) + double(values[3 * i + size_t(k)]) - mean[k];
            squared += d * d;
        }
        // Comparing squares avoids a square root per node. The negated form makes a NaN distance
        // count as beyond the allowance, and since NaN in one value spoils the mean, a single one
        // refuses the body.
        if (!(squared <= allowed * allowed)) {
            return true;
        }
    }
    return false;
}

// The text is built on the first call for each component type and kept in a static string. The
// checks return bare character pointers, so the message must outlive the call; a local string
// would leave the pointer dangling.
template <typename C> const char* SpreadRefusalOf() {
    static const std::string text =
        FormatString("The image holds node positions that spread a body wider than it was when captured. Record: %s.",
                     RIdidiveTypeTraits<C>::GetTypeInfo()._nameWithNamespace);
    return text.c_str();
}

// A soft body's or shell's nodes within the spread they had when the image was captured, in the
// image's current displacements and in each step of their history: a node that a damaged image
// sets tens of metres off its body is refused, naming the record, rather than taken and stepped
// to a body far away (every step Diverged, the node 56 m up).
const char* NodesWithinTheirCapturedSpread(const Registry& registry, const capture::ImageRawRecords& image) {
    using Current = CDisplacementSlice<float, TimeStep::Current>;
    // The measures come from the volumes in the same image, not from the live scene, which may
    // hold the body in a different state of deformation.
    const std::vector<std::pair<entt::entity, float>> spreads = CapturedSpreads(registry, image);
    if (spreads.empty()) {
        return nullptr;
    }
    const auto spreadOf = [&spreads](entt::entity e) {
        for (const auto& [entity, spread] : spreads) {
            if (entity == e) {
                return spread;
            }
        }
        // An actor for which the image holds no volume gets the same marker as an unmeasurable
        // shape, so its nodes are not refused on this ground.
        return -1.0f;
    };
    const char* problem = nullptr;
    // The callback cannot end the visit, so the null test skips the remaining work once a problem
    // is found and keeps the first message.
    image.ForEachDecoded<Current>(registry, [&](entt::entity e, const Current& slice) {
        if (problem == nullptr &&
            SpreadBeyondCaptured(RestNodesOf(registry, e), spreadOf(e), slice.Data(), slice.Size())) {
            problem = SpreadRefusalOf<Current>();
        }
    });
    // The history is tested separately because a later step integrates from it: a node could be in
    // place in the current displacements and still be far off in an earlier step. The message then
    // names the history component rather than the current slice.
    image.ForEachDecoded<CIntegrationDisplacementSlices>(
        registry, [&](entt::entity e, const CIntegrationDisplacementSlices& history) {
            // Rest nodes and spread depend on the actor alone, so they are looked up once and
            // reused for its stored steps.
            const Span<const NdArray<float, 3>> rest = RestNodesOf(registry, e);
            const float spread = spreadOf(e);
            for (const auto& step : history.prevSteps) {
                if (problem == nullptr && SpreadBeyondCaptured(rest, spread, step.Data(), step.Size())) {
                    problem = SpreadRefusalOf<CIntegrationDisplacementSlices>();
                }
            }
        });
    return problem;
}

// Runs before an image is written, while the scene still holds its own poses. It relies on
// InitializeOnce having put the store into the registry context.
void HoldStaticPlacements(Registry& registry) {
    auto& held = registry.ctx().get<CStaticPlacementsBeforeRestore>();
    // Entries left from an earlier run that was not followed by KeepStaticPlacements must not be
    // written back as if they were current.
    held.kept.clear();
    for (const entt::entity e : registry.view<TagStaticActor, CRootTransform>(entt::exclude<TagArticulatedLinkActor>)) {
        const CRootTransform& root = registry.get<CRootTransform>(e);
        // The poses are copied by value, since the components they come from are about to be
        // overwritten.
        held.kept.push_back({e, {root.worldFromLocal, root.worldFromLocalPrev, root.worldFromLocalStageStart}});
    }
}

// A static actor stays where the scene has it: an image taken before its owner moved it restores
// the rest of the state around it. The placements go back as the scene held them (bits too:
// -0.0 stays -0.0), and where the image held others by value one Warning names the first such
// actor.
void KeepStaticPlacements(Registry& registry) {
    // The counterpart of HoldStaticPlacements, run after the restore. Only the actors in the store
    // are touched, so a robot's links keep what the restore gave them.
    auto& held = registry.ctx().get<CStaticPlacementsBeforeRestore>();
    size_t moved = 0;
    entt::entity first = entt::null;
    for (const CStaticPlacementsBeforeRestore::Kept& kept : held.kept) {
        auto* root = registry.try_get<CRootTransform>(kept.actor);
        // An actor that no longer has a root transform after the restore is passed over; the
        // component is not created again.
        if (root == nullptr) {
            continue;
        }
        TransformRT* written[3] = {&root->worldFromLocal, &root->worldFromLocalPrev, &root->worldFromLocalStageStart};
        bool differs = false;
        // The pose is written back on each pass, even when the comparison finds no difference,
        // because SamePlacement ignores the sign of zero. The comparison has to come first: after
        // the assignment the image's value is gone.
        for (int k = 0; k < 3; ++k) {
            differs = differs || !SamePlacement(*written[k], kept.placements[k]);
            *written[k] = kept.placements[k];
        }
        // The count rises only for actors that differ, since the right-hand side is not evaluated
        // otherwise. An actor whose three poses all differ still counts once, and the first one
        // counted is the one the warning names.
        if (differs && moved++ == 0) {
            first = kept.actor;
        }
    }
    // Emptied before the early return, so the store does not carry old poses over when nothing had
    // moved.
    held.kept.clear();
    if (moved == 0) {
        return;
    }
    // The named actor is left out of the number: with three moved actors the text reads "(and 2
    // other static actors)". With one it stays empty.
    const std::string others = moved > 1 ? FormatString(" (and %zu other static actors)", moved - 1) : std::string();
    TARVO_LOG_WARNING("The image places static actor \"%s\"%s elsewhere than the scene does: a restore does not move "
                      "a static actor, so it stays where the scene has it and the rest of the image is restored "
                      "around it.",
                      ActorNameForMessages(registry, first).c_str(), others.c_str());
}

// Expands to one registration per type, in the order of the template arguments.
template <typename... C> void Register(entt::basic_registry<entt::entity>& registry) {
    (ecs::RegisterComponent<C>(registry), ...);
}

// The time-stepped families go Current, Previous, StageStart.
template <typename Metadata> void RegisterSlices(entt::basic_registry<entt::entity>& registry) {
    // A vector family is registered by its metadata alone, which keeps its three time slices
    // together; InitializeOnce calls this once for each combination of displacement or velocity
    // with the default or skinned layer.
    Register<CTimeSlice<float, Metadata, TimeStep::Current>, CTimeSlice<float, Metadata, TimeStep::Previous>,
             CTimeSlice<float, Metadata, TimeStep::StageStart>>(registry);
}

} // namespace

// Has to run before the first restore into this registry, since the two placement callbacks fetch
// their store from its context without testing for it. A component type added to this module needs
// its registration here in addition to any reflection block above.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    Register<CActorInfo, CBoundingVolume<TimeStep::Current>, CBoundingVolume<TimeStep::Previous>,
             CBoundingVolume<TimeStep::StageStart>, CConservativeStepBounds, ContactParams, CConvergenceStatus>(
        registry);
    RegisterSlices<DisplacementVectorMetadata<DisplacementLayer::Default>>(registry);
    RegisterSlices<DisplacementVectorMetadata<DisplacementLayer::Skinned>>(registry);
    RegisterSlices<VelocityVectorMetadata<DisplacementLayer::Default>>(registry);
    RegisterSlices<VelocityVectorMetadata<DisplacementLayer::Skinned>>(registry);
    Register<CRigidState<TimeStep::Current>, CRigidState<TimeStep::Previous>, CRigidState<TimeStep::StageStart>,
             CIntegrationDisplacementSlices, CIntegrationVelocitySlices<DisplacementLayer::Default>,
             CIntegrationVelocitySlices<DisplacementLayer::Skinned>, CIntegrationRigidStates, RecenteringParams,
             CRootTransform, CSceneGravity, CSceneTime, CSceneStepCounter, CSceneHandle,
             CFinalDisplacementRef<TimeStep::Current>, CFinalDisplacementRef<TimeStep::StageStart>,
             CTimeIntegratorState, CMeshColor>(registry);
    // Tags carry no data but are registered like the other components. The checks above select
    // actors by several of them, such as TagDeformableActor, TagStaticActor and
    // TagArticulatedLinkActor.
    Register<TagArticulatedActor, TagArticulatedLinkActor, TagBlendedActor, TagCompoundActor, TagFullyInitialized,
             TagHasWarpFlowCollider, TagRigidActor, TagRomActor, TagSoftActor, TagSoftSkinnedActor, TagShellActor,
             TagRodActor, TagDeformableActor, TagStaticActor, TagExcludedFromDebugDraw, TagSkinnedContact>(registry);
    Register<CNodalBasedStructure, CBoundaryNodalBasedStructure, CContactNodalBasedStructure>(registry);
    // The store is in place before the callbacks that use it are registered. Assigning over an
    // existing one starts again with an empty list.
    registry.ctx().insert_or_assign(CStaticPlacementsBeforeRestore{});
    // These two belong together: holding without keeping would let the image move static actors,
    // and keeping without holding would find an empty list and do nothing.
    capture::details::RegisterBeforeWritingCallback(registry, &HoldStaticPlacements);
    capture::details::RegisterPostRestoreCallback(registry, &KeepStaticPlacements);
    // The two checks complement each other. The first refuses nodes that land outside the world
    // limit, the second nodes that stay within it but lie too far from the rest of their body.
    capture::details::RegisterImageConsistencyCheck(registry, &NodesWhereTheImagePlacesThem);
    capture::details::RegisterImageConsistencyCheck(registry, &NodesWithinTheirCapturedSpread);
}

} // namespace tarvo::common_components
