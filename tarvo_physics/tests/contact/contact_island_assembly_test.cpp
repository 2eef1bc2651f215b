#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "contact/tarvo_contact_island_assembly.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Ints = std::vector<int>;
using Rows = std::vector<Ints>;

Rows RowsOf(const OwningGraph& g) {
    Rows rows;
    for (int i = 0; i < g.NumRows(); ++i) {
        const Span<const int> r = g.Row(i);
        rows.emplace_back(r.begin(), r.end());
    }
    return rows;
}

// Fills a record with the lists (one shared list, or one per contact) and builds its groups.
void Fill(ContactJac& jac, const Rows& lists, bool shared, int numContacts) {
    const int length = int(lists[0].size());
    jac.Resize(shared, false, length, length, numContacts);
    for (size_t i = 0; i < lists.size(); ++i) {
        std::copy(lists[i].begin(), lists[i].end(), jac.RowIndices(int(i)));
    }
    jac.CompressIndices();
}

class ContactGraphTest : public testing::LogCaptureTest {
protected:
    // One record of actor_ against other_, with the colliding entry's two records (an empty
    // second when second is empty) and, for type 2, the collider's records.
    template <ContactType T>
    void AddRecord(const Rows& first, bool firstShared, const Rows& second, bool secondShared, int numContacts,
                   int numSecond = -1) {
        auto& own = registry_.get_or_emplace<CCollJacs<CollRole::Colliding>>(actor_);
        CollJacEntry entry;
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        Fill((*entry._jac)[0], first, firstShared, numContacts);
        if (!second.empty()) {
            Fill((*entry._jac)[1], second, secondShared, numSecond < 0 ? numContacts : numSecond);
        }
        own.value.push_back(std::move(entry));
        ActiveCollision record;
        record.collider = other_;
        record.ownJacobianIndex = int32_t(own.value.size()) - 1;
        registry_.get_or_emplace<CActiveCollisions<T, TimeStep::Current>>(actor_).value.push_back(std::move(record));
    }

    Registry registry_;
    entt::entity actor_ = registry_.create();
    entt::entity other_ = registry_.create();
};

TEST_F(ContactGraphTest, MultiplyKeepsFirstAppearanceOrderWithoutRepeats) {
    GraphBuilder left(2, 0);
    const Ints l0{1, 0};
    const Ints l1{};
    left.PushBack(l0.data(), l0.data() + l0.size());
    left.PushBack(l1.data(), l1.data());
    GraphBuilder right(2, 0);
    const Ints r0{4, 2};
    const Ints r1{2, 3};
    right.PushBack(r0.data(), r0.data() + r0.size());
    right.PushBack(r1.data(), r1.data() + r1.size());
    const OwningGraph rightGraph = std::move(right).Finish();
    const OwningGraph product = MultiplyGraphs(std::move(left).Finish(), rightGraph);
    EXPECT_EQ(RowsOf(product), (Rows{{2, 3, 4}, {}}));

    // Rows enough for several runs, made apart and joined: every row as if made alone.
    GraphBuilder many(-1, 0);
    Rows expected;
    const Ints r01{0, 1};
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0) {
            many.PushBack(r01.data(), r01.data() + r01.size());
            expected.push_back({4, 2, 3});
        } else if (i % 3 == 1) {
            many.PushBack(l0.data(), l0.data() + l0.size());
            expected.push_back({2, 3, 4});
        } else {
            many.PushBack(l1.data(), l1.data());
            expected.push_back({});
        }
    }
    EXPECT_EQ(RowsOf(MultiplyGraphs(std::move(many).Finish(), rightGraph)), expected);
}

TEST_F(ContactGraphTest, NoCollisionsGiveAGraphWithoutVertices) {
    const entt::entity actors[] = {actor_};
    const OwningGraph g = MakeContactGraph<1, ContactType::Async>(registry_, Span<const entt::entity>(actors, 1));
    EXPECT_EQ(g.NumRows(), 0);
    const OwningGraph none = MakeContactGraph<3, ContactType::Sync>(registry_, Span<const entt::entity>());
    EXPECT_EQ(none.NumRows(), 0);
}

