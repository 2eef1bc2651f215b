// The node, element, mesh and normal systems on hand-made entities.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// Checks the systems that draw nodes, elements, meshes and normals, using hand-filled query
// outputs in place of simulated ones. SoftTet builds a soft tetrahedron and takes its own
// references on the queries, after which a test overwrites positions, normals or energies and
// looks at the picture. Draw serves where a single picture is enough, while Enable with Collected
// keeps a system on across several changes, as the frozen-root and frozen-pivot tests need. The
// node lists must keep the order of the mesh's nodes, because edges and faces refer to them by
// index.
class MeshSystemsTest : public DebugDrawSystemsTest {
protected:
    // A soft tetrahedron whose query outputs the test holds, so that they outlive the systems it
    // draws one at a time.
    entt::entity SoftTet(const TransformRT& root = {}) {
        const entt::entity e = Actor(root);
        _registry.emplace<TagSoftActor>(e);
        _registry.emplace<CSimplicialMesh>(e).mesh = UnitTet();
        _registry.emplace<CTetrahedralMesh>(e).mesh = UnitTet();
        _registry.emplace<CSurfaceMesh>(e).mesh = TetSurface();
        _registry.emplace<CRigidTransformEval>(e);
        for (const QueryType type : {QueryType::NodePositions, QueryType::SurfaceNodePositions,
                                     QueryType::SurfaceNodeNormals, QueryType::ElasticEnergy}) {
            AddRemoveOrRefComponentsForQuery(_registry, e, type, true, false);
        }
        // The lists can be filled only once the loop above has added their components. The corners
        // are relative to the root, which the systems apply when they draw.
        SetList(_registry.get<CQueryNodePositions>(e).nodePositions, kTetCorners);
        SetList(_registry.get<CQuerySurfaceNodePositions>(e).positions, kTetCorners);
        Finish(e);
        return e;
    }
};

// Checks that query outputs are reference counted across systems: a shared output stays while one
// system still needs it and goes with the last one.
TEST_F(MeshSystemsTest, SystemsOnOneQueryShareItUntilBothAreOff) {
    const entt::entity e = Actor();
    _registry.emplace<CSurfaceMesh>(e).mesh = TetSurface();
    Finish(e);
    struct Step {
        const char* system;
        bool enable;
        bool present;
        int32_t count;
    };
    // The normals' query keeps the positions too: the node normals hold two references.
    const Step steps[] = {{"Actor Mesh", true, true, 1},
                          {"Actor Node Normals", true, true, 3},
                          {"Actor Mesh", false, true, 2},
                          {"Actor Node Normals", false, false, 0}};
    for (const Step& step : steps) {
        Enable(step.system, step.enable);
        ASSERT_EQ(_registry.all_of<CQuerySurfaceNodePositions>(e), step.present) << step.system;
        // The component is gone after the last step, so its count can be read only while it is
        // present.
        if (step.present) {
            EXPECT_EQ(_registry.get<CQuerySurfaceNodePositions>(e).referenceCount, step.count) << step.system;
        }
    }
    EXPECT_FALSE(_registry.all_of<CQuerySurfaceNodeNormals>(e));

    // Each system takes the outputs it draws from, and gives them back.
    Enable("Actor Quadrature Points");
    EXPECT_FALSE(_registry.all_of<CQueryQuadraturePointsPosition>(e)) << "not in the view without contact samples";
    // Switched off before the contact samples are added, so that the loop below enables it afresh
    // on an entity that now belongs to its view.
    Enable("Actor Quadrature Points", false);
    _registry.emplace<CContactSamples<TimeStep::Current>>(e);
    _registry.emplace<CVisualMesh>(e).mesh = TetSurface();
    _registry.emplace<CSdfCollider>(e);
    for (const char* system : {"Actor Quadrature Points", "Actor Visual Normals", "Actor SDF Normals"}) {
        Enable(system);
    }
    // The second pair of parentheses keeps the commas of the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((_registry.all_of<CQueryQuadraturePointsPosition, CQueryElementsDeformationGradient,
                                  CQueryVisualNodePositions, CQueryVisualNodeNormals, CQuerySdfSurface>(e)));
    // The three systems are not switched off one by one: turning off the whole debug drawing has
    // to release their outputs as well.
    _debugDraw->SetEnabled(false);
    EXPECT_FALSE((_registry.any_of<CQueryQuadraturePointsPosition, CQueryElementsDeformationGradient,
                                   CQueryVisualNodePositions, CQueryVisualNodeNormals, CQuerySdfSurface>(e)));
}

