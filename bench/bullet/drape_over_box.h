#pragma once

#include <algorithm>
#include <cmath>

#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// Both sides of the drape benchmarks: a static axis-aligned box [lo, hi] under gravity
// (0, 0, -9.81), the deformable body dropped on it added by the benchmark.

struct BoxCorners {
    float lo[3];
    float hi[3];
};

// How far the point is inside the box; 0 outside.
inline float DepthInBox(const BoxCorners& b, float x, float y, float z) {
    const float d = std::min({x - b.lo[0], b.hi[0] - x, y - b.lo[1], b.hi[1] - y, z - b.lo[2], b.hi[2] - z});
    return std::max(d, 0.0f);
}

// Bullet's soft-rigid world with the box a btBoxShape; soft bodies collide through a sparse SDF of
// the given voxel size.
struct BulletSoftWorldOverBox {
    BulletSoftWorldOverBox(const BoxCorners& b, btScalar voxelSize)
        : world(&dispatcher, &broadphase, &solver, &configuration),
          boxShape(btVector3(btScalar(0.5f * (b.hi[0] - b.lo[0])), btScalar(0.5f * (b.hi[1] - b.lo[1])),
                             btScalar(0.5f * (b.hi[2] - b.lo[2])))),
          motion(btTransform(btQuaternion::getIdentity(),
                             btVector3(btScalar(0.5f * (b.lo[0] + b.hi[0])), btScalar(0.5f * (b.lo[1] + b.hi[1])),
                                       btScalar(0.5f * (b.lo[2] + b.hi[2]))))),
          box(btRigidBody::btRigidBodyConstructionInfo(0, &motion, &boxShape)) {
        world.setGravity(btVector3(0, 0, btScalar(-9.81)));
        btSoftBodyWorldInfo& info = world.getWorldInfo();
        info.m_gravity = btVector3(0, 0, btScalar(-9.81));
        info.m_broadphase = &broadphase;
        info.m_dispatcher = &dispatcher;
        info.m_sparsesdf.Initialize();
        info.m_sparsesdf.voxelsz = voxelSize;
        world.addRigidBody(&box);
    }
    ~BulletSoftWorldOverBox() { world.removeRigidBody(&box); }

    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world;
    btBoxShape boxShape;
    btDefaultMotionState motion;
    btRigidBody box;
};

// Our scene, stepped with BackwardEuler, with the box's closed surface (outward triangles) as a
// static actor whose Box collider fits it.
inline tarvo::Scene* CreateSceneOverBox(tarvo::Context* context, const char* name, const BoxCorners& b,
                                        tarvo::Error& error) {
    tarvo::Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    const float corners[] = {b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1],
                             b.lo[2], b.lo[0], b.hi[1], b.lo[2], b.lo[0], b.lo[1], b.hi[2], b.hi[0],
                             b.lo[1], b.hi[2], b.hi[0], b.hi[1], b.hi[2], b.lo[0], b.hi[1], b.hi[2]};
    const int faces[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                         1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    tarvo::RigidActorParams box;
    box.isStatic = true;
    box.colliderType = tarvo::ColliderType::Box;
    box.shape = context->CreateTriMeshShape(corners, faces, error);
    scene->CreateRigidActor(box, error);
    return scene;
}
