#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "step/tarvo_contact_jacobians.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_simulation.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using Async = CActiveCollisions<ContactType::Async, TimeStep::Current>;
using Sync = CActiveCollisions<ContactType::Sync, TimeStep::Current>;
using Pair = std::pair<entt::entity, int32_t>; // other actor, partition

// Three actors with both Jacobian lists: a and b rigid, c not. Each pass replaces the records the
// way detection does (new record objects every pass) and reconciles. spread_ entities are made
// after each actor, so that the actors' entity indices lie that far apart.
class ContactJacobiansTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        for (entt::entity* e : {&a_, &b_, &c_}) {
            *e = reg_.create();
            for (int i = 0; i < spread_; ++i) {
                reg_.create();
            }
            reg_.emplace<CCollJacs<CollRole::Colliding>>(*e);
            reg_.emplace<CCollJacs<CollRole::Collider>>(*e);
            island_.actors.push_back(*e);
        }
        reg_.emplace<TagRigidActor>(a_);
        reg_.emplace<TagRigidActor>(b_);
    }
    static std::vector<ActiveCollision> Records(const std::vector<Pair>& pairs) {
        std::vector<ActiveCollision> records(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            records[i].collider = pairs[i].first;
            records[i].result.partitionIndex = pairs[i].second;
            records[i].result.sampleIndices = {0};
        }
        return records;
    }
    void Pass(entt::entity e, const std::vector<Pair>& async, const std::vector<Pair>& sync) {
        reg_.emplace_or_replace<Async>(e).value = Records(async);
        reg_.emplace_or_replace<Sync>(e).value = Records(sync);
    }
    std::vector<CollJacEntry>& Own(entt::entity e) { return reg_.get<CCollJacs<CollRole::Colliding>>(e).value; }
    std::vector<CollJacEntry>& Partner(entt::entity e) { return reg_.get<CCollJacs<CollRole::Collider>>(e).value; }
    static std::vector<Pair> Keys(const std::vector<CollJacEntry>& entries) {
        std::vector<Pair> keys;
        for (const CollJacEntry& entry : entries) {
            keys.emplace_back(entry._other, entry._key);
        }
        return keys;
    }
    static std::vector<const ContactJac*> Jacs(const std::vector<CollJacEntry>& entries) {
        std::vector<const ContactJac*> jacs;
        for (const CollJacEntry& entry : entries) {
            jacs.push_back(entry._jac->data());
        }
        return jacs;
    }
    // Every record's indices name entries that point back at the record's data.
    void ExpectRecordsPointAtTheirEntries(entt::entity e) {
        for (const ActiveCollision& r : reg_.get<Async>(e).value) {
            ASSERT_LT(size_t(r.ownJacobianIndex), Own(e).size());
            EXPECT_EQ(Own(e)[size_t(r.ownJacobianIndex)]._contact, &r.result);
            EXPECT_EQ(Own(e)[size_t(r.ownJacobianIndex)]._contactType, 1);
        }
        for (const ActiveCollision& r : reg_.get<Sync>(e).value) {
            ASSERT_LT(size_t(r.ownJacobianIndex), Own(e).size());
            EXPECT_EQ(Own(e)[size_t(r.ownJacobianIndex)]._contact, &r.result);
            ASSERT_LT(size_t(r.partnerJacobianIndex), Partner(r.collider).size());
            const CollJacEntry& partner = Partner(r.collider)[size_t(r.partnerJacobianIndex)];
            EXPECT_EQ(partner._contact, &r.result);
            EXPECT_EQ(partner._other, e);
            EXPECT_EQ(partner._contactType, 2);
        }
    }

    void CheckEntriesFollowPairs();
    void CheckPipelineFillsRigidJacobians(bool allListedRigid);

    int spread_ = 0;
    Registry reg_;
    CIslandDescendants island_;
    entt::entity a_{}, b_{}, c_{};
};

class ContactJacobiansSpreadTest : public ContactJacobiansTest {
protected:
    void SetUp() override {
        spread_ = 300;
        ContactJacobiansTest::SetUp();
    }
};

