// Soft bodies touching the world through their boundary faces: a cube dropped on static ground
// lands and rests at every quadrature order of its faces, and conserves its volume when nearly
// incompressible.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/tetrahedral_map.h"

#include "contact/tarvo_contact.h"
#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "rom/tarvo_soft_rom_components.h"
#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "soft/tarvo_soft_init.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3d = NdArray<double, 3>;

// Every time in these tests is a count of these steps: 240 make 1 s, 480 make 2 s. Speeds are also
// found by dividing a node's move over one step by this value.
constexpr double kStep = 1.0 / 240.0;

// One landing scene with what a test needs to look inside it. `context` is the owning pointer;
// `scene`, `cube` and `entity` point into what it holds and are of no use once it is gone. `tets`
// is a plain copy of the mesh connectivity, kept for measuring volume.
struct CubeScene {
    testing::ContextPtr context;
    SceneImpl* scene = nullptr;
    Actor* cube = nullptr;
    entt::entity entity = entt::null;
    std::vector<NdArray<int, 4>> tets;

    Registry& Reg() { return scene->GetRegistry(); }

    // World positions of the nodes.
    std::vector<Vec3d> Nodes() {
        // A node's place is built in two stages: rest coordinate plus displacement, both in the
        // actor's frame, then the root transform into the world. Both arrays are read as packed x,
        // y, z triples, so node n starts at 3 * n. Leaving out the root would miss the rigid part
        // of the motion.
        const auto& mesh = *Reg().get<CSimplicialMesh>(entity).mesh;
        const float* X = mesh.GetCoordinates().data()->data();
        const float* u = Reg().get<soft::SoftDisplacement>(entity).Data();
        const TransformRT& root = Reg().get<CRootTransform>(entity).worldFromLocal;
        std::vector<Vec3d> out(mesh.GetCoordinates().size());
        for (size_t n = 0; n < out.size(); ++n) {
            const NdArray<float, 3> local{X[3 * n] + u[3 * n], X[3 * n + 1] + u[3 * n + 1],
                                          X[3 * n + 2] + u[3 * n + 2]};
            // The sum and the transform are done in float; only the result is widened, so the
            // doubles carry float precision.
            const NdArray<float, 3> w = root.TransformPoint(local);
            out[n] = {w[0], w[1], w[2]};
        }
        return out;
    }
    std::vector<double> Masses() {
        // The lumped matrix stores one value per degree of freedom, three for a node. The first of
        // each triple is taken as the node's mass.
        const auto& lumped = Reg().get<CLumpedMassMatrix>(entity).values;
        std::vector<double> m(lumped.size() / 3);
        for (size_t n = 0; n < m.size(); ++n) {
            m[n] = lumped[3 * n];
        }
        return m;
    }
};

// The defaults describe the cube of the main drop test. A `maxIter` of zero or less leaves the
// scene's own solver setting alone, and `bottom` is a world height, not an offset.
struct CubeOptions {
    int cells = 10;
    float poisson = 0.3f;
    int maxIter = -1;
    int workers = 4;
    ActorBoundaryElementType boundary = ActorBoundaryElementType::P1Q3;
    ColliderType collider = ColliderType::None;
    // The bottom face's height at creation.
    float bottom = 0.25f;
};

// nu = 0.49 with at most ten Newton iterations a stage.
CubeOptions NearlyIncompressible() {
    CubeOptions o;
    o.poisson = 0.49f;
    o.maxIter = 10;
    return o;
}

