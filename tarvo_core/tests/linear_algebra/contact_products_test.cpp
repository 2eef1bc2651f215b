/*
 * Checks three entry points for dense float products, for both the numbers and the kernel path
 * chosen. RunAndCheck is the hub: it poisons the result, runs one product while a recorder is
 * alive, compares the output with a double-precision sum and the padding with its sentinel, and
 * returns the traced path. The tests compare that path, directly or folded into a Tier, with the
 * one expected for the size. The last test calls the row-major entry point directly with depth
 * zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gemm_test_support.h"
#include "tarvo_core/linear_algebra/contact_products.h"

namespace tarvo::testing {
namespace {

enum class Front { RowMajor, TransposedOperands, RowMajorColMajor };
enum class Tier { Thin, Small, Blocked, Blas };

const char* FrontName(Front f) {
    return f == Front::RowMajor ? "row-major" : f == Front::TransposedOperands ? "transposed operands" : "row x col";
}

// Folds paths that differ just in orientation into one size tier, so that one table can serve two
// fronts. The front matters for Dot: 15 x 3 x 16 counts as Thin on the row-major front and as
// Small on the row x column one.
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

// C's stored elements: the m x n result has been written and the padding still holds the sentinel.
template <Direction D> void ExpectOnlyResultWritten(const Operand<float, D>& c, const char* front) {
    // Result elements start as NaN, which never equals the sentinel, so an element the product
    // skips is not mistaken for padding. A stray write into the padding lowers the count.
    const size_t untouched =
        size_t(std::count(c.data.begin(), c.data.end(), Operand<float, D>::kSentinel));
    EXPECT_EQ(untouched, c.data.size() - size_t(c.rows) * size_t(c.cols)) << front;
}

// Every element of the m x n result against a double reference, relative to the sum of magnitudes.
template <typename Got, typename FA, typename FB>
void ExpectMatchesReference(Front front, int32_t m, int32_t n, int32_t k, Got got, FA a, FB b) {
    int mismatches = 0;
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            double ref = 0.0, mag = 0.0;
            for (int32_t p = 0; p < k; ++p) {
                ref += double(a(i, p)) * double(b(p, j));
                mag += std::fabs(double(a(i, p)) * double(b(p, j)));
            }
            const double value = got(i, j);
            // The negated <= makes a NaN value count as a mismatch, where a plain > would let it
            // pass. The 1e-30 floor keeps the bound above zero when mag is 0. The increment comes
            // after &&, so it runs for mismatches alone, and the first three are reported.
            if (!(std::fabs(value - ref) <= 1e-5 * std::max(mag, 1e-30)) && ++mismatches <= 3) {
                ADD_FAILURE() << FrontName(front) << " " << m << "x" << n << "x" << k << ": C(" << i << "," << j
                              << ") = " << value << ", reference " << ref;
            }
        }
    }
}

// Runs one front on random operands with padded leading dimensions over a result full of NaNs
// (an added product would stay NaN), checks it and returns the path Gemm reported.
GemmPath RunAndCheck(Front front, int32_t m, int32_t n, int32_t k) {
    constexpr int32_t kPad = 3;
    constexpr Direction R = Direction::RowMajor, C = Direction::ColMajor;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Writes just the rows x cols elements, so the padding keeps the sentinel that
    // ExpectOnlyResultWritten counts afterwards.
    auto poison = [&](auto& c) {
        for (int32_t i = 0; i < c.rows; ++i) {
            for (int32_t j = 0; j < c.cols; ++j) {
                c(i, j) = nan;
            }
        }
    };
    TraceRecorder trace;
    switch (front) {
    case Front::RowMajor: {
        const Operand<float, R> a(m, k, kPad, 1), b(k, n, kPad, 2);
        Operand<float, R> c(m, n, kPad, 0);
        poison(c);
        details::DenseMatMulRowMajor(c.Mutable(), a.Const(), b.Const(), m, n, k);
        ExpectMatchesReference(front, m, n, k, c, a, b);
        ExpectOnlyResultWritten(c, FrontName(front));
        break;
    }
    case Front::TransposedOperands: {
        // Stored A is k x m and stored B is n x k; the product reads their transposes.
        const Operand<float, C> at(k, m, kPad, 3), bt(n, k, kPad, 4);
        Operand<float, C> c(m, n, kPad, 0);
        poison(c);
        details::DenseMatMulTransposedOperands(c.Mutable(), at.Const(), bt.Const(), m, n, k);
        ExpectMatchesReference(
            front, m, n, k, c, [&](int32_t i, int32_t p) { return at(p, i); },
            [&](int32_t p, int32_t j) { return bt(j, p); });
        ExpectOnlyResultWritten(c, FrontName(front));
        break;
    }
    case Front::RowMajorColMajor: {
        const Operand<float, R> a(m, k, kPad, 5);
        const Operand<float, C> b(k, n, kPad, 6);
        Operand<float, R> c(m, n, kPad, 0);
        poison(c);
        details::DenseMatMulRowMajorColMajor(c.Mutable(), a.Const(), b.Const(), m, n, k);
        ExpectMatchesReference(front, m, n, k, c, a, b);
        ExpectOnlyResultWritten(c, FrontName(front));
        break;
    }
    }
    const std::vector<GemmTrace> paths = trace.Of(GemmTraceKind::Path);
    // Non-fatal because GoogleTest's ASSERT macros need a function returning void. The fallback
    // below avoids front() on an empty vector; the failure is already recorded by then.
    EXPECT_EQ(paths.size(), 1u);
    return paths.empty() ? GemmPath::Blas : paths.front().path;
}

struct DispatchCase {
    int32_t m, n, k;
    Tier tier;
};

TEST(ContactProducts, EachFrontTakesThePathItsSizesGiveAndMatchesADoubleReference) {
    // Sizes bracket the boundaries: with m = 15 and depth 16, n = 3 is Thin and n = 4 Small; at 16
    // x 6, depth 15 is Small and 16 Blocked. By multiply-adds, 46 cubed (97336) and 50 x 50 x 39
    // (97500) stay Blocked, while 50 x 50 x 40 (100000) and 47 cubed (103823) go to Blas.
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
                // Depths 16 to 19 leave 0 to 3 terms beyond a multiple of four, and m up to 17
                // passes through each remainder of eight rows, with 17 = 8 + 8 + 1.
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
    // A is 3 x 0 and B is 0 x 4, so the single floats just supply valid pointers. Each result is
    // an empty sum, and the NaN fill exposes an element left unwritten.
    details::DenseMatMulRowMajor({c.data(), 4}, {&a, 1}, {&b, 4}, 3, 4, 0);
    for (float x : c) {
        EXPECT_EQ(x, 0.0f);
    }
}

} // namespace
} // namespace tarvo::testing
