/*
 * Checks the small matrix-vector and one-row update kernels bit for bit against reference sums
 * built from the same operands. A test fills A, x and y from fixed seeds, runs a kernel on a copy
 * of y, then recomputes the entries through StripSum, the DotSum functions or a plain fma loop. A
 * reference must add in the same order as its kernel, since another order can round differently
 * and fail the bit comparison. A TraceRecorder alive during a call also shows how the rows were
 * cut into panels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linear_algebra/gemm_test_support.h"

namespace tarvo::testing {
namespace {

using Panels = std::vector<std::pair<int32_t, int32_t>>;

// The same seed gives the same sequence on each run, and a longer vector with that seed starts
// with the shorter one's values. Draws are made in double and then narrowed to T.
template <typename T> std::vector<T> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> v(n);
    for (T& x : v) {
        x = T(dist(rng));
    }
    return v;
}

// Compares the bytes, so a difference in the last bit fails and +0 does not equal -0, unlike
// operator==.
template <typename T> bool Same(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(MatVecKernelTest, StripFormPanelsAndSums) {
    for (int32_t m : {0, 1, 6, 7, 8, 9, 15, 16, 40, 47, 48, 77}) {
        for (int32_t n : {0, 1, 3, 4, 6, 9, 33}) {
            // Two padding rows under each column hold random values, so a kernel that stepped by m
            // instead of ld would read wrong entries and change the sums.
            const int32_t ld = m + 2;
            // One extra column, and one extra entry in x and y, keep the buffers non-empty for n =
            // 0 or m = 0 and give y a guard entry at index m.
            const auto a = Random<float>(size_t(ld) * (n + 1), m * 31 + n);
            const auto x = Random<float>(n + 1, 5);
            const auto y0 = Random<float>(m + 1, 6);
            std::vector<float> assign = y0, add = y0, sub = y0;
            details::ColMajorAccessor<const float> A{a.data(), ld};
            details::DenseMatVec(assign.data(), A, x.data(), m, n);
            details::DenseMatVec32(add.data(), A, x.data(), m, n);
            details::MatMatSubtractKernel<float>(sub.data(), A, x.data(), m, n);
            for (int32_t i = 0; i < m; ++i) {
                const float s = StripSum<float>([&](int32_t k) { return a[i + size_t(k) * ld]; },
                                                [&](int32_t k) { return x[k]; }, n);
                EXPECT_TRUE(Same(assign[i], s)) << m << "x" << n << " row " << i;
                // The product is summed from zero first and y joins in one last addition. Starting
                // the accumulator at y0 would round differently and fail here.
                EXPECT_TRUE(Same(add[i], s + y0[i]));
                EXPECT_TRUE(Same(sub[i], y0[i] - s));
            }
            // Nothing past m is written; with n = 0 the assign form writes zeros.
            EXPECT_EQ(assign[m], y0[m]);
            EXPECT_EQ(sub[m], y0[m]);
            if (n == 0 && m > 0) {
                EXPECT_EQ(assign[0], 0.0f);
                EXPECT_EQ(add[0], y0[0]);
            }
        }
    }
    const auto a = Random<float>(48 * 4, 1);
    const auto x = Random<float>(4, 2);
    std::vector<float> y(48);
    TraceRecorder trace;
    details::DenseMatVec(y.data(), {a.data(), 48}, x.data(), 40, 4);
    // A panel is a pair of row count and first row: 40 rows give 32 from row 0 and 8 from row 32.
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (Panels{{32, 0}, {8, 32}}));
    trace.Clear();
    details::DenseMatVec(y.data(), {a.data(), 48}, x.data(), 48, 4);
    // The 16 rows left after the first 32 are one panel, not two of 8.
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (Panels{{32, 0}, {16, 32}}));
    trace.Clear();
    details::MatMatSubtractKernel<float>(y.data(), {a.data(), 48}, x.data(), 47, 4);
    // A remainder that is not a multiple of 8 also stays in one panel: 47 - 32 = 15 rows from row
    // 32.
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (Panels{{32, 0}, {15, 32}}));
}

// Every row, whichever block or remainder path takes it, is the scalar loop: the dot product in
// column order with fused multiply-adds from zero, then scaled and added with one more. Rows
// past n and the padding rows of A are never touched.
TEST(MatVecKernelTest, ScaledAddEqualsTheScalarLoopForEveryRowCount) {
    // Each row count from 1 to 70 is run, so every remainder after blocks of 8, 16 or 32 rows
    // occurs, with and without full blocks before it.
    for (int32_t n = 1; n <= 70; ++n) {
        for (int32_t m : {0, 1, 3, 6, 9}) {
            const int32_t ld = n + 3;
            const auto a = Random<float>(size_t(ld) * size_t(m + 1), uint32_t(n * 37 + m));
            const auto x = Random<float>(size_t(m + 1), uint32_t(n + 11));
            const auto y0 = Random<float>(size_t(n + 1), uint32_t(n + 13));
            const float alpha = -0.75f;
            std::vector<float> y = y0;
            details::ScaledMatVecAdd(y.data(), details::ColMajorAccessor<const float>{a.data(), ld}, x.data(), n, m,
                                     alpha);
            for (int32_t i = 0; i < n; ++i) {
                // With m = 0 the dot product stays zero and the expected result is y0 itself, so a
                // kernel with no columns must leave y as it was.
                float dot = 0.0f;
                for (int32_t k = 0; k < m; ++k) {
                    dot = std::fma(a[size_t(i) + size_t(k) * size_t(ld)], x[size_t(k)], dot);
                }
                EXPECT_TRUE(Same(y[size_t(i)], std::fma(alpha, dot, y0[size_t(i)]))) << n << " " << m << " " << i;
            }
            // y has one entry more than the n rows, and that last one must keep its starting bits.
            EXPECT_TRUE(Same(y[size_t(n)], y0[size_t(n)])) << n << " " << m;
        }
    }
}

TEST(MatVecKernelTest, DotFormGroupsAndSums) {
    for (int32_t m : {0, 1, 7, 8, 9, 23}) {
        for (int32_t n : {0, 1, 3, 4, 5, 17}) {
            const int32_t ld = n + 3; // rows longer than n: only the first n entries are read
            const auto a = Random<float>(size_t(ld) * (m + 1), m * 13 + n);
            const auto x = Random<float>(n + 1, 7);
            const auto y0 = Random<float>(m + 1, 8);
            std::vector<float> assign = y0, sub = y0;
            details::RowMajorAccessor<const float> A{a.data(), ld};
            details::DenseMatVec8(assign.data(), A, x.data(), m, n);
            details::MatVecKernel<float>(sub.data(), A, x.data(), m, n);
            for (int32_t i = 0; i < m; ++i) {
                // The dot form has its own reference because it adds the products of a row in a
                // different grouping from StripSum.
                const float s =
                    DotSumFloat([&](int32_t k) { return a[size_t(i) * ld + k]; }, [&](int32_t k) { return x[k]; }, n);
                EXPECT_TRUE(Same(assign[i], s)) << m << "x" << n << " row " << i;
                EXPECT_TRUE(Same(sub[i], y0[i] - s));
            }
            EXPECT_EQ(assign[m], y0[m]);
        }
    }
    const auto a = Random<float>(16 * 4, 1);
    const auto x = Random<float>(4, 2);
    std::vector<float> y(16);
    TraceRecorder trace;
    details::DenseMatVec8(y.data(), {a.data(), 4}, x.data(), 7, 4);
    EXPECT_EQ(trace.Panels(GemmTraceKind::DotPanel), (Panels{{7, 0}}));
    trace.Clear();
    details::MatVecKernel<float>(y.data(), {a.data(), 4}, x.data(), 15, 4);
    // Rows are taken in groups of eight with the rest as one group: 15 rows give 8 from row 0 and
    // 7 from row 8.
    EXPECT_EQ(trace.Panels(GemmTraceKind::DotPanel), (Panels{{8, 0}, {7, 8}}));
}

TEST(UpdateKernelTest, StridedWeightsAndSingleRows) {
    // Weights along a row of a column-major 50 x 50 factor equal the same weights copied out.
    const int32_t n = 50;
    const auto f = Random<float>(n * n, 3);
    const auto a = Random<float>(n * n, 4);
    const auto y0 = Random<float>(n, 5);
    std::vector<float> strided = y0, contiguous = y0, weights(n);
    for (int32_t k = 0; k < n; ++k) {
        // Row 7 of a column-major matrix has its entries n apart: weight 2 is f[7 + 2 * 50] =
        // f[107]. The strided call below gets the same entries through the pointer f.data() + 7
        // and the step n.
        weights[k] = f[7 + size_t(k) * n];
    }
    details::PanelMatMatKernel(strided.data(), {a.data(), n}, {f.data() + 7, n}, n, n);
    details::MatMatSubtractKernel<float>(contiguous.data(), {a.data(), n}, weights.data(), n, n);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_TRUE(Same(strided[i], contiguous[i]));
    }
    std::vector<float> unchanged = y0;
    // With an inner size of zero there is nothing to subtract, and y must come back unchanged.
    details::PanelMatMatKernel(unchanged.data(), {a.data(), n}, {f.data(), n}, n, 0);
    EXPECT_EQ(unchanged, y0);

    // y -= x * B for a row of weights with a column step and a row-major B.
    for (int32_t M : {1, 5, 40}) {
        for (int32_t K : {0, 1, 3, 4, 9}) {
            const int32_t ldb = M + 1;
            const auto b = Random<double>(size_t(ldb) * (K + 1), M + K);
            // Weight k is at index 3k, and the two values between weights are random, so reading
            // them as weights would change the result.
            const auto xw = Random<double>(size_t(3) * (K + 1), 10); // weights 3 apart
            const auto yd0 = Random<double>(M, 9);
            std::vector<double> yd = yd0;
            details::StridedDotKernel<double>(yd.data(), {xw.data(), 3}, {b.data(), ldb}, M, K);
            for (int32_t i = 0; i < M; ++i) {
                const double s = StripSum<double>([&](int32_t k) { return xw[size_t(k) * 3]; },
                                                  [&](int32_t k) { return b[size_t(k) * ldb + i]; }, K);
                EXPECT_TRUE(Same(yd[i], K == 0 ? yd0[i] : yd0[i] - s)) << M << " " << K;
            }
        }
    }

    // The one-row update of the double inverse: one dot product for N = 1 and K >= 8.
    for (auto [N, K] : {std::pair{1, 8}, std::pair{1, 7}, std::pair{2, 100}, std::pair{40, 9}, std::pair{1, 13}}) {
        const auto b = Random<double>(size_t(N + 2) * K, N * 7 + K);
        const auto x = Random<double>(K, 11);
        const auto y1 = Random<double>(N, 12);
        std::vector<double> y = y1;
        TraceRecorder trace;
        details::RowMajorOneRowUpdate(y.data(), x.data(), {b.data(), N + 2}, N, K);
        // Both conditions are needed for the dot path. The pair (1, 8) takes it, (1, 7) is too
        // short and (2, 100) has two columns, so these two must record no dot panel.
        const bool dot = N <= 1 && K >= 8;
        EXPECT_EQ(trace.Of(GemmTraceKind::DotPanel).size(), dot ? 1u : 0u);
        for (int32_t j = 0; j < N; ++j) {
            auto xv = [&](int32_t k) { return x[k]; };
            auto bv = [&](int32_t k) { return b[size_t(k) * (N + 2) + j]; };
            // The reference follows the expected path, because the two summation orders need not
            // agree in the last bit.
            const double s = dot ? DotSumDouble(xv, bv, K) : StripSum<double>(xv, bv, K);
            EXPECT_TRUE(Same(y[j], y1[j] - s)) << N << " " << K;
        }
    }
}

TEST(UpdateKernelTest, StridedBlockCopies) {
    std::vector<float> src(32), dst(32 * 3, -1.0f), back(32);
    for (int i = 0; i < 32; ++i) {
        src[i] = float(i);
    }
    StoreBlockStrided(dst.data(), 3, src.data());
    // Element i lands at index 3i, so the last of the 32 is at 93. Index 1 lies in a gap and must
    // keep its -1.
    EXPECT_EQ(dst[3 * 31], 31.0f);
    EXPECT_EQ(dst[1], -1.0f);
    LoadBlockStrided(back.data(), dst.data(), 3);
    EXPECT_EQ(back, src);
    // A step of 1 packs the block, so the last element is now at index 31, which the step of 3 had
    // left as a gap.
    StoreBlockStrided(dst.data(), 1, src.data());
    EXPECT_EQ(dst[31], 31.0f);
    LoadBlockStrided(back.data(), src.data(), 1);
    EXPECT_EQ(back, src);
}

} // namespace
} // namespace tarvo::testing