// Builds context, scene, static ground plane through the origin with its normal up, and the soft
// cube above it. Failures are reported as non-fatal expectations, so a caller still gets a scene
// object back and goes on with it.
CubeScene MakeCubeScene(const CubeOptions& o) {
    CubeScene s;
    s.context.reset(CreateContext(o.workers));
    s.scene = static_cast<SceneImpl*>(s.context->CreateScene("landing"));
    s.scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    if (o.maxIter > 0) {
        // The parameters are read, changed and written back, so the other solver settings keep
        // their values.
        SolverParams solver = s.scene->GetSolverParams();
        solver.nonLinearSolver.maxIter = o.maxIter;
        s.scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    floor.shape = s.context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    s.scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    const testing::TetMesh mesh = testing::PeerCube(o.cells);
    // Writing the bound as `i + 3 < size` takes whole groups of four only and cannot wrap around
    // when the list is empty, as `size - 3` would.
    for (size_t i = 0; i + 3 < mesh.connectivity.size(); i += 4) {
        s.tets.push_back({int(mesh.connectivity[i]), int(mesh.connectivity[i + 1]), int(mesh.connectivity[i + 2]),
                          int(mesh.connectivity[i + 3])});
    }
    SoftActorParams params;
    params.name = "cube";
    params.shape = s.context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    // These values fix the numbers the tests expect. With E = 1e5 Pa, 1000 kg/m3 and an edge of
    // 0.5 m, the top of a resting cube sags by 1000 * 9.81 * 0.25 / (2 * 1e5) = 12.3 mm.
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = o.poisson;
    params.material.density = 1000.0f;
    params.boundaryElementType = o.boundary;
    // The mesh's own bottom face lies at z = 0.25, so the offset is taken from there: `bottom` =
    // 0.25 gives no shift, `bottom` = 0 gives -0.25 and sets the cube on the ground.
    params.worldFromLocal.translation = {0.0f, 0.0f, o.bottom - 0.25f};
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.colliderType = o.collider;
    s.cube = experimental::CreateSoftActor(s.scene, params, experimentalParams, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The actor's handle carries its registry entity, which lets the tests read components that
    // the public interface does not give out.
    s.entity = static_cast<entt::entity>(s.cube->GetHandle().GetEntityValue());
    return s;
}

// Sums the signed volumes of the tetrahedra, each a sixth of the determinant of its three edges
// from the first corner. Only edges enter, so moving the whole body changes nothing. An inverted
// tetrahedron counts as negative and lowers the sum.
double Volume(const std::vector<Vec3d>& x, const std::vector<NdArray<int, 4>>& tets) {
    double v = 0.0;
    for (const auto& t : tets) {
        const Vec3d& a = x[size_t(t[0])];
        double e[3][3];
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) {
                e[k][c] = x[size_t(t[k + 1])][c] - a[c];
            }
        }
        // The determinant is expanded along the first edge. Edges of length 1 along x, y and z
        // give 1 / 6.
        v += (e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
              e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0])) /
             6.0;
    }
    return v;
}

// What one drop leaves to check. `lowest` and `maxEnergyRise` are extremes over the whole run, so
// they include the impact; `maxSpeed` and the centre of mass and final volume describe the last
// step alone. The values of 1e9 and -1e9 are starting points that the first step replaces.
struct RunSummary {
    double lowest = 1e9;
    double maxSpeed = 0.0;
    double comAboveBottom = 0.0;
    double comZ = 0.0;
    double restVolume = 0.0;
    double finalVolume = 0.0;
    double maxEnergyRise = -1e9;
    bool energyQueried = false;
};

// Steps the scene and measures it from outside, using node positions alone for speed, kinetic
// energy and potential energy. The body is taken to be still and unstrained at the start, since
// the starting energy counts only its height.
RunSummary Drop(CubeScene& s, int steps) {
    RunSummary r;
    const std::vector<double> m = s.Masses();
    double mass = 0.0;
    for (const double x : m) {
        mass += x;
    }
    std::vector<Vec3d> prev = s.Nodes();
    r.restVolume = Volume(prev, s.tets);
    Error error;
    double startEnergy = 0.0;
    for (size_t n = 0; n < prev.size(); ++n) {
        startEnergy += m[n] * 9.81 * prev[n][2];
    }
    for (int i = 0; i < steps; ++i) {
        s.scene->Step(kStep);
        const std::vector<Vec3d> x = s.Nodes();
        double kinetic = 0.0, potential = 0.0;
        // Reset in each step, so that what remains after the loop is the fastest node of the last
        // step: a test of rest, not of the fall.
        r.maxSpeed = 0.0;
        for (size_t n = 0; n < x.size(); ++n) {
            r.lowest = std::min(r.lowest, x[n][2]);
            double v2 = 0.0;
            for (int c = 0; c < 3; ++c) {
                // Mean velocity over the step. `prev` must still hold the positions from before
                // the step, which is why it is replaced only at the end of the loop.
                const double v = (x[n][c] - prev[n][c]) / kStep;
                v2 += v * v;
            }
            r.maxSpeed = std::max(r.maxSpeed, std::sqrt(v2));
            kinetic += 0.5 * m[n] * v2;
            potential += m[n] * 9.81 * x[n][2];
        }
        const double elastic = double(s.cube->GetElasticEnergy(error));
        // One positive reading is enough to set this. When the query fails, the elastic part
        // counts as zero and the energy rise comes out too low, so a bound on the rise means
        // something only together with this flag.
        r.energyQueried = r.energyQueried || (error.IsOK() && elastic > 0.0);
        r.maxEnergyRise = std::max(r.maxEnergyRise, kinetic + potential + (error.IsOK() ? elastic : 0.0) - startEnergy);
        // Cleared so that a failed query in one step does not mark the next one as failed.
        error = Error();
        prev = x;
    }
    double com = 0.0, bottom = 0.0;
    int bottomCount = 0;
    const auto& rest = s.Reg().get<CSimplicialMesh>(s.entity).mesh->GetCoordinates();
    for (size_t n = 0; n < prev.size(); ++n) {
        com += m[n] * prev[n][2];
        // Bottom nodes are picked by their rest coordinates, where that face is at 0.25 wherever
        // the actor was placed. The small margin absorbs rounding.
        if (rest[n][2] < 0.25f + 1e-4f) {
            bottom += prev[n][2];
            ++bottomCount;
        }
    }
    r.comZ = com / mass;
    // Measured from the mean height of the bottom nodes, which takes out how far the contact lets
    // the body sink. The `max` avoids a division by zero if no node was picked.
    r.comAboveBottom = r.comZ - bottom / std::max(bottomCount, 1);
    r.finalVolume = Volume(prev, s.tets);
    return r;
}

