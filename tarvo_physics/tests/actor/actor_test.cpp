/*
 * Creates actors through the scene's internal creation frame, with initialiser lambdas that
 * emplace components by hand, and checks what the scene then stores, finds, walks and destroys.
 * The fixture holds one context and one scene per test. Its helpers reach straight into the
 * scene's entity registry, so a test can leave an actor incomplete or look for traces of a
 * rollback. Log capture and an assertion recorder turn warnings, errors and failed checks into
 * values to compare. Later tests go through the public calls and table-driven rows, pairing each
 * refused operation with its exact message and checking that nothing was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "contact/tarvo_contact_filter.h"
#include "scene/tarvo_actor.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using testing::ContextPtr;

// Both texts are compared whole with captured warnings, after Warnings() has cut the trailing
// newlines, so a change of wording in the scene must be repeated here.
constexpr const char* kForeignGet = "Ignoring attempt to get an actor using an ActorHandle from a different scene.";
constexpr const char* kForeignDestroy =
    "Ignoring attempt to destroy an actor using an ActorHandle from a different scene.";

// Drives the scene's creation frame with small initialisers, before any actor kind exists.
class ActorFrameTest : public testing::LogCaptureTest {
protected:
    // The base set-up runs first, so the log capture is ready before the context and scene are
    // created. The downcast is needed because the creation frame and the registry are reached
    // through SceneImpl, not through the public Scene.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("scene"));
    }

    // This is the scene's live registry, not a copy. Components emplaced or removed through it
    // take effect at once and bypass the scene's own creation and destruction paths.
    entt::basic_registry<entt::entity>& Registry() { return _scene->GetRegistry(); }

    // The rigid order: the handle object exists before the initialiser, the count goes up before
    // the island; static actors get no island.
    static SceneImpl::ActorCreation RigidOrder(bool isStatic) { return {true, !isStatic, true}; }
    // The deformable order: the handle object after the initialiser, always an island.
    static SceneImpl::ActorCreation DeformableOrder() { return {false, true, false}; }

    // Emplaces what the consistency checks need of an actor of its kind.
    Actor* Create(const std::string& name, bool isStatic = false) {
        // The error stays inside this helper, so it suits only creations that should succeed. A
        // failure is recorded by EXPECT and the function still returns, because the ASSERT macros
        // cannot be used in a function that returns a value.
        Error error;
        Actor* actor = _scene->CreateActorWithInitializer(
            RigidOrder(isStatic),
            [&](entt::entity e, Error&) {
                auto& info = Registry().emplace<CActorInfo>(e);
                info.name = name;
                info.type = ActorType::Rigid;
                Registry().emplace<ContactParams>(e);
                // A static actor gets its tag instead of a convergence status, which is why
                // GetConvergenceStatus later answers None for "ground". A non-static actor must
                // have the status, or the consistency checks report it.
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
        // Two components are already in place when the error is set, so the rollback has something
        // to remove. The initialiser reports failure only through the error, and the same message
        // must reach the caller's error object.
        return _scene->CreateActorWithInitializer(
            order,
            [&](entt::entity e, Error& err) {
                Registry().emplace<CActorInfo>(e);
                Registry().emplace<CConvergenceStatus>(e);
                TARVO_SET_ERROR(err, "initialiser failed");
            },
            error);
    }

    static entt::entity EntityOf(Actor* actor) {
        // The handle's entity value holds the index together with the version, so the cast gives
        // back the full entity identifier. It stays usable for validity checks after the actor has
        // been destroyed.
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Keeps the order of the visits, which the tests compare with the creation order and with
    // GetActors.
    std::vector<Actor*> Walk() {
        std::vector<Actor*> actors;
        _scene->ForEachActor([&](Actor* actor) { actors.push_back(actor); });
        return actors;
    }

    // Collects the warnings of the whole test so far, since captured messages are not cleared
    // between calls. Expected lists and counts are therefore cumulative within one test.
    std::vector<std::string> Warnings() {
        std::vector<std::string> texts;
        for (const testing::LoggedMessage& message : Messages()) {
            if (message.channel == LogChannel::Warning) {
                // Cuts trailing newlines only: for "text\n" the last other character is at index
                // 3, so four characters are kept. For a message made of newlines alone the search
                // gives npos, and npos + 1 wraps to 0, which leaves an empty string.
                texts.push_back(message.message.substr(0, message.message.find_last_not_of('\n') + 1));
            }
        }
        return texts;
    }

    ContextPtr _context;
    // A plain pointer to a scene created by the context. The fixture never releases it, and it
    // must not be used once the context has been reset.
    SceneImpl* _scene = nullptr;
};

TEST_F(ActorFrameTest, ASuccessfulCreationIsCountedCompleteAndFoundAgain) {
    // Both orders run in the same scene, and the first actor is still there in the second pass.
    // The count is therefore compared with its value before each creation: 0 to 1, then 1 to 2,
    // and the static actor afterwards makes 3.
    for (const bool interfaceFirst : {true, false}) {
        SCOPED_TRACE(interfaceFirst);
        const int32_t before = _scene->GetNumActors();
        bool interfaceSeenByInitializer = false;
        Error error;
        Actor* actor = _scene->CreateActorWithInitializer(
            interfaceFirst ? RigidOrder(false) : DeformableOrder(),
            [&](entt::entity e, Error&) {
                // The order can be observed only from inside the initialiser. Once the creation
                // has returned, both orders have produced the handle object and look alike.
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
        // The scene's handle value fills the upper 32 bits and the entity the lower 32. Scene 3
        // with entity 5 would give 3 * 4294967296 + 5 = 12884901893.
        EXPECT_EQ(actor->GetHandle().value, (_scene->GetHandle().value << 32) | entt::to_integral(e));
        EXPECT_EQ(_scene->GetActor(actor->GetHandle()), actor);
        // The cast selects the const overload, which has to find the same object as the non-const
        // one.
        EXPECT_EQ(static_cast<const Scene*>(_scene)->GetActor(actor->GetHandle()), actor);
    }

    Actor* fixed = Create("ground", true);
    EXPECT_FALSE(Registry().all_of<CIslandMemberInfo>(EntityOf(fixed)));
    EXPECT_EQ(_scene->GetNumActors(), 3);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ActorFrameTest, AFailedInitializerLeavesNothingAndItsIndexIsReusedWithANewerVersion) {
    // This actor outlives all the failures below, so the expected number of actors and of handle
    // objects is 1 rather than 0. A rollback that removed too much would show as well as one that
    // removed too little.
    Create("first");
    for (const SceneImpl::ActorCreation& order : {RigidOrder(false), DeformableOrder()}) {
        // Living entities and islands are counted separately, because a non-static creation may
        // involve an island entity besides the actor's own. Both numbers must return to their
        // values before the failed attempt.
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
            // The handle object can be fetched here only because the rigid order creates it before
            // the initialiser runs. The rollback destroys it, so the pointer is later compared
            // with null and never followed.
            failed = Registry().get<CActorInterface>(e).actor.get();
            Registry().emplace<CActorInfo>(e);
            TARVO_SET_ERROR(err, "initialiser failed");
        },
        error);
    ASSERT_NE(failed, nullptr);
    // A failed creation returns no actor to ask for a handle, so the handle it would have had is
    // put together from the scene's value and the entity seen in the initialiser.
    const ActorHandle stale = ActorHandle::FromParts(_scene->GetHandle().value, entt::to_integral(failedEntity));

    Actor* next = Create("next");
    const entt::entity reused = EntityOf(next);
    // An entity identifier is an index plus a version, and the registry raises the version when it
    // recycles an index. Equal indices with different versions prove that the slot was reused, and
    // the version alone makes the stale handle miss the actor now living there.
    EXPECT_EQ(entt::to_entity(reused), entt::to_entity(failedEntity));
    EXPECT_GT(entt::to_version(reused), entt::to_version(failedEntity));
    EXPECT_EQ(_scene->GetActor(stale), nullptr);
    EXPECT_EQ(_scene->GetActor(next->GetHandle()), next);
    EXPECT_TRUE(Messages().empty());

    // A failure already in the error creates nothing at all.
    const size_t alive = Registry().alive();
    // The error still carries the failure from the creation above, and it is passed in again on
    // purpose. The creation must stop before it takes an entity, so the number of living entities
    // stays the same.
    EXPECT_EQ(CreateFailing(RigidOrder(false), error), nullptr);
    EXPECT_EQ(Registry().alive(), alive);
}

TEST_F(ActorFrameTest, TheConsistencyChecksCatchAnIncompleteActor) {
    // Recording starts before the first creation, so failed checks are stored instead of ending
    // the test. The list is held by reference and shows reports added later, which is why it can
    // be read after each creation without asking again.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Error error;
    // The deformable order makes a non-static actor, and only the info component is given. Exactly
    // one report is expected, so the missing convergence status must be the only complaint about
    // it.
    _scene->CreateActorWithInitializer(
        DeformableOrder(), [&](entt::entity e, Error&) { Registry().emplace<CActorInfo>(e); }, error);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "_registry.all_of<CConvergenceStatus>(e)");
    EXPECT_EQ(reports[0].message, "Missing required CConvergenceStatus component.");

    // A static actor needs no convergence status, so different checks answer here: it lacks a
    // required component and carries a contact tag that static actors may not have.
    _scene->CreateActorWithInitializer(
        RigidOrder(true),
        [&](entt::entity e, Error&) {
            Registry().emplace<CActorInfo>(e);
            Registry().emplace<TagStaticActor>(e);
            Registry().emplace<TagUseContact>(e);
        },
        error);
    // Reading starts at index 1 because report 0 belongs to the first creation. The set drops
    // repeats and order, so the test fixes which messages appear but not how often or in what
    // sequence.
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
    // Only the scene part differs, while the entity part is that of a living actor. A lookup that
    // ignored the upper half of the handle would return or destroy "a" here.
    const ActorHandle foreign = ActorHandle::FromParts(handle.GetSceneHandleValue() + 1, handle.GetEntityValue());
    EXPECT_EQ(_scene->GetActor(ActorHandle{}), nullptr);
    _scene->DestroyActor(ActorHandle{});
    EXPECT_TRUE(Messages().empty());

    EXPECT_EQ(_scene->GetActor(foreign), nullptr);
    _scene->DestroyActor(foreign);
    // The lookup and the destruction each warn once, in call order, and the actor named by the
    // entity part survives.
    EXPECT_EQ(Warnings(), (std::vector<std::string>{kForeignGet, kForeignDestroy}));
    EXPECT_EQ(_scene->GetNumActors(), 1);

    // Entity zero (the scene's watchdog) and an index never used are no actors.
    EXPECT_EQ(_scene->GetActor(ActorHandle::FromParts(handle.GetSceneHandleValue(), 0)), nullptr);
    EXPECT_EQ(_scene->GetActor(ActorHandle::FromParts(handle.GetSceneHandleValue(), 4000)), nullptr);

    // After the first destruction the handle is stale. A second destruction must neither lower the
    // count below 0 nor log, and the warning count is still 2 because it includes the two
    // foreign-handle warnings from above.
    _scene->DestroyActor(handle);
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(_scene->GetActor(handle), nullptr);
    _scene->DestroyActor(handle);
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(Warnings().size(), 2u);
}

TEST_F(ActorFrameTest, DestructionRemovesTheIslandAndRefusesOwnedLinks) {
    Actor* actor = Create("a");
    const entt::entity e = EntityOf(actor);
    // The island is read before the destruction, because the membership component disappears with
    // the actor's entity and nothing would then lead to the island.
    const entt::entity island = Registry().get<CIslandMemberInfo>(e).island;
    _scene->DestroyActor(actor->GetHandle());
    EXPECT_FALSE(Registry().valid(e));
    EXPECT_FALSE(Registry().valid(island));

    // A link still owned by its articulated actor stays.
    Actor* link = Create("arm/link", true);
    const entt::entity linkEntity = EntityOf(link);
    Registry().emplace<TagArticulatedLinkActor>(linkEntity);
    Registry().emplace<CGroupMemberInfo>(linkEntity);
    _scene->DestroyActor(link->GetHandle());
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Articulated links cannot be destroyed individually. Please "
                                                    "destroy the entire articulated actor instead."}));
    EXPECT_EQ(_scene->GetActor(link->GetHandle()), link);
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

// An articulated actor owns its links through its group; destroying it, or rolling back its
// creation, takes the links along.
TEST_F(ActorFrameTest, AnArticulatedActorTakesItsLinksAlong) {
    // Each link is a complete actor with its own place in the scene's count. The links carry the
    // tag but no membership yet: that is added by the articulated actor's initialiser, so
    // ownership begins with the group.
    auto makeLinks = [&](int count) {
        std::vector<entt::entity> links;
        for (int i = 0; i < count; ++i) {
            const entt::entity link = EntityOf(Create("arm/link" + std::to_string(i), true));
            Registry().emplace<TagArticulatedLinkActor>(link);
            links.push_back(link);
        }
        return links;
    };
    // Emplaces the articulated actor's group over the links, then fails when asked to.
    auto articulated = [&](const std::vector<entt::entity>& links, bool withGroup, bool fail) {
        // The three arguments are captured by value because the returned lambda runs after this
        // outer call has ended, when its parameters no longer exist. The test's own objects
        // outlive the lambda, so they can be captured by reference.
        return [&, links, withGroup, fail](entt::entity e, Error& error) {
            auto& info = Registry().emplace<CActorInfo>(e);
            info.name = "arm";
            info.type = ActorType::Articulated;
            Registry().emplace<TagArticulatedActor>(e);
            Registry().emplace<CConvergenceStatus>(e);
            if (withGroup) {
                // Ownership is recorded on both sides: the group lists its links, and each link's
                // membership component is built with the articulated entity.
                Registry().emplace<CGroupMembers>(e).actors = links;
                for (const entt::entity link : links) {
                    Registry().emplace<CGroupMemberInfo>(link, e);
                }
            }
            // The failure is raised last, after the group and memberships are in place, so the
            // rollback has to deal with a complete set of links.
            if (fail) {
                TARVO_SET_ERROR(error, "articulated initialiser failed");
            }
        };
    };
    auto linksGone = [&](const std::vector<entt::entity>& links) {
        // The stored identifiers include the version, so a link counts as gone even if its index
        // has since been reused. An empty list also answers true.
        return std::none_of(links.begin(), links.end(), [&](entt::entity link) { return Registry().valid(link); });
    };

    Actor* bystander = Create("bystander");
    const std::vector<entt::entity> links = makeLinks(2);
    Error error;
    Actor* arm = _scene->CreateActorWithInitializer(RigidOrder(false), articulated(links, true, false), error);
    ASSERT_NE(arm, nullptr) << error.GetMessage();
    // One bystander, two links and the arm make 4. Destroying only the arm must bring the count
    // down by 3, to the bystander alone.
    EXPECT_EQ(_scene->GetNumActors(), 4);
    _scene->DestroyActor(arm->GetHandle());
    EXPECT_TRUE(linksGone(links));
    EXPECT_EQ(_scene->GetNumActors(), 1);
    EXPECT_EQ(_scene->GetActor(bystander->GetHandle()), bystander);
    // No warning may appear here, although destroying an owned link by itself logs one. The
    // articulated actor's destruction has to remove its links without running into that refusal.
    EXPECT_TRUE(Warnings().empty());

    // A failed creation rolls the links back with the actor; without a group there is nothing more.
    const std::vector<entt::entity> moreLinks = makeLinks(3);
    Error failed;
    EXPECT_EQ(_scene->CreateActorWithInitializer(RigidOrder(false), articulated(moreLinks, true, true), failed),
              nullptr);
    EXPECT_TRUE(linksGone(moreLinks));
    EXPECT_EQ(_scene->GetNumActors(), 1);
    Error failedEarly;
    EXPECT_EQ(_scene->CreateActorWithInitializer(DeformableOrder(), articulated({}, false, true), failedEarly),
              nullptr);
    EXPECT_EQ(_scene->GetNumActors(), 1);
    // No membership component remains in the registry, neither from the destroyed actor nor from
    // the failed creations.
    EXPECT_EQ(Registry().storage<CGroupMemberInfo>().size(), 0u);
}

TEST_F(ActorFrameTest, WalksGoFromTheLastStoredActorAndListingsFollowThem) {
    std::vector<Actor*> created;
    for (int i = 0; i < 5; ++i) {
        // The third actor is static, which shows that walks and listings include static actors in
        // the same sequence as the others.
        created.push_back(Create("actor" + std::to_string(i), i == 2));
    }
    // Creation order is actor0 to actor4, so the expected walk runs from actor4 down to actor0.
    EXPECT_EQ(Walk(), std::vector<Actor*>(created.rbegin(), created.rend()));

    std::vector<Actor*> listed(5, nullptr);
    Error error;
    _scene->GetActors(Span<Actor*>(listed.data(), listed.size()), error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(listed, Walk());
    std::vector<const Actor*> constListed(5, nullptr);
    static_cast<const Scene*>(_scene)->GetActors(Span<const Actor*>(constListed.data(), constListed.size()), error);
    EXPECT_EQ(constListed, std::vector<const Actor*>(listed.begin(), listed.end()));

    // With five actors, one slot too few and one too many are both refused. The output must still
    // hold only null pointers, so a short array is not filled partway and a long one is not filled
    // at its front.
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
        handles.push_back(Create("actor" + std::to_string(i))->GetHandle());
    }
    // Every other actor, counted from the first visited, is destroyed when its predecessor is
    // visited: removals move the last stored entries into the freed places.
    std::vector<ActorHandle> visited;
    std::set<uint64_t> destroyed;
    // Each visit destroys the earliest created actor that is neither visited nor destroyed.
    // Starting from the last one, visiting 7 destroys 0, 6 destroys 1, 5 destroys 2 and 4 destroys
    // 3. After that nothing is left to destroy, which gives four visits and four destructions.
    _scene->ForEachActor([&](Actor* actor) {
        visited.push_back(actor->GetHandle());
        for (const ActorHandle h : handles) {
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
    // The moved entries are the danger: 7, 6, 5 and 4 end up in the places freed by 0, 1, 2 and 3.
    // A walk that simply stepped down through the storage would meet them again, and the failed
    // insertion into this set would show it.
    std::set<uint64_t> seen;
    for (const ActorHandle h : visited) {
        EXPECT_TRUE(seen.insert(h.value).second) << "visited twice";
        EXPECT_EQ(destroyed.count(h.value), 0u) << "a destroyed actor was visited";
    }
    EXPECT_EQ(seen.size(), 4u);

    // An empty function is refused.
    _scene->ForEachActor(std::function<void(Actor*)>());
    static_cast<const Scene*>(_scene)->ForEachActor(std::function<void(const Actor*)>());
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
    status.stageStatus = ConvergenceStatus::Converged;
    status.stepStatus = ConvergenceStatus::Diverged;
    EXPECT_EQ(actor->GetConvergenceStatus(), ConvergenceStatus::Diverged);
    EXPECT_EQ(ground->GetConvergenceStatus(), ConvergenceStatus::None);

    // An empty name is an empty string, never null.
    EXPECT_STREQ(Create("")->GetName(), "");
    EXPECT_TRUE(actor::CanOwnNestedActors(ActorType::Articulated));
    // Kinds other than Articulated answer no. The cast value stands for a number outside the names
    // listed here, which must also fall to the negative answer.
    for (const ActorType type : {ActorType::None, ActorType::Rigid, ActorType::Soft, ActorType::Rod,
                                 static_cast<ActorType>(17)}) {
        EXPECT_FALSE(actor::CanOwnNestedActors(type));
    }
}

TEST_F(ActorFrameTest, ContactParamsAreReadAndReplacedOnlyWhenValid) {
    Actor* actor = Create("crate");
    ContactParams params;
    // The friction of 0.9 differs from the default of 0.5 that is checked further down, so a
    // stored value and a fallback value cannot be confused.
    params.coulombFrictionCoefficient = 0.9f;
    params.distanceErrorBound = 0.002f;
    Error error;
    actor->SetContactParams(params, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(actor->GetContactParams(error).coulombFrictionCoefficient, 0.9f);

    // Friction changes to a valid 0.1 next to the invalid penalty, so a setter that copied some
    // fields before checking would be caught. NaN compares false with every number, so a check
    // written as "less than or equal to zero" would let it through.
    ContactParams invalid = params;
    invalid.coulombFrictionCoefficient = 0.1f;
    invalid.penaltyCoefficient = std::numeric_limits<float>::quiet_NaN();
    actor->SetContactParams(invalid, error);
    EXPECT_STREQ(error.GetMessage(), "Contact penalty coefficient (penaltyCoefficient) must be positive.");
    // With a failure in the error, the getter returns the defaults without looking.
    EXPECT_EQ(actor->GetContactParams(error).coulombFrictionCoefficient, 0.5f);
    EXPECT_EQ(actor->GetContactParams(error).penaltyCoefficient, 1e9f);
    Error fresh;
    EXPECT_EQ(actor->GetContactParams(fresh).coulombFrictionCoefficient, 0.9f);
    EXPECT_EQ(actor->GetContactParams(fresh).distanceErrorBound, 0.002f);

    // A failure already present stops the setter too.
    actor->SetContactParams(ContactParams{}, error);
    EXPECT_EQ(actor->GetContactParams(fresh).coulombFrictionCoefficient, 0.9f);

    // Removing the component by hand gives an actor without contact parameters. The getter then
    // falls back to the defaults and reports the loss, while the setter reports it and does not
    // add the component again.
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
    const float triangle[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int triangleIndices[] = {0, 1, 2};
    const ShapeHandle triangles = _context->CreateTriMeshShape(triangle, triangleIndices, shapeError);
    ShapeHandle released = _context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    // The handle's value alone, as a caller that kept only the number would pass it.
    ShapeHandle releasedValue;
    releasedValue.value = released.value;
    _context->ReleaseShape(released);

    // Velocities are left unset unless asked for, because a static body is refused for having one
    // at all. Separate flags let each velocity cause the refusal by itself.
    auto rigid = [](ShapeHandle shape, bool isStatic, bool linear, bool angular) {
        RigidActorParams params;
        params.shape.value = shape.value;
        params.isStatic = isStatic;
        if (linear) {
            params.linearVelocity = NdArray<float, 3>{1.0f, 0.0f, 0.0f};
        }
        if (angular) {
            params.angularVelocity = NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        }
        return params;
    };
    const char* const velocity = "Static actors and articulated links do not allow initial velocity";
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
    // The last row passes the velocity check, because its body is dynamic, and is stopped by the
    // missing surface mesh. Together with the static rows this shows that the same sphere is
    // judged by what the request says about motion.
    for (const auto& c : rigidCases) {
        Error error;
        EXPECT_EQ(_scene->CreateRigidActor(c.params, error), nullptr) << c.what;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
    }

    SoftActorParams soft;
    // The triangle mesh is a valid shape of the wrong kind, so the message must name the required
    // kind instead of calling the handle invalid.
    soft.shape.value = triangles.value;
    Error softError;
    EXPECT_EQ(_scene->CreateSoftActor(soft, softError), nullptr);
    EXPECT_STREQ(softError.GetMessage(), "Cannot create actor. Requires a TetrahedralMeshShape.");

    // Refused requests leave neither a count nor a handle object behind.
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(Registry().storage<CActorInterface>().size(), 0u);
}

// ---- operations whose modules come later

bool IsZero(const NdArray<float, 3>& v) {
    return v == NdArray<float, 3>{};
}
bool IsEmpty(const MeshDataView& mesh) {
    return mesh.nodesPerElement == 0 && mesh.coordinates.empty() && mesh.connectivity.empty() &&
           !mesh.skinning.has_value();
}

// An actor of no kind has none of the components that the mesh, boundary-condition, force, query
// and user-data operations read: they answer with their empty results and log nothing.
TEST_F(ActorFrameTest, OutputOperationsOfAnActorWithoutComponentsAnswerEmpty) {
    // The actor does have an info component, contact parameters and a convergence status. What it
    // lacks is what a kind's own initialiser would add, and the operations below depend on that.
    Actor* actor = Create("bare");
    EXPECT_TRUE(IsEmpty(actor->GetMesh()));
    EXPECT_TRUE(IsEmpty(actor->GetSurfaceMesh()));
    EXPECT_TRUE(IsEmpty(actor->GetVisualMesh()));
    EXPECT_TRUE(actor->GetContactLayer().empty());
    EXPECT_TRUE(actor->GetBoundaryConditionDofs().empty());
    EXPECT_TRUE(actor->GetBoundaryConditionValues().empty());
    actor->ClearBoundaryConditions();
    actor->ClearExternalForces();
    EXPECT_EQ(actor->GetUserData(), nullptr);
    EXPECT_FALSE(actor->SupportsQuery(QueryType::ContactPoints));
    actor->CancelQuery(QueryHandle{});
    EXPECT_TRUE(Messages().empty());

    // Each call returns true when the operation gave its default result. Operations without a
    // result use the comma operator to yield true, so for them only the message is tested. A null
    // message means that success is expected, as for reading external forces into an empty output.
    const struct {
        std::function<bool(Error&)> call;
        const char* message;
    } refusals[] = {
        {[&](Error& e) { return actor->GetShape(e).value == 0; }, "Actor has no shape."},
        {[&](Error& e) { return actor->GetExternalForces({}, e), true; }, nullptr},
        {[&](Error& e) {
             const int dofs[] = {0};
             const float forces[] = {1.0f};
             return actor->SetExternalForcesOnDofs(dofs, forces, e), true;
         },
         "This actor does not support external forces."},
        {[&](Error& e) { return IsZero(actor->GetContactForceWorld(e)); },
         "If you registered the query, then the results should be available after the next simulation step."},
        {[&](Error& e) { return actor->GetSurfaceNodePositions(e).empty(); },
         "CQuerySurfaceNodePositions component not found"},
        {[&](Error& e) { return actor->RegisterQuery(QueryType::NodePositions, e).value == 0; },
         "QueryType::NodePositions is only supported for soft and shell actors."},
        {[&](Error& e) {
             const int dofs[] = {0};
             const float values[] = {1.0f};
             return actor->AddBoundaryConditionDofsWorld(dofs, values, e), true;
         },
         "CActorDofInfo component not found"},
    };
    for (const auto& row : refusals) {
        Error error;
        EXPECT_TRUE(row.call(error));
        EXPECT_STREQ(error.GetMessage(), row.message != nullptr ? row.message : "");
    }
    // Reading the user data above must not have created the component as a side effect.
    EXPECT_FALSE(Registry().any_of<CUserData>(EntityOf(actor)));
}

// The pose-controller operations on a rigid body: each refuses as not articulated (the constraint
// view as lacking the controller's component), returns its default and writes nothing.
TEST_F(ActorFrameTest, PoseControllerOperationsRefuseARigidBody) {
    Actor* actor = Create("crate");
    const TransformRT moved{Quaternion{}, {1.0f, 2.0f, 3.0f}};
    const float values[] = {0.5f, 0.5f};
    const TransformRT links[] = {moved};
    // Outputs handed to the operations; a refusal writes none of them.
    float out[2] = {7.0f, 7.0f};
    float outSecond[2] = {7.0f, 7.0f};
    TransformRT outTransforms[1] = {moved};
    JointLimit outLimits[1] = {{-2.0f, 2.0f}};
    PoseControllerParams outController;
    outController.jointTracking.push_back(PoseTrackingParams{5.0f, 1.0f, -1.0f});
    // Everything is captured by reference, so each call looks at the outputs as they are at that
    // moment. They are never refilled between rows, and one stray write would therefore make the
    // later output rows fail too.
    auto untouched = [&] {
        return out[0] == 7.0f && out[1] == 7.0f && outSecond[0] == 7.0f && outSecond[1] == 7.0f &&
               outTransforms[0] == moved && outLimits[0].lower == -2.0f && outLimits[0].upper == 2.0f &&
               outController.jointTracking.size() == 1 && outController.jointTracking[0].stiffness == 5.0f;
    };
    int callbackCalls = 0;
    const ActorNodeCallback callback = [&](int, const NdArray<float, 3>&) { ++callbackCalls; };

    // Each call answers whether the operation returned its default result and wrote nothing.
    const struct {
        const char* operation;
        std::function<bool(Actor&, Error&)> call;
    } withError[] = {
        {"HasPoseController", [&](Actor& a, Error& e) { return !a.HasPoseController(e); }},
        {"AddPoseController", [&](Actor& a, Error& e) { return a.AddPoseController({}, e), true; }},
        {"RemovePoseController", [&](Actor& a, Error& e) { return a.RemovePoseController(e), true; }},
        {"SetTargetLinkTransforms", [&](Actor& a, Error& e) { return a.SetTargetLinkTransforms(links, e), true; }},
        {"SetArticulatedTargetPose", [&](Actor& a, Error& e) { return a.SetArticulatedTargetPose(values, e), true; }},
        {"ResetTargetLinkTransforms", [&](Actor& a, Error& e) { return a.ResetTargetLinkTransforms(links, e), true; }},
        {"ResetTargetPose", [&](Actor& a, Error& e) { return a.ResetTargetPose(values, e), true; }},
        {"SetArticulatedTargetVelocity",
         [&](Actor& a, Error& e) { return a.SetArticulatedTargetVelocity(values, e), true; }},
        {"GetPoseControllerConstraints", [&](Actor& a, Error& e) { return a.GetPoseControllerConstraints(e).empty(); }},
        {"GetPoseControllerParams",
         [&](Actor& a, Error& e) { return a.GetPoseControllerParams(outController, e), untouched(); }},
        {"SetPoseControllerParams", [&](Actor& a, Error& e) { return a.SetPoseControllerParams({}, e), true; }},
        {"GetArticulatedTargetPose",
         [&](Actor& a, Error& e) { return a.GetArticulatedTargetPose(out, e), untouched(); }},
        {"GetTargetLinkTransforms",
         [&](Actor& a, Error& e) { return a.GetTargetLinkTransforms(outTransforms, e), untouched(); }},
        {"GetPoseControllerForce", [&](Actor& a, Error& e) { return a.GetPoseControllerForce(e).empty(); }},
    };
    for (const auto& row : withError) {
        // The constraint view reports a missing component, while the other operations in the table
        // report the actor's kind. The expected text is therefore chosen by operation name instead
        // of being repeated in each row.
        const std::string expected = std::string(row.operation) == "GetPoseControllerConstraints"
                                         ? "CControllerConstraints const component not found"
                                         : "Not an articulated actor.";
        Error error;
        EXPECT_TRUE(row.call(*actor, error)) << row.operation;
        EXPECT_EQ(error.GetMessage(), expected) << row.operation;
        // A failure already present is kept, and the result is the default all the same.
        Error earlier;
        TARVO_SET_ERROR(earlier, "earlier failure");
        EXPECT_TRUE(row.call(*actor, earlier)) << row.operation;
        EXPECT_STREQ(earlier.GetMessage(), "earlier failure") << row.operation;
    }
    EXPECT_EQ(callbackCalls, 0);
}

// The hand-made crate has no contact layer, which every kind's initialiser gives: setting one is
// logged and changes nothing.
TEST_F(ActorFrameTest, SetContactLayerOnAnActorWithoutALayerIsLoggedAndChangesNothing) {
    Actor* actor = Create("crate");
    // Only messages logged by the call itself count, so the number is taken after the actor
    // exists. The text is searched for within the message, which leaves room for anything the
    // logger adds around it.
    const size_t before = Messages().size();
    actor->SetContactLayer("layer");
    const std::vector<testing::LoggedMessage> messages = Messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back().channel, LogChannel::Error);
    EXPECT_NE(messages.back().message.find("Actor::SetContactLayer: the actor has no contact layer to set."),
              std::string::npos)
        << messages.back().message;
    EXPECT_TRUE(actor->GetContactLayer().empty());
    // The component must still be absent: setting a layer never adds one to an actor that was
    // created without it.
    EXPECT_FALSE(Registry().all_of<CContactLayer>(EntityOf(actor)));
}

// The deformable-state operations on a rigid body: each refuses with the component or kind it
// lacks, writes nothing and calls no callback; a failure already present is kept.
TEST_F(ActorFrameTest, DeformableStateOperationsRefuseARigidBody) {
    Actor* actor = Create("crate");
    const float values[] = {0.5f, 0.5f};
    int callbackCalls = 0;
    // The counter runs over the whole table, including the calls that start with an earlier
    // failure. One node reported by either box query would make the final check fail.
    const ActorNodeCallback callback = [&](int, const NdArray<float, 3>&) { ++callbackCalls; };
    // The expected text holds the literal word ComponentT and not the name of a real component.
    // The four rows that share it therefore cannot tell which component was missing.
    const char* const notFound = "ComponentT component not found";
    // The flag of the two box queries decides which positions they need: with false the refusal
    // names the node positions, with true the surface node positions.
    const struct {
        const char* operation;
        std::function<bool(Actor&, Error&)> call;
        const char* message;
    } rows[] = {
        {"SetRecenteringParams", [&](Actor& a, Error& e) { return a.SetRecenteringParams({}, e), true; },
         "CRecenteringParams component not found"},
        {"GetDisplacements", [&](Actor& a, Error& e) { return a.GetDisplacements(e).empty(); },
         "CurrentDisplacement component not found"},
        {"SetDisplacements", [&](Actor& a, Error& e) { return a.SetDisplacements(values, e), true; },
         "CurrentDisplacement component not found"},
        {"GetSoftMaterialParams", [&](Actor& a, Error& e) { return a.GetSoftMaterialParams(e) == SoftMaterialParams{}; },
         "GetSoftMaterialParams is only supported for soft actors."},
        {"SetSoftMaterialParams", [&](Actor& a, Error& e) { return a.SetSoftMaterialParams({}, e), true; },
         "SetSoftMaterialParams is only supported for soft actors."},
        {"ForEachNodeInAabb", [&](Actor& a, Error& e) { return a.ForEachNodeInAabb({}, false, callback, e), true; },
         "CQueryNodePositions component not found"},
        {"ForEachNodeInObb", [&](Actor& a, Error& e) { return a.ForEachNodeInObb({}, true, callback, e), true; },
         "CQuerySurfaceNodePositions component not found"},
        {"GetNodePositions", [&](Actor& a, Error& e) { return a.GetNodePositions(e).empty(); }, notFound},
        {"SetZeroDisplacementsAndVelocities",
         [&](Actor& a, Error& e) { return a.SetZeroDisplacementsAndVelocities(e), true; },
         "CDisplacementSlice<real, TimeStep::Current> required."},
        {"GetElementsDeformationGradient", [&](Actor& a, Error& e) { return a.GetElementsDeformationGradient(e).empty(); },
         notFound},
        {"SetNodePositionsLocal", [&](Actor& a, Error& e) { return a.SetNodePositionsLocal(values, e), true; },
         "CDisplacementSlice<real, TimeStep::Current> required."},
        {"SetNodeVelocitiesLocal", [&](Actor& a, Error& e) { return a.SetNodeVelocitiesLocal(values, e), true; },
         "Requires CVelocitySlice<real, TimeStep::Previous>."},
        {"GetVisualNodePositions", [&](Actor& a, Error& e) { return a.GetVisualNodePositions(e).empty(); }, notFound},
        {"GetVisualNodeNormals", [&](Actor& a, Error& e) { return a.GetVisualNodeNormals(e).empty(); }, notFound},
    };
    for (const auto& row : rows) {
        Error error;
        EXPECT_TRUE(row.call(*actor, error)) << row.operation;
        EXPECT_STREQ(error.GetMessage(), row.message) << row.operation;
        Error earlier;
        TARVO_SET_ERROR(earlier, "earlier failure");
        EXPECT_TRUE(row.call(*actor, earlier)) << row.operation;
        EXPECT_STREQ(earlier.GetMessage(), "earlier failure") << row.operation;
    }
    EXPECT_EQ(callbackCalls, 0);
    // Without recentring parameters: off, both thresholds zero, and no report.
    const size_t before = Messages().size();
    const RecenteringParams recentering = actor->GetRecenteringParams();
    EXPECT_FALSE(recentering.useRecentering);
    EXPECT_EQ(recentering.rotationEpsilonDeg, 0.0f);
    EXPECT_EQ(recentering.translationEpsilon, 0.0f);
    EXPECT_EQ(Messages().size(), before);
}

TEST_F(ActorFrameTest, DeformableCreationsCheckScenesShapesAndExperimentalRequestsThenRefuseTheKind) {
    Error shapeError;
    const float tetNodes[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const int tetIndices[] = {0, 1, 2, 3};
    const ShapeHandle tet = _context->CreateTetMeshShape(tetNodes, tetIndices, shapeError);
    const int triangleIndices[] = {0, 1, 2};
    // Uses the first 9 of the 12 floats, which are the nodes (0,0,0), (1,0,0) and (0,1,0), so the
    // triangle is one face of the tetrahedron above.
    const ShapeHandle triangles =
        _context->CreateTriMeshShape(Span<const float>(tetNodes, 9), triangleIndices, shapeError);
    const NdArray<float, 3> rodNodes[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const ShapeHandle polyline = experimental::CreatePolylineShape(_context.get(), rodNodes, {}, false, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();

    const char* const tetKind = "Cannot create actor. Requires a TetrahedralMeshShape.";
    const char* const triangleKind = "Cannot create actor. Requires a TriangularMeshShape.";
    const char* const polylineKind = "Cannot create actor. Requires a PolylineShape.";
    const char* const rom =
        "ROM actor creation is not supported in this build. To enable, define TARVO_ENABLE_ROM_ACTORS=1";
    const char* const warpFlow =
        "Warp Flow actor creation is not supported in this build. To enable, define TARVO_ENABLE_WARP_FLOW_ACTORS=1";
    // A flow shape value of 0 means that no Warp Flow is requested, and the rows using it reach
    // other answers. The 5 is refused as a request before it matters whether such a shape exists.
    auto soft = [&](Scene* scene, ShapeHandle shape, bool isRom, uint64_t flowShape, Error& error) {
        SoftActorParams params;
        params.shape.value = shape.value;
        experimental::ExperimentalSoftActorParams experimentalParams;
        experimentalParams.isRom = isRom;
        experimentalParams.flowShape.value = flowShape;
        return experimental::CreateSoftActor(scene, params, experimentalParams, error);
    };
    auto shell = [](Scene* scene, ShapeHandle shape, Error& error) {
        experimental::ShellActorParams params;
        params.shape.value = shape.value;
        // Each shell request here carries this invalid stiffness, yet the rows with a null scene
        // or a wrong shape report those problems instead. This fixes the order of the checks:
        // scene, then shape kind, then material.
        params.material.membraneMu = 0.0f;
        return experimental::CreateShellActor(scene, params, error);
    };
    // The material is left at its defaults, which the axial stiffness check rejects. As with
    // shells, a null scene or a wrong shape must be reported before that.
    auto rod = [](Scene* scene, ShapeHandle shape, Error& error) {
        experimental::RodActorParams params;
        params.shape.value = shape.value;
        return experimental::CreateRodActor(scene, params, error);
    };
    const struct {
        const char* what;
        std::function<Actor*(Error&)> create;
        const char* message;
    } cases[] = {
        {"soft, null scene", [&](Error& e) { return soft(nullptr, tet, false, 0, e); }, "Invalid scene"},
        {"soft, triangle shape", [&](Error& e) { return soft(_scene, triangles, false, 0, e); }, tetKind},
        {"soft, handle 0", [&](Error& e) { return soft(_scene, ShapeHandle{}, false, 0, e); }, tetKind},
#if defined(TARVO_ENABLE_ROM_ACTORS)
        // Reduced-order actors exist: the Warp Flow refusal comes first.
        {"soft, reduced order and Warp Flow", [&](Error& e) { return soft(_scene, tet, true, 5, e); }, warpFlow},
#else
        {"soft, reduced order and Warp Flow", [&](Error& e) { return soft(_scene, tet, true, 5, e); }, rom},
#endif
        {"soft, Warp Flow", [&](Error& e) { return soft(_scene, tet, false, 5, e); }, warpFlow},
        {"shell, null scene", [&](Error& e) { return shell(nullptr, triangles, e); }, "Invalid scene"},
        {"shell, tetrahedral shape", [&](Error& e) { return shell(_scene, tet, e); }, triangleKind},
        {"shell, polyline shape", [&](Error& e) { return shell(_scene, polyline, e); }, triangleKind},
        // Shells are made: a material without shear stiffness fails the material check.
        {"shell, no shear stiffness", [&](Error& e) { return shell(_scene, triangles, e); },
         "Invalid shell material params: membraneMu must be positive."},
        {"rod, null scene", [&](Error& e) { return rod(nullptr, polyline, e); }, "Invalid scene"},
        {"rod, triangle shape", [&](Error& e) { return rod(_scene, triangles, e); }, polylineKind},
        // Rods are made: an all-zero material fails the initialiser's first check.
        {"rod, zero material", [&](Error& e) { return rod(_scene, polyline, e); }, "Invalid axial stiffness"},
    };
    // Each row is created twice, first with a clean error and then with one already set. Both runs
    // must return null, and the shared scene must still be empty after the whole table.
    for (const auto& c : cases) {
        Error error;
        EXPECT_EQ(c.create(error), nullptr) << c.what;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        // A failure already present stays the one reported, and nothing is created.
        Error earlier;
        TARVO_SET_ERROR(earlier, "earlier failure");
        EXPECT_EQ(c.create(earlier), nullptr) << c.what;
        EXPECT_STREQ(earlier.GetMessage(), "earlier failure") << c.what;
    }
    // The shell and rod rows get as far as their material checks, further than the others.
    // Counting info components as well as handle objects shows that these attempts leave no
    // half-built entity behind.
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(Registry().storage<CActorInterface>().size(), 0u);
    EXPECT_EQ(Registry().storage<CActorInfo>().size(), 0u);
    // The scene's own soft creation is the experimental one with the defaults: a full-order actor
    // with recentring.
    const experimental::ExperimentalSoftActorParams defaults;
    EXPECT_FALSE(defaults.isRom);
    EXPECT_EQ(defaults.flowShape.value, 0u);
    EXPECT_TRUE(defaults.useRecentering);
    // The same tetrahedron that was refused above together with special requests now gives an
    // actor. The earlier refusals therefore came from the requests and not from the shape.
    SoftActorParams plain;
    plain.shape.value = tet.value;
    Error plainError;
    Actor* created = _scene->CreateSoftActor(plain, plainError);
    ASSERT_NE(created, nullptr) << plainError.GetMessage();
    EXPECT_EQ(created->GetType(), ActorType::Soft);
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

} // namespace
} // namespace tarvo