TEST_F(ContactGraphTest, SharedRigidListInDofsAndInBlocks) {
    AddRecord<ContactType::Async>({{6, 7, 8, 9, 10, 11}}, true, {}, false, 2);
    const entt::entity actors[] = {actor_};
    const Span<const entt::entity> span(actors, 1);
    const Ints all{6, 7, 8, 9, 10, 11};
    EXPECT_EQ(RowsOf(MakeContactGraph<1, ContactType::Async>(registry_, span)),
              (Rows{{}, {}, {}, {}, {}, {}, all, all, all, all, all, all}));
    EXPECT_EQ(RowsOf(MakeContactGraph<3, ContactType::Async>(registry_, span)), (Rows{{}, {}, {2, 3}, {2, 3}}));
}

TEST_F(ContactGraphTest, PerContactListsCoupleOnlyWhatSharesARow) {
    // Repeated lists change nothing.
    AddRecord<ContactType::Async>({{0, 1, 2}, {0, 1, 2}, {2, 3, 4}}, false, {}, false, 3);
    const entt::entity actors[] = {actor_};
    const Rows rows = RowsOf(MakeContactGraph<1, ContactType::Async>(registry_, Span<const entt::entity>(actors, 1)));
    EXPECT_EQ(rows, (Rows{{0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3, 4}, {2, 3, 4}, {2, 3, 4}}));
}

TEST_F(ContactGraphTest, CombinedRowsOfASharedAndAPerContactRecord) {
    AddRecord<ContactType::Async>({{0, 1}}, true, {{5, 6}, {7, 8}}, false, 2);
    const entt::entity actors[] = {actor_};
    const Rows rows = RowsOf(MakeContactGraph<1, ContactType::Async>(registry_, Span<const entt::entity>(actors, 1)));
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], (Ints{0, 1, 5, 6, 7, 8}));
    EXPECT_EQ(rows[5], (Ints{0, 1, 5, 6}));
    EXPECT_EQ(rows[7], (Ints{0, 1, 7, 8}));
    // Synchronous graphs list only combined rows: the same pair gives the same couplings here.
    registry_.clear();
    actor_ = registry_.create();
    other_ = registry_.create();
    AddRecord<ContactType::Sync>({{0, 1}}, true, {{5, 6}, {7, 8}}, false, 2);
    const entt::entity syncActors[] = {actor_};
    EXPECT_EQ(RowsOf(MakeContactGraph<1, ContactType::Sync>(registry_, Span<const entt::entity>(syncActors, 1)))[5],
              (Ints{0, 1, 5, 6}));
}

TEST_F(ContactGraphTest, BlocksConvertEachListOnItsOwn) {
    AddRecord<ContactType::Async>({{3, 4, 5, 9}}, true, {}, false, 1);
    const entt::entity actors[] = {actor_};
    EXPECT_EQ(RowsOf(MakeContactGraph<3, ContactType::Async>(registry_, Span<const entt::entity>(actors, 1))),
              (Rows{{}, {1, 3}, {}, {1, 3}}));
}

