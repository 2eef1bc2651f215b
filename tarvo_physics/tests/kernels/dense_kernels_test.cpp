/*
 * Fills a matrix and two vectors with random values, runs a kernel on them and recomputes each row
 * in double with a plain loop. One kernel replaces y by a scaled product, the other adds a
 * three-column product to it. Both tests end by reading the guard values behind the last row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/tarvo_dense_kernels.h"

// The two dense kernels against a plain double-precision product, over row counts that reach every
// panel and every remainder case, with a leading dimension larger than the row count.

namespace tarvo::details {
namespace {

// Lies outside the random range of -1 to 1 and is exact in binary, so the guard can be compared
// with EXPECT_EQ.
constexpr float kGuard = -7.25f;

// The matrix is stored by columns: row i of column k is a[i + k * lda].
struct Operands {
    int32_t rows, cols, lda;
    std::vector<float> a, x, y;
};

Operands MakeOperands(int32_t rows, int32_t cols, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Operands o{rows, cols, rows + 3, {}, {}, {}};
    // At least three columns are stored even when fewer are used: 4 rows and 0 columns give lda 7
    // and 21 values. The three padding rows of each column are random too, so stepping by rows
    // instead of lda would read wrong numbers.
    o.a.resize(size_t(o.lda) * size_t(std::max(cols, 3)));
    for (float& v : o.a) {
        v = value(random);
    }
    o.x.resize(size_t(std::max(cols, 3)));
    for (float& v : o.x) {
        v = value(random);
    }
    // Rows past the count hold a guard the kernels must leave alone.
    o.y.assign(size_t(rows) + 5, kGuard);
    for (int32_t i = 0; i < rows; ++i) {
        o.y[i] = value(random);
    }
    return o;
}

const int32_t kRowCounts[] = {1, 2, 3, 4, 5, 7, 8, 11, 15, 16, 17, 31, 32, 33, 37, 47, 48, 63, 64, 70};

TEST(DenseKernelsTest, ScaledMatVecMatchesTheProductForEveryBlockingCase) {
    std::mt19937 random(7);
    for (int32_t rows : kRowCounts) {
        for (int32_t cols : {0, 1, 3, 4, 5, 9}) {
            Operands o = MakeOperands(rows, cols, random);
            const float alpha = -1.5f;
            ScaledMatVecKernel<float>({o.y.data()}, {o.a.data(), o.lda}, {o.x.data()}, rows, cols, alpha);
            for (int32_t i = 0; i < rows; ++i) {
                double sum = 0.0;
                for (int32_t k = 0; k < cols; ++k) {
                    sum += double(o.a[i + k * o.lda]) * double(o.x[k]);
                }
                // The old y has no part in the expected value. With 0 columns the sum is 0, so the
                // kernel must clear the random start values.
                EXPECT_NEAR(o.y[i], alpha * sum, 1e-5) << "rows " << rows << " cols " << cols << " row " << i;
            }
            for (size_t i = size_t(rows); i < o.y.size(); ++i) {
                EXPECT_EQ(o.y[i], kGuard) << "rows " << rows << " cols " << cols;
            }
        }
    }
}

TEST(DenseKernelsTest, MatVecAddAddsThreeColumnsForEveryBlockingCase) {
    std::mt19937 random(11);
    for (int32_t rows : kRowCounts) {
        Operands o = MakeOperands(rows, 3, random);
        // The kernel updates y in place, so the start values must be copied before the call.
        const std::vector<float> before = o.y;
        MatVecAddKernel<float>({o.y.data()}, {o.a.data(), o.lda}, {o.x.data()}, rows);
        for (int32_t i = 0; i < rows; ++i) {
            double expected = before[i];
            for (int32_t k = 0; k < 3; ++k) {
                expected += double(o.a[i + k * o.lda]) * double(o.x[k]);
            }
            EXPECT_NEAR(o.y[i], expected, 1e-5) << "rows " << rows << " row " << i;
        }
        for (size_t i = size_t(rows); i < o.y.size(); ++i) {
            EXPECT_EQ(o.y[i], kGuard) << "rows " << rows;
        }
    }
}

} // namespace
} // namespace tarvo::details
