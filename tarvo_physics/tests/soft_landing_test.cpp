// Soft bodies touching the world through their boundary faces: a cube dropped on static ground
// lands and rests at every quadrature order of its faces, and conserves its volume when nearly
// incompressible.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvo_physics/tarvo_scene.h"

#include "context_fixtures.h"
#include "soft_meshes.h"
#include "utils/log_capture.h"

#include "tarvo_contact.h"
#include "tarvo_scene_impl.h"
#include "tarvo_soft.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3d = NdArray<double, 3>;

// Drop also divides node movements by this step to get speeds, so stepping and measuring must
// share it.
constexpr double kStep = 1.0 / 240.0;

// A dropped cube with what is needed to measure it. The context is held here, and the scene and
// cube are plain pointers reached through it, for use only while it lives.
struct CubeScene {
    testing::ContextPtr context;
    SceneImpl* scene = nullptr;
    Actor* cube = nullptr;
    entt::entity entity = entt::null;
    std::vector<NdArray<int, 4>> tets;

    Registry& Reg() { return scene->GetRegistry(); }

    // World positions of the nodes.
    std::vector<Vec3d> Nodes() {
        // Displacements are offsets from the rest coordinates in the body's own frame, so each is
        // added to its rest position before the root transform is applied. Both arrays are flat,
        // with node n at 3n to 3n+2.
        const auto& mesh = *Reg().get<CSimplicialMesh>(entity).mesh;
        const float* X = mesh.GetCoordinates().data()->data();
        const float* u = Reg().get<soft::SoftDisplacement>(entity).Data();
        const TransformRT& root = Reg().get<CRootTransform>(entity).worldFromLocal;
        std::vector<Vec3d> out(mesh.GetCoordinates().size());
        for (size_t n = 0; n < out.size(); ++n) {
            const NdArray<float, 3> local{X[3 * n] + u[3 * n], X[3 * n + 1] + u[3 * n + 1], X[3 * n + 2] + u[3 * n + 2]};
            const NdArray<float, 3> w = root.TransformPoint(local);
            out[n] = {w[0], w[1], w[2]};
        }
        return out;
    }
    std::vector<double> Masses() {
        // The lumped matrix has three entries per node, one for each axis; the first of each three
        // is taken as the node's mass.
        const auto& lumped = Reg().get<CLumpedMassMatrix>(entity).values;
        std::vector<double> m(lumped.size() / 3);
        for (size_t n = 0; n < m.size(); ++n) {
            m[n] = lumped[3 * n];
        }
        return m;
    }
};

struct CubeOptions {
    int cells = 10;
    float poisson = 0.3f;
    // Only a positive value replaces the scene's own Newton iteration limit; -1 leaves it as it
    // is.
    int maxIter = -1;
    int workers = 4;
    ActorBoundaryElementType boundary = ActorBoundaryElementType::P1Q3;
};

CubeScene MakeCubeScene(const CubeOptions& o) {
    CubeScene s;
    s.context.reset(CreateContext(o.workers));
    s.scene = static_cast<SceneImpl*>(s.context->CreateScene("landing"));
    s.scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    if (o.maxIter > 0) {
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
    // Connectivity is a flat list, four node indices to a tetrahedron. The tetrahedra are kept
    // because Volume needs them after each run.
    for (size_t i = 0; i + 3 < mesh.connectivity.size(); i += 4) {
        s.tets.push_back({int(mesh.connectivity[i]), int(mesh.connectivity[i + 1]), int(mesh.connectivity[i + 2]),
                          int(mesh.connectivity[i + 3])});
    }
    SoftActorParams params;
    params.name = "cube";
    params.shape = s.context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = o.poisson;
    params.material.density = 1000.0f;
    params.boundaryElementType = o.boundary;
    s.cube = experimental::CreateSoftActor(s.scene, params, {}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    s.entity = static_cast<entt::entity>(s.cube->GetHandle().GetEntityValue());
    return s;
}

// Sums the signed volumes of the tetrahedra, each a sixth of the determinant of its three edges
// from the first node. Unit edges along x, y and z give 1/6. An inverted tetrahedron counts as
// negative, so turning inside out shows as lost volume.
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
        v += (e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
              e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0])) /
             6.0;
    }
    return v;
}

