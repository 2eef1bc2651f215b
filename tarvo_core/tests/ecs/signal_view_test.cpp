#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_core/ecs/registry.h"

namespace tarvo {
namespace {

struct Position {
    float x = 0.0f;
};
struct Velocity {
    float dx = 0.0f;
};
struct Mass {
    float value = 1.0f;
};
struct TagMarked {};

uint32_t Value(entt::entity e) {
    return entt::to_integral(e);
}

// Records every signal as "<event> <entity> <what the listener saw>".
struct Journal {
    std::vector<std::string> lines;

    void Add(const std::string& event, entt::registry& registry, entt::entity e) {
        const Position* position = registry.try_get<Position>(e);
        lines.push_back(event + " " + std::to_string(Value(e)) + " " +
                        (position ? std::to_string(static_cast<int>(position->x)) : std::string("-")));
    }
    void OnConstruct(entt::registry& registry, entt::entity e) { Add("construct", registry, e); }
    void OnUpdate(entt::registry& registry, entt::entity e) { Add("update", registry, e); }
    void OnDestroy(entt::registry& registry, entt::entity e) { Add("destroy", registry, e); }
    void Second(entt::registry& registry, entt::entity e) { Add("second", registry, e); }
};

// Connects the journal to the construction, update and destruction signals of T.
template <typename T> void ConnectJournal(entt::registry& registry, Journal& journal) {
    registry.on_construct<T>().template connect<&Journal::OnConstruct>(journal);
    registry.on_update<T>().template connect<&Journal::OnUpdate>(journal);
    registry.on_destroy<T>().template connect<&Journal::OnDestroy>(journal);
}

void FreeListener(Journal& journal, entt::registry& registry, entt::entity e) {
    journal.Add("free", registry, e);
}

TEST(EntitySignals, ConstructAfterAddUpdateOnChangeDestroyBeforeRemoval) {
    entt::registry registry;
    Journal journal;
    ConnectJournal<Position>(registry, journal);

    const entt::entity e = registry.create();
    registry.emplace<Position>(e, 1.0f);
    registry.replace<Position>(e, 2.0f);
    registry.patch<Position>(e, [](Position& p) { p.x = 3.0f; });
    registry.emplace_or_replace<Position>(e, 4.0f);
    registry.remove<Position>(e);
    registry.emplace_or_replace<Position>(e, 5.0f);
    registry.destroy(e);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"construct 0 1", "update 0 2", "update 0 3", "update 0 4",
                                                       "destroy 0 4", "construct 0 5", "destroy 0 5"}));
}

TEST(EntitySignals, ListenersRunInConnectionOrderOncePerConnection) {
    entt::registry registry;
    Journal journal;
    auto sink = registry.on_construct<Position>();
    sink.connect<&Journal::OnConstruct>(journal);
    sink.connect<&FreeListener>(journal);
    sink.connect<&Journal::Second>(journal);
    // Connecting again moves the connection to the end instead of adding a second one.
    sink.connect<&Journal::OnConstruct>(journal);
    registry.emplace<Position>(registry.create(), 7.0f);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"free 0 7", "second 0 7", "construct 0 7"}));

    journal.lines.clear();
    sink.disconnect<&FreeListener>(journal);
    registry.emplace<Position>(registry.create(), 8.0f);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"second 1 8", "construct 1 8"}));

    journal.lines.clear();
    sink.disconnect(&journal);
    EXPECT_TRUE(sink.empty());
    registry.emplace<Position>(registry.create(), 9.0f);
    EXPECT_TRUE(journal.lines.empty());
}

TEST(EntitySignals, TagStoragesSignalToo) {
    entt::registry registry;
    Journal journal;
    ConnectJournal<TagMarked>(registry, journal);
    const entt::entity e = registry.create();
    registry.emplace<TagMarked>(e);
    registry.emplace_or_replace<TagMarked>(e);
    registry.erase<TagMarked>(e);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"construct 0 -", "update 0 -", "destroy 0 -"}));
}

// Listeners that change other storages while a signal runs.
struct Cascade {
    std::vector<std::string> order;

