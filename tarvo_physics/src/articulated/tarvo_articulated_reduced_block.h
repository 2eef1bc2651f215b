#pragma once

// A robot's reduced derivative in the two forms its block takes. Dense: the whole d x d matrix,
// as the projection and the island's direct solves read it. Tree form, for a long robot whose own
// solve is the recursion over its tree: only each joint's diagonal block is stored (compressed
// rows, one k x k block a joint), the links' part J^T H J staying in the recursion's terms. A
// chain's J^T H J is dense, so storing it would cost n^2 however it is laid out; the tree form
// grows with the dofs. Whatever needs the whole matrix has the robot's preconditioner complete it
// (TreeActorPrec::CompleteBlock), which turns the block dense.

#include <cstdint>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::articulated {

bool HoldsTreeForm(const DResidualMatrix& block);

// The block in tree form for these joints, every value zero; its arrays are kept when it is in
// that form for the same joints already.
void LayOutTreeForm(DResidualMatrix& block, Span<const ArticulatedDofInfo> dofInfos, int32_t numDofs);

// Entry (r, c) of a dense block or of one joint's block in tree form; null outside both.
float* ReducedEntry(DResidualMatrix& block, int32_t r, int32_t c);
float ReducedValue(const DResidualMatrix& block, int32_t r, int32_t c);

// block(r, c) += value; the entry must be stored (a joint's own terms stay in its block).
void AddToReduced(DResidualMatrix& block, int32_t r, int32_t c, float value);

} // namespace tarvo::articulated
