#pragma once

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

// The peers' Bullet world: btDiscreteDynamicsWorld over a btDbvtBroadphase and the sequential
// impulse solver, with Bullet's default collision configuration and dispatcher.
struct BulletDynamicsWorld {
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
};
