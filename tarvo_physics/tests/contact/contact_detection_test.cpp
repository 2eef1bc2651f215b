/*
 * Checks contact detection between rigid bodies, from step bounds to contact records, by building
 * small scenes and reading the components in the scene's registry. Control follows the order of a
 * step: padded step bounds feed the broad phase, which writes conservative collider lists; a
 * refresh narrows these to potential lists; the narrow phase turns those into records sorted by
 * collider. The fixture's helpers drive these stages by hand on one shared registry, so a body
 * moved after the broad phase stays in the conservative lists until bounds and lists are made
 * again. Expected values come from direct point queries, from testing all pairs, or from hand
 * arithmetic. Later tests cover partitions, stage-start values, worker counts, the far search and
 * the warnings about coarse grids and open meshes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_map.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "utils/assert_recorder.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_thin_parts.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"
#include "testing/rigid_fixtures.h"
#include "testing/tracking_allocator.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using enum ContactType;
// Stands for an unbounded box side, for the start of a running minimum or maximum, and for the
// distance of a contact that has no stage-start value.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A cube with the same bounds on all three axes. The fourth lane is 1, as the bounds code leaves
// it: Box(0, 1) is min (0, 0, 0, 1) and max (1, 1, 1, 1).
Aabb Box(float lo, float hi) { return {{lo, lo, lo, 1.0f}, {hi, hi, hi, 1.0f}}; }

// A pure translation, so box faces stay on the axes and gaps between bodies can be read off their
// coordinates.
TransformRT At(const Vec3& t) { return {Quaternion::Identity(), t}; }

// Boxes [0, size]^3 placed by a translation, a ground plane z <= 0, and the step bounds and
// detection calls the step makes.
class ContactDetectionTest : public testing::RigidSceneTest {
protected:
    // Since the mesh spans 0 to size, `at` is where the box's low corner goes, not its centre: a
    // unit box at z = 0.999 reaches up to 1.999. The actor goes through the public scene call, so
    // it gets the components a user's actor would, and the handle's value is turned back into the
    // entity so that tests can read and change those components directly.
    entt::entity MakeBox(const Vec3& at, bool isStatic = false, float size = 1.0f,
                         ColliderType collider = ColliderType::Box, const std::string& layer = "") {
        const auto mesh = testing::BoxMesh({size, size, size});
        std::vector<float> coordinates;
        // The shape call takes a flat list of floats, three for a node, while the mesh holds
        // vectors.
        for (const Vec3& p : mesh->GetCoordinates()) {
            coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
        }
        Error error;
        const ShapeHandle shape = _context->CreateTriMeshShape(coordinates, mesh->GetElementConnectivity(), error);
        RigidActorParams params;
        params.shape = shape;
        params.isStatic = isStatic;
        params.colliderType = collider;
        params.worldFromLocal = At(at);
        params.layer = layer;
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }
    // The plane passes through the origin with its normal along +z, so a body's height above the
    // ground is the z of its lowest point. The collider kind is left at its default, which for
    // this shape gives the plane collider that later tests read.
    entt::entity MakeGround() {
        Error error;
        RigidActorParams params;
        params.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        params.isStatic = true;
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // The step bounds of a body that does not move: its padded current world box.
    void SetStepBounds(entt::entity e) {
        auto& bounds = Reg().get<CConservativeStepBounds>(e);
        const Aabb box = WorldBoxOf(Reg().get<CBoundingVolume<TimeStep::Current>>(e).localShape,
                                    Reg().get<CRootTransform>(e).worldFromLocal);
        // Cleared before the bounds are finished, because a set flag widens the box by three of
        // its diagonals. For a unit box that is about 5.2 m, enough to bring bodies that should be
        // apart into each other's lists. The same box is passed twice below, so no travel is added
        // either; the padding and the fixed margin still are.
        bounds.needsNextStepRelaxation = false;
        FinishConservativeStepBounds(Reg(), e, box, box, bounds);
    }
    void BroadPhase() {
        // Rewrites the bounds of all bodies that have them before pairing. A test that sets a
        // bounds box by hand must therefore call the pairing itself, as the unbounded and NaN
        // tests do, or its box would be overwritten here.
        for (const entt::entity e : Reg().view<CConservativeStepBounds>()) {
            SetStepBounds(e);
        }
        contact::UpdateConservativePotentialColliders(Reg());
    }
    void Move(entt::entity e, const Vec3& to) {
        // All three transforms are set alike, so the jump does not count as motion from the
        // previous step or the stage start. Bounds and conservative lists stay as they were until
        // the next broad phase, which some tests use on purpose.
        auto& root = Reg().get<CRootTransform>(e);
        root.worldFromLocal = root.worldFromLocalPrev = root.worldFromLocalStageStart = At(to);
    }

    // Takes a shape and a collider kind, for the tests that go through the kinds. With a grid
    // collider, WaitForPendingSdfColliders or a scene step must run before detection, since the
    // grid may still be pending when this returns.
    entt::entity MakeStatic(const ShapeHandle& shape, ColliderType collider, const Vec3& at) {
        Error error;
        RigidActorParams params;
        params.shape = shape;
        params.isStatic = true;
        params.colliderType = collider;
        params.worldFromLocal = At(at);
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }
    ShapeHandle UnitBoxShape() { return BoxShape({1.0f, 1.0f, 1.0f}); }
    ShapeHandle BoxShape(const Vec3& size) {
        const auto mesh = testing::BoxMesh(size);
        std::vector<float> coordinates;
        for (const Vec3& p : mesh->GetCoordinates()) {
            coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
        }
        Error error;
        return _context->CreateTriMeshShape(coordinates, mesh->GetElementConnectivity(), error);
    }

    // A reference into the registry, not a copy: it shows what the last broad phase wrote. Static
    // actors have no such component, so this must not be asked of them.
    template <ContactType T> const std::vector<entt::entity>& Conservative(entt::entity e) {
        return Reg().get<CConservativePotentialColliders<T>>(e).value;
    }
    template <ContactType T> const std::vector<entt::entity>& Potential(entt::entity e) {
        return Reg().get<CPotentialColliders<T>>(e).value;
    }

    // The refresh and the narrow phase of the current configuration, as the pipeline runs them.
    template <ContactType T> std::vector<ActiveCollision>& Detect(entt::entity e) {
        // The refresh must come first: it writes the potential list that the narrow phase then
        // reads. Stage-start samples and partitions are optional components, hence try_get. What
        // is returned is the component's own vector, so records live on between calls and a later
        // call changes what an earlier reference shows; the reuse test depends on both.
        auto& r = Reg();
        RefreshPotentialColliders<T, TimeStep::Current>(
            r, e, r.get<CBoundingVolume<TimeStep::Current>>(e), r.get<CConservativePotentialColliders<T>>(e),
            r.get<CContactLayer>(e), r.get<CIslandMemberInfo>(e), r.get<CPotentialColliders<T>>(e));
        auto& active = r.get<CActiveCollisions<T, TimeStep::Current>>(e);
        DetectCollisionsWithPotentialColliders<T, TimeStep::Current, false>(
            r, e, r.get<CBoundingVolume<TimeStep::Current>>(e), r.get<CContactSamples<TimeStep::Current>>(e),
            r.try_get<CContactSamples<TimeStep::StageStart>>(e), r.try_get<CContactPartitions>(e),
            r.get<CPotentialColliders<T>>(e), active);
        return active.value;
    }

    // The direct point query of the collider's kind on every sample of e, threshold as the narrow
    // phase sets it for a rigid actor.
    template <typename Shape>
    void DirectQuery(entt::entity e, entt::entity collider, const Shape& shape, DynamicArray<int>& indices,
                     DynamicArray<Vec3>& positions, SdfInfo& info) {
        // The relative transform takes points from the collider's frame to the frame of e, whose
        // samples are given in its own frame. For a box at z = -0.0005 over a ground at the origin
        // its translation is +0.0005 in z. The threshold is the collider's, not that of e.
        const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(e).positions;
        ContactDetectionParams params;
        params.threshold = Reg().get<ContactParams>(collider).penaltyThresholdDefault;
        const TransformRT rel = Reg().get<CRootTransform>(e).worldFromLocal.Inverse() *
                                Reg().get<CRootTransform>(collider).worldFromLocal;
        bool unit = true;
        FindPointContactsT<Shape>(Span<const Vec3>(samples.data(), samples.size()), &shape, params, rel, indices,
                                  positions, info, unit);
    }

    // The SDF collider's query as the narrow phase reads it: the grid's, and the faces' in the cells
    // about a static mesh's sharp edges and thin parts.
    void DirectSdfQuery(entt::entity e, entt::entity collider, DynamicArray<int>& indices,
                        DynamicArray<Vec3>& positions, SdfInfo& info) {
        // The grid must already be installed, since the pointer is dereferenced here. The cast to
        // a reference throws if the collider holds another kind of distance field, and the side
        // mesh may be absent, in which case a null pointer is handed over.
        const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(e).positions;
        ContactDetectionParams params;
        params.threshold = Reg().get<ContactParams>(collider).penaltyThresholdDefault;
        const TransformRT rel =
            Reg().get<CRootTransform>(e).worldFromLocal.Inverse() * Reg().get<CRootTransform>(collider).worldFromLocal;
        bool unit = true;
        FindSdfPointContacts(Span<const Vec3>(samples.data(), samples.size()),
                             dynamic_cast<const GridSdf&>(*Reg().get<CSdfCollider>(collider).sdf),
                             Reg().try_get<CSdfSideMesh>(collider), params, rel, indices, positions, info, unit);
    }
};

// The record holds the direct query's contacts, each with the same values (the hierarchy hands
// candidates over in its own order, so contacts are matched by sample).
void ExpectSameContacts(const ContactDetectionResult& r, const DynamicArray<int>& indices,
                        const DynamicArray<Vec3>& positions, const SdfInfo& info) {
    // The record's indices are sorted but the direct query's are not, so that query has to return
    // its samples in ascending order. The look-up below takes the first match, which suits records
    // with one contact per sample. Values are compared exactly, not within a tolerance: both ways
    // are expected to do the same arithmetic on the same sample.
    std::vector<int> got(r.sampleIndices.begin(), r.sampleIndices.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, std::vector<int>(indices.begin(), indices.end()));
    ASSERT_EQ(r.colliderPositions.size(), r.sampleIndices.size());
    for (size_t j = 0; j < r.sampleIndices.size(); ++j) {
        const size_t k =
            static_cast<size_t>(std::find(indices.begin(), indices.end(), r.sampleIndices[j]) - indices.begin());
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(r.colliderPositions[j][c], positions[k][c]);
            EXPECT_EQ(r.sdfInfo.gradients[j][c], info.gradients[k][c]);
        }
        EXPECT_EQ(r.sdfInfo.distances[j], info.distances[k]);
    }
}

// ---- step bounds and the broad phase

TEST_F(ContactDetectionTest, StepBoundsGainThePaddingTheMarginAndOnceTheRelaxation) {
    // A bare entity with nothing but contact parameters is enough for the padding. The threshold,
    // the extra padding and the error bound add up: 0.02 + 0.01 + 0.005 = 0.035, so the box from 0
    // to 1 becomes -0.035 to 1.035.
    const entt::entity e = Reg().create();
    auto& contact = Reg().emplace<ContactParams>(e);
    contact.penaltyThresholdDefault = 0.02f;
    contact.penaltyThresholdExtraPadding = 0.01f;
    contact.distanceErrorBound = 0.005f;
    const Aabb padded = ExpandConservativeBoundsWithContactPadding(Box(0.0f, 1.0f), Reg(), e);
    EXPECT_FLOAT_EQ(padded.min[0], -0.035f);
    EXPECT_FLOAT_EQ(padded.max[2], 1.035f);

    // Without any of the three components only the fourth lanes change.
    const entt::entity bare = Reg().create();
    Aabb box = Box(0.0f, 1.0f);
    // A value that cannot be there by chance: the lane must come back as 1, so it is overwritten
    // and not merely kept.
    box.min[3] = box.max[3] = 7.0f;
    const Aabb same = ExpandConservativeBoundsWithContactPadding(box, Reg(), bare);
    EXPECT_EQ(same.min[0], 0.0f);
    EXPECT_EQ(same.max[1], 1.0f);
    EXPECT_EQ(same.min[3], 1.0f);
    EXPECT_EQ(same.max[3], 1.0f);
    // The far distance widens the box even when the entity has no contact parameters: 0 - 0.5 =
    // -0.5.
    Reg().emplace<CRequiresFarSdfEvaluation>(bare, 0.5f);
    EXPECT_FLOAT_EQ(ExpandConservativeBoundsWithContactPadding(Box(0.0f, 1.0f), Reg(), bare).min[1], -0.5f);

    CConservativeStepBounds bounds;
    bounds.needsNextStepRelaxation = true;
    FinishConservativeStepBounds(Reg(), e, Box(0.0f, 1.0f), Box(0.0f, 1.0f), bounds);
    // Three times the diagonal of a unit cube, about 5.196. With the 0.035 padding and the 0.01
    // margin the lower bound becomes about -5.241. The first call also clears the flag, so the
    // second, given the same boxes, ends at -0.045: the result starts from the boxes passed in,
    // and neither padding nor relaxation piles up from call to call.
    const float relaxation = 3.0f * std::sqrt(3.0f);
    EXPECT_NEAR(bounds.box.min[0], -0.035f - 0.01f - relaxation, 1e-5f);
    EXPECT_NEAR(bounds.box.max[1], 1.035f + 0.01f + relaxation, 1e-5f);
    EXPECT_FALSE(bounds.needsNextStepRelaxation);
    FinishConservativeStepBounds(Reg(), e, Box(0.0f, 1.0f), Box(0.0f, 1.0f), bounds);
    EXPECT_NEAR(bounds.box.min[0], -0.045f, 1e-6f);
    EXPECT_NEAR(bounds.box.max[0], 1.045f, 1e-6f);
    EXPECT_EQ(bounds.box.max[3], 1.0f);
}

// Three unit boxes stacked on the ground, plus one 20 m away that can meet nothing but the
// unbounded ground plane. The stack separates direct neighbours from boxes one further on: a and c
// are a whole box apart, so a lists b alone while b lists both.
TEST_F(ContactDetectionTest, StaticCollidersGoToAsyncListsAndDynamicCollidersToSyncListsInGatheringOrder) {
    const entt::entity ground = MakeGround();
    const entt::entity wall = MakeBox({5.0f, 0.0f, 0.0f}, true);
    const entt::entity a = MakeBox({0.0f, 0.0f, 0.0f});
    const entt::entity b = MakeBox({0.0f, 0.0f, 1.0f}); // shares a face with a
    const entt::entity c = MakeBox({0.0f, 0.0f, 2.0f}); // shares a face with b
    const entt::entity far = MakeBox({20.0f, 0.0f, 0.0f});
    BroadPhase();

    // The order is the registry's view order of each gathered set: statics, then every later
    // dynamic actor of the walk.
    std::vector<entt::entity> dynamicOrder;
    // The same view and exclusion by which the dynamic bodies are gathered, so positions in this
    // walk give the order in which partners must appear in a list. Sorting by entity value instead
    // would tie the test to how ids are handed out.
    for (const entt::entity e : Reg().view<CConservativeStepBounds, CIslandMemberInfo, CContactLayer>(
             entt::exclude<TagStaticActor>)) {
        dynamicOrder.push_back(e);
    }
    const auto position = [&](entt::entity e) {
        return std::find(dynamicOrder.begin(), dynamicOrder.end(), e) - dynamicOrder.begin();
    };
    EXPECT_EQ(Conservative<Async>(a), std::vector<entt::entity>{ground});
    EXPECT_EQ(Conservative<Async>(far), std::vector<entt::entity>{ground});
    EXPECT_TRUE(Conservative<Async>(b).empty()) << "b is 0.955 above the padded ground";
    std::vector<entt::entity> bPartners = {a, c};
    std::sort(bPartners.begin(), bPartners.end(), [&](auto x, auto y) { return position(x) < position(y); });
    EXPECT_EQ(Conservative<Sync>(b), bPartners);
    // The registry walks the packed actors last first: the latest created comes first.
    EXPECT_EQ(bPartners, (std::vector<entt::entity>{c, a}));
    EXPECT_EQ(Conservative<Sync>(a), std::vector<entt::entity>{b});
    EXPECT_TRUE(Conservative<Sync>(far).empty());
    EXPECT_FALSE(Reg().all_of<CConservativePotentialColliders<Async>>(wall)) << "statics are never given lists";

    // Without TagUseContact an actor gets no entries of its own but stays a collider for others.
    Reg().remove<TagUseContact>(a);
    // A static collider of kind None is never listed.
    Reg().get<CColliderInfo>(ground).type = ColliderType::None;
    // The lists are rebuilt from scratch, so removed partners disappear. The box b keeps a as a
    // partner although a now has empty lists of its own, while the far box loses the ground, its
    // sole static partner.
    BroadPhase();
    EXPECT_TRUE(Conservative<Async>(a).empty());
    EXPECT_TRUE(Conservative<Sync>(a).empty());
    EXPECT_EQ(Conservative<Async>(far), std::vector<entt::entity>{});
    EXPECT_EQ(Conservative<Sync>(b), bPartners);
}

// The pairing sweeps along one axis; what it lists must be what testing every pair of step
// boxes lists, in the same order: a cloud of boxes of mixed sizes and collider kinds, some
// touching, some apart, most of them sharing coordinates on the sweep axis.
TEST_F(ContactDetectionTest, TheSweepListsWhatTestingEveryPairLists) {
    // The fixed seed gives the same cloud on each run with a given standard library, so a failure
    // can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 4.0f);
    std::uniform_int_distribution<int> column(0, 3);
    for (int i = 0; i < 120; ++i) {
        // Of 120 boxes the 24 whose number divides by 5 have no collider: they must get lists but
        // appear in none. Those that divide by 7 and not by 5 are spheres, and the rest are boxes.
        const ColliderType kind =
            i % 5 == 0 ? ColliderType::None : (i % 7 == 0 ? ColliderType::Sphere : ColliderType::Box);
        // A quarter on a few shared x values, so that equal lower bounds on the axis occur.
        const float x = i % 4 == 0 ? float(column(random)) : coordinate(random);
        // Sizes run from 0.3 to 0.8 in six steps, so a long box can span the lower bounds of
        // several short ones on the sweep axis. The list in braces is evaluated left to right,
        // which keeps the order of the random draws fixed.
        MakeBox({x, coordinate(random), coordinate(random)}, false, 0.3f + 0.1f * float(i % 6), kind);
    }
    // Without the tag it gets no list, so the outer loop below skips it. It still has a box
    // collider, so the inner loop must count it as a partner for the others.
    const entt::entity unused = MakeBox({0.0f, 0.0f, 0.0f});
    Reg().remove<TagUseContact>(unused);
    BroadPhase();

    std::vector<entt::entity> order;
    for (const entt::entity e :
         Reg().view<CConservativeStepBounds, CIslandMemberInfo, CContactLayer>(entt::exclude<TagStaticActor>)) {
        order.push_back(e);
    }
    const auto boxOf = [&](entt::entity e) { return Reg().get<CConservativeStepBounds>(e).box; };
    // Boxes that just touch count as overlapping: the comparisons are strict, so max = 1 against
    // min = 1 does not separate them. The sweep has to treat equal bounds the same way, which the
    // shared x values put to the test.
    const auto overlap = [](const Aabb& a, const Aabb& b) {
        for (int k = 0; k < 3; ++k) {
            if (a.max[k] < b.min[k] || b.max[k] < a.min[k]) {
                return false;
            }
        }
        return true;
    };
    size_t pairs = 0;
    for (const entt::entity e : order) {
        if (!Reg().all_of<TagUseContact>(e)) {
            continue;
        }
        std::vector<entt::entity> expected;
        // Partners are collected in walk order and the lists are compared as they stand, so a
        // right set in a wrong order fails too. Since each box is tested against all others, a
        // touching pair with two colliders counts twice in `pairs`.
        for (const entt::entity other : order) {
            if (other != e && Reg().get<CColliderInfo>(other).type != ColliderType::None &&
                overlap(boxOf(e), boxOf(other))) {
                expected.push_back(other);
            }
        }
        pairs += expected.size();
        EXPECT_EQ(Conservative<Sync>(e), expected);
    }
    EXPECT_GT(pairs, 100u) << "the cloud should have many touching boxes";
}

// The sweep's pairs come out in the order one sort of them all gives: boxes with many pairs, with
// none, the first and the last box, and no pair at all.
TEST(SortSweepPairs, GivesTheOrderOfOneSort) {
    // Box counts 0 and 1 give no pairs and 2 gives the single pair (0, 1), as the last box is
    // always paired. With 40 and 300 the first box has many partners, box 3 has none, and the last
    // box never appears as the lower one.
    std::mt19937 random(7);
    for (const size_t boxes : {size_t(0), size_t(1), size_t(2), size_t(40), size_t(300)}) {
        SCOPED_TRACE(boxes);
        DynamicArray<uint64_t> pairs;
        for (uint64_t lo = 0; lo < boxes; ++lo) {
            for (uint64_t hi = lo + 1; hi < boxes; ++hi) {
                // Box 3 meets nothing; the others meet about one in eight.
                if (lo != 3 && hi != 3 && (random() % 8 == 0 || hi == boxes - 1)) {
                    // The lower box sits in the high 32 bits, so comparing the packed numbers
                    // compares the lower box first and the higher one second. The pair (2, 5) is 2
                    // * 2^32 + 5 and comes after (1, 300) and before (2, 6).
                    pairs.push_back(lo << 32 | hi);
                }
            }
        }
        std::shuffle(pairs.begin(), pairs.end(), random);
        std::vector<uint64_t> expected(pairs.begin(), pairs.end());
        std::sort(expected.begin(), expected.end());
        // Both arrays are work space for the sort and start empty. The sorted pairs must end up
        // back in `pairs`, which is the array compared below.
        DynamicArray<uint32_t> runStarts;
        DynamicArray<uint64_t> sorted;
        contact::SortSweepPairs(boxes, pairs, runStarts, sorted);
        EXPECT_EQ(std::vector<uint64_t>(pairs.begin(), pairs.end()), expected);
    }
}

// Runs the refresh three ways on the same conservative lists: with no shared volumes, with all
// colliders' volumes placed beforehand, and with half of them. The first way gives the expected
// lists, so sharing may save work but must not change a result.
TEST_F(ContactDetectionTest, TheRefreshReadsSharedPlacedVolumesAsItWouldPlaceThem) {
    // Turned boxes of three paddings, so that some pairs are listed only through a padding and the
    // boxes' rotations decide others.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(0.0f, 2.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<entt::entity> boxes;
    for (int i = 0; i < 60; ++i) {
        const entt::entity e = MakeBox({coordinate(random), coordinate(random), coordinate(random)}, false, 0.3f);
        auto& root = Reg().get<CRootTransform>(e);
        // The box turns about its low corner, since that is the mesh's origin. The previous and
        // stage-start transforms are set to the same pose below, so the turn does not count as
        // motion.
        root.worldFromLocal.rotation = Quaternion{unit(random), unit(random), unit(random), unit(random)}.Normalized();
        root.worldFromLocalPrev = root.worldFromLocalStageStart = root.worldFromLocal;
        // Thresholds of 0, 0.04 and 0.08 m in turn, set before the broad phase so that the step
        // bounds already contain them.
        Reg().get<ContactParams>(e).penaltyThresholdDefault = 0.04f * float(i % 3);
        boxes.push_back(e);
    }
    BroadPhase();
    // One box flung to NaN after the broad phase listed it: it meets nothing, either way round.
    const entt::entity flung = boxes[7];
    Reg().get<CRootTransform>(flung).worldFromLocal.translation[0] = std::numeric_limits<float>::quiet_NaN();
    // Counts the lists that hold the flung box. The two checks after the loop make sure it is
    // listed by others and lists others itself; without that, the later check that it meets
    // nothing would prove nothing about the refresh.
    size_t listingFlung = 0;
    for (const entt::entity e : boxes) {
        const auto& list = Conservative<Sync>(e);
        listingFlung += size_t(std::count(list.begin(), list.end(), flung));
    }
    ASSERT_GT(listingFlung, 0u);
    ASSERT_FALSE(Conservative<Sync>(flung).empty());

    // Handed over out of entity order, which the look-up must not depend on.
    std::vector<entt::entity> shuffled = boxes;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    PlacedColliderVolumes every;
    PlaceColliderVolumes(Reg(), Span<const entt::entity>(shuffled), every);
    // One entry for each entity handed over, the flung one included, although its transform holds
    // a NaN.
    ASSERT_EQ(every.volumes.size(), boxes.size());
    // Every one found as itself, or every actor would place its colliders again.
    for (const entt::entity e : boxes) {
        // The look-up returns a pointer into `volumes`, and `colliders` runs parallel to it, so
        // the pointer's offset is the index of the entity the entry belongs to. Checking that
        // entity catches a search that returns a neighbour's volume.
        const PlacedColliderVolume* entry = every.Find(e);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(every.colliders[size_t(entry - every.volumes.data())], e);
    }
    // Half of them shared: the others are placed where they are listed.
    std::vector<entt::entity> odd;
    // Takes positions 1, 3, 5 and so on, 30 of the 60. The first of the shuffled boxes is left
    // out, so looking it up must give null, which tells the refresh to place that volume itself.
    for (size_t i = 1; i < shuffled.size(); i += 2) {
        odd.push_back(shuffled[i]);
    }
    PlacedColliderVolumes some;
    PlaceColliderVolumes(Reg(), Span<const entt::entity>(odd), some);
    EXPECT_EQ(some.Find(shuffled[0]), nullptr);

    // Returns the list by value, because each refresh of the same actor overwrites the component.
    // A reference would make the comparisons below compare a list with itself.
    const auto refresh = [&](entt::entity e, const PlacedColliderVolumes* placed) {
        auto& r = Reg();
        RefreshPotentialColliders<Sync, TimeStep::Current>(
            r, e, r.get<CBoundingVolume<TimeStep::Current>>(e), r.get<CConservativePotentialColliders<Sync>>(e),
            r.get<CContactLayer>(e), r.get<CIslandMemberInfo>(e), r.get<CPotentialColliders<Sync>>(e), placed);
        return Potential<Sync>(e);
    };
    // The padding is added to the local shape before it is placed, so a turned box grows along its
    // own axes and not along the world's.
    const auto placedAt = [&](entt::entity e, float padding) {
        return TransformBoundingVolume(
            ExpandBoundingVolume(Reg().get<CBoundingVolume<TimeStep::Current>>(e).localShape, padding),
            Reg().get<CRootTransform>(e).worldFromLocal);
    };
    size_t listed = 0;
    size_t throughPadding = 0;
    size_t turnedAway = 0;
    for (const entt::entity e : boxes) {
        const std::vector<entt::entity> expected = refresh(e, nullptr);
        EXPECT_EQ(refresh(e, &every), expected);
        EXPECT_EQ(refresh(e, &some), expected);
        EXPECT_EQ(std::count(expected.begin(), expected.end(), flung), 0);
        if (e == flung) {
            EXPECT_TRUE(expected.empty());
            continue;
        }
        listed += expected.size();
        const BoundingVolume own = placedAt(e, 0.0f);
        for (const entt::entity c : expected) {
            // Counts listed pairs whose bare volumes do not overlap. Such pairs are in the list
            // through the collider's padding alone, so a shared volume placed without padding
            // would lose them.
            throughPadding += BoundingVolumesOverlap(own, placedAt(c, 0.0f)) ? 0 : 1;
        }
        turnedAway += Conservative<Sync>(e).size() - expected.size();
    }
    EXPECT_GT(listed, 30u);
    EXPECT_GT(throughPadding, 0u) << "some pairs should meet only through the collider's padding";
    EXPECT_GT(turnedAway, 0u) << "some listed pairs' turned boxes should not meet";
}

// Both boxes stand near enough to list each other, and the lower one touches the ground, so an
// empty list here can come from the filter alone. Layer ids 1 and 2 belong to the names "one" and
// "two" in the order the boxes were made.
TEST_F(ContactDetectionTest, FilteredPairsAreNeverListedAndOnlyInTheirDirection) {
    const entt::entity ground = MakeGround();
    const entt::entity one = MakeBox({0.0f, 0.0f, 0.0f}, false, 1.0f, ColliderType::Box, "one");
    const entt::entity two = MakeBox({0.0f, 0.0f, 1.0f}, false, 1.0f, ColliderType::Box, "two");
    auto& table = Reg().ctx().get<CContactFilterTable>();
    // (1, 2): colliders on layer two leave the lists of actors on layer one, not the other way.
    table.EnableLayerContact(ContactLayerId{1}, ContactLayerId{2}, false);
    table.EnableEntityContact(one, ground, false);
    BroadPhase();
    EXPECT_TRUE(Conservative<Sync>(one).empty());
    EXPECT_EQ(Conservative<Sync>(two), std::vector<entt::entity>{one});
    EXPECT_TRUE(Conservative<Async>(one).empty());
    // The table is read while the lists are built, so allowing the pair again shows once the broad
    // phase has run. The layer rule stays in force meanwhile.
    table.EnableEntityContact(one, ground, true);
    BroadPhase();
    EXPECT_EQ(Conservative<Async>(one), std::vector<entt::entity>{ground});
}

// The wall stands 50 m off and the boxes 30 m apart, so bounded boxes would not meet. The pairing
// is called directly, without the fixture's BroadPhase, which would replace the infinite bounds
// set here.
TEST_F(ContactDetectionTest, UnboundedBoundsMeetEveryColliderAndANaNBoxMeetsNothingAndIsReportedOnce) {
    const entt::entity ground = MakeGround();
    const entt::entity wall = MakeBox({50.0f, 0.0f, 50.0f}, true);
    const entt::entity a = MakeBox({0.0f, 0.0f, 10.0f});
    const entt::entity b = MakeBox({30.0f, 0.0f, 10.0f});
    const entt::entity diverged = MakeBox({0.0f, 0.0f, 10.5f});
    Reg().get<CActorInfo>(diverged).name = "lost";
    for (const entt::entity e : {a, b, diverged}) {
        auto& box = Reg().get<CConservativeStepBounds>(e).box;
        box.min = Simd<float, 4>{-kInf, -kInf, -kInf, 1.0f};
        box.max = Simd<float, 4>{kInf, kInf, kInf, 1.0f};
    }
    // One NaN coordinate, with all the other bounds left infinite: whatever rejects this box, it
    // is the NaN and not a real gap.
    Reg().get<CConservativeStepBounds>(diverged).box.min[1] = std::numeric_limits<float>::quiet_NaN();
    // Counts what has been logged so far, so that messages from building the scene are not
    // searched.
    const size_t before = Messages().size();
    contact::UpdateConservativePotentialColliders(Reg());
    EXPECT_EQ(Conservative<Async>(a).size(), 2u);
    EXPECT_NE(std::find(Conservative<Async>(a).begin(), Conservative<Async>(a).end(), wall),
              Conservative<Async>(a).end());
    EXPECT_NE(std::find(Conservative<Async>(b).begin(), Conservative<Async>(b).end(), ground),
              Conservative<Async>(b).end());
    EXPECT_EQ(Conservative<Sync>(a), std::vector<entt::entity>{b});
    EXPECT_TRUE(Conservative<Async>(diverged).empty());
    EXPECT_TRUE(Conservative<Sync>(diverged).empty());
    const auto messages = Messages();
    // The box could have been paired with the ground, the wall and two other boxes, yet it must be
    // reported a single time, not once for each candidate. Other messages may be logged besides,
    // so the text is searched for rather than the count of new messages compared.
    int reports = 0;
    for (size_t i = before; i < messages.size(); ++i) {
        if (messages[i].channel == LogChannel::Info &&
            messages[i].message.find("(\"lost\") has moved outside of the expected CConservativeStepBounds") !=
                std::string::npos) {
            ++reports;
        }
    }
    EXPECT_EQ(reports, 1);
}

// Without any collider the pairing is skipped; a diverged body is still said.
TEST_F(ContactDetectionTest, WithNoColliderTheListsStayEmptyAndANaNBoxIsStillReported) {
    const entt::entity a = MakeBox({0.0f, 0.0f, 0.0f}, false, 1.0f, ColliderType::None);
    const entt::entity diverged = MakeBox({0.2f, 0.0f, 0.0f}, false, 1.0f, ColliderType::None);
    Reg().get<CActorInfo>(diverged).name = "adrift";
    // Gives the sound body finite bounds. The other one gets a NaN in its upper z bound, and the
    // pairing is called directly so that the NaN stays in place.
    SetStepBounds(a);
    Reg().get<CConservativeStepBounds>(diverged).box.max[2] = std::numeric_limits<float>::quiet_NaN();
    const size_t before = Messages().size();
    contact::UpdateConservativePotentialColliders(Reg());
    for (const entt::entity e : {a, diverged}) {
        EXPECT_TRUE(Conservative<Async>(e).empty());
        EXPECT_TRUE(Conservative<Sync>(e).empty());
    }
    int reports = 0;
    const auto messages = Messages();
    for (size_t i = before; i < messages.size(); ++i) {
        reports += messages[i].message.find("(\"adrift\") has moved outside of the expected CConservativeStepBounds") !=
                   std::string::npos;
    }
    EXPECT_EQ(reports, 1);
}

// The check compares the body's current padded box with its stored step bounds. The bounds are set
// by hand below, since finished bounds carry an extra 0.01 m margin that would hide whether the
// limit itself counts as inside.
TEST_F(ContactDetectionTest, TheBoundsCheckReportsTheDistanceOnlyWhenTheActorLeftItsBounds) {
    const entt::entity e = MakeBox({0.0f, 0.0f, 0.0f});
    Reg().get<CActorInfo>(e).name = "crate";
    SetStepBounds(e);
    auto& bounds = Reg().get<CConservativeStepBounds>(e);
    const size_t before = Messages().size();
    // A widened box exactly on the bounds is inside.
    bounds.box = ExpandConservativeBoundsWithContactPadding(
        WorldBoxOf(Reg().get<CBoundingVolume<TimeStep::Current>>(e).localShape,
                   Reg().get<CRootTransform>(e).worldFromLocal),
        Reg(), e);
    CheckConservativeStepBounds(Reg(), e);
    EXPECT_EQ(Messages().size(), before);
    // Pulling the upper x bound in by 0.5 leaves the padded box sticking out by just that much on
    // one axis, which is the distance the message must state. Nothing was logged for the exact
    // fit, so one new message is expected in all.
    bounds.box.max[0] -= 0.5f;
    CheckConservativeStepBounds(Reg(), e);
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back().channel, LogChannel::Info);
    EXPECT_NE(messages.back().message.find("(\"crate\") has moved outside of the expected CConservativeStepBounds by "
                                           "a distance of 0.5. Island culling may be incorrect."),
              std::string::npos)
        << messages.back().message;
}

// Islands are formed from the conservative lists, so each change needs a broad phase first and an
// island pass after it. The first island pass runs while the lists are still empty, which is why
// the two touching boxes start in separate islands.
TEST_F(ContactDetectionTest, IslandsMergeThroughOverlappingBoundsAndSplitWhenApart) {
    const entt::entity a = MakeBox({0.0f, 0.0f, 0.0f});
    const entt::entity b = MakeBox({0.0f, 0.0f, 1.0f});
    const auto islandOf = [&](entt::entity e) { return Reg().get<CIslandMemberInfo>(e).island; };
    island::PreStep(Reg());
    ASSERT_NE(islandOf(a), islandOf(b));
    BroadPhase();
    island::PreStep(Reg());
    EXPECT_EQ(islandOf(a), islandOf(b));
    Move(b, {0.0f, 0.0f, 5.0f});
    BroadPhase();
    EXPECT_TRUE(Conservative<Sync>(a).empty());
    island::PreStep(Reg());
    EXPECT_NE(islandOf(a), islandOf(b));
}

// The same merging and splitting, now driven by whole scene steps, which have to order bounds,
// pairing and island update themselves.
TEST_F(ContactDetectionTest, SceneStepsMergeIslandsThroughTouchingBoundsAndSplitThemWhenApart) {
    const entt::entity ground = MakeGround();
    const entt::entity a = MakeBox({0.0f, 0.0f, 1.0f});
    const entt::entity b = MakeBox({0.0f, 0.0f, 2.0f});
    const auto islandOf = [&](entt::entity e) { return Reg().get<CIslandMemberInfo>(e).island; };
    _scene->Step(0.01);
    EXPECT_EQ(islandOf(a), islandOf(b));
    EXPECT_EQ(Conservative<Sync>(a), std::vector<entt::entity>{b});
    // The first step's bounds are relaxed by three diagonals: the ground is in reach of both.
    EXPECT_EQ(Conservative<Async>(a), std::vector<entt::entity>{ground});

    Move(b, {20.0f, 0.0f, 2.0f});
    // By now b is 20 m to the side and 2 m up. Its first-step relaxation of about 5.2 m reached
    // down to the ground; without it the padding does not bridge 2 m, so even the ground drops out
    // of its list.
    _scene->Step(0.01);
    EXPECT_TRUE(Conservative<Sync>(a).empty());
    EXPECT_TRUE(Conservative<Async>(b).empty()) << "the relaxation was spent in the first step";
    EXPECT_NE(islandOf(a), islandOf(b));
}

TEST_F(ContactDetectionTest, TheStepInstallsPendingGridsBeforeTheBroadPhase) {
    // The grid's top is at z = 0 and the box hangs 0.5 m above it. That gap is bridged by the
    // relaxed bounds of the first step, so a grid that is in place in time is listed in that same
    // step.
    const entt::entity grid = MakeStatic(UnitBoxShape(), ColliderType::Sdf, {0.0f, 0.0f, -1.0f});
    const entt::entity box = MakeBox({0.0f, 0.0f, 0.5f});
    _scene->Step(0.01);
    EXPECT_FALSE(Reg().all_of<CSdfColliderPending>(grid));
    EXPECT_NE(Reg().get<CSdfCollider>(grid).sdf, nullptr);
    EXPECT_EQ(Conservative<Async>(box), std::vector<entt::entity>{grid});
}

// ---- refresh and narrow phase

TEST_F(ContactDetectionTest, RecordsPerColliderMatchTheDirectQueriesAndAreReusedWithoutAllocation) {
    // The gaps are fractions of a millimetre: the lower box sinks 0.5 mm into the ground, the
    // upper one 0.5 mm into the lower (0.999 against 0.9995), and the wall stands 0.4 mm clear of
    // its side. The wall still yields contacts, because samples within the threshold count before
    // they touch.
    const entt::entity ground = MakeGround();
    const entt::entity lower = MakeBox({0.0f, 0.0f, -0.0005f});
    const entt::entity upper = MakeBox({0.0f, 0.0f, 0.999f});
    const entt::entity wall = MakeBox({1.0004f, 0.0f, 0.0f}, true);
    BroadPhase();

    // Async: the ground and the wall, sorted by entity value as unsigned.
    std::vector<ActiveCollision>& async = Detect<Async>(lower);
    ASSERT_EQ(Potential<Async>(lower).size(), 2u);
    ASSERT_EQ(async.size(), 2u);
    // The sort order is by entity value and not by the order of the list, so records can be
    // matched with their colliders from pass to pass.
    EXPECT_LT(entt::to_integral(async[0].collider), entt::to_integral(async[1].collider));
    for (const ActiveCollision& record : async) {
        DynamicArray<int> indices;
        DynamicArray<Vec3> positions;
        SdfInfo info;
        if (record.collider == ground) {
            DirectQuery(lower, ground, Reg().get<CPlaneCollider>(ground).value, indices, positions, info);
            // Its six points and one near each of its four corners.
            EXPECT_EQ(indices.size(), 10u) << "the bottom face's samples";
        } else {
            ASSERT_EQ(record.collider, wall);
            DirectQuery(lower, wall, Reg().get<CBoxCollider>(wall).value, indices, positions, info);
            EXPECT_EQ(indices.size(), 10u) << "the side face's samples";
        }
        const ContactDetectionResult& r = record.result;
        ExpectSameContacts(r, indices, positions, info);
        // One rotation serves the whole record, as the collider is rigid. A mapped collider has
        // one for each contact instead.
        EXPECT_EQ(r.colliderRotations.size(), 1u);
        EXPECT_EQ(r.stageStartPositions.size(), r.sampleIndices.size()) << "evaluated at the stage start";
    }

    // Sync: the upper box's samples against the lower box.
    std::vector<ActiveCollision>& sync = Detect<Sync>(upper);
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].collider, lower);
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    DirectQuery(upper, lower, Reg().get<CBoxCollider>(lower).value, indices, positions, info);
    EXPECT_EQ(sync[0].result.sampleIndices.size(), indices.size());
    EXPECT_FALSE(indices.empty());

    // Records over a counting allocator: the first pass fills them, the second allocates nothing.
    testing::TrackingAllocator tracker;
    // Ends the array's life and builds a new, empty one in the same storage with the counting
    // allocator. This changes the allocator of an array that sits inside an existing record,
    // without replacing the record.
    const auto rebuildOnTracker = [&tracker]<typename T>(DynamicArray<T>& array) {
        std::destroy_at(&array);
        std::construct_at(&array, &tracker);
    };
    for (ActiveCollision& record : async) {
        ContactDetectionResult& r = record.result;
        rebuildOnTracker(r.sampleIndices);
        rebuildOnTracker(r.colliderPositions);
        rebuildOnTracker(r.stageStartPositions);
        rebuildOnTracker(r.sdfInfo.distances);
        rebuildOnTracker(r.sdfInfo.gradients);
        rebuildOnTracker(r.colliderRotations);
        rebuildOnTracker(r.samplePositions);
        rebuildOnTracker(r.stageStartIndices);
    }
    // The first pass has to allocate, since the arrays were just rebuilt empty. The second finds
    // the same contacts and must reuse that memory: the count stays, and so do the address of the
    // data and the allocator. A record that was rebuilt or copied between passes would change one
    // of them.
    Detect<Async>(lower);
    const int afterFirst = tracker.allocations;
    EXPECT_GT(afterFirst, 0);
    const int* firstData = async[0].result.sampleIndices.data();
    Detect<Async>(lower);
    EXPECT_EQ(tracker.allocations, afterFirst);
    EXPECT_EQ(async[0].result.sampleIndices.data(), firstData);
    EXPECT_EQ(async[0].result.sampleIndices.GetAllocator(), &tracker);

    // A collider that leaves the potential list loses its record.
    Move(wall, {10.0f, 0.0f, 0.0f});
    // No broad phase runs after the wall's move, so the conservative list still holds it. The
    // refresh alone must drop it from the potential list, and the narrow phase then removes its
    // record.
    Detect<Async>(lower);
    ASSERT_EQ(async.size(), 1u);
    EXPECT_EQ(async[0].collider, ground);
    // The records hold memory from the local tracker, while the registry that owns them outlives
    // this function. They must be released before the tracker goes out of scope.
    async.clear();
}

TEST_F(ContactDetectionTest, EveryColliderKindMatchesItsDirectQuery) {
    Error error;
    // Each collider's top touches z = 0 in the world; the box's bottom sinks into it (5 cm into
    // the wide sphere, whose top is round, 0.5 mm into the flat tops). The boxes under it are
    // wider, so that no edge of theirs lies under its faces (a static mesh's edges meet the faces
    // over them besides: AStaticMeshsEdgeUnderAFaceHoldsItAlongTheEdge).
    const struct {
        // `at` places the collider and `sink` is how far the test box is lowered into it. The
        // sphere and the plane carry their position in the shape, so they are placed at the
        // origin: a centre at z = -5 with radius 5 puts the top at z = 0.
        const char* name;
        ColliderType kind;
        ShapeHandle shape;
        Vec3 at;
        float sink;
    } cases[] = {
        {"sphere", ColliderType::Sphere, _context->CreateSphereShape({0.5f, 0.5f, -5.0f}, 5.0f, error), {0, 0, 0},
         0.05f},
        {"box", ColliderType::Box, BoxShape({2.0f, 2.0f, 1.0f}), {-0.5f, -0.5f, -1.0f}, 0.0005f},
        {"plane", ColliderType::Plane, _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error), {0, 0, 0},
         0.0005f},
        {"mesh", ColliderType::Mesh, BoxShape({2.0f, 2.0f, 1.0f}), {-0.5f, -0.5f, -1.0f}, 0.0005f},
        {"grid", ColliderType::Sdf, BoxShape({2.0f, 2.0f, 1.0f}), {-0.5f, -0.5f, -1.0f}, 0.0005f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const entt::entity collider = MakeStatic(c.shape, c.kind, c.at);
        const entt::entity box = MakeBox({0.0f, 0.0f, -c.sink});
        ASSERT_EQ(Reg().get<CColliderInfo>(collider).type, c.kind);
        // The grid case needs its distance field before detection. For the other kinds there is
        // nothing to wait for.
        WaitForPendingSdfColliders(Reg());
        BroadPhase();
        const std::vector<ActiveCollision>& records = Detect<Async>(box);
        ASSERT_EQ(records.size(), 1u);
        DynamicArray<int> indices;
        DynamicArray<Vec3> positions;
        SdfInfo info;
        // The query has to be chosen by hand, since each kind keeps its collider in a component of
        // its own type. The grid goes through its own helper because it may also read the mesh's
        // faces near sharp edges.
        switch (c.kind) {
        case ColliderType::Sphere:
            DirectQuery(box, collider, Reg().get<CSphereCollider>(collider).value, indices, positions, info);
            break;
        case ColliderType::Box:
            DirectQuery(box, collider, Reg().get<CBoxCollider>(collider).value, indices, positions, info);
            break;
        case ColliderType::Plane:
            DirectQuery(box, collider, Reg().get<CPlaneCollider>(collider).value, indices, positions, info);
            break;
        case ColliderType::Mesh:
            DirectQuery(box, collider, *Reg().get<CMeshCollider>(collider).collider, indices, positions, info);
            break;
        default:
            DirectSdfQuery(box, collider, indices, positions, info);
            break;
        }
        // Two empty results would match as well, so the direct query must find something first.
        EXPECT_FALSE(indices.empty());
        ExpectSameContacts(records[0].result, indices, positions, info);
        // Both bodies go before the next case. Left in place, the old collider would lie under the
        // next box too and give it a second record.
        Reg().destroy(box);
        Reg().destroy(collider);
    }
}

// A 1 m box half over a static box mesh's edge (x = 1), its bottom 0.5 mm into the top: its
// samples over the top meet it as the direct query says, and the edge, which passes under its bottom
// face between its samples (the nearest lie 1/6 m either side), holds that face along its whole
// length: contacts at the face's points over the edge, 0.5 mm deep, pushing straight up, each at
// the face's nearest sample and weighted by the strip of the face the edge crosses (the samples'
// own contacts weigh one). The same with the mesh's grid.
TEST_F(ContactDetectionTest, AStaticMeshsEdgeUnderAFaceHoldsItAlongTheEdge) {
    for (const ColliderType kind : {ColliderType::Mesh, ColliderType::Sdf}) {
        SCOPED_TRACE(kind == ColliderType::Mesh ? "mesh" : "grid");
        // Its top spans x 0 to 1 and y -0.5 to 1.5: the box, x 0.5 to 1.5 and y 0 to 1, meets its
        // edge at x = 1 alone.
        const entt::entity collider = MakeStatic(BoxShape({1.0f, 2.0f, 1.0f}), kind, {0.0f, -0.5f, -1.0f});
        // The box hangs over the edge by half its width, which puts the edge under the middle of
        // its bottom face. At 0.5 mm depth its samples over the top are in contact as well, so one
        // record holds both sorts of contact.
        const entt::entity box = MakeBox({0.5f, 0.0f, -0.0005f});
        WaitForPendingSdfColliders(Reg());
        BroadPhase();
        const std::vector<ActiveCollision>& records = Detect<Async>(box);
        ASSERT_EQ(records.size(), 1u);
        const ContactDetectionResult& r = records[0].result;
        const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(box);
        const TransformRT& place = Reg().get<CRootTransform>(collider).worldFromLocal;
        // The weights run parallel to the contacts once there are edge contacts, those of ordinary
        // samples included.
        ASSERT_EQ(r.weights.size(), r.sampleIndices.size());
        int alongTheEdge = 0;
        float ys[2] = {kInf, -kInf};
        for (size_t j = 0; j < r.sampleIndices.size(); ++j) {
            const Vec3 at = place.TransformPoint(r.colliderPositions[j]);
            // The weight tells the two sorts apart: exactly one for a sample's own contact,
            // another value for a point on the edge. The comparison can be exact because one is a
            // set value and not a computed one.
            if (r.weights[j] == 1.0f) {
                EXPECT_LT(at[0], 1.0f) << "a sample's own contact over the top";
                continue;
            }
            ++alongTheEdge;
            ys[0] = std::min(ys[0], at[1]);
            ys[1] = std::max(ys[1], at[1]);
            EXPECT_NEAR(at[0], 1.0f, 1e-5f);
            EXPECT_NEAR(at[2], -0.0005f, 1e-5f);
            EXPECT_NEAR(r.sdfInfo.distances[j], -0.0005f, 1e-5f);
            EXPECT_NEAR(r.sdfInfo.gradients[j][2], 1.0f, 1e-6f);
            EXPECT_GT(r.weights[j], 0.0f);
            // The index names a sample of the box, not the contact point. It must belong to the
            // bottom face, whose normal points down. Adding the box's 0.5 m turns the sample's x
            // into world x, so the last check keeps it within 0.34 m of the edge at x = 1.
            const size_t s = size_t(r.sampleIndices[j]);
            EXPECT_NEAR(samples.normals[s][2], -1.0f, 1e-6f);
            EXPECT_LT(std::fabs(samples.positions[s][0] + 0.5f - 1.0f), 0.34f) << "the face's nearest sample";
        }
        std::printf("%s: %d contacts along the edge, from y %.3f to %.3f\n", kind == ColliderType::Mesh ? "mesh" : "grid",
                    alongTheEdge, ys[0], ys[1]);
        // A point every centimetre, the box's edges included.
        EXPECT_GE(alongTheEdge, 99);
        // The box covers y from 0 to 1, so the contacts have to reach to within a centimetre of
        // both ends. A large count bunched in the middle would fail here.
        EXPECT_LT(ys[0], 0.01f);
        EXPECT_GT(ys[1], 0.99f);
        Reg().destroy(box);
        Reg().destroy(collider);
    }
}

TEST_F(ContactDetectionTest, MappedGridsAreQueriedThroughTheirMapsAndDroppedStageStartContactsKeepCurrentValues) {
    // The top of the grid's cube is at z = 0 and the box sinks 0.5 mm into it. The maps put over
    // the grid below are undeformed, so mapped and plain positions agree and the expected depths
    // can be worked out by hand.
    const entt::entity collider = MakeStatic(UnitBoxShape(), ColliderType::Sdf, {0.0f, 0.0f, -1.0f});
    const entt::entity box = MakeBox({0.0f, 0.0f, -0.0005f});
    WaitForPendingSdfColliders(Reg());
    BroadPhase();
    // The current map covers the collider's unit cube; the stage-start map only its half x <= 0.5.
    const auto makeMap = [](float width) {
        // `width` is the map's extent along x. All displacements are zero, three for each node,
        // and the map is updated with them before its first use.
        const auto [nodes, tets] = UniformCubeTetMeshData({2, 2, 2}, {width, 1.0f, 1.0f});
        auto map = std::make_unique<TetrahedralMap>(std::make_shared<const TetrahedralMesh>(nodes, tets));
        std::vector<float> zero(3 * nodes.size(), 0.0f);
        map->UpdateMap(zero);
        return map;
    };
    const auto current = makeMap(1.0f);
    const auto stageStart = makeMap(0.5f);
    // The component holds a plain pointer and does not own the map. Both maps are locals of the
    // test and have to stay alive through the detection calls below.
    Reg().emplace<CSdfMapping<TimeStep::Current>>(collider).map = current.get();
    Reg().emplace<CSdfMapping<TimeStep::StageStart>>(collider).map = stageStart.get();
    // The box started the stage 1 cm lower.
    Reg().get<CRootTransform>(box).worldFromLocalStageStart = At({0.0f, 0.0f, -0.0105f});

    // Both settings must give the same contacts and stage-start positions. With explicit normals
    // the stage-start distances are filled in as well, so these are checked on that pass alone.
    for (const bool explicitNormals : {false, true}) {
        SCOPED_TRACE(explicitNormals);
        Reg().ctx().get<CSimulationParams>().experimentalEval.explicitNormals = explicitNormals;
        const std::vector<ActiveCollision>& records = Detect<Async>(box);
        ASSERT_EQ(records.size(), 1u);
        const ContactDetectionResult& r = records[0].result;

        // The same as the mapped query of every sample (mapped colliders take no hierarchy filter).
        const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(box).positions;
        // Built from the current map, because the contact set is chosen in the current
        // configuration. The stage-start map affects just the values recorded for contacts already
        // chosen.
        const MappedSdfCollider mapped{Reg().get<CSdfCollider>(collider).sdf.get(), current.get()};
        ContactDetectionParams params;
        params.threshold = Reg().get<ContactParams>(collider).penaltyThresholdDefault;
        const BoundingVolume widened =
            ExpandBoundingVolume(Reg().get<CBoundingVolume<TimeStep::Current>>(collider).localShape,
                                 GetContactPadding(Reg().get<ContactParams>(collider)));
        DynamicArray<int> indices;
        DynamicArray<Vec3> positions;
        SdfInfo info;
        bool unit = true;
        int dofs = 0;
        FindPointContactsMapped(Span<const Vec3>(samples.data(), samples.size()), &mapped, params,
                                Reg().get<CRootTransform>(box).worldFromLocal.Inverse() *
                                    Reg().get<CRootTransform>(collider).worldFromLocal,
                                widened, indices, positions, &info, unit, &dofs, nullptr, nullptr);
        ASSERT_EQ(r.sampleIndices.size(), 6u);
        EXPECT_EQ(std::vector<int>(r.sampleIndices.begin(), r.sampleIndices.end()),
                  std::vector<int>(indices.begin(), indices.end()));
        // A map may stretch space, so gradients are not taken to be of unit length. A contact
        // depends on a tetrahedron's four corners with three coordinates each, which makes 12.
        EXPECT_FALSE(r.unitGradients);
        EXPECT_EQ(r.numColliderDofs, 12);

        // At the stage start the samples beyond x = 0.5 leave the map: they keep their current
        // collider positions (and, with explicit normals, an infinite distance).
        ASSERT_EQ(r.stageStartPositions.size(), 6u);
        // Counting the dropped samples shows that both branches ran: at least one of the six lies
        // beyond the half map and at least one within it.
        int dropped = 0;
        for (size_t j = 0; j < 6; ++j) {
            const Vec3& s = samples[static_cast<size_t>(r.sampleIndices[j])];
            if (s[0] > 0.5f) {
                ++dropped;
                EXPECT_EQ(r.stageStartPositions[j], r.colliderPositions[j]);
                if (explicitNormals) {
                    EXPECT_EQ(r.stageStartSdfInfo.distances[j], kInf);
                }
            } else {
                // The box began the stage 1 cm lower, at -0.0105 against -0.0005, so a sample
                // inside the map sits 0.01 lower in the collider's frame and has a depth of about
                // 0.0105.
                EXPECT_NEAR(r.stageStartPositions[j][2], r.colliderPositions[j][2] - 0.01f, 1e-5f);
                if (explicitNormals) {
                    EXPECT_NEAR(r.stageStartSdfInfo.distances[j], -0.0105f, 1e-3f);
                }
            }
        }
        EXPECT_GT(dropped, 0);
        EXPECT_LT(dropped, 6);
    }
}

TEST_F(ContactDetectionTest, RecordsFollowPartitionsAndSortByColliderAsUnsigned) {
    // The record list is prepared by hand with one collider that is about to leave, one that stays
    // and one that will be new. The numbers 9 and 4 mark the old records, so it can be seen which
    // of them survived.
    std::vector<ActiveCollision> records;
    // The top bit is set, so read as a signed number this entity would be negative and come before
    // 7. Sorted as unsigned it comes last, which is the order expected below.
    const auto high = static_cast<entt::entity>(0x80000005u);
    const auto low = static_cast<entt::entity>(7u);
    const auto gone = static_cast<entt::entity>(3u);
    records.emplace_back().collider = gone;
    records.back().ownJacobianIndex = 9;
    records.emplace_back().collider = low;
    records.back().ownJacobianIndex = 4;
    records.back().result.sampleIndices.push_back(1);
    PrepareActiveCollisions(records, {high, low}, 3);
    ASSERT_EQ(records.size(), 4u);
    // The kept record moves whole (its partition 0) and the new collider gets partitions 0, 1, 2.
    EXPECT_EQ(records[0].collider, low);
    // The 4 shows that the record was kept and not made anew, while its contacts from the earlier
    // pass are cleared. New records start with index 0.
    EXPECT_EQ(records[0].ownJacobianIndex, 4);
    EXPECT_TRUE(records[0].result.sampleIndices.empty());
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(records[1 + p].collider, high);
        EXPECT_EQ(records[1 + p].result.partitionIndex, p);
        EXPECT_EQ(records[1 + p].ownJacobianIndex, 0);
    }
    // With no colliders left, all records go, whatever the partition count.
    PrepareActiveCollisions(records, {}, 3);
    EXPECT_TRUE(records.empty());

    // Contacts go to the partition of their sample; the others get the collider's rotation.
    CContactPartitions partitions;
    partitions.partitions.resize(2);
    // Even samples belong to partition 0 and odd ones to partition 1.
    partitions.sampleToPartition = DynamicArray<int32_t>{0, 1, 0, 1};
    ContactDetectionResult r0;
    ContactDetectionResult r1;
    for (int s = 0; s < 4; ++s) {
        r0.sampleIndices.push_back(s);
        r0.colliderPositions.push_back({float(s), 0.0f, 0.0f});
        r0.stageStartPositions.push_back({0.0f, float(s), 0.0f});
        r0.sdfInfo.distances.push_back(float(s));
        r0.sdfInfo.gradients.push_back({0.0f, 0.0f, 1.0f});
    }
    r0.colliderRotations.push_back({});
    // The entry at place p receives partition p. The first one also holds all contacts on the way
    // in, so it is both source and target and must shrink to its own share.
    ContactDetectionResult* both[] = {&r0, &r1};
    DistributeContactsToPartitions(false, true, Span<ContactDetectionResult* const>(both, 2), partitions);
    EXPECT_EQ(std::vector<int>(r0.sampleIndices.begin(), r0.sampleIndices.end()), (std::vector<int>{0, 2}));
    EXPECT_EQ(std::vector<int>(r1.sampleIndices.begin(), r1.sampleIndices.end()), (std::vector<int>{1, 3}));
    EXPECT_EQ(r0.stageStartPositions.size(), 2u);
    // The second contact of partition 1 is sample 3, whose stage-start y was set to 3; its first
    // is sample 1, with distance 1. The values must have moved along with their samples.
    EXPECT_EQ(r1.stageStartPositions[1][1], 3.0f);
    EXPECT_EQ(r1.sdfInfo.distances[0], 1.0f);
    EXPECT_EQ(r1.colliderRotations.size(), 1u);

    // Assertions are recorded from here on, so the mismatch below, three partitions against two
    // records, can be checked by its message.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    partitions.partitions.resize(3);
    DistributeContactsToPartitions(false, true, Span<ContactDetectionResult* const>(both, 2), partitions);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().message, "Inconsistent sizes.");
}

// Each contact's derivatives, weight, collider point and (for a mapped collider) frame go with it
// into its partition's record, and every record states the collider's derivative count.
TEST(ContactPartitionSplit, EveryPerContactArrayFollowsItsContact) {
    // Each case switches on the optional per-contact arrays that one kind of collider fills. An
    // array that was not filled must stay empty in all partitions rather than be padded.
    struct Case {
        const char* name;
        bool derivatives;
        bool weightsAndPoints;
        bool frames;
        int numColliderDofs;
    };
    const Case cases[] = {
        {"point cloud", true, true, false, 3},
        {"mapped", true, false, true, 12},
        {"plain", false, false, false, 0},
    };
    // Samples 0..5 over three partitions; the contacts come in the query's order.
    const std::vector<int> contacts = {4, 0, 5, 1, 2};
    // Traced through: contact samples 4, 0, 5, 1, 2 go to partitions 2, 0, 1, 1, 2. Partition 0
    // gets {0}, partition 1 gets {5, 1} and partition 2 gets {4, 2}, each in the query's order and
    // not sorted. Sample 3 has no contact and must not show up.
    const std::vector<int32_t> partitionOf = {0, 1, 2, 0, 2, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CContactPartitions partitions;
        partitions.partitions.resize(3);
        for (const int32_t p : partitionOf) {
            partitions.sampleToPartition.push_back(p);
        }
        ContactDetectionResult results[3];
        ContactDetectionResult& r0 = results[0];
        r0.numColliderDofs = c.numColliderDofs;
        // Each array stores a number made from the sample s: s itself, 10s, 0.5s or 100 + s. A
        // value that ends up with the wrong contact, or in the wrong array, can then be told from
        // the right one.
        for (const int s : contacts) {
            r0.sampleIndices.push_back(s);
            r0.colliderPositions.push_back({float(s), 0.0f, 0.0f});
            r0.sdfInfo.distances.push_back(float(s));
            r0.sdfInfo.gradients.push_back({0.0f, 0.0f, 1.0f});
            if (c.derivatives) {
                ColliderJacDofs& jac = r0.colliderJacDofs.emplace_back();
                jac.dofs[0] = 10 * s;
            }
            if (c.weightsAndPoints) {
                r0.weights.push_back(0.5f * float(s));
                r0.colliderPointIndices.push_back(100 + s);
            }
            if (c.frames) {
                r0.colliderRotations.push_back({Simd<float, 4>{float(s), 0, 0, 0}, {}, {}});
            }
        }
        if (!c.frames) {
            // Without frames there is a single rotation for the whole collider, marked with -1. It
            // must be copied to all three records, so that each can be read on its own.
            r0.colliderRotations.push_back({Simd<float, 4>{-1.0f, 0, 0, 0}, {}, {}});
        }
        // A stale count from an earlier pass must not survive.
        results[2].numColliderDofs = 99;
        ContactDetectionResult* list[] = {&results[0], &results[1], &results[2]};
        // The second flag is false because no stage-start positions were filled in; the test
        // before this one fills them and passes true.
        DistributeContactsToPartitions(false, false, Span<ContactDetectionResult* const>(list, 3), partitions);
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(p);
            const ContactDetectionResult& r = results[p];
            std::vector<int> expected;
            for (const int s : contacts) {
                if (partitionOf[size_t(s)] == p) {
                    expected.push_back(s);
                }
            }
            ASSERT_EQ(std::vector<int>(r.sampleIndices.begin(), r.sampleIndices.end()), expected);
            EXPECT_EQ(r.numColliderDofs, c.numColliderDofs);
            ASSERT_EQ(r.colliderPositions.size(), expected.size());
            ASSERT_EQ(r.colliderJacDofs.size(), c.derivatives ? expected.size() : 0u);
            ASSERT_EQ(r.weights.size(), c.weightsAndPoints ? expected.size() : 0u);
            ASSERT_EQ(r.colliderPointIndices.size(), c.weightsAndPoints ? expected.size() : 0u);
            ASSERT_EQ(r.colliderRotations.size(), c.frames ? expected.size() : 1u);
            for (size_t j = 0; j < expected.size(); ++j) {
                const int s = expected[j];
                EXPECT_EQ(r.colliderPositions[j][0], float(s));
                EXPECT_EQ(r.sdfInfo.distances[j], float(s));
                if (c.derivatives) {
                    EXPECT_EQ(r.colliderJacDofs[j].dofs[0], 10 * s);
                }
                if (c.weightsAndPoints) {
                    EXPECT_EQ(r.weights[j], 0.5f * float(s));
                    EXPECT_EQ(r.colliderPointIndices[j], 100 + s);
                }
                // With frames the rotation is looked up by contact, otherwise by 0 for the shared
                // one. A reader of a record has to make the same choice.
                EXPECT_EQ(r.colliderRotations[c.frames ? j : 0][0][0], c.frames ? float(s) : -1.0f);
            }
        }
    }
}

// The kind is changed after the broad phase, because a collider of kind None would not be listed
// in the first place. The stale list then leads the narrow phase to a partner with no collider,
// which is reported as an assertion.
TEST_F(ContactDetectionTest, APartnerWithoutAColliderIsAnAssertion) {
    const entt::entity ground = MakeGround();
    const entt::entity box = MakeBox({0.0f, 0.0f, -0.0005f});
    BroadPhase();
    Reg().get<CColliderInfo>(ground).type = ColliderType::None;
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Detect<Async>(box);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().message, "Expected a collider.");
    EXPECT_EQ(reports.back().expression, "false");
}

// ---- stage start

TEST_F(ContactDetectionTest, StageStartValuesUseEachKindsStageStartTransform) {
    const entt::entity ground = MakeGround();
    const entt::entity box = MakeBox({0.0f, 0.0f, -0.0005f});
    // Where each kind is evaluated at the stage start.
    CRootTransform root;
    // Three different x values show which transform was picked: a static body is evaluated at its
    // previous pose (2), a dynamic one at its stage start (3), and an entity that is neither at
    // its current pose (1).
    root.worldFromLocal = At({1.0f, 0.0f, 0.0f});
    root.worldFromLocalPrev = At({2.0f, 0.0f, 0.0f});
    root.worldFromLocalStageStart = At({3.0f, 0.0f, 0.0f});
    const entt::entity other = Reg().create();
    EXPECT_EQ(GetStageStartTransform(Reg(), ground, root).translation[0], 2.0f);
    EXPECT_EQ(GetStageStartTransform(Reg(), box, root).translation[0], 3.0f);
    EXPECT_EQ(GetStageStartTransform(Reg(), other, root).translation[0], 1.0f);

    BroadPhase();
    // The ground was elsewhere at the end of the previous step, the box at its stage start.
    Reg().get<CRootTransform>(ground).worldFromLocalPrev = At({0.0f, 0.0f, -0.25f});
    // These poses are set after the broad phase and leave the current ones alone, so the contacts
    // stay those of the 0.5 mm overlap. Seen from the ground, the box began the stage at 0.1 +
    // 0.25 = 0.35 in z and 0.5 to the side.
    Reg().get<CRootTransform>(box).worldFromLocalStageStart = At({0.5f, 0.0f, 0.1f});
    for (const bool explicitNormals : {false, true}) {
        Reg().ctx().get<CSimulationParams>().experimentalEval.explicitNormals = explicitNormals;
        const std::vector<ActiveCollision>& records = Detect<Async>(box);
        ASSERT_EQ(records.size(), 1u);
        const ContactDetectionResult& r = records[0].result;
        // The bottom face's six points and one near each of its four corners.
        ASSERT_EQ(r.sampleIndices.size(), 10u);
        ASSERT_EQ(r.stageStartPositions.size(), 10u);
        const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(box).positions;
        for (size_t j = 0; j < 10; ++j) {
            const Vec3& s = samples[static_cast<size_t>(r.sampleIndices[j])];
            // The sample at (0.5, 0, 0.1) + s, seen from the ground at z = -0.25.
            EXPECT_FLOAT_EQ(r.stageStartPositions[j][0], s[0] + 0.5f);
            EXPECT_FLOAT_EQ(r.stageStartPositions[j][2], s[2] + 0.35f);
        }
        if (explicitNormals) {
            ASSERT_EQ(r.stageStartSdfInfo.distances.size(), 10u);
            // A distance of 0.35 m is far beyond the threshold and is kept all the same: contacts
            // are chosen in the current configuration, and the stage start supplies values for
            // them without filtering.
            EXPECT_NEAR(r.stageStartSdfInfo.distances[0], 0.35f, 1e-6f);
            EXPECT_EQ(r.stageStartColliderRotations.size(), 1u);
        } else {
            EXPECT_TRUE(r.stageStartSdfInfo.distances.empty());
        }
    }
}

TEST_F(ContactDetectionTest, ChunksAndTheFrameChangeSplitAsPlanned) {
    // Colliders per task: max(n / min(2w + 2, n), 1).
    const struct {
        // `others` is the w of the formula. Traced through: 64 colliders with 15 workers make
        // min(32, 64) = 32 tasks of 2; 100 with 1 worker make 4 tasks of 25; 7 with none make 2
        // tasks, and 7 / 2 rounds down to 3. Five colliders cannot fill 32 tasks, so they go one
        // by one.
        int n, others, chunk;
    } cases[] = {{1, 15, 1}, {5, 15, 1}, {40, 15, 1}, {64, 15, 2}, {100, 1, 25}, {7, 0, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(NarrowPhaseChunkSize(c.n, c.others), c.chunk) << c.n << " colliders, " << c.others << " workers";
    }
    // The stage-start change of frame runs on the caller up to 8192 points.
    EXPECT_EQ(PlanParallelFor(8192, 15, kTransformPointsGrain, INT_MAX).numTasks, 0);
    // A plan of zero tasks means that the caller does the loop itself. One point more than 8192 is
    // enough to split it.
    EXPECT_GT(PlanParallelFor(8193, 15, kTransformPointsGrain, INT_MAX).numTasks, 0);
}

TEST_F(ContactDetectionTest, DetectionIsTheSameWithAndWithoutWorkers) {
    // Builds the same scene in a new context with the given number of workers and returns the
    // sample indices of all records, in the order they are stored. The order counts in the
    // comparison, so a result that depends on which worker finishes first would fail.
    const auto run = [&](int workers) {
        testing::ContextPtr context(CreateContext(workers));
        auto* scene = static_cast<SceneImpl*>(context->CreateScene("scene"));
        // The fixture's helpers act on its own scene and context, so the new ones are swapped in
        // for the length of the run. They are swapped back at the end; the local pointer then
        // destroys the new context, and the fixture keeps the one it was set up with.
        std::swap(_scene, scene);
        _context.swap(context);
        MakeGround();
        std::vector<entt::entity> boxes;
        for (int i = 0; i < 12; ++i) {
            // Unit boxes at 0.3 m spacing overlap their neighbours deeply, and every second one is
            // 0.35 m higher. This gives many pairs for the workers to share, along with contacts
            // on the ground.
            boxes.push_back(MakeBox({0.3f * float(i % 3), 0.3f * float(i / 3), 0.35f * float(i % 2) - 0.0005f}));
        }
        BroadPhase();
        std::vector<std::vector<int>> all;
        for (const entt::entity e : boxes) {
            for (const ActiveCollision& r : Detect<Sync>(e)) {
                all.emplace_back(r.result.sampleIndices.begin(), r.result.sampleIndices.end());
            }
            for (const ActiveCollision& r : Detect<Async>(e)) {
                all.emplace_back(r.result.sampleIndices.begin(), r.result.sampleIndices.end());
            }
        }
        std::swap(_scene, scene);
        _context.swap(context);
        return all;
    };
    const auto serial = run(0);
    EXPECT_GT(serial.size(), 12u);
    EXPECT_EQ(run(15), serial);
}

// ---- far field and collider readiness

TEST_F(ContactDetectionTest, FarDetectionSearchesEveryColliderOutToTheFarDistance) {
    MakeGround();
    const entt::entity wall = MakeBox({2.5f, 0.0f, 2.0f}, true); // 1.5 beside the box
    const entt::entity box = MakeBox({0.0f, 0.0f, 2.0f});        // 2 above the ground
    // The far distance is first set below the 1.5 m gap to the wall and then between that gap and
    // the 2 m to the ground. The search must go from finding nothing to finding the wall alone.
    Reg().emplace<CRequiresFarSdfEvaluation>(box, 1.2f);
    // The far refresh does not read the step lists: it searches the scene.
    BroadPhase();
    // Emptied on purpose: the wall can then be found by the search of the scene and not through a
    // list left by the broad phase.
    Reg().get<CConservativePotentialColliders<Async>>(box).value.clear();
    FarSdfCollisionDetection(Reg(), box);
    EXPECT_TRUE(Potential<Async>(box).empty());
    EXPECT_TRUE((Reg().get<CActiveCollisions<Async, TimeStep::Current>>(box).value.empty()));

    Reg().get<CRequiresFarSdfEvaluation>(box).farDistance = 1.8f;
    FarSdfCollisionDetection(Reg(), box);
    EXPECT_EQ(Potential<Async>(box), std::vector<entt::entity>{wall});
    const auto& records = Reg().get<CActiveCollisions<Async, TimeStep::Current>>(box).value;
    ASSERT_EQ(records.size(), 1u);
    const ContactDetectionResult& r = records[0].result;
    // Every sample within the far distance plus the threshold, the whole facing side included.
    EXPECT_GE(r.sampleIndices.size(), 6u);
    // No sample can be nearer than the 1.5 m gap, and none may lie beyond the far distance plus
    // the 1 mm threshold. The small tolerance on the lower bound allows for rounding.
    for (const float d : r.sdfInfo.distances) {
        EXPECT_LE(d, 1.8f + 0.001f);
        EXPECT_GE(d, 1.5f - 1e-6f);
    }
    EXPECT_TRUE(r.stageStartPositions.empty()) << "the far pass evaluates no stage start";
}

TEST_F(ContactDetectionTest, PendingGridsAreInstalledOnceAndLowResolutionGridsWarn) {
    // The grid gets dimensions and bounds but no values. That is enough here, as the test reads
    // its size and never asks it for a distance.
    const auto gridOf = [](NdArray<int, 3> dims) {
        auto grid = std::make_shared<const DenseGrid3D<float>>(dims, Box(0.0f, 1.0f), Box(0.0f, 1.0f),
                                                               DynamicArray<float>());
        NdArray<Simd<float, 4>, 4> identity{Simd<float, 4>{1, 0, 0, 0}, Simd<float, 4>{0, 1, 0, 0},
                                            Simd<float, 4>{0, 0, 1, 0}, Simd<float, 4>{0, 0, 0, 1}};
        return std::make_shared<const GridSdf>(grid, identity);
    };
    // The dimensions count nodes, and the message speaks of cells, one fewer on each axis: 6 x 30
    // x 30 nodes are 5 x 29 x 29 cells. The other case has 6 cells on its shortest axis and
    // passes, so the limit lies between 5 and 6 cells, and one short axis is enough to warn.
    const struct {
        NdArray<int, 3> dims;
        bool warns;
    } cases[] = {{{7, 7, 20}, false}, {{6, 30, 30}, true}};
    for (const auto& c : cases) {
        const entt::entity e = Reg().create();
        Reg().emplace<CActorInfo>(e).name = "crate";
        Reg().emplace<CSdfCollider>(e);
        // The shape already comes with its grid, so waiting has nothing to compute and just moves
        // the grid into the collider.
        Reg().emplace<CSdfColliderPending>(e).shape =
            std::make_shared<TriangularMeshShape>(testing::BoxMesh({1, 1, 1}), MeshShapeAttachments{}, gridOf(c.dims));
        const size_t before = Messages().size();
        WaitForPendingSdfColliders(Reg());
        EXPECT_FALSE(Reg().all_of<CSdfColliderPending>(e));
        ASSERT_NE(Reg().get<CSdfCollider>(e).sdf, nullptr);
        const auto warnings = Warnings(before);
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Actor 'crate': SDF grid has very low resolution (5 x 29 x 29 cells)."),
                      std::string::npos);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // Nothing is pending any more: a second call waits for nothing and logs nothing.
        WaitForPendingSdfColliders(Reg());
        // Counted from the same starting point as before, so a warning repeated by the second call
        // would raise the number.
        EXPECT_EQ(Warnings(before).size(), warnings.size());
        Reg().destroy(e);
    }
}

TEST_F(ContactDetectionTest, AnOpenMeshColliderWarnsAtCreation) {
    const auto open = testing::BoxMesh({1, 1, 1});
    std::vector<float> coordinates;
    for (const Vec3& p : open->GetCoordinates()) {
        coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
    }
    // Skipping six indices leaves out the first two triangles. Their edges to the rest of the box
    // then belong to one triangle alone, which is what makes the surface open.
    std::vector<int> triangles(open->GetElementConnectivity().begin() + 6, open->GetElementConnectivity().end());
    Error error;
    RigidActorParams params;
    params.name = "bin";
    params.isStatic = true;
    params.colliderType = ColliderType::Mesh;
    params.shape = _context->CreateTriMeshShape(coordinates, triangles, error);
    // Taken after the shape is made and before the actor is, so the warning looked for is one that
    // creating the actor gives.
    const size_t before = Messages().size();
    ASSERT_NE(_scene->CreateRigidActor(params, error), nullptr) << error.GetMessage();
    const auto warnings = Warnings(before);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.back().find("Actor 'bin': The collider mesh is not topologically closed (not a closed "
                                   "surface).\n  Collision detection may be unreliable near the open boundaries."),
              std::string::npos);
}

// A mesh file that is not a closed surface is said once, by its file's name, however many actors
// are built on it (a robot played again, two links of one mesh), under either collider; each
// actor of a shape made from data alone is still named.
TEST_F(ContactDetectionTest, AnOpenMeshFileIsReportedOnceByItsName) {
    namespace fs = std::filesystem;
    // A file is said once a process: a repeated run takes new files.
    static int run = 0;
    // The process id keeps test processes that run at the same time out of each other's folders.
    const fs::path folder = fs::temp_directory_path() /
                            ("tarvo_open_mesh_" + std::to_string(::getpid()) + "_" + std::to_string(run++));
    fs::create_directories(folder);
    const auto open = testing::BoxMesh({1, 1, 1});
    std::vector<float> coordinates;
    for (const Vec3& p : open->GetCoordinates()) {
        coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
    }
    // The first two triangles left out: a hole.
    std::vector<int> triangles(open->GetElementConnectivity().begin() + 6, open->GetElementConnectivity().end());
    // The stream is a local, so the file is flushed and closed when this returns and can be loaded
    // straight after.
    const auto writeOpenBox = [&](const fs::path& file) {
        std::ofstream obj(file);
        for (size_t k = 0; k + 2 < coordinates.size(); k += 3) {
            obj << "v " << coordinates[k] << " " << coordinates[k + 1] << " " << coordinates[k + 2] << "\n";
        }
        for (size_t k = 0; k + 2 < triangles.size(); k += 3) {
            // Faces in an OBJ file count their vertices from 1, while the connectivity counts from
            // 0.
            obj << "f " << triangles[k] + 1 << " " << triangles[k + 1] + 1 << " " << triangles[k + 2] + 1 << "\n";
        }
    };
    // Keeps the warnings about open surfaces and leaves out others, so that an unrelated one does
    // not upset the counts below.
    const auto openWarnings = [&](size_t from) {
        std::vector<std::string> found;
        for (const std::string& warning : Warnings(from)) {
            if (warning.find("not topologically closed") != std::string::npos) {
                found.push_back(warning);
            }
        }
        return found;
    };
    Error error;
    // Each collider kind gets a file of its own. With a shared file the report for the mesh
    // collider would already have used up the one for the grid.
    for (const auto& [kind, collider] : {std::pair{"mesh", ColliderType::Mesh}, std::pair{"sdf", ColliderType::Sdf}}) {
        SCOPED_TRACE(kind);
        const fs::path file = folder / (std::string(kind) + ".obj");
        writeOpenBox(file);
        const size_t before = Messages().size();
        for (const char* link : {"left", "right", "left again"}) {
            // A shape of its own each time, as a robot built again reads its files again.
            RigidActorParams params;
            params.name = std::string(kind) + "/" + link;
            params.isStatic = true;
            params.colliderType = collider;
            params.shape = _context->LoadShapeFromFile(file.string(), error);
            ASSERT_NE(_scene->CreateRigidActor(params, error), nullptr) << error.GetMessage();
            _scene->Step(0.01); // a grid computed on a worker is collected by the step
        }
        // A shape the program made from the file's data and named after it counts as that file.
        RigidActorParams named;
        named.name = std::string(kind) + "/named";
        named.isStatic = true;
        named.colliderType = collider;
        named.shape = _context->CreateTriMeshShape(coordinates, triangles, error);
        // The source has to be set before the actor is created. After that the shape is judged by
        // the file's name, and since the file was already reported for "left", this actor must add
        // no warning.
        _context->SetShapeSource(named.shape, file.string(), error);
        ASSERT_NE(_scene->CreateRigidActor(named, error), nullptr) << error.GetMessage();
        _scene->Step(0.01);
        const std::vector<std::string> reported = openWarnings(before);
        // Four actors were built on the file, three from loaded shapes and one from data named
        // after it, and together they give one warning. It names the file and the first actor, so
        // the later ones are not mentioned.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find("The collider mesh '" + file.string() +
                                   "' is not topologically closed (not a closed surface); actor '" + kind +
                                   "/left' is the first built on it."),
                  std::string::npos)
            << reported[0];
        EXPECT_NE(reported[0].find("Close the mesh's surface"), std::string::npos) << reported[0];
    }
    // Without a name, data alone: each actor says it.
    for (const char* name : {"unnamed", "unnamed again"}) {
        RigidActorParams unnamed;
        unnamed.name = name;
        unnamed.isStatic = true;
        unnamed.colliderType = ColliderType::Mesh;
        unnamed.shape = _context->CreateTriMeshShape(coordinates, triangles, error);
        // Counted again for each actor, so both must warn on their own, though their data is the
        // same.
        const size_t before = Messages().size();
        ASSERT_NE(_scene->CreateRigidActor(unnamed, error), nullptr) << error.GetMessage();
        const std::vector<std::string> reported = openWarnings(before);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find("Actor '" + std::string(name) + "': The collider mesh is not topologically closed"),
                  std::string::npos);
    }
    _context->SetShapeSource(ShapeHandle{}, "nothing", error);
    EXPECT_FALSE(error.IsOK()) << "an invalid handle is refused";
    // The overload that takes an error code does not throw, so a folder that cannot be removed
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace
} // namespace tarvo
