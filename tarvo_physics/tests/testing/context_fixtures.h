#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/model_data.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/soft_meshes.h"
#include "utils/box_surface_mesh.h"

// What the context and shape tests share: an owning context pointer and small model meshes.

namespace tarvo::testing {

struct ContextDeleter {
    void operator()(Context* context) const { DestroyContext(context); }
};
using ContextPtr = std::unique_ptr<Context, ContextDeleter>;

inline ContextImpl& Impl(const ContextPtr& context) {
    return static_cast<ContextImpl&>(*context);
}

inline DynamicArray<float> Flatten(const std::vector<NdArray<float, 3>>& points) {
    DynamicArray<float> out;
    for (const auto& p : points) {
        out.push_back(p[0]);
        out.push_back(p[1]);
        out.push_back(p[2]);
    }
    return out;
}

// The closed, outward-oriented triangle surface of the box [lo, lo + size]; edgeStrip > 0 cuts its
// faces along the edges (MakeBoxSurfaceMesh).
inline ShapeHandle BoxSurfaceShape(Context* context, const NdArray<float, 3>& lo, const NdArray<float, 3>& size,
                                   Error& error, float edgeStrip = 0.0f) {
    const BoxSurfaceMesh mesh =
        MakeBoxSurfaceMesh({lo[0], lo[1], lo[2]}, {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]}, edgeStrip);
    return context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                       Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
}

// The same box surface as model data, for shapes that carry more than their mesh.
// The closed surface of the box [-half, half] centred at the origin.
inline ShapeHandle CenteredBoxShape(Context* context, const NdArray<float, 3>& half) {
    Error error;
    const ShapeHandle shape = BoxSurfaceShape(context, {-half[0], -half[1], -half[2]},
                                              {2.0f * half[0], 2.0f * half[1], 2.0f * half[2]}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return shape;
}

// The integration method's name as the enumeration spells it.
inline const char* MethodName(IntegrationMethod method) {
    switch (method) {
    case IntegrationMethod::BackwardEuler:
        return "BackwardEuler";
    case IntegrationMethod::BDF2:
        return "BDF2";
    case IntegrationMethod::BDF3:
        return "BDF3";
    case IntegrationMethod::DIRK22:
        return "DIRK22";
    case IntegrationMethod::DIRK23:
        return "DIRK23";
    case IntegrationMethod::DIRK33:
        return "DIRK33";
    case IntegrationMethod::SymplecticDIRK12:
        return "SymplecticDIRK12";
    default:
        return "SymplecticDIRK22";
    }
}

inline MeshData BoxSurfaceMeshData(const NdArray<float, 3>& lo, const NdArray<float, 3>& size) {
    const BoxSurfaceMesh box =
        MakeBoxSurfaceMesh({lo[0], lo[1], lo[2]}, {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]});
    MeshData mesh;
    mesh.nodesPerElement = 3;
    for (const float x : box.coordinates) {
        mesh.coordinates.push_back(x);
    }
    for (const int i : box.triangles) {
        mesh.connectivity.push_back(i);
    }
    return mesh;
}