class SoftLandingTest : public testing::LogCaptureTest {};

// The default cube of each boundary type dropped for 2 s, run once for every test that reads it.
const RunSummary& DefaultDrop(ActorBoundaryElementType type) {
    // Kept for the life of the process. Returned references stay valid when other types are added,
    // because a `std::map` does not move its entries. Expectations inside the run are reported in
    // whichever test asks for that type first.
    static std::map<int, RunSummary> runs;
    auto it = runs.find(int(type));
    if (it == runs.end()) {
        CubeOptions o;
        o.boundary = type;
        CubeScene s = MakeCubeScene(o);
        Error error;
        // Registered before the first step, so that `Drop` can read the elastic energy after each
        // one.
        s.cube->RegisterQuery(QueryType::ElasticEnergy, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        it = runs.emplace(int(type), Drop(s, 480)).first;
    }
    return it->second;
}

// Sag of a column under its own weight: rho g L^2 / (2 E) at the bottom, the centre of mass
// lowered by rho g L^2 / (3 E) = 8.2 mm; the penalty layer holds the bottom within millimetres.
TEST_F(SoftLandingTest, ACubeDroppedOnTheGroundLandsAndRestsWithItsElasticSag) {
    const RunSummary& r = DefaultDrop(ActorBoundaryElementType::P1Q3);
    // Holds for the impact too: a fall of 0.25 m arrives at about 2.2 m/s, and no node may go more
    // than 5 mm under the ground.
    EXPECT_GT(r.lowest, -0.005);
    EXPECT_LT(r.maxSpeed, 0.05);
    // Half the edge less the sag of the centre of mass: 0.25 - 0.0082 = 0.2418.
    EXPECT_NEAR(r.comAboveBottom, 0.2418, 0.003);
    // Kinetic energy from position differences, gravity and the elastic energy: contact and the
    // implicit step only take energy away.
    EXPECT_LE(r.maxEnergyRise, 0.0);
    EXPECT_TRUE(r.energyQueried);
}

// One boundary type a test, so that the drops run side by side.
class SoftLandingBoundaryTest : public SoftLandingTest,
                                public ::testing::WithParamInterface<ActorBoundaryElementType> {};

TEST_P(SoftLandingBoundaryTest, RestsWhereThreePointsPerFaceRest) {
    // Copied out as a number. The three-point run is the yardstick here, so it is left out of the
    // list of types below.
    const double reference = DefaultDrop(ActorBoundaryElementType::P1Q3).comZ;
    const RunSummary& r = DefaultDrop(GetParam());
    EXPECT_NEAR(r.comZ, reference, 0.001);
    EXPECT_GT(r.lowest, -0.005);
    EXPECT_LT(r.maxSpeed, 0.05);
}

// The last argument turns each value into the test's name suffix, which googletest requires to be
// unique within the suite.
INSTANTIATE_TEST_SUITE_P(EveryBoundaryType, SoftLandingBoundaryTest,
                         ::testing::Values(ActorBoundaryElementType::P1Q1, ActorBoundaryElementType::P1Q6,
                                           ActorBoundaryElementType::ExperimentalP1Q7,
                                           ActorBoundaryElementType::ExperimentalP1Q12,
                                           ActorBoundaryElementType::ExperimentalP1Q16),
                         [](const ::testing::TestParamInfo<ActorBoundaryElementType>& info) {
                             switch (info.param) {
                             case ActorBoundaryElementType::P1Q1:
                                 return std::string("P1Q1");
                             case ActorBoundaryElementType::P1Q6:
                                 return std::string("P1Q6");
                             case ActorBoundaryElementType::ExperimentalP1Q7:
                                 return std::string("P1Q7");
                             case ActorBoundaryElementType::ExperimentalP1Q12:
                                 return std::string("P1Q12");
                             // P1Q16 has no case of its own. A further type added to the list
                             // would land here too and clash with its name, so it needs its own
                             // case.
                             default:
                                 return std::string("P1Q16");
                             }
                         });

TEST_F(SoftLandingTest, ANearlyIncompressibleCubeKeepsItsVolumeAtRest) {
    CubeScene s = MakeCubeScene(NearlyIncompressible());
    const RunSummary r = Drop(s, 480);
    // The cube's own weight gives a mean vertical stress of about 2450 Pa. Linear elasticity then
    // predicts a volume loss of 2450 * (1 - 2 * 0.49) / 1e5 = 0.05 %, well inside the bound. At a
    // ratio of 0.3 it would be about 1 %, outside it.
    EXPECT_NEAR(r.finalVolume / r.restVolume, 1.0, 0.005);
    EXPECT_GT(r.lowest, -0.005);
    EXPECT_LT(r.maxSpeed, 0.05);
}

// A static plate above the resting cube, lowered to 0.4 m over 1 s and raised again.
TEST_F(SoftLandingTest, ACubeSqueezedBetweenTwoPlanesBulgesKeepsItsVolumeAndSpringsBack) {
    CubeScene s = MakeCubeScene(NearlyIncompressible());
    Error error;
    TransformRT root;
    // Sets the cube down with its bottom at z = 0, so the second of stepping that follows only has
    // to settle the sag.
    root.translation[2] = -0.25f;
    s.cube->SetRootTransform(root, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < 240; ++i) {
        s.scene->Step(kStep);
    }
    const auto& rest = s.Reg().get<CSimplicialMesh>(s.entity).mesh->GetCoordinates();
    // Top and bottom are taken over all nodes, the width along x over the nodes at half height,
    // where the sides are free to bulge. The mesh must have nodes on that plane: with none, the
    // width would come out as -2e9.
    const auto measure = [&](double& top, double& bottom, double& width) {
        const std::vector<Vec3d> x = s.Nodes();
        top = -1e9;
        bottom = 1e9;
        double lo = 1e9, hi = -1e9;
        for (size_t n = 0; n < x.size(); ++n) {
            top = std::max(top, x[n][2]);
            bottom = std::min(bottom, x[n][2]);
            if (std::abs(rest[n][2] - 0.5f) < 1e-4f) {
                lo = std::min(lo, x[n][0]);
                hi = std::max(hi, x[n][0]);
            }
        }
        width = hi - lo;
    };
    double top0 = 0.0, bottom0 = 0.0, width0 = 0.0;
    measure(top0, bottom0, width0);
    const double volume0 = Volume(s.Nodes(), s.tets);

    // The plane's solid side is above it: its normal points down.
    RigidActorParams plate;
    plate.name = "plate";
    plate.isStatic = true;
    plate.shape = s.context->CreatePlaneShape({0.0f, 0.0f, -1.0f}, 0.0f, error);
    // Starts level with the highest node of the settled cube, so the squeeze begins from touch and
    // not with an overlap.
    plate.worldFromLocal.translation = {0.0f, 0.0f, float(top0)};
    Actor* plateActor = s.scene->CreateRigidActor(plate, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    double deepest = 0.0;
    double plateZ = top0;
    for (int i = 1; i <= 240; ++i) {
        // Moves in equal parts and ends exactly at 0.4 when i = 240. The pose is set before the
        // step, so the step already meets the plate at its new height.
        plateZ = top0 + (0.4 - top0) * double(i) / 240.0;
        TransformRT pose;
        pose.translation = {0.0f, 0.0f, float(plateZ)};
        plateActor->SetRootTransform(pose, error);
        s.scene->Step(kStep);
        for (const Vec3d& x : s.Nodes()) {
            // The deeper of two overlaps, node above plate and node below ground, kept over the
            // whole descent and not just its end.
            deepest = std::max({deepest, x[2] - plateZ, -x[2]});
        }
    }
    double top = 0.0, bottom = 0.0, width = 0.0;
    measure(top, bottom, width);
    EXPECT_LT(deepest, 0.005);
    EXPECT_NEAR(top, 0.4, 0.005);
    EXPECT_NEAR(Volume(s.Nodes(), s.tets) / volume0, 1.0, 0.015);
    // With the volume kept, pressing a height of about 0.488 m to 0.4 m must widen the cube by
    // about sqrt(0.488 / 0.4) = 1.10 on average. Asking for 1.05 leaves room for ends held back by
    // the plates.
    EXPECT_GT(width, 1.05 * width0);

    // Raised as it was lowered, then left for 1 s: the cube stands as high as before.
    for (int i = 1; i <= 240; ++i) {
        TransformRT pose;
        // Ends 1 cm above the old top, so the plate is clear of the cube when its recovered height
        // is measured.
        pose.translation = {0.0f, 0.0f, float(0.4 + (top0 + 0.01 - 0.4) * double(i) / 240.0)};
        plateActor->SetRootTransform(pose, error);
        s.scene->Step(kStep);
    }
    for (int i = 0; i < 240; ++i) {
        s.scene->Step(kStep);
    }
    measure(top, bottom, width);
    EXPECT_NEAR(top - bottom, top0 - bottom0, 0.001);
}

// The body's own collider: points are looked up through its deformed tetrahedra in the grid of its
// rest shape, so a rigid box dropped on the resting cube meets it where it now is, and is found
// before it touches.
TEST_F(SoftLandingTest, OthersMeetASoftColliderWhereTheBodyIsNow) {
    // Index of the node nearest the middle of the top face, by the sum of coordinate differences
    // in the rest shape. The strict comparison keeps the earlier node on a tie.
    const auto topCentre = [](CubeScene& s) {
        const auto& rest = s.Reg().get<CSimplicialMesh>(s.entity).mesh->GetCoordinates();
        size_t best = 0;
        for (size_t n = 0; n < rest.size(); ++n) {
            const float d = std::abs(rest[n][0] - 0.25f) + std::abs(rest[n][1] - 0.25f) + std::abs(rest[n][2] - 0.75f);
            const float b =
                std::abs(rest[best][0] - 0.25f) + std::abs(rest[best][1] - 0.25f) + std::abs(rest[best][2] - 0.75f);
            best = d < b ? n : best;
        }
        return best;
    };
    CubeOptions o;
    o.collider = ColliderType::Sdf;
    o.bottom = 0.0f;
    CubeScene s = MakeCubeScene(o);
    ASSERT_EQ(s.Reg().get<CColliderInfo>(s.entity).type, ColliderType::Sdf);
    for (int i = 0; i < 480; ++i) {
        s.scene->Step(kStep);
    }
    const size_t top = topCentre(s);
    {
        const auto& mapping = s.Reg().get<CSdfMapping<TimeStep::Current>>(s.entity);
        const auto* grid = dynamic_cast<const GridSdf*>(s.Reg().get<CSdfCollider>(s.entity).sdf.get());
        ASSERT_NE(mapping.map, nullptr);
        ASSERT_NE(grid, nullptr);
        const auto& rest = s.Reg().get<CSimplicialMesh>(s.entity).mesh->GetCoordinates();
        const float* u = s.Reg().get<soft::SoftDisplacement>(s.entity).Data();
        // The actor's frame follows the body, so the node moved less in it than in the world.
        ASSERT_LT(u[3 * top + 2], -0.0025f);
        // The grid's signed distance at a point of the actor's frame, and the same through the map
        // of a point at `height` over the sagged top node.
        const auto gridDistance = [&](const NdArray<float, 3>& q) {
            ContactDetectionParams query;
            // No distance cut-off, so a point well off the surface still yields its distance.
            query.threshold = std::numeric_limits<float>::infinity();
            DynamicArray<int> hits;
            DynamicArray<NdArray<float, 3>> positions;
            SdfInfo info;
            bool unit = false;
            grid->FindPointContacts(Span<const NdArray<float, 3>>(&q, 1), TransformRT{}, query, hits, positions, info,
                                    unit);
            EXPECT_EQ(info.distances.size(), 1u);
            // NaN fails any `EXPECT_NEAR`, so a missing contact cannot pass for a distance.
            return info.distances.empty() ? std::numeric_limits<float>::quiet_NaN() : info.distances[0];
        };
        const auto atHeight = [&](float height) {
            return NdArray<float, 3>{rest[top][0] + u[3 * top], rest[top][1] + u[3 * top + 1],
                                     rest[top][2] + u[3 * top + 2] + height};
        };
        const auto mappedDistance = [&](float height) {
            const NdArray<float, 3> p = atHeight(height);
            DynamicArray<NdArray<float, 3>> mapped;
            DynamicArray<int> ids;
            const int id = 0;
            // A single point with id 0 goes in. An empty result means that the map found no place
            // for it, which the next expectation reports with the height.
            mapping.map->MapPoints(Span<const NdArray<float, 3>>(&p, 1), Span<const int>(&id, 1), nullptr, mapped, ids,
                                   nullptr, nullptr);
            EXPECT_EQ(mapped.size(), 1u) << height;
            return mapped.empty() ? std::numeric_limits<float>::quiet_NaN() : gridDistance(mapped[0]);
        };
        // The stage-start map follows the body too: stage-start contacts measure a partner's
        // stage motion against the shape the stage began with.
        const auto* stageStart =
            dynamic_cast<const TetrahedralMap*>(s.Reg().get<CSdfMapping<TimeStep::StageStart>>(s.entity).map);
        ASSERT_NE(stageStart, nullptr);
        const float* u0 = s.Reg().get<soft::SoftDisplacementStageStart>(s.entity).Data();
        for (int c = 0; c < 3; ++c) {
            // Compared in the actor's frame, without the root transform: rest coordinate plus the
            // displacement the stage began with.
            EXPECT_FLOAT_EQ(stageStart->GetCurrentCoordinates()[top][c], rest[top][c] + u0[3 * top + c]);
        }
        // Above the body as well as inside it: partners are met before they touch.
        EXPECT_NEAR(mappedDistance(0.01f), 0.01f, 0.002f);
        EXPECT_NEAR(mappedDistance(-0.01f), -0.01f, 0.002f);
        // Looked up at the rest shape's place instead, the point would sit as much deeper as the
        // node moved.
        EXPECT_NEAR(gridDistance(atHeight(-0.01f)), -0.01f + u[3 * top + 2], 0.001f);
    }
    const double restTop = s.Nodes()[top][2];
    // The same cube with no box on it, stepped alongside as the measure of how far the box presses
    // the first one down.
    CubeScene plain = MakeCubeScene(o);
    Error error;
    RigidActorParams box;
    box.name = "box";
    // The box's local bottom is at z = 0, so the height of its actor frame can be read as the
    // height of its underside while it stays upright.
    box.shape = testing::BoxSurfaceShape(s.context.get(), {-0.05f, -0.05f, 0.0f}, {0.1f, 0.1f, 0.1f}, error);
    box.colliderType = ColliderType::Box;
    box.mass = 1.0f;
    box.worldFromLocal.translation = {0.25f, 0.25f, float(restTop + 0.05)};
    Actor* boxActor = s.scene->CreateRigidActor(box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    double deepest = 0.0;
    double boxSpeed = 0.0;
    for (int i = 0; i < 480; ++i) {
        // Copied before stepping, so that the difference afterwards is the box's move in this
        // step. The speed is overwritten each time and ends as that of the last step.
        const NdArray<float, 3> before = boxActor->GetRootTransform().translation;
        s.scene->Step(kStep);
        plain.scene->Step(kStep);
        const NdArray<float, 3> after = boxActor->GetRootTransform().translation;
        boxSpeed = std::sqrt(double(after[0] - before[0]) * (after[0] - before[0]) +
                             double(after[1] - before[1]) * (after[1] - before[1]) +
                             double(after[2] - before[2]) * (after[2] - before[2])) /
                   kStep;
        deepest = std::max(deepest, s.Nodes()[top][2] - double(after[2]));
    }
    // The box comes to rest on the cube, its bottom never more than 5 mm inside it, and presses it
    // down.
    EXPECT_LT(boxSpeed, 1e-3);
    EXPECT_LT(deepest, 0.005);
    EXPECT_GT(double(boxActor->GetRootTransform().translation[2]), s.Nodes()[top][2] - 0.005);
    EXPECT_LT(s.Nodes()[top][2], plain.Nodes()[top][2] - 1e-4);
}

// Reduced-order creation is refused by the scene; its initialiser alone records why the body's own
// map cannot serve it, and still marks the collider kind.
TEST_F(SoftLandingTest, AReducedOrderBodyGetsNoTetrahedralMap) {
    testing::ContextPtr context(CreateContext(0));
    auto* scene = static_cast<SceneImpl*>(context->CreateScene("rom"));
    Error error;
    const testing::TetMesh mesh = testing::PeerCube(2);
    SoftActorParams params;
    params.name = "rom";
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    auto shape = std::dynamic_pointer_cast<const TetrahedralMeshShape>(
        static_cast<const ContextImpl*>(context.get())->GetShapeSharedPtr(params.shape));
    ASSERT_NE(shape, nullptr);
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.colliderType = ColliderType::Sdf;
    experimentalParams.isRom = true;
    Registry& reg = scene->GetRegistry();
    const entt::entity e = reg.create();
    // Called directly on a bare entity, past the scene's own creation call. The error is the
    // expected outcome, and the checks after it pin down which components exist once the call has
    // failed.
    InitSoftActor(reg, e, SoftActorRequest{.params = params, .experimentalParams = experimentalParams, .shape = shape}, error);
    EXPECT_STREQ(error.GetMessage(), "Tetrahedral map SDF not supported for ROM actors.");
    EXPECT_FALSE(reg.all_of<CSdfMapping<TimeStep::Current>>(e));
    EXPECT_FALSE(reg.all_of<CSdfCollider>(e));
    EXPECT_EQ(reg.get<CColliderInfo>(e).type, ColliderType::Sdf);
    // This entity was made by hand in the registry, so it is also taken out by hand before the
    // context goes.
    reg.destroy(e);
}

// Node positions after `steps` steps of a small cube dropped from 1 cm above the ground.
std::vector<Vec3d> SmallDrop(int workers, int steps) {
    CubeOptions o;
    o.cells = 4;
    o.workers = workers;
    CubeScene s = MakeCubeScene(o);
    TransformRT root = s.Reg().get<CRootTransform>(s.entity).worldFromLocal;
    // The mesh's bottom at 0.25 comes to 0.01 in the world. Falling 1 cm takes about 0.045 s, or
    // 11 steps, so most of a 60-step run is spent in contact.
    root.translation[2] = -0.24f;
    Error error;
    s.cube->SetRootTransform(root, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < steps; ++i) {
        s.scene->Step(kStep);
    }
    return s.Nodes();
}

TEST_F(SoftLandingTest, RunsAreRepeatableAndWorkerCountsAgree) {
    // Two runs with eight workers must match bit for bit. Against one worker a small difference is
    // allowed, since float sums taken in another order may round differently.
    const std::vector<Vec3d> a = SmallDrop(8, 60);
    const std::vector<Vec3d> b = SmallDrop(8, 60);
    const std::vector<Vec3d> one = SmallDrop(1, 60);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), one.size());
    double lowest = 1.0;
    for (size_t n = 0; n < a.size(); ++n) {
        lowest = std::min(lowest, a[n][2]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(a[n][c], b[n][c]) << n;
            EXPECT_NEAR(a[n][c], one[n][c], 1e-4) << n;
        }
    }
    // The run reached the ground: the comparison covers contact.
    EXPECT_LT(lowest, 0.002);
}

// ---- the contact assembly of one actor, white-box

class SoftContactAssemblyTest : public SoftLandingTest {
protected:
    // A small cube pressed 2 mm into the ground, its collisions those of one step.
    void SetUpCube(ActorBoundaryElementType type) {
        CubeOptions o;
        o.cells = 2;
        o.workers = 0;
        o.boundary = type;
        // Replaces the scene of an earlier call, so references taken from the previous cube must
        // not be used after this.
        _s = MakeCubeScene(o);
        TransformRT root;
        root.translation[2] = -0.252f;
        Error error;
        _s.cube->SetRootTransform(root, error);
        _s.Reg().get<CTimeIntegratorState>(_s.entity).stageStepSize = float(kStep);
        _s.scene->Step(kStep);
        // The step has moved the body, so it is pressed back to the same root pose. The collisions
        // stay those the step found, and the tests then assemble from them without stepping again.
        _s.cube->SetRootTransform(root, error);
    }
    static AssemblyParams All() {
        AssemblyParams p;
        p.assembleObjective = p.assembleResidual = p.assembleDResidual = true;
        return p;
    }
    CActiveCollisions<ContactType::Async, TimeStep::Current>& Collisions() {
        return _s.Reg().get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(_s.entity);
    }
    ActorSnle& Snle() { return _s.Reg().get<CActorSnle>(_s.entity); }
    void ZeroSnle() {
        // Needed before each assembly whose sums are checked: without it, terms left by the step
        // or an earlier assembly would be taken for new ones.
        Snle().objective = 0.0;
        Snle().fullResidual.SetZero();
    }
    double ResidualNorm() {
        double sum = 0.0;
        for (int i = 0; i < Snle().fullResidual.Rows(); ++i) {
            sum += double(Snle().fullResidual[i]) * double(Snle().fullResidual[i]);
        }
        return std::sqrt(sum);
    }
    CDeformablePointAsyncCollisionsResponse& Response() {
        return _s.Reg().get<CDeformablePointAsyncCollisionsResponse>(_s.entity);
    }
    CubeScene _s;
};

TEST_F(SoftContactAssemblyTest, EveryBoundaryTypeAssemblesItsOwnAlternative) {
    // Runs through the boundary types by number. This relies on the enum values following the
    // order of the discretization variant's alternatives, which the first expectation checks.
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        SetUpCube(ActorBoundaryElementType(t));
        EXPECT_EQ(int(_s.Reg().get<CFemBoundaryDiscretization>(_s.entity).value.index()), t);
        ASSERT_FALSE(Collisions().value.empty());
        ZeroSnle();
        EXPECT_TRUE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
        EXPECT_EQ(Response().samplesPerElement, GetNumQuadraturePoints(ActorBoundaryElementType(t)));
        EXPECT_FALSE(Response().activeElements.empty());
        // The ground pushes up: the residual (the energy's gradient) points down on the whole.
        double sumZ = 0.0;
        // The residual is laid out as x, y, z per node, so starting at 2 and stepping by 3 adds up
        // the vertical parts.
        for (int i = 2; i < Snle().fullResidual.Rows(); i += 3) {
            sumZ += Snle().fullResidual[i];
        }
        EXPECT_LT(sumZ, 0.0);
        EXPECT_GT(Snle().objective, 0.0);
    }
}