void ContactJacobiansTest::CheckEntriesFollowPairs() {
    Pass(a_, {{c_, 0}}, {{b_, 0}, {b_, 1}});
    Pass(b_, {}, {{a_, 3}});
    ReconcileCollisionJacobians(reg_, island_);
    EXPECT_EQ(Keys(Own(a_)), (std::vector<Pair>{{c_, 0}, {b_, 0}, {b_, 1}}));
    EXPECT_EQ(Keys(Partner(b_)), (std::vector<Pair>{{a_, 0}, {a_, 1}}));
    EXPECT_EQ(Keys(Partner(a_)), (std::vector<Pair>{{b_, 3}}));
    // Async pairs have no collider side.
    EXPECT_TRUE(Partner(c_).empty());
    EXPECT_TRUE(Own(c_).empty());
    ExpectRecordsPointAtTheirEntries(a_);
    ExpectRecordsPointAtTheirEntries(b_);
    EXPECT_FALSE(Own(a_)[0]._bothRigid);
    EXPECT_TRUE(Own(a_)[1]._bothRigid);
    EXPECT_TRUE(Partner(b_)[0]._bothRigid);
    const std::vector<const ContactJac*> own = Jacs(Own(a_));
    const std::vector<const ContactJac*> partner = Jacs(Partner(b_));

    // The same pairs again: the same entries, records and order.
    Pass(a_, {{c_, 0}}, {{b_, 0}, {b_, 1}});
    Pass(b_, {}, {{a_, 3}});
    ReconcileCollisionJacobians(reg_, island_);
    EXPECT_EQ(Jacs(Own(a_)), own);
    EXPECT_EQ(Jacs(Partner(b_)), partner);
    ExpectRecordsPointAtTheirEntries(a_);

    // The async pair and the first sync pair end, a new one arrives: survivors move down in their
    // order, the new entry comes after them, and the indices follow.
    Pass(a_, {}, {{b_, 2}, {b_, 1}});
    Pass(b_, {}, {});
    ReconcileCollisionJacobians(reg_, island_);
    EXPECT_EQ(Keys(Own(a_)), (std::vector<Pair>{{b_, 1}, {b_, 2}}));
    EXPECT_EQ(Jacs(Own(a_))[0], own[2]);
    EXPECT_EQ(Keys(Partner(b_)), (std::vector<Pair>{{a_, 1}, {a_, 2}}));
    EXPECT_EQ(Jacs(Partner(b_))[0], partner[1]);
    EXPECT_EQ(reg_.get<Sync>(a_).value[0].ownJacobianIndex, 1);
    EXPECT_EQ(reg_.get<Sync>(a_).value[0].partnerJacobianIndex, 1);
    EXPECT_EQ(reg_.get<Sync>(a_).value[1].ownJacobianIndex, 0);
    EXPECT_EQ(reg_.get<Sync>(a_).value[1].partnerJacobianIndex, 0);
    EXPECT_TRUE(Partner(a_).empty());
    ExpectRecordsPointAtTheirEntries(a_);

    // Every pair ends: every list empties.
    Pass(a_, {}, {});
    ReconcileCollisionJacobians(reg_, island_);
    EXPECT_TRUE(Own(a_).empty());
    EXPECT_TRUE(Partner(b_).empty());
}

TEST_F(ContactJacobiansTest, EntriesPersistWhilePairsStayAndFollowAddedAndRemovedPairs) {
    CheckEntriesFollowPairs();
}

// Partners far apart in entity order are found through the sorted list instead of the flat table.
TEST_F(ContactJacobiansSpreadTest, EntriesFollowPairsOfActorsFarApartInEntityOrder) {
    CheckEntriesFollowPairs();
}

TEST_F(ContactJacobiansTest, RigidPairsAgainstNonRigidActorsAreNotBothRigid) {
    Pass(a_, {}, {{c_, 0}});
    ReconcileCollisionJacobians(reg_, island_);
    ASSERT_EQ(Own(a_).size(), 1u);
    EXPECT_FALSE(Own(a_)[0]._bothRigid);
    ASSERT_EQ(Partner(c_).size(), 1u);
    EXPECT_FALSE(Partner(c_)[0]._bothRigid);
    EXPECT_EQ(Partner(c_)[0]._other, a_);
}

// Run both ways the pipeline has: the rigid set-ups in a loop of their own after reconciling, and
// (an island whose actors are all listed as rigid, nothing to wait for) each body's set-up right
// after its lists are compacted.
TEST_F(ContactJacobiansTest, PipelineFillsRigidJacobiansAtTheTargetsTimeStep) {
    CheckPipelineFillsRigidJacobians(false);
}

TEST_F(ContactJacobiansTest, PipelineFillsRigidJacobiansRightAfterCompactingInARigidIsland) {
    CheckPipelineFillsRigidJacobians(true);
}

