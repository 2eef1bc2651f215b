#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "contact/tarvo_contact.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_registry.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Entities = std::vector<entt::entity>;
using SyncColliders = CConservativePotentialColliders<ContactType::Sync>;

// A registry with the island module initialised, and helpers that make actors the way the actor
// kinds do as far as islands are concerned.
class IslandTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        ecs::InitializeComponentRegistryOnce(reg);
        island::InitializeOnce(reg);
    }

    template <typename Tag = TagRigidActor> entt::entity Actor(int32_t dofs = 6, int32_t poses = 7) {
        const entt::entity e = reg.create();
        reg.emplace<CActorInfo>(e);
        reg.emplace<Tag>(e);
        CActorDofInfo& size = reg.emplace<CActorDofInfo>(e);
        size.dofsSize = dofs;
        size.poseSize = poses;
        reg.emplace<CDofOffset>(e);
        return e;
    }
    // A compound of the given members (each gets CGroupMemberInfo).
    entt::entity Compound(const Entities& members) {
        const entt::entity e = Actor<TagCompoundActor>(0, 0);
        reg.emplace<CGroupMembers>(e).actors = members;
        for (const entt::entity m : members) {
            reg.emplace<CGroupMemberInfo>(m, e);
        }
        return e;
    }
    void Partners(entt::entity e, const Entities& partners) { reg.get_or_emplace<SyncColliders>(e).value = partners; }

    // Ascending by the 32-bit value (version bits included).
    static Entities Sorted(Entities list) {
        std::sort(list.begin(), list.end(),
                  [](entt::entity a, entt::entity b) { return entt::to_integral(a) < entt::to_integral(b); });
        return list;
    }
    Entities Islands() {
        Entities islands(reg.view<TagIsland>().begin(), reg.view<TagIsland>().end());
        std::sort(islands.begin(), islands.end());
        return islands;
    }
    const Entities& Members(entt::entity island) { return reg.get<CIslandMembers>(island).actors; }
    entt::entity IslandOf(entt::entity actor) { return reg.get<CIslandMemberInfo>(actor).island; }
    bool Nested(entt::entity actor) { return reg.get<CIslandMemberInfo>(actor).isNested; }
    std::pair<int32_t, int32_t> Offset(entt::entity actor) {
        const CDofOffset& o = reg.get<CDofOffset>(actor);
        return {o.dofsOffset, o.poseOffset};
    }
    std::pair<int32_t, int32_t> Dofs(entt::entity island) {
        const CIslandDofInfo& d = reg.get<CIslandDofInfo>(island);
        return {d.dofsSize, d.solutionSize};
    }
    bool Changed(entt::entity e) { return reg.all_of<TagIslandCompositionChanged>(e); }

    entt::registry reg;
};

// ---- components and membership

template <typename T> void Record(std::vector<std::string>& log, entt::registry&, entt::entity) {
    log.push_back(typeid(T).name());
}
template <typename... T> void RecordConstruction(entt::registry& reg, std::vector<std::string>& log) {
    (reg.on_construct<T>().template connect<&Record<T>>(log), ...);
}
template <typename... T> std::vector<std::string> Names() { return {typeid(T).name()...}; }

