/*
 * Compares transposed products and sandwich products of a Jacobian, held either as 3 x 3 diagonal
 * blocks or as a full matrix, with plain sums computed in double. Fixed seeds fill the Jacobians,
 * the block-sparse matrices and the right-hand sides, so a run's inputs can be reproduced. The
 * expected values come from reading the same stored floats back, either element by element or
 * through the dense expansions. The last test instead passes mismatched sizes and forms and
 * inspects the recorded assertions, which it clears between cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "tarvo_core/utils/variant_jacobian.h"
#include "tasks/bound_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;
using krylov::Ownership;

// The distribution is built anew on each call, so the generator carries all the state and the
// order of calls fixes the values.
float Random(std::mt19937& rng) {
    return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
}

// A square block-sparse matrix of nb x nb blocks of 3 x 3, with the blocks listed per block row.
struct Blocks {
    int32_t nb = 0;
    // Starts with a 0 so that block row i spans offsets[i] to offsets[i + 1]; there are nb + 1
    // entries once the constructor has run.
    std::vector<int> offsets{0};
    std::vector<int> cols;
    // Nine floats per block, but blocks of one block row are interleaved: with n blocks in the
    // row, each of its three scalar rows is a run of 3 n floats.
    std::vector<float> values;

    // The pattern needs one entry per block row, with an empty list for a row without blocks.
    // Columns are kept in the order given, neither sorted nor merged.
    Blocks(int32_t blockRows, const std::vector<std::vector<int>>& pattern, uint32_t seed) : nb(blockRows) {
        std::mt19937 rng(seed);
        for (const std::vector<int>& row : pattern) {
            for (const int c : row) {
                cols.push_back(c);
            }
            for (size_t v = 0; v < 9 * row.size(); ++v) {
                values.push_back(Random(rng));
            }
            offsets.push_back(offsets.back() + int(row.size()));
        }
    }
    BlockSparseMatrixView<const float, 3> ConstView() const {
        return BlockSparseMatrixView<const float, 3>(nb, Span<const int>(offsets), Span<const int>(cols),
                                                     Span<const float>(values.data(), values.size()));
    }
    // Writes through this view land in values, which is how the tests see the output; the object
    // has to outlive the view.
    BlockSparseMatrixView<float, 3> View() {
        return BlockSparseMatrixView<float, 3>(nb, Span<const int>(offsets), Span<const int>(cols),
                                               Span<float>(values.data(), values.size()));
    }
    // Entry (lr, lc) of stored block k of block row i.
    float At(int i, int k, int lr, int lc) const {
        const int e = offsets[size_t(i)];
        const int n = offsets[size_t(i) + 1] - e;
        // With two blocks in block row 0, At(0, 1, 2, 0) reads index 0 + 2 * 6 + 3 + 0 = 15: the
        // third run of six floats starts at 12 and the second block three floats further on.
        return values[size_t(9 * e + lr * 3 * n + 3 * k + lc)];
    }
    // The dense 3 nb x 3 nb matrix in double.
    std::vector<double> Dense() const {
        const size_t n = size_t(3 * nb);
        std::vector<double> a(n * n, 0.0);
        for (int i = 0; i < nb; ++i) {
            for (int k = 0; k < offsets[size_t(i) + 1] - offsets[size_t(i)]; ++k) {
                const int c = cols[size_t(offsets[size_t(i)] + k)];
                for (int r = 0; r < 3; ++r) {
                    for (int q = 0; q < 3; ++q) {
                        // Adds rather than assigns, so a block column listed twice in one row
                        // contributes the sum of both blocks.
                        a[(3 * i + r) * n + 3 * c + q] += At(i, k, r, q);
                    }
                }
            }
        }
        return a;
    }
};

// The constructor takes the stored width of 3, while Cols() reports the full width: 300 nodes give
// 900 rows and 900 columns. If the flag did not select the block form, std::get would throw.
VariantJacobian BlockDiagonal(int32_t nodes, uint32_t seed) {
    VariantJacobian j(true, 3 * nodes, 3);
    std::mt19937 rng(seed);
    auto& b = std::get<VariantJacobian::MatrixBlockDiag>(j._value);
    for (int64_t i = 0; i < b.Size(); ++i) {
        b.Data()[i] = Random(rng);
    }
    return j;
}

VariantJacobian Dense(int32_t rows, int32_t cols, uint32_t seed) {
    VariantJacobian j(false, rows, cols);
    std::mt19937 rng(seed);
    auto& d = std::get<VariantJacobian::DenseJacobian>(j._value);
    // Fills in storage order; this needs no knowledge of the layout because the reference values
    // are read back by row and column.
    for (int64_t i = 0; i < d.Size(); ++i) {
        d.Data()[i] = Random(rng);
    }
    return j;
}

// J as a dense double matrix (rows x cols).
std::vector<double> DenseOf(const VariantJacobian& j) {
    const int32_t rows = j.Rows(), cols = j.Cols();
    std::vector<double> out(size_t(rows) * cols, 0.0);
    if (const auto* d = std::get_if<VariantJacobian::DenseJacobian>(&j._value)) {
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t c = 0; c < cols; ++c) {
                out[size_t(r) * cols + c] = (*d)(r, c);
            }
        }
        return out;
    }
    const auto& b = std::get<VariantJacobian::MatrixBlockDiag>(j._value);
    for (int32_t r = 0; r < rows; ++r) {
        for (int q = 0; q < 3; ++q) {
            // Row r belongs to block r / 3, whose columns start at 3 * (r / 3). For r = 7 and q =
            // 1 the value lands in column 7, since the block covers columns 6 to 8.
            out[size_t(r) * cols + 3 * (r / 3) + q] = b(r, q);
        }
    }
    return out;
}

// gtest builds a new fixture for each test, so each has its own scheduler; the two tests with 900
// and 600 rows bind it.
class VariantJacobianTest : public LogCaptureTest {
protected:
    BoundScheduler _scheduler;
};

TEST_F(VariantJacobianTest, FormsAndTransposedProducts) {
    const VariantJacobian diag = BlockDiagonal(300, 1);
    EXPECT_EQ(diag.Rows(), 900);
    EXPECT_EQ(diag.Cols(), 900);
    const VariantJacobian dense = Dense(900, 7, 2);
    EXPECT_EQ(dense.Cols(), 7);
    _scheduler.Bind(3);

    std::mt19937 rng(3);
    Matrix<float, -1, -1, Direction::RowMajor> x(900, 2);
    for (int64_t i = 0; i < x.Size(); ++i) {
        x.Data()[i] = Random(rng);
    }
    // Must name the same storage direction as x, since it reinterprets the same buffer without
    // copying.
    const Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View> in(x.Data(), 900, 2);
    for (const VariantJacobian* j : {&diag, &dense}) {
        const std::vector<double> J = DenseOf(*j);
        const int32_t c = j->Cols();
        for (const bool accumulate : {false, true}) {
            Matrix<float, -1, -1> out(c, 2);
            out.SetZero();
            for (int32_t r = 0; r < c; ++r) {
                // Column 1 starts at 5 and column 0 at zero, so a product that overwrites when it
                // should add, or the reverse, is off by 5 in column 1.
                out(r, 1) = 5.0f;
            }
            // The accumulate choice is a template argument, so the runtime flag has to branch
            // between two instantiations.
            if (accumulate) {
                j->TransposeMultiply<true>(in, Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>(out.Data(), c, 2));
            } else {
                j->TransposeMultiply<false>(in, Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>(out.Data(), c, 2));
            }
            for (int32_t r = 0; r < c; ++r) {
                for (int k = 0; k < 2; ++k) {
                    double want = accumulate && k == 1 ? 5.0 : 0.0;
                    for (int32_t i = 0; i < 900; ++i) {
                        want += J[size_t(i) * c + r] * x(i, k);
                    }
                    ASSERT_NEAR(out(r, k), want, 1e-4) << r << " " << k << " " << accumulate;
                }
            }
        }
    }

    // Zero columns write nothing; the vector form overwrites.
    Matrix<float, -1, -1, Direction::RowMajor> none(900, 0);
    Matrix<float, -1, -1> untouched(900, 0);
    // There is no element to compare here; the call just has to cope with a width of zero.
    diag.TransposeMultiply<false>(Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View>(none.Data(), 900, 0),
                                  Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>(untouched.Data(), 900, 0));
    // With an input of ones, each result is the sum of one column of J, and the 9s would show up
    // in it if the old contents were added.
    std::vector<float> v(900, 1.0f), y(900, 9.0f);
    diag.TransposeMultiply<false>(Matrix<const float, -1, 1, Direction::ColMajor, Ownership::View>(v.data(), 900),
                                  Matrix<float, -1, 1, Direction::ColMajor, Ownership::View>(y.data(), 900));
    const std::vector<double> J = DenseOf(diag);
    // A step of 31 leaves remainder 1 on division by 3, so the samples 0, 31, 62 fall on the
    // first, second and third column of their blocks in turn.
    for (int32_t r = 0; r < 900; r += 31) {
        double want = 0.0;
        // Column r is zero outside its own block, so three rows suffice: for r = 31 these are rows
        // 30 to 32.
        for (int32_t i = 3 * (r / 3); i < 3 * (r / 3) + 3; ++i) {
            want += J[size_t(i) * 900 + r];
        }
        EXPECT_NEAR(y[size_t(r)], want, 1e-5);
    }
}

// Every stored block (i, c) becomes B_i^T A_ic B_c (or has it added); blocks A does not store are
// not created, and an A without blocks leaves the output alone.
TEST_F(VariantJacobianTest, BlockDiagonalSandwichPerStoredBlock) {
    // Covers an empty block row, a full row with unsorted columns and rows with gaps, so a result
    // that depends on column order or on a block's position in its row would differ.
    const std::vector<std::vector<int>> pattern = {{0, 2}, {}, {1, 2, 3, 0}, {3}};
    const Blocks a(4, pattern, 4);
    const VariantJacobian j = BlockDiagonal(4, 5);
    const auto& b = std::get<VariantJacobian::MatrixBlockDiag>(j._value);
    for (const bool accumulate : {false, true}) {
        Blocks out(4, pattern, 6);
        // A deep copy, since the vectors are copied, so it keeps the starting values that the
        // accumulating case must add to.
        const Blocks before = out;
        if (accumulate) {
            j.FrontTransposeAndBackMultiply<true>(a.ConstView(), out.View());
        } else {
            j.FrontTransposeAndBackMultiply<false>(a.ConstView(), out.View());
        }
        ASSERT_EQ(out.values.size(), before.values.size());
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < int(pattern[size_t(i)].size()); ++k) {
                const int c = pattern[size_t(i)][size_t(k)];
                for (int p = 0; p < 3; ++p) {
                    for (int q = 0; q < 3; ++q) {
                        double want = accumulate ? before.At(i, k, p, q) : 0.0;
                        for (int r = 0; r < 3; ++r) {
                            for (int s = 0; s < 3; ++s) {
                                // The cast on the first factor makes the whole product double. For
                                // i = 0 and k = 1 the column is 2, so the right factor comes from
                                // rows 6 to 8 of b.
                                want += double(b(3 * i + r, p)) * a.At(i, k, r, s) * b(3 * c + s, q);
                            }
                        }
                        ASSERT_NEAR(out.At(i, k, p, q), want, 1e-5) << i << " " << k << " " << accumulate;
                    }
                }
            }
        }
    }
    const Blocks empty(4, {{}, {}, {}, {}}, 7);
    Blocks out(4, {{}, {}, {}, {}}, 8);
    j.FrontTransposeAndBackMultiply<false>(empty.ConstView(), out.View());
    EXPECT_TRUE(out.values.empty());
}

TEST_F(VariantJacobianTest, DenseSandwichMatchesADoubleReference) {
    _scheduler.Bind(3);
    std::vector<std::vector<int>> pattern(200);
    for (int i = 0; i < 200; ++i) {
        // Columns are unsorted, and for i = 0, 50, 100 and 150 the first and third coincide, as 50
        // * 13 = 650 leaves 50. Those rows store two blocks for one column, and both must count.
        pattern[size_t(i)] = {i, (i + 7) % 200, (i * 13) % 200};
    }
    const Blocks a(200, pattern, 9);
    const VariantJacobian j = Dense(600, 12, 10);
    const std::vector<double> A = a.Dense();
    const std::vector<double> J = DenseOf(j);
    // Has the shape of J and is shared by both passes, so the second call starts with whatever the
    // first left there. Its contents are not checked.
    Matrix<float, -1, -1, Direction::RowMajor> scratch(600, 12);
    for (const bool accumulate : {false, true}) {
        Matrix<float, -1, -1> out(12, 12);
        for (int64_t i = 0; i < out.Size(); ++i) {
            out.Data()[i] = 2.0f;
        }
        const VariantJacobian::RowView aj(scratch.Data(), 600, 12);
        const VariantJacobian::ColView o(out.Data(), 12, 12);
        if (accumulate) {
            j.FrontTransposeAndBackMultiply<true>(a.ConstView(), aj, o);
        } else {
            j.FrontTransposeAndBackMultiply<false>(a.ConstView(), aj, o);
        }
        std::vector<double> AJ(600 * 12, 0.0);
        for (int r = 0; r < 600; ++r) {
            for (int k = 0; k < 600; ++k) {
                // A row of A has at most nine nonzero entries out of 600, so skipping zeros keeps
                // the reference cheap without changing it.
                if (A[size_t(r) * 600 + k] != 0.0) {
                    for (int c = 0; c < 12; ++c) {
                        AJ[size_t(r) * 12 + c] += A[size_t(r) * 600 + k] * J[size_t(k) * 12 + c];
                    }
                }
            }
        }
        for (int p = 0; p < 12; ++p) {
            for (int q = 0; q < 12; ++q) {
                double want = accumulate ? 2.0 : 0.0;
                // The tolerance grows with the sum of the terms' magnitudes, not with the result,
                // which may cancel to nearly zero. Magnitudes adding up to 99 give a scale of 100
                // and allow an error of 1e-3.
                double scale = 1.0;
                for (int r = 0; r < 600; ++r) {
                    want += J[size_t(r) * 12 + p] * AJ[size_t(r) * 12 + q];
                    scale += std::abs(J[size_t(r) * 12 + p] * AJ[size_t(r) * 12 + q]);
                }
                ASSERT_NEAR(out(p, q), want, 1e-5 * scale) << p << " " << q;
            }
        }
    }
}

TEST_F(VariantJacobianTest, ChecksReportTheFirstFailureAndTheForm) {
    // A reference to the live list, so later failures appear in it and clear() separates the
    // cases. Calls return after a failed assertion and may record more, hence the checks on the
    // first entry.
    std::vector<RecordedAssertion>& reports = RecordAssertions();
    const VariantJacobian j = BlockDiagonal(2, 11);
    std::vector<float> wrong(3, 0.0f);
    // Two nodes make six rows, so input and output of three are both too short; the input has to
    // be reported first.
    j.TransposeMultiply<false>(Matrix<const float, -1, 1, Direction::ColMajor, Ownership::View>(wrong.data(), 3),
                               Matrix<float, -1, 1, Direction::ColMajor, Ownership::View>(wrong.data(), 3));
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "input.Rows() == Rows()");
    EXPECT_EQ(reports[0].message, "Sizes don't match");

    reports.clear();
    const Blocks a(2, {{0}, {1}}, 12);
    Matrix<float, -1, -1, Direction::RowMajor> scratch(6, 6);
    Matrix<float, -1, -1> out(6, 6);
    // All sizes agree at 6, which leaves the block diagonal form as the reason for the report.
    j.FrontTransposeAndBackMultiply<false>(a.ConstView(), VariantJacobian::RowView(scratch.Data(), 6, 6),
                                           VariantJacobian::ColView(out.Data(), 6, 6));
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "std::holds_alternative<DenseJacobian>(_value)");

    reports.clear();
    const VariantJacobian dense = Dense(6, 6, 13);
    Blocks o(2, {{0}, {1}}, 14);
    // Taken before the call to show that a dense Jacobian in the block overload leaves the output
    // blocks as they were.
    const std::vector<float> kept = o.values;
    dense.FrontTransposeAndBackMultiply<false>(a.ConstView(), o.View());
    EXPECT_EQ(o.values, kept);
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "std::holds_alternative<MatrixBlockDiag>(_value)");
    EXPECT_EQ(reports[0].message, "This overload can only be used for block diagonal jacobians");

    reports.clear();
    const VariantJacobian odd(true, 6, 4);
    // Exactly one report is required here, unlike the calls above, where further ones may follow
    // the first.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Block diagonal Jacobian must have 3 columns");
}

} // namespace
} // namespace tarvo::testing