    void AddVelocity(entt::registry& registry, entt::entity e) {
        order.push_back("position added");
        registry.emplace<Velocity>(e, registry.get<Position>(e).x * 2.0f);
    }
    void VelocityAdded(entt::registry&, entt::entity) { order.push_back("velocity added"); }
    void DropVelocity(entt::registry& registry, entt::entity e) {
        order.push_back("position removed");
        registry.remove<Velocity>(e);
    }
    void VelocityRemoved(entt::registry&, entt::entity) { order.push_back("velocity removed"); }
};

TEST(EntitySignals, ListenersMayChangeOtherStorages) {
    entt::registry registry;
    Cascade cascade;
    registry.on_construct<Position>().connect<&Cascade::AddVelocity>(cascade);
    registry.on_construct<Velocity>().connect<&Cascade::VelocityAdded>(cascade);
    registry.on_destroy<Position>().connect<&Cascade::DropVelocity>(cascade);
    registry.on_destroy<Velocity>().connect<&Cascade::VelocityRemoved>(cascade);

    const entt::entity e = registry.create();
    const Position& position = registry.emplace<Position>(e, 3.0f);
    EXPECT_EQ(position.x, 3.0f);
    EXPECT_EQ(registry.get<Velocity>(e).dx, 6.0f);
    registry.remove<Position>(e);
    EXPECT_FALSE(registry.any_of<Velocity>(e));
    EXPECT_EQ(cascade.order,
              (std::vector<std::string>{"position added", "velocity added", "position removed", "velocity removed"}));
}

TEST(EntitySignals, DestroyVisitsStoragesInCreationOrder) {
    entt::registry registry;
    std::vector<std::string> order;
    struct Recorder {
        std::vector<std::string>* order;
        void OnMass(entt::registry&, entt::entity) { order->push_back("Mass"); }
        void OnPosition(entt::registry&, entt::entity) { order->push_back("Position"); }
        void OnMarked(entt::registry&, entt::entity) { order->push_back("TagMarked"); }
    } recorder{&order};
    const entt::entity e = registry.create();
    registry.storage<Mass>();
    registry.storage<TagMarked>();
    registry.storage<Position>();
    registry.emplace<Position>(e);
    registry.emplace<TagMarked>(e);
    registry.emplace<Mass>(e);
    registry.on_destroy<Mass>().connect<&Recorder::OnMass>(recorder);
    registry.on_destroy<Position>().connect<&Recorder::OnPosition>(recorder);
    registry.on_destroy<TagMarked>().connect<&Recorder::OnMarked>(recorder);
    registry.destroy(e);
    EXPECT_EQ(order, (std::vector<std::string>{"Mass", "TagMarked", "Position"}));
    EXPECT_FALSE(registry.valid(e));
}

// A listener that disconnects itself, and one that removes another entity's component of the
// storage that is removing one, which moves the entity being removed.
struct Reentrant {
    entt::entity victim = entt::null;
    int selfCalls = 0;
    int laterCalls = 0;
    void Once(entt::registry& r, entt::entity) {
        ++selfCalls;
        r.on_construct<Position>().disconnect<&Reentrant::Once>(*this);
    }
    void Later(entt::registry&, entt::entity) { ++laterCalls; }
    void RemoveVictim(entt::registry& r, entt::entity e) {
        if (e != victim) {
            r.remove<Mass>(victim);
        }
        // Removing the entity being removed again is no second removal.
        EXPECT_EQ(r.remove<Mass>(e), 1u);
    }
};