TEST_F(ContactGraphTest, RecordsWithDifferentContactCountsAreAsserted) {
    auto& reports = testing::RecordAssertions();
    AddRecord<ContactType::Async>({{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, false, {{3, 4}, {3, 4}, {3, 4}, {3, 4}}, false, 3,
                                  4);
    const entt::entity actors[] = {actor_};
    MakeContactGraph<1, ContactType::Async>(registry_, Span<const entt::entity>(actors, 1));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "j0.nContacts == j1.nContacts");
}

// Enough pairs for several runs of pairs and of actors: the graph is gathered and built in pieces
// (in parallel when workers are bound) and must be the one graph of all pairs in order.
TEST(ContactGraphOfManyPairs, IsTheSameWithAndWithoutWorkers) {
    Registry registry;
    constexpr int kActors = 60;
    std::vector<entt::entity> actors;
    for (int i = 0; i < kActors; ++i) {
        actors.push_back(registry.create());
    }
    const auto entry = [](int first) {
        CollJacEntry e;
        e._jac = std::make_unique<std::array<ContactJac, 2>>();
        Fill((*e._jac)[0], {{first, first + 1, first + 2}}, true, 2);
        Fill((*e._jac)[1], {{first + 3, first + 4, first + 5}}, true, 2);
        return e;
    };
    // Actor i touches the next three actors; every record couples the six dofs of both.
    std::vector<std::set<int>> expected(size_t(6 * kActors));
    for (int i = 0; i < kActors; ++i) {
        for (int j = 1; j <= 3; ++j) {
            const int p = (i + j) % kActors;
            auto& own = registry.get_or_emplace<CCollJacs<CollRole::Colliding>>(actors[size_t(i)]).value;
            own.push_back(entry(6 * i));
            auto& theirs = registry.get_or_emplace<CCollJacs<CollRole::Collider>>(actors[size_t(p)]).value;
            theirs.push_back(entry(6 * p));
            ActiveCollision record;
            record.collider = actors[size_t(p)];
            record.ownJacobianIndex = int32_t(own.size()) - 1;
            record.partnerJacobianIndex = int32_t(theirs.size()) - 1;
            registry.get_or_emplace<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actors[size_t(i)])
                .value.push_back(std::move(record));
            for (const int a : {i, p}) {
                for (const int b : {i, p}) {
                    for (int k = 0; k < 6; ++k) {
                        expected[size_t(6 * a + k)].insert({6 * b, 6 * b + 1, 6 * b + 2, 6 * b + 3, 6 * b + 4, 6 * b + 5});
                    }
                }
            }
        }
    }
    Rows expectedRows;
    for (const std::set<int>& row : expected) {
        expectedRows.emplace_back(row.begin(), row.end());
    }
    const Span<const entt::entity> span(actors.data(), actors.size());
    const Rows serial = RowsOf(MakeContactGraph<1, ContactType::Sync>(registry, span));
    const Rows serialBlocks = RowsOf(MakeContactGraph<3, ContactType::Sync>(registry, span));
    EXPECT_EQ(serial, expectedRows);
    TaskScheduler scheduler(4);
    EXPECT_EQ(RowsOf(MakeContactGraph<1, ContactType::Sync>(registry, span)), serial);
    EXPECT_EQ(RowsOf(MakeContactGraph<3, ContactType::Sync>(registry, span)), serialBlocks);
    ASSERT_EQ(serialBlocks.size(), size_t(2 * kActors));
    EXPECT_EQ(serialBlocks[0], (Ints{0, 1, 2, 3, 4, 5, 6, 7, 114, 115, 116, 117, 118, 119}));
}

// The count follows the cost alone, so every worker count makes the same split.
TEST(ContactBucketCount, OneBucketPerTenThousandUnitsAtMostTwelveAndOneForZeroCost) {
    EXPECT_EQ(ContactBucketCount(0.0), 1);
    EXPECT_EQ(ContactBucketCount(9000.0), 1);
    EXPECT_EQ(ContactBucketCount(10000.0), 1);
    EXPECT_EQ(ContactBucketCount(25000.0), 3);
    EXPECT_EQ(ContactBucketCount(120000.0), 12);
    EXPECT_EQ(ContactBucketCount(1e9), 12);
}

// Two rigid bodies' contacts go through two Jacobians of six shared columns each. Their residual
// alone is mostly the evaluation of the responses, which the estimate counts: an island of some 700
// such contacts (a 250-cube pile) spreads its residual over several buckets for the workers, a
// stack's interface of 8 stays in one, and the energy alone costs 1 a contact.
TEST(ContactCostPerPoint, ARigidIslandsResidualIsSpreadOverTheWorkers) {
    ContactJac colliding;
    colliding.sharedIndices = true;
    colliding.valueColsPerRow = 6;
    colliding.indicesPerRow = 6;
    ContactJac collider = colliding;
    const ContactJac* pair[] = {&colliding, &collider};
    const Span<const ContactJac* const> jacobians(pair, 2);
    const double residual = ContactCostPerPoint(jacobians, false, true, false);
    const double hessian = ContactCostPerPoint(jacobians, false, false, true);
    EXPECT_EQ(ContactCostPerPoint(jacobians, true, false, false), 1.0);
    EXPECT_GT(hessian, residual);
    EXPECT_GE(ContactBucketCount(700 * residual), 6);
    EXPECT_EQ(ContactBucketCount(8 * residual), 1);
}

