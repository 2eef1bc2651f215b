#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gemm_test_support.h"
#include "tarvo_core/linear_algebra/contact_products.h"

namespace tarvo::testing {
namespace {

using details::ColMajorAccessor;
using details::RowMajorAccessor;

enum class Front { RowMajor, TransposedOperands, RowMajorColMajor };
enum class Tier { Thin, Small, Blocked, Blas };

const char* FrontName(Front f) {
    return f == Front::RowMajor ? "row-major" : f == Front::TransposedOperands ? "transposed operands" : "row x col";
}

Tier TierOf(GemmPath p, Front f) {
    switch (p) {
    case GemmPath::Dot:
        // The row x column product's small kernel is the dot kernel too.
        return f == Front::RowMajorColMajor ? Tier::Small : Tier::Thin;
    case GemmPath::Strip:
    case GemmPath::StripTransposed:
        return Tier::Small;
    case GemmPath::Blocked:
    case GemmPath::BlockedTransposed:
        return Tier::Blocked;
    case GemmPath::Blas:
        break;
    }
    return Tier::Blas;
}

std::vector<float> Random(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Runs one front on random operands with padded leading dimensions over a result full of NaNs,
// checks every element against a double reference (relative to the sum of magnitudes) and returns
// the path Gemm reported.
GemmPath RunAndCheck(Front front, int32_t m, int32_t n, int32_t k) {
    constexpr int32_t kPad = 3;
    // Logical A(i, p) and B(p, j) read from each front's storage.
    std::vector<float> a, b, c;
    int32_t lda = 0, ldb = 0, ldc = 0;
    auto A = [&](int32_t i, int32_t p) -> float {
        return front == Front::TransposedOperands ? a[size_t(p) + size_t(i) * lda] : a[size_t(i) * lda + p];
    };
    auto B = [&](int32_t p, int32_t j) -> float {
        return front == Front::RowMajor ? b[size_t(p) * ldb + j] : front == Front::TransposedOperands
                                                                          ? b[size_t(j) + size_t(p) * ldb]
                                                                          : b[size_t(p) + size_t(j) * ldb];
    };
    auto C = [&](int32_t i, int32_t j) -> float {
        return front == Front::TransposedOperands ? c[size_t(i) + size_t(j) * ldc] : c[size_t(i) * ldc + j];
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    TraceRecorder trace;
    switch (front) {
    case Front::RowMajor:
        lda = k + kPad, ldb = n + kPad, ldc = n + kPad;
        a = Random(size_t(m) * lda, 1), b = Random(size_t(k) * ldb, 2), c.assign(size_t(m) * ldc, nan);
        details::DenseMatMulRowMajor({c.data(), ldc}, {a.data(), lda}, {b.data(), ldb}, m, n, k);
        break;
    case Front::TransposedOperands:
        // A is k x m and B is n x k, both column-major; C is m x n column-major.
        lda = k + kPad, ldb = n + kPad, ldc = m + kPad;
        a = Random(size_t(m) * lda, 3), b = Random(size_t(k) * ldb, 4), c.assign(size_t(n) * ldc, nan);
        details::DenseMatMulTransposedOperands({c.data(), ldc}, {a.data(), lda}, {b.data(), ldb}, m, n, k);
        break;
    case Front::RowMajorColMajor:
        lda = k + kPad, ldb = k + kPad, ldc = n + kPad;
        a = Random(size_t(m) * lda, 5), b = Random(size_t(n) * ldb, 6), c.assign(size_t(m) * ldc, nan);
        details::DenseMatMulRowMajorColMajor({c.data(), ldc}, {a.data(), lda}, {b.data(), ldb}, m, n, k);
        break;
    }
    int mismatches = 0;
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            double ref = 0.0, mag = 0.0;
            for (int32_t p = 0; p < k; ++p) {
                ref += double(A(i, p)) * double(B(p, j));
                mag += std::fabs(double(A(i, p)) * double(B(p, j)));
            }
            const double got = C(i, j);
            if (!(std::fabs(got - ref) <= 1e-5 * std::max(mag, 1e-30)) && ++mismatches <= 3) {
                ADD_FAILURE() << FrontName(front) << " " << m << "x" << n << "x" << k << ": C(" << i << "," << j
                              << ") = " << got << ", reference " << ref;
            }
        }
    }
    // Nothing outside the m x n result is written: the padding keeps its NaNs.
    if (front != Front::TransposedOperands) {
        EXPECT_TRUE(std::isnan(c[size_t(n)])) << FrontName(front);
    } else {
        EXPECT_TRUE(std::isnan(c[size_t(m)])) << FrontName(front);
    }
    const std::vector<GemmTrace> paths = trace.Of(GemmTraceKind::Path);
    EXPECT_EQ(paths.size(), 1u);
    return paths.empty() ? GemmPath::Blas : paths.front().path;
}

struct DispatchCase {
    int32_t m, n, k;
    Tier tier;
};

TEST(ContactProducts, EachFrontTakesThePathItsSizesGiveAndMatchesADoubleReference) {
    const std::vector<DispatchCase> squareFronts = {
        {15, 3, 16, Tier::Thin},     {15, 4, 16, Tier::Small},   {16, 6, 15, Tier::Small},
        {64, 3, 40, Tier::Thin},     {6, 6, 6, Tier::Small},     {12, 12, 12, Tier::Small},
        {16, 6, 16, Tier::Blocked},  {24, 24, 24, Tier::Blocked}, {46, 46, 46, Tier::Blocked},
        {47, 47, 47, Tier::Blas},    {50, 50, 39, Tier::Blocked}, {50, 50, 40, Tier::Blas},
        {96, 96, 96, Tier::Blas},
    };
    for (Front front : {Front::RowMajor, Front::TransposedOperands}) {
        for (const DispatchCase& c : squareFronts) {
            EXPECT_EQ(TierOf(RunAndCheck(front, c.m, c.n, c.k), front), c.tier)
                << FrontName(front) << " " << c.m << "x" << c.n << "x" << c.k;
        }
    }
    // The row x column product has no thin tier: its small kernel is already dot products.
    const std::vector<DispatchCase> rowByCol = {
        {15, 3, 16, Tier::Small},   {16, 6, 15, Tier::Small}, {16, 6, 16, Tier::Blocked},
        {46, 46, 46, Tier::Blocked}, {47, 47, 47, Tier::Blas}, {50, 50, 39, Tier::Blocked},
        {50, 50, 40, Tier::Blas},
    };
    for (const DispatchCase& c : rowByCol) {
        EXPECT_EQ(TierOf(RunAndCheck(Front::RowMajorColMajor, c.m, c.n, c.k), Front::RowMajorColMajor), c.tier)
            << "row x col " << c.m << "x" << c.n << "x" << c.k;
    }
}

TEST(ContactProducts, ThinPathCoversEveryRowRemainderAndPartialDepth) {
    for (Front front : {Front::RowMajor, Front::TransposedOperands}) {
        for (int32_t m = 1; m <= 17; ++m) {
            for (int32_t n = 1; n <= 3; ++n) {
                for (int32_t k : {16, 17, 18, 19}) {
                    EXPECT_EQ(RunAndCheck(front, m, n, k), GemmPath::Dot)
                        << FrontName(front) << " " << m << "x" << n << "x" << k;
                }
            }
        }
    }
}

TEST(ContactProducts, EmptyDepthWritesZeros) {
    std::vector<float> c(12, std::numeric_limits<float>::quiet_NaN());
    const float a = 1.0f, b = 1.0f;
    details::DenseMatMulRowMajor({c.data(), 4}, {&a, 1}, {&b, 4}, 3, 4, 0);
    for (float x : c) {
        EXPECT_EQ(x, 0.0f);
    }
}

} // namespace
} // namespace tarvo::testing
