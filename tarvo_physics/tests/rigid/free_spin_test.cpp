// Free bodies turned on the rotation group (the experimental setting rotationOnGroup, the other
// solver settings at their defaults) turn as Euler's equations say under every integration method:
// a spinning cube or ball keeps its spin, a box about its major axis stays on it, one about its
// intermediate axis flips, keeping its energy and its world angular momentum.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "utils/round_surface_meshes.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

double Dot(const Vec3& a, const Vec3& b) {
    return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

double Norm(const Vec3& a) {
    return std::sqrt(Dot(a, a));
}

enum class Body { Cube, Ball };

// A scene without gravity stepped by `method`, its rigid bodies turned on the rotation group.
Scene* SpinScene(Context* context, IntegrationMethod method) {
    Scene* scene = context->CreateScene("spin");
    scene->SetGravity({0.0f, 0.0f, 0.0f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = method;
    solver.experimentalEval.rotationOnGroup = true;
    scene->SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// A 0.1 m cube of 1 kg, or a 5 cm mesh ball of 1 kg with the moment 2/5 m r^2.
Actor* CreateSpinner(Context* context, Scene* scene, Body body) {
    Error error;
    RigidActorParams params;
    params.mass = 1.0f;
    if (body == Body::Cube) {
        params.shape = testing::CenteredBoxShape(context, {0.05f, 0.05f, 0.05f});
    } else {
        const RoundSurfaceMesh mesh = MakeBallSurfaceMesh(0.05f, 17, 16);
        params.shape =
            context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                        Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
        const float moment = 0.4f * 0.05f * 0.05f;
        params.centerOfMass = Vec3{0.0f, 0.0f, 0.0f};
        params.momentOfInertia = NdArray<float, 6>{moment, 0.0f, 0.0f, moment, 0.0f, moment};
    }
    Actor* actor = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

struct SpinCase {
    Body body;
    float spin;
    IntegrationMethod method;
    double h;
};

std::string CaseName(const ::testing::TestParamInfo<SpinCase>& info) {
    const SpinCase& c = info.param;
    return std::string(c.body == Body::Cube ? "cube" : "ball") + "_" + std::to_string(int(c.spin)) + "rads_" +
           testing::MethodName(c.method) + "_" + std::to_string(int(std::lround(1.0 / c.h))) + "Hz";
}

class FreeSpin : public ::testing::TestWithParam<SpinCase> {};

// Spun about z and left alone for 2 s: |w| within 1 % of its start (2 % at 40 rad/s and 1/60 s),
// about the same axis.
TEST_P(FreeSpin, KeepsItsSpinForTwoSeconds) {
    const SpinCase& c = GetParam();
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = SpinScene(context.get(), c.method);
    Actor* body = CreateSpinner(context.get(), scene, c.body);
    ASSERT_NE(body, nullptr);
    Error error;
    body->SetVelocity({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, c.spin}, error);
    const int steps = int(std::lround(2.0 / c.h));
    for (int i = 0; i < steps; ++i) {
        scene->Step(c.h);
    }
    const Vec3 w = body->GetAngularVelocity(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::printf("%s: |w| %.4f of %.1f rad/s\n", CaseName(::testing::TestParamInfo<SpinCase>(c, 0)).c_str(), Norm(w),
                c.spin);
    const double bound = c.spin >= 40.0f && c.h > 0.01 ? 0.02 : 0.01;
    EXPECT_NEAR(Norm(w), c.spin, bound * c.spin);
    EXPECT_NEAR(w[2], c.spin, bound * c.spin);
}

std::vector<SpinCase> SpinCases() {
    std::vector<SpinCase> cases;
    for (const auto& [body, spin] :
         {std::pair{Body::Cube, 10.0f}, std::pair{Body::Cube, 40.0f}, std::pair{Body::Ball, 20.0f}}) {
        for (const IntegrationMethod method :
             {IntegrationMethod::BackwardEuler, IntegrationMethod::BDF2, IntegrationMethod::BDF3,
              IntegrationMethod::SymplecticDIRK12, IntegrationMethod::SymplecticDIRK22}) {
            for (const double h : {1.0 / 60.0, 0.01, 0.001}) {
                cases.push_back({body, spin, method, h});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CubesAndABall, FreeSpin, ::testing::ValuesIn(SpinCases()), CaseName);

// ---- a tumbling box

class FreeRootSpin : public ::testing::TestWithParam<SpinCase> {};

// A one-link robot, the cube on a Free root, spun about z and left alone for 2 s: as the cube, |w|
// within 1 % of its start (2 % at 40 rad/s and 1/60 s).
TEST_P(FreeRootSpin, KeepsItsSpinForTwoSeconds) {
    const SpinCase& c = GetParam();
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = SpinScene(context.get(), c.method);
    Error error;
    ArticulatedActorParams params;
    params.name = "cube on a free root";
    ArticulatedJointParams root;
    root.type = ArticulatedJointType::Free;
    params.joints = DynamicArray<ArticulatedJointParams>{root};
    ArticulatedLinkParams link;
    link.shape = testing::CenteredBoxShape(context.get(), {0.05f, 0.05f, 0.05f});
    link.mass = 1.0f;
    params.links = DynamicArray<ArticulatedLinkParams>{link};
    params.jointVelocities = DynamicArray<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, c.spin};
    Actor* robot = scene->CreateArticulatedActor(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* cube = scene->GetActor(robot->GetNestedLinkActors(error)[0]);
    ASSERT_NE(cube, nullptr);
    EXPECT_NEAR(cube->GetAngularVelocity(error)[2], c.spin, 1e-3f * c.spin);
    const int steps = int(std::lround(2.0 / c.h));
    for (int i = 0; i < steps; ++i) {
        scene->Step(c.h);
    }
    const Vec3 w = cube->GetAngularVelocity(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::printf("robot %s: |w| %.4f of %.1f rad/s\n", CaseName(::testing::TestParamInfo<SpinCase>(c, 0)).c_str(),
                Norm(w), c.spin);
    const double bound = c.spin >= 40.0f && c.h > 0.01 ? 0.02 : 0.01;
    EXPECT_NEAR(Norm(w), c.spin, bound * c.spin);
    EXPECT_NEAR(w[2], c.spin, bound * c.spin);
}

std::vector<SpinCase> CubeSpinCases() {
    std::vector<SpinCase> cases;
    for (const SpinCase& c : SpinCases()) {
        if (c.body == Body::Cube) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OneLinkRobot, FreeRootSpin, ::testing::ValuesIn(CubeSpinCases()), CaseName);

struct Tumble {
    double largestEnergyChange = 0.0;
    double largestMomentumChange = 0.0;
    double largestRise = 0.0;
    // The body-frame spin at the end, and the first time its component along the set axis
    // changed sign (-1 when it never did).
    Vec3 bodySpin{};
    double firstFlip = -1.0;
    double axisDegrees = 0.0;
};

// A 0.4 x 0.2 x 0.1 m box of 1 kg spun at `w` (body frame, set at the identity) for `seconds`.
Tumble TumbleABox(IntegrationMethod method, double h, const Vec3& w, int axis, double seconds) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = SpinScene(context.get(), method);
    Error error;
    RigidActorParams params;
    params.mass = 1.0f;
    params.shape = testing::CenteredBoxShape(context.get(), {0.2f, 0.1f, 0.05f});
    Actor* body = scene->CreateRigidActor(params, error);
    body->SetVelocity({0.0f, 0.0f, 0.0f}, w, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const NdArray<float, 6> inertia = body->GetMomentOfInertia(error);
    const double k[3] = {inertia[0], inertia[3], inertia[5]};
    Tumble out;
    const auto measure = [&](double& energy, std::array<double, 3>& momentum, Vec3& local, Vec3& bodyAxis) {
        const Vec3 spin = body->GetAngularVelocity(error);
        const Quaternion q = body->GetCenterOfMassTransform(error).rotation;
        const Vec3 columns[3] = {q.Rotate({1, 0, 0}), q.Rotate({0, 1, 0}), q.Rotate({0, 0, 1})};
        energy = 0.0;
        momentum = {};
        for (int a = 0; a < 3; ++a) {
            local[size_t(a)] = float(Dot(columns[a], spin));
            energy += 0.5 * k[a] * local[size_t(a)] * local[size_t(a)];
            for (int j = 0; j < 3; ++j) {
                momentum[size_t(j)] += columns[a][size_t(j)] * k[a] * local[size_t(a)];
            }
        }
        bodyAxis = columns[axis];
    };
    double e0 = 0.0;
    std::array<double, 3> l0{};
    Vec3 local0{};
    Vec3 axis0{};
    measure(e0, l0, local0, axis0);
    const double l0Norm = std::sqrt(l0[0] * l0[0] + l0[1] * l0[1] + l0[2] * l0[2]);
    const int steps = int(std::lround(seconds / h));
    for (int i = 0; i < steps; ++i) {
        scene->Step(h);
        double e = 0.0;
        std::array<double, 3> l{};
        Vec3 local{};
        Vec3 bodyAxis{};
        measure(e, l, local, bodyAxis);
        const double change = e / e0 - 1.0;
        out.largestRise = std::max(out.largestRise, change);
        out.largestEnergyChange = std::max(out.largestEnergyChange, std::fabs(change));
        double dl = 0.0;
        for (size_t j = 0; j < 3; ++j) {
            dl += (l[j] - l0[j]) * (l[j] - l0[j]);
        }
        out.largestMomentumChange = std::max(out.largestMomentumChange, std::sqrt(dl) / l0Norm);
        if (out.firstFlip < 0.0 && local[size_t(axis)] * local0[size_t(axis)] < 0.0f) {
            out.firstFlip = (i + 1) * h;
        }
        out.bodySpin = local;
        // The body axis against the world momentum it started along.
        const double along = (bodyAxis[0] * l0[0] + bodyAxis[1] * l0[1] + bodyAxis[2] * l0[2]) / l0Norm;
        out.axisDegrees = std::acos(std::min(1.0, std::fabs(along))) * 180.0 / 3.14159265358979;
    }
    return out;
}

class TumblingBox : public ::testing::TestWithParam<IntegrationMethod> {};

// Under every method the box spun about its intermediate axis flips as Euler's equations say (the
// body-frame spin along that axis changes sign, first near 2.5 s) and never gains energy.
TEST_P(TumblingBox, AboutItsIntermediateAxisFlipsWithoutGainingEnergy) {
    const Tumble t = TumbleABox(GetParam(), 0.01, {0.01f, 5.0f, 0.0f}, 1, 5.0);
    std::printf("%s intermediate: flip at %.3f s, energy %.5f (rise %.5f), momentum %.5f\n", testing::MethodName(GetParam()),
                t.firstFlip, t.largestEnergyChange, t.largestRise, t.largestMomentumChange);
    EXPECT_GT(t.firstFlip, 2.2);
    EXPECT_LT(t.firstFlip, 2.8);
    EXPECT_LT(t.largestRise, 5e-4);
}

// About its major axis it stays on it under every method: |w| within 1 %, energy within 1 %.
TEST_P(TumblingBox, AboutItsMajorAxisKeepsItsSpin) {
    const Tumble t = TumbleABox(GetParam(), 0.01, {0.05f, 0.0f, 5.0f}, 2, 5.0);
    std::printf("%s major: |w| %.4f, axis %.3f deg, energy %.5f (rise %.5f), momentum %.5f\n", testing::MethodName(GetParam()),
                Norm(t.bodySpin), t.axisDegrees, t.largestEnergyChange, t.largestRise, t.largestMomentumChange);
    EXPECT_NEAR(Norm(t.bodySpin), std::hypot(0.05, 5.0), 0.01 * 5.0);
    EXPECT_LT(t.largestEnergyChange, 0.01);
    EXPECT_LT(t.axisDegrees, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Methods, TumblingBox,
                         ::testing::Values(IntegrationMethod::BackwardEuler, IntegrationMethod::BDF2,
                                           IntegrationMethod::BDF3, IntegrationMethod::SymplecticDIRK12,
                                           IntegrationMethod::SymplecticDIRK22),
                         [](const ::testing::TestParamInfo<IntegrationMethod>& info) { return testing::MethodName(info.param); });

// Under Backward Euler at h = 0.01 s the tumble keeps what Euler's equations keep: about
// the major axis its axis within 1 degree of the momentum and its energy within 1 %; about the
// intermediate axis its energy within 5 % and its world angular momentum within 2 % over the flip.
TEST(TumblingBoxUnderBackwardEuler, KeepsItsEnergyAndWorldAngularMomentum) {
    const Tumble major = TumbleABox(IntegrationMethod::BackwardEuler, 0.01, {0.05f, 0.0f, 5.0f}, 2, 5.0);
    EXPECT_LT(major.axisDegrees, 1.0);
    EXPECT_LT(major.largestEnergyChange, 0.01);
    const Tumble flip = TumbleABox(IntegrationMethod::BackwardEuler, 0.01, {0.01f, 5.0f, 0.0f}, 1, 5.0);
    EXPECT_LT(flip.largestEnergyChange, 0.05);
    EXPECT_LT(flip.largestMomentumChange, 0.02);
}

// ---- on the floor

// A static plane z = 0, friction 0.5.
void AddFloor(Context* context, Scene* scene) {
    Error error;
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.contact.coulombFrictionCoefficient = 0.5f;
    scene->CreateRigidActor(ground, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

class RollingBall : public ::testing::TestWithParam<ColliderType> {};

// A 5 cm mesh ball of 1 kg set rolling at 1 m/s (w = v / r) on the level floor, turned on the
// rotation group, keeps rolling: after 2 s its centre within 1 mm of where it rests and its speed
// above 0.9 m/s (0.40 m/s with the chord; what it still loses goes at the contact).
TEST_P(RollingBall, KeepsRollingOnALevelFloor) {
    constexpr float kRadius = 0.05f;
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("rolling");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    testing::TurnRigidBodiesOnTheGroup(scene);
    AddFloor(context.get(), scene);
    Error error;
    const RoundSurfaceMesh mesh = MakeBallSurfaceMesh(kRadius, 33, 32);
    RigidActorParams params;
    params.mass = 1.0f;
    params.colliderType = GetParam();
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    const float moment = 0.4f * kRadius * kRadius;
    params.centerOfMass = Vec3{0.0f, 0.0f, 0.0f};
    params.momentOfInertia = NdArray<float, 6>{moment, 0.0f, 0.0f, moment, 0.0f, moment};
    params.worldFromLocal.translation = {0.0f, 0.0f, kRadius};
    Actor* ball = scene->CreateRigidActor(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Settled at rest first: the height it rests at.
    for (int i = 0; i < 20; ++i) {
        scene->Step(0.01);
    }
    const float rest = ball->GetCenterOfMassTransform(error).translation[2];
    ball->SetVelocity({1.0f, 0.0f, 0.0f}, {0.0f, 1.0f / kRadius, 0.0f}, error);
    for (int i = 0; i < 200; ++i) {
        scene->Step(0.01);
    }
    const Vec3 v = ball->GetLinearVelocity(error);
    const Vec3 w = ball->GetAngularVelocity(error);
    const float height = ball->GetCenterOfMassTransform(error).translation[2];
    std::printf("collider %d: speed %.4f m/s, rim %.4f m/s, height %.5f m (rest %.5f m)\n", int(GetParam()), Norm(v),
                Norm(w) * kRadius, height, rest);
    EXPECT_GT(Norm(v), 0.9);
    EXPECT_LE(Norm(v), 1.0);
    EXPECT_NEAR(height, rest, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Colliders, RollingBall, ::testing::Values(ColliderType::Auto, ColliderType::Sphere),
                         [](const ::testing::TestParamInfo<ColliderType>& info) {
                             return info.param == ColliderType::Sphere ? "Sphere" : "Default";
                         });

// A 0.1 m cube of 1 kg thrown at 1 m/s across and 10 rad/s of spin onto the floor from 0.3 m
// tumbles and comes to rest, its energy (kinetic, rotational about the world inertia, and
// gravitational) never above where it started and no step raising it by more than the penetration's
// elastic energy, which is left out, hands back (0.5 % of the start).
TEST(ThrownSpinningCube, TumblesToRestWithoutAStepRaisingItsEnergy) {
    constexpr float kGravity = 9.81f;
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("thrown");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    testing::TurnRigidBodiesOnTheGroup(scene);
    AddFloor(context.get(), scene);
    Actor* cube = CreateSpinner(context.get(), scene, Body::Cube);
    ASSERT_NE(cube, nullptr);
    Error error;
    cube->SetCenterOfMassTransform({Quaternion{}, Vec3{0.0f, 0.0f, 0.3f}}, error);
    cube->SetVelocity({1.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 0.0f}, error);
    const NdArray<float, 6> inertia = cube->GetMomentOfInertia(error);
    const auto energy = [&] {
        const Vec3 v = cube->GetLinearVelocity(error);
        const Vec3 w = cube->GetAngularVelocity(error);
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        const Vec3 columns[3] = {pose.rotation.Rotate({1, 0, 0}), pose.rotation.Rotate({0, 1, 0}),
                                 pose.rotation.Rotate({0, 0, 1})};
        double rotational = 0.0;
        const double k[3] = {inertia[0], inertia[3], inertia[5]};
        for (int a = 0; a < 3; ++a) {
            const double along = Dot(columns[a], w);
            rotational += 0.5 * k[a] * along * along;
        }
        return 0.5 * Dot(v, v) + rotational + kGravity * pose.translation[2];
    };
    double last = energy();
    const double start = last;
    double largestRise = 0.0;
    double largest = start;
    for (int i = 0; i < 300; ++i) {
        scene->Step(0.01);
        const double e = energy();
        largestRise = std::max(largestRise, e - last);
        largest = std::max(largest, e);
        last = e;
    }
    std::printf("thrown cube: energy %.4f J of %.4f J, largest rise %.2e J\n", last, start, largestRise);
    EXPECT_LE(largest, start * (1.0 + 1e-6));
    EXPECT_LT(largestRise, 5e-3 * start);
    EXPECT_LT(Norm(cube->GetLinearVelocity(error)), 1e-2);
    EXPECT_LT(Norm(cube->GetAngularVelocity(error)), 1e-1);
}

} // namespace
} // namespace tarvo
