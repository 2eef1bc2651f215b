#pragma once

// Packing of per-element 3 x 3 matrices into lanes and back, and the random deformation gradients
// the batched material tests share.

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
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

// Calls respond(energy, stress, stiffness) with every combination of null outputs: each output
// asked for comes out bit for bit as when all three are, and one left out is not written.
template <size_t N, typename Respond> void ExpectAnyCombinationOfOutputs(const Respond& respond) {
    constexpr unsigned char kMarker = 0x7f;
    const auto mark = [](auto& value) { std::memset(static_cast<void*>(&value), kMarker, sizeof(value)); };
    const auto untouched = [](const auto& value) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
        for (size_t b = 0; b < sizeof(value); ++b) {
            if (bytes[b] != kMarker) {
                return false;
            }
        }
        return true;
    };
    const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    typename BatchTypes<N>::Double energy;
    Real3x3<N> stress;
    materials::BatchStiffness<N> stiffness;
    respond(&energy, &stress, &stiffness);
    for (int mask = 0; mask < 8; ++mask) {
        typename BatchTypes<N>::Double e;
        Real3x3<N> s;
        materials::BatchStiffness<N> k;
        mark(e);
        mark(s);
        mark(k);
        respond((mask & 1) ? &e : nullptr, (mask & 2) ? &s : nullptr, (mask & 4) ? &k : nullptr);
        EXPECT_TRUE((mask & 1) ? same(e, energy) : untouched(e)) << "outputs " << mask;
        EXPECT_TRUE((mask & 2) ? same(s, stress) : untouched(s)) << "outputs " << mask;
        EXPECT_TRUE((mask & 4) ? same(k, stiffness) : untouched(k)) << "outputs " << mask;
    }
}

// For the elements Fs, evaluated N at a time by respond(first, F, energy, stress, stiffness) on the
// batch that starts at element first (exact stiffness): the stress matches central differences of
// the energy and the stiffness central differences of the stress (step 1e-3 in every entry of F),
// each within 1e-3 of the output's largest entry, and the stiffness is symmetric.
template <size_t N, typename Respond>
void ExpectDerivativesMatchCentralDifferences(const std::vector<Matrix3>& Fs, const Respond& respond) {
    constexpr float kStep = 1e-3f;
    for (size_t first = 0; first < Fs.size(); first += kElements<N>) {
        const Real3x3<N> F = PackLanes<N>(Fs, first);
        Real3x3<N> stress;
        materials::BatchStiffness<N> stiffness;
        typename BatchTypes<N>::Double* const noEnergy = nullptr;
        materials::BatchStiffness<N>* const noStiffness = nullptr;
        respond(first, F, noEnergy, &stress, &stiffness);
        double energyDifference[9][kLanes<N>];
        double stressDifference[9][9][kLanes<N>];
        for (size_t a = 0; a < 9; ++a) {
            Real3x3<N> plus = F;
            Real3x3<N> minus = F;
            plus[a] = plus[a] + kStep;
            minus[a] = minus[a] - kStep;
            typename BatchTypes<N>::Double ePlus;
            typename BatchTypes<N>::Double eMinus;
            Real3x3<N> sPlus;
            Real3x3<N> sMinus;
            respond(first, plus, &ePlus, &sPlus, noStiffness);
            respond(first, minus, &eMinus, &sMinus, noStiffness);
            for (size_t k = 0; k < kElements<N>; ++k) {
                const double step = double(plus[a][k]) - double(minus[a][k]);
                energyDifference[a][k] = (ePlus[k] - eMinus[k]) / step;
                for (size_t b = 0; b < 9; ++b) {
                    stressDifference[a][b][k] = (double(sPlus[b][k]) - double(sMinus[b][k])) / step;
                }
            }
        }
        for (size_t k = 0; k < kElements<N> && first + k < Fs.size(); ++k) {
            const Matrix3 P = LaneMatrix(stress, k);
            const Matrix9 K = LaneStiffness<N>(stiffness, k);
            const double stressScale = P.cwiseAbs().maxCoeff();
            const double stiffnessScale = K.cwiseAbs().maxCoeff();
            for (size_t a = 0; a < 9; ++a) {
                ASSERT_NEAR(P(a / 3, a % 3), energyDifference[a][k], 1e-3 * stressScale)
                    << "element " << first + k << " entry " << a << "\n"
                    << Fs[first + k];
                for (size_t b = 0; b < 9; ++b) {
                    // Column a of the stiffness is the derivative of the stress by F_a.
                    ASSERT_NEAR(K(b, a), stressDifference[a][b][k], 1e-3 * stiffnessScale)
                        << "element " << first + k << " entry (" << b << ", " << a << ")\n"
                        << Fs[first + k];
                }
            }
            ASSERT_EQ(K, K.transpose()) << "element " << first + k;
        }
    }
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