void ContactJacobiansTest::CheckPipelineFillsRigidJacobians(bool allListedRigid) {
    // a: a rigid body at the origin whose stage-start pose is turned a quarter about z; one sample
    // at (1, 0, 0) touching c.
    const float s = std::sqrt(0.5f);
    const TransformRT turned{Quaternion{0.0f, 0.0f, s, s}, Vec3{0.0f, 0.0f, 0.0f}};
    reg_.emplace<CRigidState<TimeStep::Current>>(a_);
    reg_.emplace<CRigidState<TimeStep::StageStart>>(a_).value = turned;
    reg_.emplace<CRootTransform>(a_).worldFromLocalStageStart = turned;
    reg_.emplace<CDofOffset>(a_).dofsOffset = 6;
    reg_.emplace<CContactSamples<TimeStep::Current>>(a_, 1).positions[0] = Vec3{1.0f, 0.0f, 0.0f};
    island_.rigidActors.push_back(a_);
    if (allListedRigid) {
        // b and c have no rigid state: their set-ups do nothing either way.
        island_.rigidActors = island_.actors;
    }
    Pass(a_, {}, {{c_, 0}});
    NdArray<Simd<float, 4>, 3> identity{};
    for (int i = 0; i < 3; ++i) {
        identity[i][i] = 1.0f;
    }
    reg_.get<Sync>(a_).value[0].result.colliderRotations.push_back(identity);

    const TaskSemaphore done(0);
    ContactJacobiansPipeline(reg_, GradTarget::CurrentState, island_, done);
    const ContactJac& now = (*Own(a_)[0]._jac)[0];
    ASSERT_EQ(now.nContacts, 1);
    EXPECT_TRUE(now.groupsInitialized);
    EXPECT_EQ(now.RowIndices(0)[0], 6);
    // A turn about z moves the point along +y now, along -x at the stage start.
    EXPECT_NEAR(now.RowValues(0)[15], 0.0f, 1e-6f);
    EXPECT_NEAR(now.RowValues(0)[16], 1.0f, 1e-6f);

    Pass(a_, {}, {{c_, 0}});
    reg_.get<Sync>(a_).value[0].result.colliderRotations.push_back(identity);
    ContactJacobiansPipeline(reg_, GradTarget::PreviousState, island_, done);
    const ContactJac& start = (*Own(a_)[0]._jac)[0];
    EXPECT_EQ(&start, &now);
    EXPECT_NEAR(start.RowValues(0)[15], -1.0f, 1e-6f);
    EXPECT_NEAR(start.RowValues(0)[16], 0.0f, 1e-6f);
}

