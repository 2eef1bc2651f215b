/*
 * Pins down the behaviour of the entity registry: how handles are numbered and reused, how
 * component pools order and move their elements, when signals and the structure epoch react, and
 * how context values and type numbers work. The tests compare exact handle values and packed
 * orders, which works because each starts from a new registry whose indices begin at 0. A peer
 * library is called to show that type numbers and storages are shared across library boundaries.
 * Misuse is checked last, in child processes that are expected to die.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ecs/fixtures/ecs_peer.h"
#include "tarvo_core/ecs/registry.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using ::testing::KilledBySignal;

struct Position {
    float x = 0.0f;
    float y = 0.0f;
};
struct Velocity {
    float dx = 0.0f;
};
// Has no members, so its storage keeps entities but no values.
struct TagMarked {};

// Move-only and destruction-counting.
struct Owned {
    // The unique_ptr member makes the type impossible to copy, so a pool has to move it when
    // elements change places.
    explicit Owned(int value) : payload(std::make_unique<int>(value)) {}
    std::unique_ptr<int> payload;
};

// Writes its id to the log when it is destroyed. A move hands the log pointer over and leaves null
// behind, so an object that was moved around is recorded once, by its last holder.
struct DestructionLog {
    std::vector<int>* log = nullptr;
    int id = 0;
    DestructionLog(std::vector<int>* l, int i) : log(l), id(i) {}
    DestructionLog(DestructionLog&& other) noexcept : log(std::exchange(other.log, nullptr)), id(other.id) {}
    ~DestructionLog() {
        if (log != nullptr) {
            log->push_back(id);
        }
    }
};

// The raw 32 bits: the index in the low 20, the version in the 12 above. 0x00100003 is index 3,
// version 1.
uint32_t Value(entt::entity e) {
    return entt::to_integral(e);
}

// Copies the dense entity array from the front, so a comparison checks the pool's internal order
// and not just its contents.
std::vector<entt::entity> Packed(const entt::basic_sparse_set& set) {
    return std::vector<entt::entity>(set.data(), set.data() + set.size());
}

// count new entities, entity i with Position{i, 0}.
std::vector<entt::entity> CreateWithPositions(entt::registry& registry, int count) {
    std::vector<entt::entity> e;
    for (int i = 0; i < count; ++i) {
        e.push_back(registry.create());
        // In a new registry this puts entity i at pool position i with x = i, which later tests
        // use to tell whether a value stayed with its entity.
        registry.emplace<Position>(e.back(), float(i), 0.0f);
    }
    return e;
}

TEST(EntityRegistry, EntityLayoutAndNull) {
    static_assert(sizeof(entt::entity) == 4);
    static_assert(std::is_same_v<entt::registry, entt::basic_registry<entt::entity>>);
    // All bits set: index 0xFFFFF with version 0xFFF.
    EXPECT_EQ(Value(entt::entity(entt::null)), 0xFFFFFFFFu);
    EXPECT_TRUE(entt::entity(entt::null) == entt::null);
    // Only the index part decides: any version of the null index is null.
    EXPECT_TRUE(entt::entity{0x123FFFFFu} == entt::null);
    EXPECT_TRUE(entt::entity{0} != entt::null);
    // The low five hex digits are the index, 0x00007, and the top three the version, 0x003.
    EXPECT_EQ(entt::to_entity(entt::entity{0x00300007u}), 7u);
    EXPECT_EQ(entt::to_version(entt::entity{0x00300007u}), 3u);
}

TEST(EntityRegistry, FirstEntityIsZeroAndIndicesGrow) {
    entt::registry registry;
    EXPECT_EQ(Value(registry.create()), 0u);
    EXPECT_EQ(Value(registry.create()), 1u);
    EXPECT_EQ(Value(registry.create()), 2u);
    EXPECT_EQ(registry.alive(), 3u);
}

// Indices 1, 3 and 0 are released in that order and come back as 0, 3 and 1, each with version 1.
// Once they are used up, the next entity takes the new index 5.
TEST(EntityRegistry, ReleasedIndicesComeBackLastInFirstOutWithTheNextVersion) {
    entt::registry registry;
    std::vector<entt::entity> e;
    for (int i = 0; i < 5; ++i) {
        e.push_back(registry.create());
    }
    registry.destroy(e[1]);
    registry.destroy(e[3]);
    registry.destroy(e[0]);
    EXPECT_EQ(registry.alive(), 2u);
    EXPECT_EQ(Value(registry.create()), 0x00100000u); // index 0, version 1
    EXPECT_EQ(Value(registry.create()), 0x00100003u);
    EXPECT_EQ(Value(registry.create()), 0x00100001u);
    EXPECT_EQ(Value(registry.create()), 5u);
}

TEST(EntityRegistry, ValidComparesIndexAndVersion) {
    entt::registry registry;
    const entt::entity first = registry.create();
    EXPECT_TRUE(registry.valid(first));
    registry.destroy(first);
    EXPECT_FALSE(registry.valid(first));
    // Takes the index of the destroyed entity with a higher version, which is what makes the old
    // handle invalid.
    const entt::entity second = registry.create();
    EXPECT_EQ(entt::to_entity(second), entt::to_entity(first));
    EXPECT_TRUE(registry.valid(second));
    EXPECT_FALSE(registry.valid(first));
    // A version that was never handed out, an index beyond the list, the null entity.
    EXPECT_FALSE(registry.valid(entt::entity{0x00500000u}));
    // Only one index has ever been handed out here, so 7 is past the end of the list.
    EXPECT_FALSE(registry.valid(entt::entity{7u}));
    EXPECT_FALSE(registry.valid(entt::null));
}

TEST(EntityRegistry, VersionsWrapAroundAndSkipTheReservedVersion) {
    entt::registry registry;
    entt::entity e = registry.create();
    std::set<uint32_t> versions;
    // Each round reuses index 0 with the next version. Starting from version 0, 4095 rounds give 1
    // to 0xFFE, which is 4094 versions, and then 0 again; 0xFFF belongs to the null entity and
    // must not appear.
    for (int i = 0; i < 0xFFF; ++i) {
        registry.destroy(e);
        e = registry.create();
        versions.insert(entt::to_version(e));
        ASSERT_NE(entt::to_version(e), 0xFFFu);
    }
    // 4095 usable versions: after 0xFFE comes 0 again.
    EXPECT_EQ(entt::to_version(e), 0u);
    // The set holds no duplicates, so 4095 entries mean that no version came up twice within the
    // cycle.
    EXPECT_EQ(versions.size(), 0xFFFu);
}

TEST(EntityRegistry, StoragesAreMadeOnDemandAndWalkedInCreationOrder) {
    entt::registry registry;
    const entt::entity e = registry.create();
    // Look-ups make nothing.
    EXPECT_FALSE(registry.all_of<Velocity>(e));
    EXPECT_EQ(registry.try_get<Velocity>(e), nullptr);
    EXPECT_EQ(registry.remove<Velocity>(e), 0u);
    // On a const registry, storage returns a pointer that is null if there is none; the non-const
    // call used below creates the pool.
    EXPECT_EQ(std::as_const(registry).storage<Velocity>(), nullptr);
    EXPECT_EQ(registry.storage().size(), 0u);

    registry.emplace<Velocity>(e);
    // Asking for a storage is enough to create it, so the tag pool takes second place in the walk
    // without holding any entity.
    registry.storage<TagMarked>();
    registry.emplace<Position>(e, 1.0f, 2.0f);

    std::vector<entt::id_type> ids;
    for (auto [id, pool] : registry.storage()) {
        ids.push_back(id);
        // The id in the walk is the hash of the pool's type, so a pool can be looked up by id
        // without naming the type, as done below.
        EXPECT_EQ(pool.type().hash(), id);
    }
    const std::vector<entt::id_type> expected{entt::type_id<Velocity>().hash(), entt::type_id<TagMarked>().hash(),
                                              entt::type_id<Position>().hash()};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(registry.storage(entt::type_index<Position>::value()), &registry.storage<Position>());
    EXPECT_EQ(registry.storage(entt::type_index<Owned>::value()), nullptr);
}

// Keeps the pool dense without shifting: removing position 1 from 0 1 2 3 4 gives 0 4 2 3. The
// order of a pool is therefore not stable under removal, and code must not rely on positions
// across one.
TEST(EntityRegistry, RemovalSwapsTheLastElementIntoTheHole) {
    entt::registry registry;
    const std::vector<entt::entity> e = CreateWithPositions(registry, 5);
    EXPECT_EQ(registry.remove<Position>(e[1]), 1u);
    const auto& pool = registry.storage<Position>();
    EXPECT_EQ(Packed(pool), (std::vector<entt::entity>{e[0], e[4], e[2], e[3]}));
    // The value has to move along with its entity, otherwise e[4] would now read the component of
    // e[1].
    EXPECT_EQ(pool.value_at(1).x, 4.0f);
    EXPECT_EQ(registry.get<Position>(e[4]).x, 4.0f);
    EXPECT_EQ(pool.index(e[4]), 1u);
    // Removing the last one moves nothing.
    registry.remove<Position>(e[3]);
    // After the first removal e[3] was the last element, so the others keep their places.
    EXPECT_EQ(Packed(pool), (std::vector<entt::entity>{e[0], e[4], e[2]}));
    EXPECT_FALSE(pool.contains(e[3]));
}

// Callers may keep a pointer to a component while others are added, because growth adds pages
// instead of moving the existing ones.
TEST(EntityRegistry, ComponentsLiveInPagesOf1024ThatNeverMove) {
    entt::registry registry;
    // Fills two pages of 1024 and 452 places of a third.
    const std::vector<entt::entity> e = CreateWithPositions(registry, 2500);
    const Position* first = &registry.get<Position>(e[0]);
    // Brings the pool to 5500 elements, so further pages are needed while the address of the first
    // component must stay the same.
    for (int i = 0; i < 3000; ++i) {
        registry.emplace<Position>(registry.create());
    }
    EXPECT_EQ(&registry.get<Position>(e[0]), first);

    auto& pool = registry.storage<Position>();
    static_assert(entt::basic_storage<Position>::page_size == 1024);
    Position* const* pages = pool.raw();
    // Picks the first and last places of the full pages and the last element with a known value.
    // Position 1024, for example, is page 1, slot 0.
    for (size_t position : {size_t(0), size_t(1023), size_t(1024), size_t(2047), size_t(2499)}) {
        EXPECT_EQ(&pages[position / 1024][position % 1024], &pool.value_at(position));
        EXPECT_EQ(pages[position / 1024][position % 1024].x, float(position));
    }
    // Nothing has been removed, so compacting must leave the page table where it is.
    pool.compact();
    EXPECT_EQ(pool.raw(), pages);
}

TEST(EntityRegistry, TagStoragesHoldEntitiesOnly) {
    entt::registry registry;
    const entt::entity a = registry.create();
    const entt::entity b = registry.create();
    // There is no stored value to return a reference to, so emplace returns void. The call inside
    // decltype is not evaluated and adds nothing.
    static_assert(std::is_void_v<decltype(registry.emplace<TagMarked>(a))>);
    registry.emplace<TagMarked>(a);
    // Passing a tag value is accepted too, though the storage keeps just the entity.
    registry.emplace<TagMarked>(b, TagMarked{});
    auto& pool = registry.storage<TagMarked>();
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_TRUE(registry.all_of<TagMarked>(a));
    registry.remove<TagMarked>(a);
    EXPECT_EQ(Packed(pool), std::vector<entt::entity>{b});
}

TEST(EntityRegistry, MoveOnlyComponentsSurviveSwapAndPop) {
    static_assert(!std::is_copy_constructible_v<Owned>);
    entt::registry registry;
    std::vector<entt::entity> e;
    for (int i = 0; i < 4; ++i) {
        e.push_back(registry.create());
        registry.emplace<Owned>(e.back(), i * 10);
    }
    // Moves e[3] into the first place, leaving e[3], e[1], e[2]. Destroying e[2] then removes the
    // last element, so both ways of removal run on a type that cannot be copied.
    registry.remove<Owned>(e[0]);
    registry.destroy(e[2]);
    EXPECT_EQ(*registry.get<Owned>(e[1]).payload, 10);
    EXPECT_EQ(*registry.get<Owned>(e[3]).payload, 30);
    registry.replace<Owned>(e[1], 11);
    registry.emplace_or_replace<Owned>(e[3], 31);
    EXPECT_EQ(*registry.get<Owned>(e[1]).payload, 11);
    EXPECT_EQ(*registry.get<Owned>(e[3]).payload, 31);
}

TEST(EntityRegistry, ComponentAccess) {
    entt::registry registry;
    const entt::entity e = registry.create();
    registry.emplace<Position>(e, 1.0f, 2.0f);
    registry.emplace<Velocity>(e, 3.0f);
    // Several types at once give a tuple of references, in the order asked for.
    auto [p, v] = registry.get<Position, Velocity>(e);
    EXPECT_EQ(p.y, 2.0f);
    EXPECT_EQ(v.dx, 3.0f);
    const entt::registry& view = registry;
    static_assert(std::is_same_v<decltype(view.get<Position>(e)), const Position&>);
    // A const in the requested type gives a const reference even from a registry that is not
    // const.
    static_assert(std::is_same_v<decltype(registry.get<Position const>(e)), const Position&>);
    EXPECT_EQ(view.try_get<Velocity>(e)->dx, 3.0f);
    // With several types, try_get gives one pointer per type, null for the missing ones.
    auto [tp, tm] = registry.try_get<Position, TagMarked>(e);
    EXPECT_NE(tp, nullptr);
    EXPECT_EQ(tm, nullptr);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // in the template list.
    EXPECT_TRUE((registry.all_of<Position, Velocity>(e)));
    EXPECT_FALSE((registry.all_of<Position, TagMarked>(e)));
    EXPECT_TRUE((registry.any_of<TagMarked, Velocity>(e)));
    EXPECT_TRUE(registry.none_of<TagMarked>(e));
    registry.patch<Position>(e, [](Position& pos) { pos.x = 5.0f; });
    EXPECT_EQ(registry.get<Position>(e).x, 5.0f);
    // The component exists already, so it is returned as it is and the argument 9 is ignored.
    EXPECT_EQ(registry.get_or_emplace<Velocity>(e, 9.0f).dx, 3.0f);
    // Counts what was really removed: the entity has no TagMarked, so two of the three types
    // count.
    EXPECT_EQ((registry.remove<Position, Velocity, TagMarked>(e)), 2u);
    // A stale entity never reaches the component of the entity that reused its index.
    registry.emplace<Position>(e);
    // Destroying the entity removes its Position, and the next entity reuses the index, so the two
    // handles differ only in version.
    registry.destroy(e);
    const entt::entity reused = registry.create();
    registry.emplace<Position>(reused, 7.0f, 0.0f);
    EXPECT_FALSE(registry.all_of<Position>(e));
    EXPECT_EQ(registry.try_get<Position>(e), nullptr);
}

// The epoch tells holders of cached structure when to look again. It rises when a component or
// context value comes or goes, and stays when entities or empty storages are made or values change
// in place.
TEST(EntityRegistry, TheStructureEpochRisesWithEveryComponentAddedOrRemovedAndEveryContextValue) {
    entt::registry registry;
    const entt::entity e = registry.create();
    const entt::entity other = registry.create();
    // Gives the value changes below a component to work on, so that none of them has to add one.
    registry.emplace<Position>(other);
    uint64_t epoch = registry.structure_epoch();
    // Moves the remembered epoch forward after the check, so each step is measured against the one
    // before it and not against the start.
    const auto rises = [&](const char* what, const std::function<void()>& change) {
        change();
        EXPECT_GT(registry.structure_epoch(), epoch) << what;
        epoch = registry.structure_epoch();
    };
    const auto stays = [&](const char* what, const std::function<void()>& change) {
        change();
        EXPECT_EQ(registry.structure_epoch(), epoch) << what;
    };
    stays("an entity made", [&] { (void)registry.create(); });
    stays("an empty storage made", [&] { (void)registry.storage<Velocity>(); });
    stays("values changed", [&] {
        registry.patch<Position>(other, [](Position& p) { p.x = 1.0f; });
        registry.replace<Position>(other, 2.0f, 3.0f);
        registry.emplace_or_replace<Position>(other, 4.0f, 5.0f);
    });
    rises("a context value made", [&] { registry.ctx().emplace<Velocity>(); });
    // The value exists by now, so emplace returns the held one and insert_or_assign overwrites it;
    // neither adds anything.
    stays("a context value changed", [&] {
        registry.ctx().emplace<Velocity>().dx = 1.0f;
        registry.ctx().insert_or_assign(Velocity{2.0f});
    });
    rises("a component added", [&] { registry.emplace<Position>(e); });
    rises("a tag added", [&] { registry.emplace<TagMarked>(e); });
    rises("a component removed", [&] { registry.remove<Position>(e); });
    // This entity still holds a Position, and losing it is what raises the epoch.
    rises("an entity with components destroyed", [&] { registry.destroy(other); });
    rises("a storage cleared", [&] { registry.clear<TagMarked>(); });
    // The previous step left the storage empty, so this time there is nothing to remove.
    stays("an empty storage cleared", [&] { registry.clear<TagMarked>(); });
    rises("a context value destroyed", [&] { registry.ctx().erase<Velocity>(); });
}

TEST(EntityRegistry, ClearEmptiesStoragesThenReleasesEveryEntity) {
    entt::registry registry;
    std::vector<std::string> order;
    struct Recorder {
        std::vector<std::string>* order;
        void OnPosition(entt::registry&, entt::entity e) { order->push_back("P" + std::to_string(Value(e))); }
        void OnMarked(entt::registry&, entt::entity e) { order->push_back("T" + std::to_string(Value(e))); }
    } recorder{&order};
    std::vector<entt::entity> e;
    for (int i = 0; i < 3; ++i) {
        e.push_back(registry.create());
    }
    // Adding the tag first creates its pool first, which decides the order in which clear visits
    // the pools.
    registry.emplace<TagMarked>(e[2]);
    registry.emplace<TagMarked>(e[0]);
    registry.emplace<Position>(e[1]);
    registry.emplace<Position>(e[2]);
    registry.on_destroy<TagMarked>().connect<&Recorder::OnMarked>(recorder);
    registry.on_destroy<Position>().connect<&Recorder::OnPosition>(recorder);
    registry.clear();
    // Pools are emptied in creation order and each from its last element to its first. The tag
    // pool holds 2, 0 and gives T0, T2; the position pool holds 1, 2 and gives P2, P1.
    EXPECT_EQ(order, (std::vector<std::string>{"T0", "T2", "P2", "P1"}));
    EXPECT_EQ(registry.alive(), 0u);
    for (const entt::entity old : e) {
        EXPECT_FALSE(registry.valid(old));
    }
    // After a clear the indices are handed out again from 0 upwards, now with version 1.
    EXPECT_EQ(Value(registry.create()), 0x00100000u);
    EXPECT_EQ(Value(registry.create()), 0x00100001u);
}

TEST(EntityRegistry, DestructionDestroysComponentsWithoutSignals) {
    // Declared outside the inner scope because the destructors write to it while the registry goes
    // away.
    std::vector<int> destroyed;
    int signals = 0;
    {
        entt::registry registry;
        struct Counter {
            int* count;
            void On(entt::registry&, entt::entity) { ++*count; }
        } counter{&signals};
        for (int i = 0; i < 3; ++i) {
            registry.emplace<DestructionLog>(registry.create(), &destroyed, i);
        }
        registry.on_destroy<DestructionLog>().connect<&Counter::On>(counter);
        registry.ctx().emplace<DestructionLog>(&destroyed, 100);
    }
    // Components go first, from the back of the pool to the front, and the context value with id
    // 100 follows after them.
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1, 0, 100}));
    // A listener is connected, but tearing down the registry must not call it, unlike clear or
    // destroy.
    EXPECT_EQ(signals, 0);
}

TEST(EntityRegistry, ContextHoldsOneValuePerType) {
    entt::registry registry;
    EXPECT_EQ(registry.ctx().find<Position>(), nullptr);
    EXPECT_EQ(registry.try_ctx<Position>(), nullptr);
    Position& position = registry.ctx().emplace<Position>(1.0f, 2.0f);
    // emplace keeps a held value; insert_or_assign replaces it.
    EXPECT_EQ(registry.ctx().emplace<Position>(5.0f, 5.0f).x, 1.0f);
    registry.ctx().insert_or_assign(Position{3.0f, 4.0f});
    // Assignment happens in place, so the reference taken at the start still refers to the held
    // value.
    EXPECT_EQ(&registry.ctx().get<Position>(), &position);
    EXPECT_EQ(position.x, 3.0f);
    EXPECT_EQ(std::as_const(registry).ctx().find<const Position>(), &position);
    EXPECT_TRUE(registry.ctx().contains<Position>());
    registry.ctx().emplace<TagMarked>();
    EXPECT_TRUE(registry.ctx().erase<Position>());
    // The second erase finds nothing and reports that with false.
    EXPECT_FALSE(registry.ctx().erase<Position>());
    EXPECT_EQ(registry.ctx().find<Position>(), nullptr);
    // Even an empty type held in the context has an address, so its presence can be tested by
    // pointer.
    EXPECT_NE(registry.try_ctx<TagMarked>(), nullptr);
}

TEST(EntityRegistry, ContextValuesAreDestroyedInReverseInsertionOrder) {
    std::vector<int> destroyed;
    // The context holds one value per type, so a second logged value needs a type of its own. The
    // destructor of the base does the logging for it.
    struct Second : DestructionLog {
        using DestructionLog::DestructionLog;
    };
    {
        entt::context ctx;
        ctx.emplace<DestructionLog>(&destroyed, 1);
        ctx.emplace<Second>(&destroyed, 2);
    }
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1}));
}

// One template gives as many distinct types as a test needs, each of which must get its own
// number.
template <int N> struct Numbered {};

// Requests the numbers for N = 0 onwards; the braced list fixes that order within one thread.
template <int... N> std::vector<entt::id_type> IndicesOf(std::integer_sequence<int, N...>) {
    return {entt::type_index<Numbered<N>>::value()...};
}

TEST(EntityRegistry, TypeIndicesAreDenseAndOnePerTypeInTheProcess) {
    // Const and reference are stripped before numbering, so all spellings of a type share one
    // storage.
    EXPECT_EQ(entt::type_index<Position>::value(), entt::type_index<const Position&>::value());
    EXPECT_EQ(entt::type_id<Position>().hash(), entt::type_index<Position>::value());
    EXPECT_TRUE(entt::type_id<Position>().name().empty());
    EXPECT_NE(entt::type_index<Position>::value(), entt::type_index<Velocity>::value());
    // Another library numbers the type the same.
    EXPECT_EQ(ecs_test::peer::PeerTypeIndexOfSharedComponent(),
              entt::type_index<ecs_test::peer::SharedComponent>::value());

    // Types first requested on several threads at once get distinct, consecutive numbers.
    std::vector<std::vector<entt::id_type>> perThread(4);
    std::vector<std::thread> threads;
    for (std::vector<entt::id_type>& indices : perThread) {
        // Each thread writes to its own vector, and perThread does not change size, so no lock is
        // needed here. The threads race only on numbering the fifty types.
        threads.emplace_back([&indices] { indices = IndicesOf(std::make_integer_sequence<int, 50>{}); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& indices : perThread) {
        // All threads must see the same number for a type, whichever of them asked first.
        EXPECT_EQ(indices, perThread[0]);
    }
    std::vector<entt::id_type> sorted = perThread[0];
    std::sort(sorted.begin(), sorted.end());
    // Fifty distinct numbers with a span of 49 leave no gap. The check for duplicates below is
    // needed too, as the span alone would not rule them out.
    EXPECT_EQ(sorted.back() - sorted.front(), 49u);
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(EntityRegistry, AnotherLibrarySharesTheStorages) {
    entt::registry registry;
    const entt::entity e = registry.create();
    ecs_test::peer::PeerEmplaceSharedComponent(registry, e, 2.5f);
    EXPECT_EQ(registry.get<ecs_test::peer::SharedComponent>(e).value, 2.5f);
    // One storage in total: the peer's component and the one read here live in the same pool, not
    // in one per library.
    EXPECT_EQ(registry.storage().size(), 1u);
}

using EntityRegistryDeathTest = testing::LogCaptureTest;

// EXPECT_EXIT runs its statement in a child process, so the failing calls leave the registry of
// the test as it was. Each is expected to die with SIGTRAP and to print the given text.
TEST_F(EntityRegistryDeathTest, MisuseIsAnAssertion) {
    // The child's output is matched on stderr, so the assertion message has to be written there.
    testing::InstallStderrAssertHandler();
    entt::registry registry;
    const entt::entity e = registry.create();
    registry.emplace<Position>(e);
    EXPECT_EXIT(registry.emplace<Position>(e), KilledBySignal(SIGTRAP), "already has this component");
    EXPECT_EXIT(registry.get<Velocity>(e), KilledBySignal(SIGTRAP), "does not have this component");
    EXPECT_EXIT(registry.erase<Velocity>(e), KilledBySignal(SIGTRAP), "does not have this component");
    // This runs in the test process itself, so the two checks after it work with a stale handle.
    registry.destroy(e);
    EXPECT_EXIT(registry.emplace<Velocity>(e), KilledBySignal(SIGTRAP), "Invalid entity");
    EXPECT_EXIT(registry.destroy(e), KilledBySignal(SIGTRAP), "Invalid entity");
    EXPECT_EXIT(registry.ctx().get<Velocity>(), KilledBySignal(SIGTRAP), "holds no value");
}

} // namespace
} // namespace tarvo
