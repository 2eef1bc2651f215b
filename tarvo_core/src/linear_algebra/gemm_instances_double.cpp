/*
 * Emits the double instances of Gemm: 24 with run-time sizes (three operations times eight layout
 * combinations), then nine subtracting ones with a single fixed size.
 */
#include "linear_algebra/gemm_instance_macros.h"

TARVO_GEMM_ALL_LAYOUTS(double, Assign);
TARVO_GEMM_ALL_LAYOUTS(double, Add);
TARVO_GEMM_ALL_LAYOUTS(double, Subtract);

// Panel, trailing and block updates of the double factorizations and inverses.
TARVO_GEMM_INSTANCE(double, Subtract, ColMajor, ColMajor, ColMajor, -1, -1, 24);
// FrontalGemm links to this instance for its Columns24 form, and to the row-major B one with six
// columns for Columns6.
TARVO_GEMM_INSTANCE(double, Subtract, ColMajor, ColMajor, ColMajor, -1, 24, -1);
TARVO_GEMM_INSTANCE(double, Subtract, ColMajor, ColMajor, ColMajor, -1, 4, -1);
TARVO_GEMM_INSTANCE(double, Subtract, ColMajor, ColMajor, RowMajor, -1, 6, -1);
TARVO_GEMM_INSTANCE(double, Subtract, RowMajor, ColMajor, RowMajor, 24, -1, -1);
TARVO_GEMM_INSTANCE(double, Subtract, RowMajor, RowMajor, RowMajor, -1, -1, 24);
TARVO_GEMM_INSTANCE(double, Subtract, RowMajor, RowMajor, RowMajor, 24, -1, -1);
TARVO_GEMM_INSTANCE(double, Subtract, RowMajor, RowMajor, RowMajor, -1, -1, 4);
TARVO_GEMM_INSTANCE(double, Subtract, RowMajor, RowMajor, RowMajor, 4, -1, -1);
