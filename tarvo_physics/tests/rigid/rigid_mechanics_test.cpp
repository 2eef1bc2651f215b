// Rigid bodies against the mechanics they model, through the public interface with the default
// solver settings: sliding with Coulomb friction at every step size, free rotation that keeps (or
// with Backward Euler only loses) its energy, a ball that bounces and comes to rest, and a step
// whose callback throws.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr double kPi = 3.14159265358979323846;

double Dot(const Vec3& a, const Vec3& b) {
    return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

// An icosahedron refined `levels` times onto the sphere of the given radius.
ShapeHandle Icosphere(Context* context, float radius, int levels) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> v = {{-1, t, 0}, {1, t, 0},  {-1, -t, 0}, {1, -t, 0},
                                            {0, -1, t}, {0, 1, t},  {0, -1, -t}, {0, 1, -t},
                                            {t, 0, -1}, {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<int, int>, int> midpoints;
        const auto midpoint = [&](int a, int b) {
            const auto key = std::minmax(a, b);
            const auto found = midpoints.find(key);
            if (found != midpoints.end()) {
                return found->second;
            }
            v.push_back({(v[a][0] + v[b][0]) / 2, (v[a][1] + v[b][1]) / 2, (v[a][2] + v[b][2]) / 2});
            return midpoints[key] = int(v.size()) - 1;
        };
        std::vector<std::array<int, 3>> finer;
        for (const auto& tri : f) {
            const int ab = midpoint(tri[0], tri[1]);
            const int bc = midpoint(tri[1], tri[2]);
            const int ca = midpoint(tri[2], tri[0]);
            finer.push_back({tri[0], ab, ca});
            finer.push_back({tri[1], bc, ab});
            finer.push_back({tri[2], ca, bc});
            finer.push_back({ab, bc, ca});
        }
        f = std::move(finer);
    }
    std::vector<float> coordinates;
    for (const auto& p : v) {
        const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (int k = 0; k < 3; ++k) {
            coordinates.push_back(float(radius * p[size_t(k)] / n));
        }
    }
    std::vector<int> triangles;
    for (const auto& tri : f) {
        triangles.insert(triangles.end(), tri.begin(), tri.end());
    }
    Error error;
    const ShapeHandle shape = context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                                          Span<const int>(triangles.data(), triangles.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return shape;
}

Actor* StaticPlane(Context* context, Scene* scene, const Vec3& normal, float mu) {
    Error error;
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape(normal, 0.0f, error);
    ground.contact.coulombFrictionCoefficient = mu;
    Actor* actor = scene->CreateRigidActor(ground, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

// Whether the last step's Newton solves ran to their iteration cap without converging.
bool EndedAtTheIterationCap(const Scene* scene) {
    const SolverStats stats = scene->GetSolverStats();
    return stats.worstConvergenceStatus == int32_t(ConvergenceStatus::Stopped) &&
           stats.maxNewtonIterations >= scene->GetSolverParams().nonLinearSolver.maxIter;
}

// ---- sliding with Coulomb friction

struct Slide {
    double meanAcceleration = 0.0;
    double distance = 0.0;
    int stepsAtTheCapAfterTenthOfASecond = 0;
};

// A 0.2 x 0.1 x 0.2 m box of 1 kg resting on a static plane tilted 20 degrees about z, both with
// Coulomb coefficient mu, released at rest and stepped for 2 s under gravity (0, -9.8, 0). The
// acceleration is measured down the slope.
Slide SlideDownTheSlope(double h, float mu) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("slope");
    scene->SetGravity({0.0f, -9.8f, 0.0f});
    const float angle = float(20.0 * kPi / 180.0);
    const Vec3 normal{-std::sin(angle), std::cos(angle), 0.0f};
    const Vec3 downhill{-std::cos(angle), -std::sin(angle), 0.0f};
    StaticPlane(context.get(), scene, normal, mu);
    Error error;
    RigidActorParams box;
    box.name = "box";
    box.mass = 1.0f;
    box.shape = testing::CenteredBoxShape(context.get(), {0.1f, 0.05f, 0.1f});
    box.contact.coulombFrictionCoefficient = mu;
    box.worldFromLocal.rotation = {0.0f, 0.0f, std::sin(angle / 2.0f), std::cos(angle / 2.0f)};
    box.worldFromLocal.translation = {normal[0] * 0.05f, normal[1] * 0.05f, 0.0f};
    Actor* body = scene->CreateRigidActor(box, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    Slide slide;
    const Vec3 start = body->GetCenterOfMassTransform(error).translation;
    const int steps = int(std::lround(2.0 / h));
    for (int i = 0; i < steps; ++i) {
        scene->Step(h);
        if ((i + 1) * h > 0.1 + 1e-9 && EndedAtTheIterationCap(scene)) {
            ++slide.stepsAtTheCapAfterTenthOfASecond;
        }
    }
    const Vec3 end = body->GetCenterOfMassTransform(error).translation;
    slide.distance = Dot({end[0] - start[0], end[1] - start[1], end[2] - start[2]}, downhill);
    slide.meanAcceleration = Dot(body->GetLinearVelocity(error), downhill) / (steps * h);
    return slide;
}

struct SlopeCase {
    double h;
    // Steps after the first 0.1 s whose solve may end at the iteration cap: at 1/60 s the slow
    // start of the slide (up to about 0.2 s) converges only linearly, at the rate the fitted
    // friction derivative along the slip leaves.
    int stepsAtTheCap;
};

class SlopeSlide : public ::testing::TestWithParam<SlopeCase> {};

TEST_P(SlopeSlide, ABoxSlidesDownATwentyDegreeSlopeAtTheAccelerationFrictionLeaves) {
    const double expected = 9.8 * (std::sin(20.0 * kPi / 180.0) - 0.3 * std::cos(20.0 * kPi / 180.0));
    const Slide slide = SlideDownTheSlope(GetParam().h, 0.3f);
    EXPECT_NEAR(slide.meanAcceleration, expected, 0.05 * expected);
    EXPECT_LE(slide.stepsAtTheCapAfterTenthOfASecond, GetParam().stepsAtTheCap);
}

INSTANTIATE_TEST_SUITE_P(StepSizes, SlopeSlide,
                         ::testing::Values(SlopeCase{1.0 / 60.0, 6}, SlopeCase{0.01, 0}, SlopeCase{0.005, 0},
                                           SlopeCase{0.002, 0}));

// Friction 0.5 holds the box: it only creeps in the regularised band below frictionFalloffVel.
TEST(SlopeHold, FrictionAboveTheSlopesTangentHoldsTheBox) {
    for (const double h : {0.01, 0.002}) {
        SCOPED_TRACE(h);
        const Slide slide = SlideDownTheSlope(h, 0.5f);
        EXPECT_LT(std::fabs(slide.distance), 0.012);
    }
}

// A box pushed along level ground at 2 m/s decelerates at mu g and then stays put.
TEST(FlatGroundSlide, APushedBoxDeceleratesAtMuGAndStops) {
    const double h = 0.01;
    const float mu = 0.4f;
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("push");
    scene->SetGravity({0.0f, -9.8f, 0.0f});
    StaticPlane(context.get(), scene, {0.0f, 1.0f, 0.0f}, mu);
    Error error;
    RigidActorParams box;
    box.mass = 1.0f;
    box.shape = testing::CenteredBoxShape(context.get(), {0.1f, 0.05f, 0.1f});
    box.contact.coulombFrictionCoefficient = mu;
    box.worldFromLocal.translation = {0.0f, 0.05f, 0.0f};
    box.linearVelocity = Vec3{2.0f, 0.0f, 0.0f};
    Actor* body = scene->CreateRigidActor(box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // The speed while it slides (above 0.5 m/s) against the time: a straight line of slope -mu g.
    double sumT = 0, sumV = 0, sumTT = 0, sumTV = 0;
    int samples = 0;
    for (int i = 0; i < 200; ++i) {
        scene->Step(h);
        const double v = body->GetLinearVelocity(error)[0];
        if (v > 0.5) {
            const double t = (i + 1) * h;
            sumT += t;
            sumV += v;
            sumTT += t * t;
            sumTV += t * v;
            ++samples;
        }
    }
    ASSERT_GT(samples, 10);
    const double slope = (samples * sumTV - sumT * sumV) / (samples * sumTT - sumT * sumT);
    EXPECT_NEAR(-slope, 0.4 * 9.8, 0.05 * 0.4 * 9.8);
    // Stopped after 2 s (the slide takes about 0.5 s), and it stays stopped.
    for (int i = 0; i < 100; ++i) {
        scene->Step(h);
        const Vec3 v = body->GetLinearVelocity(error);
        ASSERT_LT(std::sqrt(Dot(v, v)), 1e-3) << "step " << i;
    }
}

// ---- free rotation

struct Spin {
    double largestRise = 0.0;
    double largestChange = 0.0;
    double largestMomentumChange = 0.0;
};

// A 0.4 x 0.2 x 0.1 m brick of 1 kg spinning at (2, 3, 1) rad/s without gravity for 2 s: the
// relative changes of its kinetic energy and world angular momentum from their start.
Spin SpinABrick(IntegrationMethod method, double h) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("spin");
    scene->SetGravity({0.0f, 0.0f, 0.0f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = method;
    scene->SetSolverParams(solver, error);
    RigidActorParams brick;
    brick.mass = 1.0f;
    brick.shape = testing::CenteredBoxShape(context.get(), {0.2f, 0.1f, 0.05f});
    Actor* body = scene->CreateRigidActor(brick, error);
    body->SetVelocity({0.0f, 0.0f, 0.0f}, {2.0f, 3.0f, 1.0f}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    // Energy and momentum from the body-frame inertia turned into the world.
    const NdArray<float, 6> inertia = body->GetMomentOfInertia(error);
    const double body3[3][3] = {{inertia[0], inertia[1], inertia[2]},
                                {inertia[1], inertia[3], inertia[4]},
                                {inertia[2], inertia[4], inertia[5]}};
    const auto measure = [&](double& energy, std::array<double, 3>& momentum) {
        const Vec3 w = body->GetAngularVelocity(error);
        const Quaternion q = body->GetCenterOfMassTransform(error).rotation;
        const Vec3 columns[3] = {q.Rotate({1, 0, 0}), q.Rotate({0, 1, 0}), q.Rotate({0, 0, 1})};
        // L = R I R^T w.
        double local[3];
        for (int a = 0; a < 3; ++a) {
            local[a] = Dot(columns[a], w);
        }
        double bodyMomentum[3] = {};
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                bodyMomentum[a] += body3[a][b] * local[b];
            }
        }
        energy = 0.0;
        for (int k = 0; k < 3; ++k) {
            momentum[size_t(k)] = 0.0;
            for (int a = 0; a < 3; ++a) {
                momentum[size_t(k)] += columns[a][size_t(k)] * bodyMomentum[a];
            }
            energy += 0.5 * local[k] * bodyMomentum[k];
        }
    };
    double e0 = 0.0;
    std::array<double, 3> l0{};
    measure(e0, l0);
    const double l0Norm = std::sqrt(l0[0] * l0[0] + l0[1] * l0[1] + l0[2] * l0[2]);
    Spin spin;
    const int steps = int(std::lround(2.0 / h));
    for (int i = 0; i < steps; ++i) {
        scene->Step(h);
        double e = 0.0;
        std::array<double, 3> l{};
        measure(e, l);
        const double change = e / e0 - 1.0;
        spin.largestRise = std::max(spin.largestRise, change);
        spin.largestChange = std::max(spin.largestChange, std::fabs(change));
        const double dl = std::sqrt((l[0] - l0[0]) * (l[0] - l0[0]) + (l[1] - l0[1]) * (l[1] - l0[1]) +
                                    (l[2] - l0[2]) * (l[2] - l0[2]));
        spin.largestMomentumChange = std::max(spin.largestMomentumChange, dl / l0Norm);
    }
    return spin;
}

class BackwardEulerSpin : public ::testing::TestWithParam<double> {};

// Backward Euler damps the spin; rounding never gives energy back, however small the step.
TEST_P(BackwardEulerSpin, AFreeBrickNeverGainsEnergy) {
    const Spin spin = SpinABrick(IntegrationMethod::BackwardEuler, GetParam());
    EXPECT_LE(spin.largestRise, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(StepSizes, BackwardEulerSpin, ::testing::Values(0.01, 0.001, 0.00025));

TEST(SymplecticSpin, AFreeBrickKeepsItsEnergyAndMomentumAtAMillisecond) {
    const Spin spin = SpinABrick(IntegrationMethod::SymplecticDIRK22, 0.001);
    EXPECT_LT(spin.largestChange, 0.01);
    EXPECT_LT(spin.largestMomentumChange, 0.01);
}

// ---- a bouncing ball

class BallDrop : public ::testing::TestWithParam<double> {};

TEST_P(BallDrop, ABallDroppedOnTheGroundNeverGainsEnergyAndComesToRest) {
    const double h = GetParam();
    const float g = 9.8f;
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("ball");
    scene->SetGravity({0.0f, -g, 0.0f});
    StaticPlane(context.get(), scene, {0.0f, 1.0f, 0.0f}, 0.5f);
    Error error;
    RigidActorParams ball;
    ball.mass = 1.0f;
    ball.shape = Icosphere(context.get(), 0.1f, 2);
    ball.contact.coulombFrictionCoefficient = 0.5f;
    ball.worldFromLocal.translation = {0.0f, 1.0f, 0.0f};
    Actor* body = scene->CreateRigidActor(ball, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const NdArray<float, 6> inertia = body->GetMomentOfInertia(error);

    // Kinetic plus gravitational energy, from the centre of mass; the elastic energy of the
    // penetration is small against either and is left out.
    const auto energy = [&] {
        const Vec3 v = body->GetLinearVelocity(error);
        const Vec3 w = body->GetAngularVelocity(error);
        const double rotational = 0.5 * (inertia[0] * w[0] * w[0] + inertia[3] * w[1] * w[1] + inertia[5] * w[2] * w[2]);
        return 0.5 * Dot(v, v) + rotational + g * body->GetCenterOfMassTransform(error).translation[1];
    };
    const double e0 = energy();
    const int steps = int(std::lround(5.0 / h));
    for (int i = 0; i < steps; ++i) {
        scene->Step(h);
        ASSERT_LE(energy(), e0 + 1e-6 * std::fabs(e0)) << "step " << i;
    }
    const Vec3 v = body->GetLinearVelocity(error);
    EXPECT_LT(std::sqrt(Dot(v, v)), 1e-2);
    EXPECT_NEAR(body->GetCenterOfMassTransform(error).translation[1], 0.1f, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(StepSizes, BallDrop, ::testing::Values(0.01, 0.002));

// ---- a callback that throws

TEST(ThrowingCallback, TheExceptionReachesTheCallerAndTheSceneStepsOn) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = context->CreateScene("throws");
    Error error;
    RigidActorParams box;
    box.mass = 1.0f;
    box.shape = testing::CenteredBoxShape(context.get(), {0.1f, 0.1f, 0.1f});
    Actor* body = scene->CreateRigidActor(box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    for (const bool preStep : {true, false}) {
        SCOPED_TRACE(preStep);
        const auto thrower = [](const StepInfo&) { throw std::runtime_error("from a callback"); };
        const CallbackHandle handle = preStep ? scene->RegisterPreStepCallback("thrower", thrower, 0)
                                              : scene->RegisterPostStepCallback("thrower", thrower, 0);
        const float y = body->GetCenterOfMassTransform(error).translation[1];
        EXPECT_THROW(scene->Step(0.01), std::runtime_error);
        // The step is counted in the statistics; a post-step callback runs after the simulation.
        EXPECT_GT(scene->GetPerformanceStats().totalTime, 0.0);
        if (!preStep) {
            EXPECT_GT(scene->GetSolverStats().maxNewtonIterations, 0);
            EXPECT_LT(body->GetCenterOfMassTransform(error).translation[1], y);
        }
        scene->CancelCallback(handle);
        // This thread was unbound again: the next step binds it anew and simulates.
        const float before = body->GetCenterOfMassTransform(error).translation[1];
        scene->Step(0.01);
        EXPECT_LT(body->GetCenterOfMassTransform(error).translation[1], before);
    }
}

} // namespace
} // namespace tarvo