TEST_F(IslandTest, CreateEmptyMakesTheComponentsInOrderAndTheFullyInitializedTagLast) {
    std::vector<std::string> log;
    RecordConstruction<TagIsland, CIslandMembers, CIslandDescendants, CIslandDofInfo, CIslandContactSnle,
                       CIslandPreconditioner, CIslandSolverStats, CIslandDerivedStateInfo, CIslandDiffInputInfo,
                       TagFullyInitialized, TagIslandCompositionChanged>(reg, log);
    const entt::entity plain = island::CreateEmpty(reg);
    EXPECT_EQ(log, (Names<TagIsland, CIslandMembers, CIslandDescendants, CIslandDofInfo, CIslandContactSnle,
                          CIslandPreconditioner, CIslandSolverStats, TagFullyInitialized>()));
    EXPECT_FALSE(Changed(plain));
    EXPECT_TRUE(Members(plain).empty());
    EXPECT_EQ(Dofs(plain), std::make_pair(0, 0));
    EXPECT_TRUE(reg.get<CIslandSolverStats>(plain).stages.empty());

    // A differentiable scene: the totals come before the final tag; islands made earlier get them
    // on request.
    reg.ctx().emplace<TagDifferentiableScene>();
    log.clear();
    const entt::entity later = island::CreateEmpty(reg);
    EXPECT_EQ(log, (Names<TagIsland, CIslandMembers, CIslandDescendants, CIslandDofInfo, CIslandContactSnle,
                          CIslandPreconditioner, CIslandSolverStats, CIslandDerivedStateInfo, CIslandDiffInputInfo,
                          TagFullyInitialized>()));
    EXPECT_EQ(reg.get<CIslandDerivedStateInfo>(later).value, 0);
    EXPECT_FALSE(reg.all_of<CIslandDerivedStateInfo>(plain));
    island::InitDifferentiableIsland(reg, plain);
    EXPECT_EQ(reg.get<CIslandDerivedStateInfo>(plain).value, 0);
    EXPECT_EQ(reg.get<CIslandDiffInputInfo>(plain).value, 0);
}

TEST_F(IslandTest, InitializeOnceRegistersTheTypesAndReservesTheScratch) {
    ecs::FinalizeComponentRegistration(reg);
    int islandTypes = 0;
    for (const ecs::ComponentTypeInfo& info : ecs::GetAllComponentTypes(reg)) {
        EXPECT_EQ(info.reflectionInfo, nullptr) << info.name;
        islandTypes += info.name.find("Island") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(islandTypes, 12);
    EXPECT_FALSE(island::GetForceSingleIsland(reg));
}

TEST_F(IslandTest, AddingACompoundStampsEveryNestedMember) {
    const entt::entity leaf = Actor();
    const entt::entity inner = Compound({leaf});
    const entt::entity sibling = Actor();
    const entt::entity outer = Compound({inner, sibling});
    // Group constraints are not members.
    const entt::entity constraint = reg.create();
    reg.get<CGroupMembers>(outer).constraints.push_back(constraint);

    const entt::entity island = island::CreateForActor(reg, outer);
    EXPECT_EQ(Members(island), Entities{outer});
    EXPECT_TRUE(Changed(island));
    EXPECT_EQ(IslandOf(outer), island);
    EXPECT_FALSE(Nested(outer));
    for (const entt::entity nested : {inner, leaf, sibling}) {
        EXPECT_EQ(IslandOf(nested), island);
        EXPECT_TRUE(Nested(nested));
    }
    EXPECT_FALSE(reg.all_of<CIslandMemberInfo>(constraint));

    // A member joining the compound later.
    const entt::entity late = Actor();
    reg.get<CGroupMembers>(outer).actors.push_back(late);
    reg.emplace<CGroupMemberInfo>(late, outer);
    reg.remove<TagIslandCompositionChanged>(island);
    island::AddNestedActor(reg, island, outer, late);
    EXPECT_TRUE(Nested(late));
    EXPECT_TRUE(Changed(island));
    EXPECT_EQ(Members(island), Entities{outer});

    // Removing a nested member keeps the list and tags the island; removing the compound clears
    // every nested member and, as the last actor, the island.
    reg.remove<TagIslandCompositionChanged>(island);
    island::RemoveActor(reg, late);
    EXPECT_FALSE(reg.all_of<CIslandMemberInfo>(late));
    EXPECT_EQ(Members(island), Entities{outer});
    EXPECT_TRUE(Changed(island));
    island::RemoveActor(reg, outer);
    for (const entt::entity e : {outer, inner, leaf, sibling}) {
        EXPECT_FALSE(reg.all_of<CIslandMemberInfo>(e));
    }
    EXPECT_FALSE(reg.valid(island));
}

TEST_F(IslandTest, RemoveActorSwapsWithTheLastEntryAndDestroysOnlyAnEmptiedIsland) {
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity c = Actor();
    const entt::entity island = island::CreateForActor(reg, a);
    island::AddActor(reg, island, b);
    island::AddActor(reg, island, c);
    reg.remove<TagIslandCompositionChanged>(island);

    island::RemoveActor(reg, a);
    EXPECT_EQ(Members(island), (Entities{c, b}));
    EXPECT_TRUE(reg.valid(island));
    EXPECT_TRUE(Changed(island));

    // Not a member: nothing happens.
    const entt::entity loose = Actor();
    island::RemoveActor(reg, loose);
    EXPECT_EQ(Members(island), (Entities{c, b}));

    // An island that still holds constraints survives its last actor.
    reg.get<CIslandMembers>(island).constraints.push_back(reg.create());
    island::RemoveActor(reg, b);
    island::RemoveActor(reg, c);
    EXPECT_TRUE(reg.valid(island));
    EXPECT_TRUE(Members(island).empty());
    reg.get<CIslandMembers>(island).constraints.clear();
    const entt::entity d = Actor();
    island::AddActor(reg, island, d);
    island::RemoveActor(reg, d);
    EXPECT_FALSE(reg.valid(island));
    EXPECT_TRUE(Islands().empty());
}

class IslandChecksTest;

struct FailedCheck {
    const char* name;
    std::function<void(IslandChecksTest&, entt::registry&)> run;
    const char* expression;
    const char* message;
    // Membership changes check in the island components' module, the step's choices in its own.
    const char* file = "tarvo_physics/src/system/tarvo_island_members";
};

class IslandChecksTest : public IslandTest, public ::testing::WithParamInterface<FailedCheck> {
public:
    // Gives the fixture's helpers to the table's lambdas.
    entt::entity MakeActor() { return Actor(); }
    entt::entity MakeCompound(const Entities& members) { return Compound(members); }
};

TEST_P(IslandChecksTest, ReportsTheFailedCheck) {
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    GetParam().run(*this, reg);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].expression, GetParam().expression);
    EXPECT_EQ(reports[0].message, GetParam().message);
    EXPECT_EQ(reports[0].file, GetParam().file);
}

