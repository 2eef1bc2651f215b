/*
 * Pins the JSON form of the prefab types with hand-written tables that the tests walk row by row.
 * The helpers at the top turn default values into the text the writer should produce, and shared
 * key lists are joined into one StructRow per reflected type, which the first test compares with
 * the type's fields, attributes and serialized default. Two further tables, Place and EdgeCase,
 * push small documents and texts through saving and loading. The last test starts from the
 * reflection data instead, following field types from ScenePrefab down to check a filled document.
 * Tests share only constant tables; each table row works on objects of its own.
 */
#include <gtest/gtest.h>

#include <charconv>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <picojson.h>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "system/tarvo_constraint.h"
#include "prefab/tarvo_prefab.h"
#include "system/tarvo_simulation.h"
#include "testing/prefab_fixtures.h"

// The file form of prefab and scene documents: every record's reflected name, keys, defaults and
// units, what saving leaves out, how reading treats what it does not expect, and an exact round
// trip of a document that holds every record kind.

namespace tarvo {
namespace {

using prefab::ScenePrefab;
using RIdidive::TypeInfo;

// Hands out a reference to the type's registered TypeInfo. The table rows keep that reference
// rather than a copy, so the tests look at the same object that reading and writing use.
template <typename T> const TypeInfo& Info() {
    return RIdidiveTypeTraits<T>::GetTypeInfo();
}

// Compact text, with no spaces or line breaks, which is why the literals in the tables are written
// as [0,0,0,1] and not with spaces after the commas.
std::string Json(const picojson::value& value) {
    return RIdidive::detail::WriteJsonText(value, false);
}

// The JSON texts of default values, written as the writer writes them: whole numbers plainly,
// others in the shortest form that reads back as the same float.
std::string F(float v) {
    // Receives the whole part from modf; only the returned fraction decides the branch below.
    float integral = 0.0f;
    // The fraction must be zero and the size below 2^53, the range in which a double holds each
    // integer exactly. For example 1e9f has no fraction and becomes 1000000000, while 0.45f goes
    // on to the shortest-form branch. An infinity also has a zero fraction, but fails the size
    // test.
    if (std::modf(v, &integral) == 0.0f && std::fabs(v) < 9007199254740992.0f) {
        // Widening to double is exact for a float, so no digits change on the way into picojson,
        // whose numbers are doubles.
        return Json(picojson::value(double(v)));
    }
    // Ample room for the shortest form of a float, which needs a sign, at most nine digits, a
    // point and an exponent. The result of to_chars is therefore used without looking at its error
    // code.
    char text[32];
    // to_chars writes no terminating zero, so the string is built from the start of the buffer and
    // the returned end pointer. It must be given the float itself: 0.45f gives 0.45, whereas the
    // same value widened to double would need 0.44999998807907104. Small values may come out with
    // an exponent, as 1e-6f does with 1e-06.
    return std::string(text, std::to_chars(text, text + sizeof(text), v).ptr);
}
// List form of the helper above, for fixed arrays. Each element goes through the single-value
// overload, so whole and fractional members can mix, and F({0.25f, 0.25f, 0.25f}) gives
// [0.25,0.25,0.25]. An empty list gives [].
std::string F(std::initializer_list<float> values) {
    std::string text = "[";
    for (const float v : values) {
        // The text holds just the opening bracket before the first element, so a length above one
        // means an element is already there and a comma is due.
        if (text.size() > 1) {
            text += ',';
        }
        text += F(v);
    }
    return text + "]";
}
// These constants must stay above the key tables. kContactKeys and kRenderModelKeys are filled
// during static initialization, which runs in order of definition within one source file, and
// kRenderModelKeys copies kOne3, kIdentityQ and kZero3 while it is being filled.
const std::string kIdentityQ = "[0,0,0,1]";
const std::string kZero3 = "[0,0,0]";
const std::string kOne3 = "[1,1,1]";
// The keys stand in sorted order, rotation before translation, because picojson keeps object
// members in a std::map. Text comparisons against this constant depend on that order.
const std::string kIdentityT = "{\"rotation\":[0,0,0,1],\"translation\":[0,0,0]}";
// The key is left out of the default's JSON (an absent optional, or a pruned section).
const std::string kAbsent = "(absent)";
// "=Name": a record or list of that registered type, checked in its own row.
std::string Of(const char* name) {
    // No JSON text starts with an equals sign, so the first character alone tells the test that
    // the rest is a type name and not a value to compare.
    return std::string("=") + name;
}

// One expected key of a record. A row passes only if the field's name, its place in the list, its
// units and its default agree with the reflection data.
struct KeyRow {
    const char* key;
    // Holds one of three things: the compact JSON text of the default, kAbsent, or a type name
    // made by Of. It must not be empty, since the test reads its first character; an empty string
    // default is therefore spelled as two quote characters.
    std::string defaultJson;
    // Null means that the field must carry no units attribute. Units given here must match the
    // attribute's text exactly.
    const char* units = nullptr;
};

// Expected shape of one reflected struct, tied to its live TypeInfo.
struct StructRow {
    // A reference member makes rows copyable into the vector but not assignable, so the table is
    // built once and then only read.
    const TypeInfo& type;
    // The full name with its namespace, as registered. It also serves as the trace label when a
    // check in this row fails.
    const char* name;
    // In registration order, with inherited fields first; the test compares the whole sequence, so
    // a moved key fails as much as a missing one.
    std::vector<KeyRow> keys;
};

// Fractional defaults go through F so that the expected text comes from the float and not from
// typed digits; whole ones are written out. The 0.005 smoothing distance here is exactly 0.005f,
// unlike the grid padding of the actor records, which lies one float step higher.
const std::vector<KeyRow> kContactKeys = {
    {"penaltyCoefficient", F(1e9f), "Pa/m"},
    {"penaltySmoothingHalfDistance", F(0.005f), "m"},
    {"penaltyThresholdDefault", F(0.001f), "m"},
    {"penaltyThresholdExtraPadding", "0", "m"},
    {"frictionWithColliderNormal", "true"},
    {"maxAlignmentNormals", "0"},
    {"viscousFrictionCoefficient", "0", "s/m"},
    {"coulombFrictionCoefficient", F(0.5f)},
    {"frictionFalloffVel", F(0.01f), "m/s"},
    {"normalViscousDampingCoefficient", "0", "s/m"},
    {"distanceErrorBound", "0", "m"},
    {"objScale", "1"},
    {"collidingPenaltyLengthScale", "1", "m"},
    {"maxContactPairs", "64"},
    {"bandFollowsBodySize", "false"},
};

// Shared by two rows: RigidActorParams takes the list as it stands, and RigidActorPrefab takes it
// through Derived, which drops the shape handle and the transform. A field added to the parameter
// struct therefore needs one new entry here, at the place where it is registered, and both rows
// follow.
std::vector<KeyRow> RigidParamsKeys() {
    return {{"name", "\"\""},
            {"layer", "\"\""},
            {"shape", Of("tarvo::ShapeHandle")},
            {"worldFromLocal", kIdentityT},
            {"colliderType", "\"Auto\""},
            {"isStatic", "false"},
            {"contact", Of("tarvo::ContactParams")},
            {"sdf", Of("tarvo::GridSdfParams")},
            {"hasGravity", "true"},
            {"density", kAbsent, "kg/m^3"},
            {"mass", kAbsent, "kg"},
            {"centerOfMass", kAbsent, "m"},
            {"momentOfInertia", kAbsent, "kg*m^2"},
            {"boundaryElementType", "\"P1Q3\""},
            {"boundarySubsampling", kAbsent},
            {"linearVelocity", kAbsent, "m/s"},
            {"angularVelocity", kAbsent, "rad/s"}};
}

// Used for SoftActorParams and, without shape and worldFromLocal, for SoftActorPrefab. The three
// flags for gravity, inertia and stress are true here, while the keys of the same names on
// SoftSkinnedActorPrefab default to false, so the two sets must not be merged. There is no
// colliderType or sdf in this list; the prefab row adds its own.
std::vector<KeyRow> SoftParamsKeys() {
    return {{"name", "\"\""},
            {"layer", "\"\""},
            {"worldFromLocal", kIdentityT},
            {"shape", Of("tarvo::ShapeHandle")},
            {"material", Of("tarvo::SoftMaterialParams")},
            {"contact", Of("tarvo::ContactParams")},
            {"hasGravity", "true"},
            {"hasInertia", "true"},
            {"hasStress", "true"},
            {"boundaryElementType", "\"P1Q3\""}};
}

// Close to the rigid list but in another order and without isStatic, sdf and the velocities, so it
// can't be derived from that one. ArticulatedLinkPrefab drops only shape from it and keeps
// parentJointFromLink, which is why a link in a file still has a whole transform instead of
// separate rotation and translation keys.
std::vector<KeyRow> LinkParamsKeys() {
    return {{"name", "\"\""},
            {"parentLink", "-1"},
            {"parentJointFromLink", kIdentityT},
            {"shape", Of("tarvo::ShapeHandle")},
            {"layer", "\"\""},
            {"colliderType", "\"Auto\""},
            {"contact", Of("tarvo::ContactParams")},
            {"hasGravity", "true"},
            {"density", kAbsent, "kg/m^3"},
            {"mass", kAbsent, "kg"},
            {"centerOfMass", kAbsent, "m"},
            {"momentOfInertia", kAbsent, "kg*m^2"},
            {"boundaryElementType", "\"P1Q3\""},
            {"boundarySubsampling", kAbsent}};
}

// Used unchanged by both ArticulatedJointParams and ArticulatedJointPrefab, so the two rows expect
// identical keys. The default type is Invalid and the default axis is zero, which means that a
// joint written as {} loads but describes no usable kind of joint by itself.
std::vector<KeyRow> JointParamsKeys() {
    return {{"name", "\"\""},
            {"type", "\"Invalid\""},
            {"parentLinkFromJoint", kIdentityT},
            {"axis", kZero3},
            {"friction", Of("tarvo::ArticulatedJointFrictionParams")},
            {"inertia", kAbsent},
            {"minLimit", kAbsent},
            {"maxLimit", kAbsent},
            {"limitStiffness", "100"},
            {"limitDamping", "0"}};
}

// ArticulatedSkinPrefab replaces the shape handle in this list with a string key of the same name
// and adds the render model keys.
std::vector<KeyRow> SkinParamsKeys() {
    return {{"shape", Of("tarvo::ShapeHandle")},
            {"layer", "\"\""},
            {"contact", Of("tarvo::ContactParams")},
            {"boundaryElementType", "\"P1Q3\""},
            {"boundarySubsampling", kAbsent}};
}

// keys without the listed ones, then the extra ones.
std::vector<KeyRow> Derived(std::vector<KeyRow> base, std::set<std::string> dropped, std::vector<KeyRow> extra) {
    // Rows are gathered into a new vector so that the surviving base keys keep their relative
    // order. For the rigid prefab, 17 base keys lose 2 and gain 7 of its own plus 4 for the render
    // model, which makes 26.
    std::vector<KeyRow> keys;
    for (KeyRow& row : base) {
        // A name in dropped that matches no row has no effect here; such a slip shows up later,
        // when the key lists are compared.
        if (dropped.count(row.key) == 0) {
            // base was taken by value, so its rows can be moved out without touching the caller's
            // list.
            keys.push_back(std::move(row));
        }
    }
    // Extras go to the end because a derived record registers its own fields after the inherited
    // ones. A key that is dropped and added again changes its place: shape leaves the third
    // position of the rigid list and comes back after _comment.
    keys.insert(keys.end(), extra.begin(), extra.end());
    return keys;
}

// Tail of four prefab rows: rigid actor, soft actor, articulated link and articulated skin. These
// keys come last in each of them, after the record's other fields.
const std::vector<KeyRow> kRenderModelKeys = {{"renderModel", "\"\""},
                                              {"renderModelScale", kOne3},
                                              {"renderModelRotation", kIdentityQ},
                                              {"renderModelTranslation", kZero3, "m"}};

// Appends b to a copy of a, so the shared constant lists passed in stay unchanged. The order of
// the arguments is the expected order of registration.
std::vector<KeyRow> Join(std::vector<KeyRow> a, const std::vector<KeyRow>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Stands alone as the row for ConstraintParams and forms the head of the constraint prefab rows.
// PoseTrackingParams has the same three keys but a stiffness of 0, so it spells out its own list.
const std::vector<KeyRow> kConstraintBaseKeys = {{"stiffness", "1000000"}, {"damping", "0"}, {"saturation", "-1"}};

// Puts the three inherited keys in front of the record's own. The row for a pivot constraint, for
// instance, lists only targetPosition, localPosition and actor, yet expects six keys.
std::vector<KeyRow> ConstraintKeys(std::vector<KeyRow> own) {
    return Join(kConstraintBaseKeys, own);
}

// One row per reflected struct. The table is built when the test calls this function, so the type
// infos are asked for at run time and not during static initialization. A nested record is named
// through Of and needs a row of its own here, since the outer row checks only which type the field
// has, not the values inside it.
std::vector<StructRow> StructRows() {
    // Gives [-6.2831855,6.2831855], the default of the three angle ranges of the rotation range
    // constraint. The edge cases further down compare the loaded values with the same float.
    const std::string twoPi = F({-6.2831855f, 6.2831855f});
    return {
        {Info<ContactParams>(), "tarvo::ContactParams", kContactKeys},
        {Info<GridSdfParams>(),
         "tarvo::GridSdfParams",
         {{"resolutionMode", "\"MeanEdge\""},
          {"resolutionDelta", F({0.25f, 0.25f, 0.25f})},
          {"boundaryPaddingDist", F(0.005f), "m"},
          {"minGridResolution", "[6,6,6]"}}},
        {Info<BoundarySubsamplingParams>(),
         "tarvo::BoundarySubsamplingParams",
         {{"subsamplingDensity", "1"}, {"strategy", "\"UniformProbability\""}}},
        {Info<SmithNeoHookeanMaterialParams>(),
         "tarvo::SmithNeoHookeanMaterialParams",
         {{"youngsModulus", "100000", "Pa"}, {"poissonRatio", F(0.45f)}, {"psdStrategy", "\"Projection\""}}},
        {Info<StVenantKirchhoffMaterialParams>(),
         "tarvo::StVenantKirchhoffMaterialParams",
         {{"youngsModulus", "100000", "Pa"}, {"poissonRatio", F(0.45f)}, {"psdStrategy", "\"Projection\""}}},
        {Info<LinearElasticMaterialParams>(),
         "tarvo::LinearElasticMaterialParams",
         {{"youngsModulus", "100000", "Pa"}, {"poissonRatio", F(0.45f)}}},
        {Info<ActiveAnisoArapMaterialParams>(),
         "tarvo::ActiveAnisoArapMaterialParams",
         {{"alpha", "1000", "Pa"}, {"length", "1"}, {"anisoDir", "[1,0,0]"}, {"psdStrategy", "\"Projection\""}}},
        {Info<ActiveNeoHookeanMaterialParams>(),
         "tarvo::ActiveNeoHookeanMaterialParams",
         {{"passiveIsotropic", Of("tarvo::SmithNeoHookeanMaterialParams")},
          {"activeAnisotropic", Of("tarvo::ActiveAnisoArapMaterialParams")}}},
        {Info<ActiveShapeTargetingArapMaterialParams>(),
         "tarvo::ActiveShapeTargetingArapMaterialParams",
         {{"stiffness", "1000", "Pa"}, {"shapeTargetTensor", "[0,0,0,0,0,0]"}, {"psdStrategy", "\"Projection\""}}},
        {Info<ArapMaterialParams>(),
         "tarvo::ArapMaterialParams",
         {{"stiffness", "1000", "Pa"}, {"psdStrategy", "\"Projection\""}}},
        {Info<SoftMaterialParams>(),
         "tarvo::SoftMaterialParams",
         {{"type", "\"NeoHookean\""},
          {"neoHookean", Of("tarvo::SmithNeoHookeanMaterialParams")},
          {"stVenantKirchhoff", Of("tarvo::StVenantKirchhoffMaterialParams")},
          {"linearElastic", Of("tarvo::LinearElasticMaterialParams")},
          {"activeNeoHookean", Of("tarvo::ActiveNeoHookeanMaterialParams")},
          {"activeShapeTargetingArap", Of("tarvo::ActiveShapeTargetingArapMaterialParams")},
          {"arap", Of("tarvo::ArapMaterialParams")},
          {"density", "1000", "kg/m^3"},
          {"massDampingCoefficient", "0", "1/s"},
          {"stiffnessDampingCoefficient", "0", "s"},
          {"stiffnessDampingIncludeGeometricTerm", "false"}}},
        {Info<RigidActorParams>(), "tarvo::RigidActorParams", RigidParamsKeys()},
        {Info<SoftActorParams>(), "tarvo::SoftActorParams", SoftParamsKeys()},
        {Info<ArticulatedLinkParams>(), "tarvo::ArticulatedLinkParams", LinkParamsKeys()},
        {Info<ArticulatedJointFrictionParams>(),
         "tarvo::ArticulatedJointFrictionParams",
         {{"viscous", "0"}, {"coulomb", "0"}, {"falloffVel", F(0.001f)}, {"stictionExtra", "0"}, {"stribeckVel", "0"}}},
        {Info<ArticulatedJointParams>(), "tarvo::ArticulatedJointParams", JointParamsKeys()},
        {Info<ArticulatedCycleJointParams>(),
         "tarvo::ArticulatedCycleJointParams",
         {{"parentLink", "-1"}, {"childLink", "-1"}, {"jointFromChildLink", kIdentityT}, {"stiffness", "50000"}}},
        {Info<ArticulatedSkinParams>(), "tarvo::ArticulatedSkinParams", SkinParamsKeys()},
        {Info<PoseTrackingParams>(),
         "tarvo::PoseTrackingParams",
         {{"stiffness", "0"}, {"damping", "0"}, {"saturation", "-1"}}},
        {Info<prefab::RigidActorPrefab>(), "tarvo::prefab::RigidActorPrefab",
         Derived(RigidParamsKeys(), {"shape", "worldFromLocal"},
                 Join({{"_comment", kAbsent},
                       {"shape", "\"\""},
                       {"shapeRotation", kIdentityQ},
                       {"shapeTranslation", kZero3, "m"},
                       {"scale", kOne3},
                       {"rotation", kIdentityQ},
                       {"translation", kZero3, "m"}},
                      kRenderModelKeys))},
        {Info<prefab::SoftActorPrefab>(), "tarvo::prefab::SoftActorPrefab",
         Derived(SoftParamsKeys(), {"shape", "worldFromLocal"},
                 Join({{"_comment", kAbsent},
                       {"shape", "\"\""},
                       {"colliderType", "\"None\""},
                       {"sdf", Of("tarvo::GridSdfParams")},
                       {"flow", "\"\""},
                       {"useRecentering", "true"},
                       {"shapeRotation", kIdentityQ},
                       {"shapeTranslation", kZero3, "m"},
                       {"scale", kOne3},
                       {"rotation", kIdentityQ},
                       {"translation", kZero3, "m"}},
                      kRenderModelKeys))},
        {Info<prefab::ArticulatedLinkPrefab>(), "tarvo::prefab::ArticulatedLinkPrefab",
         Derived(LinkParamsKeys(), {"shape"},
                 Join({{"shape", "\"\""},
                       {"shapeScale", kOne3},
                       {"shapeRotation", kIdentityQ},
                       {"shapeTranslation", kZero3, "m"}},
                      kRenderModelKeys))},
        {Info<prefab::ArticulatedJointPrefab>(), "tarvo::prefab::ArticulatedJointPrefab", JointParamsKeys()},
        {Info<prefab::ArticulatedSkinPrefab>(), "tarvo::prefab::ArticulatedSkinPrefab",
         Derived(SkinParamsKeys(), {"shape"}, Join({{"shape", "\"\""}}, kRenderModelKeys))},
        {Info<prefab::ArticulatedActorPrefab>(),
         "tarvo::prefab::ArticulatedActorPrefab",
         {{"_comment", kAbsent},
          {"name", "\"\""},
          {"scale", "1"},
          {"rotation", kIdentityQ},
          {"translation", kZero3, "m"},
          {"cycles", "[]"},
          {"joints", "[]"},
          {"links", "[]"},
          {"skin", kAbsent},
          {"jointVelocities", kAbsent},
          {"jointPositions", kAbsent}}},
        {Info<prefab::SoftSkinnedActorPrefab>(),
         "tarvo::prefab::SoftSkinnedActorPrefab",
         {{"_comment", kAbsent},
          {"skeletonParams", Of("tarvo::prefab::ArticulatedActorPrefab")},
          {"softParams", "[]"},
          {"softAttachLinks", "[]"},
          {"enableCollidingLinks", "false"},
          {"hasGravity", "false"},
          {"hasInertia", "false"},
          {"hasStress", "false"}}},
        {Info<ConstraintParams>(), "tarvo::ConstraintParams", kConstraintBaseKeys},
        {Info<prefab::RigidSphericalJointConstraintPrefab>(), "tarvo::prefab::RigidSphericalJointConstraintPrefab",
         ConstraintKeys(
             {{"localPosA", kZero3, "m"}, {"localPosB", kZero3, "m"}, {"actorA", "\"\""}, {"actorB", "\"\""}})},
        {Info<prefab::RigidPrismaticJointConstraintPrefab>(), "tarvo::prefab::RigidPrismaticJointConstraintPrefab",
         ConstraintKeys({{"freeAxis", kZero3},
                         {"max", kAbsent, "m"},
                         {"min", kAbsent, "m"},
                         {"actorA", "\"\""},
                         {"actorB", "\"\""}})},
        {Info<prefab::DeformableNodeToDeformableNodeConstraintPrefab>(),
         "tarvo::prefab::DeformableNodeToDeformableNodeConstraintPrefab",
         ConstraintKeys({{"nodeIndexA", "-1"},
                         {"nodeIndexB", "-1"},
                         {"findClosest", "false"},
                         {"actorA", "\"\""},
                         {"actorB", "\"\""}})},
        {Info<prefab::DeformableNodeToRigidConstraintPrefab>(), "tarvo::prefab::DeformableNodeToRigidConstraintPrefab",
         ConstraintKeys({{"rigidLocalPos", kZero3, "m"},
                         {"deformableNodeIndex", "-1"},
                         {"findClosest", "false"},
                         {"fixToDeformablePos", "true"},
                         {"rigidActor", "\"\""},
                         {"deformableActor", "\"\""}})},
        {Info<prefab::JointRotationRangeConstraintPrefab>(), "tarvo::prefab::JointRotationRangeConstraintPrefab",
         ConstraintKeys({{"refFrameRotVec", kZero3, "rad"},
                         {"angleRangeX", twoPi, "rad"},
                         {"angleRangeY", twoPi, "rad"},
                         {"angleRangeZ", twoPi, "rad"},
                         {"rangeAroundRest", "true"},
                         {"actorA", "\"\""},
                         {"actorB", "\"\""}})},
        {Info<prefab::RigidPivotPositionConstraintPrefab>(), "tarvo::prefab::RigidPivotPositionConstraintPrefab",
         ConstraintKeys({{"targetPosition", kZero3, "m"}, {"localPosition", kZero3, "m"}, {"actor", "\"\""}})},
        {Info<prefab::RigidPivotToRigidTargetConstraintPrefab>(),
         "tarvo::prefab::RigidPivotToRigidTargetConstraintPrefab",
         ConstraintKeys({{"targetTransform", kIdentityT}, {"localPosition", kZero3, "m"}, {"actor", "\"\""}})},
        {Info<prefab::RigidPivotRotationConstraintPrefab>(), "tarvo::prefab::RigidPivotRotationConstraintPrefab",
         ConstraintKeys({{"targetRotation", kZero3, "rad"}, {"localRotation", kZero3, "rad"}, {"actor", "\"\""}})},
        {Info<prefab::DeformableNodePositionConstraintPrefab>(),
         "tarvo::prefab::DeformableNodePositionConstraintPrefab",
         ConstraintKeys({{"nodeIndex", "-1"}, {"position", kZero3, "m"}, {"actor", "\"\""}})},
        {Info<prefab::JointRotationTrackingConstraintPrefab>(), "tarvo::prefab::JointRotationTrackingConstraintPrefab",
         ConstraintKeys({{"refFrameRotVec", kZero3, "rad"}, {"actorA", "\"\""}, {"actorB", "\"\""}})},
        {Info<prefab::ArticulatedSingleDofTargetConstraintPrefab>(),
         "tarvo::prefab::ArticulatedSingleDofTargetConstraintPrefab",
         ConstraintKeys({{"jointIndex", "0"}, {"dofIndex", "0"}, {"targetValue", "0"}, {"actor", "\"\""}})},
        {Info<prefab::Articulated3dRotationTargetConstraintPrefab>(),
         "tarvo::prefab::Articulated3dRotationTargetConstraintPrefab",
         ConstraintKeys({{"jointIndex", "0"}, {"target", kIdentityQ}, {"actor", "\"\""}})},
        {Info<prefab::ArticulatedSingleDofRangeConstraintPrefab>(),
         "tarvo::prefab::ArticulatedSingleDofRangeConstraintPrefab",
         ConstraintKeys(
             {{"jointIndex", "0"}, {"dofIndex", "0"}, {"minValue", "0"}, {"maxValue", "0"}, {"actor", "\"\""}})},
        {Info<prefab::Articulated3dRotationRangeConstraintPrefab>(),
         "tarvo::prefab::Articulated3dRotationRangeConstraintPrefab",
         ConstraintKeys(
             {{"jointIndex", "0"}, {"minValues", kZero3, "rad"}, {"maxValues", kZero3, "rad"}, {"actor", "\"\""}})},
        {Info<prefab::ActorLists>(),
         "tarvo::prefab::ActorLists",
         {{"_comment", kAbsent}, {"articulated", "[]"}, {"rigid", "[]"}, {"soft", "[]"}, {"softSkinned", "[]"}}},
        {Info<prefab::ConstraintLists>(),
         "tarvo::prefab::ConstraintLists",
         {{"_comment", kAbsent},
          {"rigidSphericalJoint", "[]"},
          {"rigidPrismaticJoint", "[]"},
          {"deformableNodeToDeformableNode", "[]"},
          {"deformableNodeToRigid", "[]"},
          {"jointRotationRange", "[]"},
          {"rigidPivotPosition", "[]"},
          {"rigidPivotToRigidTarget", "[]"},
          {"rigidPivotRotation", "[]"},
          {"deformableNodePosition", "[]"},
          {"jointRotationTracking", "[]"},
          {"articulatedSingleDofTarget", "[]"},
          {"articulated3dRotationTarget", "[]"},
          {"articulatedSingleDofRange", "[]"},
          {"articulated3dRotationRange", "[]"}}},
        {Info<prefab::PoseControllerPrefab>(),
         "tarvo::prefab::PoseControllerPrefab",
         {{"_comment", kAbsent},
          {"articulatedActor", "\"\""},
          {"linkPosTracking", "[]"},
          {"linkRotTracking", "[]"},
          {"jointTracking", "[]"}}},
        {Info<prefab::SceneParams>(),
         "tarvo::prefab::SceneParams",
         {{"_comment", kAbsent}, {"description", "\"\""}, {"gravity", kAbsent, "m/s^2"}, {"solver", kAbsent}}},
        {Info<prefab::PrefabReference>(),
         "tarvo::prefab::PrefabReference",
         {{"_comment", kAbsent},
          {"name", "\"\""},
          {"path", "\"\""},
          {"scale", "1"},
          {"rotation", kIdentityQ},
          {"translation", kZero3, "m"}}},
        {Info<prefab::ActorContactEntry>(),
         "tarvo::prefab::ActorContactEntry",
         {{"enable", "true"}, {"actors", "[]"}, {"includeNestedActors", kAbsent}}},
        {Info<prefab::LayerContactEntry>(), "tarvo::prefab::LayerContactEntry", {{"enable", "true"}, {"layers", "[]"}}},
        {Info<prefab::ContactFilter>(),
         "tarvo::prefab::ContactFilter",
         {{"_comment", kAbsent},
          {"actorContactAsymmetric", kAbsent},
          {"actorContactSymmetric", kAbsent},
          {"layerContactAsymmetric", kAbsent},
          {"layerContactSymmetric", kAbsent}}},
        {Info<ScenePrefab>(),
         "tarvo::prefab::ScenePrefab",
         {{"_comment", kAbsent},
          {"actors", kAbsent},
          {"constraints", kAbsent},
          {"controllers", kAbsent},
          {"prefabs", kAbsent},
          {"scene", kAbsent},
          {"contactFilter", kAbsent}}},
        {Info<SolverParams>(),
         "tarvo::SolverParams",
         {{"nonLinearSolver", Of("tarvo::NonLinearSolverParams")},
          {"linearSolver", Of("tarvo::LinearSolverParams")},
          {"integrationMethod", "\"BackwardEuler\""},
          {"experimentalEval", Of("tarvo::ExperimentalEvalParams")}}},
        {Info<NonLinearSolverParams>(),
         "tarvo::NonLinearSolverParams",
         {{"solverType", "\"Newton\""},
          {"dResidualAssemblyPeriod", "1"},
          {"maxIter", "4"},
          {"maxElapsedTimeSeconds", "0"},
          {"convergenceMode", "\"PerActorWeighted\""},
          {"absTol", F(0.001f)},
          {"relTol", F(1e-6f)},
          {"relStepTol", F(1.1920928955078125e-6f)},
          {"stopIfNoImprovement", "false"},
          {"psdProjMode", "\"Always\""},
          {"gradientDescentFallback", "false"},
          {"explosionControl", "true"},
          {"absDivTol", "1000000000"},
          {"relDivTol", "10000"},
          {"lineSearchMaxIter", "4"},
          {"lineSearchAlpha", F(0.5f)},
          {"lineSearchWolfe1", F(1e-4f)},
          {"lineSearchWolfe2", F(0.9f)},
          {"lineSearchMaxRelIncrease", "0"},
          {"lineSearchType", "\"ResidualNorm\""},
          {"linearToleranceStrategy", "\"EisenstatWalker2\""},
          {"verbosity", "\"Warning\""}}},
        {Info<LinearSolverParams>(),
         "tarvo::LinearSolverParams",
         {{"solverType", "\"Auto\""},
          {"preconditionerType", "\"PerActor\""},
          {"normType", "\"PreconditionedResidualL2\""},
          {"absTol", F(1e-9f)},
          {"relTol", F(1e-5f)},
          {"relDivTol", F(1e10f)},
          {"maxIter", "-1"},
          {"restartSize", "1000"},
          {"abortIfNotSpd", "false"},
          {"verbosity", "\"Warning\""}}},
        {Info<ExperimentalEvalParams>(),
         "tarvo::ExperimentalEvalParams",
         {{"explicitNormals", "false"},
          {"fadeFriction", "true"},
          {"implicitNormalForceForDissipation", "false"},
          {"fittedSaturationHessian", Of("tarvo::SaturationHessianParams")},
          {"frictionModel", "\"C1Regularized\""},
          {"consistencyResNorm", "false"},
          {"consistencyResNormStep", F(1e-4f)},
          {"exactBendingHessian", "false"},
          {"rotationOnGroup", "false"}}},
        {Info<SaturationHessianParams>(),
         "tarvo::SaturationHessianParams",
         {{"contactFriction", "true"}, {"jointFriction", "false"}, {"constraintSaturation", "true"}}},
    };
}

// Returns the text held by the field's units attribute, or null if it has none. The pointer refers
// into the attribute itself, so it must not outlive the type info.
const char* UnitsOf(const RIdidive::FieldTypeInfo& field) {
    const auto* units = RIdidive::FindAttribute<RIdidive::Attribute_Units>(field._attributes);
    return units != nullptr ? units->units.c_str() : nullptr;
}

// Adds nothing to its base; it gives the tests below a common suite name on top of the log
// capture.
class PrefabSchemaTest : public testing::LogCaptureTest {};

// Compares each StructRow with the live type in four steps: name, ordered keys, each field's
// attributes and default, and finally a load of the written default.
TEST_F(PrefabSchemaTest, EveryRecordHasItsNameKeysDefaultsAndUnits) {
    for (const StructRow& row : StructRows()) {
        SCOPED_TRACE(row.name);
        // Must come before the downcast, which is valid only for struct types. As an ASSERT it
        // ends the whole test, so later rows are not looked at once it fails.
        ASSERT_EQ(row.type._coreType, RIdidive::CT_struct);
        EXPECT_STREQ(row.type._nameWithNamespace, row.name);
        const auto& type = static_cast<const RIdidive::StructTypeInfo&>(row.type);
        // Names are copied into std::string so that the vectors compare by content; comparing
        // const char* elements would compare addresses.
        std::vector<std::string> keys;
        for (const RIdidive::FieldTypeInfo* field : type._fields) {
            keys.push_back(field->_name);
        }
        std::vector<std::string> expectedKeys;
        for (const KeyRow& key : row.keys) {
            expectedKeys.push_back(key.key);
        }
        // One comparison finds missing keys, surplus keys and a changed order, and on failure
        // prints both lists.
        EXPECT_EQ(keys, expectedKeys) << "registration order";
        // Creates a default instance through the type info alone, as the row knows no C++ type.
        // The untyped pointer has to go back to Delete of the same type info.
        void* defaults = type.New();
        picojson::value written;
        // The record is written by itself and not inside a document, so the pruning that a
        // document section applies to its contents plays no part and ordinary defaults such as
        // isStatic appear in the output.
        type.Serialize(defaults, written);
        // get on a value of another kind trips picojson's own type check, so the kind is
        // established first.
        ASSERT_TRUE(written.is<picojson::object>());
        const picojson::object& members = written.get<picojson::object>();
        for (const KeyRow& key : row.keys) {
            SCOPED_TRACE(key.key);
            // Looked up by name instead of by position, so that a wrong order above doesn't make
            // each later key fail as well.
            const RIdidive::FieldTypeInfo* field = type.FindField(key.key);
            ASSERT_NE(field, nullptr);
            // Two null pointers count as equal for EXPECT_STREQ, and null differs from any string.
            // A field without units thus passes only if the row lists none, and units missing on
            // either side are reported.
            EXPECT_STREQ(UnitsOf(*field), key.units);
            // Adds up the attributes that are allowed and requires the field to have exactly that
            // many. A length in metres with no other attribute must have 1, and 2 if it also had a
            // former name. An attribute of some other kind, or a second one of the same kind,
            // makes the size larger than the sum and fails.
            EXPECT_EQ(
                field->_attributes.size(),
                (key.units != nullptr ? 1u : 0u) +
                    (RIdidive::FindAttribute<RIdidive::Attribute_DoNotSerializeDefaults>(field->_attributes) !=
                     nullptr) +
                    (RIdidive::FindAttribute<RIdidive::Attribute_PreviouslyKnownAs>(field->_attributes) != nullptr))
                << "no attributes besides units, pruning and older names";
            const auto member = members.find(key.key);
            // Tested first, because the marker is neither JSON nor a type name and would otherwise
            // be compared as text in the last branch.
            if (key.defaultJson == kAbsent) {
                EXPECT_EQ(member, members.end());
            } else if (key.defaultJson.front() == '=') {
                // Skips the equals sign and compares the rest with the name of the field's type.
                // The nested value is not compared at this point.
                EXPECT_STREQ(field->_innerType->_nameWithNamespace, key.defaultJson.c_str() + 1);
            } else {
                // The iterator is dereferenced on the next line, so a key that wasn't written has
                // to stop the test here.
                ASSERT_NE(member, members.end());
                EXPECT_EQ(Json(member->second), key.defaultJson);
            }
        }
        // The default reads back from its own text into the same values.
        void* back = type.New();
        // Starts at a value that no count can have, so the check for zero also fails if the load
        // leaves it untouched.
        int issues = -1;
        // Unknown fields are reported, so a key that the writer produces but the reader doesn't
        // recognise would show up as an issue instead of being passed over.
        RIdidive::detail::LoadFromJsonString(back, type, Json(written), RIdidive::DeserializeFlags::ReportUnknownFields,
                                             issues);
        EXPECT_EQ(issues, 0);
        std::vector<std::string> differences;
        // Compares the two instances field by field through the type info, which also covers
        // values that the text left out and the reader had to leave at their default.
        testing::CollectDifferences(defaults, back, type, "", differences);
        // googletest evaluates the streamed message only when the check fails, so front is not
        // called on an empty vector.
        EXPECT_TRUE(differences.empty()) << differences.front();
        type.Delete(back);
        type.Delete(defaults);
    }
}

// Covers what the table can't show: the rows name the type of sdf without comparing its values,
// and a recursive pruning attribute looks the same as a plain one in the attribute count.
TEST_F(PrefabSchemaTest, TheActorRecordsKeepTheColliderGridDefaultsAndTheDocumentPrunesItsSections) {
    // The next float above 0.005f. GridSdfParams itself defaults to 0.005f, as its row says, but
    // the actor records hold this neighbour. The difference matters when saving: a file that says
    // 0.005 for a rigid actor is off the default, so the key is written back.
    const float padding = std::nextafter(0.005f, 1.0f);
    // Exact comparison on purpose, as the two candidate defaults are one float step apart.
    EXPECT_EQ(prefab::RigidActorPrefab{}.sdf.boundaryPaddingDist, padding);
    EXPECT_EQ(prefab::SoftActorPrefab{}.sdf.boundaryPaddingDist, padding);
    EXPECT_EQ(RigidActorParams{}.sdf.boundaryPaddingDist, padding);
    // EXPECT_FLOAT_EQ allows a distance of four steps, so this line only confirms the rough size;
    // the exact checks above are the ones that tell the value from 0.005f.
    EXPECT_FLOAT_EQ(padding, 0.0050000004f);
    const auto& document = static_cast<const RIdidive::StructTypeInfo&>(Info<ScenePrefab>());
    // contactFilter is not in this list. Its section is written with its defaults, which the edge
    // case about the filter being written whole relies on.
    for (const char* key : {"actors", "constraints", "controllers", "prefabs", "scene"}) {
        const auto* pruning =
            RIdidive::FindAttribute<RIdidive::Attribute_DoNotSerializeDefaults>(document.FindField(key)->_attributes);
        ASSERT_NE(pruning, nullptr) << key;
        // Recursive pruning reaches the records nested in the section, which is how an untouched
        // actor in a list shrinks to {}. Without it only the section's own default would be left
        // out.
        EXPECT_TRUE(pruning->recursive) << key;
    }
    // The one pruned field checked outside the top level: inside the otherwise fully written
    // contact filter, includeNestedActors is left out while it has its default, true.
    const auto* entry = static_cast<const RIdidive::StructTypeInfo*>(&Info<prefab::ActorContactEntry>());
    const auto* nested = RIdidive::FindAttribute<RIdidive::Attribute_DoNotSerializeDefaults>(
        entry->FindField("includeNestedActors")->_attributes);
    ASSERT_NE(nested, nullptr);
    EXPECT_TRUE(nested->recursive);
    // Plain values are copied as memory; records with strings, lists or handles are not.
    EXPECT_TRUE(Info<PoseTrackingParams>().IsMemCopySafe());
    EXPECT_TRUE(Info<SoftMaterialParams>().IsMemCopySafe());
    EXPECT_TRUE(Info<SolverParams>().IsMemCopySafe());
    EXPECT_FALSE(Info<prefab::RigidActorPrefab>().IsMemCopySafe());
    EXPECT_FALSE(Info<prefab::PrefabReference>().IsMemCopySafe());
    // Constraint prefabs name their actors with strings next to the handles of the base record,
    // and the strings rule out a plain memory copy.
    EXPECT_FALSE(Info<prefab::RigidSphericalJointConstraintPrefab>().IsMemCopySafe());
}

// Expected form of one reflected enumeration, again tied to the live TypeInfo by reference.
struct EnumRow {
    const TypeInfo& type;
    const char* name;
    // In registration order, each name with its number. Two names may share a number, as P1Q3 and
    // Default do.
    std::vector<std::pair<const char*, int64_t>> items;
    // Former names and the value each reads as.
    std::vector<std::pair<const char*, int64_t>> aliases = {};
};

// Checks the names and numbers of the enumerations that the records above use. Files store the
// names, so a renamed item without an alias would turn existing files into ones with an unknown
// name.
TEST_F(PrefabSchemaTest, EveryEnumerationHasItsItemsAndFormerNames) {
    // The numbers are typed out instead of being taken from the enumerators, so that inserting or
    // reordering an enumerator in the C++ type shows up here. Most rows have no aliases and leave
    // the last member at its empty default.
    const std::vector<EnumRow> rows = {
        {Info<ColliderType>(),
         "tarvo::ColliderType",
         {{"None", 0},
          {"Auto", 1},
          {"Sphere", 2},
          {"Box", 3},
          {"Mesh", 4},
          {"Plane", 5},
          {"Sdf", 6},
          {"PointCloud", 7}}},
        {Info<ActorBoundaryElementType>(),
         "tarvo::ActorBoundaryElementType",
         {{"P1Q1", 0},
          {"P1Q3", 1},
          {"P1Q6", 2},
          {"ExperimentalP1Q7", 3},
          {"ExperimentalP1Q12", 4},
          {"ExperimentalP1Q16", 5},
          {"Default", 1}}},
        {Info<BoundarySubsamplingStrategy>(),
         "tarvo::BoundarySubsamplingStrategy",
         {{"UniformProbability", 0}, {"AreaProportional", 1}}},
        {Info<GridSdfResolutionMode>(),
         "tarvo::GridSdfResolutionMode",
         {{"LargestAxis", 0},
          {"SmallestAxis", 1},
          {"MeanAxis", 2},
          {"LargestEdge", 3},
          {"SmallestEdge", 4},
          {"MeanEdge", 5},
          {"Explicit", 6}}},
        {Info<SoftMaterialType>(),
         "tarvo::SoftMaterialType",
         {{"NeoHookean", 0},
          {"StVenantKirchhoff", 1},
          {"LinearElastic", 2},
          {"ActiveNeoHookean", 3},
          {"ActiveShapeTargetingArap", 4},
          {"Arap", 5}},
         {{"StableNeoHookean", 0}, {"ActiveStableNeoHookean", 3}}},
        {Info<MaterialPsdStrategy>(),
         "tarvo::MaterialPsdStrategy",
         {{"MaterialDefault", 0},
          {"None", 1},
          {"Projection", 2},
          {"Fast", 3},
          {"AbsEigenProjection", 4},
          {"PerTermProjection", 5}}},
        {Info<ArticulatedJointType>(),
         "tarvo::ArticulatedJointType",
         {{"Free", 0}, {"Prismatic", 1}, {"Revolute", 2}, {"Spherical", 3}, {"Hard", 4}, {"Cycle", 5}, {"Invalid", 6}}},
        {Info<NonLinearSolverType>(), "tarvo::NonLinearSolverType", {{"Newton", 0}, {"BFGS", 1}, {"SR1", 2}}},
        {Info<NonLinearSolverConvergenceMode>(),
         "tarvo::NonLinearSolverConvergenceMode",
         {{"Global", 0}, {"PerActorWeighted", 1}}},
        {Info<PsdProjectionMode>(),
         "tarvo::PsdProjectionMode",
         {{"Never", 0}, {"Always", 1}, {"IfFailRetry", 2}, {"IfFailAlways", 3}}},
        {Info<LineSearchType>(),
         "tarvo::LineSearchType",
         {{"None", 0},
          {"Simple", 1},
          {"Armijo", 2},
          {"WolfeWeak", 3},
          {"WolfeStrong", 4},
          {"ResidualNorm", 5},
          {"ArmijoOrResidualNorm", 6}}},
        {Info<LinearToleranceStrategy>(),
         "tarvo::LinearToleranceStrategy",
         {{"Constant", 0}, {"EisenstatWalker1", 1}, {"EisenstatWalker2", 2}, {"EisenstatWalker3", 3}}},
        {Info<VerbosityLevel>(),
         "tarvo::VerbosityLevel",
         {{"Silent", 0}, {"Error", 1}, {"Warning", 2}, {"Verbose", 3}}},
        {Info<LinearSolverType>(),
         "tarvo::LinearSolverType",
         {{"CG", 0},
          {"GMRES", 1},
          {"CudaCG", 2},
          {"CudaGMRES", 3},
          {"AugmentedCG", 4},
          {"LDLT", 5},
          {"LU", 6},
          {"AsyncCG", 7},
          {"ParallelCG", 8},
          {"MINRES", 9},
          {"ExperimentalCudaSparseCholesky", 10},
          {"ExperimentalCudaSparseLDLT", 11},
          {"ExperimentalCudaSparseLU", 12},
          {"Auto", 13}}},
        {Info<PreconditionerType>(),
         "tarvo::PreconditionerType",
         {{"None", 0},
          {"Jacobi", 1},
          {"BlockJacobi", 2},
          {"SSOR", 3},
          {"BlockSSOR", 4},
          {"LU", 5},
          {"AMG", 6},
          {"SymInverse", 7},
          {"LDLT", 8},
          {"ILU0", 9},
          {"IC0", 10},
          {"PerActor", 11},
          {"ColoredSSOR", 12}}},
        {Info<LinearSolverConvergenceNorm>(),
         "tarvo::LinearSolverConvergenceNorm",
         {{"ResidualL2", 0}, {"PreconditionedResidualL2", 1}, {"ResidualPreconditionerInduced", 2}}},
        {Info<IntegrationMethod>(),
         "tarvo::IntegrationMethod",
         {{"BackwardEuler", 0},
          {"BDF2", 1},
          {"BDF3", 2},
          {"DIRK22", 3},
          {"DIRK23", 4},
          {"DIRK33", 5},
          {"SymplecticDIRK12", 6},
          {"SymplecticDIRK22", 7}}},
        {Info<CoulombFrictionModel>(), "tarvo::CoulombFrictionModel", {{"C1Regularized", 0}, {"CinfRegularized", 1}}},
    };
    for (const EnumRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Guards the downcast to EnumTypeInfo in the same way as the struct test does for its
        // type.
        ASSERT_EQ(row.type._coreType, RIdidive::CT_enum);
        EXPECT_STREQ(row.type._nameWithNamespace, row.name);
        const auto& type = static_cast<const RIdidive::EnumTypeInfo&>(row.type);
        // The underlying type is fixed as a 32-bit integer, whatever the size of the number.
        EXPECT_EQ(type._innerType->_coreType, RIdidive::CT_int32);
        // Sizes must agree before the loop indexes both lists. The check also keeps former names
        // out of the item list: an alias registered as an ordinary item would make it longer than
        // the row.
        ASSERT_EQ(type._items.size(), row.items.size());
        for (size_t i = 0; i < row.items.size(); ++i) {
            EXPECT_STREQ(type._items[i]._name, row.items[i].first);
            // Both sides are compared as int64_t, which avoids mixing signedness or width between
            // the stored value and the table.
            EXPECT_EQ(int64_t(type._items[i]._value), row.items[i].second);
        }
        // Former names are not listed items, but lookup by name has to find them. Looking up
        // StableNeoHookean must give an item with value 0, the same as NeoHookean.
        for (const auto& [alias, value] : row.aliases) {
            const RIdidive::EnumItem* item = type.FindItemByName(alias);
            ASSERT_NE(item, nullptr) << alias;
            EXPECT_EQ(int64_t(item->_value), value) << alias;
        }
    }
}

// A default record in every place of a document where defaults are left out is written as {} and
// reads back as the default.
TEST_F(PrefabSchemaTest, DefaultRecordsInPrunedSectionsAreWrittenAsEmptyObjects) {
    // One spot in a document where a default record can stand, with the text expected for it.
    struct Place {
        // Only a label for failure traces. Some entries are plain words, such as tracking gains,
        // so it can't be used to look anything up.
        const char* path;
        // Changes a fresh default document so that it holds exactly the record under test.
        std::function<void(ScenePrefab&)> add;
        // The entire compact text, not a fragment, so an unexpected extra key anywhere in the
        // document fails too.
        std::string written;
    };
    using namespace prefab;
    // The empty objects carry information: they keep the number of list elements and the presence
    // of an optional. If a default record were left out altogether, a list of one actor would come
    // back empty and a present scene would come back absent.
    const std::vector<Place> places = {
        {"actors.rigid", [](ScenePrefab& d) { d.actors.rigid.resize(1); }, R"({"actors":{"rigid":[{}]}})"},
        {"actors.soft", [](ScenePrefab& d) { d.actors.soft.resize(1); }, R"({"actors":{"soft":[{}]}})"},
        {"actors.articulated", [](ScenePrefab& d) { d.actors.articulated.resize(1); },
         R"({"actors":{"articulated":[{}]}})"},
        {"actors.softSkinned", [](ScenePrefab& d) { d.actors.softSkinned.resize(1); },
         R"({"actors":{"softSkinned":[{}]}})"},
        {"links, joints, cycles and skin",
         [](ScenePrefab& d) {
             ArticulatedActorPrefab& a = d.actors.articulated.emplace_back();
             a.links.resize(1);
             a.joints.resize(1);
             a.cycles.resize(1);
             a.skin.emplace();
             // Present but empty, so it is written as [] while jointPositions, which stays absent,
             // gets no key. In the expected text jointVelocities comes before joints, because keys
             // sort by character code and the capital V precedes the small s.
             a.jointVelocities.emplace();
         },
         R"({"actors":{"articulated":[{"cycles":[{}],"jointVelocities":[],"joints":[{}],"links":[{}],"skin":{}}]}})"},
        {"softParams", [](ScenePrefab& d) { d.actors.softSkinned.emplace_back().softParams.resize(1); },
         R"({"actors":{"softSkinned":[{"softParams":[{}]}]}})"},
        {"controllers", [](ScenePrefab& d) { d.controllers.resize(1); }, R"({"controllers":[{}]})"},
        {"tracking gains", [](ScenePrefab& d) { d.controllers.emplace_back().jointTracking.resize(1); },
         R"({"controllers":[{"jointTracking":[{}]}]})"},
        {"prefabs", [](ScenePrefab& d) { d.prefabs.resize(1); }, R"({"prefabs":[{}]})"},
        {"scene", [](ScenePrefab& d) { d.scene.emplace(); }, R"({"scene":{}})"},
        {"scene.solver", [](ScenePrefab& d) { d.scene.emplace().solver.emplace(); }, R"({"scene":{"solver":{}}})"},
        {"rigidSphericalJoint", [](ScenePrefab& d) { d.constraints.rigidSphericalJoint.resize(1); },
         R"({"constraints":{"rigidSphericalJoint":[{}]}})"},
        {"rigidPrismaticJoint", [](ScenePrefab& d) { d.constraints.rigidPrismaticJoint.resize(1); },
         R"({"constraints":{"rigidPrismaticJoint":[{}]}})"},
        {"deformableNodeToDeformableNode",
         [](ScenePrefab& d) { d.constraints.deformableNodeToDeformableNode.resize(1); },
         R"({"constraints":{"deformableNodeToDeformableNode":[{}]}})"},
        {"deformableNodeToRigid", [](ScenePrefab& d) { d.constraints.deformableNodeToRigid.resize(1); },
         R"({"constraints":{"deformableNodeToRigid":[{}]}})"},
        {"jointRotationRange", [](ScenePrefab& d) { d.constraints.jointRotationRange.resize(1); },
         R"({"constraints":{"jointRotationRange":[{}]}})"},
        {"rigidPivotPosition", [](ScenePrefab& d) { d.constraints.rigidPivotPosition.resize(1); },
         R"({"constraints":{"rigidPivotPosition":[{}]}})"},
        {"rigidPivotToRigidTarget", [](ScenePrefab& d) { d.constraints.rigidPivotToRigidTarget.resize(1); },
         R"({"constraints":{"rigidPivotToRigidTarget":[{}]}})"},
        {"rigidPivotRotation", [](ScenePrefab& d) { d.constraints.rigidPivotRotation.resize(1); },
         R"({"constraints":{"rigidPivotRotation":[{}]}})"},
        {"deformableNodePosition", [](ScenePrefab& d) { d.constraints.deformableNodePosition.resize(1); },
         R"({"constraints":{"deformableNodePosition":[{}]}})"},
        {"jointRotationTracking", [](ScenePrefab& d) { d.constraints.jointRotationTracking.resize(1); },
         R"({"constraints":{"jointRotationTracking":[{}]}})"},
        {"articulatedSingleDofTarget", [](ScenePrefab& d) { d.constraints.articulatedSingleDofTarget.resize(1); },
         R"({"constraints":{"articulatedSingleDofTarget":[{}]}})"},
        {"articulated3dRotationTarget", [](ScenePrefab& d) { d.constraints.articulated3dRotationTarget.resize(1); },
         R"({"constraints":{"articulated3dRotationTarget":[{}]}})"},
        {"articulatedSingleDofRange", [](ScenePrefab& d) { d.constraints.articulatedSingleDofRange.resize(1); },
         R"({"constraints":{"articulatedSingleDofRange":[{}]}})"},
        {"articulated3dRotationRange", [](ScenePrefab& d) { d.constraints.articulated3dRotationRange.resize(1); },
         R"({"constraints":{"articulated3dRotationRange":[{}]}})"},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.path);
        // A new document for each place, so that records added by earlier rows don't reach the
        // text.
        ScenePrefab document;
        place.add(document);
        EXPECT_EQ(RIdidive::detail::SaveToJsonString(&document, Info<ScenePrefab>(), false), place.written);
        Error error;
        // The strict load, which reports an error for any problem in the text, so {} has to be
        // acceptable wherever the writer puts it.
        const ScenePrefab back = ShallowLoadFromJsonString(place.written, error);
        ASSERT_TRUE(error.IsOK());
        // The text comparison above can't show what reading does. This one catches a record or an
        // optional that is lost or filled differently on the way back.
        const std::vector<std::string> differences = testing::Differences(document, back);
        EXPECT_TRUE(differences.empty()) << differences.front();
    }
}

// One row per case of the document's edge cases: the text read the way files are read, the number
// of problems found (a strict text load succeeds only without any), what the document holds, and
// what its compact text holds and lacks once written again.
struct EdgeCase {
    // Printed as the trace when a check of this row fails; it states the rule that the row stands
    // for.
    const char* label;
    std::string json;
    // Expected result of the tolerant read. It decides the strict load as well: 0 means that it
    // must succeed, any other number that it must fail.
    int issues;
    // Runs on the document from the tolerant read, so it can also look at what remains after a
    // problem.
    std::function<void(const ScenePrefab&)> check;
    // Fragments that must occur somewhere in the saved text. Left empty, as in many rows with
    // issues, it leaves the output unchecked.
    std::vector<std::string> written = {};
    // Fragments that must not occur, mainly for former names and for defaults that should have
    // been left out.
    std::vector<std::string> notWritten = {};
};

// Builds the table for the edge case test. The common rule behind the rows with issues is that a
// value which can't be read is counted and passed over, while the field keeps its default and
// reading goes on.
std::vector<EdgeCase> EdgeCases() {
    using namespace prefab;
    // Captured by value in the lambdas that use it, since they run after this function has
    // returned.
    const float twoPi = 6.2831855f;
    return {
        // The document, its pruning and its reading.
        {"{} is the default document",
         "{}",
         0,
         [](const ScenePrefab& d) { EXPECT_TRUE(testing::Differences(d, ScenePrefab{}).empty()); },
         {"{}"}},
        {"a present default scene stays present",
         R"({"scene":{}})",
         0,
         [](const ScenePrefab& d) { EXPECT_TRUE(d.scene.has_value()); },
         {R"({"scene":{}})"}},
        {"a null scene is no scene",
         R"({"scene":null})",
         0,
         [](const ScenePrefab& d) { EXPECT_FALSE(d.scene.has_value()); },
         {"{}"}},
        {"a null contact filter is none",
         R"({"contactFilter":null})",
         0,
         [](const ScenePrefab& d) { EXPECT_FALSE(d.contactFilter.has_value()); },
         {"{}"}},
        {"includeNestedActors true is left out, false is written",
         R"({"contactFilter":{"actorContactSymmetric":[{"actors":["a","b"]},{"includeNestedActors":false}]}})",
         0,
         [](const ScenePrefab& d) {
             // An ASSERT inside a lambda returns from the lambda only. That is enough to keep the
             // lines below from dereferencing an absent optional, and the test then goes on with
             // the text checks of this row.
             ASSERT_TRUE(d.contactFilter && d.contactFilter->actorContactSymmetric);
             // The first entry says nothing about nested actors and so gets true. On saving it
             // shows just actors and enable, whereas the second entry keeps its explicit false.
             EXPECT_TRUE((*d.contactFilter->actorContactSymmetric)[0].includeNestedActors);
             EXPECT_FALSE((*d.contactFilter->actorContactSymmetric)[1].includeNestedActors);
         },
         {R"({"actors":["a","b"],"enable":true})", R"({"actors":[],"enable":true,"includeNestedActors":false})"}},
        {"the contact filter is written whole",
         R"({"contactFilter":{"layerContactSymmetric":[]}})",
         0,
         [](const ScenePrefab& d) { EXPECT_TRUE(d.contactFilter && d.contactFilter->layerContactSymmetric); },
         {R"({"contactFilter":{"layerContactSymmetric":[]}})"}},
        {"enum names match ignoring case",
         R"({"scene":{"solver":{"nonLinearSolver":{"solverType":"bfgs"}}}})",
         0,
         [](const ScenePrefab& d) {
             // The text says bfgs in small letters; saving restores the registered spelling, so a
             // file is normalised by being loaded and saved.
             EXPECT_EQ(d.scene->solver->nonLinearSolver.solverType, NonLinearSolverType::BFGS);
         },
         {R"("solverType":"BFGS")"}},
        {"an unknown enum name keeps the default", R"({"scene":{"solver":{"nonLinearSolver":{"solverType":"Fast"}}}})",
         1,
         [](const ScenePrefab& d) {
             // Fast is a name of another enumeration, MaterialPsdStrategy. Names are looked up
             // only in the field's own type, so it counts as one issue here.
             EXPECT_EQ(d.scene->solver->nonLinearSolver.solverType, NonLinearSolverType::Newton);
         }},
        {"an enum as a number keeps the default", R"({"scene":{"solver":{"nonLinearSolver":{"solverType":1}}}})", 1,
         [](const ScenePrefab& d) {
             // 1 is the number of BFGS, yet the result stays Newton: enumerations are read by
             // name, and numbers are not taken as a substitute.
             EXPECT_EQ(d.scene->solver->nonLinearSolver.solverType, NonLinearSolverType::Newton);
         }},
        {"an int32 with a fraction keeps the default", R"({"scene":{"solver":{"nonLinearSolver":{"maxIter":4.5}}}})", 1,
         [](const ScenePrefab& d) { EXPECT_EQ(d.scene->solver->nonLinearSolver.maxIter, 4); }},
        {"an int32 beyond its range keeps the default",
         R"({"scene":{"solver":{"linearSolver":{"maxIter":2147483648}}}})", 1,
         [](const ScenePrefab& d) { EXPECT_EQ(d.scene->solver->linearSolver.maxIter, -1); }},
        {"INT32_MIN is an int32",
         R"({"scene":{"solver":{"linearSolver":{"maxIter":-2147483648}}}})",
         0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.scene->solver->linearSolver.maxIter, INT32_MIN); },
         {R"("maxIter":-2147483648)"}},
        {"a float reads integers", R"({"scene":{"solver":{"nonLinearSolver":{"absTol":1}}}})", 0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.scene->solver->nonLinearSolver.absTol, 1.0f); }},
        {"a float beyond its range keeps the default", R"({"prefabs":[{"scale":1e300}]})", 1,
         [](const ScenePrefab& d) { EXPECT_EQ(d.prefabs[0].scale, 1.0f); }},
        {"a short fixed array keeps the value", R"({"prefabs":[{"translation":[1,2]}]})", 1,
         [](const ScenePrefab& d) {
             // The array is refused as a whole. The two numbers given are not stored, so the
             // result is 0,0,0 and not 1,2,0.
             EXPECT_EQ(d.prefabs[0].translation, (NdArray<float, 3>{0, 0, 0}));
         }},
        {"a long fixed array keeps the value", R"({"prefabs":[{"translation":[1,2,3,4]}]})", 1,
         [](const ScenePrefab& d) {
             // Surplus elements are not cut off either; a list of four leaves all three components
             // at their default.
             EXPECT_EQ(d.prefabs[0].translation, (NdArray<float, 3>{0, 0, 0}));
         }},
        {"an unknown top-level key is dropped",
         R"({"version":3})",
         1,
         [](const ScenePrefab& d) { EXPECT_TRUE(testing::Differences(d, ScenePrefab{}).empty()); },
         {"{}"}},
        {"a wrongly typed section keeps its defaults", R"({"actors":[]})", 1,
         [](const ScenePrefab& d) { EXPECT_TRUE(d.actors.rigid.empty()); }},
        {"keys are written sorted",
         R"({"prefabs":[{"translation":[1,2,3],"scale":2,"rotation":[0,0,1,0],"path":"p","name":"n","_comment":"c"}]})",
         0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.prefabs[0].name, "n"); },
         {R"({"_comment":"c","name":"n","path":"p","rotation":[0,0,1,0],"scale":2,"translation":[1,2,3]})"}},
        // Actor records.
        {"an empty rigid record is the default rigid actor",
         R"({"actors":{"rigid":[{}]}})",
         0,
         [](const ScenePrefab& d) {
             // Spells out the values that an empty record stands for. Files depend on them because
             // defaults are left out on saving, so changing one changes the meaning of stored
             // actors that never mention the key.
             const RigidActorPrefab& r = d.actors.rigid[0];
             EXPECT_TRUE(r.name.empty() && r.shape.empty());
             EXPECT_EQ(r.colliderType, ColliderType::Auto);
             EXPECT_FALSE(r.isStatic);
             EXPECT_TRUE(r.hasGravity);
             EXPECT_EQ(r.rotation, Quaternion::Identity());
             EXPECT_EQ(r.scale, (NdArray<float, 3>{1, 1, 1}));
         },
         {R"({"actors":{"rigid":[{}]}})"}},
        {"a soft record without colliderType has None", R"({"actors":{"soft":[{}],"rigid":[{}]}})", 0,
         [](const ScenePrefab& d) {
             // Soft and rigid records share the key but not the default. A soft record must ask
             // for a collider by name, while a rigid one gets Auto.
             EXPECT_EQ(d.actors.soft[0].colliderType, ColliderType::None);
             EXPECT_EQ(d.actors.rigid[0].colliderType, ColliderType::Auto);
         }},
        {"\"Default\" reads as P1Q3 and is left out",
         R"({"actors":{"rigid":[{"boundaryElementType":"Default"},{"boundaryElementType":"P1Q6"}]}})",
         0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.actors.rigid[0].boundaryElementType, ActorBoundaryElementType::P1Q3); },
         {R"([{},{"boundaryElementType":"P1Q6"}])"},
         {"Default"}},
        {"former Neo-Hookean names read into the current ones",
         R"({"actors":{"soft":[{"material":{"type":"StableNeoHookean","stableNeoHookean":{"youngsModulus":5},
             "activeStableNeoHookean":{"passiveIsotropic":{"poissonRatio":0.25}}}},
             {"material":{"type":"ActiveStableNeoHookean"}}]}})",
         0,
         [](const ScenePrefab& d) {
             // Both kinds of rename are covered: keys, as stableNeoHookean is read into
             // neoHookean, and enum names, as in type. The output must hold only the current ones.
             // Two fragments are searched for because find is case-sensitive: the small stable
             // catches the plain key and the capital Stable catches the active one.
             const SoftMaterialParams& m = d.actors.soft[0].material;
             EXPECT_EQ(m.type, SoftMaterialType::NeoHookean);
             EXPECT_EQ(m.neoHookean.youngsModulus, 5.0f);
             // A former key also works as the parent of a nested block: the value given under
             // activeStableNeoHookean arrives inside activeNeoHookean.
             EXPECT_EQ(m.activeNeoHookean.passiveIsotropic.poissonRatio, 0.25f);
             EXPECT_EQ(d.actors.soft[1].material.type, SoftMaterialType::ActiveNeoHookean);
         },
         {R"("neoHookean":{"youngsModulus":5})", R"("activeNeoHookean":{"passiveIsotropic":{"poissonRatio":0.25}})",
          R"("type":"ActiveNeoHookean")"},
         {"stableNeoHookean", "Stable"}},
        {"a joint without type is Invalid", R"({"actors":{"articulated":[{"joints":[{}]}]}})", 0,
         [](const ScenePrefab& d) {
             // Leaving out the type is no reading problem, so the issue count stays 0 and the
             // record simply holds Invalid.
             EXPECT_EQ(d.actors.articulated[0].joints[0].type, ArticulatedJointType::Invalid);
         }},
        {"an articulated scale is one number",
         R"({"actors":{"articulated":[{"scale":2}]}})",
         0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.actors.articulated[0].scale, 2.0f); },
         {R"("scale":2)"}},
        {"an articulated scale of three numbers is refused", R"({"actors":{"articulated":[{"scale":[2,2,2]}]}})", 1,
         [](const ScenePrefab& d) { EXPECT_EQ(d.actors.articulated[0].scale, 1.0f); }},
        {"a rigid scale of one number is refused", R"({"actors":{"rigid":[{"scale":2}]}})", 1,
         [](const ScenePrefab& d) {
             // A single number is not spread over the three axes. Articulated actors are the
             // opposite case, taking one number and refusing a list of three.
             EXPECT_EQ(d.actors.rigid[0].scale, (NdArray<float, 3>{1, 1, 1}));
         }},
        {"a soft-skinned record has gravity off", R"({"actors":{"softSkinned":[{}]}})", 0,
         [](const ScenePrefab& d) {
             // The flags on the outer record are off by default, while the soft parts inside it
             // start with gravity, inertia and stress on.
             const SoftSkinnedActorPrefab& s = d.actors.softSkinned[0];
             EXPECT_FALSE(s.hasGravity || s.hasInertia || s.hasStress || s.enableCollidingLinks);
         }},
        {"a present empty skin is kept",
         R"({"actors":{"articulated":[{"skin":{}}]}})",
         0,
         [](const ScenePrefab& d) { EXPECT_TRUE(d.actors.articulated[0].skin.has_value()); },
         {R"({"actors":{"articulated":[{"skin":{}}]}})"}},
        {"0.005 is not the grid padding default, but is the smoothing default",
         R"({"actors":{"rigid":[{"sdf":{"boundaryPaddingDist":0.005},"contact":{"penaltySmoothingHalfDistance":0.005}}]}})",
         0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.actors.rigid[0].sdf.boundaryPaddingDist, 0.005f); },
         {R"({"actors":{"rigid":[{"sdf":{"boundaryPaddingDist":)" + F(0.005f) + "}}]}}"},
         {"contact"}},
        {"the shape handle key of the parameter record is unknown in a file",
         R"({"actors":{"rigid":[{"worldFromLocal":{}}]}})", 1, [](const ScenePrefab&) {}},
        // Materials.
        {"an empty St. Venant-Kirchhoff block is the default and left out",
         R"({"actors":{"soft":[{"material":{"stVenantKirchhoff":{}}}]}})",
         0,
         [](const ScenePrefab& d) {
             // An empty block is accepted without an issue and gives the default values, so on
             // saving it vanishes with the rest of the material.
             const StVenantKirchhoffMaterialParams& b = d.actors.soft[0].material.stVenantKirchhoff;
             EXPECT_EQ(b.youngsModulus, 1e5f);
             EXPECT_EQ(b.poissonRatio, 0.45f);
             EXPECT_EQ(b.psdStrategy, MaterialPsdStrategy::Projection);
         },
         {R"({"actors":{"soft":[{}]}})"}},
        {"0.45 written in full reads as the default",
         R"({"actors":{"soft":[{"material":{"arap":{},
             "linearElastic":{"poissonRatio":0.44999998807907104}}}]}})",
         0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.actors.soft[0].material.linearElastic.poissonRatio, 0.45f); },
         {R"({"actors":{"soft":[{}]}})"}},
        {"an active part alone keeps the passive defaults",
         R"({"actors":{"soft":[{"material":{"activeNeoHookean":{"activeAnisotropic":{"alpha":500}}}}]}})", 0,
         [](const ScenePrefab& d) {
             // Giving one nested value leaves its neighbours alone: alpha becomes 500, length and
             // anisoDir keep their defaults, and the passive block that the text doesn't mention
             // is unchanged.
             const ActiveNeoHookeanMaterialParams& b = d.actors.soft[0].material.activeNeoHookean;
             EXPECT_EQ(b.activeAnisotropic.alpha, 500.0f);
             EXPECT_EQ(b.activeAnisotropic.length, 1.0f);
             EXPECT_EQ(b.activeAnisotropic.anisoDir, (NdArray<float, 3>{1, 0, 0}));
             EXPECT_EQ(b.passiveIsotropic.youngsModulus, 1e5f);
         }},
        {"an ARAP block with the Fast strategy loads",
         R"({"actors":{"soft":[{"material":{"arap":{"psdStrategy":"Fast"}}}]}})", 0,
         [](const ScenePrefab& d) {
             // The name is stored as read; whether a material supports the strategy is not judged
             // while loading.
             EXPECT_EQ(d.actors.soft[0].material.arap.psdStrategy, MaterialPsdStrategy::Fast);
         }},
        {"the linear elastic block has no PSD strategy",
         R"({"actors":{"soft":[{"material":{"linearElastic":{"psdStrategy":"Fast"}}}]}})", 1,
         [](const ScenePrefab&) {}},
        // Soft-skinned records.
        {"a skeleton and one soft part, nothing else",
         R"({"actors":{"softSkinned":[{"skeletonParams":{"name":"s"},
             "softParams":[{"hasStress":true}]}]}})",
         0,
         [](const ScenePrefab& d) {
             // The soft part sets hasStress to true, which is already its default, so it is saved
             // as {}. The part still takes up one element of the list.
             const SoftSkinnedActorPrefab& s = d.actors.softSkinned[0];
             EXPECT_EQ(s.skeletonParams.name, "s");
             EXPECT_EQ(s.softParams.size(), 1u);
             EXPECT_TRUE(s.softAttachLinks.empty());
         },
         {R"({"actors":{"softSkinned":[{"skeletonParams":{"name":"s"},"softParams":[{}]}]}})"}},
        {"fewer attach links than soft parts load",
         R"({"actors":{"softSkinned":[{"softParams":[{},{}],"softAttachLinks":["a"]}]}})", 0,
         [](const ScenePrefab& d) { EXPECT_EQ(d.actors.softSkinned[0].softAttachLinks.size(), 1u); }},
        // Constraints and controllers.
        {"an empty spherical joint has the defaults", R"({"constraints":{"rigidSphericalJoint":[{}]}})", 0,
         [](const ScenePrefab& d) {
             // The stiffness of 1e6 with no damping and a saturation of -1 comes from the shared
             // constraint base, the rest from the record itself.
             const RigidSphericalJointConstraintPrefab& c = d.constraints.rigidSphericalJoint[0];
             EXPECT_EQ(c.stiffness, 1e6f);
             EXPECT_EQ(c.damping, 0.0f);
             EXPECT_EQ(c.saturation, -1.0f);
             EXPECT_EQ(c.localPosA, (NdArray<float, 3>{0, 0, 0}));
             EXPECT_TRUE(c.actorA.empty() && c.actorB.empty());
             // The qualified name reaches the handle in the base record, which the prefab's string
             // of the same name hides. Loading fills only the string, so the handle stays at 0.
             EXPECT_EQ(c.RigidSphericalJointConstraintParams::actorA.value, 0u);
         }},
        {"a record that differs by its names alone is written with them",
         R"({"constraints":{"rigidSphericalJoint":[{"actorA":"a","actorB":"b"}]}})",
         0,
         [](const ScenePrefab&) {},
         {R"({"constraints":{"rigidSphericalJoint":[{"actorA":"a","actorB":"b"}]}})"}},
        {"prismatic limits are optional",
         R"({"constraints":{"rigidPrismaticJoint":[{},{"max":0.5,"min":null}]}})",
         0,
         [](const ScenePrefab& d) {
             // Absent limits are empty optionals and not zero, so a joint without limits can be
             // told from one held at 0.
             EXPECT_FALSE(d.constraints.rigidPrismaticJoint[0].max || d.constraints.rigidPrismaticJoint[0].min);
             EXPECT_EQ(d.constraints.rigidPrismaticJoint[1].max, 0.5f);
             // An explicit null reads like a missing key, without an issue, and isn't written
             // again.
             EXPECT_FALSE(d.constraints.rigidPrismaticJoint[1].min);
         },
         {R"("rigidPrismaticJoint":[{},{"max":0.5}])"}},
        {"fixToDeformablePos defaults to true; false is written",
         R"({"constraints":{"deformableNodeToRigid":[{},{"fixToDeformablePos":false}]}})",
         0,
         [](const ScenePrefab& d) {
             EXPECT_TRUE(d.constraints.deformableNodeToRigid[0].fixToDeformablePos);
             // Minus one is the default index. It is left out on saving, like the true default of
             // fixToDeformablePos.
             EXPECT_EQ(d.constraints.deformableNodeToRigid[0].deformableNodeIndex, -1);
         },
         {R"([{},{"fixToDeformablePos":false}])"}},
        {"rotation ranges default to two pi either way", R"({"constraints":{"jointRotationRange":[{}]}})", 0,
         [twoPi](const ScenePrefab& d) {
             const JointRotationRangeConstraintPrefab& c = d.constraints.jointRotationRange[0];
             // The loaded pair equals the 2 pi float exactly, so the default written by the table
             // above and the one held by the record are the same value.
             EXPECT_EQ(c.angleRangeX, (NdArray<float, 2>{-twoPi, twoPi}));
             EXPECT_TRUE(c.rangeAroundRest);
         }},
        {"a range of three numbers keeps two pi",
         R"({"constraints":{"jointRotationRange":[{"angleRangeX":[-1,1,0]}]}})", 1,
         [twoPi](const ScenePrefab& d) {
             // Fixed arrays of two follow the same rule as those of three: a wrong length leaves
             // both ends of the range as they were.
             EXPECT_EQ(d.constraints.jointRotationRange[0].angleRangeX, (NdArray<float, 2>{-twoPi, twoPi}));
         }},
        {"a rotation target aims at the identity", R"({"constraints":{"articulated3dRotationTarget":[{}]}})", 0,
         [](const ScenePrefab& d) {
             EXPECT_EQ(d.constraints.articulated3dRotationTarget[0].target, Quaternion::Identity());
         }},
        {"actor keys are names, not handles", R"({"constraints":{"rigidPivotPosition":[{"actor":{"value":5}}]}})", 1,
         [](const ScenePrefab& d) { EXPECT_TRUE(d.constraints.rigidPivotPosition[0].actor.empty()); }},
        {"rod element constraints have no list", R"({"constraints":{"rodElementRotationToRigid":[]}})", 1,
         [](const ScenePrefab&) {}},
        {"a controller without lists",
         R"({"controllers":[{"articulatedActor":"arm"}]})",
         0,
         [](const ScenePrefab& d) {
             // Absent lists read as empty ones and stay out of the text on saving.
             EXPECT_TRUE(d.controllers[0].linkPosTracking.empty() && d.controllers[0].jointTracking.empty());
         },
         {R"({"controllers":[{"articulatedActor":"arm"}]})"}},
    };
}