TEST_F(SoftContactAssemblyTest, NothingToAssembleLeavesTheBlockAndClearsOrKeepsTheResponse) {
    SetUpCube(ActorBoundaryElementType::P1Q3);
    {
        auto& reports = testing::RecordAssertions();
        ZeroSnle();
        EXPECT_FALSE(soft::AssembleAsyncContact(AssemblyParams(), _s.Reg(), _s.entity));
        // The recorder catches the assertion instead of letting it end the test. Exactly one
        // report is expected, and the zeroed block must be left as it was.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "Must assemble something");
        EXPECT_EQ(ResidualNorm(), 0.0);
    }
    // A reduced-order actor projected per element gets its contact elsewhere: untouched.
    ASSERT_TRUE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    const size_t touched = Response().activeSamples.size();
    // Without a response to begin with, the later check that it was kept would hold for nothing.
    ASSERT_GT(touched, 0u);
    _s.Reg().emplace<TagRomActor>(_s.entity);
    _s.Reg().emplace<CRomProjectionStrategy>(_s.entity).value =
        experimental::RomProjectionStrategy::ElementLevelProjection;
    ZeroSnle();
    EXPECT_FALSE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    EXPECT_EQ(Response().activeSamples.size(), touched);
    EXPECT_EQ(ResidualNorm(), 0.0);
    // Switching only the strategy makes the same actor assemble again, which shows that the
    // refusal came from the element-level projection and not from the tag.
    _s.Reg().get<CRomProjectionStrategy>(_s.entity).value = experimental::RomProjectionStrategy::ActorLevelProjection;
    EXPECT_TRUE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    // Both components are removed so that the cases below see a full-order actor again. The
    // response is filled at this point, so finding it empty next proves that it was cleared.
    _s.Reg().remove<TagRomActor, CRomProjectionStrategy>(_s.entity);

    // An active-face subset without faces: cleared, nothing added.
    auto& faces = _s.Reg().emplace<CActiveBoundaryFaces>(_s.entity);
    ZeroSnle();
    EXPECT_FALSE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    EXPECT_TRUE(Response().activeSamples.empty());
    EXPECT_TRUE(Response().sampleSlots.empty());
    EXPECT_EQ(ResidualNorm(), 0.0);
    (void)faces;
    _s.Reg().remove<CActiveBoundaryFaces>(_s.entity);

    // No collision: cleared, nothing added.
    ASSERT_TRUE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    Collisions().value.clear();
    ZeroSnle();
    EXPECT_FALSE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    EXPECT_TRUE(Response().activeElements.empty());
    EXPECT_EQ(Snle().objective, 0.0);
    EXPECT_EQ(ResidualNorm(), 0.0);
}