using T = IslandChecksTest;
INSTANTIATE_TEST_SUITE_P(
    Island, IslandChecksTest,
    ::testing::Values(
        FailedCheck{"AddToNonIsland", [](T& t, entt::registry& reg) { island::AddActor(reg, t.MakeActor(), t.MakeActor()); },
                    "reg.all_of<TagIsland>(island)", "Not an island"},
        FailedCheck{"AddNonActor",
                    [](T&, entt::registry& reg) { island::AddActor(reg, island::CreateEmpty(reg), reg.create()); },
                    "reg.all_of<CActorInfo>(actor)", "Not an actor"},
        FailedCheck{"AddMember",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        island::CreateForActor(reg, a);
                        island::AddActor(reg, island::CreateEmpty(reg), a);
                    },
                    "!reg.any_of<CIslandMemberInfo>(actor)", "Actor must first be removed from its previous island"},
        FailedCheck{"AddGroupMember",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        t.MakeCompound({a});
                        island::AddActor(reg, island::CreateEmpty(reg), a);
                    },
                    "!reg.any_of<CGroupMemberInfo>(actor)", "An actor in a group cannot be added to an island directly."},
        FailedCheck{"AddListedActor",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        const entt::entity island = island::CreateEmpty(reg);
                        reg.get<CIslandMembers>(island).actors.push_back(a);
                        island::AddActor(reg, island, a);
                    },
                    "!Contains(members.actors, actor)", ""},
        FailedCheck{"NestIntoNonIsland",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        const entt::entity c = t.MakeCompound({a});
                        const entt::entity island = island::CreateForActor(reg, c);
                        island::AddNestedActor(reg, a, c, island);
                    },
                    "reg.all_of<TagIsland>(island)", "Not an island"},
        FailedCheck{"NestIntoNonCompound",
                    [](T& t, entt::registry& reg) {
                        const entt::entity p = t.MakeActor();
                        const entt::entity island = island::CreateForActor(reg, p);
                        island::AddNestedActor(reg, island, p, t.MakeActor());
                    },
                    "reg.all_of<TagCompoundActor>(parentCompound)", "Not a compound"},
        FailedCheck{"NestIntoOtherIsland",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        const entt::entity c = t.MakeCompound({a});
                        island::CreateForActor(reg, c);
                        island::AddNestedActor(reg, island::CreateEmpty(reg), c, a);
                    },
                    "reg.get<CIslandMemberInfo const>(parentCompound).island == island", "Not an island member"},
        FailedCheck{"NestForeignActor",
                    [](T& t, entt::registry& reg) {
                        const entt::entity c = t.MakeCompound({t.MakeActor()});
                        const entt::entity other = t.MakeActor();
                        t.MakeCompound({other});
                        island::AddNestedActor(reg, island::CreateForActor(reg, c), c, other);
                    },
                    "reg.get<CGroupMemberInfo const>(nestedChild).group == parentCompound", "Not a compound member"},
        FailedCheck{"CreateForNonActor", [](T&, entt::registry& reg) { island::CreateForActor(reg, reg.create()); },
                    "reg.try_get<CActorInfo const>(actor)", "Not an actor"},
        FailedCheck{"RemoveNonActor", [](T&, entt::registry& reg) { island::RemoveActor(reg, reg.create()); },
                    "reg.try_get<CActorInfo const>(actor)", "Not an actor"},
        FailedCheck{"RemoveFromNonIsland",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        reg.emplace<CIslandMemberInfo>(a, reg.create(), false);
                        island::RemoveActor(reg, a);
                    },
                    "reg.all_of<TagIsland>(island)", "Not an island"},
        FailedCheck{"RemoveFromActorIsland",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        const entt::entity fake = t.MakeActor();
                        reg.emplace<TagIsland>(fake);
                        reg.emplace<CIslandMemberInfo>(a, fake, false);
                        island::RemoveActor(reg, a);
                    },
                    "!reg.try_get<CActorInfo const>(island)", "Island cannot be an actor"},
        FailedCheck{"RemoveUnlisted",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        reg.emplace<CIslandMemberInfo>(a, island::CreateEmpty(reg), false);
                        island::RemoveActor(reg, a);
                    },
                    "foundIt != members.actors.end()", "Actor not in island"},
        FailedCheck{"RemoveListedNested",
                    [](T& t, entt::registry& reg) {
                        const entt::entity a = t.MakeActor();
                        island::CreateForActor(reg, a);
                        reg.get<CIslandMemberInfo>(a).isNested = true;
                        island::RemoveActor(reg, a);
                    },
                    "foundIt == members.actors.end()", "CIslandMemberInfo::isNested was incorrect"},
        FailedCheck{"SingleThreadedNonIsland",
                    [](T& t, entt::registry& reg) {
                        island::ShouldRunSingleThreaded(reg, t.MakeActor(), CIslandDescendants{});
                    },
                    "reg.all_of<TagIsland>(island)", "Expected an island.", "tarvo_physics/src/step/tarvo_island"}),
    [](const ::testing::TestParamInfo<FailedCheck>& info) { return std::string(info.param.name); });

