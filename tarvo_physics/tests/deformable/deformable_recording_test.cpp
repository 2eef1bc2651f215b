/*
 * Checks which datasets and attributes the recording pipeline stores for deformable actors, with
 * their shapes and values. Each test builds entities in a registry, gives them state components
 * and an empty CRecordingData, runs the pipeline once over an island of them, and reads the
 * results back from CRecordingData. The small helpers fill state with recognisable ramps and
 * unpack the stored entries. State must be in place before the pipeline runs, and the assertion
 * recorder must be started before it too. The cases cover rods, soft bodies with a skinned layer,
 * missing or empty state, and inconsistent sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "step/tarvo_deformable_recording.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Displacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using Velocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using SkinnedDisplacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>;
using SkinnedVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>;

// Writes the ramp first, first + 1, and so on. Starting points far enough apart let a single value
// tell which slice it was copied from.
template <typename Slice> Slice& Filled(Registry& reg, entt::entity e, int32_t size, float first) {
    Slice& slice = reg.emplace<Slice>(e, size);
    for (int32_t i = 0; i < size; ++i) {
        slice.Data()[i] = first + float(i);
    }
    return slice;
}

// A missing entry gives an empty list, so the comparison fails with a readable difference instead
// of an exception.
std::vector<uint64_t> Dims(const CRecordingData& data, const std::string& name) {
    const auto it = data.entries.find(name);
    return it == data.entries.end() ? std::vector<uint64_t>{} : it->second.dims;
}

// The stored payload is raw bytes, so its size is divided by sizeof(float) and the values are
// copied out with memcpy, which needs no alignment. A missing name throws from at().
std::vector<float> Floats(const CRecordingData& data, const std::string& name) {
    const RecordingEntry& entry = data.entries.at(name);
    std::vector<float> values(entry.data.size() / sizeof(float));
    std::memcpy(values.data(), entry.data.data(), entry.data.size());
    return values;
}

// The names come out in the container's iteration order, and the expected lists are written
// alphabetically. The suffix lets one comparison also check whether an entry is an attribute or a
// dataset.
std::vector<std::string> Names(const CRecordingData& data) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : data.entries) {
        names.push_back(name + (entry.isAttribute ? " (attribute)" : ""));
    }
    return names;
}

class DeformableRecordingTest : public testing::LogCaptureTest {
protected:
    Registry reg_;
};

TEST_F(DeformableRecordingTest, RodsRecordFourValuesANodeAndTheirFrameAxes) {
    const entt::entity rod = reg_.create();
    reg_.emplace<TagRodActor>(rod);
    // A rod keeps its displacements in the pose, not in a displacement slice. Five nodes give 5 *
    // 4 = 20 values and four elements between them, hence four frame axes.
    auto& pose = reg_.emplace<CRodPose<TimeStep::Current>>(rod, 5, false);
    for (int32_t i = 0; i < 20; ++i) {
        pose.value.displacements.Data()[i] = 0.5f * float(i);
    }
    ASSERT_EQ(pose.value.frameAxes.size(), 4u);
    // Only the last axis is set, so that the check at flat index 3 * 3 + 2 = 11 reads its z
    // component, 9.
    pose.value.frameAxes[3] = {7.0f, 8.0f, 9.0f};
    Filled<Velocity>(reg_, rod, 20, 100.0f);
    reg_.emplace<CRecordingData>(rod);

    const std::vector<entt::entity> island{rod};
    deformable::RecordingPipeline(reg_, Span<const entt::entity>(island));
    const CRecordingData& data = reg_.get<CRecordingData>(rod);
    EXPECT_EQ(Names(data), (std::vector<std::string>{"displacement", "elementFrameAxes", "velocity"}));
    EXPECT_EQ(Dims(data, "displacement"), (std::vector<uint64_t>{5, 4}));
    EXPECT_EQ(Dims(data, "velocity"), (std::vector<uint64_t>{5, 4}));
    EXPECT_EQ(Dims(data, "elementFrameAxes"), (std::vector<uint64_t>{4, 3}));
    // The last value of the ramp, 0.5 * 19 = 9.5, shows that the copy reaches the end of the
    // fourth value of node 4.
    EXPECT_EQ(Floats(data, "displacement")[19], 9.5f);
    EXPECT_EQ(Floats(data, "velocity")[1], 101.0f);
    EXPECT_EQ(Floats(data, "elementFrameAxes")[11], 9.0f);
}

TEST_F(DeformableRecordingTest, SoftBodiesRecordBothLayersAndThePivotEvenWithoutAVelocity) {
    const entt::entity soft = reg_.create();
    reg_.emplace<TagSoftActor>(soft);
    // Twelve values at three a node make the 4 by 3 shape expected below. The ramps cover 0 to 11,
    // 20 to 31, 40 to 51 and 60 to 71, so no two slices share a value.
    Filled<Displacement>(reg_, soft, 12, 0.0f);
    Filled<Velocity>(reg_, soft, 12, 20.0f);
    Filled<SkinnedDisplacement>(reg_, soft, 12, 40.0f);
    Filled<SkinnedVelocity>(reg_, soft, 12, 60.0f);
    reg_.emplace<CRecordingData>(soft);
    // A displacement without a velocity records no state, but its pivot all the same.
    const entt::entity still = reg_.create();
    Filled<Displacement>(reg_, still, 6, 0.0f);
    CRigidTransformEval& pivot = reg_.emplace<CRigidTransformEval>(still);
    pivot.value.translation = {1.0f, 2.0f, 3.0f};
    // All four components differ in position or size, so a reordered quaternion would not match
    // the stored attribute.
    pivot.value.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
    reg_.emplace<CRecordingData>(still);
    // An empty state records nothing rather than an empty dataset.
    const entt::entity empty = reg_.create();
    reg_.emplace<Displacement>(empty, 0);
    reg_.emplace<Velocity>(empty, 0);
    reg_.emplace<CRecordingData>(empty);

    const std::vector<entt::entity> island{soft, still, empty};
    deformable::RecordingPipeline(reg_, Span<const entt::entity>(island));
    const CRecordingData& data = reg_.get<CRecordingData>(soft);
    EXPECT_EQ(Names(data), (std::vector<std::string>{"displacement", "displacementSkinned", "velocity",
                                                     "velocitySkinned"}));
    for (const char* name : {"displacement", "displacementSkinned", "velocity", "velocitySkinned"}) {
        EXPECT_EQ(Dims(data, name), (std::vector<uint64_t>{4, 3})) << name;
    }
    EXPECT_EQ(Floats(data, "velocitySkinned")[0], 60.0f);
    const CRecordingData& pivotData = reg_.get<CRecordingData>(still);
    EXPECT_EQ(Names(pivotData),
              (std::vector<std::string>{"pivotEvalRotation (attribute)", "pivotEvalTranslation (attribute)"}));
    EXPECT_EQ(Floats(pivotData, "pivotEvalRotation"), (std::vector<float>{0.0f, 0.6f, 0.0f, 0.8f}));
    EXPECT_EQ(Floats(pivotData, "pivotEvalTranslation"), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_TRUE(reg_.get<CRecordingData>(empty).entries.empty());
}

TEST_F(DeformableRecordingTest, MismatchedStatesAreReportedAndStopTheActorsRecording) {
    // The list is held by reference and fills while the pipeline runs, so it is taken before the
    // call and read after it.
    auto& reports = testing::RecordAssertions();
    const entt::entity bad = reg_.create();
    // Twelve displacement values against nine velocity values: both divide by three, so it is the
    // size comparison that fails.
    Filled<Displacement>(reg_, bad, 12, 0.0f);
    Filled<Velocity>(reg_, bad, 9, 0.0f);
    reg_.emplace<CRecordingData>(bad);
    const entt::entity ragged = reg_.create();
    // The sizes agree here, but 10 is not a multiple of 3, so the values cannot be split into
    // nodes.
    Filled<Displacement>(reg_, ragged, 10, 0.0f);
    Filled<Velocity>(reg_, ragged, 10, 0.0f);
    reg_.emplace<CRecordingData>(ragged);
    const entt::entity bare = reg_.create();
    // A velocity alone is not enough: with neither a displacement slice nor a rod pose there is no
    // state to record.
    Filled<Velocity>(reg_, bare, 3, 0.0f);
    reg_.emplace<CRecordingData>(bare);

    const std::vector<entt::entity> island{bad, ragged, bare};
    deformable::RecordingPipeline(reg_, Span<const entt::entity>(island));
    std::vector<std::string> messages;
    for (const auto& r : reports) {
        messages.push_back(r.message);
    }
    // One message per actor, in island order, which also shows that a failing actor does not stop
    // the ones after it.
    EXPECT_EQ(messages, (std::vector<std::string>{"Displacement/velocity size mismatch",
                                                  "Unexpected number of displacement values per node",
                                                  "Expected either CDisplacementSlice or CRodPose"}));
    // The displacement is stored before the velocity's size is checked, so it remains in the
    // record. The other two actors fail before anything is stored.
    EXPECT_EQ(Names(reg_.get<CRecordingData>(bad)), (std::vector<std::string>{"displacement"}));
    EXPECT_TRUE(reg_.get<CRecordingData>(ragged).entries.empty());
    EXPECT_TRUE(reg_.get<CRecordingData>(bare).entries.empty());
}

} // namespace
} // namespace tarvo
