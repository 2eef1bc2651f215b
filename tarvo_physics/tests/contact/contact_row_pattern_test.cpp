// An island's contact rows go into the matrix kept for its pairs: while the pairs and their index
// lists hold, each assembly writes into the kept pattern, and what it writes is bit for bit what a
// first build (rows, graph and matrix made afresh, every block placed by a search of the pattern)
// gives. A new contact builds the pattern again.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "contact/tarvo_contact_island_assembly.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_island_members.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr double kStep = 0.002;

using testing::ContextPtr;
using testing::RegistryOf;

Scene* TwoCubesOnSlope(Context* context) {
    return testing::CubesOnSlope(context, 2);
}

// The pattern builds of every island's contact block, summed.
uint64_t PatternBuilds(Scene* scene) {
    uint64_t sum = 0;
    auto& registry = RegistryOf(scene);
    for (const entt::entity island : registry.view<CIslandContactSnle>()) {
        sum += ContactRowPatternBuilds(registry.get<CIslandContactSnle>(island));
    }
    return sum;
}

// How every island's rigid pairs came by their slots, summed.
ContactSlotCounts SlotCounts(Scene* scene) {
    ContactSlotCounts sum;
    auto& registry = RegistryOf(scene);
    for (const entt::entity island : registry.view<CIslandContactSnle>()) {
        const ContactSlotCounts c = ContactRowSlotCounts(registry.get<CIslandContactSnle>(island));
        sum.searched += c.searched;
        sum.kept += c.kept;
        sum.moved += c.moved;
    }
    return sum;
}

TEST(ContactRowPattern, EveryAssemblyWritesWhatAFirstBuildWrites) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        int32_t workers;
        int steps;
        // The scene is one island from the first step on, so its block's builds are all there were.
        bool oneIsland;
        // Its pairs come and go while most stay: most rigid pairs carry their slots into a build.
        bool settling;
    };
    const Case cases[] = {
        {"resting ten-cube stack", &testing::RestingStack, 0, 200, true, false},
        {"250-cube pile settling", &testing::Pile250, 3, 200, false, true},
        {"two cubes sliding down a slope", &TwoCubesOnSlope, 0, 200, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr context(CreateContext(c.workers));
        Scene* scene = c.make(context.get());
        const CContactRowsCheck check;
        RegistryOf(scene).ctx().insert_or_assign(check);
        for (int s = 0; s < c.steps; ++s) {
            scene->Step(kStep);
        }
        const ContactRowsComparison& compared = *check.comparison;
        std::printf("%s: %lld assemblies compared, %lld of a derivative (%lld into a kept pattern), %lld pairs, "
                    "%llu pattern builds\n",
                    c.name, static_cast<long long>(compared.assemblies), static_cast<long long>(compared.withMatrix),
                    static_cast<long long>(compared.kept),
                    static_cast<long long>(compared.pairs), static_cast<unsigned long long>(PatternBuilds(scene)));
        const ContactSlotCounts slots = SlotCounts(scene);
        std::printf("%s: rigid pairs' slots %llu searched, %llu kept, %llu moved with their rows\n", c.name,
                    static_cast<unsigned long long>(slots.searched), static_cast<unsigned long long>(slots.kept),
                    static_cast<unsigned long long>(slots.moved));
        if (c.settling) {
            // The comparison below holds every slot so carried to what a search finds.
            EXPECT_GT(slots.moved, 0u) << "no slots moved with their rows into a pattern built anew";
            EXPECT_LT(slots.searched, slots.kept + slots.moved) << "most pairs searched again";
        }
        EXPECT_GT(compared.assemblies, c.steps) << "the check ran at the assemblies";
        EXPECT_GT(compared.kept, compared.withMatrix / 2) << "assemblies wrote into a kept pattern";
        if (c.oneIsland) {
            // Every assembly of a derivative writes into a kept pattern but those that build it.
            EXPECT_EQ(compared.kept + int64_t(PatternBuilds(scene)), compared.withMatrix);
        }
        EXPECT_EQ(compared.mismatches, 0) << compared.firstMismatch;
    }
}

