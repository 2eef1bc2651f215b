// The contact systems and the contact samples' sphere hierarchy on hand-made entities.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// A rigid actor with contact records, as the contact query leaves them after a step.
class ContactSystemsTest : public DebugDrawSystemsTest {
protected:
    // The actor stands at z = 1, which lets the tests tell data in the actor's frame, lifted by 1,
    // from data already in world space, drawn as stored.
    entt::entity ContactActor() {
        const entt::entity e = Actor(TransformRT{{}, {0, 0, 1}});
        _registry.emplace<CActiveCollisions<ContactType::Async, TimeStep::Current>>(e);
        _registry.emplace<CContactSamples<TimeStep::Current>>(e);
        Finish(e);
        return e;
    }
    // The outputs a user's queries hold, so that they outlive the systems drawn one at a time.
    void HoldQueries(entt::entity e) {
        // Drawing a system on its own takes and then releases its references. The extra reference
        // held here keeps the count above zero, so the components and the data written into them
        // remain. Call this before SetContacts, which expects CQueryContactPoints to exist.
        for (const QueryType type : {QueryType::ContactPoints, QueryType::NodeContactForces, QueryType::NodePositions,
                                     QueryType::SurfaceNodePositions, QueryType::SdfDistances}) {
            AddRemoveOrRefComponentsForQuery(_registry, e, type, true, false);
        }
        ecs::AddOrIncRefComponent<CQueryContactSamples>(_registry, e);
    }
    // Replaces the earlier records instead of adding to them, so one test can draw several sets in
    // turn.
    void SetContacts(entt::entity e, const std::vector<QueryContactPoint>& records) {
        auto& points = _registry.get<CQueryContactPoints>(e).contacts;
        points.Clear();
        for (const QueryContactPoint& r : records) {
            points.push_back(r);
        }
    }
};

// Follows the reference counts on the query components: each enabled system adds one to the
// outputs it reads, and the component disappears with the last reference.
TEST_F(ContactSystemsTest, ContactSystemsHoldTheirQueriesWhileTheyDrawAnActor) {
    const entt::entity e = ContactActor();
    Enable("Actor Active Contact Forces");
    ASSERT_TRUE(_registry.all_of<CQueryContactPoints>(e));
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 1);
    Enable("Actor Active Contact Normals");
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 2);
    Enable("Actor Active Contact Forces", false);
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 1);
    // The count was 1 after the forces were switched off, so this release is the last one and
    // removes the component itself.
    Enable("Actor Active Contact Normals", false);
    EXPECT_FALSE(_registry.all_of<CQueryContactPoints>(e));

    // Each system takes the outputs it reads.
    Enable("Actor Active Contact Positions");
    EXPECT_TRUE((_registry.all_of<CQueryContactPoints, CQuerySurfaceNodePositions>(e)));
    Enable("Actor Node Contact Forces");
    EXPECT_TRUE((_registry.all_of<CQueryNodeContactForces, CQueryNodePositions>(e)));
    // The contact positions and the node forces both read the surface nodes, hence two references.
    // The node forces need them as a fallback when the simulation-node list is empty.
    EXPECT_EQ(_registry.get<CQuerySurfaceNodePositions>(e).referenceCount, 2);
    Enable("Actor SDF Distances");
    Enable("Actor Contact Samples");
    EXPECT_TRUE((_registry.all_of<CQuerySdfDistances, CQueryContactSamples>(e)));

    // The master switch takes them all back; so does the actor leaving the views.
    _debugDraw->SetEnabled(false);
    EXPECT_FALSE((_registry.any_of<CQueryContactPoints, CQuerySurfaceNodePositions, CQueryNodeContactForces,
                                   CQueryNodePositions, CQuerySdfDistances, CQueryContactSamples>(e)));
    // The individual switches survive the master switch: the components return without another
    // Enable call.
    _debugDraw->SetEnabled(true);
    EXPECT_TRUE((_registry.all_of<CQueryContactPoints, CQuerySdfDistances, CQueryContactSamples>(e)));
    // Adding the tag releases the references at once, with no draw in between, and removing it
    // takes them again.
    _registry.emplace<CRequiresFarSdfEvaluation>(e);
    EXPECT_FALSE((_registry.any_of<CQueryContactPoints, CQueryNodeContactForces>(e)));
    EXPECT_TRUE(_registry.all_of<CQuerySdfDistances>(e)) << "the distances do not leave out far-field actors";
    _registry.remove<CRequiresFarSdfEvaluation>(e);
    // Forces and normals were switched off earlier, so the contact positions are the only enabled
    // reader of the contact points. A count of 2 would mean that a reference had been taken twice.
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 1);

    // A rod is never visited by the node forces and takes nothing for them.
    const entt::entity rod = Actor();
    _registry.emplace<TagRodActor>(rod);
    _registry.emplace<CActiveCollisions<ContactType::Async, TimeStep::Current>>(rod);
    Finish(rod);
    EXPECT_FALSE((_registry.any_of<CQueryNodeContactForces, CQueryNodePositions>(rod)));
    // The rod still gets contact points, because the contact positions system is enabled and does
    // not leave rods out.
    EXPECT_TRUE(_registry.all_of<CQueryContactPoints>(rod));
    // Destroying the debug draw must also give the references back, since the registry and its
    // entities outlive it.
    _debugDraw.reset();
    EXPECT_FALSE((_registry.any_of<CQueryContactPoints, CQuerySdfDistances>(e)));
}

