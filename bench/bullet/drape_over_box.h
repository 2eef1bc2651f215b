#pragma once

#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_drape_scene.h"

// Bullet's side of the drape benchmarks: the static box of tarvo_drape_scene.h in Bullet's world.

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
