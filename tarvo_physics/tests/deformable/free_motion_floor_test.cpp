// A body of nodes moving freely has nothing but its inertia to resist the motion: a residual that
// the stop test takes for rounding must still leave it where a tight solve puts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"

#include "shell/shell_sheets.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

struct FreeBody {
    testing::ContextPtr context;
    Scene* scene = nullptr;
    Actor* actor = nullptr;
    bool isRod = false;

    std::vector<float> Positions() {
        if (isRod) {
            auto& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
            const entt::entity e = entt::entity(actor->GetHandle().GetEntityValue());
            const auto& polyline = reg.get<CPolylineMesh>(e);
            const auto& u = reg.get<CRodPose<TimeStep::Current>>(e).value.displacements;
            std::vector<float> out;
            for (int i = 0; i < polyline.NumNodes(); ++i) {
                for (int k = 0; k < 3; ++k) {
                    out.push_back(polyline.nodes[size_t(i)][k] + u[4 * i + k]);
                }
            }
            return out;
        }
        Error error;
        const Span<const float> p = actor->GetNodePositions(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return std::vector<float>(p.begin(), p.end());
    }
};

// An 11 x 11 sheet of the drape's cloth, 0.5 m wide in the plane z = 1.
void AddSheet(FreeBody& body) {
    Error error;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(11, 0.5f, 1.0f);
    body.actor = experimental::CreateShellActor(body.scene, testing::DrapeSheetParams(body.context.get(), sheet, error),
                                                error);
    ASSERT_NE(body.actor, nullptr) << error.GetMessage();
    body.actor->RegisterQuery(QueryType::NodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
}

// A stiff rod of ten 1 cm segments along x at z = 1.
void AddRod(FreeBody& body) {
    std::vector<Vec3> line;
    for (int i = 0; i < 11; ++i) {
        line.push_back({0.01f * float(i), 0.0f, 1.0f});
    }
    Error error;
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(body.context.get(), Span<const Vec3>(line.data(), line.size()),
                                                     Span<const Vec3>(), false, error);
    params.material = testing::BeamRodMaterial();
    params.segmentElementType = SegmentElementType::P1Q2;
    params.hasGravity = true;
    body.actor = experimental::CreateRodActor(body.scene, params, error);
    ASSERT_NE(body.actor, nullptr) << error.GetMessage();
    body.isRod = true;
}

struct Case {
    const char* name;
    std::function<void(FreeBody&)> add;
    // The push: the only load is a gravity along it.
    Vec3 push;
};

// The body pushed by `push` for `steps` steps of 1/240 s; `tight` solves every stage on the
// global residual down to where the iterations stop changing it.
std::vector<float> Pushed(const Case& c, int steps, bool tight) {
    FreeBody body;
    body.context.reset(CreateContext(0));
    body.scene = body.context->CreateScene("free");
    body.scene->SetGravity(c.push);
    c.add(body);
    if (body.actor == nullptr) {
        return {};
    }
    if (tight) {
        SolverParams solver = body.scene->GetSolverParams();
        solver.nonLinearSolver.convergenceMode = NonLinearSolverConvergenceMode::Global;
        solver.nonLinearSolver.absTol = 0.0f;
        solver.nonLinearSolver.relTol = 0.0f;
        solver.nonLinearSolver.maxIter = 8;
        Error error;
        body.scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    for (int k = 0; k < steps; ++k) {
        body.scene->Step(1.0 / 240.0);
    }
    return body.Positions();
}

TEST(FreeMotionFloor, AFreeBodyPushedAlongAFreeMotionStaysWhereATightSolvePutsIt) {
    const Case cases[] = {
        {"sheet pushed in its plane", AddSheet, {2.0f, 0.0f, 0.0f}},
        {"sheet pushed across its plane", AddSheet, {0.0f, 0.0f, -2.0f}},
        {"sheet pushed along a diagonal", AddSheet, {1.0f, 1.0f, 1.0f}},
        {"stiff rod pushed sideways", AddRod, {0.0f, 2.0f, 0.0f}},
        {"stiff rod pushed along its axis", AddRod, {2.0f, 0.0f, 0.0f}},
    };
    const int steps = 48;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> ours = Pushed(c, steps, false);
        const std::vector<float> tight = Pushed(c, steps, true);
        ASSERT_EQ(ours.size(), tight.size());
        ASSERT_FALSE(ours.empty());
        // The push carried the body some centimetres: its rounding is a few 1e-8 m.
        const double t = steps / 240.0;
        const double travelled = 0.5 * 2.0 * t * t;
        float drift = 0.0f;
        for (size_t i = 0; i < ours.size(); ++i) {
            drift = std::max(drift, std::abs(ours[i] - tight[i]));
        }
        EXPECT_LT(drift, 1e-6f) << "after " << travelled << " m";
    }
}

} // namespace
} // namespace tarvo
