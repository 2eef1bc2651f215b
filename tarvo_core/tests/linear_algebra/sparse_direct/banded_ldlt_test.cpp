// The banded LDLT: chains (open and closed) of every block size against a dense solve, the
// patterns it refuses, and singular or non-finite matrices reported.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "linear_algebra/sparse_direct/sparse_direct_support.h"
#include "tarvo_core/linear_algebra/sparse_direct/banded_ldlt.h"

namespace tarvo {
namespace {

using details::BandedLdlt;
using details::BandedStatus;
using sparse_direct_test::BlockSystem;

// Nodes each coupled to every node within `reach` along a chain (closed: around a ring), with
// symmetric values: off-diagonal blocks from a fixed pseudo-random sequence, diagonal blocks
// dominant times `sign` (negative gives a definite matrix of the other sign).
template <int N> BlockSystem<N> Chain(int nodes, int reach, bool closed, double sign = 1.0) {
    std::vector<std::vector<int>> rows(static_cast<size_t>(nodes));
    for (int v = 0; v < nodes; ++v) {
        for (int d = -reach; d <= reach; ++d) {
            int u = v + d;
            if (closed) {
                u = (u + nodes) % nodes;
            }
            if (u >= 0 && u < nodes) {
                rows[size_t(v)].push_back(u);
            }
        }
    }
    BlockSystem<N> s = sparse_direct_test::FromRows<N>(std::move(rows));
    const auto value = [](int a, int b, int r, int c) {
        const unsigned h = unsigned(a * 7919 + b * 104729 + r * 31 + c * 17) * 2654435761u;
        return double(h >> 8) / double(1u << 24) - 0.5;
    };
    for (int v = 0; v < nodes; ++v) {
        for (int k = 0; k < s.offsets[v + 1] - s.offsets[v]; ++k) {
            const int u = s.columns[size_t(s.offsets[v] + k)];
            for (int r = 0; r < N; ++r) {
                for (int c = 0; c < N; ++c) {
                    // (v, u, r, c) and its mirror (u, v, c, r) read the same value.
                    const double off = v < u || (v == u && r < c) ? value(v, u, r, c) : value(u, v, c, r);
                    s.Value(v, k, r, c) = v == u && r == c ? sign * (2.0 * N * (2 * reach + 1) + r) : off;
                }
            }
        }
    }
    return s;
}

template <int N> std::vector<float> Floats(const BlockSystem<N>& s) {
    return std::vector<float>(s.values.begin(), s.values.end());
}

template <int N> MultifrontalMatrixView<N, float> View(const BlockSystem<N>& s, const std::vector<float>& values) {
    const Span<int const> ptr(s.offsets.data(), s.offsets.size());
    const Span<int const> idx(s.columns.data(), s.columns.size());
    const Span<float const> v(values.data(), values.size());
    if constexpr (N == 1) {
        return SparseMatrixView<float const>(s.BlockRows(), ptr, idx, v);
    } else {
        return BlockSparseMatrixView<float const, N>(s.BlockRows(), ptr, idx, v);
    }
}

// Gaussian elimination with partial pivoting on the dense double matrix of the float values.
template <int N> std::vector<double> DenseSolve(const BlockSystem<N>& s, std::vector<double> b) {
    const int n = s.Rows();
    std::vector<double> a(size_t(n) * size_t(n), 0.0);
    for (int row = 0; row < s.BlockRows(); ++row) {
        for (int k = 0; k < s.offsets[row + 1] - s.offsets[row]; ++k) {
            const int col = s.columns[size_t(s.offsets[row] + k)];
            for (int r = 0; r < N; ++r) {
                for (int c = 0; c < N; ++c) {
                    a[size_t(N * row + r) * size_t(n) + size_t(N * col + c)] = double(float(s.Value(row, k, r, c)));
                }
            }
        }
    }
    for (int j = 0; j < n; ++j) {
        int pivot = j;
        for (int i = j + 1; i < n; ++i) {
            if (std::abs(a[size_t(i) * n + j]) > std::abs(a[size_t(pivot) * n + j])) {
                pivot = i;
            }
        }
        for (int c = 0; c < n; ++c) {
            std::swap(a[size_t(j) * n + c], a[size_t(pivot) * n + c]);
        }
        std::swap(b[size_t(j)], b[size_t(pivot)]);
        for (int i = j + 1; i < n; ++i) {
            const double l = a[size_t(i) * n + j] / a[size_t(j) * n + j];
            for (int c = j; c < n; ++c) {
                a[size_t(i) * n + c] -= l * a[size_t(j) * n + c];
            }
            b[size_t(i)] -= l * b[size_t(j)];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double v = b[size_t(i)];
        for (int c = i + 1; c < n; ++c) {
            v -= a[size_t(i) * n + c] * b[size_t(c)];
        }
        b[size_t(i)] = v / a[size_t(i) * n + i];
    }
    return b;
}

std::vector<double> Rhs(int rows) {
    std::vector<double> b(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        b[size_t(i)] = 1.0 + 0.5 * std::sin(0.37 * i);
    }
    return b;
}

struct ChainCase {
    int nodes;
    int reach;
    bool closed;
    double sign;
    // The block half bandwidth of the order found: exact for open chains, at most for closed ones.
    int halfBandwidth;
};

template <int N> void CheckAgainstDense(const ChainCase& c) {
    SCOPED_TRACE(testing::Message() << "N " << N << " nodes " << c.nodes << " reach " << c.reach << " closed "
                                    << c.closed << " sign " << c.sign);
    const BlockSystem<N> s = Chain<N>(c.nodes, c.reach, c.closed, c.sign);
    const std::vector<float> values = Floats(s);
    BandedLdlt banded;
    ASSERT_TRUE(banded.Analyse(s.BlockRows(), N, Span<const int>(s.offsets.data(), s.offsets.size()),
                               Span<const int>(s.columns.data(), s.columns.size())));
    if (c.closed) {
        EXPECT_LE(banded.Bandwidth(), N * (c.halfBandwidth + 1) - 1);
    } else {
        EXPECT_EQ(banded.Bandwidth(), N * (c.halfBandwidth + 1) - 1);
    }
    ASSERT_EQ(banded.Factor<N>(View(s, values)), BandedStatus::Success);
    const std::vector<double> b = Rhs(s.Rows());
    std::vector<float> x(b.begin(), b.end());
    banded.Solve(x.data());
    const std::vector<double> expected = DenseSolve(s, b);
    double scale = 0.0;
    for (const double v : expected) {
        scale = std::max(scale, std::abs(v));
    }
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(x[i], expected[i], 1e-6 * scale + 1e-6 * std::abs(expected[i])) << i;
    }
}

// Open chains keep their order and bandwidth; a closed one is reordered into a band at most
// 2 reach + 1 wide (its two ends meet); one node, two nodes and a negative definite chain are banded alike.
TEST(BandedLdlt, ChainsSolveAsTheDenseSolveDoes) {
    const ChainCase cases[] = {
        {1, 0, false, 1.0, 0},  {2, 1, false, 1.0, 1},  {101, 2, false, 1.0, 2}, {60, 1, false, 1.0, 1},
        {40, 3, false, -1.0, 3}, {51, 2, true, 1.0, 5}, {30, 1, true, 1.0, 3},
    };
    for (const ChainCase& c : cases) {
        CheckAgainstDense<1>(c);
        CheckAgainstDense<3>(c);
        CheckAgainstDense<4>(c);
    }
}

// A grid's band, in any order, holds far more than its blocks; an unsymmetric pattern is not
// factored in its band; an empty pattern is banded and solves nothing.
TEST(BandedLdlt, RefusesPatternsThatAreNotBands) {
    std::vector<std::vector<int>> grid(100);
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            const int v = i + 10 * j;
            grid[size_t(v)] = {v};
            if (i > 0) grid[size_t(v)].push_back(v - 1);
            if (i < 9) grid[size_t(v)].push_back(v + 1);
            if (j > 0) grid[size_t(v)].push_back(v - 10);
            if (j < 9) grid[size_t(v)].push_back(v + 10);
        }
    }
    const BlockSystem<1> g = sparse_direct_test::FromRows<1>(grid);
    BandedLdlt banded;
    EXPECT_FALSE(banded.Analyse(g.BlockRows(), 1, Span<const int>(g.offsets.data(), g.offsets.size()),
                                Span<const int>(g.columns.data(), g.columns.size())));
    EXPECT_FALSE(banded.IsBanded());
    const std::vector<float> gv = Floats(g);
    EXPECT_EQ(banded.Factor<1>(View(g, gv)), BandedStatus::NotBanded);

