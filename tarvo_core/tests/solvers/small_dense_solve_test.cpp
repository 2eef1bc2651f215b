// The coupled exact solve's dense LU (SolveSmallDense): what it solves and refuses, its residual on
// a large badly scaled system, and its answers against a plain right-looking elimination that
// exchanges whole rows, which its blocked factor must match to the bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solvers/small_dense_reference.h"
#include "tarvo_core/src/solvers/small_dense_solve.h"

namespace tarvo {
namespace {

using details::SolveSmallDense;

// Column-major n x n from its rows.
std::vector<double> FromRows(const std::vector<std::vector<double>>& rows) {
    const size_t n = rows.size();
    std::vector<double> a(n * n);
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < n; ++c) {
            a[r + n * c] = rows[r][c];
        }
    }
    return a;
}

// The elimination written plainly (small_dense_reference.h), on a copy of `a`.
bool ReferenceSolve(std::vector<double> a, std::vector<double>& b, int32_t n) {
    std::vector<double> scale;
    return testing::SolveSmallDenseColumnStride(a, b, n, scale);
}

struct System {
    std::vector<double> a;
    std::vector<double> b;
    int32_t n = 0;
};

// Entries uniform in [-1, 1], each row and column then scaled by 10^u, u uniform in
// [-decades, decades]. `keep(r, c)` false leaves the entry +0; `diagonal` is added to the diagonal
// before the scaling.
template <typename Keep> System RandomSystem(int32_t n, uint32_t seed, double decades, double diagonal, Keep keep) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(-decades, decades);
    std::vector<double> rowScale(static_cast<size_t>(n));
    std::vector<double> colScale(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        rowScale[size_t(i)] = std::pow(10.0, exponent(rng));
        colScale[size_t(i)] = std::pow(10.0, exponent(rng));
    }
    System s;
    s.n = n;
    s.a.assign(size_t(n) * size_t(n), 0.0);
    s.b.resize(size_t(n));
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t r = 0; r < n; ++r) {
            const double v = unit(rng) + (r == c ? diagonal : 0.0);
            s.a[size_t(r) + size_t(n) * size_t(c)] = keep(r, c) ? v * rowScale[size_t(r)] * colScale[size_t(c)] : 0.0;
        }
    }
    for (int32_t r = 0; r < n; ++r) {
        s.b[size_t(r)] = unit(rng) * rowScale[size_t(r)];
    }
    return s;
}

System DenseSystem(int32_t n, uint32_t seed) {
    return RandomSystem(n, seed, 3.0, 0.0, [](int32_t, int32_t) { return true; });
}

