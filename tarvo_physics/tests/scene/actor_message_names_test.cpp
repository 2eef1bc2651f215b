// Messages name an actor by its name, and one without a name by its kind and its index among the
// actors its scene made, so that a program that names no actor can tell which one is meant.
#include <gtest/gtest.h>

#include <string>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

class ActorMessageNames : public testing::LogCaptureTest {};

entt::entity EntityOf(Actor* actor) {
    return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
}

// A static 1 cm wall, then a 0.1 m cube 0.3 m before it at 2,000 m/s (no stiffer contact holds
// it), gravity off, both named `name` or unnamed.
void ThrowThroughAWall(Context* context, const char* wallName, const char* cubeName) {
    Scene* scene = context->CreateScene("head-on");
    scene->SetGravity({0.0f, 0.0f, 0.0f});
    Error error;
    RigidActorParams wall;
    wall.name = wallName;
    wall.isStatic = true;
    wall.shape = testing::BoxSurfaceShape(context, {0.0f, -1.0f, -1.0f}, {0.01f, 2.0f, 2.0f}, error);
    wall.colliderType = ColliderType::Mesh;
    scene->CreateRigidActor(wall, error);
    RigidActorParams cube;
    cube.name = cubeName;
    cube.shape = testing::CentredCube(context, error);
    cube.mass = 1.0f;
    cube.worldFromLocal.translation = {-0.3f, 0.0f, 0.0f};
    cube.linearVelocity = NdArray<float, 3>{2000.0f, 0.0f, 0.0f};
    scene->CreateRigidActor(cube, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int step = 0; step < 3; ++step) {
        scene->Step(0.01);
    }
    context->DestroyScene(scene);
}

// The head-on Warning of a cube that would pass through a wall: unnamed, "rigid actor 1" and
// "rigid actor 0" (it said "Actor 'no name' would have passed through 'no name'"); named, their
// names.
TEST_F(ActorMessageNames, TheHeadOnWarningNamesUnnamedActorsByKindAndIndex) {
    testing::ContextPtr context(CreateContext(0));
    ThrowThroughAWall(context.get(), "", "");
    EXPECT_EQ(CountMessagesWith("Actor 'rigid actor 1' would have passed through 'rigid actor 0' in this step"), 1);
    EXPECT_EQ(CountMessagesWith("no name"), 0);
    ThrowThroughAWall(context.get(), "wall", "cube");
    EXPECT_EQ(CountMessagesWith("Actor 'cube' would have passed through 'wall' in this step"), 1);
}

// The index counts every actor the scene made, in the order made, of every kind; a destroyed
// actor's index is not given again.
TEST_F(ActorMessageNames, TheIndexIsThePlaceInTheOrderTheSceneMadeItsActors) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("names");
    const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    Error error;
    RigidActorParams box;
    box.shape = testing::CentredCube(context.get(), error);
    box.mass = 1.0f;
    Actor* first = scene->CreateRigidActor(box, error);
    Actor* soft = scene->CreateSoftActor(testing::SoftCubeParams(context.get(), "", {0.0f, 0.0f, 1.0f}, error), error);
    box.name = "named";
    Actor* named = scene->CreateRigidActor(box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    scene->DestroyActor(first->GetHandle());
    box.name.clear();
    box.worldFromLocal.translation = {0.0f, 0.0f, 2.0f};
    Actor* last = scene->CreateRigidActor(box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(ActorNameForMessages(registry, EntityOf(soft)), "soft actor 1");
    EXPECT_EQ(ActorNameForMessages(registry, EntityOf(named)), "named");
    EXPECT_EQ(ActorNameForMessages(registry, EntityOf(last)), "rigid actor 3");
    EXPECT_STREQ(last->GetName(), "") << "the actor's own name stays as made";
}

} // namespace
} // namespace tarvo
