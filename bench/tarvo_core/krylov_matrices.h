#pragma once

// The matrices of the conjugate-gradient benchmarks, in double and row-major compressed form:
// 3D Poisson, P1 elasticity, a saddle-point system and 3D convection-diffusion. Eigen only, so
// that the solver tests build the same systems.

#include <Eigen/SparseCore>

#include <array>
#include <cmath>
#include <vector>

namespace tarvo_bench {

using EigenCsrD = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

inline EigenCsrD PoissonMatrix(int n) {
    const int rows = n * n * n;
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(rows) * 7);
    auto id = [n](int i, int j, int k) { return i + n * (j + n * k); };
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int r = id(i, j, k);
                // Columns ascending: -z, -y, -x, diagonal, +x, +y, +z.
                if (k > 0) entries.emplace_back(r, id(i, j, k - 1), -1.0);
                if (j > 0) entries.emplace_back(r, id(i, j - 1, k), -1.0);
                if (i > 0) entries.emplace_back(r, id(i - 1, j, k), -1.0);
                entries.emplace_back(r, r, 6.0);
                if (i + 1 < n) entries.emplace_back(r, id(i + 1, j, k), -1.0);
                if (j + 1 < n) entries.emplace_back(r, id(i, j + 1, k), -1.0);
                if (k + 1 < n) entries.emplace_back(r, id(i, j, k + 1), -1.0);
            }
        }
    }
    EigenCsrD a(rows, rows);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// A symmetric indefinite saddle-point matrix [[P, G^T], [G, 0]]: P the 3D Poisson matrix, G the
// forward difference along x (G(i, i) = 1, G(i, i + 1) = -1 inside each x line, G(i, i) = 1 at its
// end), 2 n^3 unknowns.
inline EigenCsrD SaddleMatrix(int n) {
    const EigenCsrD p = PoissonMatrix(n);
    const int m = int(p.rows());
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(p.nonZeros()) + size_t(m) * 4);
    for (int r = 0; r < m; ++r) {
        for (EigenCsrD::InnerIterator it(p, r); it; ++it) {
            entries.emplace_back(r, int(it.col()), it.value());
        }
    }
    for (int i = 0; i < m; ++i) {
        entries.emplace_back(m + i, i, 1.0);
        entries.emplace_back(i, m + i, 1.0);
        if ((i + 1) % n != 0) {
            entries.emplace_back(m + i, i + 1, -1.0);
            entries.emplace_back(i + 1, m + i, -1.0);
        }
    }
    EigenCsrD a(2 * m, 2 * m);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// P1 elasticity stiffness on the unit cube (n^3 cells, each split into six tetrahedra around its
// main diagonal; E = 1, nu = 0.3; the z = 0 face clamped): 3 (n + 1)^2 n unknowns, nodes numbered
// x fastest, three per node.
inline EigenCsrD ElasticityMatrix(int n) {
    const double E = 1.0;
    const double nu = 0.3;
    const double lambda = E * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
    const double mu = E / (2.0 * (1.0 + nu));
    const double h = 1.0 / n;
    const int side = n + 1;
    // Free nodes are those above the clamped z = 0 face.
    auto dofOf = [side](int i, int j, int k) { return k == 0 ? -1 : 3 * (i + side * (j + side * (k - 1))); };
    const int rows = 3 * side * side * n;
    const std::array<std::array<int, 3>, 6> perms = {
        {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(n) * n * n * 6 * 144);
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                for (const auto& p : perms) {
                    std::array<std::array<int, 3>, 4> v{};
                    v[0] = {i, j, k};
                    v[1] = v[0];
                    v[1][p[0]] += 1;
                    v[2] = v[1];
                    v[2][p[1]] += 1;
                    v[3] = {i + 1, j + 1, k + 1};
                    // Edge matrix J (columns x_a - x_0) and the gradients of the barycentric
                    // coordinates: rows of J^-1 for vertices 1..3, minus their sum for vertex 0.
                    double J[3][3];
                    for (int a = 0; a < 3; ++a) {
                        for (int c = 0; c < 3; ++c) {
                            J[c][a] = h * (v[a + 1][c] - v[0][c]);
                        }
                    }
                    const double det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) -
                                       J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                                       J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
                    double inv[3][3];
                    inv[0][0] = (J[1][1] * J[2][2] - J[1][2] * J[2][1]) / det;
                    inv[0][1] = (J[0][2] * J[2][1] - J[0][1] * J[2][2]) / det;
                    inv[0][2] = (J[0][1] * J[1][2] - J[0][2] * J[1][1]) / det;
                    inv[1][0] = (J[1][2] * J[2][0] - J[1][0] * J[2][2]) / det;
                    inv[1][1] = (J[0][0] * J[2][2] - J[0][2] * J[2][0]) / det;
                    inv[1][2] = (J[0][2] * J[1][0] - J[0][0] * J[1][2]) / det;
                    inv[2][0] = (J[1][0] * J[2][1] - J[1][1] * J[2][0]) / det;
                    inv[2][1] = (J[0][1] * J[2][0] - J[0][0] * J[2][1]) / det;
                    inv[2][2] = (J[0][0] * J[1][1] - J[0][1] * J[1][0]) / det;
                    double g[4][3];
                    for (int c = 0; c < 3; ++c) {
                        g[1][c] = inv[0][c];
                        g[2][c] = inv[1][c];
                        g[3][c] = inv[2][c];
                        g[0][c] = -(g[1][c] + g[2][c] + g[3][c]);
                    }
                    const double volume = std::abs(det) / 6.0;
                    for (int a = 0; a < 4; ++a) {
                        const int ra = dofOf(v[a][0], v[a][1], v[a][2]);
                        if (ra < 0) continue;
                        for (int b = 0; b < 4; ++b) {
                            const int cb = dofOf(v[b][0], v[b][1], v[b][2]);
                            if (cb < 0) continue;
                            const double dot = g[a][0] * g[b][0] + g[a][1] * g[b][1] + g[a][2] * g[b][2];
                            for (int p1 = 0; p1 < 3; ++p1) {
                                for (int q = 0; q < 3; ++q) {
                                    const double value =
                                        volume * (lambda * g[a][p1] * g[b][q] + mu * g[a][q] * g[b][p1] +
                                                  (p1 == q ? mu * dot : 0.0));
                                    entries.emplace_back(ra + p1, cb + q, value);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EigenCsrD a(rows, rows);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// 3D convection-diffusion: the Poisson stencil plus first-order upwind convection along the
// velocity (1, 0.5, 0.25) in cell units, so each row adds c to the diagonal and -c to its upwind
// neighbour in every direction. Non-symmetric, diagonally dominant.
inline EigenCsrD ConvectionDiffusionMatrix(int n) {
    const int rows = n * n * n;
    const double c[3] = {1.0, 0.5, 0.25};
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(rows) * 7);
    const int stride[3] = {1, n, n * n};
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int r = i + n * (j + n * k);
                const int coord[3] = {i, j, k};
                entries.emplace_back(r, r, 6.0 + c[0] + c[1] + c[2]);
                for (int d = 0; d < 3; ++d) {
                    if (coord[d] > 0)
                        entries.emplace_back(r, r - stride[d], -1.0 - c[d]);
                    if (coord[d] + 1 < n)
                        entries.emplace_back(r, r + stride[d], -1.0);
                }
            }
        }
    }
    EigenCsrD a(rows, rows);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

} // namespace tarvo_bench