TEST(EntitySignals, ListenersMayDisconnectOrRemoveWhileTheSignalRuns) {
    entt::registry registry;
    Reentrant reentrant;
    registry.on_construct<Position>().connect<&Reentrant::Once>(reentrant);
    registry.on_construct<Position>().connect<&Reentrant::Later>(reentrant);
    registry.emplace<Position>(registry.create());
    registry.emplace<Position>(registry.create());
    EXPECT_EQ(reentrant.selfCalls, 1);
    EXPECT_EQ(reentrant.laterCalls, 2);

    registry.on_destroy<Mass>().connect<&Reentrant::RemoveVictim>(reentrant);
    std::vector<entt::entity> e;
    for (int i = 0; i < 4; ++i) {
        e.push_back(registry.create());
        registry.emplace<Mass>(e.back(), float(i));
    }
    // e[3] is last; the listener removes e[0], which moves e[3] into the first place.
    reentrant.victim = e[0];
    registry.remove<Mass>(e[3]);
    const auto& pool = registry.storage<Mass>();
    EXPECT_EQ(std::vector<entt::entity>(pool.data(), pool.data() + pool.size()),
              (std::vector<entt::entity>{e[2], e[1]}));
    EXPECT_EQ(registry.get<Mass>(e[2]).value, 2.0f);
    reentrant.victim = e[1];
    registry.destroy(e[2]);
    EXPECT_TRUE(pool.empty());
}

class EntityViews : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 6; ++i) {
            e.push_back(registry.create());
            registry.emplace<Position>(e.back(), float(i));
        }
        for (int i : {1, 2, 4, 5}) {
            registry.emplace<Velocity>(e[i], float(10 * i));
        }
        registry.emplace<TagMarked>(e[4]);
    }

    entt::registry registry;
    std::vector<entt::entity> e;
};

TEST_F(EntityViews, WalkTheSmallestStorageFromItsLastElement) {
    std::vector<entt::entity> seen;
    for (const entt::entity entity : registry.view<Position, Velocity>()) {
        seen.push_back(entity);
    }
    EXPECT_EQ(seen, (std::vector<entt::entity>{e[5], e[4], e[2], e[1]}));

    seen.clear();
    registry.view<Position>().each([&](entt::entity entity, Position&) { seen.push_back(entity); });
    EXPECT_EQ(seen, (std::vector<entt::entity>{e[5], e[4], e[3], e[2], e[1], e[0]}));
}

