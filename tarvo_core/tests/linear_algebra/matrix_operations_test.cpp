/*
 * Compares vector kernels, matrix products and sparse-to-dense conversions with references
 * computed inside the tests. Vector results are held to exact bits by replaying each kernel's
 * grouping and rounding with std::fma, so a reordered kernel fails even when its result is just as
 * accurate. Products go through ExpectProduct, which sums in double and allows a tolerance. The
 * conversion tests check ToDense against hand-written entries, and its output then serves as the
 * reference for ExtractDiagonalBlock. Inputs come from seeded generators, so a failure repeats
 * from run to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "linear_algebra/gemm_test_support.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"

namespace tarvo {
namespace {

using krylov::Direction;
using krylov::Ownership;
using testing::TraceRecorder;

using MatrixF = Matrix<float, -1, -1>;
using MatrixRF = Matrix<float, -1, -1, Direction::RowMajor>;
using VectorF = Matrix<float, -1, 1>;

// Values are written in storage order, so one seed gives a row-major and a column-major matrix
// different entries at the same (i, j). A size of zero writes nothing.
template <typename M> void Fill(M& m, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < m.Size(); ++i) {
        m.Data()[i] = dist(rng);
    }
}

// Stricter than ==: 0.0f and -0.0f differ here, and two NaNs with the same bits match.
bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

TEST(VectorOperationsTest, DotFollowsItsSummationOrder) {
    // The lengths reach each mix of loops: 0 skips them all, 12 is one full step, 11 is two
    // 4-element steps and a tail of 3, 16 is 12 + 4, and 25 is two full steps and a tail of 1.
    for (int n : {0, 1, 2, 3, 4, 6, 11, 12, 13, 14, 16, 25, 100}) {
        VectorF x(n), y(n);
        Fill(x, 1 + n);
        Fill(y, 100 + n);
        // The model: 12-element steps of three groups, then 4-element steps, then a padded group.
        float acc[4] = {0, 0, 0, 0};
        int i = 0;
        for (; i + 12 <= n; i += 12) {
            for (int l = 0; l < 4; ++l) {
                // The middle group is multiplied and rounded first, then the first and third
                // groups are fused onto it, and the lane total is added last. Any other order can
                // change the low bits that SameBits compares.
                float t = x[i + 4 + l] * y[i + 4 + l];
                t = std::fma(x[i + l], y[i + l], t);
                t = std::fma(x[i + 8 + l], y[i + 8 + l], t);
                acc[l] = acc[l] + t;
            }
        }
        for (; i + 4 <= n; i += 4) {
            for (int l = 0; l < 4; ++l) {
                acc[l] = std::fma(x[i + l], y[i + l], acc[l]);
            }
        }
        for (int l = 0; i + l < n; ++l) {
            // A tail of 3 touches lanes 0 to 2 and leaves lane 3 as it was. Unlike the loop above,
            // this is written as a multiply followed by an add.
            acc[l] = acc[l] + x[i + l] * y[i + l];
        }
        // Lanes are summed in pairs; adding them left to right could round differently.
        const float want = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        EXPECT_TRUE(SameBits(krylov::Dot(x, y), want)) << n;
        EXPECT_TRUE(SameBits(krylov::Norm(x), std::sqrt(krylov::Dot(x, x)))) << n;
    }
    VectorF empty;
    EXPECT_EQ(krylov::Norm(empty), 0.0f);
}

TEST(VectorOperationsTest, UpdatesAndCombinations) {
    const int n = 23;
    VectorF x(n), y(n), u(n), v(n), w(n);
    Fill(x, 1);
    Fill(y, 2);
    Fill(u, 3);
    Fill(v, 4);
    Fill(w, 5);
    // The update overwrites y, so the model needs the old values.
    VectorF y0 = y;
    y += 0.75f * x;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(SameBits(y[i], std::fma(x[i], 0.75f, y0[i])));
    }

    // Starts at 3 rows on purpose: assigning the expression has to resize it to 23.
    VectorF diff(3);
    diff = x - y;
    ASSERT_EQ(diff.Rows(), n);
    EXPECT_EQ(diff[5], x[5] - y[5]);

    // Body of 20 elements four lanes wide, tail of 3 one at a time.
    VectorF out;
    const float a = 1.25f, b = -0.5f, g = 3.0f;
    out = a * u - b * v - g * w;
    ASSERT_EQ(out.Rows(), n);
    for (int i = 0; i < n; ++i) {
        float want;
        // Body and tail round a different product on its own. The body rounds a * u and fuses the
        // other two terms; the tail rounds b * v, fuses a * u onto its negation, then fuses g * w.
        // One formula for all 23 elements would not match bit for bit.
        if (i < 20) {
            want = std::fma(-g, w[i], std::fma(-b, v[i], a * u[i]));
        } else {
            want = std::fma(-g, w[i], std::fma(a, u[i], -(b * v[i])));
        }
        EXPECT_TRUE(SameBits(out[i], want)) << i;
    }
}

TEST(VectorOperationsTest, MatrixScalingAndAccumulation) {
    MatrixRF a(3, 4);
    Fill(a, 7);
    MatrixRF scaled;
    scaled = 2.5f * a;
    ASSERT_EQ(scaled.Rows(), 3);
    EXPECT_EQ(scaled(2, 3), a(2, 3) * 2.5f);
    // The source is row-major and the target column-major, so comparing by (i, j) also shows that
    // the assignment reorders.
    MatrixF scaledCol;
    scaledCol = 2.5f * a;
    EXPECT_EQ(scaledCol(2, 1), a(2, 1) * 2.5f);

    // In place, without reallocation (the island operators divide a matrix this way).
    Matrix<double, -1, -1> d(2, 2);
    d(0, 0) = 1;
    d(1, 0) = 2;
    d(0, 1) = 3;
    d(1, 1) = 4;
    const double* buffer = d.Data();
    d = 0.5 * d;
    EXPECT_EQ(d.Data(), buffer);
    EXPECT_EQ(d(1, 1), 2.0);

    // A += B with a larger B read through its own leading dimension.
    MatrixF big(5, 5);
    Fill(big, 8);
    MatrixF acc(3, 2);
    Fill(acc, 9);
    const MatrixF acc0 = acc;
    // acc keeps its 3 x 2 shape and takes the top-left corner of big. Entry (2, 1) sits at 1 * 5 +
    // 2 = 7 in big but at 1 * 3 + 2 = 5 in acc, so walking both buffers with one index would add
    // the wrong elements.
    acc += big;
    EXPECT_EQ(acc(2, 1), big(2, 1) + acc0(2, 1));
    EXPECT_EQ(acc(0, 0), big(0, 0) + acc0(0, 0));
}

TEST(DenseConversionTest, CompressedRows) {
    // Row r owns entries offsets[r] up to, but not including, offsets[r + 1]. Row 1 spans 2 to 2
    // and is empty; row 2 owns entries 2 and 3, both in column 1.
    const int32_t offsets[] = {0, 2, 2, 4};
    const int32_t indices[] = {0, 3, 1, 1};
    const float values[] = {1, 2, 3, 4};
    details::CompressedRows<float> csr{4, Span<const int32_t>(offsets), Span<const int32_t>(indices),
                                       Span<const float>(values)};
    MatrixF dense = details::ToDense(csr);
    ASSERT_EQ(dense.Rows(), 3);
    ASSERT_EQ(dense.Cols(), 4);
    EXPECT_EQ(dense(0, 0), 1.0f);
    EXPECT_EQ(dense(0, 3), 2.0f);
    EXPECT_EQ(dense(2, 1), 4.0f); // a column stored twice: the later entry wins
    EXPECT_EQ(dense(1, 1), 0.0f);

    // Without offsets there is no last row end to read, so the result has 0 rows while the stated
    // 7 columns survive.
    details::CompressedRows<float> noRows{7, {}, {}, {}};
    MatrixF none = details::ToDense(noRows);
    EXPECT_EQ(none.Rows(), 0);
    EXPECT_EQ(none.Cols(), 7);
    EXPECT_EQ(none.Data(), nullptr);
}

TEST(DenseConversionTest, BlockCompressedRows) {
    // 2 x 2 blocks of 3, one stored block at (1, 0).
    const int32_t offsets[] = {0, 0, 1};
    const int32_t indices[] = {0};
    float values[9];
    for (int i = 0; i < 9; ++i) {
        values[i] = float(i + 1);
    }
    // The leading 2 counts block columns, so the dense width is 2 * 3 = 6.
    details::BlockCompressedRows<float, 3> bsr{2, Span<const int32_t>(offsets), Span<const int32_t>(indices),
                                               Span<const float>(values)};
    MatrixF dense = details::ToDense(bsr);
    ASSERT_EQ(dense.Rows(), 6);
    ASSERT_EQ(dense.Cols(), 6);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            // Values inside a block run row by row: dense(4, 2) is values[1 * 3 + 2], which is 6.
            const float want = (i >= 3 && j < 3) ? values[(i - 3) * 3 + j] : 0.0f;
            EXPECT_EQ(dense(i, j), want) << i << "," << j;
        }
    }
}

TEST(DenseConversionTest, ExtractDiagonalBlockMatchesTheDenseCopy) {
    // B = 3: block row 1 stores only block column 0.
    const int32_t offsets[] = {0, 2, 3, 4};
    const int32_t indices[] = {0, 2, 0, 2};
    std::vector<double> values(4 * 9);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(i + 1);
    }
    details::BlockCompressedRows<double, 3> bsr{3, Span<const int32_t>(offsets), Span<const int32_t>(indices),
                                                Span<const double>(values)};
    const Matrix<double, -1, -1> dense = details::ToDense(bsr);

    // This window is exactly block (1, 1), which has no stored entry, so the result must be filled
    // with zeros rather than left unset.
    Matrix<double, -1, -1> zero = details::ExtractDiagonalBlock(bsr, 3, 3);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(zero.Data()[i], 0.0);
    }
    // Windows need not line up with blocks: {2, 5} covers rows 2 to 6, starting inside block 0 and
    // ending inside block 2.
    for (auto [start, size] : {std::pair{0, 3}, std::pair{6, 3}, std::pair{2, 5}, std::pair{1, 7}, std::pair{0, 9}}) {
        Matrix<double, -1, -1> block = details::ExtractDiagonalBlock(bsr, start, size);
        ASSERT_EQ(block.Rows(), size);
        for (int i = 0; i < size; ++i) {
            for (int j = 0; j < size; ++j) {
                EXPECT_EQ(block(i, j), dense(start + i, start + j)) << start << "/" << size << " " << i << "," << j;
            }
        }
    }

    // Compressed rows and a dense view give the same windows.
    std::vector<int32_t> rowOffsets{0};
    std::vector<int32_t> cols;
    std::vector<double> vals;
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) {
            // Stored values start at 1, so this test drops just the positions that no block
            // covers.
            if (dense(i, j) != 0.0) {
                cols.push_back(j);
                vals.push_back(dense(i, j));
            }
        }
        rowOffsets.push_back(int32_t(cols.size()));
    }
    details::CompressedRows<double> csr{9, Span<const int32_t>(rowOffsets), Span<const int32_t>(cols),
                                        Span<const double>(vals)};
    Matrix<const double, -1, -1, Direction::ColMajor, Ownership::View> view(dense);
    for (auto [start, size] : {std::pair{2, 5}, std::pair{3, 3}, std::pair{0, 9}}) {
        Matrix<double, -1, -1> a = details::ExtractDiagonalBlock(csr, start, size);
        Matrix<double, -1, -1> b = details::ExtractDiagonalBlock(view, start, size);
        for (int i = 0; i < size; ++i) {
            for (int j = 0; j < size; ++j) {
                EXPECT_EQ(a(i, j), dense(start + i, start + j));
                EXPECT_EQ(b(i, j), dense(start + i, start + j));
            }
        }
    }
}

// The ASSERT macros return from this helper alone; the calling test carries on after a mismatch.
// The tolerance is absolute, which suits entries drawn from -1 to 1.
template <typename C, typename A, typename B> void ExpectProduct(const C& c, const A& a, const B& b, float tol) {
    ASSERT_EQ(c.Rows(), a.Rows());
    ASSERT_EQ(c.Cols(), b.Cols());
    for (int32_t i = 0; i < c.Rows(); ++i) {
        for (int32_t j = 0; j < c.Cols(); ++j) {
            double ref = 0;
            for (int32_t k = 0; k < a.Cols(); ++k) {
                ref += double(a(i, k)) * b(k, j);
            }
            ASSERT_NEAR(c(i, j), ref, tol) << i << "," << j;
        }
    }
}

TEST(ProductFrontEndTest, EvaluationsIntoNewMatrices) {
    // Row-major times column-major into a new row-major matrix (reduced-order model pre-step).
    MatrixRF a(20, 30);
    MatrixF b(30, 7);
    Fill(a, 1);
    Fill(b, 2);
    MatrixRF r = a * b;
    ExpectProduct(r, a, b, 1e-4f);

    // Three factors: (X*Y) into a column-major temporary, then times Z into a row-major result.
    Matrix<const float, -1, -1, Direction::ColMajor, Ownership::View> y(b);
    MatrixRF z(7, 9);
    Fill(z, 3);
    Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View> zv(z);
    MatrixRF xyz = a * y * zv;
    // ExpectProduct takes two factors, so the first product is evaluated separately. y views b,
    // hence the same numbers.
    MatrixF xy = a * b;
    ExpectProduct(xyz, xy, z, 1e-4f);

    // Accumulating forms.
    MatrixF c(20, 7);
    Fill(c, 4);
    const MatrixF c0 = c;
    c += a * b;
    c -= a * b;
    // Adding and then subtracting the product rounds twice, so entries return close to their
    // start, not exactly to it.
    for (int64_t i = 0; i < c.Size(); ++i) {
        EXPECT_NEAR(c.Data()[i], c0.Data()[i], 1e-5f);
    }
}

TEST(ProductFrontEndTest, MatrixVectorProductsUseTheirKernels) {
    MatrixRF ar(40, 30);
    MatrixF ac(40, 30);
    VectorF x(30);
    Fill(ar, 5);
    Fill(ac, 6);
    Fill(x, 7);
    TraceRecorder trace;
    VectorF y;
    y = ar * x; // dot form, 8-row groups
    EXPECT_EQ(y.Rows(), 40);
    EXPECT_TRUE(trace.Of(testing::GemmTraceKind::Path).empty());
    // 40 rows in groups of 8 make 5 panels.
    EXPECT_EQ(trace.Of(testing::GemmTraceKind::DotPanel).size(), 5u);
    ExpectProduct(y, ar, x, 1e-5f);
    trace.Clear();
    y = ac * x; // strip form: 32 + 8
    EXPECT_EQ(trace.Panels(testing::GemmTraceKind::StripPanel),
              (std::vector<std::pair<int32_t, int32_t>>{{32, 0}, {8, 32}}));
    ExpectProduct(y, ac, x, 1e-5f);
    y += ac * x;
    y -= ac * x;
    y -= ar * x;
    y += ar * x;
    ExpectProduct(y, ac, x, 1e-5f);
}

} // namespace
} // namespace tarvo