TEST_F(IslandTest, SingleThreadedOnlyForSmallRigidIslandsWithFewContactSamples) {
    const entt::entity island = island::CreateEmpty(reg);
    const entt::entity rigid = Actor<TagRigidActor>();
    const entt::entity fixed = Actor<TagStaticActor>();
    const entt::entity compound = Actor<TagCompoundActor>();
    CIslandDescendants d;
    d.actors = {rigid, fixed, compound};
    CIslandDofInfo& dofs = reg.get<CIslandDofInfo>(island);

    dofs.dofsSize = 127;
    EXPECT_TRUE(island::ShouldRunSingleThreaded(reg, island, d));
    dofs.dofsSize = 128;
    EXPECT_FALSE(island::ShouldRunSingleThreaded(reg, island, d));
    dofs.dofsSize = 12;

    const entt::entity soft = Actor<TagSoftActor>();
    d.actors.push_back(soft);
    EXPECT_FALSE(island::ShouldRunSingleThreaded(reg, island, d));
    d.actors.pop_back();

    // Samples count only for contact actors, summed over the members.
    auto samples = [&](entt::entity e, size_t n) {
        reg.emplace_or_replace<CContactSamples<TimeStep::Current>>(e).positions.resize(n);
    };
    samples(rigid, 3000);
    samples(fixed, 3000);
    EXPECT_TRUE(island::ShouldRunSingleThreaded(reg, island, d));
    reg.emplace<TagUseContact>(rigid);
    reg.emplace<TagUseContact>(fixed);
    samples(fixed, 2999);
    EXPECT_TRUE(island::ShouldRunSingleThreaded(reg, island, d));
    samples(fixed, 3000);
    EXPECT_FALSE(island::ShouldRunSingleThreaded(reg, island, d));
    // Stage-start samples are not the current ones.
    reg.remove<CContactSamples<TimeStep::Current>>(fixed);
    reg.emplace<CContactSamples<TimeStep::StageStart>>(fixed).positions.resize(6000);
    EXPECT_TRUE(island::ShouldRunSingleThreaded(reg, island, d));
}

