#pragma once

// Symmetric block-sparse systems for the sparse direct solver's tests and benchmark (P1 linear
// elasticity on a tetrahedral cube, 7-point Poisson, Kronecker block forms of it, a quasi-definite
// variant), a double-precision product for residuals, and the analyse / factorise / solve sequence
// a direct solver runs.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "tarvo_core/linear_algebra/sparse_direct/fill_reducing_ordering.h"
#include "tarvo_core/linear_algebra/sparse_direct/multifrontal.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"

namespace tarvo::sparse_direct_test {

// A symmetric matrix of N x N blocks in the block-sparse layout (block row r's blocks form one
// row-major strip of N rows), values in double.
template <int N> struct BlockSystem {
    std::vector<int> offsets;
    std::vector<int> columns;
    std::vector<double> values;

    int BlockRows() const { return static_cast<int>(offsets.size()) - 1; }
    int Rows() const { return N * BlockRows(); }
    GraphView Graph() const {
        return GraphView{Span<int const>(offsets.data(), offsets.size()), Span<int const>(columns.data(), columns.size())};
    }
    double& Value(int row, int k, int r, int c) {
        const int nb = offsets[row + 1] - offsets[row];
        return values[static_cast<size_t>(offsets[row]) * N * N + static_cast<size_t>(r) * nb * N + k * N + c];
    }
    double Value(int row, int k, int r, int c) const { return const_cast<BlockSystem*>(this)->Value(row, k, r, c); }
    int Position(int row, int column) const {
        const auto begin = columns.begin() + offsets[row];
        const auto end = columns.begin() + offsets[row + 1];
        const auto it = std::lower_bound(begin, end, column);
        return it != end && *it == column ? static_cast<int>(it - begin) : -1;
    }

    // y = A x in double.
    std::vector<double> Multiply(const std::vector<double>& x) const {
        std::vector<double> y(static_cast<size_t>(Rows()), 0.0);
        for (int row = 0; row < BlockRows(); ++row) {
            for (int k = 0; k < offsets[row + 1] - offsets[row]; ++k) {
                const int column = columns[offsets[row] + k];
                for (int r = 0; r < N; ++r) {
                    for (int c = 0; c < N; ++c) {
                        y[N * row + r] += Value(row, k, r, c) * x[N * column + c];
                    }
                }
            }
        }
        return y;
    }
};

// The system as an owning block-sparse matrix of T (same pattern and layout).
template <typename T, int N> BlockSparseMatrix<T, N, int, int, DynamicArray> AsBlocks(const BlockSystem<N>& system) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<T> values;
    for (int p : system.offsets) {
        ptr.push_back(p);
    }
    for (int c : system.columns) {
        idx.push_back(c);
    }
    for (double v : system.values) {
        values.push_back(T(v));
    }
    return BlockSparseMatrix<T, N, int, int, DynamicArray>(system.BlockRows(), std::move(ptr), std::move(idx),
                                                           std::move(values));
}

// Sorted, repeat-free rows (each listing itself) into a pattern with zero values.
template <int N> BlockSystem<N> FromRows(std::vector<std::vector<int>> rows) {
    BlockSystem<N> system;
    system.offsets.push_back(0);
    for (auto& row : rows) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        system.columns.insert(system.columns.end(), row.begin(), row.end());
        system.offsets.push_back(static_cast<int>(system.columns.size()));
    }
    system.values.assign(system.columns.size() * N * N, 0.0);
    return system;
}