// Sixty actors, each touching a few others in passes whose pairs come and go, some of them an actor
// outside the island: matched, compacted and renumbered over the actors in parallel, the lists and
// indices must be those of one thread, and each collider-side list must be the one that matching
// the records one by one in actor and record order gives (survivors in their order, new pairs
// after them; the outsider's list is not the island's to compact).
TEST(ContactJacobiansOfManyActors, AreTheSameWithAndWithoutWorkersAndInRecordOrder) {
    struct Outcome {
        std::vector<std::vector<Pair>> own, partner;
        std::vector<std::vector<std::pair<int32_t, int32_t>>> indices;
        bool operator==(const Outcome&) const = default;
    };
    constexpr int kActors = 60;
    // The collider-side lists of the island's actors and then of the outsider, pass after pass,
    // from a plain sequential model of the matching.
    std::vector<std::vector<std::vector<Pair>>> expected;
    const auto run = [&expected](int workers) {
        std::unique_ptr<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler = std::make_unique<TaskScheduler>(workers + 1);
        }
        Registry reg;
        CIslandDescendants island;
        for (int i = 0; i < kActors; ++i) {
            const entt::entity e = reg.create();
            reg.emplace<CCollJacs<CollRole::Colliding>>(e);
            reg.emplace<CCollJacs<CollRole::Collider>>(e);
            if (i % 3 != 0) {
                reg.emplace<TagRigidActor>(e);
            }
            island.actors.push_back(e);
        }
        const entt::entity outsider = reg.create();
        reg.emplace<CCollJacs<CollRole::Collider>>(outsider);
        std::vector<entt::entity> partners = island.actors;
        partners.push_back(outsider);
        std::vector<std::vector<Pair>> model(partners.size());
        expected.clear();
        std::vector<Outcome> passes;
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::vector<std::pair<Pair, bool>>> marked(partners.size());
            for (size_t p = 0; p < partners.size(); ++p) {
                for (const Pair& key : model[p]) {
                    marked[p].emplace_back(key, false);
                }
            }
            for (int i = 0; i < kActors; ++i) {
                std::vector<ActiveCollision> async, sync;
                for (int j = 1; j <= 4; ++j) {
                    if ((i + j + pass) % 3 == 0) {
                        continue;
                    }
                    ActiveCollision record;
                    const bool outside = (i + j + pass) % 11 == 0;
                    const size_t partner = outside ? size_t(kActors) : size_t((i + j * 7) % kActors);
                    record.collider = partners[partner];
                    record.result.partitionIndex = (j + pass) % 2;
                    record.result.sampleIndices = {0};
                    if (!outside && (i + j) % 4 == 0) {
                        async.push_back(std::move(record));
                        continue;
                    }
                    const Pair key{island.actors[size_t(i)], record.result.partitionIndex};
                    auto& list = marked[partner];
                    const auto at =
                        std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.first == key; });
                    if (at == list.end()) {
                        list.emplace_back(key, true);
                    } else {
                        at->second = true;
                    }
                    sync.push_back(std::move(record));
                }
                reg.emplace_or_replace<Async>(island.actors[size_t(i)]).value = std::move(async);
                reg.emplace_or_replace<Sync>(island.actors[size_t(i)]).value = std::move(sync);
            }
            for (size_t p = 0; p < partners.size(); ++p) {
                model[p].clear();
                for (const auto& [key, matched] : marked[p]) {
                    // Only the island's own lists are compacted.
                    if (matched || p == size_t(kActors)) {
                        model[p].push_back(key);
                    }
                }
            }
            expected.push_back(model);
            ReconcileCollisionJacobians(reg, island);
            Outcome outcome;
            for (const entt::entity e : partners) {
                std::vector<Pair> own, partner;
                if (const auto* colliding = reg.try_get<CCollJacs<CollRole::Colliding>>(e)) {
                    for (const CollJacEntry& entry : colliding->value) {
                        own.emplace_back(entry._other, entry._key);
                    }
                }
                for (const CollJacEntry& entry : reg.get<CCollJacs<CollRole::Collider>>(e).value) {
                    partner.emplace_back(entry._other, entry._key);
                }
                std::vector<std::pair<int32_t, int32_t>> indices;
                if (e != outsider) {
                    for (const ActiveCollision& r : reg.get<Async>(e).value) {
                        indices.emplace_back(r.ownJacobianIndex, -1);
                    }
                    for (const ActiveCollision& r : reg.get<Sync>(e).value) {
                        indices.emplace_back(r.ownJacobianIndex, r.partnerJacobianIndex);
                        const auto& back = reg.get<CCollJacs<CollRole::Collider>>(r.collider).value;
                        EXPECT_LT(size_t(r.partnerJacobianIndex), back.size());
                        if (size_t(r.partnerJacobianIndex) < back.size()) {
                            EXPECT_EQ(back[size_t(r.partnerJacobianIndex)]._contact, &r.result);
                        }
                        EXPECT_EQ(reg.get<CCollJacs<CollRole::Colliding>>(e).value[size_t(r.ownJacobianIndex)]._contact,
                                  &r.result);
                    }
                }
                outcome.own.push_back(std::move(own));
                outcome.partner.push_back(std::move(partner));
                outcome.indices.push_back(std::move(indices));
            }
            passes.push_back(std::move(outcome));
        }
        return passes;
    };
    const std::vector<Outcome> serial = run(0);
    for (size_t pass = 0; pass < serial.size(); ++pass) {
        EXPECT_EQ(serial[pass].partner, expected[pass]) << "pass " << pass;
    }
    EXPECT_FALSE(serial[2].partner.back().empty()) << "the outsider is touched";
    size_t partnerEntries = 0;
    for (const std::vector<Pair>& list : serial[2].partner) {
        partnerEntries += list.size();
    }
    EXPECT_GT(partnerEntries, 60u);
    EXPECT_TRUE(serial == run(4));
}