TEST_F(MeshSystemsTest, ConstrainedNodesAreGreenCubes) {
    const entt::entity e = Actor();
    _registry.emplace<TagSoftActor>(e);
    auto& bc = _registry.emplace<CDofPositionsBC>(e);
    Finish(e);
    EXPECT_TRUE(Draw("Actor Node BCs").lines.empty());

    // Nodes 0 and 2 held whole; a lone DOF of node 1 places no cube.
    bc.dofIndices = {0, 1, 2, 4, 6, 7, 8};
    // Values run parallel to the indices, and DOF 3n + k is component k of node n. Node 0 is thus
    // held at (1, 2, 3) and node 2 at (-1, 0, 0.5), while DOF 4, with value 9, is the y of node 1.
    bc.dofValues = {1, 2, 3, 9, -1, 0, 0.5f};
    const Picture cubes = Draw("Actor Node BCs");
    // Two cubes of 12 edges; a cube for the partly held node would make it 36.
    ASSERT_EQ(cubes.lines.size(), 24u);
    // ExpectBox compares a picture of one box, so the two cubes are split into pictures of their
    // own.
    const Picture first{std::vector<Line>(cubes.lines.begin(), cubes.lines.begin() + 12), {}};
    const Picture second{std::vector<Line>(cubes.lines.begin() + 12, cubes.lines.end()), {}};
    ExpectBox(first, {0.998f, 1.998f, 2.998f}, {1.002f, 2.002f, 3.002f}, 0xff00ff00u);
    ExpectBox(second, {-1.002f, -0.002f, 0.498f}, {-0.998f, 0.002f, 0.502f}, 0xff00ff00u);
}

TEST_F(MeshSystemsTest, ElasticEnergyColoursTheBoundaryFromGreenToRed) {
    const entt::entity e = SoftTet(TransformRT{{}, {0, 0, 2}});
    auto& energy = _registry.get<CQueryElasticEnergy>(e);
    energy.restEnergy = 0.0f;
    // Well above the rest energy, so it would give a coloured mesh if the invalid flag were
    // ignored.
    energy.energy = 0.2f;
    EXPECT_TRUE(Draw("Actor Mesh Elastic Energy").lines.empty()) << "no reference energy yet";
    energy.isValid = true;
    struct Case {
        float above;
        uint32_t color;
    };
    // Red rises over the first 0.05 above rest, then green falls until 0.1. At 0.025 red is half
    // way, 127 or 0x7f. Larger values stay red, and negative or NaN differences count as no energy
    // and stay green.
    const Case cases[] = {{0.0f, 0xff00ff00u}, {0.025f, 0xff00ff7fu}, {0.05f, 0xff00ffffu}, {0.1f, 0xff0000ffu},
                          {0.5f, 0xff0000ffu}, {-0.3f, 0xff00ff00u},  {NAN, 0xff00ff00u}};
    for (const Case& c : cases) {
        energy.energy = energy.restEnergy + c.above;
        const Picture picture = Draw("Actor Mesh Elastic Energy");
        // The four faces have 12 sides between them, but an edge shared by two faces is drawn
        // once.
        ASSERT_EQ(picture.lines.size(), 6u) << "the tetrahedron's boundary edges";
        for (const Line& line : picture.lines) {
            EXPECT_EQ(line.color, c.color) << c.above;
        }
        const Aabb extent = Extent(picture);
        EXPECT_FLOAT_EQ(extent.min[2], 2.0f) << "carried by the root transform";
    }
}