// Runs each row through the tolerant read, its own check, the strict load and a save. The save
// uses the document from the tolerant read, so refused values have already been replaced by
// defaults at that point.
TEST_F(PrefabSchemaTest, EdgeCasesReadAndWriteAsTheFileFormatSays) {
    for (const EdgeCase& row : EdgeCases()) {
        SCOPED_TRACE(row.label);
        ScenePrefab document;
        // Set to an impossible count, so a read that doesn't report one fails the comparison
        // below.
        int issues = -1;
        // Problems with single values don't make this read fail; it returns true for rows with
        // issues too and reports them through the count.
        ASSERT_TRUE(prefab::ReadPrefabText(row.json, "a test text", document, issues));
        EXPECT_EQ(issues, row.issues);
        row.check(document);
        Error error;
        // Only the error is examined. Strict and tolerant loading must agree about what a problem
        // is, so success here has to coincide with a count of zero.
        const ScenePrefab strict = prefab::ShallowLoadFromJsonString(row.json, error);
        EXPECT_EQ(error.IsOK(), row.issues == 0) << error.GetMessage();
        const std::string written = RIdidive::detail::SaveToJsonString(&document, Info<ScenePrefab>(), false);
        for (const std::string& part : row.written) {
            // A plain substring search in the compact text, so fragments must be written without
            // spaces and with their keys in sorted order.
            EXPECT_NE(written.find(part), std::string::npos) << part << " in " << written;
        }
        for (const std::string& part : row.notWritten) {
            EXPECT_EQ(written.find(part), std::string::npos) << part << " in " << written;
        }
    }
}