// A robot out of contact: every link a 0.3 x 0.04 x 0.04 m box along its x axis without a
// collider; with `armMass` every link also gets the arm's 1 kg, its centre of mass at the middle
// and the cylinder's principal inertia.
inline Actor* CreateRobotOutOfContact(Context* context, Scene* scene, ArticulatedActorParams params, Error& error,
                                      bool armMass = false) {
    const ShapeHandle rod = BoxSurfaceShape(context, {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::None;
        if (armMass) {
            link.mass = 1.0f;
            link.centerOfMass = NdArray<float, 3>{0.15f, 0.0f, 0.0f};
            link.momentOfInertia = NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
        }
    }
    return scene->CreateArticulatedActor(params, error);
}

// Kinetic and potential energy of a robot's links (gravity 9.81 along -z), from their public
// state: mass, velocities, centre-of-mass frame and moment of inertia.
inline double RobotEnergy(Scene* scene, Actor* robot) {
    double energy = 0.0;
    Error error;
    for (const ActorHandle handle : robot->GetNestedLinkActors(error)) {
        Actor* link = scene->GetActor(handle);
        const float m = link->GetMass(error);
        const NdArray<float, 3> v = link->GetLinearVelocity(error);
        const NdArray<float, 3> w = link->GetAngularVelocity(error);
        const TransformRT com = link->GetCenterOfMassTransform(error);
        const NdArray<float, 6> I = link->GetMomentOfInertia(error);
        // The angular velocity in the body frame, where the moment of inertia is given.
        const NdArray<float, 3> b = com.rotation.Conjugate().Rotate(w);
        const double Ib[3] = {double(I[0]) * b[0] + double(I[1]) * b[1] + double(I[2]) * b[2],
                              double(I[1]) * b[0] + double(I[3]) * b[1] + double(I[4]) * b[2],
                              double(I[2]) * b[0] + double(I[4]) * b[1] + double(I[5]) * b[2]};
        energy += 0.5 * m * (double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        energy += 0.5 * (Ib[0] * b[0] + Ib[1] * b[1] + Ib[2] * b[2]);
        energy += 9.81 * m * com.translation[2];
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return energy;
}

// An empty scene under gravity (0, 0, -9.81) stepped with BackwardEuler.
inline Scene* BackwardEulerScene(Context* context, const char* name) {
    Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// A BackwardEulerScene with a static box [lo, lo + size] named "box", its collider a Box.
inline Scene* SceneOverBox(Context* context, const char* name, const NdArray<float, 3>& lo,
                           const NdArray<float, 3>& size) {
    Scene* scene = BackwardEulerScene(context, name);
    Error error;
    RigidActorParams box;
    box.name = "box";
    box.isStatic = true;
    box.shape = BoxSurfaceShape(context, lo, size, error);
    box.colliderType = ColliderType::Box;
    scene->CreateRigidActor(box, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// Every stage of the scene solved on the global residual until the iterations stop changing it
// (at most eight): the reference the default stop is compared with.
inline void SolveStagesTightly(Scene* scene) {
    SolverParams solver = scene->GetSolverParams();
    solver.nonLinearSolver.convergenceMode = NonLinearSolverConvergenceMode::Global;
    solver.nonLinearSolver.absTol = 0.0f;
    solver.nonLinearSolver.relTol = 0.0f;
    solver.nonLinearSolver.maxIter = 8;
    Error error;
    scene->SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// The scene's rigid bodies turned on the rotation group (the experimental setting rotationOnGroup).
inline void TurnRigidBodiesOnTheGroup(Scene* scene) {
    SolverParams solver = scene->GetSolverParams();
    solver.experimentalEval.rotationOnGroup = true;
    Error error;
    scene->SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// The angle between a body's local z axis and the world's: how far an upright box has tipped.
inline float Tilt(const TransformRT& pose) {
    const NdArray<float, 3> up = pose.TransformVector(NdArray<float, 3>{0.0f, 0.0f, 1.0f});
    return std::acos(std::clamp(up[2], -1.0f, 1.0f));
}

// A BackwardEulerScene over a static plane z = 0 named "ground" (returned through `ground` when
// asked); a non-negative smoothing sets the ground's penalty smoothing half-distance.
inline Scene* SceneOnGround(Context* context, const char* name, Actor** ground = nullptr, float smoothing = -1.0f) {
    Scene* scene = BackwardEulerScene(context, name);
    Error error;
    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    if (smoothing >= 0.0f) {
        floor.contact.penaltySmoothingHalfDistance = smoothing;
    }
    Actor* actor = scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    if (ground != nullptr) {
        *ground = actor;
    }
    return scene;
}

// The peers' soft cube (PeerCube: edge 0.5 m, cells^3 cells of five tetrahedra; E = 1e5, nu = 0.3,
// 1000 kg/m^3, P1Q3 boundary faces) above a static ground plane z = 0, under gravity.
inline Scene* PeerSoftCubeOnGround(Context* context, const char* name, int cells = 10) {
    Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams floor;
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(floor, error);
    const TetMesh mesh = PeerCube(cells);
    SoftActorParams params;
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    params.boundaryElementType = ActorBoundaryElementType::P1Q3;
    EXPECT_NE(experimental::CreateSoftActor(scene, params, {}, error), nullptr) << error.GetMessage();
    return scene;
}

template <size_t N> DynamicArray<int32_t> Flatten(const std::vector<NdArray<int, N>>& elements) {
    DynamicArray<int32_t> out;
    for (const auto& e : elements) {
        for (size_t i = 0; i < N; ++i) {
            out.push_back(e[i]);
        }
    }
    return out;
}

// The registry behind a scene, for tests that read its components.
inline entt::basic_registry<entt::entity>& RegistryOf(Scene* scene) {
    return static_cast<SceneImpl*>(scene)->GetRegistry();
}

// The unit cube as five tetrahedra (8 nodes).
inline MeshData CubeTets() {
    const auto [nodes, tets] = UniformCubeTetMeshData({1, 1, 1}, {1.0f, 1.0f, 1.0f});
    MeshData mesh;
    mesh.nodesPerElement = 4;
    mesh.coordinates = Flatten(nodes);
    mesh.connectivity = Flatten(tets);
    return mesh;
}

} // namespace tarvo::testing
