#pragma once

#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"

namespace tarvo {

// The preconditioner of one actor's block inside an island operator. The island's per-actor
// preconditioner framework makes and updates them; an actor's nonlinear-system block keeps its
// preconditioner between Newton iterations and steps.
template <typename T> class ActorPreconditioner {
public:
    virtual ~ActorPreconditioner() = default;

    // The kind this preconditioner is; a block asking for another kind is an error.
    virtual PreconditionerType GetType() const = 0;
};

} // namespace tarvo
