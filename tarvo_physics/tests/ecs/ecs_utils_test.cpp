/*
 * Checks how handles are turned into entities and how reference-counted components are added and
 * dropped. A handle combines a scene value with an entity id, and GetEntity gives back the entity
 * only if both fit the registry; otherwise it returns null and fills the Error. The component
 * tests pair AddOrIncRefComponent with DecRefComponent, watching the registry's signals to see
 * when a component is really created and destroyed. Unpaired drops are observed through recorded
 * assertions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "ecs/tarvo_ecs_utils.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Compared with Error::GetFile, which is expected to give the source path without its extension.
constexpr const char* kUtilsFile = "tarvo_physics/src/ecs/tarvo_ecs_utils";

// A scene registry as far as handles are concerned: entity 0 reserved, the scene's handle in the
// context.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Takes id 0, so actor below is entity 1 and no handle for it has a zero entity part.
        registry.create();
        // GetSceneHandle reads this from the context, and GetEntity refuses handles made for a
        // different scene value.
        registry.ctx().emplace<CSceneHandle>(kScene);
        actor = registry.create();
    }

    static constexpr uint64_t kScene = 7;
    Registry registry;
    entt::entity actor = entt::null;
};

// The actor has no components, yet both handle types resolve to it, so the lookup does not depend
// on what the entity carries.
TEST_F(HandleTest, ValidHandlesGiveTheirEntity) {
    EXPECT_EQ(GetSceneHandle(registry).value, kScene);
    Error error;
    EXPECT_EQ(GetEntity(registry, ActorHandle::FromParts(kScene, entt::to_integral(actor)), error), actor);
    EXPECT_EQ(GetEntity(registry, ConstraintHandle::FromParts(kScene, entt::to_integral(actor)), error), actor);
    EXPECT_TRUE(error.IsOK());
}

TEST_F(HandleTest, BadHandlesAreRefused) {
    // Must be taken before the entity is destroyed and its index reused, since it keeps the old
    // version.
    const uint32_t stale = entt::to_integral(actor);
    registry.destroy(actor);
    const entt::entity reused = registry.create();
    // Makes sure the index really was recycled. Otherwise the stale handle would fail for lack of
    // a live entity at that index, and the version check would go untested.
    ASSERT_EQ(entt::to_entity(reused), entt::to_entity(actor));
    // Each case spoils one thing: the scene differs by one, the version is out of date, id 40 was
    // never handed out as only 0 and 1 were, or the entity part is null.
    const std::vector<std::pair<const char*, ActorHandle>> cases{
        {"zero", ActorHandle{}},
        {"another scene", ActorHandle::FromParts(kScene + 1, entt::to_integral(reused))},
        {"destroyed entity", ActorHandle::FromParts(kScene, stale)},
        {"never created", ActorHandle::FromParts(kScene, 40)},
        {"null entity", ActorHandle::FromParts(kScene, entt::to_integral(entt::entity(entt::null)))},
    };
    for (const auto& [name, handle] : cases) {
        // Fresh for each case, because GetEntity returns early when the error already holds a
        // failure.
        Error error;
        EXPECT_TRUE(GetEntity(registry, handle, error) == entt::null) << name;
        EXPECT_STREQ(error.GetMessage(), "Invalid ActorHandle.") << name;
        EXPECT_STREQ(error.GetFile(), kUtilsFile) << name;
    }
    Error error;
    // The same stale entity through the other handle type shows that the message names the type
    // that was asked for.
    EXPECT_TRUE(GetEntity(registry, ConstraintHandle::FromParts(kScene, stale), error) == entt::null);
    EXPECT_STREQ(error.GetMessage(), "Invalid ConstraintHandle.");
}

TEST_F(HandleTest, SceneHandlesOutsideTheUpperHalfRefuseEveryHandle) {
    // Zero is no valid scene, and 0x100000000 is the first value that no longer fits in 32 bits,
    // the upper half of a handle.
    for (const uint64_t scene : {uint64_t(0), uint64_t(0x100000000ull)}) {
        // SetUp has already put a scene handle in the context, so it has to be replaced, not just
        // added.
        registry.ctx().insert_or_assign(CSceneHandle(scene));
        Error error;
        // The handle is built from the same scene value as the registry holds and the actor is
        // alive, so the refusal comes from the scene value itself.
        EXPECT_TRUE(GetEntity(registry, ActorHandle::FromParts(scene, entt::to_integral(actor)), error) == entt::null);
        EXPECT_STREQ(error.GetMessage(), "Invalid ActorHandle.");
    }
    Registry withoutScene;
    // Entity 0 exists here, so the failure below is not due to a missing entity but to the missing
    // scene handle.
    withoutScene.create();
    EXPECT_FALSE(GetSceneHandle(withoutScene).IsValid());
    Error error;
    EXPECT_TRUE(GetEntity(withoutScene, ActorHandle::FromParts(0, 0), error) == entt::null);
    EXPECT_FALSE(error.IsOK());
}

// The handle is valid, so only the earlier failure can cause the null result, and its message must
// not be overwritten.
TEST_F(HandleTest, AFailureAlreadyHeldEndsTheCall) {
    Error error;
    TARVO_SET_ERROR(error, "Earlier failure.");
    EXPECT_TRUE(GetEntity(registry, ActorHandle::FromParts(kScene, entt::to_integral(actor)), error) == entt::null);
    EXPECT_STREQ(error.GetMessage(), "Earlier failure.");
}

struct CQueryOutput {
    // The count the helpers work on. It starts at 0, and AddOrIncRefComponent raises it, to 1 on
    // the first call.
    int32_t referenceCount = 0;
    std::vector<float> values;
};

// Connected to the registry's signals, it separates real creation and removal of the component
// from mere changes of its count.
struct ConstructionCounter {
    int constructions = 0;
    int destructions = 0;
    void OnConstruct(Registry&, entt::entity) { ++constructions; }
    void OnDestroy(Registry&, entt::entity) { ++destructions; }
};

// The count goes 1, 2, 1, 0, with one construction at the start and one destruction at the end.
TEST(ReferenceCountedComponents, EachReferenceIsDroppedOnce) {
    Registry registry;
    ConstructionCounter counter;
    registry.on_construct<CQueryOutput>().connect<&ConstructionCounter::OnConstruct>(counter);
    registry.on_destroy<CQueryOutput>().connect<&ConstructionCounter::OnDestroy>(counter);
    const entt::entity e = registry.create();
    CQueryOutput& first = ecs::AddOrIncRefComponent<CQueryOutput>(registry, e);
    first.values.push_back(1.0f);
    CQueryOutput& second = ecs::AddOrIncRefComponent<CQueryOutput>(registry, e);
    // The second call hands back the existing component, so data written through the first
    // reference is kept.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.referenceCount, 2);
    EXPECT_EQ(counter.constructions, 1);
    // From 2 to 1: the component and its stored value stay for the remaining holder.
    ecs::DecRefComponent<CQueryOutput>(registry, e);
    ASSERT_TRUE(registry.all_of<CQueryOutput>(e));
    EXPECT_EQ(registry.get<CQueryOutput>(e).referenceCount, 1);
    EXPECT_EQ(registry.get<CQueryOutput>(e).values.size(), 1u);
    // From 1 to 0: the last drop removes the component, which fires the destroy signal once.
    ecs::DecRefComponent<CQueryOutput>(registry, e);
    EXPECT_FALSE(registry.all_of<CQueryOutput>(e));
    EXPECT_EQ(counter.destructions, 1);
}

using ReferenceCountedComponentsTest = testing::LogCaptureTest;

TEST_F(ReferenceCountedComponentsTest, UnpairedDropsAreAssertions) {
    // With recording on, a failed assertion is added to this list and the test continues. The
    // reference is taken once and sees reports made later.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Registry registry;
    const entt::entity e = registry.create();
    ecs::DecRefComponent<CQueryOutput>(registry, e);
    // Added directly and not through AddOrIncRefComponent, so the count is still 0 and the next
    // drop has no reference to give back.
    registry.emplace<CQueryOutput>(e);
    ecs::DecRefComponent<CQueryOutput>(registry, e);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, "comp != nullptr");
    EXPECT_EQ(reports[0].message, "Component not found. Please make sure that DecRefComponent is called exactly once "
                                  "for each call to AddOrIncRefComponent.");
    EXPECT_EQ(reports[1].expression, "comp->referenceCount > 0");
    EXPECT_EQ(reports[1].message, "It should have already been removed.");
    // A component without references does not stay behind.
    EXPECT_FALSE(registry.all_of<CQueryOutput>(e));
}

} // namespace
} // namespace tarvo
