/*
 * Exercises capturing a registry's state into a byte image, restoring it, showing it as JSON and
 * comparing two images. BuildRegistry registers the component types and Populate fills a scene
 * with known values, so the tests can name exact entities, lengths and offsets. The usual path is
 * Capture, then Mutate, then Restore, then a second Capture whose bytes are compared with an
 * earlier image. Refusal tests run the same path with a damaged image or a changed registry, and
 * expect an exact message and an unchanged registry. Many expected numbers come from the fill
 * pattern in Populate, so a change there reaches tests further down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/no_copy.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "ecs/tarvo_capture.h"
#include "scene/tarvo_ecs_init.h"
#include "testing/capture_records.h"

// Components that only these tests register: a gradient value marked to be skipped by partial
// restores, a record captured without reflected fields, and a memcopy-safe record holding a bool.
namespace tarvo::capture_test {

// Carries the HasAdjoint attribute in its registration below, which is what the partial restore
// test passes as its skip list. A full restore still brings the value back.
struct CAdjointValue {
    using ReflectedComponent = CAdjointValue;
    float value = 0.0f;
};

// Registered with no SR_Field, so reflection does not know about linear. Capture and comparison
// have only the raw bytes of the record to work with. Because it derives from NoCopy, the tests
// change it in place through the registry.
struct CRawVelocity : NoCopy {
    using ReflectedComponent = CRawVelocity;
    float linear[3] = {};
};

struct CFlagged {
    using ReflectedComponent = CFlagged;
    bool on = false;
    // Spells out the three bytes between the bool and the float, so they are initialized and two
    // captures of equal values have equal bytes. It is not registered as a field, unlike on and x.
    uint8_t padding[3] = {};
    float x = 0.0f;
};

} // namespace tarvo::capture_test

// These declarations stand at global scope with fully qualified names, after the components'
// namespace has closed and before the registration blocks that describe the same types.
SR_DeclareTypeInfo(, tarvo::capture_test::CAdjointValue)
SR_DeclareTypeInfo(, tarvo::capture_test::CRawVelocity)
SR_DeclareTypeInfo(, tarvo::capture_test::CFlagged)

SR_BeginStruct(tarvo::capture_test::CAdjointValue)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Attribute(tarvo::attribute::HasAdjoint())
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(tarvo::capture_test::CRawVelocity)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

SR_BeginStruct(tarvo::capture_test::CFlagged)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(on)
    SR_Field(x)
SR_EndStruct()

namespace tarvo {
namespace {

using capture_test::CAdjointValue;
using capture_test::CFlagged;
using capture_test::CRawVelocity;
using Registry = entt::basic_registry<entt::entity>;
using Displacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using RigidState = CRigidState<TimeStep::Current>;
using Bytes = std::vector<uint8_t>;

// More than one page of 1024 components, so captures of the rigid states must cross from one page
// to the next. Entity 1499 is the last one, and tests read it by that number.
constexpr int32_t kNumBodies = 1500;
// Indexed by i / 300 in Populate: bodies 0, 300, 600, 900 and 1200 get slices of 0, 1, 3, 7 and 2
// elements. kNumBodies / 300 must not exceed the number of entries here. The zero covers an empty
// slice.
constexpr int32_t kSliceLengths[] = {0, 1, 3, 7, 2};

// A scene registry filled by hand, as actors will fill it: rigid states over two component pages,
// displacement slices of several lengths, step bounds, the test components and the scene time.
void BuildRegistry(Registry& registry, bool withContext = true) {
    // The test components are registered after the initialization calls and before registration is
    // finalized. Passing false for withContext leaves out the scene time and step counter, which
    // gives the tests an image with no records at all.
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::InitializeOnce(registry);
    ecs::RegisterComponent<CAdjointValue>(registry);
    ecs::RegisterComponent<CRawVelocity>(registry);
    ecs::RegisterComponent<CFlagged>(registry);
    ecs::FinalizeComponentRegistration(registry);
    if (withContext) {
        registry.ctx().emplace<CSceneTime>();
        // The round trip test expects this 3 to come back after Mutate has raised it to 4.
        registry.ctx().emplace<CSceneStepCounter>().value = 3;
    }
}

// Relies on a fresh registry handing out handles 0, 1, 2 and so on, so body i is entity(i). The
// fixed handles below and in the tests depend on that, and on nothing having created entities in
// the registry before this call.
void Populate(Registry& registry) {
    for (int32_t i = 0; i < kNumBodies; ++i) {
        const entt::entity e = registry.create();
        auto& state = registry.emplace<RigidState>(e);
        // The value equals the body index, so a component restored to the wrong entity shows up as
        // a wrong number.
        state.value.translation[0] = float(i);
        if (i % 300 == 0) {
            auto& slice = registry.emplace<Displacement>(e, kSliceLengths[i / 300]);
            for (int32_t k = 0; k < slice.Size(); ++k) {
                // Element k of body i holds i + k. Body 900 has seven elements, so its last one,
                // index 6, holds 906.
                slice.Data()[k] = float(i + k);
            }
        }
        if (i < 5) {
            registry.emplace<CConservativeStepBounds>(e).needsNextStepRelaxation = (i % 2) == 0;
            // A bundle whose step start (not part of the state) is longer than its kept steps.
            auto& bundle = registry.emplace<CIntegrationDisplacementSlices>(e, 4);
            // Entity i keeps one step of i elements: entity 0 an empty one, entity 2 one of two
            // elements. A refusal case later resizes the step of entity 2 to make the lengths
            // disagree.
            bundle.prevSteps.emplace_back(i);
        }
    }
    // Entity 5 comes first in this component's packed order, so its bool is the first data byte of
    // the CFlagged record. The test that overwrites a flag byte counts on this.
    registry.emplace<CFlagged>(entt::entity(5)) = CFlagged{true, {}, 2.5f};
    registry.emplace<CFlagged>(entt::entity(6));
    registry.emplace<CRawVelocity>(entt::entity(7)).linear[1] = -9.8f;
    registry.emplace<CAdjointValue>(entt::entity(8)).value = 4.0f;
}

// Changes every captured value.
void Mutate(Registry& registry) {
    for (auto e : registry.view<RigidState>()) {
        // Whole numbers of this size are exact in float, so adding one changes every translation
        // and no change is lost to rounding.
        registry.get<RigidState>(e).value.translation[0] += 1.0f;
    }
    for (auto e : registry.view<Displacement>()) {
        auto& slice = registry.get<Displacement>(e);
        for (int32_t k = 0; k < slice.Size(); ++k) {
            slice.Data()[k] -= 0.5f;
        }
    }
    for (auto e : registry.view<CConservativeStepBounds>()) {
        auto& bounds = registry.get<CConservativeStepBounds>(e);
        bounds.needsNextStepRelaxation = !bounds.needsNextStepRelaxation;
    }
    for (auto e : registry.view<CIntegrationDisplacementSlices>()) {
        for (auto& step : registry.get<CIntegrationDisplacementSlices>(e).prevSteps) {
            for (int32_t k = 0; k < step.Size(); ++k) {
                step.Data()[k] += 2.0f;
            }
        }
    }
    registry.get<CFlagged>(entt::entity(5)).on = false;
    registry.get<CRawVelocity>(entt::entity(7)).linear[1] = 1.0f;
    registry.get<CAdjointValue>(entt::entity(8)).value = -1.0f;
    // Looked up with find because the context may lack this value: one refusal case erases the
    // scene time before Mutate runs.
    if (auto* time = registry.ctx().find<CSceneTime>()) {
        time->_totalSeconds += 1.0;
    }
    if (auto* counter = registry.ctx().find<CSceneStepCounter>()) {
        ++counter->value;
    }
}

// Copies the result into a std::vector so images can be compared and printed by the test macros. A
// capture error is reported as a test failure here, so callers need not check for one.
Bytes Capture(Registry& registry) {
    DynamicArray<uint8_t> bytes;
    Error error;
    capture::CaptureState(registry, bytes, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return Bytes(bytes.data(), bytes.data() + bytes.size());
}

// Returns the error message, which is empty on success, so one comparison checks both the outcome
// and the wording. With the default empty skip list nothing is left out and the partial restore
// acts as a full one.
std::string Restore(Registry& registry, const Bytes& image, Span<const RIdidive::TypeId> skip = {}) {
    Error error;
    capture::RestorePartialState(registry, Span<const uint8_t>(image.data(), image.size()), skip, error);
    return error.GetMessage();
}

// T sets how many bytes are overwritten, so callers name it: WriteAt<uint64_t> with 12345 replaces
// a whole eight-byte type id, while a deduced int would replace only four bytes. The copy through
// memcpy also allows offsets that are not aligned for T.
template <typename T> void WriteAt(Bytes& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

using testing::ReadAt;
using testing::RecordAt;
using testing::Records;

template <typename T> RIdidive::TypeId TypeIdOf() {
    return RIdidiveTypeTraits<T>::GetTypeInfo()._typeId;
}

// The result refers into the vector passed in. Callers that pass a temporary vector must copy the
// record, as the later tests do, because the vector is gone at the end of the statement.
const RecordAt& RecordOf(const std::vector<RecordAt>& records, RIdidive::TypeId typeId) {
    return *std::find_if(records.begin(), records.end(), [&](const RecordAt& r) { return r.typeId == typeId; });
}

// The test framework builds a new fixture for each test, so a test may mutate _registry freely.
// The base SetUp runs first, so log capture is in place before the registry is built.
class CaptureTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        BuildRegistry(_registry);
        Populate(_registry);
    }

    Registry _registry;
};

TEST_F(CaptureTest, ABareRegistryGivesTheTwentyEightByteImageAndRestoringItRunsTheCallbacks) {
    Registry bare;
    BuildRegistry(bare, false);
    const Bytes image = Capture(bare);
    // Twenty-four header bytes and the four-byte footer. Both record counts are zero, and the data
    // size at offset 16 is 4 because it counts the footer: 28 - 24.
    const Bytes expected = {'t', 'c', 'a', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            4, 0, 0, 0, 0, 0, 0, 0, 't', 'e', 'n', 'd'};
    EXPECT_EQ(image, expected);
    int calls = 0;
    // The arithmetic encodes order and argument together. In the right order calls goes 0, 1, 10;
    // reversed it would end at 1, and a callback given some other registry would lead to 1000.
    capture::details::RegisterPostRestoreCallback(bare, [&](Registry& r) { calls += &r == &bare ? 1 : 100; });
    capture::details::RegisterPostRestoreCallback(bare, [&](Registry&) { calls *= 10; });
    EXPECT_EQ(Restore(bare, image), "");
    EXPECT_EQ(calls, 10) << "both callbacks, in registration order";

    // Capturing behind earlier bytes keeps them; the image starts after them.
    DynamicArray<uint8_t> bytes;
    for (uint8_t i = 0; i < 10; ++i) {
        bytes.push_back(i);
    }
    Error error;
    capture::CaptureState(bare, bytes, error);
    // Ten earlier bytes plus the 28-byte image.
    ASSERT_EQ(bytes.size(), 38u);
    EXPECT_EQ(Bytes(bytes.data(), bytes.data() + 10), Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Bytes(bytes.data() + 10, bytes.data() + 38), expected);
}

TEST_F(CaptureTest, CaptureChangeRestoreGivesTheFirstImageByteForByte) {
    const Bytes first = Capture(_registry);
    Mutate(_registry);
    // Without this check the test could pass even if Mutate changed nothing that is captured, and
    // the restore would prove nothing.
    ASSERT_NE(Capture(_registry), first);
    EXPECT_EQ(Restore(_registry, first), "");
    EXPECT_EQ(Capture(_registry), first);
    EXPECT_EQ(_registry.get<RigidState>(entt::entity(1499)).value.translation[0], 1499.0f);
    EXPECT_EQ(_registry.get<Displacement>(entt::entity(900)).Data()[6], 906.0f);
    EXPECT_TRUE(_registry.get<CFlagged>(entt::entity(5)).on);
    EXPECT_EQ(_registry.get<CRawVelocity>(entt::entity(7)).linear[1], -9.8f) << "a record without fields";
    EXPECT_EQ(_registry.ctx().get<CSceneStepCounter>().value, 3u);
}

TEST_F(CaptureTest, HeaderRecordsAndFooterSitWhereTheLayoutPutsThem) {
    const Bytes image = Capture(_registry);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "tcap");
    // The context record count, here the step counter and the scene time. The next field counts
    // the entity records: rigid states, displacement slices, step bounds, integration bundles and
    // the three test components make seven.
    EXPECT_EQ(ReadAt<uint16_t>(image, 4), 2u);
    EXPECT_EQ(ReadAt<uint16_t>(image, 6), 7u);
    EXPECT_EQ(ReadAt<uint64_t>(image, 8), 0u);
    EXPECT_EQ(ReadAt<uint64_t>(image, 16), image.size() - 24);
    EXPECT_EQ(std::string(image.end() - 4, image.end()), "tend");

    const std::vector<RecordAt> records = Records(image);
    ASSERT_EQ(records.size(), 9u);
    // The last record's 24-byte header and its data end exactly where the footer begins, so
    // nothing lies between them.
    EXPECT_EQ(records.back().offset + 24 + records.back().dataSize, image.size() - 4);
    // Context records first, then entity records, each in the table's name order.
    EXPECT_EQ(records[0].typeId, TypeIdOf<CSceneStepCounter>());
    EXPECT_EQ(records[1].typeId, TypeIdOf<CSceneTime>());
    // The image header, then the first record's own header, then that record's data.
    EXPECT_EQ(records[1].offset, 24u + 24u + sizeof(CSceneStepCounter));
    // Context values belong to no entity, so their records carry neither an entity hash nor a
    // count.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].hash, 0u);
        EXPECT_EQ(records[i].entityCount, 0u);
    }
    std::vector<std::string> names;
    for (size_t i = 2; i < records.size(); ++i) {
        names.push_back(ecs::TryGetComponentTypeInfo(_registry, records[i].typeId)->name);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // The rigid states: their memory images in packed order, across the page boundary.
    auto& storage = _registry.storage<RigidState>();
    const RecordAt& rigid = RecordOf(records, TypeIdOf<RigidState>());
    EXPECT_EQ(rigid.entityCount, uint32_t(kNumBodies));
    EXPECT_EQ(rigid.dataSize, kNumBodies * sizeof(RigidState));
    // The hash covers the entity handles in packed order. It therefore changes when an entity is
    // exchanged and also when the same entities are stored in another order.
    EXPECT_EQ(rigid.hash, RIdidive::CalcHash64(storage.data(), storage.size() * sizeof(entt::entity)));
    // The first and last positions of both pages, where a mistake in walking the pages would show.
    for (size_t position : {size_t(0), size_t(1023), size_t(1024), size_t(kNumBodies - 1)}) {
        const auto& state = _registry.get<RigidState>(storage.data()[position]);
        EXPECT_EQ(std::memcmp(image.data() + rigid.offset + 24 + position * sizeof(RigidState), &state,
                              sizeof(RigidState)),
                  0)
            << position;
    }
    // The slices: their byte forms, a 64-bit length and the floats each.
    const RecordAt& slices = RecordOf(records, TypeIdOf<Displacement>());
    EXPECT_EQ(slices.entityCount, 5u);
    // Five lengths of eight bytes and thirteen floats: 40 + 52 = 92 bytes. The empty slice still
    // takes up its eight-byte length.
    EXPECT_EQ(slices.dataSize, 5 * 8 + (0 + 1 + 3 + 7 + 2) * 4u);
}

TEST_F(CaptureTest, BoundingVolumesAreCapturedOnlyWhileADeformableActorExists) {
    _registry.emplace<CBoundingVolume<TimeStep::Current>>(entt::entity(3));
    const auto hasVolumes = [&](const Bytes& image) {
        const std::vector<RecordAt> records = Records(image);
        return std::any_of(records.begin(), records.end(), [](const RecordAt& r) {
            return r.typeId == TypeIdOf<CBoundingVolume<TimeStep::Current>>();
        });
    };
    EXPECT_FALSE(hasVolumes(Capture(_registry)));
    // The tag goes on entity 10 while the volume sits on entity 3, so the condition concerns the
    // whole scene and not the entity that owns the volume.
    _registry.emplace<TagDeformableActor>(entt::entity(10));
    const Bytes image = Capture(_registry);
    EXPECT_TRUE(hasVolumes(image));
    EXPECT_EQ(Restore(_registry, image), "");
}

// A corrupted or mismatched image is refused with its message, and nothing of it is applied.
TEST_F(CaptureTest, EveryRefusalLeavesTheRegistryUntouched) {
    const Bytes good = Capture(_registry);
    const std::vector<RecordAt> records = Records(good);
    const RecordAt& rigid = RecordOf(records, TypeIdOf<RigidState>());
    const RecordAt& slices = RecordOf(records, TypeIdOf<Displacement>());
    const RecordAt& flagged = RecordOf(records, TypeIdOf<CFlagged>());
    const RecordAt& last = records.back();
    // Damage to the last record must lie behind the rigid states. A restore that wrote values as
    // it read them would then already have changed the bodies before it met the error, and the
    // test would notice.
    ASSERT_NE(&last, &rigid);

    struct Case {
        const char* name;
        // Gets both the image and the registry, since a mismatch can come from either side: some
        // cases edit bytes, others change the scene the image is restored into.
        std::function<void(Bytes&, Registry&)> damage;
        const char* message;
    };
    // The sizes are chosen to miss narrowly. A resize to 23 is one byte short of the header;
    // entity 600 has three slice elements and is resized to four; the slice record's size drops
    // from 92 to 88; and b.size() - 23 is one more than the true data size.
    const Case cases[] = {
        {"shorter than a header", [](Bytes& b, Registry&) { b.resize(23); }, "End of stream"},
        {"wrong magic", [](Bytes& b, Registry&) { b[0] = 'x'; }, "Invalid capture data header"},
        {"cut inside a record header",
         [&](Bytes& b, Registry&) { b.resize(last.offset + 10); }, "End of stream"},
        {"cut inside raw components",
         [&](Bytes& b, Registry&) { b.resize(rigid.offset + 24 + 100); }, "End of stream"},
        {"unknown type id", [&](Bytes& b, Registry&) { WriteAt<uint64_t>(b, last.offset, 12345); },
         "Unknown component type"},
        {"a type that is not state",
         [&](Bytes& b, Registry&) { WriteAt<uint64_t>(b, last.offset, TypeIdOf<ContactParams>()); },
         "Unknown component type"},
        {"context value gone", [](Bytes&, Registry& r) { r.ctx().erase<CSceneTime>(); },
         "Unable to restore state because the composition of the scene context has changed"},
        {"one more entity", [](Bytes&, Registry& r) { r.emplace<RigidState>(r.create()); },
         "Unable to restore state because the number of entities has changed."},
        {"entity count zero", [&](Bytes& b, Registry&) { WriteAt<uint32_t>(b, last.offset + 20, 0); },
         "Unable to restore state because the number of entities has changed."},
        {"one entity swapped for another",
         [](Bytes&, Registry& r) {
             // The number of rigid states stays at 1500, so the count check passes and only the
             // entity hash can reveal the exchange.
             r.erase<RigidState>(entt::entity(20));
             r.emplace<RigidState>(r.create());
         },
         "Unable to restore state because the composition of the scene has changed."},
        {"raw data size", [&](Bytes& b, Registry&) { WriteAt<uint32_t>(b, rigid.offset + 16, rigid.dataSize - 4); },
         "Data size mismatch"},
        {"byte form longer than its record",
         [&](Bytes& b, Registry&) { WriteAt<uint32_t>(b, slices.offset + 16, slices.dataSize - 4); },
         "Data size mismatch"},
        {"a vector of another length",
         [](Bytes&, Registry& r) { r.get<Displacement>(entt::entity(600)).value.Resize(4); }, "Data size mismatch"},
        {"a kept step of another length",
         [](Bytes&, Registry& r) { r.get<CIntegrationDisplacementSlices>(entt::entity(2)).prevSteps[0].value.Resize(5); },
         "Data size mismatch"},
        {"unreadable vector length",
         [&](Bytes& b, Registry&) { WriteAt<uint64_t>(b, slices.offset + 24, uint64_t(1) << 40); },
         "Failed to deserialize component data"},
        {"wrong footer", [](Bytes& b, Registry&) { b[b.size() - 1] = 'x'; },
         "Capture data is malformed. Expected footer tag at the end."},
        {"changed data size", [](Bytes& b, Registry&) { WriteAt<uint64_t>(b, 16, b.size() - 23); },
         "Capture data is malformed. Incorrect number of bytes processed."},
    };
    ASSERT_LT(flagged.offset, last.offset);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry per case keeps the damage of one case from reaching the next. The image
        // is likewise a fresh copy of the good one.
        Registry registry;
        BuildRegistry(registry);
        Populate(registry);
        Bytes image = good;
        c.damage(image, registry);
        // Makes the registry's values differ from those in the image, so that even a partly
        // applied restore would be visible. It runs after the damage, so it has to cope with
        // whatever the case changed.
        Mutate(registry);
        int calls = 0;
        capture::details::RegisterPostRestoreCallback(registry, [&](Registry&) { ++calls; });
        // Taken after the damage and the mutation, because this is the state the failed restore
        // must leave behind, not the one the image was captured from.
        const Bytes before = Capture(registry);
        EXPECT_EQ(Restore(registry, image), c.message);
        EXPECT_EQ(Capture(registry), before) << "nothing applied";
        EXPECT_EQ(calls, 0);
    }
}

TEST_F(CaptureTest, BytesAfterTheFooterAreRefusedAndFlagBytesAreMended) {
    Bytes image = Capture(_registry);
    const RecordAt flagged = RecordOf(Records(image), TypeIdOf<CFlagged>());
    // Skips the 24-byte record header and lands on the bool of entity 5. The value 7 is neither of
    // the bytes a bool normally holds.
    image[flagged.offset + 24] = 7;
    image.push_back(0xAB);
    // Sets the flag to false, so the final check of 1 can only be met by the restore and not by a
    // value left over from Populate.
    Mutate(_registry);
    const Bytes mutated = Capture(_registry);
    EXPECT_EQ(Restore(_registry, image), "Data size mismatch");
    EXPECT_EQ(Capture(_registry), mutated) << "nothing applied";
    // Removes only the extra byte. The 7 stays in the image, so the restore that now succeeds has
    // to turn it into a proper true.
    image.pop_back();
    EXPECT_EQ(Restore(_registry, image), "");
    const CFlagged& value = _registry.get<CFlagged>(entt::entity(5));
    uint8_t stored;
    // Reads the byte itself. Testing the bool would not tell a stored 7 from a 1, and reading a
    // bool that holds 7 is undefined.
    std::memcpy(&stored, &value.on, 1);
    EXPECT_EQ(stored, 1u);
}

TEST_F(CaptureTest, PartialRestoreSkipsMarkedTypesButStillNeedsTheirRecords) {
    const Bytes image = Capture(_registry);
    Mutate(_registry);
    // The skip list names attribute types, not component types: a component is passed over because
    // its registration carries the attribute.
    const RIdidive::TypeId skip[] = {RIdidive::AttributeTypeId<attribute::HasAdjoint>()};
    EXPECT_EQ(Restore(_registry, image, skip), "");
    EXPECT_EQ(_registry.get<CAdjointValue>(entt::entity(8)).value, -1.0f) << "skipped";
    EXPECT_EQ(_registry.get<RigidState>(entt::entity(0)).value.translation[0], 0.0f) << "restored";

    const RecordAt adjoint = RecordOf(Records(image), TypeIdOf<CAdjointValue>());
    // Keeps the record header and two of the float's four bytes. A skipped record must still be
    // complete, because the reader has to get past its data.
    Bytes cut(image.begin(), image.begin() + adjoint.offset + 24 + 2);
    EXPECT_EQ(Restore(_registry, cut, skip), "End of stream");
    Bytes unknown = image;
    WriteAt<uint64_t>(unknown, adjoint.offset, 777);
    EXPECT_EQ(Restore(_registry, unknown, skip), "Unknown component type");
}

TEST_F(CaptureTest, AnEmptyCallbackIsAnAssertion) {
    auto& reports = testing::RecordAssertions();
    // The modules' own callbacks (the articulated and contact modules') are there from the start.
    const auto* callbacks = _registry.ctx().find<capture::CCaptureCallbacks>();
    ASSERT_NE(callbacks, nullptr);
    // Remembered before the call, so the last check can show that the empty function was not added
    // to the list.
    const size_t registered = callbacks->callbacks.size();
    capture::details::RegisterPostRestoreCallback(_registry, {});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "!!callback");
    EXPECT_EQ(reports[0].message, "Invalid function");
    EXPECT_EQ(_registry.ctx().find<capture::CCaptureCallbacks>()->callbacks.size(), registered);
}

// ---- JSON view

TEST_F(CaptureTest, JsonOfAnEmptyRegistry) {
    Registry bare;
    BuildRegistry(bare, false);
    Error error;
    EXPECT_EQ(capture::CaptureStateToJson(bare, false, error), "{}");
    EXPECT_EQ(capture::CaptureStateToJson(bare, true, error), "{}\n");
    // An error that is already set stops the JSON writer: the result is an empty string, not "{}",
    // although the registry now has a value to show.
    TARVO_SET_ERROR(error, "earlier");
    bare.ctx().emplace<CSceneStepCounter>();
    EXPECT_EQ(capture::CaptureStateToJson(bare, false, error), "");
}

TEST_F(CaptureTest, JsonGroupsActorsByNameAndKindAndListsOtherEntities) {
    Registry registry;
    BuildRegistry(registry, false);
    registry.ctx().emplace<CSceneStepCounter>().value = 2;
    const entt::entity first = registry.create();
    const entt::entity second = registry.create();
    const entt::entity unnamed = registry.create();
    const entt::entity loose = registry.create();
    // The expected text lists the actors in the reverse of this order: unnamed, first, second. So
    // first gets the key "arm" and second gets "arm2", while both keep "arm" as their _name. The
    // unnamed actor is keyed by its kind, "Rigid".
    for (entt::entity e : {second, first, unnamed}) {
        auto& info = registry.emplace<CActorInfo>(e);
        info.name = e == unnamed ? "" : "arm";
        info.type = ActorType::Rigid;
    }
    for (entt::entity e : {second, first, unnamed, loose}) {
        // The value repeats the handle, so components listed under the wrong entity would show.
        // The loose entity has no CActorInfo and therefore appears under "misc".
        registry.emplace<CAdjointValue>(e).value = float(entt::to_integral(e));
    }
    Error error;
    EXPECT_EQ(capture::CaptureStateToJson(registry, false, error),
              "{\"actors\":{"
              "\"Rigid\":{\"_handle\":2,\"_name\":\"\",\"_type\":\"Rigid\","
              "\"components\":{\"tarvo::capture_test::CAdjointValue\":{\"value\":2}}},"
              "\"arm\":{\"_handle\":0,\"_name\":\"arm\",\"_type\":\"Rigid\","
              "\"components\":{\"tarvo::capture_test::CAdjointValue\":{\"value\":0}}},"
              "\"arm2\":{\"_handle\":1,\"_name\":\"arm\",\"_type\":\"Rigid\","
              "\"components\":{\"tarvo::capture_test::CAdjointValue\":{\"value\":1}}}},"
              "\"misc\":[{\"_handle\":3,\"components\":{\"tarvo::capture_test::CAdjointValue\":{\"value\":3}}}],"
              "\"scene\":{\"tarvo::CSceneStepCounter\":{\"value\":2}}}");

    Registry small;
    BuildRegistry(small, false);
    small.ctx().emplace<CSceneStepCounter>().value = 5;
    // JSON has no number for NaN, so the expected text holds it as a string. This registry has no
    // actors, and the "actors" key is left out rather than written empty.
    small.emplace<CAdjointValue>(small.create()).value = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(capture::CaptureStateToJson(small, true, error),
              "{\n"
              "  \"misc\": [\n"
              "    {\n"
              "      \"_handle\": 0,\n"
              "      \"components\": {\n"
              "        \"tarvo::capture_test::CAdjointValue\": {\n"
              "          \"value\": \"NaN\"\n"
              "        }\n"
              "      }\n"
              "    }\n"
              "  ],\n"
              "  \"scene\": {\n"
              "    \"tarvo::CSceneStepCounter\": {\n"
              "      \"value\": 5\n"
              "    }\n"
              "  }\n"
              "}\n");
}

// ---- comparison

TEST_F(CaptureTest, ComparisonIsExactForStructureAndByJsonValueForContents) {
    const auto equal = [&](const Bytes& a, const Bytes& b) {
        return capture::IsEqualState(_registry, Span<const uint8_t>(a.data(), a.size()),
                                     Span<const uint8_t>(b.data(), b.size()));
    };
    const Bytes base = Capture(_registry);
    EXPECT_TRUE(equal(Bytes(), Bytes()));
    EXPECT_TRUE(equal(base, base));
    Bytes longer = base;
    longer.push_back(0);
    EXPECT_FALSE(equal(base, longer));

    // Signed zeros and NaNs of different payloads hold the same value.
    auto& slice = _registry.get<Displacement>(entt::entity(900));
    slice.Data()[0] = 0.0f;
    slice.Data()[1] = std::numeric_limits<float>::quiet_NaN();
    const Bytes positive = Capture(_registry);
    slice.Data()[0] = -0.0f;
    // A quiet NaN whose payload differs from the usual 0x7fc00000. It is copied in as bytes so
    // that exactly this pattern reaches the slice.
    uint32_t otherNaN = 0x7fc00001u;
    std::memcpy(&slice.Data()[1], &otherNaN, 4);
    const Bytes negative = Capture(_registry);
    EXPECT_NE(positive, negative);
    EXPECT_TRUE(equal(positive, negative));
    slice.Data()[6] += 1.0f;
    EXPECT_FALSE(equal(positive, Capture(_registry)));
    // Goes from 907 back to 906, which is exact in float, so the slice no longer differs in value
    // and the next checks depend on the velocity alone.
    slice.Data()[6] -= 1.0f;

    // A record without fields compares its bytes.
    _registry.get<CRawVelocity>(entt::entity(7)).linear[0] = 3.0f;
    EXPECT_FALSE(equal(positive, Capture(_registry)));
    _registry.get<CRawVelocity>(entt::entity(7)).linear[0] = 0.0f;
    EXPECT_TRUE(equal(positive, Capture(_registry)));

    // The same values in another entity order are another state.
    _registry.remove<CAdjointValue>(entt::entity(8));
    _registry.emplace<CAdjointValue>(entt::entity(9)).value = 4.0f;
    _registry.emplace<CAdjointValue>(entt::entity(8)).value = 4.0f;
    const Bytes twoAdjoints = Capture(_registry);
    _registry.clear<CAdjointValue>();
    _registry.emplace<CAdjointValue>(entt::entity(8)).value = 4.0f;
    _registry.emplace<CAdjointValue>(entt::entity(9)).value = 4.0f;
    const Bytes reordered = Capture(_registry);
    ASSERT_EQ(twoAdjoints.size(), reordered.size());
    EXPECT_FALSE(equal(twoAdjoints, reordered));
}

TEST_F(CaptureTest, ComparingAMalformedImageIsAnAssertion) {
    const Bytes base = Capture(_registry);
    Bytes broken = base;
    broken[0] = 'x';
    auto& reports = testing::RecordAssertions();
    // A malformed image makes the comparison return false and also report an assertion, unlike two
    // valid images that merely differ.
    EXPECT_FALSE(capture::IsEqualState(_registry, Span<const uint8_t>(base.data(), base.size()),
                                       Span<const uint8_t>(broken.data(), broken.size())));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "error.IsOK()");
    EXPECT_EQ(reports[0].message, "Invalid capture data header");
}

} // namespace
} // namespace tarvo
