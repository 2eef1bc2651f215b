#pragma once

#include <cstdint>

namespace tarvo {

// The preconditioner kinds of the iterative solvers. The codes are stored in scene settings and
// returned by Preconditioner::GetType, so they never change.
enum class PreconditionerType : int32_t {
    None = 0,
    Jacobi = 1,
    BlockJacobi = 2,
    SSOR = 3,
    BlockSSOR = 4,
    LU = 5,
    AMG = 6,
    SymInverse = 7,
    LDLT = 8,
    ILU0 = 9,
    IC0 = 10,
    PerActor = 11,
    ColoredSSOR = 12,
};

} // namespace tarvo