    // Row 0 stores column 1, row 1 does not store column 0.
    const std::vector<int> offsets = {0, 2, 3, 5};
    const std::vector<int> columns = {0, 1, 1, 1, 2};
    EXPECT_FALSE(banded.Analyse(3, 1, Span<const int>(offsets.data(), offsets.size()),
                                Span<const int>(columns.data(), columns.size())));

    const std::vector<int> none = {0};
    EXPECT_TRUE(banded.Analyse(0, 4, Span<const int>(none.data(), none.size()), Span<const int>()));
    EXPECT_EQ(banded.Rows(), 0);
}

// A zero pivot is a bad pivot, a NaN or infinite value is reported as such; neither leaves a
// factor, and the same pattern with sound values factors again.
TEST(BandedLdlt, SingularAndNonFiniteMatricesAreReported) {
    const BlockSystem<4> sound = Chain<4>(20, 2, false);
    BandedLdlt banded;
    ASSERT_TRUE(banded.Analyse(sound.BlockRows(), 4, Span<const int>(sound.offsets.data(), sound.offsets.size()),
                               Span<const int>(sound.columns.data(), sound.columns.size())));
    BlockSystem<4> singular = sound;
    // Node 7's rows and columns zeroed.
    for (int row = 0; row < singular.BlockRows(); ++row) {
        for (int k = 0; k < singular.offsets[row + 1] - singular.offsets[row]; ++k) {
            const int col = singular.columns[size_t(singular.offsets[row] + k)];
            if (row == 7 || col == 7) {
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        singular.Value(row, k, r, c) = 0.0;
                    }
                }
            }
        }
    }
    const std::vector<float> singularValues = Floats(singular);
    EXPECT_EQ(banded.Factor<4>(View(singular, singularValues)), BandedStatus::BadPivot);
    EXPECT_FALSE(banded.IsFactored());

    // On the diagonal and in a block below it, both read.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        for (const auto& [row, column] : {std::pair{10, 10}, std::pair{12, 11}}) {
            BlockSystem<4> broken = sound;
            broken.Value(row, broken.Position(row, column), 3, 1) = bad;
            const std::vector<float> values = Floats(broken);
            EXPECT_EQ(banded.Factor<4>(View(broken, values)), BandedStatus::NonFinite) << bad << " " << row;
            EXPECT_FALSE(banded.IsFactored());
        }
    }
    const std::vector<float> values = Floats(sound);
    EXPECT_EQ(banded.Factor<4>(View(sound, values)), BandedStatus::Success);
    EXPECT_TRUE(banded.IsFactored());
}

