/*
 * Exercises how a scene creates, looks up, lists and destroys actors, and how an actor answers
 * from the components of its entity. Creation runs through small lambdas that emplace components
 * on a new entity, so that success, failure and incomplete actors can each be staged without a
 * real actor kind. The fixture builds a new context and scene for every test, and its helpers
 * create actors, fail half-way, walk the scene and collect warnings. Results are checked twice
 * over, through the scene's own calls and in the entity registry behind them. Captured log
 * messages add up over a test, so checks for silence or for an exact list of warnings depend on
 * everything logged before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "context_fixtures.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_actor.h"
#include "tarvo_common_components.h"
#include "tarvo_group.h"
#include "tarvo_island.h"
#include "tarvo_scene_impl.h"
#include "tarvo_simulation.h"

namespace tarvo {
namespace {

using testing::ContextPtr;

// Compared for equality with what Warnings() returns, so a change to the wording of the logged
// text must be made here as well.
constexpr const char* kForeignGet = "Ignoring attempt to get an actor using an ActorHandle from a different scene.";
constexpr const char* kForeignDestroy =
    "Ignoring attempt to destroy an actor using an ActorHandle from a different scene.";

// Drives the scene's creation frame with small initialisers, before any actor kind exists.
class ActorFrameTest : public testing::LogCaptureTest {
protected:
    // The base set-up comes first and the context before the scene, which is made by it. The cast
    // is unchecked: it relies on CreateContext giving a context whose scenes are SceneImpl
    // objects.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("scene"));
    }

    entt::basic_registry<entt::entity>& Registry() { return _scene->GetRegistry(); }

    // The rigid order: the handle object exists before the initialiser, the count goes up before
    // the island; static actors get no island.
    static SceneImpl::ActorCreation RigidOrder(bool isStatic) { return {true, !isStatic, true}; }
    // The deformable order: the handle object after the initialiser, always an island.
    static SceneImpl::ActorCreation DeformableOrder() { return {false, true, false}; }

    // Emplaces what the consistency checks need of an actor of its kind.
    Actor* Create(const std::string& name, bool isStatic = false) {
        // A failure is only recorded by the EXPECT below, not fatal, so the pointer goes back to
        // the caller even then. Most callers use it without a null check.
        Error error;
        Actor* actor = _scene->CreateActorWithInitializer(
            RigidOrder(isStatic),
            [&](entt::entity e, Error&) {
                auto& info = Registry().emplace<CActorInfo>(e);
                info.name = name;
                info.type = ActorType::Rigid;
                // Not needed for an island or a handle, but the contact parameter test reads,
                // replaces and finally removes this component.
                Registry().emplace<ContactParams>(e);
                // A dynamic actor without a convergence status is reported by the consistency
                // checks. A static one does without it, and its GetConvergenceStatus() then
                // answers None.
                if (isStatic) {
                    Registry().emplace<TagStaticActor>(e);
                } else {
                    Registry().emplace<CConvergenceStatus>(e);
                }
            },
            error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // Fills part of the entity, then fails.
    Actor* CreateFailing(const SceneImpl::ActorCreation& order, Error& error) {
        // The error belongs to the caller. If it already holds a failure on entry, the creation
        // stops before making an entity.
        return _scene->CreateActorWithInitializer(
            order,
            [&](entt::entity e, Error& err) {
                // Two components go in before the error is set, so the frame has a partly filled
                // entity to undo and not just an empty one.
                Registry().emplace<CActorInfo>(e);
                Registry().emplace<CConvergenceStatus>(e);
                TARVO_SET_ERROR(err, "initialiser failed");
            },
            error);
    }

    // The entity value is the low half of the handle and carries the version along with the index,
    // so the result names exactly one generation of a slot.
    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Keeps the pointers in the order of the visits, which lets tests compare the walk itself and
    // not just the set of actors.
    std::vector<Actor*> Walk() {
        std::vector<Actor*> actors;
        _scene->ForEachActor([&](Actor* actor) { actors.push_back(actor); });
        return actors;
    }

    // Messages on other channels are passed over, so an empty result does not mean that nothing
    // was logged. Tests that need full silence ask Messages() instead.
    std::vector<std::string> Warnings() {
        std::vector<std::string> texts;
        for (const testing::LoggedMessage& message : Messages()) {
            if (message.channel == LogChannel::Warning) {
                // Cuts trailing newlines. For "text\n" the last other character is at 3, so four
                // characters are kept. If there is none, npos + 1 wraps to 0 and the result is an
                // empty string.
                texts.push_back(message.message.substr(0, message.message.find_last_not_of('\n') + 1));
            }
        }
        return texts;
    }

    // Holds the context for the length of the test. The raw scene pointer below is not freed by
    // the fixture and must not be used once the context is gone.
    ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

TEST_F(ActorFrameTest, ASuccessfulCreationIsCountedCompleteAndFoundAgain) {
    // Both orders run in the same scene, so the count is compared with its value before each pass:
    // 0 to 1, then 1 to 2.
    for (const bool interfaceFirst : {true, false}) {
        SCOPED_TRACE(interfaceFirst);
        const int32_t before = _scene->GetNumActors();
        bool interfaceSeenByInitializer = false;
        Error error;
        Actor* actor = _scene->CreateActorWithInitializer(
            interfaceFirst ? RigidOrder(false) : DeformableOrder(),
            [&](entt::entity e, Error&) {
                // Sampled while the initialiser runs, because afterwards both orders have the
                // handle object and could no longer be told apart.
                interfaceSeenByInitializer = Registry().all_of<CActorInterface>(e);
                Registry().emplace<CActorInfo>(e).type = ActorType::Soft;
                Registry().emplace<CConvergenceStatus>(e);
            },
            error);
        ASSERT_NE(actor, nullptr);
        EXPECT_EQ(interfaceSeenByInitializer, interfaceFirst);
        EXPECT_EQ(_scene->GetNumActors(), before + 1);
        const entt::entity e = EntityOf(actor);
        EXPECT_TRUE(Registry().all_of<TagFullyInitialized>(e));
        // Every non-static actor is the top-level member of an island of its own.
        const auto* member = Registry().try_get<CIslandMemberInfo>(e);
        ASSERT_NE(member, nullptr);
        EXPECT_TRUE(Registry().all_of<TagIsland>(member->island));
        // The scene's handle fills the upper 32 bits and the entity the lower 32. Scene 3 with
        // entity 5, for example, gives 3 * 4294967296 + 5 = 12884901893.
        EXPECT_EQ(actor->GetHandle().value, (_scene->GetHandle().value << 32) | entt::to_integral(e));
        EXPECT_EQ(_scene->GetActor(actor->GetHandle()), actor);
        EXPECT_EQ(static_cast<const Scene*>(_scene)->GetActor(actor->GetHandle()), actor);
    }

    Actor* fixed = Create("ground", true);
    EXPECT_FALSE(Registry().all_of<CIslandMemberInfo>(EntityOf(fixed)));
    // Two actors from the loop and the static one: an actor without an island still counts.
    EXPECT_EQ(_scene->GetNumActors(), 3);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ActorFrameTest, AFailedInitializerLeavesNothingAndItsIndexIsReusedWithANewerVersion) {
    // One finished actor stays in the scene, so the checks below also show that undoing a failed
    // creation leaves its neighbours alone.
    Create("first");
    for (const SceneImpl::ActorCreation& order : {RigidOrder(false), DeformableOrder()}) {
        // Taken anew for each order. An entity or island left over from the failed creation would
        // make the later figures larger.
        const size_t alive = Registry().alive();
        const size_t islands = Registry().storage<TagIsland>().size();
        Error error;
        EXPECT_EQ(CreateFailing(order, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), "initialiser failed");
        EXPECT_EQ(_scene->GetNumActors(), 1);
        EXPECT_EQ(Registry().alive(), alive);
        EXPECT_EQ(Registry().storage<TagIsland>().size(), islands);
        EXPECT_EQ(Registry().storage<CActorInterface>().size(), 1u);
    }
    // The index freed last is the one handed out next.
    Error error;
    Actor* failed = nullptr;
    entt::entity failedEntity = entt::null;
    _scene->CreateActorWithInitializer(
        RigidOrder(false),
        [&](entt::entity e, Error& err) {
            failedEntity = e;
            // The handle object can be fetched here only because the rigid order makes it before
            // the initialiser. After the failure the pointer is compared with null and never
            // followed.
            failed = Registry().get<CActorInterface>(e).actor.get();
            Registry().emplace<CActorInfo>(e);
            TARVO_SET_ERROR(err, "initialiser failed");
        },
        error);
    ASSERT_NE(failed, nullptr);
    // The failed creation returned no actor to ask for a handle, so one is put together from the
    // scene's value and the entity noted in the lambda.
    const ActorHandle stale = ActorHandle::FromParts(_scene->GetHandle().value, entt::to_integral(failedEntity));

    Actor* next = Create("next");
    const entt::entity reused = EntityOf(next);
    // A reused slot keeps its index but gets a higher version. That difference alone makes the
    // stale handle find nothing, although a live actor now sits at the same index.
    EXPECT_EQ(entt::to_entity(reused), entt::to_entity(failedEntity));
    EXPECT_GT(entt::to_version(reused), entt::to_version(failedEntity));
    EXPECT_EQ(_scene->GetActor(stale), nullptr);
    EXPECT_EQ(_scene->GetActor(next->GetHandle()), next);
    EXPECT_TRUE(Messages().empty());

    // A failure already in the error creates nothing at all.
    const size_t alive = Registry().alive();
    EXPECT_EQ(CreateFailing(RigidOrder(false), error), nullptr);
    EXPECT_EQ(Registry().alive(), alive);
}

TEST_F(ActorFrameTest, TheConsistencyChecksCatchAnIncompleteActor) {
    // The reference follows the recorder's list as it grows. Entry 0 comes from the first creation
    // below, so the reports of the second one are read from index 1.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Error error;
    _scene->CreateActorWithInitializer(
        DeformableOrder(), [&](entt::entity e, Error&) { Registry().emplace<CActorInfo>(e); }, error);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "_registry.all_of<CConvergenceStatus>(e)");
    EXPECT_EQ(reports[0].message, "Missing required CConvergenceStatus component.");

    _scene->CreateActorWithInitializer(
        RigidOrder(true),
        [&](entt::entity e, Error&) {
            // No ContactParams this time, unlike in Create(), and a contact tag that a static
            // actor must not have.
            Registry().emplace<CActorInfo>(e);
            Registry().emplace<TagStaticActor>(e);
            Registry().emplace<TagUseContact>(e);
        },
        error);
    // A set makes the check independent of the order of the reports and of how often the same
    // message is repeated.
    std::set<std::string> messages;
    for (size_t i = 1; i < reports.size(); ++i) {
        messages.insert(reports[i].message);
    }
    EXPECT_EQ(messages, (std::set<std::string>{"Missing required component", "Static actor should not have "
                                                                               "TagUseContact"}));
}

TEST_F(ActorFrameTest, HandlesOfOtherScenesWarnWhileZeroAndStaleHandlesAreSilent) {
    Actor* actor = Create("a");
    const ActorHandle handle = actor->GetHandle();
    // The entity part is that of a live actor, so only the scene part can be the reason for the
    // refusal. Without the scene check this handle would reach the actor "a".
    const ActorHandle foreign = ActorHandle::FromParts(handle.GetSceneHandleValue() + 1, handle.GetEntityValue());
    EXPECT_EQ(_scene->GetActor(ActorHandle{}), nullptr);
    _scene->DestroyActor(ActorHandle{});
    EXPECT_TRUE(Messages().empty());

    EXPECT_EQ(_scene->GetActor(foreign), nullptr);
    _scene->DestroyActor(foreign);
    EXPECT_EQ(Warnings(), (std::vector<std::string>{kForeignGet, kForeignDestroy}));
    EXPECT_EQ(_scene->GetNumActors(), 1);

    // Entity zero (the scene's watchdog) and an index never used are no actors.
    EXPECT_EQ(_scene->GetActor(ActorHandle::FromParts(handle.GetSceneHandleValue(), 0)), nullptr);
    EXPECT_EQ(_scene->GetActor(ActorHandle::FromParts(handle.GetSceneHandleValue(), 4000)), nullptr);

    _scene->DestroyActor(handle);
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(_scene->GetActor(handle), nullptr);
    // A second destruction with the same handle must not lower the count below 0 or add to the two
    // warnings already logged.
    _scene->DestroyActor(handle);
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(Warnings().size(), 2u);
}

TEST_F(ActorFrameTest, DestructionRemovesTheIslandAndRefusesOwnedLinks) {
    Actor* actor = Create("a");
    const entt::entity e = EntityOf(actor);
    // Read before the destruction, since the component that names the island disappears with the
    // actor's entity.
    const entt::entity island = Registry().get<CIslandMemberInfo>(e).island;
    _scene->DestroyActor(actor->GetHandle());
    EXPECT_FALSE(Registry().valid(e));
    EXPECT_FALSE(Registry().valid(island));

    // A link still owned by its articulated actor stays.
    Actor* link = Create("arm/link", true);
    const entt::entity linkEntity = EntityOf(link);
    // Added once the creation is over, so the frame itself handled an ordinary static actor and
    // only the destruction sees a link.
    Registry().emplace<TagArticulatedLinkActor>(linkEntity);
    Registry().emplace<CGroupMemberInfo>(linkEntity);
    _scene->DestroyActor(link->GetHandle());
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Articulated links cannot be destroyed individually. Please "
                                                    "destroy the entire articulated actor instead."}));
    EXPECT_EQ(_scene->GetActor(link->GetHandle()), link);
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

TEST_F(ActorFrameTest, WalksGoFromTheLastStoredActorAndListingsFollowThem) {
    std::vector<Actor*> created;
    for (int i = 0; i < 5; ++i) {
        // The one static actor sits in the middle, which shows that walks and listings do not pass
        // over static actors. The expected walk runs from actor4 down to actor0.
        created.push_back(Create("actor" + std::to_string(i), i == 2));
    }
    EXPECT_EQ(Walk(), std::vector<Actor*>(created.rbegin(), created.rend()));

    std::vector<Actor*> listed(5, nullptr);
    Error error;
    _scene->GetActors(Span<Actor*>(listed.data(), listed.size()), error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(listed, Walk());
    std::vector<const Actor*> constListed(5, nullptr);
    static_cast<const Scene*>(_scene)->GetActors(Span<const Actor*>(constListed.data(), constListed.size()), error);
    EXPECT_EQ(constListed, std::vector<const Actor*>(listed.begin(), listed.end()));

    // One too few and one too many for five actors. Both must leave the output as it was: no
    // partial list, and no filling of a larger array.
    for (const size_t size : {4u, 6u}) {
        SCOPED_TRACE(size);
        std::vector<Actor*> out(size, nullptr);
        Error sizeError;
        _scene->GetActors(Span<Actor*>(out.data(), out.size()), sizeError);
        EXPECT_STREQ(sizeError.GetMessage(), "Output array must be the correct size");
        EXPECT_EQ(out, std::vector<Actor*>(size, nullptr));
    }
    // With a failure already present nothing is written.
    Error failed;
    TARVO_SET_ERROR(failed, "earlier");
    std::vector<Actor*> untouched(5, nullptr);
    _scene->GetActors(Span<Actor*>(untouched.data(), untouched.size()), failed);
    EXPECT_EQ(untouched, std::vector<Actor*>(5, nullptr));
}

TEST_F(ActorFrameTest, ACallbackThatDestroysActorsVisitsEachSurvivorOnce) {
    std::vector<ActorHandle> handles;
    for (int i = 0; i < 8; ++i) {
        // Handles are kept and not pointers, because half of these actors are gone before the test
        // ends and a handle can still be compared then.
        handles.push_back(Create("actor" + std::to_string(i))->GetHandle());
    }
    // Every other actor, counted from the first visited, is destroyed when its predecessor is
    // visited: removals move the last stored entries into the freed places.
    std::vector<ActorHandle> visited;
    std::set<uint64_t> destroyed;
    _scene->ForEachActor([&](Actor* actor) {
        visited.push_back(actor->GetHandle());
        // The search starts at the oldest handle and stops after one removal. The visit to actor7
        // destroys actor0, actor6 takes actor1, actor5 takes actor2 and actor4 takes actor3. That
        // makes four visits and four removals out of eight actors.
        for (const ActorHandle h : handles) {
            // The actor being visited and those visited before are spared, so every actor in the
            // visited list is expected to survive.
            if (destroyed.count(h.value) == 0 && h != actor->GetHandle() &&
                std::find(visited.begin(), visited.end(), h) == visited.end()) {
                destroyed.insert(h.value);
                _scene->DestroyActor(h);
                break;
            }
        }
    });
    EXPECT_EQ(destroyed.size(), 4u);
    EXPECT_EQ(_scene->GetNumActors(), 4);
    std::set<uint64_t> seen;
    for (const ActorHandle h : visited) {
        // The insertion reports false for a value already in the set, which is how a second visit
        // would show.
        EXPECT_TRUE(seen.insert(h.value).second) << "visited twice";
        EXPECT_EQ(destroyed.count(h.value), 0u) << "a destroyed actor was visited";
    }
    EXPECT_EQ(seen.size(), 4u);

    // An empty function is refused.
    _scene->ForEachActor(std::function<void(Actor*)>());
    static_cast<const Scene*>(_scene)->ForEachActor(std::function<void(const Actor*)>());
    // One error for each of the two overloads called with an empty function. The total also shows
    // that the destructions during the walk logged no error.
    int errors = 0;
    for (const testing::LoggedMessage& message : Messages()) {
        errors += message.channel == LogChannel::Error ? 1 : 0;
    }
    EXPECT_EQ(errors, 2);
}

// ---- the handle's identity and contact operations

TEST_F(ActorFrameTest, TheHandleAnswersFromItsEntitysComponents) {
    Actor* actor = Create("crate");
    Actor* ground = Create("ground", true);
    EXPECT_EQ(actor->GetScene(), _scene);
    EXPECT_EQ(static_cast<const Actor*>(actor)->GetScene(), _scene);
    EXPECT_EQ(actor->GetContext(), _context.get());
    EXPECT_EQ(static_cast<const Actor*>(actor)->GetContext(), _context.get());
    EXPECT_STREQ(actor->GetName(), "crate");
    EXPECT_EQ(actor->GetType(), ActorType::Rigid);
    EXPECT_FALSE(actor->IsStatic());
    EXPECT_TRUE(ground->IsStatic());
    EXPECT_EQ(actor->GetColliderType(), ColliderType::None);

    // The step status, not the stage status; None without the component.
    auto& status = Registry().get<CConvergenceStatus>(EntityOf(actor));
    // The two fields get different values, so an answer taken from the wrong one would be noticed.
    status.stageStatus = ConvergenceStatus::Converged;
    status.stepStatus = ConvergenceStatus::Diverged;
    EXPECT_EQ(actor->GetConvergenceStatus(), ConvergenceStatus::Diverged);
    EXPECT_EQ(ground->GetConvergenceStatus(), ConvergenceStatus::None);

    // An empty name is an empty string, never null.
    EXPECT_STREQ(Create("")->GetName(), "");
    EXPECT_TRUE(actor::CanOwnNestedActors(ActorType::Articulated));
    for (const ActorType type : {ActorType::None, ActorType::Rigid, ActorType::Soft, ActorType::Rod,
                                 static_cast<ActorType>(17)}) {
        EXPECT_FALSE(actor::CanOwnNestedActors(type));
    }
}

TEST_F(ActorFrameTest, ContactParamsAreReadAndReplacedOnlyWhenValid) {
    Actor* actor = Create("crate");
    ContactParams params;
    // Differs from the default of 0.5, so reading 0.9 back proves that the value was stored.
    params.coulombFrictionCoefficient = 0.9f;
    params.distanceErrorBound = 0.002f;
    Error error;
    actor->SetContactParams(params, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(actor->GetContactParams(error).coulombFrictionCoefficient, 0.9f);

    ContactParams invalid = params;
    // A valid value next to an invalid one: if the setter wrote field by field before checking,
    // 0.1 would be read back further down instead of 0.9. NaN fails every ordered comparison, so a
    // test for "penalty <= 0" would let it through, while one for "not > 0" refuses it.
    invalid.coulombFrictionCoefficient = 0.1f;
    invalid.penaltyCoefficient = std::numeric_limits<float>::quiet_NaN();
    actor->SetContactParams(invalid, error);
    EXPECT_STREQ(error.GetMessage(), "Contact penalty coefficient (penaltyCoefficient) must be positive.");
    // With a failure in the error, the getter returns the defaults without looking.
    EXPECT_EQ(actor->GetContactParams(error).coulombFrictionCoefficient, 0.5f);
    EXPECT_EQ(actor->GetContactParams(error).penaltyCoefficient, 1e9f);
    // The other error object keeps its failure and is used again below, so the stored values have
    // to be read with a new one.
    Error fresh;
    EXPECT_EQ(actor->GetContactParams(fresh).coulombFrictionCoefficient, 0.9f);
    EXPECT_EQ(actor->GetContactParams(fresh).distanceErrorBound, 0.002f);

    // A failure already present stops the setter too.
    actor->SetContactParams(ContactParams{}, error);
    EXPECT_EQ(actor->GetContactParams(fresh).coulombFrictionCoefficient, 0.9f);

    // Without the component the getter gives the defaults and reports a failure, and the setter
    // reports it too instead of adding the component.
    Registry().remove<ContactParams>(EntityOf(actor));
    Error missing;
    EXPECT_EQ(actor->GetContactParams(missing).penaltyCoefficient, 1e9f);
    EXPECT_STREQ(missing.GetMessage(), "ContactParams component not found");
    Error missingSet;
    actor->SetContactParams(params, missingSet);
    EXPECT_STREQ(missingSet.GetMessage(), "ContactParams component not found");
    EXPECT_FALSE(Registry().all_of<ContactParams>(EntityOf(actor)));
}

// ---- public creation refusals, before the kinds' initialisers exist

TEST_F(ActorFrameTest, PublicCreationsCheckTheirRequestsThenRefuseTheKind) {
    Error shapeError;
    const ShapeHandle sphere = _context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 0.5f, shapeError);
    // Three corner points, x, y and z each, joined into a single triangle: a surface with no
    // tetrahedra, which is what the soft actor request is refused for.
    const float triangle[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int triangleIndices[] = {0, 1, 2};
    const ShapeHandle triangles = _context->CreateTriMeshShape(triangle, triangleIndices, shapeError);
    ShapeHandle released = _context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    // The handle's value alone, as a caller that kept only the number would pass it.
    ShapeHandle releasedValue;
    releasedValue.value = released.value;
    _context->ReleaseShape(released);

    auto rigid = [](ShapeHandle shape, bool isStatic, bool linear, bool angular) {
        RigidActorParams params;
        // Only the number is copied into the request. The local handles are left as they are and
        // serve several cases.
        params.shape.value = shape.value;
        params.isStatic = isStatic;
        // A velocity is assigned only on request and otherwise left as the parameters have it, so
        // that the static cases differ in nothing but the velocity given.
        if (linear) {
            params.linearVelocity = NdArray<float, 3>{1.0f, 0.0f, 0.0f};
        }
        if (angular) {
            params.angularVelocity = NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        }
        return params;
    };
    const char* const velocity = "Static actors and articulated links do not allow initial velocity";
    // Each row is meant to fail at one particular check. The static rows use a valid shape, so the
    // velocity is what stops them. The dynamic row gives both velocities and gets past that rule,
    // to be refused only because a sphere has no surface mesh.
    const struct {
        const char* what;
        RigidActorParams params;
        const char* message;
    } rigidCases[] = {
        {"handle 0", rigid(ShapeHandle{}, false, false, false), "Invalid ShapeHandle"},
        {"released shape", rigid(releasedValue, false, false, false), "Invalid ShapeHandle"},
        {"static, linear velocity", rigid(sphere, true, true, false), velocity},
        {"static, angular velocity", rigid(sphere, true, false, true), velocity},
        {"dynamic with velocities", rigid(sphere, false, true, true),
         "Unable to create dynamic rigid actor. The shape must have a surface mesh."},
    };
    for (const auto& c : rigidCases) {
        // New for every row, as a failure kept from the row before would stop the next request
        // before its own check.
        Error error;
        EXPECT_EQ(_scene->CreateRigidActor(c.params, error), nullptr) << c.what;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
    }

    SoftActorParams soft;
    soft.shape.value = triangles.value;
    Error softError;
    EXPECT_EQ(_scene->CreateSoftActor(soft, softError), nullptr);
    EXPECT_STREQ(softError.GetMessage(), "Cannot create actor. Requires a TetrahedralMeshShape.");

    // The refusals come before anything is built, so neither the count nor the storage of handle
    // objects has changed.
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(Registry().storage<CActorInterface>().size(), 0u);
}

} // namespace
} // namespace tarvo
