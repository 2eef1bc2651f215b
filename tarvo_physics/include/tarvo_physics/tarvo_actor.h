#pragma once

#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

class Context;
class Scene;

// One actor of a scene, as callers see it. The scene owns the object: it lives exactly as long as
// the actor and is deleted with it, without notice. Callers that keep actors across steps keep
// ActorHandle values and ask the scene again (Scene::GetActor gives null for a destroyed actor).
//
// Operations that take an Error do nothing when it already holds a failure and return their
// default result; a getter that fails returns that default, a setter that fails changes nothing.
// The actor belongs to its scene's thread, like every scene operation.
class TARVO_PHYSICS_API Actor {
public:
    // The scene's handle value in the upper 32 bits and the entity in the lower 32; 0 when the
    // scene's handle value is 0.
    virtual ActorHandle GetHandle() = 0;
    virtual Context* GetContext() = 0;
    virtual const Context* GetContext() const = 0;
    virtual Scene* GetScene() = 0;
    virtual const Scene* GetScene() const = 0;
    // The actor's full name (articulated links: "<articulation>/<link>"); never null, valid until
    // the actor is destroyed.
    virtual const char* GetName() = 0;
    virtual ActorType GetType() = 0;
    // The worst outcome of the nonlinear solves of the last step; None before the first.
    virtual ConvergenceStatus GetConvergenceStatus() = 0;
    virtual bool IsStatic() = 0;
    virtual ContactParams GetContactParams(Error& error) = 0;
    // Validated first; on failure the stored parameters stay.
    virtual void SetContactParams(const ContactParams& params, Error& error) = 0;
    // None for an actor without a collider.
    virtual ColliderType GetColliderType() = 0;

    // Frees the handle object only; the actor itself is destroyed through its scene.
    virtual ~Actor();
};

} // namespace tarvo
