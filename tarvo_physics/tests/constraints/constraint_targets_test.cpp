/*
 * Checks how the target values of constraints are described by reflection, captured, restored,
 * stepped and written as JSON. A pivot keeps two target components on its entity, the current
 * value and an old one, and the tests change them through the scene and the constraint but read
 * them straight from the registry. The table of expected target types is used twice: its rows are
 * compared with the reflection data, and their type identifiers pick the target records out of a
 * captured image. The fixture makes two boxes before each of its tests, and the pivots are then
 * created on the first box.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <picojson.h>
#include "tarvo_core/reflection/json_form.h"

#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "testing/capture_records.h"
#include "testing/constraint_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using VectorTarget = CConstraintTarget<Vec3, TimeStep::Current>;
using OldVectorTarget = CConstraintTarget<Vec3, TimeStep::StageStart>;

template <typename T> const RIdidive::TypeInfo& Info() {
    return RIdidiveTypeTraits<T>::GetTypeInfo();
}

// The type description is held by reference, so a row can be copied into the returned vector but
// not assigned afterwards.
struct TargetRow {
    const RIdidive::TypeInfo& info;
    const char* name;
    const char* valueType;
    uint64_t size;
    uint64_t alignment;
    bool old;
};

// The sizes follow from the value types: three floats take 12 bytes at alignment 4, and a
// quaternion of four floats takes 16 at alignment 16. A transform needs at least 16 + 12 = 28
// bytes for rotation and translation, which alignment 16 brings to 32. Each value type has two
// rows, which differ in the time step of their name and in the old flag.
std::vector<TargetRow> TargetRows() {
    return {
        {Info<CConstraintTarget<float, TimeStep::Current>>(), "tarvo::CConstraintTarget<float,tarvo::TimeStep::Current>",
         "float", 4, 4, false},
        {Info<CConstraintTarget<float, TimeStep::StageStart>>(),
         "tarvo::CConstraintTarget<float,tarvo::TimeStep::StageStart>", "float", 4, 4, true},
        {Info<VectorTarget>(), "tarvo::CConstraintTarget<tarvo::NdArray<float,3>,tarvo::TimeStep::Current>",
         "tarvo::NdArray<float,3>", 12, 4, false},
        {Info<OldVectorTarget>(), "tarvo::CConstraintTarget<tarvo::NdArray<float,3>,tarvo::TimeStep::StageStart>",
         "tarvo::NdArray<float,3>", 12, 4, true},
        {Info<CConstraintTarget<Quaternion, TimeStep::Current>>(),
         "tarvo::CConstraintTarget<tarvo::Quaternion,tarvo::TimeStep::Current>", "tarvo::Quaternion", 16, 16, false},
        {Info<CConstraintTarget<Quaternion, TimeStep::StageStart>>(),
         "tarvo::CConstraintTarget<tarvo::Quaternion,tarvo::TimeStep::StageStart>", "tarvo::Quaternion", 16, 16, true},
        {Info<CConstraintTarget<TransformRT, TimeStep::Current>>(),
         "tarvo::CConstraintTarget<tarvo::TransformRT,tarvo::TimeStep::Current>", "tarvo::TransformRT", 32, 16, false},
        {Info<CConstraintTarget<TransformRT, TimeStep::StageStart>>(),
         "tarvo::CConstraintTarget<tarvo::TransformRT,tarvo::TimeStep::StageStart>", "tarvo::TransformRT", 32, 16,
         true},
    };
}

TEST(ConstraintTargetTypesTest, EightReflectedTargetsCapturedAsRawValues) {
    for (const TargetRow& row : TargetRows()) {
        SCOPED_TRACE(row.name);
        // The names must match to the character, with no space after a comma. The JSON view uses
        // the same spelling as its component keys.
        EXPECT_STREQ(row.info._nameWithNamespace, row.name);
        EXPECT_EQ(row.info._sizeInBytes, row.size);
        EXPECT_EQ(row.info._alignment, row.alignment);
        // A target's record holds its raw bytes, so the type must survive a plain memory copy.
        EXPECT_TRUE(row.info.IsMemCopySafe());
        EXPECT_TRUE(row.info.HasAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()));
        // Just the StageStart variants carry the old-target mark. The replay of a state pair
        // relies on the two variants being told apart.
        EXPECT_EQ(row.info.HasAttribute(RIdidive::AttributeTypeId<attribute::HasOldTarget>()), row.old);
        const auto& fields = RIdidive::detail::AsStructTypeInfo(row.info)._fields;
        // Stops the test here if the count is wrong, since fields[0] is read next.
        ASSERT_EQ(fields.size(), 1u);
        EXPECT_EQ(std::string(fields[0]->_name), "value");
        EXPECT_STREQ(fields[0]->_innerType->_nameWithNamespace, row.valueType);
    }
    // A default quaternion target is the identity, a default transform target the identity transform.
    EXPECT_EQ((CConstraintTarget<Quaternion, TimeStep::StageStart>{}.value), Quaternion::Identity());
    // The inner parentheses keep the comma of the template arguments from splitting the macro's
    // own arguments.
    EXPECT_EQ((CConstraintTarget<TransformRT, TimeStep::Current>{}.value), TransformRT{});
}

// Adds two boxes to the constraint scene, along with helpers that create a pivot, capture the
// scene and read a pivot's two targets.
class ConstraintTargetsTest : public testing::ConstraintSceneTest {
protected:
    void SetUp() override {
        // The override replaces the base version, so that one has to be called by hand, and before
        // the base fixture's helpers are used.
        ConstraintSceneTest::SetUp();
        _box = Box({Quaternion::Identity(), {0.0f, 1.0f, 0.0f}});
        _other = Box({Quaternion::Identity(), {3.0f, 1.0f, 0.0f}});
    }

    // Creating a pivot gives both the current and the old target the value passed in. The failure
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the caller gets the null pointer.
    Constraint* Pivot(const Vec3& target) {
        RigidPivotPositionConstraintParams params;
        params.actor = _box->GetHandle();
        params.targetPosition = target;
        Error error;
        Constraint* pivot = _scene->CreateRigidPivotPositionConstraint(params, error);
        EXPECT_NE(pivot, nullptr) << error.GetMessage();
        return pivot;
    }

    std::vector<uint8_t> Image() {
        DynamicArray<uint8_t> bytes;
        Error error;
        _scene->CaptureStateToBytes(bytes, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // Copied out because the captured bytes belong to a local array that ends with this
        // function.
        return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
    }

    // The image's records of target types.
    std::vector<testing::RecordAt> TargetRecords(const std::vector<uint8_t>& image) {
        // Matches keep the order they have in the image, and records of other component types are
        // dropped.
        std::vector<testing::RecordAt> found;
        for (const testing::RecordAt& record : testing::Records(image)) {
            for (const TargetRow& row : TargetRows()) {
                if (record.typeId == row.info._typeId) {
                    found.push_back(record);
                }
            }
        }
        return found;
    }

    // Both readers return references into the registry's storage, so the tests read again after
    // each change instead of holding on to one.
    const Vec3& Current(Constraint* c) { return Reg().get<VectorTarget>(EntityOf(c)).value; }
    const Vec3& Old(Constraint* c) { return Reg().get<OldVectorTarget>(EntityOf(c)).value; }

    Actor* _box = nullptr;
    Actor* _other = nullptr;
};

// The spherical joint comes first as a control: its image must hold no target record. With the
// pivot added, the two records found can therefore come from the pivot alone.
TEST_F(ConstraintTargetsTest, OnePivotWritesTwoTwelveByteRecords) {
    RigidSphericalJointConstraintParams joint;
    joint.actorA = _box->GetHandle();
    joint.actorB = _other->GetHandle();
    Error error;
    ASSERT_NE(_scene->CreateRigidSphericalJointConstraint(joint, error), nullptr);
    EXPECT_TRUE(TargetRecords(Image()).empty()) << "a constraint without a target writes no target record";

    Pivot({0.0f, 2.0f, 0.0f});
    const std::vector<testing::RecordAt> records = TargetRecords(Image());
    ASSERT_EQ(records.size(), 2u);
    std::vector<uint64_t> types = {records[0].typeId, records[1].typeId};
    // The order of the records in the image is not part of the check, so both identifier lists are
    // sorted before they are compared.
    std::sort(types.begin(), types.end());
    std::vector<uint64_t> expected = {Info<VectorTarget>()._typeId, Info<OldVectorTarget>()._typeId};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(types, expected);
    for (const testing::RecordAt& record : records) {
        // One entity per record: the joint is in the same scene but is not counted.
        EXPECT_EQ(record.entityCount, 1u);
        EXPECT_EQ(record.dataSize, 12u);
    }
}

// The two targets are given different values before the capture, so mixing them up would show.
// Creation sets both to (0, 2, 0), then setting the target moves the current one to (1, 2, 3) and
// leaves the old one behind.
TEST_F(ConstraintTargetsTest, CaptureAndRestoreBringBothTargetsBack) {
    Constraint* pivot = Pivot({0.0f, 2.0f, 0.0f});
    Error error;
    pivot->SetTargetPosition({1.0f, 2.0f, 3.0f}, error);
    const StateHandle state = _scene->CaptureState(error);
    pivot->SetTargetPosition({4.0f, 5.0f, 6.0f}, error);
    // Copies the current target into the old one, so that both differ from the captured state and
    // the restore has to bring back both.
    pivot->UpdateOldTarget(error);
    // Without this check the restore could pass on an old target that had never changed.
    ASSERT_EQ(Old(pivot), (Vec3{4.0f, 5.0f, 6.0f}));
    _scene->RestoreState(state, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Current(pivot), (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(Old(pivot), (Vec3{0.0f, 2.0f, 0.0f}));
    // The stiffness is not captured state: a restore keeps a changed one.
    pivot->SetStiffness(5.0f, error);
    _scene->RestoreState(state, true, error);
    EXPECT_EQ(pivot->GetStiffness(), 5.0f);
}

TEST_F(ConstraintTargetsTest, AStepMakesTheCurrentTargetTheOldOne) {
    Constraint* pivot = Pivot({0.0f, 1.0f, 0.0f});
    Error error;
    pivot->SetTargetPosition({0.0f, 1.5f, 0.0f}, error);
    // Setting a target leaves the old one alone; the two differ until a step closes the gap.
    EXPECT_EQ(Old(pivot), (Vec3{0.0f, 1.0f, 0.0f})) << "until the step ends";
    _scene->Step(0.01);
    EXPECT_EQ(Old(pivot), (Vec3{0.0f, 1.5f, 0.0f}));
    EXPECT_EQ(Current(pivot), Old(pivot));
}

// The old target must come from the state at the start of the step. The state called after was
// captured once a step had made both targets (0, 2, 0), so the expected old value (0, 1, 0) can
// only have come from before.
TEST_F(ConstraintTargetsTest, AStatePairReplayKeepsTheOldTargetOfTheStepStart) {
    Constraint* pivot = Pivot({0.0f, 1.0f, 0.0f});
    // Steps first, so that both states hold step histories of one length.
    _scene->Step(0.01);
    _scene->Step(0.01);
    Error error;
    const StateHandle before = _scene->CaptureState(error);
    // Set after the first capture, so before still holds (0, 1, 0) as its current target.
    pivot->SetTargetPosition({0.0f, 2.0f, 0.0f}, error);
    _scene->Step(0.01);
    const StateHandle after = _scene->CaptureState(error);
    // The later state is passed first and the earlier one second; swapping them would reverse the
    // replayed step.
    _scene->RestoreStatePair(after, before, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The step from before to after tracked the new target from the old one.
    EXPECT_EQ(Current(pivot), (Vec3{0.0f, 2.0f, 0.0f}));
    EXPECT_EQ(Old(pivot), (Vec3{0.0f, 1.0f, 0.0f}));
}

TEST_F(ConstraintTargetsTest, JsonViewListsConstraintsByKind) {
    std::vector<Constraint*> pivots = {Pivot({0.0f, 1.0f, 0.0f}), Pivot({0.0f, 2.0f, 0.0f}), Pivot({0.0f, 3.0f, 0.0f})};
    Error error;
    const std::string text = capture::CaptureStateToJson(Reg(), false, error);
    picojson::value document;
    // The parser returns its error text, so an empty string means success.
    ASSERT_EQ(RIdidive::detail::ParseJsonText(text, document), "");
    ASSERT_TRUE(document.contains("constraints")) << text;
    const picojson::object& constraints = document.get("constraints").get<picojson::object>();
    ASSERT_EQ(constraints.size(), 3u);
    // In ascending order of entity identifiers: the first keeps the bare name.
    std::sort(pivots.begin(), pivots.end(),
              [](Constraint* x, Constraint* y) { return x->GetHandle().value < y->GetHandle().value; });
    // Numbering starts at 2 for the second constraint of a kind, as the first has no suffix.
    const char* keys[] = {"RigidPivotPosition", "RigidPivotPosition2", "RigidPivotPosition3"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(keys[i]);
        // Checked before the lookup below, because at() throws on a missing key.
        ASSERT_TRUE(constraints.count(keys[i]) == 1);
        const picojson::value& entry = constraints.at(keys[i]);
        EXPECT_EQ(entry.get("_type").get<std::string>(), "RigidPivotPosition");
        // The handle in the JSON is the entity identifier as a plain integer, which ties the key's
        // suffix to the sorted order of the pivots.
        EXPECT_EQ(entry.get("_handle").get<int64_t>(), int64_t(entt::to_integral(EntityOf(pivots[i]))));
        const picojson::object& components = entry.get("components").get<picojson::object>();
        // The current and the old target are the two components listed.
        EXPECT_EQ(components.size(), 2u);
        EXPECT_EQ(components.count("tarvo::CConstraintTarget<tarvo::NdArray<float,3>,tarvo::TimeStep::Current>"), 1u);
        EXPECT_FALSE(entry.contains("_name"));
    }
    // Constraints are no miscellaneous entities.
    if (document.contains("misc")) {
        // The misc section may be absent; when it is there, none of its entries may carry a
        // pivot's handle.
        for (const picojson::value& entry : document.get("misc").get<picojson::array>()) {
            for (Constraint* pivot : pivots) {
                EXPECT_NE(entry.get("_handle").get<int64_t>(), int64_t(entt::to_integral(EntityOf(pivot))));
            }
        }
    }
}

} // namespace
} // namespace tarvo