TEST_F(IslandTest, TheSwitchAndTheHooksActOnlyAtThePreStep) {
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity ia = island::CreateForActor(reg, a);
    const entt::entity ib = island::CreateForActor(reg, b);
    island::SetForceSingleIsland(reg, true);
    EXPECT_TRUE(island::GetForceSingleIsland(reg));
    EXPECT_EQ(Islands(), (Entities{ia, ib}));

    std::vector<std::string> calls;
    island::SetTestCallback_PreIslandUpdate(reg, [&] {
        calls.push_back(Changed(ia) ? "pre, changed" : "pre");
    });
    island::SetTestCallback_PostIslandUpdate(reg, [&] {
        calls.push_back(reg.storage<TagIslandCompositionChanged>().size() == 0 ? "post, cleared" : "post");
    });
    island::PreStep(reg);
    EXPECT_EQ(calls, (std::vector<std::string>{"pre, changed", "post, cleared"}));
    EXPECT_EQ(Islands().size(), 1u);

    island::SetTestCallback_PreIslandUpdate(reg, {});
    calls.clear();
    island::PreStep(reg);
    EXPECT_EQ(calls, std::vector<std::string>{"post, cleared"});
}

// ---- partitioning and layout, with and without worker threads (the pre-step runs on the stepping
// thread either way; the winners follow the registry's walks)

class IslandPartitionTest : public IslandTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        IslandTest::SetUp();
        scheduler.emplace(GetParam());
    }
    void TearDown() override {
        scheduler.reset();
        IslandTest::TearDown();
    }
    std::optional<TaskScheduler> scheduler;
};

INSTANTIATE_TEST_SUITE_P(Workers, IslandPartitionTest, ::testing::Values(0, 15));

TEST_P(IslandPartitionTest, TheVisitedActorsIslandAbsorbsItsPartners) {
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity c = Actor();
    const entt::entity ia = island::CreateForActor(reg, a);
    const entt::entity ib = island::CreateForActor(reg, b);
    const entt::entity ic = island::CreateForActor(reg, c);
    // Only a and b list partners; the walk visits the last packed entity first: b, whose island
    // takes c's, then a, whose island takes b's (now holding b and c).
    Partners(a, {b});
    Partners(b, {c});
    island::PreStep(reg);
    EXPECT_EQ(Islands(), Entities{ia});
    EXPECT_FALSE(reg.valid(ib));
    EXPECT_FALSE(reg.valid(ic));
    EXPECT_EQ(Members(ia), (Entities{a, b, c}));
    for (const entt::entity e : {a, b, c}) {
        EXPECT_EQ(IslandOf(e), ia);
    }
    EXPECT_EQ(Offset(c), std::make_pair(12, 14));
    EXPECT_EQ(Dofs(ia), std::make_pair(18, 21));

    // Both listing each other. Removing a's and b's lists moved e into a's slot, so the partner
    // storage holds e, d, a: the walk visits a, then d, whose island takes e's.
    const entt::entity d = Actor();
    const entt::entity e = Actor();
    const entt::entity id = island::CreateForActor(reg, d);
    const entt::entity ie = island::CreateForActor(reg, e);
    Partners(d, {e});
    Partners(e, {d});
    reg.remove<SyncColliders>(a);
    reg.remove<SyncColliders>(b);
    // Keeps the first island together.
    Partners(a, {b, c});
    island::PreStep(reg);
    EXPECT_FALSE(reg.valid(ie));
    ASSERT_TRUE(reg.valid(id));
    EXPECT_EQ(Members(id), (Entities{d, e}));
    EXPECT_EQ(Islands(), (Entities{ia, id}));
}