// A pivot within a small fraction of its column's largest entry is a matrix singular to its own
// precision: refused as a bad pivot (of either sign) rather than solved into a huge step. One well
// above that floor factors and solves as the dense solve does.
TEST(BandedLdlt, APivotBelowTheRelativeFloorOfItsColumnIsBad) {
    struct Case {
        double ratio;
        BandedStatus status;
    };
    for (const Case& c : {Case{1e-12, BandedStatus::BadPivot}, Case{-1e-12, BandedStatus::BadPivot},
                          Case{1e-15, BandedStatus::BadPivot}, Case{1e-6, BandedStatus::Success}}) {
        SCOPED_TRACE(c.ratio);
        BlockSystem<3> s = Chain<3>(12, 1, false);
        BandedLdlt banded;
        ASSERT_TRUE(banded.Analyse(s.BlockRows(), 3, Span<const int>(s.offsets.data(), s.offsets.size()),
                                   Span<const int>(s.columns.data(), s.columns.size())));
        ASSERT_EQ(banded.Order()[0], 0);
        // The first scalar row's pivot is its diagonal entry: made `ratio` times the largest entry
        // of its column (node 0's and node 1's rows of column 0).
        double scale = 0.0;
        for (int row = 0; row < 2; ++row) {
            const int k = s.Position(row, 0);
            for (int r = row == 0 ? 1 : 0; r < 3; ++r) {
                scale = std::max(scale, std::abs(double(float(s.Value(row, k, r, 0)))));
            }
        }
        s.Value(0, s.Position(0, 0), 0, 0) = double(float(c.ratio * scale));
        const std::vector<float> values = Floats(s);
        EXPECT_EQ(banded.Factor<3>(View(s, values)), c.status);
        EXPECT_EQ(banded.IsFactored(), c.status == BandedStatus::Success);
        if (c.status != BandedStatus::Success) {
            continue;
        }
        const std::vector<double> b = Rhs(s.Rows());
        std::vector<float> x(b.begin(), b.end());
        banded.Solve(x.data());
        const std::vector<double> expected = DenseSolve(s, b);
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(x[i], expected[i], 1e-4 * std::abs(expected[i]) + 1e-6) << i;
        }
    }
}

} // namespace
} // namespace tarvo