TEST(ContactRowPattern, KeptWhileThePairsHoldAndBuiltAgainWhenAContactAppears) {
    ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "landing");
    scene->SetForceSingleIsland(true);
    Error error;
    const ShapeHandle shape = testing::CentredCube(context.get(), error);
    TransformRT pose;
    // Two cubes resting one on the other, and a third 0.35 m above them (clear of their pair sets'
    // reach for the first 0.2 s).
    for (const NdArray<float, 3>& at : {NdArray<float, 3>{0.0f, 0.0f, 0.05f}, NdArray<float, 3>{0.0f, 0.0f, 0.15f},
                                        NdArray<float, 3>{0.0f, 0.0f, 0.6f}}) {
        pose.translation = at;
        scene->CreateRigidActor(testing::ContactCube(shape, pose), error);
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int s = 0; s < 50; ++s) {
        scene->Step(kStep);
    }
    const uint64_t apart = PatternBuilds(scene);
    EXPECT_GE(apart, 1u) << "the stacked cubes' pair built a pattern";
    // Falling for 0.1 s more, still clear of the stack: the same pairs.
    for (int s = 0; s < 50; ++s) {
        scene->Step(kStep);
    }
    EXPECT_EQ(PatternBuilds(scene), apart) << "built again while the pairs held";
    // Landed after about 0.27 s, and at rest after 0.9 s more.
    for (int s = 0; s < 500; ++s) {
        scene->Step(kStep);
    }
    const uint64_t landed = PatternBuilds(scene);
    EXPECT_GT(landed, apart) << "the new pair built the pattern again";
    for (int s = 0; s < 200; ++s) {
        scene->Step(kStep);
    }
    EXPECT_EQ(PatternBuilds(scene), landed) << "built again at rest";
    std::printf("pattern builds: %llu with the cubes apart, %llu once landed\n",
                static_cast<unsigned long long>(apart), static_cast<unsigned long long>(landed));
}

// What the pairs read of their actors is looked up once a step while they hold: contact parameters
// set between steps reach every assembly of the next step.
TEST(ContactRowPattern, ContactParametersSetBetweenStepsReachTheNextStep) {
    ContextPtr context(CreateContext(0));
    Scene* scene = testing::RestingStack(context.get());
    const CContactRowsCheck check;
    RegistryOf(scene).ctx().insert_or_assign(check);
    for (int s = 0; s < 20; ++s) {
        scene->Step(kStep);
    }
    std::vector<Actor*> cubes;
    scene->ForEachActor([&cubes](Actor* actor) {
        if (std::string(actor->GetName()) == "cube") {
            cubes.push_back(actor);
        }
    });
    ASSERT_EQ(cubes.size(), 10u);
    const int64_t before = check.comparison->kept;
    Error error;
    for (int round = 0; round < 4; ++round) {
        // Every other cube, then the others: stiffer and slipperier, then back.
        for (size_t i = size_t(round % 2); i < cubes.size(); i += 2) {
            ContactParams params = cubes[i]->GetContactParams(error);
            params.coulombFrictionCoefficient = round < 2 ? 0.2f : 1.0f;
            params.penaltyCoefficient *= round < 2 ? 2.0f : 0.5f;
            cubes[i]->SetContactParams(params, error);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int s = 0; s < 5; ++s) {
            scene->Step(kStep);
        }
    }
    const ContactRowsComparison& compared = *check.comparison;
    EXPECT_GT(compared.kept, before) << "assemblies after the changes wrote into the kept pattern";
    EXPECT_EQ(compared.mismatches, 0) << compared.firstMismatch;

    // A restored state takes the scene back to an earlier step, whose number comes again: the
    // parameters set after the restore still reach it.
    const StateHandle state = scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    scene->Step(kStep);
    scene->RestoreState(state, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (Actor* cube : cubes) {
        ContactParams params = cube->GetContactParams(error);
        params.coulombFrictionCoefficient = 0.3f;
        params.penaltyCoefficient *= 3.0f;
        cube->SetContactParams(params, error);
    }
    for (int s = 0; s < 3; ++s) {
        scene->Step(kStep);
    }
    EXPECT_EQ(compared.mismatches, 0) << compared.firstMismatch;
}

} // namespace
} // namespace tarvo