TEST(SmallDenseSolveTest, SolvesWhatIsRegularAndRefusesTheRest) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<std::vector<double>> rows;
        std::vector<double> b;
        bool solved;
        std::vector<double> x;
    };
    const std::vector<Case> cases = {
        {"one entry", {{4.0}}, {2.0}, true, {0.5}},
        {"zero diagonal, the rows exchanged", {{0.0, 2.0}, {3.0, 0.0}}, {4.0, 9.0}, true, {3.0, 2.0}},
        {"each pivot below its column's largest",
         {{1e-3, 1.0, 2.0}, {1.0, 1.0, 0.0}, {2.0, 0.0, 1.0}},
         {1e-3 + 1.0 + 2.0, 2.0, 3.0},
         true,
         {1.0, 1.0, 1.0}},
        {"rows twelve orders apart", {{1e6, 2e6}, {3e-6, -1e-6}}, {5e6, 1e-6}, true, {1.0, 2.0}},
        {"two equal rows", {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {1.0, 2.0, 3.0}}, {1.0, 2.0, 3.0}, false, {}},
        {"one row twice another", {{1.0, 2.0}, {2.0, 4.0}}, {1.0, 2.0}, false, {}},
        {"a row of zeros", {{1.0, 0.0}, {0.0, 0.0}}, {1.0, 0.0}, false, {}},
        {"a column of zeros", {{1.0, 0.0}, {2.0, 0.0}}, {1.0, 2.0}, false, {}},
        {"a NaN entry", {{1.0, kNaN}, {0.0, 1.0}}, {1.0, 1.0}, false, {}},
        {"an infinite entry", {{1.0, 0.0}, {kInf, 1.0}}, {1.0, 1.0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a = FromRows(c.rows);
        std::vector<double> b = c.b;
        std::vector<double> scale;
        ASSERT_EQ(SolveSmallDense(a, b, int32_t(c.rows.size()), scale), c.solved);
        for (size_t i = 0; i < c.x.size(); ++i) {
            EXPECT_NEAR(b[i], c.x[i], 1e-12 * std::fabs(c.x[i])) << "unknown " << i;
        }
    }
}

// A pivot whose column holds only +0 below it leaves the rows below as they are: a -0 of the
// right-hand side keeps its sign where subtracting 0 * x would turn it +0; a multiplier that is
// not zero turns it as the subtraction does.
TEST(SmallDenseSolveTest, ARowWithAZeroMultiplierIsLeftAsItIs) {
    struct Case {
        std::string name;
        std::vector<std::vector<double>> rows;
        std::vector<double> b;
        std::vector<double> x;
    };
    const std::vector<Case> cases = {
        {"zero multiplier", {{1.0, 0.0}, {0.0, 1.0}}, {-1.0, -0.0}, {-1.0, -0.0}},
        {"unit multiplier", {{1.0, 0.0}, {1.0, 1.0}}, {-0.0, -0.0}, {-0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a = FromRows(c.rows);
        std::vector<double> b = c.b;
        std::vector<double> scale;
        ASSERT_TRUE(SolveSmallDense(a, b, int32_t(c.rows.size()), scale));
        for (size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i], c.x[i]) << "unknown " << i;
            EXPECT_EQ(std::signbit(b[i]), std::signbit(c.x[i])) << "unknown " << i;
        }
    }
}

// 300 unknowns whose rows and columns span twelve orders: every row of A x - b is within
// rounding of the row's own size (|A| |x| + |b|).
TEST(SmallDenseSolveTest, ARandomBadlyScaledSystemIsSolvedToItsRoundingLevel) {
    constexpr int32_t kN = 300;
    const System system = DenseSystem(kN, 7u);
    std::vector<double> a = system.a;
    std::vector<double> x = system.b;
    std::vector<double> scale;
    ASSERT_TRUE(SolveSmallDense(a, x, kN, scale));
    double worst = 0.0;
    for (int32_t r = 0; r < kN; ++r) {
        double residual = -system.b[size_t(r)];
        double size = std::fabs(system.b[size_t(r)]);
        for (int32_t c = 0; c < kN; ++c) {
            const double term = system.a[size_t(r) + size_t(kN) * size_t(c)] * x[size_t(c)];
            residual += term;
            size += std::fabs(term);
        }
        worst = std::max(worst, std::fabs(residual) / size);
    }
    EXPECT_LT(worst, 1e-11);
}

// The blocked factor against the plain elimination: the same answer to the bit, or the same
// refusal, over dense systems of orders around the panel and group widths, block-diagonal ones
// (pivots reaching only their block, columns with no entry in a panel's rows), scattered zeros
// (rows skipped inside a pivot's reach), -0 entries and right-hand sides, and a rank short of
// the order, refused at a pivot past the first panels.
TEST(SmallDenseSolveTest, TheBlockedFactorGivesThePlainEliminationsAnswersBitForBit) {
    struct Case {
        std::string name;
        System system;
    };
    std::vector<Case> cases;
    for (const int32_t n : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 64, 100, 257}) {
        cases.push_back({"dense " + std::to_string(n), DenseSystem(n, uint32_t(n))});
    }
    for (const int32_t n : {6, 60, 300}) {
        cases.push_back({"6 x 6 blocks " + std::to_string(n),
                         RandomSystem(n, 11u, 3.0, 6.0, [](int32_t r, int32_t c) { return r / 6 == c / 6; })});
    }
    cases.push_back({"two blocks coupled through the last rows",
                     RandomSystem(90, 13u, 2.0, 4.0,
                                  [](int32_t r, int32_t c) { return (r < 45) == (c < 45) || r >= 80 || c >= 80; })});
    cases.push_back({"every third entry zero", RandomSystem(120, 17u, 3.0, 0.0, [](int32_t r, int32_t c) {
                         return (r * 7 + c * 3) % 3 != 0 || r == c;
                     })});
    cases.push_back(
        {"a lower band", RandomSystem(80, 19u, 1.0, 3.0, [](int32_t r, int32_t c) { return r >= c && r - c < 5; })});
    {
        System s = RandomSystem(70, 23u, 2.0, 0.0, [](int32_t r, int32_t c) { return (r + c) % 4 != 1; });
        for (size_t i = 0; i < s.a.size(); i += 5) {
            if (s.a[i] == 0.0) {
                s.a[i] = -0.0;
            }
        }
        s.b[3] = -0.0;
        s.b[40] = -0.0;
        cases.push_back({"-0 entries", s});
    }
    {
        System s = RandomSystem(48, 29u, 0.0, 6.0, [](int32_t r, int32_t c) { return r / 6 == c / 6; });
        for (int32_t r = 0; r < s.n; r += 2) {
            s.b[size_t(r)] = -0.0;
        }
        cases.push_back({"blocks with -0 right-hand sides", s});
    }
    {
        // Rank 40 of 60: its forty-first pivot is rounding alone.
        constexpr int32_t kN = 60;
        constexpr int32_t kRank = 40;
        const System u = RandomSystem(kN, 31u, 0.0, 0.0, [](int32_t, int32_t c) { return c < kRank; });
        const System v = RandomSystem(kN, 37u, 0.0, 0.0, [](int32_t, int32_t c) { return c < kRank; });
        System s = u;
        for (int32_t r = 0; r < kN; ++r) {
            for (int32_t c = 0; c < kN; ++c) {
                double sum = 0.0;
                for (int32_t k = 0; k < kRank; ++k) {
                    sum += u.a[size_t(r) + size_t(kN) * size_t(k)] * v.a[size_t(c) + size_t(kN) * size_t(k)];
                }
                s.a[size_t(r) + size_t(kN) * size_t(c)] = sum;
            }
        }
        cases.push_back({"rank 40 of 60", s});
    }
    int solved = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> expected = c.system.b;
        const bool expectedSolved = ReferenceSolve(c.system.a, expected, c.system.n);
        std::vector<double> a = c.system.a;
        std::vector<double> b = c.system.b;
        std::vector<double> scale;
        ASSERT_EQ(SolveSmallDense(a, b, c.system.n, scale), expectedSolved);
        if (expectedSolved) {
            ++solved;
            for (size_t i = 0; i < b.size(); ++i) {
                ASSERT_EQ(std::memcmp(&b[i], &expected[i], sizeof(double)), 0)
                    << "unknown " << i << ": " << b[i] << " against " << expected[i];
            }
        }
    }
    // Only the short rank is refused.
    EXPECT_EQ(solved, int(cases.size()) - 1);
}

} // namespace
} // namespace tarvo