// Face weights scale the terms: every face active at weight 2 doubles the residual of weight 1.
TEST_F(SoftContactAssemblyTest, ActiveFaceWeightsScaleTheTerms) {
    SetUpCube(ActorBoundaryElementType::P1Q3);
    ZeroSnle();
    ASSERT_TRUE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    const double plain = ResidualNorm();
    const double plainEnergy = Snle().objective;
    // The discretization is a variant with one alternative per boundary type, so the face count is
    // read through a visitor.
    const size_t numFaces = std::visit([](const auto& f) { return f.femElements.size(); },
                                       _s.Reg().get<CFemBoundaryDiscretization>(_s.entity).value);
    auto& faces = _s.Reg().emplace<CActiveBoundaryFaces>(_s.entity);
    for (size_t f = 0; f < numFaces; ++f) {
        // The three lists are filled together, one entry a face in index order. With every face
        // active, position f in a list and face f are the same.
        faces._activeFaces.push_back(int32_t(f));
        faces._activeFaceFlags.push_back(1);
        faces._weights.push_back(2.0f);
    }
    ZeroSnle();
    ASSERT_TRUE(soft::AssembleAsyncContact(All(), _s.Reg(), _s.entity));
    EXPECT_NEAR(ResidualNorm(), 2.0 * plain, 1e-5 * plain);
    // Energy and residual are both linear in the face weight, so each doubles. The tolerances are
    // relative to the unweighted values.
    EXPECT_NEAR(Snle().objective, 2.0 * plainEnergy, 1e-6 * plainEnergy);
}

} // namespace
} // namespace tarvo