TEST_P(IslandPartitionTest, EveryIslandHoldsAPreconditionerStoreThatAChangeOfMembersReplaces) {
    using Store = std::shared_ptr<PreconditionerRecyclingManager<float>>;
    auto store = [&](entt::entity island) -> Store { return reg.get<CIslandPreconditioner>(island); };
    EXPECT_NE(store(island::CreateEmpty(reg)), nullptr);
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity ia = island::CreateForActor(reg, a);
    const entt::entity ib = island::CreateForActor(reg, b);
    island::PreStep(reg);
    const Store before = store(ia);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(store(ib), nullptr);
    EXPECT_NE(before, store(ib));

    // An unchanged step keeps what the solvers recycled.
    const std::weak_ptr<PreconditionerRecyclingManager<float>> other = store(ib);
    island::PreStep(reg);
    EXPECT_EQ(store(ia), before);
    EXPECT_EQ(store(ib), other.lock());

    // A merge gives the winner a new store; the old one lives on only while a solver still holds
    // it, and the absorbed island's goes with it.
    Partners(a, {b});
    island::PreStep(reg);
    ASSERT_FALSE(reg.valid(ib));
    ASSERT_NE(store(ia), nullptr);
    EXPECT_NE(store(ia), before);
    EXPECT_EQ(before.use_count(), 1);
    EXPECT_TRUE(other.expired());

    // A split: both parts get stores of their own.
    reg.remove<SyncColliders>(a);
    island::PreStep(reg);
    ASSERT_NE(IslandOf(a), IslandOf(b));
    EXPECT_NE(store(IslandOf(a)), nullptr);
    EXPECT_NE(store(IslandOf(b)), nullptr);
    EXPECT_NE(store(IslandOf(a)), store(IslandOf(b)));
}

TEST_P(IslandPartitionTest, ASplitKeepsTheEntityForTheFirstActorsPart) {
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity c = Actor<TagSoftActor>(30, 30);
    const entt::entity island = island::CreateForActor(reg, a);
    island::AddActor(reg, island, b);
    island::AddActor(reg, island, c);
    Partners(a, {b});
    Partners(c, {b});
    island::PreStep(reg);
    EXPECT_EQ(Islands(), Entities{island});
    EXPECT_EQ(Offset(c), std::make_pair(12, 14));

    // a no longer touches b. The free list hands out the last released index first.
    reg.remove<SyncColliders>(a);
    const entt::entity released = reg.create();
    reg.destroy(released);
    island::PreStep(reg);
    ASSERT_EQ(Islands().size(), 2u);
    EXPECT_EQ(Members(island), Entities{a});
    const entt::entity split = IslandOf(b);
    EXPECT_EQ(entt::entity_traits::to_index(split), entt::entity_traits::to_index(released));
    EXPECT_EQ(Members(split), (Entities{b, c}));
    EXPECT_EQ(IslandOf(c), split);
    EXPECT_EQ(reg.get<CIslandDescendants>(island).actors, Entities{a});
    EXPECT_EQ(reg.get<CIslandDescendants>(split).actors, (Entities{b, c}));
    EXPECT_EQ(reg.get<CIslandDescendants>(split).softActors, Entities{c});
    EXPECT_EQ(Offset(b), std::make_pair(0, 0));
    EXPECT_EQ(Offset(c), std::make_pair(6, 7));
    EXPECT_EQ(Dofs(island), std::make_pair(6, 7));
    EXPECT_EQ(Dofs(split), std::make_pair(36, 37));
    EXPECT_FALSE(Changed(island));
    EXPECT_FALSE(Changed(split));
}