TEST_F(ContactSystemsTest, ContactRecordsDrawForcesNormalsPositionsAndVelocities) {
    const entt::entity e = ContactActor();
    HoldQueries(e);
    QueryContactPoint towardsSelf;
    // With the visited actor as actorB, the drawing uses posB and turns the force round; any other
    // handle there makes the visited actor the first party, drawn from posA.
    towardsSelf.actorB = HandleOf(e);
    towardsSelf.posA = {1, 0, 0};
    towardsSelf.posB = {0, 1, 0};
    towardsSelf.normal = {0, 0, 2};
    towardsSelf.force = {1, 0, 0};
    towardsSelf.pointVelocityA = {10, 0, 0};
    towardsSelf.pointVelocityB = {0, 10, 0};
    QueryContactPoint towardsOther = towardsSelf;
    towardsOther.actorB = HandleOf(entt::entity{999});
    SetContacts(e, {towardsSelf, towardsOther, towardsOther});

    const Picture forces = Draw("Actor Active Contact Forces");
    ASSERT_EQ(forces.lines.size(), 3u);
    // On the visited actor as the second party: from posB against the force, cyan.
    ExpectNear(forces.lines[0].a, {0, 1, 0});
    // Forces are scaled by 20: the second party's line runs from (0, 1, 0) by -20 in x, the first
    // party's from x = 1 to 21. Record positions are in world space, so the actor's z = 1 is not
    // added.
    ExpectNear(forces.lines[0].b, {-20, 1, 0});
    EXPECT_EQ(forces.lines[0].color, 0xFFFFFF00u);
    ExpectNear(forces.lines[1].a, {1, 0, 0});
    ExpectNear(forces.lines[1].b, {21, 0, 0});
    EXPECT_EQ(forces.lines[1].color, 0xFFFF0000u);

    const Picture normals = Draw("Actor Active Contact Normals");
    ASSERT_EQ(normals.lines.size(), 3u);
    ExpectNear(normals.lines[0].a, {0, 1, 0});
    // The recorded normal has length 2 while its line is 0.01 long. Unlike the force, it is not
    // reversed for the second party.
    ExpectNear(normals.lines[0].b, {0, 1, 0.01f});
    EXPECT_EQ(normals.lines[0].color, 0xFF0000FFu);

    const Picture positions = Draw("Actor Active Contact Positions");
    ASSERT_EQ(positions.spheres.size(), 3u);
    EXPECT_TRUE(positions.lines.empty());
    ExpectNear(positions.spheres[0].position, {0, 1, 0});
    EXPECT_EQ(positions.spheres[0].radius, 0.0004f);
    EXPECT_EQ(positions.spheres[0].color, 0xFFFF00FFu);

    const Picture velocities = Draw("Actor Active Contact Velocities");
    // Each record gives two lines, one per party, whichever of them is the visited actor.
    // Velocities are scaled by 0.1, so 10 along x from posA ends at 1 + 10 * 0.1 = 2.
    ASSERT_EQ(velocities.lines.size(), 6u);
    ExpectNear(velocities.lines[0].b, {2, 0, 0});
    EXPECT_EQ(velocities.lines[0].color, 0xFFFFFF00u);
    ExpectNear(velocities.lines[1].b, {0, 2, 0});
    EXPECT_EQ(velocities.lines[1].color, 0xFFFF0000u);

    // Many records go out in batches; every one is drawn.
    SetContacts(e, std::vector<QueryContactPoint>(300, towardsOther));
    EXPECT_EQ(Draw("Actor Active Contact Velocities").lines.size(), 600u);
}