TEST_F(EntityViews, ExcludeAndTags) {
    std::vector<entt::entity> seen;
    registry.view<Velocity, Position>(entt::exclude<TagMarked>)
        .each([&](entt::entity entity, Velocity& v, Position& p) {
            EXPECT_EQ(v.dx, 10.0f * p.x);
            seen.push_back(entity);
        });
    EXPECT_EQ(seen, (std::vector<entt::entity>{e[5], e[2], e[1]}));

    // Tags filter but pass no argument.
    int calls = 0;
    registry.view<TagMarked, Position>().each([&](Position& p) {
        EXPECT_EQ(p.x, 4.0f);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    auto view = registry.view<Position, Velocity>();
    EXPECT_TRUE(view.contains(e[2]));
    EXPECT_FALSE(view.contains(e[3]));
    EXPECT_EQ(view.size_hint(), 4u);
    EXPECT_EQ(view.get<Velocity>(e[2]).dx, 20.0f);
    auto [p, v] = view.get<Position, Velocity>(e[1]);
    EXPECT_EQ(p.x + v.dx, 11.0f);
}

TEST_F(EntityViews, RemovingTheCurrentEntityIsSafe) {
    std::vector<entt::entity> seen;
    registry.view<Position, Velocity>().each([&](entt::entity entity, Position&, Velocity&) {
        seen.push_back(entity);
        registry.remove<Velocity>(entity);
    });
    EXPECT_EQ(seen, (std::vector<entt::entity>{e[5], e[4], e[2], e[1]}));
    EXPECT_TRUE(registry.storage<Velocity>().empty());

    seen.clear();
    for (const entt::entity entity : registry.view<Position>()) {
        seen.push_back(entity);
        if (entt::to_entity(entity) % 2 == 0) {
            registry.destroy(entity);
        } else {
            registry.remove<Position>(entity);
        }
    }
    EXPECT_EQ(seen.size(), 6u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, e);
    EXPECT_TRUE(registry.storage<Position>().empty());
}

TEST_F(EntityViews, ConstViewsMakeNoStorages) {
    const entt::registry& constRegistry = registry;
    int calls = 0;
    constRegistry.view<Position, Mass>().each([&](const Position&, const Mass&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(constRegistry.view<Mass>().begin(), constRegistry.view<Mass>().end());
    std::vector<entt::entity> seen;
    for (const entt::entity entity : constRegistry.view<Velocity>(entt::exclude<Mass>)) {
        seen.push_back(entity);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(registry.storage(entt::type_index<Mass>::value()), nullptr);
}

TEST_F(EntityViews, RuntimeViews) {
    entt::runtime_view view;
    view.iterate(registry.storage<Position>())
        .iterate(registry.storage<Velocity>())
        .exclude(registry.storage<TagMarked>());
    std::vector<entt::entity> seen;
    view.each([&](entt::entity entity) { seen.push_back(entity); });
    EXPECT_EQ(seen, (std::vector<entt::entity>{e[5], e[2], e[1]}));
    EXPECT_EQ(view.size_hint(), 4u);
    EXPECT_TRUE(view.contains(e[1]));
    EXPECT_FALSE(view.contains(e[4]));

    // Storage iteration: last packed element first, also safe against removing the current one.
    seen.clear();
    for (const entt::entity entity : registry.storage<Velocity>()) {
        seen.push_back(entity);
        registry.remove<Velocity>(entity);
    }
    EXPECT_EQ(seen, (std::vector<entt::entity>{e[5], e[4], e[2], e[1]}));
    EXPECT_EQ(entt::runtime_view().begin(), entt::runtime_view().end());
}

// Storages filled in the same order are walked page by page by position; changes made during the
// walk must still leave every entity visited once with its own components.
TEST(EntityViewWalks, AlignedStoragesWithChangesDuringTheWalk) {
    entt::registry registry;
    std::vector<entt::entity> e;
    for (uint32_t i = 0; i < 3000; ++i) {
        e.push_back(registry.create());
        registry.emplace<Position>(e.back(), float(i));
        registry.emplace<Velocity>(e.back(), float(i));
    }
    std::vector<int> visits(e.size(), 0);
    registry.view<Position, Velocity>().each([&](entt::entity entity, Position& p, Velocity& v) {
        const uint32_t index = entt::to_entity(entity);
        ASSERT_EQ(p.x, float(index));
        ASSERT_EQ(v.dx, float(index));
        ++visits[index];
        if (index % 5 == 0) {
            registry.destroy(entity);
        } else if (index % 3 == 0) {
            registry.remove<Velocity>(entity);
        }
    });
    EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int count) { return count == 1; }));

    // The storages no longer line up; a second walk finds exactly the survivors.
    size_t survivors = 0;
    registry.view<Position, Velocity>().each([&](entt::entity entity, const Position& p, const Velocity& v) {
        const uint32_t index = entt::to_entity(entity);
        EXPECT_TRUE(index % 5 != 0 && index % 3 != 0);
        EXPECT_EQ(p.x, v.dx);
        ++survivors;
    });
    EXPECT_EQ(survivors, 1600u);

    // Walking twice over unchanged storages visits the same entities in the same order.
    std::vector<entt::entity> first;
    std::vector<entt::entity> second;
    registry.view<Position>(entt::exclude<Velocity>).each([&](entt::entity entity, Position&) {
        first.push_back(entity);
    });
    registry.view<Position>(entt::exclude<Velocity>).each([&](entt::entity entity, Position&) {
        second.push_back(entity);
    });
    EXPECT_EQ(first.size(), 2400u - 1600u);
    EXPECT_EQ(first, second);
}

TEST(EntityViewWalks, ConcurrentReadOnlyWalks) {
    entt::registry registry;
    for (int i = 0; i < 5000; ++i) {
        const entt::entity e = registry.create();
        registry.emplace<Position>(e, 1.0f);
        registry.emplace<Velocity>(e, 2.0f);
    }
    const entt::registry& shared = registry;
    std::vector<double> sums(4, 0.0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sums.size(); ++t) {
        threads.emplace_back([&shared, &sums, t] {
            for (int round = 0; round < 20; ++round) {
                shared.view<Position, Velocity>().each(
                    [&](const Position& p, const Velocity& v) { sums[t] += p.x * v.dx; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const double sum : sums) {
        EXPECT_EQ(sum, 20.0 * 5000.0 * 2.0);
    }
}

} // namespace
} // namespace tarvo
