// Contact between a bot's links: the engine's own rule for joined links as the library predicts it,
// the bot's contact overrides on a live bot, and the probe that reports touching links.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cube_model_test.h"
#include "ordwin_robotics/bot_contact_probe.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {
namespace {

using tarvo::ArticulatedJointType;

class BotContactTest : public CubeModelTest {
protected:
    void SetUp() override {
        CubeModelTest::SetUp();
        _robotics = CreateRoboticsContext();
    }
    void TearDown() override {
        _robotics.reset();
        CubeModelTest::TearDown();
    }
    // Appends a link with its joint; a link with a box is a 0.1 m cube at the offset.
    void AddLink(BotPrefab& bot, const char* name, int32_t parent, ArticulatedJointType type, bool box,
                 tarvo::NdArray<float, 3> offset = {}) const {
        BotLinkPrefab& link = bot.links.emplace_back();
        link.name = name;
        link.parentLink = parent;
        if (box) {
            link.shape = Cube().string();
            link.shapeScale = {0.1f, 0.1f, 0.1f};
            link.shapeTranslation = offset;
        }
        BotJointPrefab& joint = bot.joints.emplace_back();
        joint.name = std::string(name) + "_joint";
        joint.type = type;
        joint.axis = {1.0f, 0.0f, 0.0f};
        // Links spread along z, so that only the probe's own fixture overlaps.
        joint.parentLinkFromJoint.translation = {0.0f, 0.0f, parent < 0 ? 0.0f : 0.5f};
    }
    // Joined links of every kind the engine's walk tells apart: through one joint, a shapeless
    // link, a welded joint, and a link that carries only a mass.
    BotPrefab JoinedBot() const {
        BotPrefab bot;
        bot.name = "joined";
        AddLink(bot, "base", -1, ArticulatedJointType::Hard, true);
        AddLink(bot, "a", 0, ArticulatedJointType::Revolute, true);
        AddLink(bot, "hollow", 1, ArticulatedJointType::Revolute, false);
        AddLink(bot, "c", 2, ArticulatedJointType::Revolute, true);
        AddLink(bot, "d", 3, ArticulatedJointType::Hard, true);
        AddLink(bot, "e", 4, ArticulatedJointType::Revolute, true);
        AddLink(bot, "weight", 0, ArticulatedJointType::Prismatic, false);
        bot.links.back().mass = 1.0f;
        // Its mass's small cube beside link a's box, not in it: links whose shapes overlap where
        // the bot is built stop colliding too, which the joints' rule does not tell.
        bot.joints.back().parentLinkFromJoint.translation = {0.5f, 0.0f, 0.5f};
        AddLink(bot, "g", 6, ArticulatedJointType::Revolute, true);
        return bot;
    }
    tarvo::Span<const tarvo::ActorHandle> Links(const Bot& bot) {
        tarvo::Error error;
        const tarvo::Span<const tarvo::ActorHandle> links = bot.GetArticulatedActor()->GetNestedLinkActors(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return links;
    }

    std::unique_ptr<RoboticsContext> _robotics;
};

TEST_F(BotContactTest, ImplicitRuleMatchesTheEngineForEveryPair) {
    const BotPrefab prefab = JoinedBot();
    tarvo::Scene* scene = _context->CreateScene("joined");
    tarvo::Error error;
    std::unique_ptr<Bot> bot = CreateBot(scene, prefab, *_robotics, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(bot, nullptr);
    const tarvo::Span<const tarvo::ActorHandle> links = Links(*bot);
    ASSERT_EQ(links.size(), prefab.links.size());
    const int32_t n = static_cast<int32_t>(prefab.links.size());
    int32_t disabled = 0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            if (i == j) {
                continue;
            }
            SCOPED_TRACE(prefab.links[i].name + " / " + prefab.links[j].name);
            const bool implicit = IsContactImplicitlyDisabled(prefab, i, j);
            EXPECT_EQ(implicit, IsContactImplicitlyDisabled(prefab, j, i));
            EXPECT_EQ(scene->IsActorContactEnabled(links[i], links[j], error), !implicit);
            disabled += implicit ? 1 : 0;
        }
    }
    // base-a, a-c (across the shapeless link), c-d, c-e (across the weld), d-e, base-weight, weight-g.
    EXPECT_EQ(disabled, 2 * 7);
    EXPECT_TRUE(IsContactImplicitlyDisabled(prefab, 1, 3));
    EXPECT_TRUE(IsContactImplicitlyDisabled(prefab, 3, 5));
    EXPECT_FALSE(IsContactImplicitlyDisabled(prefab, 0, 7));
    EXPECT_FALSE(IsContactImplicitlyDisabled(prefab, 0, 99));
    DestroyBot(scene, bot);
    _context->DestroyScene(scene);
}

TEST_F(BotContactTest, LiveBotsHonourTheirContactOverrides) {
    BotPrefab prefab = JoinedBot();
    prefab.contactOverrides.push_back({"a", "e", false});
    prefab.contactOverrides.push_back({"base", "a", true});
    prefab.contactOverrides.push_back({"a", "nowhere", false});
    tarvo::Scene* scene = _context->CreateScene("live");
    tarvo::Error error;
    std::unique_ptr<Bot> bot = _robotics->CreateBot(*scene, prefab, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const tarvo::Span<const tarvo::ActorHandle> links = Links(*bot);
    EXPECT_FALSE(scene->IsActorContactEnabled(links[1], links[5], error));
    EXPECT_FALSE(scene->IsActorContactEnabled(links[5], links[1], error));
    EXPECT_TRUE(scene->IsActorContactEnabled(links[0], links[1], error));
    EXPECT_TRUE(scene->IsActorContactEnabled(links[1], links[0], error));
    // Pairs no override names keep the engine's rule.
    EXPECT_FALSE(scene->IsActorContactEnabled(links[3], links[4], error));
    EXPECT_TRUE(scene->IsActorContactEnabled(links[1], links[4], error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    _robotics->DestroyBot(*scene, bot);
    _context->DestroyScene(scene);
}

// Base at the origin; a slider along x whose welded tip clears the base at pose 0, where the bot
// is built (a pair overlapping there would not collide at all), overlaps it at -0.15 and clears it
// again at 0.5. The slider's own box sits well away.
TEST_F(BotContactTest, ProbeReportsLinksOverlappingInAPoseAndNothingOnceApart) {
    BotPrefab bot;
    bot.name = "slider";
    AddLink(bot, "base", -1, ArticulatedJointType::Hard, true);
    AddLink(bot, "slider", 0, ArticulatedJointType::Prismatic, true, {0.0f, 0.5f, 0.0f});
    AddLink(bot, "tip", 1, ArticulatedJointType::Hard, true, {0.2f, 0.0f, 0.0f});
    for (BotJointPrefab& joint : bot.joints) {
        joint.parentLinkFromJoint.translation = {};
    }
    bot.joints[1].minLimit = tarvo::NdArray<float, 3>{-1.0f, 0.0f, 0.0f};
    bot.joints[1].maxLimit = tarvo::NdArray<float, 3>{1.0f, 0.0f, 0.0f};
    bot.defaultPose = {0.0f};
    tarvo::Error error;
    BotContactProbe probe(bot, _context, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_TRUE(probe.HasBot());
    const float overlapping[] = {-0.15f};
    const tarvo::DynamicArray<LinkPair> touching = probe.DetectCollidingLinks(overlapping, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(touching.size(), 1u);
    EXPECT_EQ(touching[0], LinkPair(0, 2));
    const float apart[] = {0.5f};
    EXPECT_TRUE(probe.DetectCollidingLinks(apart, error).empty());
    EXPECT_TRUE(probe.DetectCollidingLinks(bot.defaultPose, error).empty());
    // And back: the probe carries nothing over from one pose to the next.
    EXPECT_EQ(probe.DetectCollidingLinks(overlapping, error).size(), 1u);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    // A disabling override hides the pair from the probe, as it does in the live bot.
    bot.contactOverrides.push_back({"tip", "base", false});
    tarvo::Scene* scene = nullptr;
    {
        BotContactProbe filtered(bot, _context, _loader, error);
        EXPECT_TRUE(filtered.DetectCollidingLinks(overlapping, error).empty());
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        scene = filtered.GetBotActor()->GetScene();
        EXPECT_STREQ(scene->GetName(), "BotContactProbe");
        EXPECT_TRUE(_context->IsValidScene(scene));
    }
    EXPECT_FALSE(_context->IsValidScene(scene));
}

// A tip welded to an arm whose box sits aside, the tip's box overlapping the base's where the bot
// is built: the engine keeps the pair from colliding, and a contact override the bot's file gives
// for it switches it on again.
TEST_F(BotContactTest, AnOverrideSwitchesOnAPairThatOverlapsWhereTheBotIsBuilt) {
    BotPrefab bot;
    bot.name = "overlapping";
    AddLink(bot, "base", -1, ArticulatedJointType::Hard, true);
    AddLink(bot, "arm", 0, ArticulatedJointType::Revolute, true, {0.0f, 0.5f, 0.0f});
    AddLink(bot, "tip", 1, ArticulatedJointType::Hard, true, {0.05f, 0.0f, -1.0f});
    for (const bool overridden : {false, true}) {
        SCOPED_TRACE(overridden);
        if (overridden) {
            bot.contactOverrides.push_back({"tip", "base", true});
        }
        tarvo::Scene* scene = _context->CreateScene("overlapping");
        tarvo::Error error;
        std::unique_ptr<Bot> live = _robotics->CreateBot(*scene, bot, _loader, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const tarvo::Span<const tarvo::ActorHandle> links = Links(*live);
        ASSERT_EQ(links.size(), 3u);
        EXPECT_FALSE(IsContactImplicitlyDisabled(bot, 0, 2)) << "no joint rule keeps them apart";
        EXPECT_EQ(scene->IsActorContactEnabled(links[0], links[2], error), overridden);
        EXPECT_EQ(scene->IsActorContactEnabled(links[2], links[0], error), overridden);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        _robotics->DestroyBot(*scene, live);
        _context->DestroyScene(scene);
    }
}

TEST_F(BotContactTest, ProbeFailuresAreReported) {
    BotPrefab bot = JoinedBot();
    {
        tarvo::Error error;
        BotContactProbe probe(bot, nullptr, _loader, error);
        EXPECT_STREQ(error.GetMessage(), "BotContactProbe: null context");
        EXPECT_FALSE(probe.HasBot());
        tarvo::Error detect;
        EXPECT_TRUE(probe.DetectCollidingLinks({}, detect).empty());
        EXPECT_STREQ(detect.GetMessage(), "BotContactProbe::DetectCollidingLinks: invalid probe");
    }
    {
        // A shape that cannot be read: the bot cannot be added.
        bot.links[3].shape = (_folder / "absent.tarvo.h5").string();
        tarvo::Error error;
        BotContactProbe probe(bot, _context, _loader, error);
        EXPECT_FALSE(error.IsOK());
        EXPECT_FALSE(probe.HasBot());
    }
    {
        // An error already held: nothing is done.
        tarvo::Error error;
        TARVO_SET_ERROR(error, "earlier");
        BotContactProbe probe(JoinedBot(), _context, _loader, error);
        EXPECT_STREQ(error.GetMessage(), "earlier");
        EXPECT_FALSE(probe.HasBot());
    }
}

} // namespace
} // namespace ordwin::robotics
