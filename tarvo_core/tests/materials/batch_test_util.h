#pragma once

// Packing of per-element 3 x 3 matrices into lanes and back, and the random deformation gradients
// the batched material tests share.

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/materials/constitutive_response.h"

namespace tarvo::testing {

using Matrix3 = Eigen::Matrix3d;
using Matrix9 = Eigen::Matrix<double, 9, 9>;

template <size_t N> using Real = typename BatchTypes<N>::Real;
template <size_t N> using Real3x3 = typename BatchTypes<N>::Real3x3;
template <size_t N> constexpr size_t kLanes = Real<N>::kNumLanes;
template <size_t N> constexpr size_t kElements = BatchTypes<N>::kNumElementLanes;

// Lane k holds matrices[first + k] for the lanes that carry elements; the others stay zero.
template <size_t N> Real3x3<N> PackLanes(const std::vector<Matrix3>& matrices, size_t first) {
    Real3x3<N> packed{};
    for (size_t k = 0; k < kElements<N>; ++k) {
        const Matrix3& m = matrices[(first + k) % matrices.size()];
        for (size_t a = 0; a < 9; ++a) {
            packed[a][k] = static_cast<float>(m(a / 3, a % 3));
        }
    }
    return packed;
}

template <typename Lanes> Matrix3 LaneMatrix(const NdArray<Lanes, 3, 3>& m, size_t lane) {
    Matrix3 result;
    for (size_t a = 0; a < 9; ++a) {
        result(a / 3, a % 3) = m[a][lane];
    }
    return result;
}

// Row 3i + j, column 3k + l: dP_ij/dF_kl of one lane.
template <size_t N> Matrix9 LaneStiffness(const materials::BatchStiffness<N>& stiffness, size_t lane) {
    Matrix9 result;
    for (size_t p = 0; p < 9; ++p) {
        for (size_t q = 0; q < 9; ++q) {
            result(p, q) = stiffness[p][q][lane];
        }
    }
    return result;
}

inline Matrix3 RandomRotation(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    Eigen::Quaterniond q(normal(rng), normal(rng), normal(rng), normal(rng));
    return q.normalized().toRotationMatrix();
}

// Deformation gradients I + U(-0.6, 0.6) with det F in [0.3, 3], then as many inverted ones again
// (the last column negated), each rounded to float.
inline std::vector<Matrix3> RandomDeformations(std::mt19937& rng, size_t count, size_t inverted) {
    std::uniform_real_distribution<double> offset(-0.6, 0.6);
    std::vector<Matrix3> result;
    while (result.size() < count + inverted) {
        Matrix3 F = Matrix3::Identity();
        for (size_t a = 0; a < 9; ++a) {
            F(a / 3, a % 3) = static_cast<float>(F(a / 3, a % 3) + offset(rng));
        }
        const double det = F.determinant();
        if (det < 0.3 || det > 3.0) {
            continue;
        }
        if (result.size() >= count) {
            F.col(2) = -F.col(2);
        }
        result.push_back(F);
    }
    return result;
}

// The positive semi-definite matrix that clamps the eigenvalues of a symmetric matrix from below
// (after taking their absolute values when absolute is set).
inline Matrix9 ClampedEigenvalues(const Matrix9& m, double floor, bool absolute) {
    const Eigen::SelfAdjointEigenSolver<Matrix9> solver(m);
    Eigen::Matrix<double, 9, 1> values = solver.eigenvalues();
    for (int i = 0; i < 9; ++i) {
        values(i) = std::max(absolute ? std::abs(values(i)) : values(i), floor);
    }
    return solver.eigenvectors() * values.asDiagonal() * solver.eigenvectors().transpose();
}

inline double MinEigenvalue(const Matrix9& m) {
    return Eigen::SelfAdjointEigenSolver<Matrix9>(m, Eigen::EigenvaluesOnly).eigenvalues().minCoeff();
}

} // namespace tarvo::testing