TEST_F(PrefabSchemaTest, ADefaultDocumentAndADefaultReferenceWriteNoComment) {
    Error error;
    // Saving through the prefab function ends the text with a line break, which the reflection
    // writer used elsewhere in these tests does not add.
    EXPECT_EQ(std::string(prefab::SaveToJsonString(ScenePrefab{}, error)), "{}\n");
    const prefab::PrefabReference reference;
    // Outside a document nothing prunes a reference, so its five other keys appear with their
    // defaults. The same record inside the prefabs list of a document is written as {}. The
    // comment is absent rather than empty and gets no key in either case.
    EXPECT_EQ(RIdidive::detail::SaveToJsonString(&reference, Info<prefab::PrefabReference>(), false),
              R"({"name":"","path":"","rotation":[0,0,0,1],"scale":1,"translation":[0,0,0]})");
}

// Every record kind with every value off its default, saved, loaded and saved again: the values
// come back bit for bit and the texts are byte-identical.
TEST_F(PrefabSchemaTest, EveryRecordKindRoundTripsExactly) {
    // Being off its defaults is what makes the document useful here: a value equal to its default
    // would be pruned, and the search for keys below would miss it.
    const ScenePrefab document = testing::MakeOffDefaultDocument();
    Error error;
    const DynamicString text = prefab::SaveToJsonString(document, error);
    ASSERT_TRUE(error.IsOK());
    // Nothing was pruned: every key of every record reached from the document is in the text.
    std::vector<const RIdidive::StructTypeInfo*> pending = {
        &static_cast<const RIdidive::StructTypeInfo&>(Info<ScenePrefab>())};
    // Names of the types already handled. Records such as ContactParams are reached from several
    // parents and need to be searched for once.
    std::set<std::string> seen;
    while (!pending.empty()) {
        const RIdidive::StructTypeInfo* type = pending.back();
        pending.pop_back();
        // insert reports false for a name that is already present. Skipping those also ends the
        // walk if record types should refer to each other.
        if (!seen.insert(type->_nameWithNamespace).second) {
            continue;
        }
        for (const RIdidive::FieldTypeInfo* field : type->_fields) {
            // The quotes, colon and space belong to the search text, so a key can't be mistaken
            // for a value or for the tail of a longer name: looking for scale doesn't match
            // renderModelScale. The space is there because this writer, unlike the compact one,
            // puts one after the colon.
            EXPECT_NE(text.find(std::string("\"") + field->_name + "\": "), DynamicString::npos)
                << type->_nameWithNamespace << "." << field->_name;
            const RIdidive::TypeInfo* inner = field->_innerType;
            // Peels off wrappers until something else appears, in whatever order they are nested.
            // The field actorContactSymmetric, for example, is an optional holding a list, and two
            // rounds lead to ActorContactEntry.
            while (inner->_coreType == RIdidive::CT_optional || inner->_coreType == RIdidive::CT_array) {
                inner = inner->_coreType == RIdidive::CT_optional
                            ? static_cast<const RIdidive::OptionalTypeInfo*>(inner)->_innerType
                            : static_cast<const RIdidive::ArrayTypeInfo*>(inner)->_innerType;
            }
            // Only records have keys to look for; numbers, strings and enumerations end the walk
            // at this point.
            if (inner->_coreType == RIdidive::CT_struct) {
                pending.push_back(static_cast<const RIdidive::StructTypeInfo*>(inner));
            }
        }
    }
    // A lower bound against a walk that stops early, for instance because a wrapper kind isn't
    // unwrapped; without it the loop could pass after looking at very few types. New record types
    // don't require a change here.
    EXPECT_GE(seen.size(), 40u);
    // Values that are easily lost in text: the sign of zero, the smallest positive float, the
    // lowest 32-bit integer and characters that need escaping. NaN and the infinities are written
    // as quoted strings because JSON has no number form for them. The last entry must appear as
    // raw bytes, without an escape.
    for (const char* special : {"-0.0", "1e-45", "\"NaN\"", "\"Infinity\"", "\"-Infinity\"",
                                "-2147483648", "\\u0000", "\\u007f", "\\\"", "\xf0\x9d\x84\x9e"}) {
        EXPECT_NE(text.find(special), DynamicString::npos) << special;
    }

    const ScenePrefab back = prefab::ShallowLoadFromJsonString(text, error);
    ASSERT_TRUE(error.IsOK());
    // The document holds NaN, which differs from itself under ordinary comparison, so the
    // comparison has to work on the stored values as such for the list to be empty.
    const std::vector<std::string> differences = testing::Differences(document, back);
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences, first " << differences.front();
    // Equal values alone wouldn't prove a stable text. Saving the loaded document must give the
    // same bytes, so loading and saving a file without changes leaves it as it was.
    EXPECT_EQ(prefab::SaveToJsonString(back, error), text);
}

} // namespace
} // namespace tarvo
