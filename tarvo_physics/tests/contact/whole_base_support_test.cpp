// A box stands on its whole base: on a tilting plank it falls over at the angle its base and height
// give, whatever its size and collider; pushed at its centre it slides or tips as a rigid block
// does; and a small body rests on a surface rather than in it or over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "testing/furniture_meshes.h"

namespace tarvo {
namespace {

using testing::Tilt;

constexpr float kGravity = 9.81f;
constexpr float kDegree = 3.14159265f / 180.0f;

// Gravity tilted by `angle` about the y axis: the plank, left level, feels it as a plank tilted
// by that angle towards -x.
NdArray<float, 3> TiltedGravity(float angle) {
    return {-kGravity * std::sin(angle), 0.0f, -kGravity * std::cos(angle)};
}

// A static plank of triangles 1 m wide and 0.05 m thick, its top at z = 0, reaching from x = 0.5
// down to 0.5 - length, with the collider given.
Actor* CreatePlank(Scene* scene, Context* context, ColliderType collider, float mu, Error& error, float length = 1.0f) {
    RigidActorParams params;
    params.name = "plank";
    params.isStatic = true;
    params.shape = testing::BoxSurfaceShape(context, {0.5f - length, -0.5f, -0.05f}, {length, 1.0f, 0.05f}, error);
    params.colliderType = collider;
    params.contact.coulombFrictionCoefficient = mu;
    return scene->CreateRigidActor(params, error);
}

// A 1 kg box of the size, its base on z = base at x, with the collider given.
Actor* CreateBox(Scene* scene, Context* context, const std::array<float, 3>& size, float base, ColliderType collider,
                 float mu, Error& error, float x = 0.0f) {
    RigidActorParams params;
    params.name = "box";
    params.shape = testing::BoxSurfaceShape(context, {-0.5f * size[0], -0.5f * size[1], -0.5f * size[2]},
                                            {size[0], size[1], size[2]}, error);
    params.worldFromLocal.translation = {x, 0.0f, base + 0.5f * size[2]};
    params.colliderType = collider;
    params.mass = 1.0f;
    params.contact.coulombFrictionCoefficient = mu;
    params.contact.bandFollowsBodySize = true;
    return scene->CreateRigidActor(params, error);
}

struct Tipping {
    // The plank's tilt at which the box's centre of mass came over its downhill edge (tilt plus
    // lean reaching atan(base / height)); NaN if it never did.
    float fallTilt = std::nanf("");
    // The largest lean while the tilt was 2 degrees or more short of atan(base / height).
    float earlyLean = 0.0f;
    float endLean = 0.0f;
    int diverged = 0;
};

// The box rests 0.25 s on the level plank, the plank turns at 30 degrees a second to 4 degrees
// short of the box's angle, rests there 0.2 s, then turns at 4 degrees a second to 2.5 degrees past
// it, friction 1.5 throughout.
Tipping TipOnTiltingPlank(const std::array<float, 3>& size, ColliderType collider, double step) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("tilting plank");
    Error error;
    const float angle = std::atan2(size[0], size[2]);
    const float start = angle - 4.0f * kDegree;
    scene->SetGravity(TiltedGravity(0.0f));
    CreatePlank(scene, context.get(), collider, 1.5f, error);
    Actor* box = CreateBox(scene, context.get(), size, 0.0f, collider, 1.5f, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Tipping out;
    if (box == nullptr) {
        return out;
    }
    const double fast = 0.25 + start / (30.0 * kDegree);
    const double slow = fast + 0.2;
    const double end = slow + 6.5 / 4.0;
    const auto tiltAt = [&](double t) {
        if (t < slow) {
            return std::clamp(float(30.0 * kDegree * (t - 0.25)), 0.0f, start);
        }
        return start + float(4.0 * kDegree * (t - slow));
    };
    for (int s = 0; s < int(std::lround(end / step)) && error.IsOK(); ++s) {
        const float tilt = tiltAt((s + 1) * step);
        scene->SetGravity(TiltedGravity(tilt));
        scene->Step(step);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == int(ConvergenceStatus::Diverged) ? 1 : 0;
        const float lean = Tilt(box->GetCenterOfMassTransform(error));
        if (tilt <= angle - 2.0f * kDegree) {
            out.earlyLean = std::max(out.earlyLean, lean);
        }
        if (std::isnan(out.fallTilt) && tilt + lean >= angle) {
            out.fallTilt = tilt;
        }
        out.endLean = lean;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// Cubes of 5, 10 and 20 cm and boxes two and three times as tall as wide fall over within a
// degree of atan(base / height), standing upright (under 0.01 rad) until 2 degrees before it, with
// every collider a triangle mesh box takes and at the studio's steps. Their support is their whole
// base: with the contact band fixed in length a 5 cm cube fell at 33 degrees.
TEST(WholeBaseSupport, BoxesOnATiltingPlankFallOverAtTheAngleTheirBaseAndHeightGive) {
    const std::array<float, 3> sizes[] = {{0.05f, 0.05f, 0.05f}, {0.1f, 0.1f, 0.1f}, {0.2f, 0.2f, 0.2f},
                                          {0.1f, 0.1f, 0.2f},    {0.1f, 0.1f, 0.3f}, {0.2f, 0.2f, 0.4f}};
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh}) {
        for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
            for (const auto& size : sizes) {
                SCOPED_TRACE(::testing::Message() << size[0] << " x " << size[1] << " x " << size[2] << " m, "
                                                  << testing::ColliderName(collider) << ", h " << step);
                const float angle = std::atan2(size[0], size[2]) / kDegree;
                const Tipping tip = TipOnTiltingPlank(size, collider, step);
                std::printf("%.2f x %.2f x %.2f m box, %s, h %.4f: falls over at %.2f degrees (atan %.2f), leaning "
                            "at most %.4f rad until 2 degrees before, %.3f at the end\n",
                            size[0], size[1], size[2], testing::ColliderName(collider), step, tip.fallTilt / kDegree,
                            angle, tip.earlyLean, tip.endLean);
                EXPECT_NEAR(tip.fallTilt / kDegree, angle, 1.0f);
                EXPECT_LT(tip.earlyLean, 0.01f);
                EXPECT_GT(tip.endLean, 0.2f);
                EXPECT_EQ(tip.diverged, 0);
            }
        }
    }
}

struct Push {
    // The push at which the cube was sliding at 1 cm/s (frictionFalloffVel), and at which it had
    // turned 0.02 rad.
    float slideForce = std::nanf("");
    float tipForce = std::nanf("");
    // The largest turn until the push was 10 % past the slide.
    float turnWhileSliding = 0.0f;
};

// The 0.1 m, 1 kg cube on the level plank, pushed along x at its centre by a force rising 1 N/s
// from 0.8 of the least of mu m g and m g (where a rigid block neither slides nor tips) for 4 s.
Push PushAtTheCentre(float mu, double step) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("pushed cube");
    scene->SetGravity(TiltedGravity(0.0f));
    Error error;
    CreatePlank(scene, context.get(), ColliderType::Auto, mu, error);
    Actor* cube = CreateBox(scene, context.get(), {0.1f, 0.1f, 0.1f}, 0.0f, ColliderType::Auto, mu, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Push out;
    if (cube == nullptr) {
        return out;
    }
    for (int s = 0; s < int(std::lround(0.2 / step)); ++s) {
        scene->Step(step);
    }
    const float first = 0.8f * std::min(mu, 1.0f) * kGravity;
    for (int s = 0; s < int(std::lround(4.0 / step)) && error.IsOK(); ++s) {
        const float force = first + float((s + 1) * step);
        const int dofs[] = {0};
        const float forces[] = {force};
        cube->SetExternalForcesOnDofs(dofs, forces, error);
        scene->Step(step);
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        const float turn = Tilt(pose);
        if (std::isnan(out.slideForce) && cube->GetLinearVelocity(error)[0] > 0.01f) {
            out.slideForce = force;
        }
        if (std::isnan(out.tipForce) && turn > 0.02f) {
            out.tipForce = force;
        }
        if (std::isnan(out.slideForce) || force < 1.1f * out.slideForce) {
            out.turnWhileSliding = std::max(out.turnWhileSliding, turn);
        }
        if (!std::isnan(out.tipForce)) {
            break;
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// At friction 0.5 the cube slides at mu m g, upright; at 1.5 it tips at m g, where its weight's
// moment about the leading edge no longer holds the push's (a cube pushed at half its height).
TEST(WholeBaseSupport, ACubePushedAtItsCentreSlidesOrTipsAsARigidBlockDoes) {
    for (const double step : {0.01, 1.0 / 240.0}) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        const Push sliding = PushAtTheCentre(0.5f, step);
        const Push tipping = PushAtTheCentre(1.5f, step);
        std::printf("h %.4f: at mu 0.5 slides at %.3f m g (turned %.4f rad), at mu 1.5 tips at %.3f m g\n", step,
                    sliding.slideForce / kGravity, sliding.turnWhileSliding, tipping.tipForce / kGravity);
        EXPECT_NEAR(sliding.slideForce, 0.5f * kGravity, 0.05f * 0.5f * kGravity);
        EXPECT_LT(sliding.turnWhileSliding, 0.01f);
        EXPECT_NEAR(tipping.tipForce, kGravity, 0.05f * kGravity);
    }
}

// On a 35 degree slope a 0.1 m cube of friction 1.0 on a plank of the default 0.5 (the pair's
// sqrt(0.5), just above tan 35 degrees) set sliding down it at 1 m/s slides on upright for 2 s: a
// rigid block sliding there needs its normal force at 0.71 of its half-width from its centre. The
// cube rests first on the level plank, which then turns to the slope at 30 degrees a second.
TEST(WholeBaseSupport, ACubeSlidingDownASlopeSlidesWithoutTurning) {
    const double step = 0.01;
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("slope");
    const float slope = 35.0f * kDegree;
    scene->SetGravity(TiltedGravity(0.0f));
    Error error;
    CreatePlank(scene, context.get(), ColliderType::Auto, 0.5f, error, 4.0f);
    Actor* cube = CreateBox(scene, context.get(), {0.1f, 0.1f, 0.1f}, 0.0f, ColliderType::Auto, 1.0f, error, 0.4f);
    ASSERT_NE(cube, nullptr) << error.GetMessage();
    const int turning = int(std::lround((0.25 + slope / (30.0 * kDegree)) / step));
    for (int s = 0; s < turning && error.IsOK(); ++s) {
        scene->SetGravity(TiltedGravity(std::clamp(float(30.0 * kDegree * ((s + 1) * step - 0.25)), 0.0f, slope)));
        scene->Step(step);
    }
    const float x0 = cube->GetCenterOfMassTransform(error).translation[0];
    cube->SetVelocity({-1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    float turned = 0.0f;
    for (int s = 0; s < int(std::lround(2.0 / step)) && error.IsOK(); ++s) {
        scene->Step(step);
        turned = std::max(turned, Tilt(cube->GetCenterOfMassTransform(error)));
    }
    const float travel = x0 - cube->GetCenterOfMassTransform(error).translation[0];
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    std::printf("cube sliding down 35 degrees at mu 1.0 / 0.5: slid %.3f m in 2 s, turned at most %.4f rad\n", travel,
                turned);
    EXPECT_GT(travel, 1.0f);
    EXPECT_LT(turned, 0.05f);
}

struct Resting {
    // The gap between the body's lowest point and the surface at the end (negative: inside it).
    float gap = 0.0f;
    int diverged = 0;
    int converged = 0;
    int steps = 0;
};

// Steps the scene 1 s and measures the body's lowest point (the least of its points, in its own
// frame about its centre of mass) against the surface at z = top.
Resting RestOn(Scene* scene, Actor* body, const std::vector<NdArray<float, 3>>& points, float top, double step) {
    Resting out;
    Error error;
    for (int s = 0; s < int(std::lround(1.0 / step)) && error.IsOK(); ++s) {
        scene->Step(step);
        const int status = scene->GetSolverStats().worstConvergenceStatus;
        out.diverged += status == int(ConvergenceStatus::Diverged) ? 1 : 0;
        out.converged += status == int(ConvergenceStatus::Converged) ? 1 : 0;
        ++out.steps;
    }
    const TransformRT pose = body->GetCenterOfMassTransform(error);
    float lowest = 1e9f;
    for (const NdArray<float, 3>& p : points) {
        lowest = std::min(lowest, pose.TransformPoint(p)[2]);
    }
    out.gap = lowest - top;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// The corners of a cube of edge `edge` about its centre.
std::vector<NdArray<float, 3>> CubeCorners(float edge) {
    std::vector<NdArray<float, 3>> out;
    for (int k = 0; k < 8; ++k) {
        out.push_back({(k & 1 ? 0.5f : -0.5f) * edge, (k & 2 ? 0.5f : -0.5f) * edge, (k & 4 ? 0.5f : -0.5f) * edge});
    }
    return out;
}

// A body set on a surface rests within 2 % of its least size of it: a 2 cm cube on a 2 mm plate, a
// 1 cm cube on the ground; every step solved.
TEST(WholeBaseSupport, SmallBodiesRestOnTheSurfaceNotInIt) {
    for (const double step : {0.01, 1.0 / 240.0}) {
        std::vector<std::pair<std::string, std::pair<Resting, float>>> rows;
        {
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = context->CreateScene("plate");
            scene->SetGravity(TiltedGravity(0.0f));
            Error error;
            RigidActorParams plate;
            plate.name = "plate";
            plate.isStatic = true;
            plate.shape = testing::BoxSurfaceShape(context.get(), {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.002f}, error);
            scene->CreateRigidActor(plate, error);
            Actor* body =
                CreateBox(scene, context.get(), {0.02f, 0.02f, 0.02f}, 0.002f, ColliderType::Auto, 0.5f, error);
            ASSERT_NE(body, nullptr) << error.GetMessage();
            rows.push_back(
                {"2 cm cube on a 2 mm plate", {RestOn(scene, body, CubeCorners(0.02f), 0.002f, step), 0.02f}});
        }
        {
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = testing::SceneOnGround(context.get(), "floor");
            Error error;
            Actor* body = CreateBox(scene, context.get(), {0.01f, 0.01f, 0.01f}, 0.0f, ColliderType::Auto, 0.5f, error);
            ASSERT_NE(body, nullptr) << error.GetMessage();
            rows.push_back({"1 cm cube on the ground", {RestOn(scene, body, CubeCorners(0.01f), 0.0f, step), 0.01f}});
        }
        for (const auto& [name, row] : rows) {
            const auto& [rest, size] = row;
            SCOPED_TRACE(::testing::Message() << name << ", h " << step);
            std::printf("%s, h %.4f: rests %.4f mm from the surface (%.2f %% of its size), %d of %d steps "
                        "Converged, %d Diverged\n",
                        name.c_str(), step, rest.gap * 1e3f, 100.0f * std::fabs(rest.gap) / size, rest.converged,
                        rest.steps, rest.diverged);
            EXPECT_LT(std::fabs(rest.gap), 0.02f * size);
            EXPECT_EQ(rest.diverged, 0);
            EXPECT_GE(rest.converged, int(std::ceil(0.95 * rest.steps)));
        }
    }
}

} // namespace
} // namespace tarvo