TEST_P(IslandPartitionTest, ConnectionsThroughRelabellingAndNestedMembersKeepIslandsWhole) {
    // a - c and b - c: b's label is merged into a's while labelling; still one island.
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity c = Actor();
    const entt::entity i1 = island::CreateForActor(reg, a);
    island::AddActor(reg, i1, b);
    island::AddActor(reg, i1, c);
    Partners(a, {c});
    Partners(b, {c});

    // A partner pair between a nested member of p and the top-level q, in both directions.
    const entt::entity n = Actor();
    const entt::entity p = Compound({n, Actor()});
    const entt::entity q = Actor();
    const entt::entity r = Actor();
    const entt::entity i2 = island::CreateForActor(reg, q);
    island::AddActor(reg, i2, p);
    island::AddActor(reg, i2, r);
    Partners(n, {q});
    Partners(r, {n});

    island::PreStep(reg);
    EXPECT_EQ(Islands(), (Entities{i1, i2}));
    EXPECT_EQ(Members(i1), (Entities{a, b, c}));
    EXPECT_EQ(Members(i2), (Entities{p, q, r}));
    EXPECT_EQ(IslandOf(n), i2);
    EXPECT_TRUE(Nested(n));
}

TEST_P(IslandPartitionTest, DescendantsAreDepthFirstWithEveryKindList) {
    const entt::entity leaf = Actor<TagShellActor>();
    const entt::entity rod = Actor<TagRodActor>();
    const entt::entity inner = Compound({leaf, rod});
    const entt::entity rigid = Actor();
    const entt::entity outer = Compound({inner, rigid});
    reg.emplace<TagBlendedActor>(rigid);
    const entt::entity skinned = Actor<TagSoftActor>();
    reg.emplace<TagSoftSkinnedActor>(skinned);
    const entt::entity island = island::CreateForActor(reg, skinned);
    island::AddActor(reg, island, outer);
    Partners(skinned, {outer});
    island::PreStep(reg);

    const CIslandDescendants& d = reg.get<CIslandDescendants>(island);
    EXPECT_EQ(d.actors, (Entities{outer, inner, leaf, rod, rigid, skinned}));
    EXPECT_EQ(d.compoundActors, (Entities{outer, inner}));
    EXPECT_EQ(d.rigidActors, Entities{rigid});
    EXPECT_EQ(d.softActors, Entities{skinned});
    EXPECT_EQ(d.shellActors, Entities{leaf});
    EXPECT_EQ(d.rodActors, Entities{rod});
    EXPECT_EQ(d.softSkinnedActors, Entities{skinned});
    EXPECT_EQ(d.blendedActors, Entities{rigid});
    // Only top-level actors count (here a compound of size 0, then the soft actor); a compound
    // lays out its own members.
    EXPECT_EQ(Dofs(island), std::make_pair(6, 7));
    EXPECT_EQ(Offset(skinned), std::make_pair(0, 0));
}

TEST_P(IslandPartitionTest, OffsetsAreTaggedOnlyWhereTheyChange) {
    const entt::entity lone = Actor();
    const entt::entity lonely = island::CreateForActor(reg, lone);
    reg.get<CDofOffset>(lone) = {};
    island::PreStep(reg);
    EXPECT_EQ(Offset(lone), std::make_pair(0, 0));
    EXPECT_EQ(Dofs(lonely), std::make_pair(6, 7));
    EXPECT_FALSE(reg.all_of<TagGlobalDofsChanged>(lone));

    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity c = Actor();
    const entt::entity island = island::CreateForActor(reg, b);
    island::AddActor(reg, island, c);
    island::AddActor(reg, island, a);
    Partners(a, {b});
    Partners(b, {c});
    island::PreStep(reg);
    EXPECT_EQ(Members(island), (Entities{a, b, c}));
    EXPECT_FALSE(reg.all_of<TagGlobalDofsChanged>(a));
    EXPECT_TRUE(reg.all_of<TagGlobalDofsChanged>(b));
    EXPECT_TRUE(reg.all_of<TagGlobalDofsChanged>(c));
    EXPECT_EQ(Offset(c), std::make_pair(12, 14));

    // The scene consumes the tags; an unchanged step sets none.
    reg.clear<TagGlobalDofsChanged>();
    island::PreStep(reg);
    EXPECT_EQ(reg.storage<TagGlobalDofsChanged>().size(), 0u);

    island::RemoveActor(reg, a);
    island::PreStep(reg);
    EXPECT_TRUE(reg.all_of<TagGlobalDofsChanged>(b));
    EXPECT_TRUE(reg.all_of<TagGlobalDofsChanged>(c));
    EXPECT_EQ(Offset(b), std::make_pair(0, 0));
    EXPECT_EQ(Offset(c), std::make_pair(6, 7));
    EXPECT_EQ(Dofs(island), std::make_pair(12, 14));
}