TEST_F(ContactSystemsTest, NodeForcesSamplesDistancesAndRigidVelocity) {
    const entt::entity e = ContactActor();
    HoldQueries(e);
    // Node positions come from the surface list when the simulation-node list is empty.
    auto& surface = _registry.get<CQuerySurfaceNodePositions>(e).positions;
    // Six floats are two nodes of three coordinates: (0, 0, 0) and (1, 0, 0).
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) {
        surface.push_back(v);
    }
    auto& forces = _registry.get<CQueryNodeContactForces>(e).forces;
    // Each entry pairs a node index with a force. Node 1 is lifted to (1, 0, 1) by the actor, and
    // 0.5 * 20 = 10 takes the line's end to z = 11. Node 7 is outside the two-node list.
    forces.push_back({1, {0, 0, 0.5f}});
    forces.push_back({7, {0, 0, 1}});
    Picture picture = Draw("Actor Node Contact Forces");
    ASSERT_EQ(picture.lines.size(), 1u) << "a node outside the list is left out";
    ExpectNear(picture.lines[0].a, {1, 0, 1});
    ExpectNear(picture.lines[0].b, {1, 0, 11});
    EXPECT_EQ(picture.lines[0].color, 0xFFFF00FFu);
    // Once this list has entries it takes precedence over the surface list: node 1 is now (0, 5,
    // 0), drawn at (0, 5, 1).
    auto& nodes = _registry.get<CQueryNodePositions>(e).nodePositions;
    for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f}) {
        nodes.push_back(v);
    }
    ExpectNear(Draw("Actor Node Contact Forces").lines[0].a, {0, 5, 1});

    // Samples in the actor's frame.
    auto& samples = _registry.get<CQueryContactSamples>(e).positions;
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f}) {
        samples.push_back(v);
    }
    picture = Draw("Actor Contact Samples");
    ASSERT_EQ(picture.spheres.size(), 2u);
    ExpectNear(picture.spheres[1].position, {1, 2, 4});
    EXPECT_EQ(picture.spheres[1].radius, 0.0005f);
    EXPECT_EQ(picture.spheres[1].color, 0xFF808080u);

    // Distances coloured within their own range; world positions as stored.
    auto& sdf = _registry.get<CQuerySdfDistances>(e);
    // With no distances there is no minimum or maximum to colour by, and the system must draw
    // nothing.
    EXPECT_TRUE(Draw("Actor SDF Distances").spheres.empty());
    // Each distance d is stored at (d, d, d). The range is -1 to 2, with white at zero and the end
    // colour at the maximum. The last sphere stays at (2, 2, 2), without the actor's lift.
    for (float d : {-1.0f, 0.0f, 2.0f}) {
        sdf.distances.push_back(d);
        for (int k = 0; k < 3; ++k) {
            sdf.worldPositions.push_back(d);
        }
    }
    picture = Draw("Actor SDF Distances");
    ASSERT_EQ(picture.spheres.size(), 3u);
    EXPECT_EQ(picture.spheres[0].color, SignedDistanceColor(-1, -1, 2));
    EXPECT_EQ(picture.spheres[1].color, 0xFFFFFFFFu);
    EXPECT_EQ(picture.spheres[2].color, 0xFF0000FFu);
    ExpectNear(picture.spheres[2].position, {2, 2, 2});
    EXPECT_EQ(picture.spheres[2].radius, 0.004f);

    // A body at rest: two zero-length segments at the world position of its pivot.
    const entt::entity rest = Actor(TransformRT{kQuarterTurnZ, {0, 0, 1}});
    // The quarter turn takes the pivot (1, 0, 0) to (0, 1, 0), and the translation then gives (0,
    // 1, 1).
    _registry.emplace<CPrevRigidVelocity>(rest).pivot = Simd<float, 4>{1, 0, 0, 1};
    Finish(rest);
    picture = Draw("Rigid Velocity");
    ASSERT_EQ(picture.lines.size(), 2u);
    for (const Line& line : picture.lines) {
        ExpectNear(line.a, {0, 1, 1});
        ExpectNear(line.b, {0, 1, 1});
    }
    EXPECT_EQ(picture.lines[0].color, 0xFFFFFF00u);
    EXPECT_EQ(picture.lines[1].color, 0xFFFF00FFu);
    _registry.get<CPrevRigidVelocity>(rest).linearVelocity = Simd<float, 4>{0, 0, 2, 0};
    // The linear velocity is scaled by 0.05: 2 * 0.05 = 0.1 above the pivot's z = 1.
    ExpectNear(Draw("Rigid Velocity").lines[0].b, {0, 1, 1.1f});
}

