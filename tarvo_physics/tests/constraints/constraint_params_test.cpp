/*
 * Pins down the reflection data and JSON text of the constraint parameter records and of the
 * constraint kind enum, so that a change to a field name, order, type, unit or default fails a
 * test. One table holds the expectations per record, and a single loop compares it with the
 * registered type info and with a freshly built object's JSON. The other tests load JSON into a
 * default-constructed value, check members and save it again. All access goes through type info
 * plus an untyped object pointer, so the two must always describe the same type.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/json_form.h"

#include "system/tarvo_constraint.h"

namespace tarvo {
namespace {

template <typename T> const RIdidive::TypeInfo& Info() {
    return RIdidiveTypeTraits<T>::GetTypeInfo();
}

// The saver learns the type only from the info passed beside the pointer, so both come from the
// same T here. Value initialisation makes the text show the defaults written in the code.
template <typename T> std::string DefaultJson() {
    const T value{};
    return RIdidive::detail::SaveToJsonString(&value, Info<T>(), false);
}

// Loading starts from a default-constructed value, so a key absent from the JSON leaves the code's
// default in place. Unknown keys are reported, which means an issue count of 0 also shows that
// every key in the text matched a field.
template <typename T> T FromJson(const std::string& json, int& issues) {
    T value{};
    RIdidive::detail::LoadFromJsonString(&value, Info<T>(), json, RIdidive::DeserializeFlags::ReportUnknownFields,
                                         issues);
    return value;
}

// One field as prefab and scene files see it: its key, the full name of its type and its unit.
struct FieldRow {
    // The pointers refer to string literals, which live for the whole program, so rows can be
    // copied freely and own nothing.
    const char* name;
    const char* type;
    const char* units; // nullptr: none
};

// Expected registration of one record. ownFields leaves out the three inherited fields and follows
// registration order, while defaultJson follows the sorted key order of the written file, so the
// two lists usually differ in order.
struct RecordRow {
    // A reference, so the row never copies the type info; it also makes rows copyable but not
    // assignable.
    const RIdidive::TypeInfo& info;
    const char* name;
    std::vector<FieldRow> ownFields;
    // The record's defaults as written to a file.
    const char* defaultJson;
};

// Type names are compared character by character, so the spelling matters, including the lack of a
// space after the comma.
constexpr const char* kVec3 = "tarvo::NdArray<float,3>";
constexpr const char* kActor = "tarvo::ActorHandle";
// The default base fields as they appear in every record's JSON object.
#define BASE_DAMPING "\"damping\":0"
// Kept apart from the damping piece because keys are written in alphabetical order and a record's
// own keys can fall between them: localPosA sorts after damping but before saturation, and
// targetPosition comes after stiffness.
#define BASE_SATURATION_STIFFNESS "\"saturation\":-1,\"stiffness\":1000000"
#define NO_ACTOR "{\"value\":0}"
// Text rather than a number, so it can be joined into the JSON literals; a minus sign in the
// preceding literal gives the lower bound.
#define TWO_PI "6.2831855"

// Builds the table anew on each call. A new field needs an entry at its registered position in
// ownFields and, separately, its default at its alphabetical position in the JSON. Optional fields
// that are empty by default get an entry but no JSON key, as with max and min of the prismatic
// joint.
std::vector<RecordRow> Records() {
    return {
        {Info<RigidSphericalJointConstraintParams>(),
         "tarvo::RigidSphericalJointConstraintParams",
         {{"localPosA", kVec3, "m"},
          {"localPosB", kVec3, "m"},
          {"actorA", kActor, nullptr},
          {"actorB", kActor, nullptr}},
         "{\"actorA\":" NO_ACTOR ",\"actorB\":" NO_ACTOR "," BASE_DAMPING
         ",\"localPosA\":[0,0,0],\"localPosB\":[0,0,0]," BASE_SATURATION_STIFFNESS "}"},
        {Info<RigidPrismaticJointConstraintParams>(),
         "tarvo::RigidPrismaticJointConstraintParams",
         {{"freeAxis", kVec3, nullptr},
          {"actorA", kActor, nullptr},
          {"actorB", kActor, nullptr},
          {"max", "std::optional<float>", "m"},
          {"min", "std::optional<float>", "m"}},
         "{\"actorA\":" NO_ACTOR ",\"actorB\":" NO_ACTOR "," BASE_DAMPING
         ",\"freeAxis\":[0,0,0]," BASE_SATURATION_STIFFNESS "}"},
        {Info<DeformableNodeToDeformableNodeConstraintParams>(),
         "tarvo::DeformableNodeToDeformableNodeConstraintParams",
         {{"nodeIndexA", "int32", nullptr},
          {"nodeIndexB", "int32", nullptr},
          {"actorA", kActor, nullptr},
          {"actorB", kActor, nullptr},
          {"findClosest", "bool", nullptr}},
         "{\"actorA\":" NO_ACTOR ",\"actorB\":" NO_ACTOR "," BASE_DAMPING
         ",\"findClosest\":false,\"nodeIndexA\":-1,\"nodeIndexB\":-1," BASE_SATURATION_STIFFNESS "}"},
        {Info<DeformableNodeToRigidConstraintParams>(),
         "tarvo::DeformableNodeToRigidConstraintParams",
         {{"rigidLocalPos", kVec3, "m"},
          {"deformableNodeIndex", "int32", nullptr},
          {"rigidActor", kActor, nullptr},
          {"deformableActor", kActor, nullptr},
          {"findClosest", "bool", nullptr},
          {"fixToDeformablePos", "bool", nullptr}},
         "{" BASE_DAMPING ",\"deformableActor\":" NO_ACTOR
         ",\"deformableNodeIndex\":-1,\"findClosest\":false,\"fixToDeformablePos\":true,\"rigidActor\":" NO_ACTOR
         ",\"rigidLocalPos\":[0,0,0]," BASE_SATURATION_STIFFNESS "}"},
        {Info<JointRotationRangeConstraintParams>(),
         "tarvo::JointRotationRangeConstraintParams",
         {{"refFrameRotVec", kVec3, "rad"},
          {"angleRangeX", "tarvo::NdArray<float,2>", "rad"},
          {"angleRangeY", "tarvo::NdArray<float,2>", "rad"},
          {"angleRangeZ", "tarvo::NdArray<float,2>", "rad"},
          {"actorA", kActor, nullptr},
          {"actorB", kActor, nullptr},
          {"rangeAroundRest", "bool", nullptr}},
         "{\"actorA\":" NO_ACTOR ",\"actorB\":" NO_ACTOR ",\"angleRangeX\":[-" TWO_PI "," TWO_PI
         "],\"angleRangeY\":[-" TWO_PI "," TWO_PI "],\"angleRangeZ\":[-" TWO_PI "," TWO_PI "]," BASE_DAMPING
         ",\"rangeAroundRest\":true,\"refFrameRotVec\":[0,0,0]," BASE_SATURATION_STIFFNESS "}"},
        {Info<RigidPivotPositionConstraintParams>(),
         "tarvo::RigidPivotPositionConstraintParams",
         {{"targetPosition", kVec3, "m"}, {"localPosition", kVec3, "m"}, {"actor", kActor, nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING ",\"localPosition\":[0,0,0]," BASE_SATURATION_STIFFNESS
         ",\"targetPosition\":[0,0,0]}"},
        {Info<RigidPivotToRigidTargetConstraintParams>(),
         "tarvo::RigidPivotToRigidTargetConstraintParams",
         {{"targetTransform", "tarvo::TransformRT", nullptr},
          {"localPosition", kVec3, "m"},
          {"actor", kActor, nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING ",\"localPosition\":[0,0,0]," BASE_SATURATION_STIFFNESS
         ",\"targetTransform\":{\"rotation\":[0,0,0,1],\"translation\":[0,0,0]}}"},
        {Info<RigidPivotRotationConstraintParams>(),
         "tarvo::RigidPivotRotationConstraintParams",
         {{"targetRotation", kVec3, "rad"}, {"localRotation", kVec3, "rad"}, {"actor", kActor, nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING ",\"localRotation\":[0,0,0]," BASE_SATURATION_STIFFNESS
         ",\"targetRotation\":[0,0,0]}"},
        {Info<DeformableNodePositionConstraintParams>(),
         "tarvo::DeformableNodePositionConstraintParams",
         {{"nodeIndex", "int32", nullptr}, {"position", kVec3, "m"}, {"actor", kActor, nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING ",\"nodeIndex\":-1,\"position\":[0,0,0]," BASE_SATURATION_STIFFNESS
         "}"},
        {Info<JointRotationTrackingConstraintParams>(),
         "tarvo::JointRotationTrackingConstraintParams",
         {{"refFrameRotVec", kVec3, "rad"}, {"actorA", kActor, nullptr}, {"actorB", kActor, nullptr}},
         "{\"actorA\":" NO_ACTOR ",\"actorB\":" NO_ACTOR "," BASE_DAMPING
         ",\"refFrameRotVec\":[0,0,0]," BASE_SATURATION_STIFFNESS "}"},
        {Info<ArticulatedSingleDofTargetConstraintParams>(),
         "tarvo::ArticulatedSingleDofTargetConstraintParams",
         {{"actor", kActor, nullptr},
          {"jointIndex", "int32", nullptr},
          {"dofIndex", "int32", nullptr},
          {"targetValue", "float", nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING ",\"dofIndex\":0,\"jointIndex\":0," BASE_SATURATION_STIFFNESS
         ",\"targetValue\":0}"},
        {Info<Articulated3dRotationTargetConstraintParams>(),
         "tarvo::Articulated3dRotationTargetConstraintParams",
         {{"actor", kActor, nullptr}, {"jointIndex", "int32", nullptr}, {"target", "tarvo::Quaternion", nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING ",\"jointIndex\":0," BASE_SATURATION_STIFFNESS
         ",\"target\":[0,0,0,1]}"},
        {Info<ArticulatedSingleDofRangeConstraintParams>(),
         "tarvo::ArticulatedSingleDofRangeConstraintParams",
         {{"actor", kActor, nullptr},
          {"jointIndex", "int32", nullptr},
          {"dofIndex", "int32", nullptr},
          {"minValue", "float", nullptr},
          {"maxValue", "float", nullptr}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING
         ",\"dofIndex\":0,\"jointIndex\":0,\"maxValue\":0,\"minValue\":0," BASE_SATURATION_STIFFNESS "}"},
        {Info<Articulated3dRotationRangeConstraintParams>(),
         "tarvo::Articulated3dRotationRangeConstraintParams",
         {{"actor", kActor, nullptr},
          {"jointIndex", "int32", nullptr},
          {"minValues", kVec3, "rad"},
          {"maxValues", kVec3, "rad"}},
         "{\"actor\":" NO_ACTOR "," BASE_DAMPING
         ",\"jointIndex\":0,\"maxValues\":[0,0,0],\"minValues\":[0,0,0]," BASE_SATURATION_STIFFNESS "}"},
    };
}

TEST(ConstraintParamsTest, BaseRecordHoldsTheCommonPenalty) {
    const auto& base = RIdidive::detail::AsStructTypeInfo(Info<ConstraintParams>());
    EXPECT_STREQ(base._nameWithNamespace, "tarvo::ConstraintParams");
    // Fatal on mismatch, because the loop below indexes three entries without checking.
    ASSERT_EQ(base._fields.size(), 3u);
    const char* names[] = {"stiffness", "damping", "saturation"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(base._fields[i]->_name), names[i]);
        EXPECT_STREQ(base._fields[i]->_innerType->_nameWithNamespace, "float");
        EXPECT_EQ(RIdidive::FindAttribute<RIdidive::Attribute_Units>(base._fields[i]->_attributes), nullptr);
    }
    // Registration order is stiffness, damping, saturation, yet the text comes out sorted:
    // {"damping":0,"saturation":-1,"stiffness":1000000}.
    EXPECT_EQ(DefaultJson<ConstraintParams>(), "{" BASE_DAMPING "," BASE_SATURATION_STIFFNESS "}");
}

// Every record: its registered name, the base first, its own fields in order with their types
// and units, and the defaults a file falls back to.
TEST(ConstraintParamsTest, RecordsAreRegisteredWithTheirFieldsUnitsAndDefaults) {
    const auto& base = RIdidive::detail::AsStructTypeInfo(Info<ConstraintParams>());
    for (const RecordRow& row : Records()) {
        // Adds the record's name to every failure in this pass, since the same assertions run for
        // each row.
        SCOPED_TRACE(row.name);
        const auto& info = RIdidive::detail::AsStructTypeInfo(row.info);
        EXPECT_STREQ(info._nameWithNamespace, row.name);
        EXPECT_NE(info.FindBaseClass(base._typeId), nullptr);
        // Guards the indexing below. The spherical joint has 4 fields of its own, so 7 are
        // expected: indices 0 to 2 inherited, 3 to 6 its own. A mismatch ends the whole test, so
        // later rows are then not checked.
        ASSERT_EQ(info._fields.size(), 3 + row.ownFields.size());
        for (size_t i = 0; i < 3; ++i) {
            // Compares the entries themselves, not their names, so a record that registered its
            // own lookalike of a base field would fail.
            EXPECT_EQ(info._fields[i], base._fields[i]);
        }
        for (size_t i = 0; i < row.ownFields.size(); ++i) {
            const RIdidive::FieldTypeInfo& field = *info._fields[3 + i];
            const FieldRow& expected = row.ownFields[i];
            EXPECT_EQ(std::string(field._name), expected.name);
            EXPECT_STREQ(field._innerType->_nameWithNamespace, expected.type) << expected.name;
            const auto* units = RIdidive::FindAttribute<RIdidive::Attribute_Units>(field._attributes);
            // A row without a unit demands that the attribute be absent; an attribute that is
            // present but blank would fail.
            if (expected.units == nullptr) {
                EXPECT_EQ(units, nullptr) << expected.name;
            } else {
                ASSERT_NE(units, nullptr) << expected.name;
                EXPECT_EQ(units->units, expected.units) << expected.name;
            }
        }
        // Creates the object through the type info instead of through T, so the registered
        // construction is tested as well and the loop needs no knowledge of the concrete type.
        void* object = info.New();
        ASSERT_NE(object, nullptr);
        // Non-fatal on purpose in effect: a fatal assertion would return before the Delete below
        // and leak the object.
        EXPECT_EQ(RIdidive::detail::SaveToJsonString(object, info, false), row.defaultJson);
        info.Delete(object);
    }
}

// The constructed defaults match the record's own, so a value made in code and one read from an
// empty file object agree.
TEST(ConstraintParamsTest, EmptyFileObjectGivesTheCodeDefaults) {
    // Starts at -1, so a final 0 can only have been written by the loader.
    int issues = -1;
    const auto range = FromJson<JointRotationRangeConstraintParams>("{}", issues);
    EXPECT_EQ(issues, 0);
    EXPECT_EQ(range.angleRangeY[0], -6.2831855f);
    EXPECT_EQ(range.angleRangeY[1], 6.2831855f);
    EXPECT_TRUE(range.rangeAroundRest);
    // Comparing the full text covers the fields not checked one by one above, such as angleRangeX
    // and angleRangeZ.
    EXPECT_EQ(DefaultJson<JointRotationRangeConstraintParams>(),
              RIdidive::detail::SaveToJsonString(&range, Info<JointRotationRangeConstraintParams>(), false));
}

TEST(ConstraintParamsTest, OptionalLimitsReadNullAsAbsentAndWriteOnlyWhatIsSet) {
    int issues = -1;
    const auto prismatic = FromJson<RigidPrismaticJointConstraintParams>(
        R"({"freeAxis":[0,0,1],"max":null,"min":-0.25,"actorA":{"value":7},"stiffness":5})", issues);
    EXPECT_EQ(issues, 0);
    EXPECT_FALSE(prismatic.max.has_value());
    // Must be fatal, since dereferencing an empty optional on the next line is undefined
    // behaviour.
    ASSERT_TRUE(prismatic.min.has_value());
    EXPECT_EQ(*prismatic.min, -0.25f);
    EXPECT_EQ(prismatic.freeAxis[2], 1.0f);
    EXPECT_EQ(prismatic.actorA.value, 7u);
    EXPECT_EQ(prismatic.stiffness, 5.0f);
    // The input has no damping key, so this is the default surviving next to a stiffness that was
    // overwritten with 5.
    EXPECT_EQ(prismatic.damping, 0.0f);
    EXPECT_EQ(RIdidive::detail::SaveToJsonString(&prismatic, Info<RigidPrismaticJointConstraintParams>(), false),
              R"({"actorA":{"value":7},"actorB":{"value":0},"damping":0,"freeAxis":[0,0,1],"min":-0.25,)"
              R"("saturation":-1,"stiffness":5})");
    // An absent limit is null on its own; a record leaves the member out altogether.
    const auto& limit =
        *RIdidive::detail::AsStructTypeInfo(Info<RigidPrismaticJointConstraintParams>()).FindField("max")->_innerType;
    // The type info is that of the max field, so the pointer has to address the optional itself
    // and not the record.
    EXPECT_EQ(RIdidive::detail::SaveToJsonString(&prismatic.max, limit, false), "null");
}

TEST(ConstraintParamsTest, KindsAreNamedByTheirItems) {
    // An unchecked downcast, valid only while ConstraintType is registered as an enum.
    const auto& kinds = static_cast<const RIdidive::EnumTypeInfo&>(Info<ConstraintType>());
    EXPECT_STREQ(kinds._nameWithNamespace, "tarvo::ConstraintType");
    // The position in this array is the item's numeric value, so names[8] is
    // RigidPivotToRigidTarget. Inserting an enumerator in the middle shifts every later entry.
    const char* names[] = {"None",
                           "ArticulatedSingleDofRange",
                           "Articulated3dRotationRange",
                           "ArticulatedSingleDofTarget",
                           "Articulated3dRotationTarget",
                           "JointRotationRange",
                           "JointRotationTracking",
                           "RigidPivotPosition",
                           "RigidPivotToRigidTarget",
                           "RigidPivotRotation",
                           "RigidPrismaticJoint",
                           "RigidSphericalJoint",
                           "DeformableNodePosition",
                           "DeformableNodeToRigid",
                           "DeformableNodeToDeformableNode",
                           "RodElementRotationToRigid"};
    ASSERT_EQ(kinds._items.size(), 16u);
    // Together with the count of 16, finding an item for each value from 0 to 15 proves that the
    // values have no gaps and that nothing lies outside the range.
    for (uint64_t value = 0; value < 16; ++value) {
        const RIdidive::EnumItem* item = kinds.FindItemByValue(value);
        ASSERT_NE(item, nullptr) << value;
        EXPECT_EQ(std::string(item->_name), names[value]);
    }
    const ConstraintType kind = ConstraintType::RigidPivotToRigidTarget;
    // A kind is saved as its quoted name and not its number, so renaming an item changes the
    // written text.
    EXPECT_EQ(RIdidive::detail::SaveToJsonString(&kind, kinds, false), "\"RigidPivotToRigidTarget\"");
}

} // namespace
} // namespace tarvo
