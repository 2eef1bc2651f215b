/*
 * Checks that a scene's state can be captured, looked up, compared, released and restored, and
 * that a refused call leaves the scene as it was. The fixture builds two scenes with equal
 * registries. A typical test captures a state, shifts the bodies and the clock with Move, calls a
 * restore, then compares byte images of the scene from Bytes. The shift has to come before the
 * call under test: without it a wrongly performed restore would write back the values already
 * there and go unnoticed. Error texts are compared word for word, so a changed message in the
 * engine fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "tarvo_core/utils/file_utils.h"
#include "testing/tracking_allocator.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_scene_components.h"
#include "ecs/tarvo_capture.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using Displacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using RigidState = CRigidState<TimeStep::Current>;

// The low 48 bits of a state handle hold its serial and the upper 16 the context's tag. Masking
// with this value strips the tag, which lets a test read the serial it starts from.
constexpr uint64_t kSerialBits = (uint64_t(1) << 48) - 1;

// Scenes whose registries hold white-box bodies: the same entities in the same order in each, so
// that one scene's state fits the other.
class SceneStateTest : public testing::LogCaptureTest {
protected:
    // The two scenes are created in a fixed order and filled by the same function, which is what
    // gives matching entities the same identifiers in both.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _first = static_cast<SceneImpl*>(_context->CreateScene("first"));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("second"));
        Populate(*_first);
        Populate(*_scene);
    }

    // Body i starts at y = i, so the values differ from body to body and a mix-up of entities
    // shows. Bodies 0, 10, 20 and 30 also get a Displacement, built with 1, 2, 3 and 4, so the
    // captured records include a component that few entities have and whose argument varies.
    static void Populate(SceneImpl& scene) {
        auto& registry = scene.GetRegistry();
        for (int32_t i = 0; i < 40; ++i) {
            const entt::entity e = registry.create();
            registry.emplace<RigidState>(e).value.translation[1] = float(i);
            if (i % 10 == 0) {
                registry.emplace<Displacement>(e, i / 10 + 1);
            }
        }
    }

    // Changes values without adding or removing entities or components, so an earlier image still
    // fits the registry after it.
    static void Move(SceneImpl& scene, float by) {
        auto& registry = scene.GetRegistry();
        for (auto e : registry.view<RigidState>()) {
            registry.get<RigidState>(e).value.translation[1] += by;
        }
        // The scene time sits in the registry's context and not on an entity. Advancing it too
        // makes the byte comparisons cover both places a capture reads from.
        registry.ctx().get<CSceneTime>()._totalSeconds += by;
    }

    // The value of the state handle of a serial: the context's tag, the serial.
    uint64_t Handle(uint64_t serial) const {
        // The tag is widened to 64 bits before the shift, since a shift by 48 does not fit an int.
        // The shift binds tighter than the or: tag 2 and serial 5 give 2 * 2^48 + 5.
        return uint64_t(testing::Impl(_context).GetStateHandleTag()) << 48 | serial;
    }

    // Copies the capture into a std::vector so that two images can be compared with == and held
    // across later changes. A failed capture is recorded as a test failure, but the function still
    // returns.
    static std::vector<uint8_t> Bytes(SceneImpl& scene) {
        DynamicArray<uint8_t> bytes;
        Error error;
        scene.CaptureStateToBytes(bytes, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
    }

    // Outlives the scenes, which may still hold memory from it when they are destroyed.
    testing::TrackingAllocator _memory;
    // Must stay declared after _memory: members are destroyed in reverse order, so the context and
    // its scenes go first and can still hand memory back to the allocator.
    ContextPtr _context;
    // Both scene pointers are borrowed from the context and dangle once it is reset. Tests that
    // end the context use local pointers from then on.
    SceneImpl* _first = nullptr;
    SceneImpl* _scene = nullptr;
};

TEST_F(SceneStateTest, HandlesCarryTheContextsTagAndASerialOfTheProcessThatNeverRestarts) {
    Error error;
    // Tests in the same process may have captured before this one, so the first serial is read and
    // not assumed; the later expectations count from it.
    const uint64_t start = _scene->CaptureState(error).value & kSerialBits;
    ASSERT_GT(start, 0u);
    EXPECT_EQ(_first->CaptureState(error).value, Handle(start + 1)) << "every scene of every context counts on";
    EXPECT_EQ(_first->CaptureState(error).value, Handle(start + 2));
    // Releasing the states does not give their serials back: the next capture gets start + 3, so
    // an old handle cannot come to name a new state.
    _first->ReleaseAllStates();
    EXPECT_EQ(_first->CaptureState(error).value, Handle(start + 3));
    EXPECT_TRUE(error.IsOK());

    // ROM actors refuse captures; the serial is not used up.
    const entt::entity rom = _first->GetRegistry().create();
    // The tag on a single entity is enough to make the scene refuse. Three refused calls follow,
    // and the capture after the entity is destroyed gets start + 4, the number right after the
    // last successful one.
    _first->GetRegistry().emplace<TagRomActor>(rom);
    Error romError;
    EXPECT_EQ(_first->CaptureState(romError).value, 0u);
    EXPECT_STREQ(romError.GetMessage(), "State capture is not supported for scenes with ROM actors.");
    DynamicArray<uint8_t> bytes;
    Error bytesError;
    _first->CaptureStateToBytes(bytes, bytesError);
    EXPECT_STREQ(bytesError.GetMessage(), "State capture is not supported for scenes with ROM actors.");
    EXPECT_EQ(bytes.size(), 0u);
    Error fileError;
    _first->CaptureStateToFile("state.json", fileError);
    EXPECT_STREQ(fileError.GetMessage(), "CaptureStateToFile is not supported for scenes with ROM actors.");
    _first->GetRegistry().destroy(rom);
    EXPECT_EQ(_first->CaptureState(error).value, Handle(start + 4));
    // An error already held: no capture.
    Error held;
    // The error is set before the call, so the capture returns the null handle 0. The following
    // capture gets start + 5, which shows that this refusal took no serial either.
    TARVO_SET_ERROR(held, "earlier");
    EXPECT_EQ(_first->CaptureState(held).value, 0u);
    EXPECT_EQ(_first->CaptureState(error).value, Handle(start + 5));
}

// State handles are unique in the process: a handle kept from an ended context names no state of
// a later one, though the later context numbers its scenes from the start again.
TEST_F(SceneStateTest, AHandleOfAnEndedContextIsRefusedInALaterOne) {
    Error error;
    const StateHandle ended = _scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Ends the old context before the new one is made. With the second reset alone, CreateContext
    // would run while the old context still existed, and the two would overlap.
    _context.reset();
    _context.reset(CreateContext(2));
    auto* first = static_cast<SceneImpl*>(_context->CreateScene("first"));
    auto* scene = static_cast<SceneImpl*>(_context->CreateScene("second"));
    Populate(*first);
    Populate(*scene);
    const StateHandle own = scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // With equal scene handles, a refusal below cannot be explained by the scene's number and has
    // to come from the state handle itself.
    ASSERT_EQ(scene->GetHandle().value, 3u) << "the scene of the same handle";
    EXPECT_NE(own.value, ended.value);

    Move(*scene, 3.0f);
    const std::vector<uint8_t> moved = Bytes(*scene);
    // C++ has no arrays of length zero, so the empty span is formed over one unused element.
    const RIdidive::TypeId none[1] = {};
    // One entry for each way of handing over the old handle. The pair entry combines it with a
    // valid one, so a single unknown handle must refuse the whole pair. In the last entry the
    // scene is the source, whose states are searched, and first is the destination.
    const struct {
        const char* what;
        std::function<void(Error&)> use;
    } uses[] = {
        {"RestoreState", [&](Error& e) { scene->RestoreState(ended, true, e); }},
        {"RestorePartialState", [&](Error& e) { scene->RestorePartialState(ended, false, Span(none, 0), e); }},
        {"RestoreStatePair", [&](Error& e) { scene->RestoreStatePair(own, ended, e); }},
        {"FindState", [&](Error& e) { scene->FindState(ended, e); }},
        {"RestoreStateFromScene", [&](Error& e) { experimental::RestoreStateFromScene(first, scene, ended, e); }},
    };
    for (const auto& use : uses) {
        Error refused;
        use.use(refused);
        EXPECT_STREQ(refused.GetMessage(), "Invalid state handle") << use.what;
    }
    EXPECT_EQ(Bytes(*scene), moved) << "nothing was restored";
    EXPECT_FALSE(scene->IsEqualState(ended, own));
    // The scene's own state must have survived the refused calls, including the pair that named
    // it, so it still restores here.
    scene->RestoreState(own, false, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// The contexts' tags come round after 65,536 contexts; the handles do not. Each context that
// takes the first one's tag again, and the last, keep a state of their own in a scene of the
// same handle and refuse the first context's handle.
TEST_F(SceneStateTest, AHandleOfTheFirstOf70000ContextsNamesNoStateOfAnyLaterOne) {
    Error error;
    const StateHandle first = _scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const uint16_t firstTag = testing::Impl(_context).GetStateHandleTag();
    _context.reset();
    // Counts the fixture's context too. A 16-bit tag has 65,536 values, so 70,000 contexts are
    // enough for the first tag to return once the tags have come round.
    constexpr int kContexts = 70000;
    int sameTag = 0;
    for (int i = 1; i < kContexts; ++i) {
        ContextPtr later(CreateContext(0));
        // Most contexts are made and destroyed at once. Scenes are built just for those whose tag
        // equals the first one's and for the last context, where i + 1 is 70,000.
        if (testing::Impl(later).GetStateHandleTag() != firstTag && i + 1 < kContexts) {
            continue;
        }
        sameTag += testing::Impl(later).GetStateHandleTag() == firstTag;
        // Not restored into, but it must be created first so that the second scene gets the same
        // scene handle as the one that made the old state.
        auto* one = static_cast<SceneImpl*>(later->CreateScene("first"));
        auto* scene = static_cast<SceneImpl*>(later->CreateScene("second"));
        Populate(*one);
        Populate(*scene);
        const StateHandle own = scene->CaptureState(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // When the tags are equal, the serial is the part left to tell the two handles apart, so
        // this depends on serials counting on across contexts.
        EXPECT_NE(own.value, first.value) << "context " << i + 1;
        Move(*scene, 1.0f);
        const std::vector<uint8_t> moved = Bytes(*scene);
        Error refused;
        scene->RestoreState(first, false, refused);
        EXPECT_STREQ(refused.GetMessage(), "Invalid state handle") << "context " << i + 1;
        EXPECT_EQ(Bytes(*scene), moved) << "context " << i + 1;
    }
    // Guards the test itself: if no tag ever returned, the loop would have passed without trying
    // the case it is meant for.
    EXPECT_GE(sameTag, 1) << "no later context took the first one's tag";
}

TEST_F(SceneStateTest, RestoreReleaseAndUnknownHandles) {
    Error error;
    const StateHandle state = _scene->CaptureState(error);
    Move(*_scene, 2.0f);
    _scene->RestoreState(state, false, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The restore kept the state, because its release argument was false, so it can be compared
    // with a fresh capture of the restored scene.
    EXPECT_TRUE(_scene->IsEqualState(state, _scene->CaptureState(error)));
    // The scene holds one entity before Populate adds its own, so identifier 5 is body i = 4. Its
    // y went from 4 to 6 in Move and is back at 4.
    EXPECT_EQ(_scene->GetRegistry().get<RigidState>(entt::entity(5)).value.translation[1], 4.0f);

    // With true, the state is released after it has been restored. The lookup that follows returns
    // an empty span and an error.
    _scene->RestoreState(state, true, error);
    EXPECT_TRUE(error.IsOK());
    Error lookup;
    EXPECT_EQ(_scene->FindState(state, lookup).size(), 0u);
    EXPECT_STREQ(lookup.GetMessage(), "Invalid state handle");

    // An unknown handle, released or not, changes nothing.
    Move(*_scene, 1.0f);
    const std::vector<uint8_t> moved = Bytes(*_scene);
    Error unknown;
    _scene->RestoreState(state, true, unknown);
    EXPECT_STREQ(unknown.GetMessage(), "Invalid state handle");
    EXPECT_EQ(Bytes(*_scene), moved);
    // Releasing takes no Error, so the check at the end that nothing was logged is what shows that
    // unknown handles are ignored quietly, twice in a row.
    _scene->ReleaseState(state);
    _scene->ReleaseState(state);
    // An unknown handle equals nothing, not even itself.
    EXPECT_FALSE(_scene->IsEqualState(state, state));
    const StateHandle kept = _scene->CaptureState(error);
    EXPECT_FALSE(_scene->IsEqualState(kept, state));
    EXPECT_TRUE(_scene->IsEqualState(kept, kept));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(SceneStateTest, ASteadyCaptureAndReleaseCycleAllocatesNothing) {
    testing::TrackingAllocator& memory = _memory;
    // Has to be set before the first capture, so that the counts include the memory of every image
    // this test keeps.
    _scene->SetStateAllocatorForTesting(&memory);
    Error error;
    // The warm-up cycle makes the allocations that later cycles reuse. Move changes values and not
    // sizes, so the following images fit in the same memory.
    _scene->ReleaseState(_scene->CaptureState(error));
    const int afterFirst = memory.allocations;
    EXPECT_GT(afterFirst, 0);
    for (int cycle = 0; cycle < 20; ++cycle) {
        Move(*_scene, 0.5f);
        const StateHandle state = _scene->CaptureState(error);
        ASSERT_NE(state.value, 0u);
        _scene->ReleaseState(state);
    }
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(memory.allocations, afterFirst);
    // A kept image needs memory of its own.
    const StateHandle kept = _scene->CaptureState(error);
    // The image in kept still occupies the reused memory, so this second capture has to allocate.
    _scene->CaptureState(error);
    EXPECT_GT(memory.allocations, afterFirst);
    EXPECT_EQ(_scene->FindState(kept, error).size(), Bytes(*_scene).size());
    // Read before the release, after which the handle can no longer be looked up. Less than one
    // image outstanding then means that both images were freed.
    const size_t imageSize = _scene->FindState(kept, error).size();
    _scene->ReleaseAllStates();
    EXPECT_LT(memory.outstandingBytes, imageSize) << "only the map's bucket table stays";
}

TEST_F(SceneStateTest, CaptureToFileWritesThePrettyJsonView) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "scene_state_test";
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / "state.json";
    // Clears a file left by an earlier run; otherwise the check that a held error writes nothing
    // would find it and fail.
    std::filesystem::remove(path);

    Error empty;
    _scene->CaptureStateToFile("", empty);
    EXPECT_STREQ(empty.GetMessage(), "Empty file path");
    Error held;
    TARVO_SET_ERROR(held, "earlier");
    _scene->CaptureStateToFile(path.string(), held);
    EXPECT_FALSE(std::filesystem::exists(path));

    Error error;
    _scene->CaptureStateToFile(path.string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(ReadFileString(path, error), capture::CaptureStateToJson(_scene->GetRegistry(), true, error));
    std::filesystem::remove_all(folder);
}

TEST_F(SceneStateTest, BytesAndOtherScenesRestoreWholeOrNotAtAll) {
    // Bytes of this scene restore into it; damaged bytes change nothing.
    std::vector<uint8_t> bytes = Bytes(*_scene);
    Move(*_scene, 3.0f);
    Error error;
    _scene->RestoreStateFromBytes(Span<const uint8_t>(bytes.data(), bytes.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Bytes(*_scene), bytes);
    Move(*_scene, 3.0f);
    const std::vector<uint8_t> moved = Bytes(*_scene);
    // Overwrites the last byte of the footer tag. The size stays the same, so the refusal comes
    // from the tag and not from a length check.
    bytes.back() = 'x';
    Error damaged;
    _scene->RestoreStateFromBytes(Span<const uint8_t>(bytes.data(), bytes.size()), damaged);
    EXPECT_STREQ(damaged.GetMessage(), "Capture data is malformed. Expected footer tag at the end.");
    EXPECT_EQ(Bytes(*_scene), moved);

    // One scene's kept state restores into another of the same composition; the source stays.
    Move(*_first, 7.0f);
    const StateHandle state = _first->CaptureState(error);
    const std::vector<uint8_t> source = Bytes(*_first);
    experimental::RestoreStateFromScene(_scene, _first, state, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Bytes(*_scene), source);
    EXPECT_EQ(Bytes(*_first), source);

    // Captured by the destination, so the source does not know it: a state can be looked up just
    // in the scene that captured it.
    const StateHandle foreign = _scene->CaptureState(error);
    const struct {
        Scene* destination;
        const Scene* source;
        StateHandle state;
        const char* message;
    } refusals[] = {
        {_scene, nullptr, state, "Invalid scene"},
        {nullptr, _first, state, "Invalid scene"},
        {_scene, _first, foreign, "Invalid state handle"},
    };
    for (const auto& refusal : refusals) {
        Error refused;
        experimental::RestoreStateFromScene(refusal.destination, refusal.source, refusal.state, refused);
        EXPECT_STREQ(refused.GetMessage(), refusal.message);
    }
}

// Images whose values the engine cannot step from are refused whole, before anything is written:
// step sizes Scene::Step refuses, a pose that is not finite, bytes past the footer.
TEST_F(SceneStateTest, ImagesWithValuesNoStepTakesAreRefusedAndChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* const kTime = "The image holds a time-step size that Scene::Step refuses, or a time that is not finite. "
                              "Record: tarvo::CSceneTime.";
    const char* const kPose = "The image holds a pose that is not finite, lies beyond the placement limit or has a "
                              "rotation that is not of unit length. Record: tarvo::CRigidState<tarvo::TimeStep::Current>.";
    // Gives the pose of whichever body the view yields first; one bad body is enough to refuse the
    // image. The template keyword is needed because the type of r is dependent.
    const auto first = [](auto& r) -> TransformRT& {
        return r.template get<RigidState>(*r.template view<RigidState>().begin()).value;
    };
    const struct {
        const char* what;
        // Writes straight into the registry, past the checks of the public calls, since those
        // would not let such values in. The pose cases bracket the limits: 10,001 is refused where
        // 10,000 is accepted further down, and a rotation of length 1.001 where 1.0004 passes.
        std::function<void(entt::basic_registry<entt::entity>&)> damage;
        const char* message;
    } cases[] = {
        {"negative step", [](auto& r) { r.ctx().template get<CSceneTime>()._deltaSeconds = -0.01; }, kTime},
        {"step below the range", [](auto& r) { r.ctx().template get<CSceneTime>()._deltaSeconds = 1e-80; }, kTime},
        {"NaN step", [nan](auto& r) { r.ctx().template get<CSceneTime>()._deltaSeconds = nan; }, kTime},
        {"NaN previous step", [nan](auto& r) { r.ctx().template get<CSceneTime>()._deltaSecondsPrev = nan; }, kTime},
        {"NaN position", [&](auto& r) { first(r).translation[2] = float(nan); }, kPose},
        {"zero rotation", [&](auto& r) { first(r).rotation = Quaternion{0.0f, 0.0f, 0.0f, 0.0f}; }, kPose},
        // What no placement or step writes: beyond the placement limit, a rotation not of unit length.
        {"position beyond the limit", [&](auto& r) { first(r).translation[0] = 1.0001e4f; }, kPose},
        {"position far beyond the limit", [&](auto& r) { first(r).translation[1] = -1e30f; }, kPose},
        {"rotation of length 2", [&](auto& r) { first(r).rotation = Quaternion{0.0f, 0.0f, 0.0f, 2.0f}; }, kPose},
        {"rotation a little long", [&](auto& r) { first(r).rotation = Quaternion{0.0f, 0.0f, 0.0f, 1.001f}; }, kPose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The damaged image is the scene's own capture with one value changed.
        const std::vector<uint8_t> good = Bytes(*_scene);
        Error error;
        _scene->RestoreStateFromBytes(Span<const uint8_t>(good.data(), good.size()), error);
        c.damage(_scene->GetRegistry());
        // Capturing does not judge the values, so the damaged scene still yields a complete image
        // whose framing is intact. The refusal can then come from the value alone.
        const std::vector<uint8_t> damaged = Bytes(*_scene);
        // Undoes the damage before the refusal is tried. The assertion after it covers this
        // restore and the one before the damage.
        _scene->RestoreStateFromBytes(Span<const uint8_t>(good.data(), good.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Makes the scene differ from both the good and the damaged image, so that even a partly
        // written restore would change its bytes.
        Move(*_scene, 1.0f);
        const std::vector<uint8_t> before = Bytes(*_scene);
        Error refused;
        _scene->RestoreStateFromBytes(Span<const uint8_t>(damaged.data(), damaged.size()), refused);
        EXPECT_STREQ(refused.GetMessage(), c.message);
        EXPECT_EQ(Bytes(*_scene), before) << "nothing restored";
    }

    // At the limits: a position on the placement limit, a rotation whose length rounding moved.
    {
        const std::vector<uint8_t> good = Bytes(*_scene);
        first(_scene->GetRegistry()).translation[0] = -1e4f;
        first(_scene->GetRegistry()).rotation = Quaternion{0.0f, 0.0f, 0.0f, 1.0004f};
        const std::vector<uint8_t> edge = Bytes(*_scene);
        Error error;
        // Takes the scene off the edge values first, so that the next restore has to bring them
        // back. Equal bytes afterwards mean the rotation of length 1.0004 is stored as captured
        // and not normalised.
        _scene->RestoreStateFromBytes(Span<const uint8_t>(good.data(), good.size()), error);
        _scene->RestoreStateFromBytes(Span<const uint8_t>(edge.data(), edge.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(Bytes(*_scene), edge);
    }

    std::vector<uint8_t> trailing = Bytes(*_scene);
    const std::vector<uint8_t> before = trailing;
    Move(*_scene, 1.0f);
    const std::vector<uint8_t> moved = Bytes(*_scene);
    // One byte after an otherwise valid image is enough for a refusal. Taking it off again makes
    // the same bytes restore, which shows that the extra byte was the sole reason.
    trailing.push_back(0);
    Error refused;
    _scene->RestoreStateFromBytes(Span<const uint8_t>(trailing.data(), trailing.size()), refused);
    EXPECT_STREQ(refused.GetMessage(), "Data size mismatch");
    EXPECT_EQ(Bytes(*_scene), moved);
    trailing.pop_back();
    Error accepted;
    _scene->RestoreStateFromBytes(Span<const uint8_t>(trailing.data(), trailing.size()), accepted);
    EXPECT_TRUE(accepted.IsOK()) << accepted.GetMessage();
    EXPECT_EQ(Bytes(*_scene), before);
}

TEST_F(SceneStateTest, AStatePairEndsInTheLaterState) {
    Error error;
    const StateHandle earlier = _scene->CaptureState(error);
    Move(*_scene, 1.0f);
    const StateHandle later = _scene->CaptureState(error);
    Move(*_scene, 1.0f);
    // The later state is passed first. Body i stood at i when earlier was captured, at i + 1 for
    // later and is at i + 2 now; it must end at i + 1.
    _scene->RestoreStatePair(later, earlier, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(_scene->IsEqualState(later, _scene->CaptureState(error)));

    Error unknown;
    // Serials count upwards and the latest one is just past later's, so a number 1000 higher has
    // not been handed out yet. The valid first handle does not save the pair.
    _scene->RestoreStatePair(later, StateHandle{{later.value + 1000}}, unknown);
    EXPECT_STREQ(unknown.GetMessage(), "Invalid state handle");
}

} // namespace
} // namespace tarvo