TEST_F(DebugDrawSystemsTest, SampleTreeLevelsCutTheHierarchyAtTheirDepth) {
    // The eight corners of a cube, one per leaf: a full tree with its leaves at depth 3.
    std::vector<Vec3> corners;
    for (int c = 0; c < 8; ++c) {
        // The three low bits of c become x, y and z, so c = 5 gives (1, 0, 1).
        corners.push_back({float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1)});
    }
    const entt::entity e = Actor();
    auto& samples = _registry.emplace<CContactSamples<TimeStep::Current>>(e);
    samples.positions = corners;
    BvhTreeParams params;
    params.maxLeafSize = 1;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    SampleHierarchy hierarchy;
    // The span refers to the positions inside the component, not to the local corners, so it must
    // be rebuilt if that vector changes. The object comes before the tree because the tree is
    // built from a raw pointer to it.
    hierarchy.object = std::make_unique<PointSetBvhObject<Sphere>>(Span<const Vec3>(samples.positions));
    hierarchy.tree = std::make_unique<BvhTree<Sphere>>(hierarchy.object.get(), params);
    // Moving the hierarchy into the component transfers the owning pointers but leaves the tree
    // where it is, so this reference holds until the tree is reset further down.
    const BvhTree<Sphere>& tree = *hierarchy.tree;
    // One sample per leaf gives 8 leaves and 7 inner nodes. The counts expected per level rely on
    // this full shape.
    ASSERT_EQ(tree.GetNodeCount(), 15);
    samples.bsh = std::move(hierarchy);
    Finish(e);

    // The first colour marks nodes exactly at the requested depth, the second marks leaves that
    // end above it.
    constexpr uint32_t kAtDepth = 0x8066B2FFu;
    constexpr uint32_t kShallowLeaf = 0x80FFB266u;
    const auto count = [](const Picture& p, uint32_t color) {
        return std::count_if(p.spheres.begin(), p.spheres.end(),
                             [color](const DebugSphere& s) { return s.color == color; });
    };
    // The level is padded to two digits, so 2 becomes "02", and the result has to match the
    // system's name exactly.
    const auto level = [&](int l) { return Draw(FormatString("Actor Contact Samples BSH (level %.2d)", l).c_str()); };
    const Picture root = level(0);
    ASSERT_EQ(root.spheres.size(), 1u);
    EXPECT_EQ(root.spheres[0].color, kAtDepth);
    ExpectNear(root.spheres[0].position, tree.GetRootBv().center);
    EXPECT_EQ(root.spheres[0].radius, tree.GetRootBv().radius);
    EXPECT_EQ(count(level(2), kAtDepth), 4);
    EXPECT_EQ(count(level(2), kShallowLeaf), 0);
    // At level 3 the leaves lie exactly at the requested depth, so they take the first colour.
    // From level 4 on, the same eight count as shallow.
    EXPECT_EQ(count(level(3), kAtDepth), 8);
    for (int l = 4; l < 10; ++l) {
        const Picture deep = level(l);
        EXPECT_EQ(count(deep, kShallowLeaf), 8) << l;
        EXPECT_EQ(deep.spheres.size(), 8u) << l;
    }
    EXPECT_TRUE(level(2).lines.empty());

    // A tree of one node: the root at level 0, a shallow leaf below.
    auto& single = _registry.get<CContactSamples<TimeStep::Current>>(e);
    single.positions.resize(1);
    // The tree goes first, because it was built on the object that is replaced next. The object
    // then needs a new span, as the old one still covers eight positions.
    single.bsh->tree.reset();
    single.bsh->object = std::make_unique<PointSetBvhObject<Sphere>>(Span<const Vec3>(single.positions));
    single.bsh->tree = std::make_unique<BvhTree<Sphere>>(single.bsh->object.get(), params);
    ASSERT_EQ(single.bsh->tree->GetNodeCount(), 1);
    EXPECT_EQ(count(level(0), kAtDepth), 1);
    for (int l = 1; l < 10; ++l) {
        EXPECT_EQ(count(level(l), kShallowLeaf), 1) << l;
    }

    // No hierarchy, nothing; the exclusion tag does not apply to these systems.
    Error error;
    _debugDraw->SetActorDebugDrawEnabled(HandleOf(e), false, error);
    ASSERT_TRUE(error.IsOK());
    // The actor is now excluded from debug drawing, yet its single leaf still appears.
    EXPECT_EQ(level(5).spheres.size(), 1u);
    single.bsh.reset();
    EXPECT_TRUE(level(0).spheres.empty());
}

} // namespace
} // namespace tarvo
