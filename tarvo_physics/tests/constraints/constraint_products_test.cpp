#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "linear_algebra/gemm_test_support.h"
#include "constraints/tarvo_constraint_products.h"

namespace tarvo {
namespace {

using details::StridedView;

// Rows of every panel shape: empty, tails only, one 16-row panel, 32-row panels with and without
// a 16-row panel and a tail.
constexpr int32_t kRowCounts[] = {0, 1, 15, 16, 17, 31, 32, 47, 48, 63, 64, 100};

// Values of mixed sign and magnitude, so that the grouping of a sum shows in its last bits.
std::vector<float> RandomValues(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> values(count);
    for (float& v : values) {
        v = std::ldexp(mantissa(engine), exponent(engine));
    }
    return values;
}

// The stated orders: the fixed width's groups of four (the second term rounded, the first, third
// and fourth fused into it, the group added to the sum, then the leftovers fused), and the fixed
// depth's one chain of fused multiply-adds from +0.
float GroupedSum(int32_t K, const auto& left, const auto& right) {
    return testing::StripSum<float>(left, right, K);
}
float ChainedSum(int32_t K, const auto& left, const auto& right) {
    return testing::ChainSum<float>(left, right, K);
}

constexpr float kUntouched = -12345.0f;

// T (n x M) = L (n x K) H (K x M): every element bit for bit in the stated order, the rows of T
// past n untouched. L and T have spare rows (their column strides exceed n) and end exactly at
// their last column, so a read or write past the block shows under the address sanitizer.
template <int M> void CheckFixedWidth(int32_t n, int32_t K) {
    SCOPED_TRACE("width " + std::to_string(M) + " rows " + std::to_string(n) + " depth " + std::to_string(K));
    const int32_t ldL = n + 3;
    const int32_t ldT = n + 5;
    const int32_t depth = K > 0 ? K : 0;
    const std::vector<float> L = RandomValues(size_t(ldL) * size_t(std::max(depth, 1)), uint32_t(M * 1000 + n));
    const std::vector<float> H = RandomValues(size_t(M) * M, uint32_t(M * 77 + K));
    std::vector<float> T(size_t(ldT) * M, kUntouched);
    details::FixedWidthMatMatKernel<M>({T.data(), 0, ldT}, {L.data(), 0, ldL}, {H.data(), 0, 0}, n, K);
    for (int i = 0; i < M; ++i) {
        for (int32_t r = 0; r < ldT; ++r) {
            const float got = T[size_t(r + i * ldT)];
            if (r >= n) {
                ASSERT_EQ(got, kUntouched) << "row " << r << " column " << i;
                continue;
            }
            const float expected = GroupedSum(
                depth, [&](int32_t k) { return L[size_t(r + k * ldL)]; },
                [&](int32_t k) { return H[size_t(k + i * M)]; });
            ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected))
                << "row " << r << " column " << i << ": " << got << " vs " << expected;
        }
    }
}

TEST(ConstraintProductsTest, FixedWidthFollowsTheGroupedOrderForEveryPanel) {
    for (const int32_t n : kRowCounts) {
        CheckFixedWidth<3>(n, 3);
        CheckFixedWidth<6>(n, 6);
        CheckFixedWidth<9>(n, 9);
        CheckFixedWidth<11>(n, 11);
        CheckFixedWidth<12>(n, 12);
    }
    // Inner dimensions below the width: one group with a leftover, leftovers only, none (zeros),
    // and a negative one, which counts as none.
    for (const int32_t n : {5, 20, 47}) {
        CheckFixedWidth<11>(n, 5);
        CheckFixedWidth<6>(n, 2);
        CheckFixedWidth<12>(n, 0);
        CheckFixedWidth<3>(n, -1);
    }
}

// The grouping is what the products promise: with 11 or 12 terms it differs from one chain of
// fused multiply-adds somewhere, so the check above could not pass a chained kernel.
TEST(ConstraintProductsTest, GroupedOrderDiffersFromAChainInTheLastBits) {
    const std::vector<float> L = RandomValues(100 * 12, 5);
    const std::vector<float> H = RandomValues(12 * 12, 6);
    std::vector<float> T(100 * 12);
    details::FixedWidthMatMatKernel<12>({T.data(), 0, 100}, {L.data(), 0, 100}, {H.data(), 0, 0}, 100, 12);
    int differing = 0;
    for (int i = 0; i < 12; ++i) {
        for (int r = 0; r < 100; ++r) {
            const float chained = ChainedSum(
                12, [&](int32_t k) { return L[size_t(r + k * 100)]; },
                [&](int32_t k) { return H[size_t(k + i * 12)]; });
            differing += T[size_t(r + i * 100)] != chained ? 1 : 0;
        }
    }
    EXPECT_GT(differing, 0);
}