// Records a pass left where they were, already matched to their entries, are checked and left
// as they are; any change to them or to the entries (a record gone, of another pair, added or
// moved, an entry no record names, two records of one pair) matches them anew, after which the
// next pass finds them matched again.
TEST_F(ContactJacobiansTest, RecordsLeftAsTheyWereAreCheckedAndAnyChangeMatchesThemAnew) {
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Case {
        const char* name;
        void (*change)(Self&);
        // Whether the matching comes to rest: two records of one pair never do.
        bool settles;
    };
    const Case cases[] = {
        {"nothing changed", [](Self&) {}, true},
        {"a record ends in place",
         [](Self& t) {
             auto& sync = t.reg_.get<Sync>(t.a_).value;
             sync.erase(sync.begin());
         },
         true},
        {"a record becomes another pair in place",
         [](Self& t) { t.reg_.get<Sync>(t.a_).value[1].result.partitionIndex = 4; }, true},
        {"a record arrives",
         [](Self& t) {
             ActiveCollision& record = t.reg_.get<Sync>(t.a_).value.emplace_back();
             record.collider = t.b_;
             record.result.partitionIndex = 5;
         },
         true},
        {"the records are made anew", [](Self& t) { t.Pass(t.b_, {}, {{t.a_, 3}}); }, true},
        {"an entry no record names",
         [](Self& t) {
             CollJacEntry& entry = t.Partner(t.b_).emplace_back();
             entry._jac = std::make_unique<std::array<ContactJac, 2>>();
             entry._other = t.c_;
             entry._contactType = 2;
         },
         true},
        {"an index names another entry",
         [](Self& t) { std::swap(t.reg_.get<Sync>(t.a_).value[0].ownJacobianIndex,
                                                 t.reg_.get<Sync>(t.a_).value[1].ownJacobianIndex); },
         true},
        {"a sync record of the async record's pair",
         [](Self& t) {
             ActiveCollision& record = t.reg_.get<Sync>(t.a_).value.emplace_back();
             record.collider = t.c_;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const entt::entity e : {a_, b_, c_}) {
            Own(e).clear();
            Partner(e).clear();
        }
        Pass(a_, {{c_, 0}}, {{b_, 0}, {b_, 1}});
        Pass(b_, {}, {{a_, 3}});
        EXPECT_TRUE(ReconcileCollisionJacobians(reg_, island_)) << "new records";
        const std::vector<const ContactJac*> own = Jacs(Own(a_));
        c.change(*this);
        const bool changed = std::string(c.name) != "nothing changed";
        EXPECT_EQ(ReconcileCollisionJacobians(reg_, island_), changed);
        if (!changed) {
            EXPECT_EQ(Jacs(Own(a_)), own);
        }
        ExpectRecordsPointAtTheirEntries(b_);
        if (c.settles) {
            ExpectRecordsPointAtTheirEntries(a_);
            EXPECT_EQ(Own(a_).size(), reg_.get<Async>(a_).value.size() + reg_.get<Sync>(a_).value.size());
            EXPECT_EQ(Partner(b_).size(), reg_.get<Sync>(a_).value.size());
        }
        EXPECT_EQ(ReconcileCollisionJacobians(reg_, island_), !c.settles) << "the pass after";
    }
}

// Over whole runs, every reconcile that left its lists as they were is one that matching anew
// would not have changed.
TEST(ContactJacobiansOfScenes, ListsLeftAsTheyWereAreWhatMatchingAnewMakes) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        int32_t workers;
    };
    const Case cases[] = {
        {"resting ten-cube stack", &testing::RestingStack, 0},
        {"250-cube pile settling, 3 workers", &testing::Pile250, 3},
        {"250-cube pile settling, 15 workers", &testing::Pile250, 15},
        {"two cubes sliding down a slope", [](Context* context) { return testing::CubesOnSlope(context, 2); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ContextPtr context(CreateContext(c.workers));
        Scene* scene = c.make(context.get());
        const CContactJacobiansCheck check;
        testing::RegistryOf(scene).ctx().insert_or_assign(check);
        for (int s = 0; s < 150; ++s) {
            scene->Step(0.002);
        }
        const ContactJacobiansComparison& compared = *check.comparison;
        std::printf("%s: %lld reconciles, %lld left as they were\n", c.name,
                    static_cast<long long>(compared.reconciles.load()),
                    static_cast<long long>(compared.leftAsTheyWere.load()));
        EXPECT_GT(compared.leftAsTheyWere.load(), compared.reconciles.load() / 2);
        EXPECT_EQ(compared.mismatches.load(), 0);
    }
}

} // namespace
} // namespace tarvo