TEST_P(IslandPartitionTest, DifferentiableOffsetsFollowTheMemberOrder) {
    reg.ctx().emplace<TagDifferentiableScene>();
    const entt::entity a = Actor();
    const entt::entity b = Actor();
    for (const auto& [e, derived, inputs] : {std::tuple{a, 5, 2}, std::tuple{b, 3, 4}}) {
        reg.emplace<CActorDerivedStateInfo>(e, derived);
        reg.emplace<CActorDiffInputInfo>(e, inputs);
        reg.emplace<CDerivedStateOffset>(e);
        reg.emplace<CDiffInputOffset>(e);
    }
    const entt::entity island = island::CreateForActor(reg, b);
    island::AddActor(reg, island, a);
    Partners(a, {b});
    island::PreStep(reg);
    EXPECT_EQ(reg.get<CDerivedStateOffset>(b).value, 5);
    EXPECT_EQ(reg.get<CDiffInputOffset>(b).value, 2);
    EXPECT_EQ(reg.get<CIslandDerivedStateInfo>(island).value, 8);
    EXPECT_EQ(reg.get<CIslandDiffInputInfo>(island).value, 6);
}

TEST_P(IslandPartitionTest, SingleIslandModeGathersEverythingAndPartitioningSplitsItAgain) {
    // No actor: no island.
    island::SetForceSingleIsland(reg, true);
    island::PreStep(reg);
    EXPECT_TRUE(Islands().empty());

    const entt::entity a = Actor();
    const entt::entity b = Actor();
    const entt::entity c = Actor();
    const entt::entity ic = island::CreateForActor(reg, c);
    const entt::entity ia = island::CreateForActor(reg, a);
    const entt::entity ib = island::CreateForActor(reg, b);
    island::PreStep(reg);
    const Entities after = Islands();
    ASSERT_EQ(after.size(), 1u);
    const entt::entity global = after[0];
    EXPECT_NE(global, ia);
    EXPECT_NE(global, ib);
    EXPECT_NE(global, ic);
    EXPECT_EQ(Members(global), (Entities{a, b, c}));
    EXPECT_EQ(Offset(c), std::make_pair(12, 14));

    // The global island's last actor leaves; a new actor's island is gathered into a new one.
    for (const entt::entity e : {a, b, c}) {
        island::RemoveActor(reg, e);
    }
    EXPECT_FALSE(reg.valid(global));
    const entt::entity d = Actor();
    const entt::entity id = island::CreateForActor(reg, d);
    island::PreStep(reg);
    ASSERT_EQ(Islands().size(), 1u);
    const entt::entity recreated = Islands()[0];
    EXPECT_NE(recreated, id);
    EXPECT_EQ(Members(recreated), Entities{d});

    // Off again: the partners decide.
    const entt::entity e = Actor();
    island::AddActor(reg, recreated, e);
    const entt::entity f = Actor();
    island::AddActor(reg, recreated, f);
    Partners(e, {f});
    island::SetForceSingleIsland(reg, false);
    island::PreStep(reg);
    EXPECT_EQ(Islands().size(), 2u);
    EXPECT_EQ(Members(recreated), Entities{d});
    EXPECT_EQ(Members(IslandOf(e)), Sorted({e, f}));

    // A tagged entity forces the mode while the switch is off.
    reg.emplace<TagForceSingleIsland>(reg.create());
    island::PreStep(reg);
    ASSERT_EQ(Islands().size(), 1u);
    EXPECT_EQ(Members(Islands()[0]), Sorted({d, e, f}));
    EXPECT_FALSE(island::GetForceSingleIsland(reg));
}

} // namespace
} // namespace tarvo