// P1 linear elasticity (E = 1, nu = 0.3) on the unit cube of n^3 cells, each split into six
// tetrahedra around its main diagonal, with the nodes of the z = 0 face removed: 3 (n + 1)^2 n
// unknowns, nodes numbered with x fastest.
inline BlockSystem<3> MakeElasticity(int n) {
    const int side = n + 1;
    auto node = [side](int i, int j, int k) { return k < 1 ? -1 : i + side * (j + side * (k - 1)); };
    const int nodes = side * side * n;
    const double E = 1.0;
    const double nu = 0.3;
    const double lambda = E * nu / ((1 + nu) * (1 - 2 * nu));
    const double mu = E / (2 * (1 + nu));
    const double h = 1.0 / n;
    static constexpr int kPermutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    struct Tet {
        std::array<int, 4> ids;
        std::array<std::array<int, 3>, 4> corners;
    };
    std::vector<Tet> tets;
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                for (const auto& p : kPermutations) {
                    Tet tet;
                    std::array<int, 3> c = {i, j, k};
                    tet.corners[0] = c;
                    c[p[0]] += 1;
                    tet.corners[1] = c;
                    c[p[1]] += 1;
                    tet.corners[2] = c;
                    c[p[2]] += 1;
                    tet.corners[3] = c;
                    for (int a = 0; a < 4; ++a) {
                        tet.ids[a] = node(tet.corners[a][0], tet.corners[a][1], tet.corners[a][2]);
                    }
                    tets.push_back(tet);
                }
            }
        }
    }
    std::vector<std::vector<int>> rows(static_cast<size_t>(nodes));
    for (int v = 0; v < nodes; ++v) {
        rows[v].push_back(v);
    }
    for (const Tet& tet : tets) {
        for (int a : tet.ids) {
            for (int b : tet.ids) {
                if (a >= 0 && b >= 0) {
                    rows[a].push_back(b);
                }
            }
        }
    }
    BlockSystem<3> system = FromRows<3>(std::move(rows));
    for (const Tet& tet : tets) {
        double M[3][3];
        for (int a = 0; a < 3; ++a) {
            for (int d = 0; d < 3; ++d) {
                M[d][a] = h * (tet.corners[a + 1][d] - tet.corners[0][d]);
            }
        }
        const double det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                           M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                           M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
        double inv[3][3];
        inv[0][0] = (M[1][1] * M[2][2] - M[1][2] * M[2][1]) / det;
        inv[0][1] = (M[0][2] * M[2][1] - M[0][1] * M[2][2]) / det;
        inv[0][2] = (M[0][1] * M[1][2] - M[0][2] * M[1][1]) / det;
        inv[1][0] = (M[1][2] * M[2][0] - M[1][0] * M[2][2]) / det;
        inv[1][1] = (M[0][0] * M[2][2] - M[0][2] * M[2][0]) / det;
        inv[1][2] = (M[0][2] * M[1][0] - M[0][0] * M[1][2]) / det;
        inv[2][0] = (M[1][0] * M[2][1] - M[1][1] * M[2][0]) / det;
        inv[2][1] = (M[0][1] * M[2][0] - M[0][0] * M[2][1]) / det;
        inv[2][2] = (M[0][0] * M[1][1] - M[0][1] * M[1][0]) / det;
        // Gradients of the barycentric functions: rows of M^-1 for corners 1..3, minus their sum.
        double g[4][3];
        for (int d = 0; d < 3; ++d) {
            g[1][d] = inv[0][d];
            g[2][d] = inv[1][d];
            g[3][d] = inv[2][d];
            g[0][d] = -(g[1][d] + g[2][d] + g[3][d]);
        }
        const double volume = std::abs(det) / 6.0;
        for (int a = 0; a < 4; ++a) {
            if (tet.ids[a] < 0) {
                continue;
            }
            for (int b = 0; b < 4; ++b) {
                if (tet.ids[b] < 0) {
                    continue;
                }
                const int k = system.Position(tet.ids[a], tet.ids[b]);
                const double dot = g[a][0] * g[b][0] + g[a][1] * g[b][1] + g[a][2] * g[b][2];
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        system.Value(tet.ids[a], k, r, c) +=
                            volume * (lambda * g[a][r] * g[b][c] + mu * g[b][r] * g[a][c] + (r == c ? mu * dot : 0.0));
                    }
                }
            }
        }
    }
    return system;
}

// 7-point Poisson on an n x n x n grid of interior nodes (Dirichlet boundary): 6 on the diagonal,
// -1 to each neighbour.
inline BlockSystem<1> MakePoisson(int n) {
    const int nodes = n * n * n;
    std::vector<std::vector<int>> rows(static_cast<size_t>(nodes));
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int v = i + n * (j + n * k);
                rows[v].push_back(v);
                if (i > 0) rows[v].push_back(v - 1);
                if (i + 1 < n) rows[v].push_back(v + 1);
                if (j > 0) rows[v].push_back(v - n);
                if (j + 1 < n) rows[v].push_back(v + n);
                if (k > 0) rows[v].push_back(v - n * n);
                if (k + 1 < n) rows[v].push_back(v + n * n);
            }
        }
    }
    BlockSystem<1> system = FromRows<1>(std::move(rows));
    for (int v = 0; v < nodes; ++v) {
        for (int e = system.offsets[v]; e < system.offsets[v + 1]; ++e) {
            system.values[e] = system.columns[e] == v ? 6.0 : -1.0;
        }
    }
    return system;
}

