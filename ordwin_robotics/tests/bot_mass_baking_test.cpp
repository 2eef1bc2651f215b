// Link mass properties baked from the engine's body of each link's collision shape.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "cube_model_test.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_context.h"

namespace ordwin::robotics {
namespace {

// Checks that baking turns a link's collision shape into explicit mass, centre of mass and
// inertia, and that links with nothing to bake come through unchanged. CubeLink supplies a link
// whose right answer can be worked out by hand; each test adds a density, a mass or neither, lets
// BakeMassProperties rewrite the bot in place, and compares through ExpectBaked. The engine
// context, the loader and the cube model are taken from the base fixture.
class BotMassBakingTest : public CubeModelTest {
protected:
    // A link whose shape is the cube scaled to 0.1 m and moved by (0.2, 0, 0).
    BotLinkPrefab CubeLink(const char* name) const {
        BotLinkPrefab link;
        link.name = name;
        link.shape = Cube().string();
        link.shapeScale = {0.1f, 0.1f, 0.1f};
        link.shapeTranslation = {0.2f, 0.0f, 0.0f};
        return link;
    }
};

void ExpectBaked(const BotLinkPrefab& link, float mass, float inertia) {
    // All three values must be present before they are dereferenced below. A failed ASSERT leaves
    // this helper but not the calling test, so the later links are still checked.
    ASSERT_TRUE(link.mass && link.centerOfMass && link.momentOfInertia);
    EXPECT_FALSE(link.density.has_value());
    EXPECT_NEAR(*link.mass, mass, 1e-3f);
    const tarvo::NdArray<float, 3> centre{0.2f, 0.0f, 0.0f};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR((*link.centerOfMass)[k], centre[k], 1e-5f);
    }
    // The diagonal sits at indices 0, 3 and 5. The tensor is taken about the centre of mass: a 1
    // kg cube of 0.1 m side has 1 * 0.01 / 6 = 1/600, with nothing added for the 0.2 m offset.
    const tarvo::NdArray<float, 6> tensor{inertia, 0.0f, 0.0f, inertia, 0.0f, inertia};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR((*link.momentOfInertia)[k], tensor[k], 1e-5f) << "inertia " << k;
    }
}

TEST_F(BotMassBakingTest, DensityMassAndDefaultLinksTakeTheirShapesBodyOthersStay) {
    BotPrefab bot;
    bot.links.push_back(CubeLink("density"));
    // The cube's volume is 0.1 * 0.1 * 0.1 = 0.001 cubic metres, so this density gives 1 kg.
    bot.links.back().density = 1000.0f;
    bot.links.push_back(CubeLink("mass"));
    bot.links.back().mass = 2.0f;
    bot.links.push_back(CubeLink("default"));
    bot.links.push_back(CubeLink("given"));
    bot.links.back().mass = 3.0f;
    bot.links.back().centerOfMass = tarvo::NdArray<float, 3>{0.0f, 0.1f, 0.0f};
    bot.links.back().momentOfInertia = tarvo::NdArray<float, 6>{0.5f, 0.0f, 0.0f, 0.5f, 0.0f, 0.5f};
    BotLinkPrefab shapeless;
    shapeless.name = "shapeless";
    shapeless.density = 500.0f;
    bot.links.push_back(shapeless);
    bot.links.push_back(CubeLink("massless"));
    bot.links.back().mass = 0.0f;
    const BotPrefab before = bot;

    tarvo::Error error;
    BakeMassProperties(bot, _context, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    {
        SCOPED_TRACE("Density Only");
        ExpectBaked(bot.links[0], 1.0f, 1.0f / 600.0f);
    }
    {
        SCOPED_TRACE("Mass Only");
        ExpectBaked(bot.links[1], 2.0f, 1.0f / 300.0f);
    }
    {
        SCOPED_TRACE("Default: the engine's default density");
        ExpectBaked(bot.links[2], 1.0f, 1.0f / 600.0f);
    }
    // Values given in full are compared exactly, without a tolerance: they must be left alone, not
    // recomputed to something close.
    EXPECT_EQ(*bot.links[3].mass, *before.links[3].mass);
    EXPECT_EQ(*bot.links[3].centerOfMass, *before.links[3].centerOfMass);
    EXPECT_EQ(*bot.links[3].momentOfInertia, *before.links[3].momentOfInertia);
    EXPECT_EQ(bot.links[4].density, before.links[4].density);
    EXPECT_FALSE(bot.links[4].mass.has_value());
    {
        SCOPED_TRACE("a mass of 0, a URDF link without an inertial: Default");
        ExpectBaked(bot.links[5], 1.0f, 1.0f / 600.0f);
    }
}

TEST_F(BotMassBakingTest, AFailureLeavesEveryLinkAsItWas) {
    BotPrefab bot;
    bot.links.push_back(CubeLink("good"));
    bot.links.back().density = 1000.0f;
    bot.links.push_back(CubeLink("missing"));
    // The bad link comes second, so the good one ahead of it shows whether results are written
    // back before every link has succeeded.
    bot.links.back().shape = (_folder / "absent.tarvo.h5").string();
    tarvo::Error error;
    BakeMassProperties(bot, _context, _loader, error);
    EXPECT_FALSE(error.IsOK());
    EXPECT_EQ(bot.links[0].density, std::optional<float>(1000.0f));
    EXPECT_FALSE(bot.links[0].mass.has_value());

    tarvo::Error noContext;
    BakeMassProperties(bot, nullptr, _loader, noContext);
    EXPECT_STREQ(noContext.GetMessage(), "Baking mass properties needs an engine context.");
}

TEST_F(BotMassBakingTest, ModBotsBakeTheLinksTheyAttachOrPutInPlace) {
    ModBotPrefab modBot;
    AttachLink attach;
    attach.link = CubeLink("attached");
    attach.link.density = 1000.0f;
    modBot.modifications.emplace_back(attach);
    ReplaceLink replace;
    replace.link = CubeLink("replacement");
    replace.link.mass = 2.0f;
    modBot.modifications.emplace_back(replace);
    // This modification names a bot file and holds no link. The test creates no such file, yet
    // baking must succeed and keep the path.
    AttachBot other;
    other.path = "other.ordwin_bot";
    modBot.modifications.emplace_back(other);

    tarvo::Error error;
    BakeMassProperties(modBot, _context, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectBaked(std::get<AttachLink>(modBot.modifications[0]).link, 1.0f, 1.0f / 600.0f);
    ExpectBaked(std::get<ReplaceLink>(modBot.modifications[1]).link, 2.0f, 1.0f / 300.0f);
    EXPECT_EQ(std::get<AttachBot>(modBot.modifications[2]).path, "other.ordwin_bot");
}

} // namespace
} // namespace ordwin::robotics