using ContactSplitTest = testing::LogCaptureTest;
using Range = std::array<int, 4>; // bucket, pair, first contact, end contact

std::vector<Range> Split(const std::vector<ContactPairLoad>& pairs) {
    double total = 0.0;
    for (const ContactPairLoad& pair : pairs) {
        total += pair.costPerPoint * double(pair.points);
    }
    const int32_t buckets = ContactBucketCount(total);
    // Into a list left over from an earlier split, as an island's assembly reuses its own.
    std::vector<ContactBucketRange> ranges(4, ContactBucketRange{9, 9, {3, 5}});
    SplitContactPairs(Span<const ContactPairLoad>(pairs), buckets, ranges);
    std::vector<Range> out;
    for (const ContactBucketRange& r : ranges) {
        out.push_back({r.bucket, r.pair, r.points.begin, r.points.end});
    }
    return out;
}

TEST_F(ContactSplitTest, BucketsTakeContactsUpToTheirShareOfTheCostInPairOrder) {
    struct Case {
        const char* name;
        std::vector<ContactPairLoad> pairs;
        std::vector<Range> ranges;
    };
    const Case cases[] = {
        // Two buckets with a target of four contacts: the first pair is cut after its fourth.
        {"5 and 3 contacts over two buckets", {{5, 1500.0}, {3, 1500.0}}, {{0, 0, 0, 4}, {1, 0, 4, 5}, {1, 1, 0, 3}}},
        {"5 and 3 contacts within one bucket's cost", {{5, 1000.0}, {3, 1000.0}}, {{0, 0, 0, 5}, {0, 1, 0, 3}}},
        // Four buckets of target 8250: the first tops up with one contact of the second pair, which
        // then spans every bucket; the last bucket takes what is left.
        {"a pair over four buckets",
         {{2, 3000.0}, {9, 3000.0}},
         {{0, 0, 0, 2}, {0, 1, 0, 1}, {1, 1, 1, 4}, {2, 1, 4, 7}, {3, 1, 7, 9}}},
        // Three buckets of target 26000 / 3: the third gets all of the cheap pair.
        {"unequal costs", {{4, 5000.0}, {6, 1000.0}}, {{0, 0, 0, 2}, {1, 0, 2, 4}, {2, 1, 0, 6}}},
        {"no cost and a pair without contacts", {{0, 100.0}, {3, 0.0}, {2, 0.0}}, {{0, 1, 0, 3}, {0, 2, 0, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Split(c.pairs), c.ranges) << c.name;
    }
}

// The body of a bucket gives each range forces over the whole pair, zero outside the range; merged
// in bucket order they give the pair's forces whatever the split.
TEST_F(ContactSplitTest, RangesOfOnePairMergeIntoItsQueryForces) {
    using Forces = std::vector<NdArray<float, 3>>;
    Forces forces;
    for (int k = 0; k < 5; ++k) {
        forces.push_back({float(k) + 0.5f, -2.0f * float(k), 1.0f});
    }
    DynamicArray<NdArray<float, 3>> query;
    query.push_back({9.0f, 9.0f, 9.0f});
    for (const Range& r : Split({{5, 1500.0}, {3, 1500.0}})) {
        if (r[1] != 0) {
            continue;
        }
        Forces range(5, NdArray<float, 3>{0.0f, 0.0f, 0.0f});
        std::copy(forces.begin() + r[2], forces.begin() + r[3], range.begin() + r[2]);
        MergeRangeForces(query, range, r[2] == 0);
    }
    EXPECT_EQ(Forces(query.begin(), query.end()), forces);

    auto& reports = testing::RecordAssertions();
    MergeRangeForces(query, Forces(3, NdArray<float, 3>{1.0f, 1.0f, 1.0f}), false);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "(query.forcePerUnitArea.size() == pair.outForce.size())");
    EXPECT_EQ(query.size(), 5u);
    EXPECT_EQ(query[4], forces[4]) << "only the common entries are added";
    EXPECT_EQ(query[0][2], forces[0][2] + 1.0f);
}

} // namespace
} // namespace tarvo
