/*
 * Runs small free-function systems over a registry of 60 entities and checks which entities they
 * were called for and what they wrote. The fixture hands out components and tags by index
 * arithmetic, so the matching set can be worked out from the index alone and compared with what
 * really ran. Systems that call Record leave one Visit per call in a global list, which the tests
 * read once the work has finished. The same systems go through direct walks, single-entity calls,
 * prepared bindings and scheduled tasks. Expected positions therefore depend on how many passes a
 * test has already made and on the gravity in the registry context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"

#include "ecs/tarvo_ecs_utils.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

struct CPosition {
    float x = 0.0f;
};
struct CVelocity {
    float v = 0.0f;
};
struct CMass {
    float m = 1.0f;
};
struct TagActive {};
struct TagFrozen {};
struct TagMarked {};
struct CGravity {
    float g = 0.0f;
};
struct StepParams {
    float dt = 0.0f;
};

// What a system saw of one entity.
struct Visit {
    entt::entity entity;
    bool marked;
    bool hasMass;
    std::thread::id thread;
};

// Guards g_visits, because scheduled systems may call Record from several threads at once. The
// tests read the list without the lock, so they must first wait for the semaphore or have run
// everything inline.
std::mutex g_visitsMutex;
// Global because the systems are plain functions with no fixture to write to. It outlives each
// test, so it has to be cleared before a new set of visits is counted.
std::vector<Visit> g_visits;

// Stores the calling thread's id as well, which lets tests tell inline runs from others. With
// workers the order of entries is not fixed, so only the inline tests may look at order.
void Record(entt::entity e, bool marked, bool hasMass) {
    std::lock_guard<std::mutex> lock(g_visitsMutex);
    g_visits.push_back({e, marked, hasMass, std::this_thread::get_id()});
}

// Required: TagActive, CVelocity, CPosition; excluded: TagFrozen; optional: TagMarked, CMass.
void Integrate(entt::get_t<TagActive>, entt::exclude_t<TagFrozen>, ecs::OptionalTag<TagMarked> marked,
               ecs::CtxGlobal<const CGravity> gravity, entt::entity e, const CVelocity& velocity, CPosition& position,
               const CMass* mass) {
    // Mass is optional, so a null pointer drops the gravity term. With the fixture's values an
    // entity with mass moves by 1 + 0.5 * 2 = 2, and one without by 1.
    position.x += velocity.v + gravity->g * (mass ? mass->m : 0.0f);
    Record(e, marked, mass != nullptr);
}

// The same with leading arguments first.
void IntegrateWithParams(const StepParams& params, float scale, entt::get_t<TagActive>, entt::exclude_t<TagFrozen>,
                         entt::entity e, const CVelocity& velocity, CPosition& position) {
    // Ignores gravity and mass, so its step differs from Integrate's: dt 0.5, scale 4 and velocity
    // 1 give 2.
    position.x += params.dt * scale * velocity.v;
    Record(e, false, false);
}

// Reads the registry as a whole: needs the policy.
void ReadWholeRegistry(const Registry& registry, entt::entity e, CPosition& position) {
    // Both results lie outside the starting range of 0 to 59, so a written position cannot be
    // mistaken for an untouched one.
    position.x = registry.all_of<TagMarked>(e) ? 100.0f : -100.0f;
    Record(e, registry.all_of<TagMarked>(e), false);
}

// Reads other entities' positions while writing its own: needs the policy.
void AverageWithFirst(ecs::PartialRegistryRead<const CPosition> positions, const CMass& mass, CPosition& own) {
    // The result depends on visiting order: once entity 0 has been written, every later call reads
    // its new position. It leaves no Visit, so tests check it through positions alone.
    own.x = positions.get<CPosition>(entt::entity{0}).x + mass.m;
}

// The component pattern in SetUp, the rule in Matches and the sums in CheckIntegrated describe the
// same data and must be changed together.
class EntitySystems : public ::testing::Test {
protected:
    void SetUp() override {
        // Entries from a test that ran earlier in the same process would otherwise be counted
        // here.
        g_visits.clear();
        // Integrate takes this through CtxGlobal, so it must be in the context before that system
        // runs.
        registry.ctx().emplace<CGravity>(CGravity{0.5f});
        for (uint32_t i = 0; i < 60; ++i) {
            // A fresh registry numbers entities from 0 with version 0, so the entity made in round
            // i equals entt::entity{i}. The tests name entities by literal on that basis.
            const entt::entity e = registry.create();
            registry.emplace<CPosition>(e, float(i));
            if (i % 2 == 0) {
                registry.emplace<CVelocity>(e, 1.0f);
            }
            if (i % 3 != 0) {
                registry.emplace<TagActive>(e);
            }
            // Of the entities that have velocity and are active, this freezes 4, 32 and 46, so the
            // exclusion really removes something from the matching set.
            if (i % 7 == 4) {
                registry.emplace<TagFrozen>(e);
            }
            if (i % 5 == 0) {
                registry.emplace<TagMarked>(e);
            }
            // Half of the marked and unmarked mix stays without mass, so both branches of the
            // optional pointer in Integrate are taken.
            if (i < 20) {
                registry.emplace<CMass>(e, 2.0f);
            }
        }
    }

    // Velocity, active and not frozen, in that order. Position is left out because every entity
    // has it, and marked and mass because they are optional. 17 of the 60 indices pass, from 2 up
    // to 58.
    static bool Matches(uint32_t i) { return i % 2 == 0 && i % 3 != 0 && i % 7 != 4; }

    // Worked out from the index rule and not from the registry, so a test that destroys or freezes
    // an entity has to adjust the result itself.
    std::set<uint32_t> Expected() const {
        std::set<uint32_t> expected;
        for (uint32_t i = 0; i < 60; ++i) {
            if (Matches(i)) {
                expected.insert(i);
            }
        }
        return expected;
    }

    // Every matching entity visited exactly once with the right optional values, and positions
    // advanced exactly for them.
    void CheckIntegrated(size_t expectedVisits) {
        std::set<uint32_t> seen;
        for (const Visit& visit : g_visits) {
            // Drops the version and keeps the index, which is what the component pattern is built
            // on.
            const uint32_t i = entt::to_entity(visit.entity);
            EXPECT_TRUE(seen.insert(i).second) << "visited twice: " << i;
            EXPECT_EQ(visit.marked, i % 5 == 0) << i;
            EXPECT_EQ(visit.hasMass, i < 20) << i;
        }
        EXPECT_EQ(seen, Expected());
        // A set hides repeats, so the raw number of visits is compared too.
        EXPECT_EQ(g_visits.size(), expectedVisits);
        for (uint32_t i = 0; i < 60; ++i) {
            // Holds for exactly one pass of Integrate since SetUp with gravity 0.5: entity 10 ends
            // at 12, entity 20 at 21, and entity 3 stays at 3. The values are small whole numbers,
            // which float holds exactly, so plain equality is enough.
            const float expected = float(i) + (Matches(i) ? 1.0f + (i < 20 ? 1.0f : 0.0f) : 0.0f);
            EXPECT_EQ(registry.get<CPosition>(entt::entity{i}).x, expected) << i;
        }
    }

    // Builds version 0 ids from the indices without asking the registry, so an entity destroyed
    // beforehand is still in the list.
    std::vector<entt::entity> AllEntities() const {
        std::vector<entt::entity> all;
        for (uint32_t i = 0; i < 60; ++i) {
            all.push_back(entt::entity{i});
        }
        return all;
    }

    Registry registry;
};

// The direct walk runs on the calling thread, which the thread ids confirm.
TEST_F(EntitySystems, InvokeForEachRunsOnExactlyTheMatchingEntities) {
    ecs::InvokeForEach(registry, &Integrate);
    CheckIntegrated(Expected().size());
    for (const Visit& visit : g_visits) {
        EXPECT_EQ(visit.thread, std::this_thread::get_id());
    }
    // A lambda system; the walk goes from the last entity of the smallest storage to its first.
    std::vector<entt::entity> order;
    // There are 12 marked entities against 60 positions, so the tag's storage leads the walk. It
    // was filled as 0, 5, up to 55, hence the falling order.
    ecs::InvokeForEach(registry, [&](entt::get_t<TagMarked>, entt::entity e, const CPosition&) { order.push_back(e); });
    EXPECT_EQ(order, (std::vector<entt::entity>{entt::entity{55}, entt::entity{50}, entt::entity{45}, entt::entity{40},
                                                entt::entity{35}, entt::entity{30}, entt::entity{25}, entt::entity{20},
                                                entt::entity{15}, entt::entity{10}, entt::entity{5}, entt::entity{0}}));
}

// The return value tells whether the entity matched and the system ran. Entity 4 fails on the
// frozen tag alone, since it has velocity and is active, and entity 1 fails on velocity alone.
TEST_F(EntitySystems, OneEntityAtATime) {
    EXPECT_FALSE(ecs::TryInvokeOnEntity(registry, entt::entity{3}, &Integrate));  // not active
    EXPECT_FALSE(ecs::TryInvokeOnEntity(registry, entt::entity{4}, &Integrate));  // frozen
    EXPECT_FALSE(ecs::TryInvokeOnEntity(registry, entt::entity{1}, &Integrate));  // no velocity
    EXPECT_FALSE(ecs::TryInvokeOnEntity(registry, entt::entity{99}, &Integrate)); // no such entity
    EXPECT_TRUE(ecs::TryInvokeOnEntity(registry, entt::entity{10}, &Integrate));
    // One visit after five attempts shows that the refused ones did not call the system.
    ASSERT_EQ(g_visits.size(), 1u);
    EXPECT_TRUE(g_visits[0].marked);
    EXPECT_TRUE(g_visits[0].hasMass);
    // 10 + 1 + 0.5 * 2.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{10}).x, 12.0f);

    EXPECT_TRUE(
        ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(registry, entt::entity{25}, &ReadWholeRegistry));
    EXPECT_EQ(registry.get<CPosition>(entt::entity{25}).x, 100.0f);

    // A destroyed entity does not match, even when its index is reused.
    registry.destroy(entt::entity{10});
    // The registry recycles index 10 under a new version, so the old id and the new one share an
    // index but are different entities.
    const entt::entity reused = registry.create();
    EXPECT_FALSE(
        ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(registry, entt::entity{10}, &ReadWholeRegistry));
    // A recycled entity starts without components, and ReadWholeRegistry requires a position.
    registry.emplace<CPosition>(reused);
    EXPECT_TRUE(ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(registry, reused, &ReadWholeRegistry));
}

TEST_F(EntitySystems, BoundSystemsCallWithWhatTheyLookedUpOnce) {
    using Bound = ecs::BoundSystem<decltype(Integrate)>;
    std::vector<Bound> bound;
    for (const entt::entity e : AllEntities()) {
        // Appends a binding only on a match, so after the loop the vector holds one entry per
        // matching entity, in list order.
        const bool matched = Bound::TryBind(registry, e, bound);
        EXPECT_EQ(matched, Matches(entt::to_entity(e))) << entt::to_integral(e);
    }
    ASSERT_EQ(bound.size(), Expected().size());
    for (const Bound& integrate : bound) {
        integrate(Integrate);
    }
    CheckIntegrated(Expected().size());

    // Components and context values are kept by reference: a value written after binding is the
    // one the next call reads and writes.
    registry.get<CPosition>(entt::entity{10}).x = 0.0f;
    // Changes the value in place. Nothing is added or removed between binding and calling, so the
    // references held by the bindings still point at live objects.
    registry.ctx().get<CGravity>().g = 2.0f;
    g_visits.clear();
    for (const Bound& integrate : bound) {
        integrate(Integrate);
    }
    EXPECT_EQ(g_visits.size(), Expected().size());
    // Position restarts from 0, then velocity 1 plus the new gravity 2 times mass 2 gives 5.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{10}).x, 1.0f + 2.0f * 2.0f);

    // Leading arguments come with each call.
    using BoundWithParams = ecs::BoundSystem<decltype(IntegrateWithParams), 2>;
    // The 2 in the type is the number of leading parameters, params and scale. They are not looked
    // up in the registry but passed at each call.
    std::vector<BoundWithParams> withParams;
    ASSERT_TRUE(BoundWithParams::TryBind(registry, entt::entity{2}, withParams));
    EXPECT_FALSE(BoundWithParams::TryBind(registry, entt::entity{3}, withParams));
    ASSERT_EQ(withParams.size(), 1u);
    const float before = registry.get<CPosition>(entt::entity{2}).x;
    const StepParams params{0.5f};
    float scale = 2.0f;
    withParams[0](IntegrateWithParams, params, scale);
    scale = 4.0f;
    withParams[0](IntegrateWithParams, params, scale);
    // Velocity is 1, so the two calls add 1 and 2. Had scale been fixed at the first call, the sum
    // would be 2 and not 3.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{2}).x, before + 0.5f * 2.0f + 0.5f * 4.0f);
}

// Refresh is called three times: for the first build, after a change of value only, and after tags
// were added.
TEST_F(EntitySystems, KeptBindingsAreMadeAgainOnlyWhenTheStructureChanged) {
    ecs::KeptBindings<CVelocity, decltype(Integrate)> kept;
    const auto* first = &kept.Refresh(registry);
    ASSERT_EQ(first->size(), Expected().size());
    for (const auto& integrate : *first) {
        integrate(Integrate);
    }
    CheckIntegrated(Expected().size());
    // Values change, the structure does not: the same bindings.
    registry.get<CPosition>(entt::entity{2}).x = 100.0f;
    // The count is copied here because later refreshes may change what first points to.
    const size_t before = first->size();
    EXPECT_EQ(kept.Refresh(registry).size(), before);
    // Entity 2 frozen, entity 3 made active (it has no velocity, so it stays out): one fewer.
    registry.emplace<TagFrozen>(entt::entity{2});
    registry.emplace<TagActive>(entt::entity{3});
    const auto& refreshed = kept.Refresh(registry);
    EXPECT_EQ(refreshed.size(), before - 1);
    g_visits.clear();
    for (const auto& integrate : refreshed) {
        integrate(Integrate);
    }
    EXPECT_EQ(g_visits.size(), before - 1);
    for (const Visit& visit : g_visits) {
        EXPECT_NE(entt::to_entity(visit.entity), 2u);
    }
    // Still the value written by hand above, so no binding for the frozen entity ran.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{2}).x, 100.0f);
}

TEST_F(EntitySystems, PartialRegistryAccess) {
    // The policy is needed because CPosition is both read from other entities and written on the
    // entity's own.
    ecs::InvokeForEach<ecs::policy::AllowReadWriteSameComponent>(registry, &AverageWithFirst);
    // Entity 0 itself comes first from the walk's far end, so later ones see its new value only if
    // they come after it: the walk goes from the last to the first, entity 0 last.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{0}).x, 2.0f);
    // Entity 19 runs first and reads entity 0 while it is still 0, giving 0 + 2. Had entity 0 gone
    // first, this would be 4.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{19}).x, 2.0f);
    // Has no mass, so the system never ran for it.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{20}).x, 20.0f);

    // Read access to other types needs no policy.
    float sum = 0.0f;
    ecs::InvokeForEach(registry, [&](ecs::PartialRegistryRead<const CMass, const TagMarked> others, entt::entity e,
                                     CVelocity& velocity) {
        // Both checks come before get, which needs the component to be present. Only even entities
        // are walked, since the system asks for velocity.
        if (others.all_of<TagMarked>(e) && others.try_get<CMass>(e) != nullptr) {
            sum += others.get<CMass>(e).m;
        }
        velocity.v = 0.0f;
    });
    EXPECT_EQ(sum, 4.0f); // entities 0 and 10

    // Write access to another type of other entities: every marked entity adds to entity 1's mass.
    ecs::InvokeForEach(registry, [](ecs::PartialRegistryWrite<CMass> masses, entt::get_t<TagMarked>, const CPosition&) {
        // Entity 1 is not marked itself and is reached only through the partial access. It starts
        // with mass 2 because its index is below 20.
        masses.get<CMass>(entt::entity{1}).m += 1.0f;
    });
    EXPECT_EQ(registry.get<CMass>(entt::entity{1}).m, 2.0f + 12.0f);
}

TEST_F(EntitySystems, ScheduledOnASemaphoreRunsOnWorkers) {
    // Must exist before anything is scheduled, since without a scheduler the work runs inline.
    TaskScheduler scheduler(3);
    TaskSemaphore semaphore;
    ecs::ScheduleInvokeForEach(semaphore, "Integrate", &Integrate, registry);
    // Has to come before the checks, which read g_visits and the positions without a lock.
    semaphore.Wait();
    CheckIntegrated(Expected().size());
}

TEST_F(EntitySystems, ScheduledOverAnEntityListSkipsEntitiesThatDoNotMatch) {
    TaskScheduler scheduler(2);
    TaskSemaphore semaphore;
    // Entity 58 would otherwise match, so its dead id in the list below shows that destroyed
    // entities are skipped.
    registry.destroy(entt::entity{58});
    std::vector<entt::entity> list = AllEntities();
    ecs::detail::ScheduleInvokeForEachImpl(semaphore, "Integrate", &Integrate, registry, list);
    semaphore.Wait();
    std::set<uint32_t> seen;
    for (const Visit& visit : g_visits) {
        seen.insert(entt::to_entity(visit.entity));
    }
    std::set<uint32_t> expected = Expected();
    // The index rule still counts 58, so it is taken out by hand, leaving 16.
    expected.erase(58);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(g_visits.size(), expected.size());

    // One entity, with leading arguments shared by reference.
    g_visits.clear();
    const StepParams params{0.5f};
    // std::cref passes a reference to a local, so params must stay alive until the Wait below
    // returns. The second attempt names an inactive entity, returns false and adds no visit.
    EXPECT_TRUE(ecs::TryScheduleInvokeOnEntity(semaphore, "One", &IntegrateWithParams, registry, entt::entity{2},
                                               std::cref(params), 4.0f));
    EXPECT_FALSE(ecs::TryScheduleInvokeOnEntity(semaphore, "One", &IntegrateWithParams, registry, entt::entity{3},
                                                std::cref(params), 4.0f));
    semaphore.Wait();
    ASSERT_EQ(g_visits.size(), 1u);
    // 2, then + 1 + 0.5 * 2 from the first walk, then + 0.5 * 4 * 1.
    EXPECT_EQ(registry.get<CPosition>(entt::entity{2}).x, 6.0f);
}

// No TaskScheduler exists during the first part of this test, and the list is reversed so that
// list order differs from creation order.
TEST_F(EntitySystems, WithoutAnotherWorkerScheduledSystemsRunInlineInListOrder) {
    TaskSemaphore semaphore;
    std::vector<entt::entity> list = AllEntities();
    std::reverse(list.begin(), list.end());
    const StepParams params{1.0f};
    ecs::detail::ScheduleInvokeForEachImpl(semaphore, "Inline", &IntegrateWithParams, registry,
                                           Span<const entt::entity>(list), params, 1.0f);
    // Done before any wait, on this thread, in list order.
    EXPECT_TRUE(semaphore.IsDone());
    std::vector<uint32_t> order;
    for (const Visit& visit : g_visits) {
        EXPECT_EQ(visit.thread, std::this_thread::get_id());
        order.push_back(entt::to_entity(visit.entity));
    }
    // The visits read backwards must rise, so the calls were made from high index to low, starting
    // at 58 and ending at 2.
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
    EXPECT_EQ(order.size(), Expected().size());

    // A scheduler without workers runs them inline too.
    g_visits.clear();
    // Only the number of visits is checked from here on, because the positions already carry the
    // step from the first run.
    TaskScheduler scheduler(0);
    ecs::ScheduleInvokeForEach(semaphore, "Inline", &Integrate, registry);
    EXPECT_TRUE(semaphore.IsDone());
    EXPECT_EQ(g_visits.size(), Expected().size());
}

// The expected death is by SIGTRAP, so this needs a platform with POSIX signals. The threadsafe
// style starts the test binary afresh for the child process, which then runs this test from its
// beginning.
TEST_F(EntitySystems, MissingContextValuesAreAnAssertion) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // Integrate takes gravity through CtxGlobal, so removing it leaves a required argument without
    // a value.
    registry.ctx().erase<CGravity>();
    EXPECT_EXIT(ecs::InvokeForEach(registry, &Integrate), ::testing::KilledBySignal(SIGTRAP), "");
}

} // namespace
} // namespace tarvo
