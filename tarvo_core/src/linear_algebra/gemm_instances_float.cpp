/*
 * Emits the float instances of Gemm: 24 with run-time sizes, then 16 that fix one dimension so the
 * compiler can specialize for it. Four of those assign, with 6, 9, 11 or 12 result columns; the
 * other twelve subtract.
 */
#include "linear_algebra/gemm_instance_macros.h"

TARVO_GEMM_ALL_LAYOUTS(float, Assign);
TARVO_GEMM_ALL_LAYOUTS(float, Add);
TARVO_GEMM_ALL_LAYOUTS(float, Subtract);

// Constraint Hessian blocks.
TARVO_GEMM_INSTANCE(float, Assign, ColMajor, ColMajor, ColMajor, -1, 6, -1);
TARVO_GEMM_INSTANCE(float, Assign, ColMajor, ColMajor, ColMajor, -1, 9, -1);
TARVO_GEMM_INSTANCE(float, Assign, ColMajor, ColMajor, ColMajor, -1, 11, -1);
TARVO_GEMM_INSTANCE(float, Assign, ColMajor, ColMajor, ColMajor, -1, 12, -1);
// Panel, trailing and block updates of the factorizations and inverses.
TARVO_GEMM_INSTANCE(float, Subtract, ColMajor, ColMajor, ColMajor, -1, 24, -1);
TARVO_GEMM_INSTANCE(float, Subtract, ColMajor, ColMajor, ColMajor, -1, -1, 24);
TARVO_GEMM_INSTANCE(float, Subtract, ColMajor, ColMajor, ColMajor, 24, -1, -1);
TARVO_GEMM_INSTANCE(float, Subtract, ColMajor, ColMajor, ColMajor, -1, 4, -1);
TARVO_GEMM_INSTANCE(float, Subtract, ColMajor, ColMajor, ColMajor, -1, -1, 8);
// FrontalGemm needs this one for its Columns6 form; removing it would break the link, not fall
// back to the run-time instance.
TARVO_GEMM_INSTANCE(float, Subtract, ColMajor, ColMajor, RowMajor, -1, 6, -1);
TARVO_GEMM_INSTANCE(float, Subtract, RowMajor, RowMajor, RowMajor, -1, -1, 24);
TARVO_GEMM_INSTANCE(float, Subtract, RowMajor, RowMajor, RowMajor, 24, -1, -1);
TARVO_GEMM_INSTANCE(float, Subtract, RowMajor, ColMajor, RowMajor, -1, -1, 24);
// PanelGemmNT names exactly these arguments, with its 24 rows fixed.
TARVO_GEMM_INSTANCE(float, Subtract, RowMajor, ColMajor, RowMajor, 24, -1, -1);
TARVO_GEMM_INSTANCE(float, Subtract, RowMajor, ColMajor, RowMajor, -1, -1, 8);
TARVO_GEMM_INSTANCE(float, Subtract, RowMajor, ColMajor, RowMajor, 8, -1, -1);