TEST_F(MeshSystemsTest, QuadraturePointsGrowWithTheDeformation) {
    const entt::entity e = Actor();
    _registry.emplace<CContactSamples<TimeStep::Current>>(e);
    ecs::AddOrIncRefComponent<CQueryQuadraturePointsPosition>(_registry, e);
    AddRemoveOrRefComponentsForQuery(_registry, e, QueryType::ElementsDeformationGradient, true, false);
    Finish(e);
    SetList(_registry.get<CQueryQuadraturePointsPosition>(e).positions, {{1, 0, 0}, {0, 1, 0}});
    // The points are there but the gradient list is still empty, which is an accepted state and
    // not a mismatch.
    for (const DebugSphere& s : Draw("Actor Quadrature Points").spheres) {
        EXPECT_FLOAT_EQ(s.radius, 0.0004f) << "no gradients: the base radius";
    }
    auto& gradients = _registry.get<CQueryElementsDeformationGradient>(e).deformationGradients;
    for (const float scale : {1.0f, 2.0f}) {
        for (int k = 0; k < 9; ++k) {
            // Nine floats make up one 3 x 3 gradient, and k = 0, 4 and 8 are its diagonal. The
            // list ends up holding the identity for the first point and a uniform stretch by 2 for
            // the second.
            gradients.push_back(k % 4 == 0 ? scale : 0.0f);
        }
    }
    const Picture picture = Draw("Actor Quadrature Points");
    ASSERT_EQ(picture.spheres.size(), 2u);
    // An identity gradient means no deformation, so the radius stays at its base value.
    EXPECT_NEAR(picture.spheres[0].radius, 0.0004f, 1e-6f);
    EXPECT_NEAR(picture.spheres[1].radius, 0.05304f, 1e-5f);
    EXPECT_EQ(picture.spheres[1].color, 0xff0000ffu);
    ExpectNear(picture.spheres[1].position, {0, 1, 0});

    // A third point without a gradient is engine data gone wrong: asserted, and no gradient is
    // read past the list.
    SetList(_registry.get<CQueryQuadraturePointsPosition>(e).positions, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    std::vector<std::string> failed;
    // The handler records the failed expression so that the test can compare it. It holds a
    // reference to the local list and therefore has to be replaced before the test returns.
    assert_impl::SetOnAssertFn([&failed](const char* expression, const char*, const char*, int) {
        failed.emplace_back(expression);
        return false;
    });
    // The two points that have gradients are still drawn, and the third is dropped.
    EXPECT_EQ(Draw("Actor Quadrature Points").spheres.size(), 2u);
    // Gradients before any point has been filled in: nothing to draw, and nothing to assert.
    _registry.get<CQueryQuadraturePointsPosition>(e).positions.Clear();
    EXPECT_TRUE(Draw("Actor Quadrature Points").spheres.empty());
    assert_impl::SetOnAssertFn({});
    // Exactly one entry: the mismatch asserted once, and the pass with no points added nothing.
    EXPECT_EQ(failed, std::vector<std::string>{"deformationGradients.size() == points.size()"});
}

TEST_F(MeshSystemsTest, ActiveBoundaryFacesAreOutlinedInFaceOrder) {
    const entt::entity e = SoftTet();
    auto& active = _registry.emplace<CActiveBoundaryFaces>(e);
    EXPECT_TRUE(Draw("Actor Mesh (Active Surface Elements)").lines.empty());
    // Face 9 does not exist and is left out.
    active._activeFaces = {3, 9, 1};
    const Picture picture = Draw("Actor Mesh (Active Surface Elements)");
    // Three sides for each of the two valid faces. The faces are outlined separately, so the edge
    // they share appears twice.
    ASSERT_EQ(picture.lines.size(), 6u);
    ASSERT_EQ(picture.spheres.size(), 6u);
    const std::vector<NdArray<int, 3>> faces = UnitTet()->GetBoundaryFacesConnectivity();
    ASSERT_EQ(faces.size(), 4u);
    for (size_t k = 0; k < 2; ++k) {
        const NdArray<int, 3>& face = faces[k == 0 ? 3 : 1];
        for (int c = 0; c < 3; ++c) {
            ExpectNear(picture.lines[3 * k + c].a, kTetCorners[size_t(face[c])]);
            // The modulo closes the outline, so the side that starts at corner 2 ends at corner 0.
            ExpectNear(picture.lines[3 * k + c].b, kTetCorners[size_t(face[(c + 1) % 3])]);
            ExpectNear(picture.spheres[3 * k + c].position, kTetCorners[size_t(face[c])]);
            EXPECT_FLOAT_EQ(picture.spheres[3 * k + c].radius, 0.006f);
            EXPECT_EQ(picture.lines[3 * k + c].color, 0xff800080u);
        }
    }
}

TEST_F(MeshSystemsTest, FrozenRootKeepsTheSurfaceWhereItWasUntilReEnabled) {
    const entt::entity e = SoftTet(TransformRT{{}, {1, 0, 0}});
    // The root is captured when the system is enabled, so the system has to stay on while the
    // actor moves. Draw would not do here.
    Enable("Actor Mesh (freeze root)");
    // The closed surface draws all its edges.
    ASSERT_EQ(Collected().lines.size(), 6u);
    EXPECT_FLOAT_EQ(Extent(Collected()).min[0], 1.0f);
    _registry.get<CRootTransform>(e).worldFromLocal = TransformRT{kQuarterTurnZ, {5, 0, 0}};
    EXPECT_FLOAT_EQ(Extent(Collected()).min[0], 1.0f) << "the actor moved, the drawing stays";
    // A deformation relative to the root shows.
    SetList(_registry.get<CQuerySurfaceNodePositions>(e).positions, {{0, 0, 0}, {3, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    // The stretched node at x = 3 is placed by the frozen root at x = 1, not by the actor's
    // present one.
    EXPECT_FLOAT_EQ(Extent(Collected()).max[0], 4.0f);
    // Turning the system off drops the captured root, and turning it on again takes the present
    // one.
    Enable("Actor Mesh (freeze root)", false);
    Enable("Actor Mesh (freeze root)");
    const Aabb moved = Extent(Collected());
    // The new root takes (x, y) to (5 - y, x). The node at y = 1 gives the least x, 4, and the
    // stretched node at x = 3 gives the largest y, 3.
    ExpectNear({moved.min[0], moved.min[1], moved.min[2]}, {4, 0, 0});
    ExpectNear({moved.max[0], moved.max[1], moved.max[2]}, {5, 3, 1});
}

TEST_F(MeshSystemsTest, FrozenPivotRemovesRigidMotionAndKeepsTheBend) {
    const entt::entity e = SoftTet(TransformRT{{}, {0, 0, 1}});
    _registry.get<CRigidTransformEval>(e).value = TransformRT{{}, {0.25f, 0.25f, 0.25f}};
    const Picture before = Draw("Actor Mesh (freeze pivot)");
    ASSERT_EQ(before.lines.size(), 6u);
    EXPECT_FLOAT_EQ(Extent(before).min[2], 1.0f);

    // Enabled before anything moves, so the pivot it holds on to is the one the first picture was
    // drawn with.
    Enable("Actor Mesh (freeze pivot)");
    // Nodes and pivot turn a quarter about z and move together.
    const TransformRT motion{kQuarterTurnZ, {2, -1, 0.5f}};
    std::vector<Vec3> moved;
    for (const Vec3& p : kTetCorners) {
        moved.push_back(motion.TransformPoint(p));
    }
    SetList(_registry.get<CQueryNodePositions>(e).nodePositions, moved);
    auto& pivot = _registry.get<CRigidTransformEval>(e).value;
    // The motion goes on the left because it acts after the pivot's own transform, just as it acts
    // on the nodes. Relative to the pivot the nodes are then unchanged, which is why the picture
    // should stand still.
    pivot = motion * pivot;
    const Picture still = Collected();
    ASSERT_EQ(still.lines.size(), before.lines.size());
    for (size_t i = 0; i < before.lines.size(); ++i) {
        ExpectNear(still.lines[i].a, before.lines[i].a);
        ExpectNear(still.lines[i].b, before.lines[i].b);
    }
    // Moving one node alone bends the drawing.
    moved[1] = motion.TransformPoint({2, 0, 0});
    SetList(_registry.get<CQueryNodePositions>(e).nodePositions, moved);
    const float largestX = Extent(Collected()).max[0];
    // The node was placed at (2, 0, 0) before the motion. With the motion taken out it returns to
    // x = 2, beyond the other corners, which reach 1 at most.
    EXPECT_NEAR(largestX, 2.0f, 1e-5f);
}

TEST_F(MeshSystemsTest, InteriorVisualMeshAndNormals) {
    const entt::entity e = SoftTet();
    const Picture interior = Draw("Actor Mesh Interior");
    ASSERT_EQ(interior.lines.size(), 6u);
    EXPECT_EQ(interior.lines[0].color, 0xff404040u);

    _registry.emplace<CVisualMesh>(e).mesh = TetSurface();
    AddRemoveOrRefComponentsForQuery(_registry, e, QueryType::VisualNodePositions, true, false);
    AddRemoveOrRefComponentsForQuery(_registry, e, QueryType::VisualNodeNormals, true, false);
    // A position list that does not match the visual mesh's nodes draws nothing.
    SetList(_registry.get<CQueryVisualNodePositions>(e).positions, {{0, 0, 0}, {1, 0, 0}});
    EXPECT_TRUE(Draw("Actor Visual Mesh").lines.empty());
    EXPECT_TRUE(Draw("Actor Visual Normals").lines.empty());
    SetList(_registry.get<CQueryVisualNodePositions>(e).positions, kTetCorners);
    const Picture visual = Draw("Actor Visual Mesh");
    ASSERT_EQ(visual.lines.size(), 6u);
    EXPECT_EQ(visual.lines[0].color, 0xffffffffu);

    // Unit normals, so the length of a drawn line is the system's own scale.
    const std::vector<Vec3> up(4, Vec3{0, 0, 1});
    SetList(_registry.get<CQueryVisualNodeNormals>(e).normals, up);
    SetList(_registry.get<CQuerySurfaceNodeNormals>(e).normals, up);
    _registry.emplace<CSdfCollider>(e);
    // The reference held here keeps the points and normals filled in below alive when a Draw ends.
    // They form a list of their own with two entries, independent of the four mesh nodes.
    auto& sdf = ecs::AddOrIncRefComponent<CQuerySdfSurface>(_registry, e);
    SetList(sdf.points, {{0, 0, 0}, {1, 1, 1}});
    SetList(sdf.normals, {{1, 0, 0}, {0, 1, 0}});
    struct Case {
        const char* system;
        size_t count;
        float length;
    };
    for (const Case& c : {Case{"Actor Visual Normals", 4, 0.01f}, Case{"Actor Node Normals", 4, 0.01f},
                          Case{"Actor SDF Normals", 2, 0.005f}}) {
        const Picture normals = Draw(c.system);
        ASSERT_EQ(normals.lines.size(), c.count) << c.system;
        for (const Line& line : normals.lines) {
            EXPECT_NEAR(Length(line.a, line.b), c.length, 1e-7f) << c.system;
            EXPECT_EQ(line.color, 0xff0000ffu);
        }
    }
    // Lists of different lengths draw nothing.
    SetList(_registry.get<CQuerySurfaceNodeNormals>(e).normals, {{0, 0, 1}});
    SetList(sdf.normals, {{0, 0, 1}});
    EXPECT_TRUE(Draw("Actor Node Normals").lines.empty());
    EXPECT_TRUE(Draw("Actor SDF Normals").lines.empty());
}

} // namespace
} // namespace tarvo