// The Poisson matrix with every scalar a replaced by a S, S a fixed symmetric positive definite
// N x N block: symmetric positive definite with N unknowns per node. With quasiDefinite, the
// blocks coupling two nodes of the upper half of the numbering are negated: [A11 A12; A21 -A22],
// indefinite yet factorisable without pivoting in any order.
template <int N> BlockSystem<N> MakeKronecker(int n, bool quasiDefinite) {
    const BlockSystem<1> poisson = MakePoisson(n);
    BlockSystem<N> system;
    system.offsets = poisson.offsets;
    system.columns = poisson.columns;
    system.values.assign(system.columns.size() * N * N, 0.0);
    double S[N][N];
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            S[r][c] = r == c ? 2.0 + 0.25 * r : 0.3 / (1.0 + r + c);
        }
    }
    const int half = poisson.BlockRows() / 2;
    for (int row = 0; row < poisson.BlockRows(); ++row) {
        for (int k = 0; k < poisson.offsets[row + 1] - poisson.offsets[row]; ++k) {
            const int column = poisson.columns[poisson.offsets[row] + k];
            const double sign = quasiDefinite && row >= half && column >= half ? -1.0 : 1.0;
            for (int r = 0; r < N; ++r) {
                for (int c = 0; c < N; ++c) {
                    system.Value(row, k, r, c) = sign * poisson.values[poisson.offsets[row] + k] * S[r][c];
                }
            }
        }
    }
    return system;
}

// The values in the solver's precision and a view of the system over them.
template <int N, typename T> struct MatrixHolder {
    explicit MatrixHolder(const BlockSystem<N>& system) : values(system.values.begin(), system.values.end()) {
        Span<int const> offsets(system.offsets.data(), system.offsets.size());
        Span<int const> columns(system.columns.data(), system.columns.size());
        Span<T const> data(values.data(), values.size());
        if constexpr (N == 1) {
            view = SparseMatrixView<T const>(system.BlockRows(), offsets, columns, data);
        } else {
            view.blockCols = system.BlockRows();
            view._ptr = offsets;
            view._idx = columns;
            view._v = data;
        }
    }
    std::vector<T> values;
    MultifrontalMatrixView<N, T> view;
};

// What a direct solver keeps after the analysis of a pattern.
template <int N, typename T, size_t B> struct DirectSolver {
    DirectSolver(const GraphView& graph, FillReducingMethod method) {
        const DynamicArray<int> order = ComputeFillReducingOrdering(graph, method, N);
        perm.assign(order.begin(), order.end());
        iperm.resize(perm.size());
        for (size_t i = 0; i < perm.size(); ++i) {
            iperm[perm[i]] = static_cast<int>(i);
        }
        tree = std::make_unique<SymbolicEliminationTree>(graph, Span<int>(perm.data(), perm.size()),
                                                         Span<int>(iperm.data(), iperm.size()));
        organizer = std::make_unique<FrontalOrganizer>(*tree, B, N);
        factor = std::make_unique<LMatrix<T, B>>(*tree, N);
        assembly = std::make_unique<AssemblyHelper>(
            graph, tree->RowGraph(), Span<int const>(tree->_frontColumns.data(), tree->_frontColumns.size()),
            Span<int const>(perm.data(), perm.size()), Span<int const>(iperm.data(), iperm.size()));
    }

    MultifrontalResult Factorize(const MultifrontalMatrixView<N, T>& matrix, bool parallel) {
        return FactorizeMultifrontal<N, T, B>(*tree, *organizer, *factor, matrix, *assembly, parallel);
    }

    // Solves in place.
    void Solve(std::vector<T>& rhs) const {
        MultiFrontalSolveInPlace<N, T, B>(
            *tree, *organizer, *factor, Span<int const>(perm.data(), perm.size()),
            Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>(rhs.data(),
                                                                                      static_cast<int>(rhs.size())));
    }

    std::vector<int> perm;
    std::vector<int> iperm;
    std::unique_ptr<SymbolicEliminationTree> tree;
    std::unique_ptr<FrontalOrganizer> organizer;
    std::unique_ptr<LMatrix<T, B>> factor;
    std::unique_ptr<AssemblyHelper> assembly;
};

// ||b - A x|| / ||b|| in double.
template <int N, typename T>
double RelativeResidual(const BlockSystem<N>& system, const std::vector<double>& b, const std::vector<T>& x) {
    const std::vector<double> ax = system.Multiply(std::vector<double>(x.begin(), x.end()));
    double residual = 0.0;
    double norm = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        residual += (b[i] - ax[i]) * (b[i] - ax[i]);
        norm += b[i] * b[i];
    }
    return std::sqrt(residual / norm);
}

} // namespace tarvo::sparse_direct_test
