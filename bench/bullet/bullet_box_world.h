#pragma once

#include <memory>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "bullet_dynamics_world.h"

// Bullet's world for the peers' box workloads: btDiscreteDynamicsWorld over a btDbvtBroadphase and
// btSequentialImpulseConstraintSolver with Bullet's defaults, gravity (0, 0, -9.81), the ground
// plane z = 0 and cubes of edge 0.1 m (margin 0.005 m) and 1 kg, friction 1 on both sides,
// restitution 0.
class BulletBoxWorld {
public:
    static constexpr btScalar kHalf = btScalar(0.05);

    BulletBoxWorld()
        : _groundShape(btVector3(0, 0, 1), 0), _ground(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, &_groundShape)),
          _boxShape(btVector3(kHalf, kHalf, kHalf)) {
        _world.setGravity(btVector3(0, 0, btScalar(-9.81)));
        _ground.setFriction(1);
        _ground.setRestitution(0);
        _world.addRigidBody(&_ground);
        _boxShape.setMargin(btScalar(0.005));
        _boxShape.calculateLocalInertia(1, _inertia);
    }
    ~BulletBoxWorld() {
        for (auto& body : _bodies) {
            _world.removeRigidBody(body.get());
        }
        _world.removeRigidBody(&_ground);
    }
    BulletBoxWorld(const BulletBoxWorld&) = delete;
    BulletBoxWorld& operator=(const BulletBoxWorld&) = delete;

    // A cube at `pose`, at rest; `neverSleeps` turns Bullet's deactivation off for it.
    btRigidBody& AddCube(const btTransform& pose, bool neverSleeps) {
        _states.push_back(std::make_unique<btDefaultMotionState>(pose));
        btRigidBody::btRigidBodyConstructionInfo info(1, _states.back().get(), &_boxShape, _inertia);
        info.m_friction = 1;
        info.m_restitution = 0;
        _bodies.push_back(std::make_unique<btRigidBody>(info));
        if (neverSleeps) {
            _bodies.back()->setActivationState(DISABLE_DEACTIVATION);
        }
        _world.addRigidBody(_bodies.back().get());
        return *_bodies.back();
    }

    // One internal step of dt, no interpolation.
    void Step(btScalar dt) { _world.stepSimulation(dt, 1, dt); }

    btDiscreteDynamicsWorld& World() { return _world; }
    btCollisionDispatcher& Dispatcher() { return _parts.dispatcher; }
    const std::vector<std::unique_ptr<btRigidBody>>& Cubes() const { return _bodies; }

private:
    BulletDynamicsWorld _parts;
    btDiscreteDynamicsWorld& _world = _parts.world;
    btStaticPlaneShape _groundShape;
    btRigidBody _ground;
    btBoxShape _boxShape;
    btVector3 _inertia;
    std::vector<std::unique_ptr<btDefaultMotionState>> _states;
    std::vector<std::unique_ptr<btRigidBody>> _bodies;
};