// C (a x b) = T (a x K) B (K x b): bit for bit one chain from +0, rows of C past a untouched.
template <int K> void CheckFixedDepth(int32_t a, int32_t b) {
    SCOPED_TRACE("depth " + std::to_string(K) + " rows " + std::to_string(a) + " columns " + std::to_string(b));
    const int32_t sT = a + 2;
    const int32_t sB = b + 3;
    const int32_t sC = a + 4;
    const std::vector<float> T = RandomValues(size_t(sT) * K, uint32_t(K * 31 + a));
    // B's last row ends at its b-th column, with no spare after it.
    const std::vector<float> B = RandomValues(size_t(sB) * (K - 1) + size_t(std::max(b, 1)), uint32_t(K * 17 + b));
    std::vector<float> C(size_t(sC) * size_t(std::max(b, 1)), kUntouched);
    details::FixedDepthMatMatKernel<K>({C.data(), 0, sC}, {T.data(), 0, sT}, {B.data(), sB, 0}, a, b);
    for (int32_t j = 0; j < std::max(b, 1); ++j) {
        for (int32_t i = 0; i < sC; ++i) {
            const float got = C[size_t(i + j * sC)];
            if (i >= a || j >= b) {
                ASSERT_EQ(got, kUntouched) << "row " << i << " column " << j;
                continue;
            }
            const float expected = ChainedSum(
                K, [&](int32_t k) { return T[size_t(i + k * sT)]; }, [&](int32_t k) { return B[size_t(j + k * sB)]; });
            ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected))
                << "row " << i << " column " << j << ": " << got << " vs " << expected;
        }
    }
}

TEST(ConstraintProductsTest, FixedDepthIsOneChainForEveryPanel) {
    for (const int32_t a : kRowCounts) {
        for (const int32_t b : {0, 1, 7}) {
            CheckFixedDepth<1>(a, b);
            CheckFixedDepth<3>(a, b);
            CheckFixedDepth<6>(a, b);
            CheckFixedDepth<9>(a, b);
            CheckFixedDepth<11>(a, b);
            CheckFixedDepth<12>(a, b);
        }
        // The square products of the assembly.
        CheckFixedDepth<11>(a, a);
    }
}

// A product of -0 enters the chain as +0, and a square result is not made symmetric.
TEST(ConstraintProductsTest, FixedDepthStartsFromPositiveZero) {
    const float T[2] = {-0.0f, 1.0f};
    const float B[2] = {1.0f, 2.0f};
    float C[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    details::FixedDepthMatMatKernel<1>({C, 0, 2}, {T, 0, 2}, {B, 2, 0}, 2, 2);
    EXPECT_FALSE(std::signbit(C[0]));
    EXPECT_EQ(C[0], 0.0f);
    EXPECT_EQ(C[1], 1.0f);
    EXPECT_EQ(C[3], 2.0f);
}

// out = J^T B (row-major, N x N) and out = J^T K (column-major, N x R): one fused chain over the
// rows of J in ascending order; the width-9 form is the same product.
template <int R, int N> void CheckTransposeProducts() {
    SCOPED_TRACE(std::to_string(R) + " x " + std::to_string(N));
    const std::vector<float> J = RandomValues(R * N, uint32_t(R * 13 + N));
    const std::vector<float> B = RandomValues(R * N, uint32_t(R * 29 + N));
    const std::vector<float> K = RandomValues(R * R, uint32_t(R * 7 + N));
    std::vector<float> out(N * N, kUntouched);
    JacobianTransposeProduct<R, N>(out.data(), B.data(), J.data());
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const float expected = ChainedSum(
                R, [&](int32_t r) { return J[size_t(r * N + i)]; }, [&](int32_t r) { return B[size_t(r * N + j)]; });
            ASSERT_EQ(std::bit_cast<uint32_t>(out[size_t(i * N + j)]), std::bit_cast<uint32_t>(expected))
                << i << ", " << j;
        }
    }
    if constexpr (N == 9) {
        std::vector<float> assigned(81, kUntouched);
        AssignTransposedProduct(assigned.data(), B.data(), J.data());
        EXPECT_EQ(assigned, out);
    }
    std::vector<float> stiffness(N * R, kUntouched);
    JacobianTransposeStiffness<R, N>(stiffness.data(), J.data(), K.data());
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < R; ++j) {
            const float expected = ChainedSum(
                R, [&](int32_t k) { return J[size_t(k * N + i)]; }, [&](int32_t k) { return K[size_t(k + R * j)]; });
            ASSERT_EQ(std::bit_cast<uint32_t>(stiffness[size_t(i + N * j)]), std::bit_cast<uint32_t>(expected))
                << i << ", " << j;
        }
    }
}

TEST(ConstraintProductsTest, TransposeProductsAreFusedChainsOverTheJacobianRows) {
    CheckTransposeProducts<1, 1>();
    CheckTransposeProducts<3, 3>();
    CheckTransposeProducts<3, 6>();
    CheckTransposeProducts<3, 9>();
    CheckTransposeProducts<3, 11>();
    CheckTransposeProducts<3, 12>();
}

} // namespace
} // namespace tarvo