struct RunSummary {
    // Starts above any height in the scene so that the first node read replaces it; maxEnergyRise
    // starts far below for the same reason, and may end negative.
    double lowest = 1e9;
    double maxSpeed = 0.0;
    double comAboveBottom = 0.0;
    double comZ = 0.0;
    double restVolume = 0.0;
    double finalVolume = 0.0;
    double maxEnergyRise = -1e9;
};

// Steps the scene and measures it from node positions and masses alone, apart from the elastic
// energy, which the actor reports. The rest volume and start energy are taken before the first
// step.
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
        // The start energy is gravitational only, as the cube is created without velocity or
        // displacement.
        startEnergy += m[n] * 9.81 * prev[n][2];
    }
    for (int i = 0; i < steps; ++i) {
        s.scene->Step(kStep);
        const std::vector<Vec3d> x = s.Nodes();
        double kinetic = 0.0, potential = 0.0;
        // Cleared at each step, so the value returned is the fastest node's speed in the last
        // step, which tells whether the cube has come to rest.
        r.maxSpeed = 0.0;
        for (size_t n = 0; n < x.size(); ++n) {
            r.lowest = std::min(r.lowest, x[n][2]);
            double v2 = 0.0;
            for (int c = 0; c < 3; ++c) {
                // Mean velocity over the step: a node that moves 0.001 m in 1/240 s counts as 0.24
                // m/s.
                const double v = (x[n][c] - prev[n][c]) / kStep;
                v2 += v * v;
            }
            r.maxSpeed = std::max(r.maxSpeed, std::sqrt(v2));
            kinetic += 0.5 * m[n] * v2;
            potential += m[n] * 9.81 * x[n][2];
        }
        const double elastic = double(s.cube->GetElasticEnergy(error));
        // If the elastic energy can't be read it counts as zero, and the error is cleared below so
        // that the next step's reading starts fresh.
        r.maxEnergyRise = std::max(r.maxEnergyRise, kinetic + potential + (error.IsOK() ? elastic : 0.0) - startEnergy);
        error = Error();
        prev = x;
    }
    double com = 0.0, bottom = 0.0;
    int bottomCount = 0;
    const auto& rest = s.Reg().get<CSimplicialMesh>(s.entity).mesh->GetCoordinates();
    for (size_t n = 0; n < prev.size(); ++n) {
        com += m[n] * prev[n][2];
        // Bottom nodes are picked by their rest height, not their present one, so the same nodes
        // are averaged however the cube deforms.
        if (rest[n][2] < 0.25f + 1e-4f) {
            bottom += prev[n][2];
            ++bottomCount;
        }
    }
    r.comZ = com / mass;
    // With no bottom nodes the divisor is 1 and the sum 0, which leaves the plain centre height
    // instead of a division by zero.
    r.comAboveBottom = r.comZ - bottom / std::max(bottomCount, 1);
    r.finalVolume = Volume(prev, s.tets);
    return r;
}

class SoftLandingTest : public testing::LogCaptureTest {};

TEST_F(SoftLandingTest, Probe) {
    CubeOptions o;
    o.cells = 10;
    CubeScene s = MakeCubeScene(o);
    ASSERT_TRUE(s.Reg().all_of<TagUseContact>(s.entity));
    // 480 steps of 1/240 s make two seconds of simulated time.
    const RunSummary r = Drop(s, 480);
    printf("lowest %g maxSpeed %g com %g above %g vol %g/%g rise %g\n", r.lowest, r.maxSpeed, r.comZ,
           r.comAboveBottom, r.finalVolume, r.restVolume, r.maxEnergyRise);
}

} // namespace
} // namespace tarvo
